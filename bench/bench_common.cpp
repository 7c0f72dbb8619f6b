/*
 * Shared tools for the benchmarks: sample statistics, generated parameter names, bus connections,
 * process figures from /proc, and ways to keep many D-Bus calls in flight. PipelinedCalls and the
 * flood functions work alike: a first batch is sent, then each reply starts the next call, so the
 * number in flight stays level until none are left to send. Replies arrive through the
 * thread-default main context that was current when the call was made, so a ContextScope has to be
 * set up before the calls it is meant to collect. The helpers named _or_exit end the process on
 * failure, which spares callers an error path.
 */
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "glib_ptr.h"

namespace kelvane::bench {

// Reorders the caller's samples. For 4, 1, 3, 2 the middle index is 2, nth_element puts 3 there,
// the largest value before it is 2, and the result is 2.5. No samples give 0.
double median(std::vector<double> &samples) {
  if (samples.empty()) return 0;
  const size_t middle = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle), samples.end());
  const double upper = samples[middle];
  if (samples.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

// Zero padding makes 7 into "p00007", so names sort in numeric order up to 99999.
std::string numbered_name(int index) {
  char name[16];
  g_snprintf(name, sizeof name, "p%05d", index);
  return name;
}

std::vector<std::string> numbered_names(int count) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) names.push_back(numbered_name(i));
  return names;
}

// The pointers borrow from names, which must outlive the result unchanged. The closing NULL is
// what GLib's string array functions stop at.
std::vector<const gchar *> name_vector(const std::vector<std::string> &names) {
  std::vector<const gchar *> vector;
  vector.reserve(names.size() + 1);
  for (const auto &name : names) vector.push_back(name.c_str());
  vector.push_back(nullptr);
  return vector;
}

// The caller owns the returned reference to the shared connection.
GDBusConnection *system_bus_or_exit() {
  GUniqueOutPtr<GError> error;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
  if (connection == nullptr) {
    std::fprintf(stderr, "bench: no system bus: %s\n", error_message(error));
    std::exit(1);
  }
  return connection;
}

const char *bus_address_or_exit(const char *variable) {
  const char *address = std::getenv(variable);
  if (address == nullptr) {
    std::fprintf(stderr, "bench: %s is not set\n", variable);
    std::exit(1);
  }
  return address;
}

// Adds up the first schedstat field, nanoseconds on the CPU, over the threads alive now. Threads
// that have ended are not counted, and an unreadable process gives 0.
double process_cpu_ns(long pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  GUniquePtr<GDir> tasks(g_dir_open(dir.c_str(), 0, nullptr));
  double total = 0;
  if (tasks == nullptr) return total;
  while (const gchar *task = g_dir_read_name(tasks.get())) {
    std::ifstream stat(dir + "/" + task + "/schedstat");
    double on_cpu = 0;
    // A thread that ends between the listing and this read adds nothing.
    if (stat >> on_cpu) total += on_cpu;
  }
  return total;
}

long resident_bytes(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The kernel reports kB: "VmRSS: 2048 kB" becomes 2097152 bytes. strtol skips the blanks and
  // stops at the unit. The result is -1 when no such line can be read.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
  return -1;
}

GRef<GDBusConnection> connect_or_exit(const char *address) {
  GUniqueOutPtr<GError> error;
  // Opens a new connection each time, unlike g_bus_get_sync, which shares one per process. The
  // message bus flag makes GIO send the Hello that a bus requires.
  auto connection = adopt_ref(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) {
    std::fprintf(stderr, "bench: %s: %s\n", address, error_message(error));
    std::exit(1);
  }
  return connection;
}

namespace {

void on_flood_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *flood = static_cast<Flood *>(data);
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    std::fprintf(stderr, "bench: %s failed: %s\n", flood->list ? "List" : "GetParameters",
                 error_message(error));
    std::exit(1);
  }
  // The finished call is taken off before send_one adds its own, so in_flight returns to the same
  // level.
  flood->in_flight--;
  flood->answered++;
  if (flood->to_send > 0) send_one(flood);
}

}  // namespace

// The same request goes out with each call, so the flood's owner must hold a real reference; a
// floating one would be consumed by the first call.
void send_one(Flood *flood) {
  flood->to_send--;
  flood->in_flight++;
  g_dbus_connection_call(flood->connection, kBusName, kObjectPath,
                         flood->list ? kStoreInterfaceName : kInterfaceName,
                         flood->list ? "List" : "GetParameters", flood->request,
                         G_VARIANT_TYPE(flood->list ? "(a(sss))" : "(a{ss})"), G_DBUS_CALL_FLAGS_NONE, 120000,
                         nullptr, on_flood_reply, flood);
}

ContextScope::ContextScope() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_);
}

ContextScope::~ContextScope() {
  // Runs the clean-up callbacks already queued here while the context is still the thread's
  // default; once it is dropped nothing would dispatch them.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

PipelinedCalls::PipelinedCalls(Starter start, gpointer target, int total, int window)
    : start_(start), target_(target), total_(total), window_(window) {}

// With a total of 5000 and a window of 1000, the first loop starts 1000 calls and complete()
// starts the other 4000 one by one. Returns the number of failures, counting calls unanswered at
// the deadline as failed.
int PipelinedCalls::run(double limit_seconds) {
  // NULL here means the global default context, which g_main_context_iteration accepts.
  GMainContext *context = g_main_context_get_thread_default();
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limit_seconds * G_USEC_PER_SEC);
  while (started_ < total_ && started_ - completed_ < window_) start_next();
  while (completed_ < total_) {
    if (g_get_monotonic_time() > deadline) return failed_ + (total_ - completed_);
    g_main_context_iteration(context, TRUE);
  }
  return failed_;
}

// A starter's callback must call this exactly once per call, failed or not, or run() waits until
// its deadline.
void PipelinedCalls::complete(bool ok) {
  completed_++;
  if (!ok) failed_++;
  if (started_ < total_) start_next();
}

void PipelinedCalls::start_next() {
  // Counted before the starter runs, so the count is already right if the call completes at once.
  started_++;
  start_(target_, this);
}

namespace {

// next stays within names because the pipeline's total is the size of names.
struct Seed {
  GDBusConnection *connection;
  const gchar *destination;
  std::vector<std::string> names;
  size_t next = 0;
};

void on_seeded(GObject *source, GAsyncResult *res, gpointer user_data) {
  GUniqueOutPtr<GError> error;
  GRef<GVariant> reply =
      adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
  if (!reply) {
    std::fprintf(stderr, "bench: could not seed the parameters: %s\n", error_message(error));
    // Since a failed write ends the process here, a nonzero result from run() in seed_parameters
    // can only mean a timeout.
    std::exit(1);
  }
  static_cast<PipelinedCalls *>(user_data)->complete(true);
}

void start_seed(gpointer target, PipelinedCalls *calls) {
  auto *seed = static_cast<Seed *>(target);
  const std::string &name = seed->names[seed->next++];
  // Each numbered parameter gets its own name as its value; only kParameter gets kValue.
  const gchar *value = name == kParameter ? kValue : name.c_str();
  g_dbus_connection_call(seed->connection, seed->destination, kObjectPath, kInterfaceName, "SetParameter",
                         g_variant_new("(ss)", name.c_str(), value), G_VARIANT_TYPE("(i)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_seeded, calls);
}

}  // namespace

void seed_parameters(GDBusConnection *connection, const gchar *destination) {
  // Must come before the calls, so that their replies land in the context that run() iterates.
  ContextScope scope;
  Seed seed{connection, destination, numbered_names(kNamedParameters)};
  seed.names.emplace_back(kParameter);
  PipelinedCalls calls(start_seed, &seed, static_cast<int>(seed.names.size()), 1000);
  if (calls.run() != 0) {
    std::fprintf(stderr, "bench: seeding %s timed out\n", destination);
    std::exit(1);
  }
}

}  // namespace kelvane::bench
