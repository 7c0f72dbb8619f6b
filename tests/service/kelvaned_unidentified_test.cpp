// Callers the bus cannot vouch for. kelvaned learns who wrote by asking the
// bus driver (GetConnectionCredentials); when that question fails, the
// caller is nobody it knows, whoever it really was: root and nobody (65534)
// alike are refused and nothing changes, neither the values served nor the
// store file. Two ways the question fails: the caller sent its write without
// waiting for a reply and left the bus before kelvaned asked, or the bus
// refuses kelvaned the question.
//
// The answer is kept for as long as the caller's unique name exists: a
// caller is asked about once however many calls it makes, and once the bus
// has announced its departure, a call of its that kelvaned still has to
// decide is one from a caller it does not know.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef CREDENTIALS_REFUSED_BUS
#error "CREDENTIALS_REFUSED_BUS must name the config of a bus that refuses GetConnectionCredentials"
#endif
#ifndef SEND_AND_LEAVE
#error "SEND_AND_LEAVE must name the built send_and_leave helper"
#endif
#ifndef OPEN_BUS_CONFIG
#error "OPEN_BUS_CONFIG must name the config of a bus that lets its own user monitor it"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// Many rounds, so that a refusal that holds only now and then shows.
constexpr int kRounds = 40;

// A comment that a rewrite of the store would drop.
constexpr char kStoreText[] = "# written by hand\n[parameters]\ngreeting=hello\n";

enum class Failure { kCallerLeft, kLookupRefused };
enum class Caller { kRoot, kNobody };

struct Write {
  const char *method;
  std::vector<std::string> arguments;
  // How kelvaned names the call when it refuses it.
  const char *what;
};

void PrintTo(const Write &write, std::ostream *os) { *os << write.method; }
void PrintTo(Failure failure, std::ostream *os) {
  *os << (failure == Failure::kCallerLeft ? "caller_left" : "lookup_refused");
}
void PrintTo(Caller caller, std::ostream *os) { *os << (caller == Caller::kRoot ? "root" : "nobody"); }

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) count++;
  return count;
}

// The unique names that have left the bus, as the bus announced them.
class Departures {
 public:
  explicit Departures(GDBusConnection *connection) : connection_(connection) {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *parameters, gpointer data) {
          const gchar *name = nullptr;
          const gchar *new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
          if (name[0] == ':' && new_owner[0] == '\0') static_cast<Departures *>(data)->gone_.insert(name);
        },
        this, nullptr);
    // The match rule is in place once the bus has answered a later call.
    auto id = adopt_ref(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  }
  ~Departures() { g_dbus_connection_signal_unsubscribe(connection_, subscription_); }
  Departures(const Departures &) = delete;
  Departures &operator=(const Departures &) = delete;

  bool gone(const std::string &name) const { return gone_.count(name) != 0; }

 private:
  GDBusConnection *connection_;
  guint subscription_ = 0;
  std::set<std::string> gone_;
};

class UnidentifiedWrites : public ::testing::TestWithParam<std::tuple<Failure, Caller, Write>> {
 protected:
  void SetUp() override {
    write_file(dir.file("parameters"), kStoreText);
    // Root's own writes between the rounds must not be written behind:
    // the store file then changes only if a refused SynchParameters
    // rewrote it, whatever the speed of the machine (sanitizers).
    Kelvaned::Launch launch{{"--store", dir.file("parameters"), "--write-delay", "never"}};
    if (failure() == Failure::kLookupRefused) {
      refusing_bus = std::make_unique<PrivateBus>(CREDENTIALS_REFUSED_BUS);
      launch.bus_address = refusing_bus->address();
    }
    address = launch.bus_address.empty() ? system_bus().address() : launch.bus_address;
    service = std::make_unique<Kelvaned>(launch);
    ASSERT_TRUE(service->ready()) << service->err();
    connection = adopt_ref(connect_to_bus(address));
  }

  void TearDown() override {
    service.reset();
    connection.reset();
    refusing_bus.reset();
  }

  Failure failure() const { return std::get<0>(GetParam()); }
  std::vector<std::string> prefix() const {
    return std::get<1>(GetParam()) == Caller::kRoot ? std::vector<std::string>{} : as_nobody();
  }
  const Write &write() const { return std::get<2>(GetParam()); }

  // A call by root on the test's own connection.
  GRef<GVariant> call(const char *method, GVariant *arguments, GError **error) {
    return adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                 method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                 nullptr, error));
  }

  std::string greeting() {
    GUniqueOutPtr<GError> error;
    auto reply = call("GetParameter", g_variant_new("(s)", "greeting"), error.out());
    if (!reply) return std::string("(error: ") + error_message(error) + ")";
    const gchar *value = nullptr;
    g_variant_get(reply.get(), "(&s)", &value);
    return value;
  }

  TempDir dir;
  std::unique_ptr<PrivateBus> refusing_bus;
  std::string address;
  std::unique_ptr<Kelvaned> service;
  GRef<GDBusConnection> connection;
};

TEST_P(UnidentifiedWrites, AreRefusedAndChangeNothing) {
  const std::string method = std::string(kInterfaceName) + "." + write().method;
  const std::string refusal = std::string("Refused ") + write().what + ": could not identify the caller (";
  Departures departures(connection.get());
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (failure() == Failure::kCallerLeft) {
      // Held still, kelvaned first hears of the call when its sender is
      // already gone.
      service->freeze();
      auto sent = run_command(concat(
          prefix(), concat({SEND_AND_LEAVE, address, kBusName, kObjectPath, method}, write().arguments)));
      const std::string sender = sent.out.substr(0, sent.out.find('\n'));
      const bool left = sent.status == 0 && run_until([&] { return departures.gone(sender); });
      service->thaw();
      ASSERT_TRUE(left) << sent.err;
      // Root's own write waits for its lookup behind the one for the
      // departed caller, so its answer comes after that call's fate.
      GUniqueOutPtr<GError> error;
      EXPECT_TRUE(
          call("SetParameter", g_variant_new("(ss)", "after", std::to_string(round).c_str()), error.out()))
          << error_message(error);
    } else {
      auto result =
          run_command(concat(prefix(), concat({"gdbus", "call", "--address", address, "--dest", kBusName,
                                               "--object-path", kObjectPath, "--method", method},
                                              write().arguments)));
      EXPECT_EQ(result.status, 1) << result.out;
      EXPECT_THAT(
          result.err,
          HasSubstr("GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Could not identify the caller: "));
    }
    EXPECT_EQ(greeting(), "hello");
    EXPECT_EQ(read_file(dir.file("parameters")), kStoreText);
    EXPECT_EQ(occurrences(service->err(), refusal), static_cast<size_t>(round)) << service->err();
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnidentifiedWrites,
    ::testing::Combine(
        ::testing::Values(Failure::kCallerLeft, Failure::kLookupRefused),
        ::testing::Values(Caller::kRoot, Caller::kNobody),
        ::testing::Values(Write{"SetParameter", {"greeting", "changed"}, "SetParameter of “greeting”"},
                          Write{"SynchParameters", {}, "SynchParameters"})),
    [](const auto &info) {
      return std::string(std::get<0>(info.param) == Failure::kCallerLeft ? "caller_left" : "lookup_refused") +
             "_" + (std::get<1>(info.param) == Caller::kRoot ? "root" : "nobody") + "_" +
             std::get<2>(info.param).method;
    });

// What a monitor of the bus sees kelvaned ask the bus driver: how many
// GetConnectionCredentials questions name each unique name.
class DriverQuestions {
 public:
  explicit DriverQuestions(const std::string &address)
      : context_(adopt_ref(g_main_context_ref_thread_default())),
        connection_(adopt_ref(connect_to_bus(address))) {
    own_name_ = g_dbus_connection_get_unique_name(connection_.get());
    filter_ = g_dbus_connection_add_filter(connection_.get(), on_message, this, nullptr);
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    g_variant_builder_add(
        &rules, "s", "type='method_call',interface='org.freedesktop.DBus',member='GetConnectionCredentials'");
    g_variant_builder_add(&rules, "s",
                          "type='method_call',interface='org.freedesktop.DBus',member='NameHasOwner',"
                          "arg0='com.zolt.PolicyKitKelvane.Test.Marker'");
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(asu)", &rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        error.out()));
    if (!reply) failure_ = error_message(error);
  }
  ~DriverQuestions() {
    g_dbus_connection_remove_filter(connection_.get(), filter_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  DriverQuestions(const DriverQuestions &) = delete;
  DriverQuestions &operator=(const DriverQuestions &) = delete;

  // Why the bus did not make this a monitor; empty when it did.
  const std::string &failure() const { return failure_; }

  // The questions about @name that the bus passed on before @via's next
  // call: the bus hands the monitor its copies in the order it handled the
  // messages, so a marker sent now arrives after them all.
  int asked_about(const std::string &name, GDBusConnection *via) {
    const int before = markers_.load();
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        via, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "com.zolt.PolicyKitKelvane.Test.Marker"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    if (!reply || !run_until([&] { return markers_.load() > before; })) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = asked_.find(name);
    return found != asked_.end() ? found->second : 0;
  }

 private:
  // In GDBus's worker thread. A monitor may send nothing, so the copies
  // never reach GDBus's dispatch, which would answer the calls among them.
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer data) {
    auto *self = static_cast<DriverQuestions *>(data);
    if (!incoming || g_strcmp0(g_dbus_message_get_destination(message), self->own_name_.c_str()) == 0)
      return message;
    const gchar *member = g_dbus_message_get_member(message);
    GVariant *body = g_dbus_message_get_body(message);
    if (g_strcmp0(member, "GetConnectionCredentials") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const gchar *name = nullptr;
      g_variant_get(body, "(&s)", &name);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->asked_[name]++;
    } else if (g_strcmp0(member, "NameHasOwner") == 0) {
      self->markers_++;
    }
    g_main_context_wakeup(self->context_.get());
    g_object_unref(message);
    return nullptr;
  }

  GRef<GMainContext> context_;
  GRef<GDBusConnection> connection_;
  std::string own_name_;
  guint filter_ = 0;
  std::string failure_;
  std::mutex mutex_;
  std::map<std::string, int> asked_;
  std::atomic<int> markers_{0};
};

// On a bus of their own whose policy, unlike the system bus's, lets the
// test watch what kelvaned asks the bus driver.
class KnownCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("parameters"), kStoreText);
    Kelvaned::Launch launch{{"--store", dir.file("parameters"), "--write-delay", "never"}};
    launch.bus_address = bus.address();
    service = std::make_unique<Kelvaned>(launch);
    ASSERT_TRUE(service->ready()) << service->err();
    connection = adopt_ref(connect_to_bus(bus.address()));
  }

  void TearDown() override {
    service.reset();
    connection.reset();
  }

  static GRef<GVariant> set(GDBusConnection *on, const char *name, const std::string &value, GError **error) {
    return adopt_ref(g_dbus_connection_call_sync(
        on, kBusName, kObjectPath, kInterfaceName, "SetParameter", g_variant_new("(ss)", name, value.c_str()),
        G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  }

  std::string value_of(const char *name) {
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection.get(), kBusName, kObjectPath, kInterfaceName, "GetParameter", g_variant_new("(s)", name),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) return std::string("(error: ") + error_message(error) + ")";
    const gchar *value = nullptr;
    g_variant_get(reply.get(), "(&s)", &value);
    return value;
  }

  TempDir dir;
  PrivateBus bus{OPEN_BUS_CONFIG};
  std::unique_ptr<Kelvaned> service;
  GRef<GDBusConnection> connection;
};

// Calls in flight together share the one question; later calls need none,
// and each is still logged with its caller's identity.
TEST_F(KnownCallers, AreAskedAboutOnceForManyCalls) {
  constexpr int kPipelined = 40;
  constexpr int kOneByOne = 20;
  DriverQuestions questions(bus.address());
  ASSERT_EQ(questions.failure(), "");
  auto caller = adopt_ref(connect_to_bus(bus.address()));
  const std::string name = g_dbus_connection_get_unique_name(caller.get());

  int answered = 0, accepted = 0;
  struct Tally {
    int *answered;
    int *accepted;
  } tally{&answered, &accepted};
  for (int i = 0; i < kPipelined; i++)
    g_dbus_connection_call(
        caller.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
        g_variant_new("(ss)", "counted", std::to_string(i).c_str()), G_VARIANT_TYPE("(i)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *counts = static_cast<Tally *>(data);
          auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          gint32 status = 0;
          if (reply) g_variant_get(reply.get(), "(i)", &status);
          (*counts->answered)++;
          if (status == 1) (*counts->accepted)++;
        },
        &tally);
  ASSERT_TRUE(run_until([&] { return answered == kPipelined; }));
  EXPECT_EQ(accepted, kPipelined);
  for (int i = 0; i < kOneByOne; i++) {
    GUniqueOutPtr<GError> error;
    EXPECT_TRUE(set(caller.get(), "counted", "one by one " + std::to_string(i), error.out()))
        << error_message(error);
  }

  EXPECT_EQ(value_of("counted"), "one by one " + std::to_string(kOneByOne - 1));
  EXPECT_EQ(questions.asked_about(name, caller.get()), 1);
  EXPECT_EQ(occurrences(service->err(), "Accepted SetParameter of “counted” from uid 0 (pid " +
                                            std::to_string(getpid()) + ")"),
            static_cast<size_t>(kPipelined + kOneByOne))
      << service->err();
}

// How a known caller's last write and its departure meet.
struct Departure {
  const char *name;
  // Whether the write asks for a reply (that never reaches its caller).
  bool expects_reply;
  // Whether a newcomer's write, waiting for the bus, is ahead of it.
  bool behind_newcomer;
};

void PrintTo(const Departure &departure, std::ostream *os) { *os << departure.name; }

class KnownCallersThatLeave : public KnownCallers, public ::testing::WithParamInterface<Departure> {};

// A known caller sends a write and leaves while kelvaned is held still.
// Behind a newcomer's write that waits for the bus, its write is decided
// after the bus has announced its departure, and what kelvaned knew of it
// is gone; a write sent without waiting for the reply is decided on what
// the bus says then, whatever kelvaned knew.
TEST_P(KnownCallersThatLeave, AreNotServedFromMemory) {
  Departures departures(connection.get());
  GUniqueOutPtr<GError> error;
  // The test's own connection and the one that leaves are both known.
  ASSERT_TRUE(set(connection.get(), "after", "0", error.out())) << error_message(error);
  auto departing = adopt_ref(connect_to_bus(bus.address()));
  const std::string departing_name = g_dbus_connection_get_unique_name(departing.get());
  ASSERT_TRUE(set(departing.get(), "known", "yes", error.out())) << error_message(error);

  service->freeze();
  GRef<GDBusConnection> newcomer;
  bool newcomer_answered = false;
  GRef<GVariant> newcomer_reply;
  struct Answer {
    bool *answered;
    GRef<GVariant> *reply;
  } answer{&newcomer_answered, &newcomer_reply};
  if (GetParam().behind_newcomer) {
    newcomer = adopt_ref(connect_to_bus(bus.address()));
    g_dbus_connection_call(
        newcomer.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
        g_variant_new("(ss)", "newcomer", "1"), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *into = static_cast<Answer *>(data);
          *into->reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          *into->answered = true;
        },
        &answer);
    // Once the bus answers a later call of the newcomer's, it has passed
    // the write on: the departing caller's write comes after it.
    auto id = adopt_ref(g_dbus_connection_call_sync(
        newcomer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    ASSERT_TRUE(id) << error_message(error);
  }
  auto write =
      adopt_ref(g_dbus_message_new_method_call(kBusName, kObjectPath, kInterfaceName, "SetParameter"));
  g_dbus_message_set_body(write.get(), g_variant_new("(ss)", "greeting", "from a departed caller"));
  if (!GetParam().expects_reply)
    g_dbus_message_set_flags(write.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  const bool sent = g_dbus_connection_send_message(departing.get(), write.get(),
                                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, error.out()) &&
                    g_dbus_connection_flush_sync(departing.get(), nullptr, error.out());
  g_dbus_connection_close_sync(departing.get(), nullptr, nullptr);
  const bool left = sent && run_until([&] { return departures.gone(departing_name); });
  service->thaw();
  ASSERT_TRUE(left) << error_message(error);

  if (GetParam().behind_newcomer) {
    ASSERT_TRUE(run_until([&] { return newcomer_answered; }));
    EXPECT_TRUE(newcomer_reply);
    EXPECT_EQ(value_of("newcomer"), "1");
  }
  // The test's own write waits behind the departed caller's, so its
  // answer comes after that call's fate.
  EXPECT_TRUE(set(connection.get(), "after", "1", error.out())) << error_message(error);
  EXPECT_EQ(value_of("greeting"), "hello");
  EXPECT_EQ(
      occurrences(service->err(), "Refused SetParameter of “greeting”: could not identify the caller ("), 1u)
      << service->err();
}

INSTANTIATE_TEST_SUITE_P(Table, KnownCallersThatLeave,
                         ::testing::Values(Departure{"waiting_for_the_reply_behind_a_newcomer", true, true},
                                           Departure{"not_waiting_for_the_reply", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A question that failed is not kept in flight: each later call of the same
// connection asks the bus again, and is answered after its own question,
// rather than waiting behind (or being answered by) one that already failed.

class RefusedLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("parameters"), kStoreText);
    Kelvaned::Launch launch{{"--store", dir.file("parameters"), "--write-delay", "never"}};
    launch.bus_address = bus.address();
    service = std::make_unique<Kelvaned>(launch);
    ASSERT_TRUE(service->ready()) << service->err();
  }

  void TearDown() override { service.reset(); }

  TempDir dir;
  PrivateBus bus{CREDENTIALS_REFUSED_BUS};
  std::unique_ptr<Kelvaned> service;
};

TEST_F(RefusedLookups, EachCallOfAConnectionAsksAgain) {
  constexpr int kCalls = 4;
  DriverQuestions questions(bus.address());
  ASSERT_EQ(questions.failure(), "");
  auto caller = adopt_ref(connect_to_bus(bus.address()));
  const std::string name = g_dbus_connection_get_unique_name(caller.get());
  for (int call = 1; call <= kCalls; call++) {
    SCOPED_TRACE("call " + std::to_string(call));
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(
        g_dbus_connection_call_sync(caller.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
                                    g_variant_new("(ss)", "greeting", "changed"), G_VARIANT_TYPE("(i)"),
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    EXPECT_FALSE(reply);
    EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        << error_message(error);
    // The answer came after kelvaned's question, so the monitor holds it
    // by the time the marker arrives.
    EXPECT_EQ(questions.asked_about(name, caller.get()), call);
    EXPECT_EQ(
        occurrences(service->err(), "Refused SetParameter of “greeting”: could not identify the caller ("),
        static_cast<size_t>(call))
        << service->err();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kelvane::test
