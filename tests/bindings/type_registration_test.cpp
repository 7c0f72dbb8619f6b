// The first calls of each get_type, made by many threads at once, register
// the type once. Each case runs in a child process in which the type is not
// registered yet; this program calls none of these functions itself.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "policykit_kelvane_generated_dbus.h"

namespace kelvane::test {
namespace {

// The name must be the exact GType name, since it is looked up in the type registry; it also
// becomes the suffix of the test's name.
struct TypeCase {
  const char *name;
  GType (*get_type)();
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

// A verdict travels from child to parent as an exit status, so the values must fit in 0 to 255,
// and 0 has to remain the success case.
enum Verdict { kRegisteredOnce = 0, kAlreadyRegistered, kNotRegistered, kDifferentTypes, kLogged };

const char *verdict_text(int verdict) {
  switch (verdict) {
    case kRegisteredOnce:
      return "registered once";
    case kAlreadyRegistered:
      return "the type was registered before the race";
    case kNotRegistered:
      return "no type of that name after the race";
    case kDifferentTypes:
      return "the threads got different types";
    case kLogged:
      return "the registration logged something";
    default:
      return "the child ended abnormally";
  }
}

constexpr int kThreads = 16;

Verdict race(const TypeCase &c) {
  // Looking a type up by name does not register it, so this check leaves the race intact.
  if (g_type_from_name(c.name) != 0) return kAlreadyRegistered;
  LogCapture logs;
  // Holds the threads until all 16 have arrived. Without it, an early thread could finish the
  // registration before the last one had even started.
  std::barrier start(kThreads);
  std::vector<GType> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the values are read after the joins.
      seen[i] = c.get_type();
    });
  }
  for (auto &thread : threads) thread.join();
  const GType registered = g_type_from_name(c.name);
  if (registered == 0) return kNotRegistered;
  for (GType type : seen)
    if (type != registered) return kDifferentTypes;
  // Tests bits rather than equality, because a GLib log level can carry extra flags such as the
  // fatal one.
  for (const LogLine &line : logs.lines())
    if (line.level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE))
      return kLogged;
  return kRegisteredOnce;
}

class FirstCalls : public testing::TestWithParam<TypeCase> {};

// A GType stays registered for the life of the process, so the first call can be raced only once
// per process; forking gives each case a fresh one.
TEST_P(FirstCalls, FromManyThreadsRegisterTheTypeOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Leaves without running exit handlers or flushing stdio buffers copied from the parent, and
  // keeps the child from going on as a second test runner.
  if (child == 0) _exit(race(GetParam()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kRegisteredOnce) << verdict_text(WEXITSTATUS(status));
  // A type registered here would be inherited by later children, whose race would then end at once
  // with kAlreadyRegistered.
  EXPECT_EQ(g_type_from_name(GetParam().name), 0u) << "the parent must not register the type";
}

INSTANTIATE_TEST_SUITE_P(Types, FirstCalls,
                         testing::Values(TypeCase{"PolicyKitKelvane", policy_kit_kelvane_get_type},
                                         TypeCase{"PolicyKitKelvaneProxy", policy_kit_kelvane_proxy_get_type},
                                         TypeCase{"PolicyKitKelvaneSkeleton",
                                                  policy_kit_kelvane_skeleton_get_type}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::test
