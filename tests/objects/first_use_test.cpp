// First uses of the object types in a fresh process: nothing has
// registered the library's types, built the proxy-type table or
// initialised GObject's class yet. The tests in this program only ever do
// their work in forked children, so every child starts just as fresh.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "kelvane_names.h"
#include "policykit_kelvane_generated_dbus.h"

namespace kelvane::test {
namespace {

// Exit codes of a child.
enum ChildResult {
  kPassed = 0,
  kNotFresh = 10,
  kDisagreed = 11,
  kWrongType = 12,
  kWrongOtherType = 13,
  kNoProperty = 14,
};

bool fresh() {
  return g_type_from_name("PolicyKitKelvaneProxy") == G_TYPE_INVALID &&
         g_type_from_name("Object") == G_TYPE_INVALID && g_type_class_peek(G_TYPE_OBJECT) == nullptr;
}

// Runs @body in a forked child and returns its exit code (or -signal).
int in_child(const std::function<ChildResult()> &body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(fresh() ? body() : kNotFresh);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class FirstUseTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fresh()) << "this program must not use the library outside its children";
  }
};

// Every thread asks at the same moment, half of them first for a name that
// is not in the table.
ChildResult race_for_the_table() {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<GType> ours(kThreads);
  std::vector<GType> others(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      auto ask = [](const char *name) {
        return object_manager_client_get_proxy_type(nullptr, "/", name, nullptr);
      };
      start.arrive_and_wait();
      if (i % 2 == 0) {
        ours[i] = ask(kInterfaceName);
        others[i] = ask("org.freedesktop.DBus.Peer");
      } else {
        others[i] = ask("org.freedesktop.DBus.Peer");
        ours[i] = ask(kInterfaceName);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  for (GType type : ours)
    if (type != ours[0]) return kDisagreed;
  if (ours[0] != policy_kit_kelvane_proxy_get_type() ||
      g_strcmp0(g_type_name(ours[0]), "PolicyKitKelvaneProxy") != 0)
    return kWrongType;
  for (GType type : others)
    if (type != G_TYPE_DBUS_PROXY) return kWrongOtherType;
  return kPassed;
}

TEST_F(FirstUseTest, ConcurrentFirstCallsAgreeOnTheProxyType) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++)
    EXPECT_EQ(in_child(race_for_the_table), kPassed) << "round " << round;
}

// Looking at the Object interface before any GObject exists still finds
// its property.
ChildResult look_at_the_interface_first() {
  gpointer iface = g_type_default_interface_ref(TYPE_OBJECT);
  GParamSpec *pspec = g_object_interface_find_property(iface, "policy-kit-kelvane");
  g_type_default_interface_unref(iface);
  return pspec != nullptr && pspec->value_type == TYPE_POLICY_KIT_KELVANE ? kPassed : kNoProperty;
}

TEST_F(FirstUseTest, TheInterfacePropertyExistsBeforeAnyObject) {
  EXPECT_EQ(in_child(look_at_the_interface_first), kPassed);
}

}  // namespace
}  // namespace kelvane::test
