// Every public call of the library, many times over, for valgrind's leak
// check: the four one-shot calls, the blocking and asynchronous method
// calls on a typed proxy, and the proxy's blocking constructors.
//
//   leak_calls [--calls N]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"
#include "glib_ptr.h"
#include "parameter_client.h"
#include "policykit_kelvane_generated_dbus.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

// Makes the library's calls in rounds, frees what each one returns and counts those that fail.
// main first writes the parameters to be read, then in each round makes the one-shot calls and
// passes the current proxy to typed_round. That makes the blocking calls, starts four asynchronous
// ones and runs the main context until their callbacks have counted a Pending down to zero. Every
// check adds to this one counter, which decides the exit status.
int failures = 0;

void check(bool ok, const char *what) {
  // The increment sits behind !ok, so each failure is counted but only the first five are printed;
  // a service that is down does not flood stderr.
  if (!ok && failures++ < 5) std::fprintf(stderr, "leak_calls: %s failed\n", what);
}

struct Pending {
  // Calls started whose callback has not run yet. typed_round sets it to the number it starts, and
  // each callback takes one off whether its call succeeded or not, since a failure that kept its
  // count would hold up the wait.
  int outstanding = 0;
};

void on_get_parameter(GObject *source, GAsyncResult *res, gpointer user_data) {
  gchar *value = nullptr;
  check(policy_kit_kelvane_call_get_parameter_finish(POLICY_KIT_KELVANE(source), &value, res, nullptr),
        "call_get_parameter");
  g_free(value);
  static_cast<Pending *>(user_data)->outstanding--;
}

void on_get_parameters(GObject *source, GAsyncResult *res, gpointer user_data) {
  GVariant *values = nullptr;
  check(policy_kit_kelvane_call_get_parameters_finish(POLICY_KIT_KELVANE(source), &values, res, nullptr),
        "call_get_parameters");
  // Unlike g_free, g_variant_unref does not accept null, which is what a failed call leaves here.
  if (values != nullptr) g_variant_unref(values);
  static_cast<Pending *>(user_data)->outstanding--;
}

void on_set_parameter(GObject *source, GAsyncResult *res, gpointer user_data) {
  // Filled in from the reply but not judged: the check covers only whether the call itself
  // succeeded.
  gint result = 0;
  check(policy_kit_kelvane_call_set_parameter_finish(POLICY_KIT_KELVANE(source), &result, res, nullptr),
        "call_set_parameter");
  static_cast<Pending *>(user_data)->outstanding--;
}

void on_synch_parameters(GObject *source, GAsyncResult *res, gpointer user_data) {
  gint result = 0;
  check(policy_kit_kelvane_call_synch_parameters_finish(POLICY_KIT_KELVANE(source), &result, res, nullptr),
        "call_synch_parameters");
  static_cast<Pending *>(user_data)->outstanding--;
}

void typed_round(PolicyKitKelvane *proxy, const gchar *const *names) {
  gchar *value = nullptr;
  check(policy_kit_kelvane_call_get_parameter_sync(proxy, kParameter, &value, nullptr, nullptr),
        "call_get_parameter_sync");
  g_free(value);
  GVariant *values = nullptr;
  check(policy_kit_kelvane_call_get_parameters_sync(proxy, names, &values, nullptr, nullptr),
        "call_get_parameters_sync");
  if (values != nullptr) g_variant_unref(values);
  gint result = 0;
  check(policy_kit_kelvane_call_set_parameter_sync(proxy, "bench.leak", "x", &result, nullptr, nullptr),
        "call_set_parameter_sync");
  check(policy_kit_kelvane_call_synch_parameters_sync(proxy, &result, nullptr, nullptr),
        "call_synch_parameters_sync");
  // An unknown name: the error path.
  GUniqueOutPtr<GError> error;
  check(!policy_kit_kelvane_call_get_parameter_sync(proxy, "bench.missing", &value, nullptr, error.out()),
        "call_get_parameter_sync of a missing name");
  error.reset();

  // Must equal the number of calls started below: a lower number ends the wait with replies still
  // due, a higher one is reported as a failure.
  Pending pending{4};
  policy_kit_kelvane_call_get_parameter(proxy, kParameter, nullptr, on_get_parameter, &pending);
  policy_kit_kelvane_call_get_parameters(proxy, names, nullptr, on_get_parameters, &pending);
  policy_kit_kelvane_call_set_parameter(proxy, "bench.leak", "y", nullptr, on_set_parameter, &pending);
  policy_kit_kelvane_call_synch_parameters(proxy, nullptr, on_synch_parameters, &pending);
  const gint64 deadline = g_get_monotonic_time() + gint64{60} * G_USEC_PER_SEC;
  // GDBus delivers each reply to the context that was the thread's default when the call started,
  // so that same context has to be run here. An iteration may block, so the deadline is looked at
  // only between events.
  while (pending.outstanding > 0 && g_get_monotonic_time() < deadline)
    g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
  check(pending.outstanding == 0, "asynchronous calls");
}

// A typed proxy, built through one of the two blocking constructors.
GRef<PolicyKitKelvane> new_proxy(GDBusConnection *bus, long round) {
  // The caller passes made / 50, not made: rounds 0, 50 and 100 give 0, 1 and 2, which alternates
  // the constructors, while the round numbers themselves are all even and would always pick the
  // first.
  PolicyKitKelvane *proxy =
      round % 2 == 0 ? policy_kit_kelvane_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, kBusName, kObjectPath,
                                                         nullptr, nullptr)
                     : policy_kit_kelvane_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                                 kBusName, kObjectPath, nullptr, nullptr);
  check(proxy != nullptr, "proxy_new_sync");
  return adopt_ref(proxy);
}

// The two parameters that the calls read, written directly: the numbered
// set of the other benchmarks would take long under valgrind.
void seed(GDBusConnection *bus) {
  for (const gchar *name : {kParameter, "p00001"}) {
    GUniqueOutPtr<GError> error;
    GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterfaceName, "SetParameter", g_variant_new("(ss)", name, kValue),
        G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    // Exits instead of counting a failure, because the later reads need both names to exist.
    if (!reply) {
      std::fprintf(stderr, "leak_calls: could not write %s: %s\n", name, error_message(error));
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  long count = 1000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--calls") == 0) count = std::atol(argv[i + 1]);
  GRef<GDBusConnection> bus = adopt_ref(system_bus_or_exit());
  seed(bus.get());
  // Two names that seed has written and one that it has not, ended by the null that a string array
  // needs.
  const gchar *names[] = {kParameter, "p00001", "bench.missing", nullptr};
  // Limits the run to about 500 seconds, tested before each round; the printed count tells how
  // many rounds were really made.
  const gint64 deadline = g_get_monotonic_time() + gint64{500} * G_USEC_PER_SEC;
  long made = 0;
  ContextScope scope;
  GRef<PolicyKitKelvane> proxy;
  for (; made < count && g_get_monotonic_time() < deadline; made++) {
    gchar *value = policykit_kelvane_get_param(kParameter);
    check(value != nullptr, "get_param");
    g_free(value);
    GVariant *values = policykit_kelvane_get_params(names);
    check(values != nullptr, "get_params");
    if (values != nullptr) g_variant_unref(values);
    // bench.leak gets "z" here, then "x" and "y" in typed_round, so successive writes carry
    // different values.
    check(policykit_kelvane_set_param("bench.leak", "z") == 1, "set_param");
    check(policykit_kelvane_sync_parameters() == 1, "sync_parameters");
    // A new typed proxy every 50 rounds, so that construction and disposal
    // are checked too without dominating the run.
    if (made % 50 == 0) proxy = new_proxy(bus.get(), made / 50);
    // If construction failed, the rounds up to the next multiple of 50 make the one-shot calls
    // only.
    if (proxy) typed_round(proxy.get(), names);
  }
  std::printf("%ld rounds of every call, %d failures\n", made, failures);
  return failures == 0 ? 0 : 1;
}
