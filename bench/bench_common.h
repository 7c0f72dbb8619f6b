// Names, fixtures and helpers shared by the benchmark programs.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace kelvane::bench {

inline constexpr char kBusName[] = "com.zolt.PolicyKitKelvane";
// The raw-GIO baseline service owns this name on the same bus, so that one
// client can address either service and the bus daemon's routing is the
// same for both.
inline constexpr char kBaselineBusName[] = "com.zolt.PolicyKitKelvane.Baseline";
inline constexpr char kObjectPath[] = "/com/zolt/PolicyKitKelvane";
inline constexpr char kInterfaceName[] = "com.zolt.PolicyKitKelvane";

// The parameter every per-call benchmark reads.
inline constexpr char kParameter[] = "bench.name";
inline constexpr char kValue[] = "a value of moderate length";
// The parameters that get_params asks for: kNamePrefix followed by five digits.
inline constexpr int kNamedParameters = 10000;

// "p00042" for 42.
std::string numbered_name(int index);

// The first @count numbered names.
std::vector<std::string> numbered_names(int count);

// A NULL-terminated vector that points into @names; valid while @names lives.
std::vector<const gchar *> name_vector(const std::vector<std::string> &names);

// The process-wide system bus connection (a new reference), or exits with a
// message when there is none.
GDBusConnection *system_bus_or_exit();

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

}  // namespace kelvane::bench
