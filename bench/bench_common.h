// Names, fixtures and helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"

namespace kelvane::bench {

// The raw-GIO baseline service owns this name on the same bus, so that one
// client can address either service and the bus daemon's routing is the
// same for both.
inline constexpr char kBaselineBusName[] = "com.zolt.PolicyKitKelvane.Baseline";

// The parameter every per-call benchmark reads.
inline constexpr char kParameter[] = "bench.name";
inline constexpr char kValue[] = "a value of moderate length";
// The parameters that get_params asks for: kNamePrefix followed by five digits.
inline constexpr int kNamedParameters = 10000;

// The median of @samples (which it reorders); 0 when empty.
double median(std::vector<double> &samples);

// "p00042" for 42.
std::string numbered_name(int index);

// The first @count numbered names.
std::vector<std::string> numbered_names(int count);

// A NULL-terminated vector that points into @names; valid while @names lives.
std::vector<const gchar *> name_vector(const std::vector<std::string> &names);

// The process-wide system bus connection (a new reference), or exits with a
// message when there is none.
GDBusConnection *system_bus_or_exit();

// The bus address in the environment variable @variable, for programs that
// talk to a service on a bus of its own; exits with a message when unset.
const char *bus_address_or_exit(const char *variable);

// A new connection of its own to the message bus at @address, authenticated
// and registered, so that its traffic shares nothing with the process-wide
// connection; exits with a message when there is none.
GRef<GDBusConnection> connect_or_exit(const char *address);

// Calls kept in flight on @connection: GetParameters(@request), or
// Store1.List(@request) when @list; each reply sends the next call while
// @to_send lasts. A failed call ends the program with a message.
struct Flood {
  GDBusConnection *connection;
  GVariant *request;
  long to_send;
  bool list = false;
  long in_flight = 0;
  long answered = 0;
};

// Sends @flood's next call.
void send_one(Flood *flood);

// Nanoseconds that every thread of process @pid has run, as the
// scheduler counts them (each thread's schedstat).
double process_cpu_ns(long pid);

// The resident set of process @pid in bytes (VmRSS), -1 when unknown.
long resident_bytes(long pid);

// Writes kParameter and the numbered parameters to @destination, 1 000
// calls in flight at a time. Exits with a message when a write fails.
void seed_parameters(GDBusConnection *connection, const gchar *destination);

// A private main context pushed as the thread-default for the life of the
// scope, for benchmarks that iterate their own callbacks.
class ContextScope {
 public:
  ContextScope();
  ~ContextScope();
  ContextScope(const ContextScope &) = delete;
  ContextScope &operator=(const ContextScope &) = delete;
  GMainContext *get() const { return context_; }

 private:
  GMainContext *context_;
};

// Keeps @window asynchronous calls in flight until @total have completed.
// @start starts one call on @target with @calls as the callback's user data;
// the callback must call complete() on it.
class PipelinedCalls {
 public:
  using Starter = void (*)(gpointer target, PipelinedCalls *calls);
  PipelinedCalls(Starter start, gpointer target, int total, int window);

  // Runs the calls in the thread-default main context; returns the number
  // of failed calls. Gives up after @limit_seconds.
  int run(double limit_seconds = 60.0);

  // For the callbacks: counts the completion (and a failure, if @ok is
  // false) and starts the next call.
  void complete(bool ok);

 private:
  void start_next();

  Starter start_;
  gpointer target_;
  int total_;
  int window_;
  int started_ = 0;
  int completed_ = 0;
  int failed_ = 0;
};

// Runs @library and @baseline alternately, one call each per iteration and
// in alternating order, so that drift on a shared machine hits both alike.
// Reports the median time of each side's calls and their ratio as the
// counters library_ns, baseline_ns and ratio. Each callable returns false
// on failure, which stops the benchmark with @what as the error.
template <typename Library, typename Baseline>
void run_pair(benchmark::State &state, const char *what, Library &&library, Baseline &&baseline) {
  std::vector<double> library_ns, baseline_ns;
  bool library_first = true;
  auto timed = [](auto &&call, std::vector<double> &samples) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    samples.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  for (auto _ : state) {
    const bool ok = library_first ? timed(library, library_ns) && timed(baseline, baseline_ns)
                                  : timed(baseline, baseline_ns) && timed(library, library_ns);
    if (!ok) {
      state.SkipWithError(what);
      return;
    }
    library_first = !library_first;
  }
  const double l = median(library_ns), b = median(baseline_ns);
  state.counters["library_ns"] = l;
  state.counters["baseline_ns"] = b;
  state.counters["ratio"] = b > 0 ? l / b : 0;
}

}  // namespace kelvane::bench
