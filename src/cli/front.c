/* kelvanectl's front: the program that starts. It answers the commonest
 * commands, a plain "kelvanectl get NAME" and "kelvanectl set NAME VALUE",
 * itself with libc, the snapshot's reader and sd-bus alone (libsystemd
 * loaded only when the snapshot cannot answer: it brings its compression
 * and crypto libraries with it), and hands every other command line to the body, the whole of
 * kelvanectl in a private module (kelvanectl.cpp) loaded only then: a
 * process that lives for one call pays for every library it loads, and the
 * body's (GLib, the C++ runtime) cost more than the call.
 *
 * The front prints only a value it got. A call that failed (an error
 * reply, or a set that returned 0) is reported by the body's own reporter,
 * so that every message and exit status is the body's and the call is made
 * once: a refused write is refused, and audited, once. Whatever else
 * happens (no bus, a reply of the wrong type, a terminal on standard input
 * where polkit might ask for a password), it runs the whole command line
 * through the body. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "front_texts.h"
#include "snapshot_choice.h"
#include "snapshot_reader.h"

#if !defined(KELVANECTL_BODY) || !defined(KELVANECTL_BUILD_BODY) || !defined(KELVANECTL_BUILD_FRONT)
#error "KELVANECTL_BODY, KELVANECTL_BUILD_BODY and KELVANECTL_BUILD_FRONT must name the body and the front"
#endif

#define KELVANE_NAME "com.zolt.PolicyKitKelvane"
#define KELVANE_PATH "/com/zolt/PolicyKitKelvane"
/* The body's bound on a command without --timeout (options.h). */
#define DEFAULT_TIMEOUT_MS 25000

static const char connect_timeout_text[] =
    KELVANECTL_PREFIX KELVANECTL_CANNOT_CONNECT "the system bus: " KELVANECTL_TIMEOUT_REACHED "\n";
static const char call_timeout_text[] = KELVANECTL_PREFIX KELVANECTL_TIMEOUT_REACHED "\n";
static const char *volatile timeout_text = connect_timeout_text;

static void on_deadline(int signal_number) {
  (void)signal_number;
  const char *text = timeout_text;
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
  _exit(1);
}

static void set_timer(long milliseconds) {
  struct itimerval timer;
  memset(&timer, 0, sizeof timer);
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, NULL);
}

/* Whether @text is UTF-8, as the body requires of every argument. */
static int is_utf8(const unsigned char *text) {
  while (*text != 0) {
    unsigned int c = *text++;
    int more = 0;
    unsigned int least = 0;
    if (c < 0x80) continue;
    if ((c & 0xe0) == 0xc0) {
      more = 1, least = 0x80, c &= 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, least = 0x800, c &= 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, least = 0x10000, c &= 0x07;
    } else {
      return 0;
    }
    for (; more > 0; more--) {
      if ((*text & 0xc0) != 0x80) return 0;
      c = (c << 6) | (*text++ & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  }
  return 1;
}

/* An argument that the body takes as it is: not an option, nor "-" (set's
 * standard input), and UTF-8. */
static int plain_argument(const char *argument) {
  return argument[0] != '-' && is_utf8((const unsigned char *)argument);
}

/* "get NAME" or "set NAME VALUE" and nothing else: no option, plain
 * arguments, no terminal for a password prompt. */
static int front_answers(int argc, char **argv) {
  if (isatty(STDIN_FILENO) != 0) return 0;
  if (argc == 3 && strcmp(argv[1], "get") == 0) return plain_argument(argv[2]);
  if (argc == 4 && strcmp(argv[1], "set") == 0) return plain_argument(argv[2]) && plain_argument(argv[3]);
  return 0;
}

/* Writes all of @length bytes of @data to standard output. */
static int write_all(const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    data += n, length -= (size_t)n;
  }
  return 0;
}

/* Prints @name's value from the snapshot. Returns 1 with the exit status in
 * *@status when the snapshot had it, 0 when the bus must answer (unknown
 * names included: the service's own message says so). */
static int answer_from_snapshot(const char *name, int *status) {
  static char value[KELVANE_SNAPSHOT_MAX_VALUE + 2];
  size_t length = 0;
  if (!kelvanectl_snapshot_serves()) return 0;
  if (kelvane_snapshot_read_once(NULL, name, strlen(name), value, sizeof value - 1, &length) !=
      KELVANE_SNAPSHOT_FOUND)
    return 0;
  value[length] = '\n';
  int r = write_all(value, length + 1);
  if (r < 0 && r != -EPIPE) {
    fprintf(stderr, KELVANECTL_PREFIX KELVANECTL_CANNOT_WRITE "%s\n", strerror(-r));
    *status = 1;
  } else {
    *status = 0;
  }
  return 1;
}

/* The sd-bus functions the front calls, from libsystemd loaded on demand. */
static struct {
  __typeof__(sd_bus_call) *bus_call;
  __typeof__(sd_bus_error_free) *bus_error_free;
  __typeof__(sd_bus_error_is_set) *bus_error_is_set;
  __typeof__(sd_bus_error_set_errno) *bus_error_set_errno;
  __typeof__(sd_bus_flush_close_unref) *bus_flush_close_unref;
  __typeof__(sd_bus_is_ready) *bus_is_ready;
  __typeof__(sd_bus_message_append_basic) *bus_message_append_basic;
  __typeof__(sd_bus_message_get_signature) *bus_message_get_signature;
  __typeof__(sd_bus_message_new_method_call) *bus_message_new_method_call;
  __typeof__(sd_bus_message_read_basic) *bus_message_read_basic;
  __typeof__(sd_bus_message_unref) *bus_message_unref;
  __typeof__(sd_bus_open_system) *bus_open_system;
  __typeof__(sd_bus_process) *bus_process;
  __typeof__(sd_bus_wait) *bus_wait;
} bus_api;

/* Loads libsystemd and its functions; 0 when it cannot (the body, which
 * links it, then says why). */
static int load_bus_api(void) {
  void *library = dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == NULL) return 0;
#define LOAD(name) \
  if ((*(void **)&bus_api.name = dlsym(library, "sd_" #name)) == NULL) return 0;
  LOAD(bus_call)
  LOAD(bus_error_free)
  LOAD(bus_error_is_set)
  LOAD(bus_error_set_errno)
  LOAD(bus_flush_close_unref)
  LOAD(bus_is_ready)
  LOAD(bus_message_append_basic)
  LOAD(bus_message_get_signature)
  LOAD(bus_message_new_method_call)
  LOAD(bus_message_read_basic)
  LOAD(bus_message_unref)
  LOAD(bus_open_system)
  LOAD(bus_process)
  LOAD(bus_wait)
#undef LOAD
  return 1;
}

static int report_call(const sd_bus_error *error, const char *name);

/* Reads the parameter @name through sd-bus and prints it, or, with a
 * @value, sets it. Returns 1 with the exit status in *@status when it
 * answered, 0 when the body must. */
static int answer(const char *name, const char *value_to_set, int *status) {
  sd_bus *bus = NULL;
  sd_bus_message *call = NULL, *reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char *value = NULL;
  int answered = 0;
  struct sigaction action;

  if (!load_bus_api()) return 0;

  memset(&action, 0, sizeof action);
  action.sa_handler = on_deadline;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, NULL);
  set_timer(DEFAULT_TIMEOUT_MS);

  int r = bus_api.bus_open_system(&bus);
  /* Authentication and Hello first, so that the deadline's message says
   * which step it cut short, as the body's does. */
  while (r >= 0 && (r = bus_api.bus_is_ready(bus)) == 0) {
    r = bus_api.bus_process(bus, NULL);
    if (r == 0) r = bus_api.bus_wait(bus, UINT64_MAX);
    if (r == -EINTR) r = 0;
  }
  timeout_text = call_timeout_text;
  if (r >= 0)
    r = bus_api.bus_message_new_method_call(bus, &call, KELVANE_NAME, KELVANE_PATH, KELVANE_NAME,
                                            value_to_set != NULL ? "SetParameter" : "GetParameter");
  if (r >= 0) r = bus_api.bus_message_append_basic(call, 's', name);
  if (r >= 0 && value_to_set != NULL) r = bus_api.bus_message_append_basic(call, 's', value_to_set);
  int sent = 0;
  if (r >= 0) {
    sent = 1;
    r = bus_api.bus_call(bus, call, UINT64_MAX, &error, &reply);
  }
  if (r < 0 && sent) {
    set_timer(0);
    if (!bus_api.bus_error_is_set(&error)) bus_api.bus_error_set_errno(&error, r);
    *status = report_call(&error, name);
    answered = 1;
  } else if (r >= 0 && value_to_set != NULL) {
    int32_t result = 0;
    if (strcmp(bus_api.bus_message_get_signature(reply, 1), "i") == 0 &&
        bus_api.bus_message_read_basic(reply, 'i', &result) > 0) {
      set_timer(0);
      *status = result != 0 ? 0 : report_call(NULL, name);
      answered = 1;
    }
  } else if (r >= 0 && strcmp(bus_api.bus_message_get_signature(reply, 1), "s") == 0 &&
             bus_api.bus_message_read_basic(reply, 's', &value) > 0) {
    set_timer(0);
    size_t length = strlen(value);
    r = write_all(value, length);
    if (r >= 0) r = write_all("\n", 1);
    if (r < 0 && r != -EPIPE) {
      fprintf(stderr, KELVANECTL_PREFIX KELVANECTL_CANNOT_WRITE "%s\n", strerror(-r));
      *status = 1;
    } else {
      *status = 0;
    }
    answered = 1;
  }
  set_timer(0);
  signal(SIGALRM, SIG_DFL);
  timeout_text = connect_timeout_text;
  bus_api.bus_error_free(&error);
  bus_api.bus_message_unref(reply);
  bus_api.bus_message_unref(call);
  bus_api.bus_flush_close_unref(bus);
  return answered;
}

/* The installed body, or the build tree's for the front of the build tree:
 * a path fixed when the front was built, never one from the environment. */
static const char *body_path(void) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    if (strcmp(self, KELVANECTL_BUILD_FRONT) == 0) return KELVANECTL_BUILD_BODY;
  }
  return KELVANECTL_BODY;
}

/* The body's entry point @symbol, or NULL when it cannot be loaded (said
 * on standard error). */
static void *body_entry(const char *symbol) {
  const char *path = body_path();
  void *body = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (body == NULL) {
    fprintf(stderr, KELVANECTL_PREFIX "Cannot load %s: %s\n", path, dlerror());
    return NULL;
  }
  void *entry = dlsym(body, symbol);
  if (entry == NULL) fprintf(stderr, KELVANECTL_PREFIX "%s has no %s\n", path, symbol);
  return entry;
}

static int run_body(int argc, char **argv) {
  int (*body_main)(int, char **) = (int (*)(int, char **))body_entry("kelvanectl_main");
  return body_main != NULL ? body_main(argc, argv) : 1;
}

/* Reports a failed call as the body reports its own: @error, or with none,
 * a set of @name that returned 0. Returns the exit status. */
static int report_call(const sd_bus_error *error, const char *name) {
  int (*report)(const sd_bus_error *, const char *) =
      (int (*)(const sd_bus_error *, const char *))body_entry("kelvanectl_report_call");
  return report != NULL ? report(error, name) : 1;
}

int main(int argc, char **argv) {
  /* A closed standard output must show as EPIPE, not end the process. */
  signal(SIGPIPE, SIG_IGN);
  int status = 0;
  if (front_answers(argc, argv)) {
    if (argc == 3 && answer_from_snapshot(argv[2], &status)) return status;
    if (answer(argv[2], argc == 4 ? argv[3] : NULL, &status)) return status;
  }
  return run_body(argc, argv);
}
