/* GetParameter through sd-bus on one kept connection to the system bus,
 * for comparison with the typed proxy. Prints the median nanoseconds per
 * call over rounds of 100 calls.
 *
 *   sdbus_client [--calls N] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

/* Only differences between two readings mean anything; the monotonic clock keeps them unaffected
   by changes to the wall clock. */
static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Yields -1, 0 or 1 from comparisons, since a difference such as 0.4 cut to an int would make
   unequal samples look equal. */
static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  long calls = 5000, rounds, i, j;
  double *samples;
  sd_bus *bus = NULL;
  int r;

  if (argc == 3 && strcmp(argv[1], "--calls") == 0) calls = atol(argv[2]);
  /* Whole rounds only: 250 calls make 2 rounds, and fewer than 100 still make one full round. */
  rounds = calls / 100 > 0 ? calls / 100 : 1;
  r = sd_bus_open_system(&bus);
  if (r < 0) {
    fprintf(stderr, "sdbus_client: no system bus: %s\n", strerror(-r));
    return 1;
  }
  samples = calloc((size_t)rounds, sizeof *samples);
  if (samples == NULL) return 1;
  for (i = 0; i < rounds; i++) {
    double start = now_ns();
    for (j = 0; j < 100; j++) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message *reply = NULL;
      const char *value = NULL;
      r = sd_bus_call_method(bus, "com.zolt.PolicyKitKelvane", "/com/zolt/PolicyKitKelvane",
                             "com.zolt.PolicyKitKelvane", "GetParameter", &error, &reply, "s", "bench.name");
      /* Decoding the string is part of the timed call. The value points into the reply, so it is
         valid only until the unref below. */
      if (r >= 0) r = sd_bus_message_read(reply, "s", &value);
      if (r < 0) {
        fprintf(stderr, "sdbus_client: GetParameter failed: %s\n",
                error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return 1;
      }
      sd_bus_message_unref(reply);
    }
    /* Each sample is the mean of one round, so a single slow call is spread over 100. */
    samples[i] = (now_ns() - start) / 100;
  }
  qsort(samples, (size_t)rounds, sizeof *samples, compare);
  /* For an even number of rounds this is the upper of the two middle samples: index 25 of 50. */
  printf("%.0f\n", samples[rounds / 2]);
  free(samples);
  sd_bus_flush_close_unref(bus);
  return 0;
}
