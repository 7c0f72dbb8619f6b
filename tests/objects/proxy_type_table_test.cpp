// Concurrent first calls of object_manager_client_get_proxy_type. This
// program holds no other test, so the table (and the proxy type it maps to)
// is not built yet when the test starts; each round forks a child that is
// just as fresh.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

#include "interface_entry.h"
#include "policykit_kelvane_generated_dbus.h"

namespace kelvane::test {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 8;

// Exit codes of a round.
enum RoundResult { kAgreed = 0, kNotFresh = 10, kDisagreed = 11, kWrongType = 12, kWrongOtherType = 13 };

// Runs in the child: every thread asks at the same moment.
RoundResult race() {
  if (g_type_from_name("PolicyKitKelvaneProxy") != 0) return kNotFresh;
  std::latch start(kThreads);
  std::vector<GType> ours(kThreads);
  std::vector<GType> others(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half of the threads look up a name that is not in the table first.
      if (i % 2 == 0) {
        ours[i] = object_manager_client_get_proxy_type(nullptr, "/", kInterfaceName, nullptr);
        others[i] = object_manager_client_get_proxy_type(nullptr, "/", "org.freedesktop.DBus.Peer", nullptr);
      } else {
        others[i] = object_manager_client_get_proxy_type(nullptr, "/", "org.freedesktop.DBus.Peer", nullptr);
        ours[i] = object_manager_client_get_proxy_type(nullptr, "/", kInterfaceName, nullptr);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  for (int i = 1; i < kThreads; i++)
    if (ours[i] != ours[0]) return kDisagreed;
  if (ours[0] != policy_kit_kelvane_proxy_get_type() ||
      g_strcmp0(g_type_name(ours[0]), "PolicyKitKelvaneProxy"))
    return kWrongType;
  for (GType type : others)
    if (type != G_TYPE_DBUS_PROXY) return kWrongOtherType;
  return kAgreed;
}

TEST(ProxyTypeTableTest, ConcurrentFirstCallsAgreeOnTheProxyType) {
  // Nothing in this process has built the table or registered the proxy type.
  ASSERT_EQ(g_type_from_name("PolicyKitKelvaneProxy"), G_TYPE_INVALID);
  for (int round = 0; round < kRounds; round++) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(race());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kAgreed) << "round " << round;
  }
  // And once more in this process itself.
  EXPECT_EQ(race(), kAgreed);
}

}  // namespace
}  // namespace kelvane::test
