// Callers the bus cannot vouch for. kelvaned learns who wrote by asking the
// bus driver (GetConnectionCredentials); when that question fails, the
// caller is nobody it knows, whoever it really was: root and nobody (65534)
// alike are refused and nothing changes, neither the values served nor the
// store file. Two ways the question fails: the caller sent its write without
// waiting for a reply and left the bus before kelvaned asked, or the bus
// refuses kelvaned the question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace kelvane::test
