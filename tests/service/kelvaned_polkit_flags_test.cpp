// What kelvaned asks polkit to do about interaction. A stand-in authority
// on a bus of the test's own records the flags of every CheckAuthorization
// and says yes: polkit may interact (flags 1) only for a call that carries
// the message's allow-interactive-authorization flag, and never for a
// listing, which asks once per name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef OPEN_BUS_CONFIG
#error "OPEN_BUS_CONFIG must name the config of a bus on which the test may own any name"
#endif

namespace kelvane::test {
namespace {

using ::testing::ElementsAreArray;

// GDBus checks an incoming call against these argument types before it reaches on_call, and the
// reply against the out type, so the format strings there must match this text.
constexpr char kAuthorityXml[] =
    "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'>"
    "<arg type='(sa{sv})' name='subject' direction='in'/>"
    "<arg type='s' name='action_id' direction='in'/>"
    "<arg type='a{ss}' name='details' direction='in'/>"
    "<arg type='u' name='flags' direction='in'/>"
    "<arg type='s' name='cancellation_id' direction='in'/>"
    "<arg type='(bba{ss})' name='result' direction='out'/>"
    "</method></interface></node>";

// org.freedesktop.PolicyKit1 on its own thread: authorizes everything and
// notes each question's action and flags.
class RecordingAuthority {
 public:
  // The object is registered before the name is owned, so a client that sees the name finds the
  // object already there. Registration runs on the service thread because GDBus delivers method
  // calls in the main context that is the thread default where the object was registered.
  explicit RecordingAuthority(const std::string &address) : thread_(address) {
    thread_.run([this] {
      GUniqueOutPtr<GError> error;
      info_ = adopt_ref(g_dbus_node_info_new_for_xml(kAuthorityXml, error.out()));
      // Only the method handler is set: the interface declares no properties, so the getter and
      // setter stay null.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      registration_ =
          g_dbus_connection_register_object(thread_.connection(), "/org/freedesktop/PolicyKit1/Authority",
                                            info_->interfaces[0], &vtable, this, nullptr, error.out());
    });
    thread_.own_name("org.freedesktop.PolicyKit1");
  }
  // Unregisters first because the registration holds a raw pointer to this object. Members die in
  // reverse order of declaration, so thread_ outlives the mutex and the list that on_call uses.
  ~RecordingAuthority() {
    thread_.run([this] { g_dbus_connection_unregister_object(thread_.connection(), registration_); });
  }
  RecordingAuthority(const RecordingAuthority &) = delete;
  RecordingAuthority &operator=(const RecordingAuthority &) = delete;

  // GDBus returns 0 as the id when registration fails; SetUp turns that into a test failure.
  bool registered() const { return registration_ != 0; }

  // The questions since the last take(), as "ACTION FLAGS".
  std::vector<std::string> take() {
    // The test calls this from its own thread while on_call appends on the authority's, hence the
    // lock. The exchange leaves an empty list, so a question is returned once.
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(questions_, {});
  }

 private:
  static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<RecordingAuthority *>(data);
    const gchar *action = nullptr;
    guint32 flags = 0;
    // A null pointer skips that argument. "&s" borrows the action string from the parameters, so
    // it is not freed, and it is copied into the list before the invocation is answered.
    g_variant_get(parameters, "(@(sa{sv})&s@a{ss}u&s)", nullptr, &action, nullptr, &flags, nullptr);
    {
      // The question is recorded before the reply is sent, so whoever has seen the answer can rely
      // on finding it in take(). The inner scope releases the lock before replying.
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->questions_.push_back(std::string(action) + " " + std::to_string(flags));
    }
    // The outer parentheses are the list of out arguments and the inner ones the result struct:
    // authorized, no challenge, no details. Returning the value also gives up the invocation,
    // which must not be touched afterwards.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("((bb@a{ss}))", TRUE, FALSE, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
  }

  ServiceThread thread_;
  GRef<GDBusNodeInfo> info_;
  guint registration_ = 0;
  std::mutex mutex_;
  std::vector<std::string> questions_;
};

struct Check {
  const char *name;
  const char *interface;
  const char *method;
  std::vector<std::string> args;
  bool allow_interaction;
  // The questions polkit gets, in order.
  std::vector<std::string> questions;
};

void PrintTo(const Check &check, std::ostream *os) { *os << check.name; }

constexpr char kSet[] = "com.zolt.PolicyKitKelvane.set-parameter";
constexpr char kSync[] = "com.zolt.PolicyKitKelvane.synchronize";
constexpr char kRead[] = "com.zolt.PolicyKitKelvane.read-protected";

// Must build the same text as on_call does: question(kSet, 1) gives
// "com.zolt.PolicyKitKelvane.set-parameter 1".
std::string question(const char *action, int flags) {
  return std::string(action) + " " + std::to_string(flags);
}

// One bus, authority and service serve all the cases, held in statics because gtest makes a new
// fixture object for each test. Parameters written by one case stay in the service for the next,
// so the cases check questions and exit status, not values.
class PolkitFlags : public ::testing::TestWithParam<Check> {
 protected:
  static void SetUpTestSuite() {
    bus = new PrivateBus(OPEN_BUS_CONFIG);
    authority = new RecordingAuthority(bus->address());
    dir = new TempDir();
    // Everything but root's calls goes to polkit.
    write_file(dir->file("kelvaned.conf"),
               "[defaults]\ndirectories=\n[writers]\ngroups=\npolkit=true\n"
               "[rule secret.*]\nreaders=writers\nwriters=polkit\n");
    // Two names match [rule secret.*] and one does not, so a full listing has exactly two
    // questions to ask.
    write_file(dir->file("parameters"), "[parameters]\nsecret.key=s3cr3t\nsecret.other=o\npublic=p\n");
    Kelvaned::Launch launch{{"--config", dir->file("kelvaned.conf"), "--store", dir->file("parameters"),
                             "--write-delay", "never"}};
    // Puts the service on the same private bus as the recording authority, so its questions go
    // there.
    launch.bus_address = bus->address();
    service = new Kelvaned(launch);
  }
  // Reverse order of creation: the service goes before the authority it asks, and the bus goes
  // last.
  static void TearDownTestSuite() {
    delete service;
    delete dir;
    delete authority;
    delete bus;
  }
  void SetUp() override {
    ASSERT_TRUE(authority->registered());
    ASSERT_TRUE(service->ready()) << service->err();
    // Drops questions left by service startup or by an earlier case that ended before its own
    // take().
    authority->take();
  }

  static PrivateBus *bus;
  static RecordingAuthority *authority;
  static TempDir *dir;
  static Kelvaned *service;
};

PrivateBus *PolkitFlags::bus = nullptr;
RecordingAuthority *PolkitFlags::authority = nullptr;
TempDir *PolkitFlags::dir = nullptr;
Kelvaned *PolkitFlags::service = nullptr;

TEST_P(PolkitFlags, AllowInteractionOnlyWhenTheCallDoes) {
  const Check &check = GetParam();
  // The caller has to be nobody, since root's calls are not put to polkit and would leave the list
  // empty.
  std::vector<std::string> argv = as_nobody();
  argv.insert(argv.end(), {"gdbus", "call", "--address", bus->address(), "--dest", kBusName, "--object-path",
                           kObjectPath, "--method", std::string(check.interface) + "." + check.method});
  // This gdbus option sets the allow-interactive-authorization flag on the message; nothing else
  // differs between a case and its interactive twin.
  if (check.allow_interaction) argv.emplace_back("--interactive");
  argv.insert(argv.end(), check.args.begin(), check.args.end());
  auto result = run_command(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  // polkit answered before kelvaned replied.
  EXPECT_THAT(authority->take(), ElementsAreArray(check.questions));
}

// The named GetParameters cases expect one question for two names, because "public" falls outside
// the secret rule; the empty list and the empty List argument cover all names and expect two. Each
// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PolkitFlags,
    ::testing::Values(
        Check{"SetParameter", kInterfaceName, "SetParameter", {"public", "v"}, false, {question(kSet, 0)}},
        Check{"SetParameter_interactive",
              kInterfaceName,
              "SetParameter",
              {"public", "v"},
              true,
              {question(kSet, 1)}},
        Check{"SynchParameters", kInterfaceName, "SynchParameters", {}, false, {question(kSync, 0)}},
        Check{
            "SynchParameters_interactive", kInterfaceName, "SynchParameters", {}, true, {question(kSync, 1)}},
        Check{"Apply", kStoreInterfaceName, "Apply", {"{'public': 'w'}", "[]"}, false, {question(kSet, 0)}},
        Check{"Apply_interactive",
              kStoreInterfaceName,
              "Apply",
              {"{'public': 'w'}", "[]"},
              true,
              {question(kSet, 1)}},
        Check{"GetParameter", kInterfaceName, "GetParameter", {"secret.key"}, false, {question(kRead, 0)}},
        Check{"GetParameter_interactive",
              kInterfaceName,
              "GetParameter",
              {"secret.key"},
              true,
              {question(kRead, 1)}},
        Check{"GetParameters_named",
              kInterfaceName,
              "GetParameters",
              {"['secret.key', 'public']"},
              false,
              {question(kRead, 0)}},
        Check{"GetParameters_named_interactive",
              kInterfaceName,
              "GetParameters",
              {"['secret.key', 'public']"},
              true,
              {question(kRead, 0)}},
        Check{"GetParameters_all",
              kInterfaceName,
              "GetParameters",
              {"[]"},
              false,
              {question(kRead, 0), question(kRead, 0)}},
        Check{"GetParameters_all_interactive",
              kInterfaceName,
              "GetParameters",
              {"[]"},
              true,
              {question(kRead, 0), question(kRead, 0)}},
        Check{"List", kStoreInterfaceName, "List", {""}, false, {question(kRead, 0), question(kRead, 0)}},
        Check{"List_interactive",
              kStoreInterfaceName,
              "List",
              {""},
              true,
              {question(kRead, 0), question(kRead, 0)}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::test
