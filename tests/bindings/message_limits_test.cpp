// Messages larger than the bus accepts. dbus-daemon drops a connection that
// sends one; for GIO's shared bus connection, which exits the process when
// it closes, that would end this program. The method calls refuse such a
// call before sending it, and the completions answer LimitsExceeded instead
// of sending such a reply. A separate program, so that a regression cannot
// take other tests down with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <tuple>

#include "call_cases.h"
#include "interface_entry.h"
#include "log_capture.h"
#include "private_bus.h"
#include "service.h"

namespace kelvane::test {
namespace {

constexpr gsize kBusLimit = 33554432;  // max_message_size of the test bus, as of the system bus
constexpr gsize kFewMiBUnder = kBusLimit - 4 * 1024 * 1024;

gsize blob_size(GDBusMessage *message) {
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  EXPECT_NE(blob, nullptr) << error->message;
  g_free(blob);
  return size;
}

GDBusMessage *call_message(const char *destination, const char *method, GVariant *body) {
  GDBusMessage *message = g_dbus_message_new_method_call(destination, kObjectPath, kInterfaceName, method);
  g_dbus_message_set_body(message, body);
  return message;
}

// The reply to a call from @caller, as the service would send it.
GDBusMessage *reply_message(const char *caller, const char *method, GVariant *body) {
  g_autoptr(GDBusMessage) call = call_message(kBusName, method, g_variant_new("()"));
  g_dbus_message_set_serial(call, 1);
  g_dbus_message_set_sender(call, caller);
  GDBusMessage *reply = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(reply, body);
  return reply;
}

// The shortest string that makes the message @build gives larger than the
// bus accepts: a byte shorter, and it would fit. The padding after the
// string depends only on its length modulo 8, so a long string's message is
// as large as a short one's of the same residue plus the difference.
std::string just_over_the_limit(const std::function<GDBusMessage *(const std::string &)> &build) {
  gsize short_size[8];
  for (gsize r = 0; r < 8; r++) {
    g_autoptr(GDBusMessage) message = build(std::string(r, 'x'));
    short_size[r] = blob_size(message);
  }
  auto size_with = [&](gsize length) { return short_size[length % 8] + (length - length % 8); };
  gsize length = kBusLimit - short_size[0];
  while (size_with(length) > kBusLimit) length--;
  while (size_with(length) <= kBusLimit) length++;
  std::string text(length, 'x');
  g_autoptr(GDBusMessage) message = build(text);
  EXPECT_EQ(blob_size(message), size_with(length));
  EXPECT_GT(blob_size(message), kBusLimit);
  return text;
}

// The number of bytes in "… would need a message of N bytes, more than the
// bus limit of 33554432 bytes", or 0 when the text is not of that form.
gsize needed_bytes(const std::string &message, const std::string &lead) {
  const std::regex form(lead +
                        " would need a message of ([0-9]+) bytes, more than the bus limit of 33554432 bytes");
  std::smatch match;
  if (!std::regex_match(message, match, form)) return 0;
  return g_ascii_strtoull(match[1].str().c_str(), nullptr, 10);
}

// The shared connection and the next call survive, while the main context
// is iterated for the next call's answer: an oversized message on the
// shared connection would have closed it and stopped the program.
void expect_connection_survives(PolicyKitKelvane *proxy, int calls_before) {
  const Outcome next = call_synch_parameters(proxy, Mode::kAsync);
  EXPECT_TRUE(next.ok) << next.message;
  EXPECT_EQ(service().incoming_calls(), calls_before + 1) << "the refused call never reached the service";
  GDBusConnection *connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy));
  EXPECT_FALSE(g_dbus_connection_is_closed(connection));
  g_autoptr(GDBusConnection) shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  EXPECT_EQ(shared, connection) << "the calls went over the shared system bus connection";
  EXPECT_TRUE(g_dbus_connection_get_exit_on_close(shared));
}

// What the limit protects against: the bus drops a connection that sends
// such a message. Shown on a private connection that does not exit.
TEST(BusLimit, TheBusDropsAConnectionThatSendsAMessageJustOverTheLimit) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      system_bus().address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(connection, nullptr) << error->message;
  ASSERT_FALSE(g_dbus_connection_get_exit_on_close(connection));
  auto build = [](const std::string &big) {
    return call_message(kBusName, "SetParameter", g_variant_new("(ss)", "big", big.c_str()));
  };
  g_autoptr(GDBusMessage) message = build(just_over_the_limit(build));
  ASSERT_TRUE(
      g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
      << error->message;
  EXPECT_TRUE(run_until([&] { return g_dbus_connection_is_closed(connection) != FALSE; }));
}

// One argument of the call is grown so that the message, as the proxy sends
// it to the name's owner, is one byte larger than the bus accepts.
struct OversizedCall {
  const char *label;
  const char *method;
  std::function<Call(const std::string &big)> call;
  std::function<GVariant *(const std::string &big)> body;  // the same arguments, as the message body
};

void PrintTo(const OversizedCall &call, std::ostream *os) { *os << call.label; }

class OversizedCalls : public testing::TestWithParam<std::tuple<ProxyKind, Mode, OversizedCall>> {};

TEST_P(OversizedCalls, AreRefusedAndTheConnectionSurvives) {
  const auto &[kind, mode, oversized] = GetParam();
  service();
  auto proxy = make_proxy(kind, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  GCharPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy.get())));
  ASSERT_TRUE(owner) << "calls go to the name's owner";
  const std::string big = just_over_the_limit([&](const std::string &text) {
    return call_message(owner.get(), oversized.method, oversized.body(text));
  });
  const int before = service().incoming_calls();
  LogCapture logs;
  const Outcome outcome = oversized.call(big)(proxy.get(), mode, nullptr);
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.outputs_untouched);
  EXPECT_EQ(outcome.domain, G_DBUS_ERROR);
  EXPECT_EQ(outcome.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_GT(needed_bytes(outcome.message, std::string("The call of “") + oversized.method + "”"), kBusLimit)
      << outcome.message;
  EXPECT_THAT(complaints(logs), testing::IsEmpty());
  expect_connection_survives(proxy.get(), before);
}

const OversizedCall kOversizedCalls[] = {
    {"set_parameter_value", "SetParameter",
     [](const std::string &big) { return set_parameter("big", big.c_str()); },
     [](const std::string &big) { return g_variant_new("(ss)", "big", big.c_str()); }},
    {"set_parameter_name", "SetParameter",
     [](const std::string &big) { return set_parameter(big.c_str(), "small"); },
     [](const std::string &big) { return g_variant_new("(ss)", big.c_str(), "small"); }},
    {"get_parameter_name", "GetParameter", [](const std::string &big) { return get_parameter(big.c_str()); },
     [](const std::string &big) { return g_variant_new("(s)", big.c_str()); }},
    {"get_parameters_element", "GetParameters",
     [](const std::string &big) {
       return get_parameters({"alpha", big.c_str()});
     },
     [](const std::string &big) {
       const char *const names[] = {"alpha", big.c_str(), nullptr};
       return g_variant_new("(^as)", names);
     }},
};

INSTANTIATE_TEST_SUITE_P(Limits, OversizedCalls,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::Values(Mode::kAsync, Mode::kSync),
                                          testing::ValuesIn(kOversizedCalls)),
                         case_name<OversizedCall>);

class LargeMessages : public testing::TestWithParam<std::tuple<ProxyKind, Mode>> {
 protected:
  ProxyKind kind() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
};

TEST_P(LargeMessages, AValueAFewMiBUnderTheLimitRoundTrips) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  const std::string name = std::string("large-") + proxy_kind_name(kind()) + "-" + mode_name(mode());
  const std::string value(kFewMiBUnder, 'v');
  const Outcome set = call_set_parameter(proxy.get(), name.c_str(), value.c_str(), mode());
  ASSERT_TRUE(set.ok) << set.message;
  EXPECT_EQ(set.number, static_cast<gint>(kFewMiBUnder)) << "the service received every byte";
  const Outcome get = call_get_parameter(proxy.get(), name.c_str(), mode());
  ASSERT_TRUE(get.ok) << get.message;
  EXPECT_TRUE(get.text == value) << "a value of " << get.text.size() << " bytes came back";
}

// On the service side a reply too large for the bus becomes a
// LimitsExceeded error reply, and the service keeps its connection.
TEST_P(LargeMessages, AReplyJustOverTheLimitBecomesLimitsExceeded) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  // The service answers "@size:N" with a value of N bytes.
  const char *caller =
      g_dbus_connection_get_unique_name(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy.get())));
  const std::string value = just_over_the_limit([&](const std::string &text) {
    return reply_message(caller, "GetParameter", g_variant_new("(s)", text.c_str()));
  });
  const std::string request = "@size:" + std::to_string(value.size());
  const Outcome outcome = call_get_parameter(proxy.get(), request.c_str(), mode());
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.outputs_untouched);
  EXPECT_EQ(outcome.domain, G_DBUS_ERROR);
  EXPECT_EQ(outcome.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_EQ(outcome.remote_error, "org.freedesktop.DBus.Error.LimitsExceeded");
  EXPECT_GT(
      needed_bytes(outcome.message,
                   "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “GetParameter”"),
      kBusLimit)
      << outcome.message;

  const std::string values = just_over_the_limit([&](const std::string &text) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "big", text.c_str());
    return reply_message(caller, "GetParameters", g_variant_new("(a{ss})", &builder));
  });
  const std::string names_request = "@size:" + std::to_string(values.size());
  const Outcome dictionary = call_get_parameters(
      proxy.get(), std::vector<const char *>{names_request.c_str(), nullptr}.data(), mode());
  ASSERT_FALSE(dictionary.ok);
  EXPECT_TRUE(dictionary.outputs_untouched);
  EXPECT_EQ(dictionary.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_GT(
      needed_bytes(dictionary.message,
                   "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “GetParameters”"),
      kBusLimit)
      << dictionary.message;

  EXPECT_FALSE(g_dbus_connection_is_closed(service().connection()));
  const Outcome next = call_get_parameter(proxy.get(), "alpha", mode());
  EXPECT_TRUE(next.ok) << next.message;
  EXPECT_EQ(next.text, "one");
}

TEST_P(LargeMessages, AReplyAFewMiBUnderTheLimitIsSent) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  const std::string request = "@size:" + std::to_string(kFewMiBUnder);
  const Outcome outcome = call_get_parameter(proxy.get(), request.c_str(), mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_TRUE(outcome.text == std::string(kFewMiBUnder, 'x')) << outcome.text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Limits, LargeMessages, all_proxies_and_modes(), [](const auto &info) {
  return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" + mode_name(std::get<1>(info.param));
});

}  // namespace
}  // namespace kelvane::test
