/* One GetParameter or SetParameter through sd-bus on the system bus, and
 * exit: the floor for a process that makes a single call, as kelvanectl
 * get and set do. Prints the value read, as kelvanectl get prints it.
 *
 *   sdbus_once get NAME
 *   sdbus_once set NAME VALUE */
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

#define KELVANE_NAME "com.zolt.PolicyKitKelvane"
#define KELVANE_PATH "/com/zolt/PolicyKitKelvane"

int main(int argc, char **argv) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = NULL;
  sd_bus *bus = NULL;
  int set, r;

  set = argc == 4 && strcmp(argv[1], "set") == 0;
  if (!set && !(argc == 3 && strcmp(argv[1], "get") == 0)) {
    fprintf(stderr, "usage: sdbus_once get NAME | set NAME VALUE\n");
    return 2;
  }
  r = sd_bus_open_system(&bus);
  if (r < 0) {
    fprintf(stderr, "sdbus_once: no system bus: %s\n", strerror(-r));
    return 1;
  }
  if (set)
    r = sd_bus_call_method(bus, KELVANE_NAME, KELVANE_PATH, KELVANE_NAME, "SetParameter", &error, &reply,
                           "ss", argv[2], argv[3]);
  else
    r = sd_bus_call_method(bus, KELVANE_NAME, KELVANE_PATH, KELVANE_NAME, "GetParameter", &error, &reply, "s",
                           argv[2]);
  if (r >= 0 && !set) {
    const char *value = NULL;
    r = sd_bus_message_read(reply, "s", &value);
    if (r >= 0) printf("%s\n", value);
  }
  if (r < 0) fprintf(stderr, "sdbus_once: %s\n", error.message ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}
