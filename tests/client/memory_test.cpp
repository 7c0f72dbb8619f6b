// A program without a main loop: one-shot calls in a thread that never
// iterates its thread-default context must not pile up work, memory or
// connection references there. Without the private context of each call,
// 10 000 calls grow resident memory by about 10 MiB; with it, by the
// plateau that GIO's own caches reach (about 100 KiB of heap) and allocator
// noise. The meson test sets the allocator up for the measurement (see
// tests/client/meson.build).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "client_checks.h"
#include "log_capture.h"
#include "parameter_client.h"
#include "fake_service.h"

namespace kelvane::test {
namespace {

constexpr int kWarmUp = 500;
constexpr int kCalls = 10000;
constexpr long kAllowedGrowth = 256 * 1024;

long resident_bytes() {
  // Pages that the allocator holds free are handed back first, so that the
  // figure counts memory in use rather than where malloc last drew the line.
  malloc_trim(0);
  long pages = 0;
  long resident = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// The service, in a child process so that its own allocations stay out of
// the measurement. Forked while this process is still single-threaded.
class ServiceProcess {
 public:
  ServiceProcess() {
    if (pipe(ready_) != 0 || pipe(stop_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) serve();
    close(ready_[1]);
    close(stop_[0]);
    char byte = 0;
    running_ = pid_ > 0 && read(ready_[0], &byte, 1) == 1;
  }

  ~ServiceProcess() {
    close(stop_[1]);
    close(ready_[0]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  bool running() const { return running_; }

  // Stops the service and returns the number of calls it received.
  int stop() {
    close(stop_[1]);
    stop_[1] = -1;
    int calls = -1;
    if (read(ready_[0], &calls, sizeof calls) != sizeof calls) return -1;
    return calls;
  }

 private:
  [[noreturn]] void serve() {
    close(ready_[0]);
    close(stop_[1]);
    int status = 1;
    try {
      FakeService service(Store{{"color", "blue"}});
      const char byte = 'r';
      if (write(ready_[1], &byte, 1) == 1) {
        char ignored = 0;
        while (read(stop_[0], &ignored, 1) > 0) {
        }
        const int calls = service.calls();
        if (write(ready_[1], &calls, sizeof calls) == sizeof calls) status = 0;
      }
    } catch (...) {
    }
    _exit(status);
  }

  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool running_ = false;
};

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) count++;
  return count;
}

// One of the four calls, chosen by @i; true when its result is right.
bool call_correctly(int i) {
  switch (i % 4) {
    case 0: {
      GUniquePtr<char> value(policykit_kelvane_get_param("color"));
      return value != nullptr && g_strcmp0(value.get(), "blue") == 0;
    }
    case 1: {
      const gchar *names[] = {"color", nullptr};
      GRef<GVariant> values = adopt_ref(policykit_kelvane_get_params(names));
      const gchar *value = nullptr;
      return values && g_variant_lookup(values.get(), "color", "&s", &value) && g_strcmp0(value, "blue") == 0;
    }
    case 2:
      return policykit_kelvane_set_param("color", "blue") == 4;
    default:
      return policykit_kelvane_sync_parameters() == FakeService::kSynchResult;
  }
}

TEST(NoMainLoop, ManyCallsKeepMemoryAndReferencesFlat) {
  ASSERT_EQ(thread_count(), 1u) << "fork needs a single-threaded process";
  ServiceProcess service;
  ASSERT_TRUE(service.running());
  ASSERT_EQ(live_proxies(), 0u);
  GRef<GDBusConnection> connection = system_connection();
  ASSERT_EQ(settled_ref_count(connection.get(), 1), 1u);
  LogCapture capture;

  int wrong = 0;
  long growth = 0;
  bool caller_context_iterated = false;
  bool caller_context_pending = true;
  std::thread worker([&] {
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Dispatched only if something iterates the caller's context.
    GSource *sentinel = g_idle_source_new();
    g_source_set_callback(
        sentinel,
        [](gpointer flag) -> gboolean {
          *static_cast<bool *>(flag) = true;
          return G_SOURCE_CONTINUE;
        },
        &caller_context_iterated, nullptr);
    g_source_attach(sentinel, context);

    for (int i = 0; i < kWarmUp; i++) wrong += call_correctly(i) ? 0 : 1;
    const long before = resident_bytes();
    for (int i = 0; i < kCalls; i++) wrong += call_correctly(i) ? 0 : 1;
    growth = resident_bytes() - before;

    g_source_destroy(sentinel);
    g_source_unref(sentinel);
    // Nothing but the sentinel was ever attached to the caller's context.
    caller_context_pending = g_main_context_pending(context);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  worker.join();

  const gchar *tunables = g_getenv("GLIBC_TUNABLES");
  std::printf("resident memory growth over %d calls: %ld bytes (GLIBC_TUNABLES=%s)\n", kCalls, growth,
              tunables != nullptr ? tunables : "");
  RecordProperty("resident_growth_bytes", static_cast<int>(growth));
  EXPECT_EQ(wrong, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory sits in quarantine, so resident
  // memory tells nothing there; the other checks still hold.
  EXPECT_LE(growth, kAllowedGrowth);
#endif
  EXPECT_FALSE(caller_context_iterated);
  EXPECT_FALSE(caller_context_pending);
  EXPECT_EQ(service.stop(), kWarmUp + kCalls);
  EXPECT_EQ(live_proxies(), 0u);
  EXPECT_EQ(settled_ref_count(connection.get(), 1), 1u);
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::test
