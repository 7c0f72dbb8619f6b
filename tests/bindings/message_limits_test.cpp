// Messages larger than the bus accepts. dbus-daemon drops a connection that
// sends one; for GIO's shared bus connection, which exits the process when
// it closes, that would end this program. The method calls refuse such a
// call before sending it, and the completions answer LimitsExceeded instead
// of sending such a reply. A separate program, so that a regression cannot
// take other tests down with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <tuple>

#include "bus_choice.h"
#include "call_cases.h"
#include "log_capture.h"
#include "message_limits.h"
#include "private_bus.h"
#include "service.h"

namespace kelvane::test {
namespace {

constexpr gsize kBusLimit = kMaxMessageSize;  // max_message_size of the test bus, as of the system bus
constexpr gsize kFewMiBUnder = kBusLimit - 4 * 1024 * 1024;

// Answers for the service's handlers: a GetParameter value of @size bytes,
// and a GetParameters dictionary whose one value has @size bytes.
Answer value_of_size(gsize size) { return Answer::text(std::string(size, 'x')); }

Answer dictionary_of_size(gsize size) {
  return Answer::values([size] {
    const std::string value(size, 'x');
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "big", value.c_str());
    return g_variant_builder_end(&builder);
  });
}

// A dictionary of @count entries whose names and values are empty, in
// GVariant's serialised form, so that millions of entries take a few bytes
// each instead of several allocations: each entry is its two empty strings
// and the end of its key (one byte), and the array ends with the end of
// each entry, in offsets of 4 bytes (the size for containers from 64 KiB to
// 4 GiB).
GVariant *empty_entries(gsize count) {
  constexpr gsize kEntry = 3;
  constexpr gsize kOffset = 4;
  g_assert(count * (kEntry + kOffset) > G_MAXUINT16 && count * (kEntry + kOffset) <= G_MAXUINT32);
  std::string data(count * (kEntry + kOffset), '\0');
  for (gsize i = 0; i < count; i++) {
    data[i * kEntry + 2] = '\1';
    const guint32 end = GUINT32_TO_LE(static_cast<guint32>((i + 1) * kEntry));
    std::memcpy(&data[count * kEntry + i * kOffset], &end, kOffset);
  }
  GRef<GBytes> bytes = adopt_ref(g_bytes_new(data.data(), data.size()));
  // Trusted: checking millions of untrusted offsets is slow, and a framing
  // error would show as a size that GIO's marshalling of the same entries
  // does not give.
  GVariant *values = g_variant_new_from_bytes(G_VARIANT_TYPE("a{ss}"), bytes.get(), TRUE);
  g_assert(g_variant_n_children(values) == count);
  return values;
}

gsize blob_size(GDBusMessage *message) {
  gsize size = 0;
  GUniqueOutPtr<GError> error;
  guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, error.out());
  EXPECT_NE(blob, nullptr) << error->message;
  g_free(blob);
  return size;
}

GDBusMessage *call_message(const char *destination, const char *method, GVariant *body) {
  GDBusMessage *message = g_dbus_message_new_method_call(destination, kObjectPath, kInterfaceName, method);
  g_dbus_message_set_body(message, body);
  return message;
}

// The reply to a call from @caller, as the service would send it, with the
// sender field set when @service is given.
GDBusMessage *reply_message(const char *caller, const char *method, GVariant *body,
                            const char *service = nullptr) {
  GRef<GDBusMessage> call = adopt_ref(call_message(kBusName, method, g_variant_new("()")));
  g_dbus_message_set_serial(call.get(), 1);
  if (caller != nullptr) g_dbus_message_set_sender(call.get(), caller);
  GDBusMessage *reply = g_dbus_message_new_method_reply(call.get());
  g_dbus_message_set_body(reply, body);
  if (service != nullptr) g_dbus_message_set_sender(reply, service);
  return reply;
}

// The shortest string that makes the message @build gives larger than the
// bus accepts: a byte shorter, and it would fit. The padding after the
// string depends only on its length modulo 8, so a long string's message is
// as large as a short one's of the same residue plus the difference.
std::string just_over_the_limit(const std::function<GDBusMessage *(const std::string &)> &build) {
  gsize short_size[8];
  for (gsize r = 0; r < 8; r++) {
    GRef<GDBusMessage> message = adopt_ref(build(std::string(r, 'x')));
    short_size[r] = blob_size(message.get());
  }
  auto size_with = [&](gsize length) { return short_size[length % 8] + (length - length % 8); };
  gsize length = kBusLimit - short_size[0];
  while (size_with(length) > kBusLimit) length--;
  while (size_with(length) <= kBusLimit) length++;
  std::string text(length, 'x');
  GRef<GDBusMessage> message = adopt_ref(build(text));
  EXPECT_EQ(blob_size(message.get()), size_with(length));
  EXPECT_GT(blob_size(message.get()), kBusLimit);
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
  EXPECT_EQ(service().calls(), calls_before + 1) << "the refused call never reached the service";
  GDBusConnection *connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy));
  EXPECT_FALSE(g_dbus_connection_is_closed(connection));
  GRef<GDBusConnection> shared = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  EXPECT_EQ(shared.get(), connection) << "the calls went over the shared system bus connection";
  EXPECT_TRUE(g_dbus_connection_get_exit_on_close(shared.get()));
}

// What the limit protects against: the bus drops a connection that sends
// such a message. Shown on a private connection that does not exit.
TEST(BusLimit, TheBusDropsAConnectionThatSendsAMessageJustOverTheLimit) {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = connect_to_address(system_bus().address(), nullptr, error.out());
  ASSERT_NE(connection, nullptr) << error->message;
  ASSERT_FALSE(g_dbus_connection_get_exit_on_close(connection.get()));
  auto build = [](const std::string &big) {
    return call_message(kBusName, "SetParameter", g_variant_new("(ss)", "big", big.c_str()));
  };
  GRef<GDBusMessage> message = adopt_ref(build(just_over_the_limit(build)));
  ASSERT_TRUE(g_dbus_connection_send_message(connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, error.out()))
      << error->message;
  EXPECT_TRUE(run_until([&] { return g_dbus_connection_is_closed(connection.get()) != FALSE; }));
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
  GUniquePtr<char> owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy.get())));
  ASSERT_TRUE(owner) << "calls go to the name's owner";
  const std::string big = just_over_the_limit([&](const std::string &text) {
    return call_message(owner.get(), oversized.method, oversized.body(text));
  });
  const int before = service().calls();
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
  void TearDown() override { service().reset(); }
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
  const char *caller =
      g_dbus_connection_get_unique_name(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy.get())));
  const std::string value = just_over_the_limit([&](const std::string &text) {
    return reply_message(caller, "GetParameter", g_variant_new("(s)", text.c_str()));
  });
  service().answer(Method::kGetParameter, value_of_size(value.size()));
  const Outcome outcome = call_get_parameter(proxy.get(), "alpha", mode());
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
  service().answer(Method::kGetParameters, dictionary_of_size(values.size()));
  const Outcome dictionary =
      call_get_parameters(proxy.get(), std::vector<const char *>{"alpha", nullptr}.data(), mode());
  ASSERT_FALSE(dictionary.ok);
  EXPECT_TRUE(dictionary.outputs_untouched);
  EXPECT_EQ(dictionary.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_GT(
      needed_bytes(dictionary.message,
                   "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “GetParameters”"),
      kBusLimit)
      << dictionary.message;

  EXPECT_FALSE(g_dbus_connection_is_closed(service().connection()));
  service().reset();
  const Outcome next = call_get_parameter(proxy.get(), "alpha", mode());
  EXPECT_TRUE(next.ok) << next.message;
  EXPECT_EQ(next.text, "one");
}

TEST_P(LargeMessages, AReplyAFewMiBUnderTheLimitIsSent) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  service().answer(Method::kGetParameter, value_of_size(kFewMiBUnder));
  const Outcome outcome = call_get_parameter(proxy.get(), "alpha", mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_TRUE(outcome.text == std::string(kFewMiBUnder, 'x')) << outcome.text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Limits, LargeMessages, all_proxies_and_modes(), [](const auto &info) {
  return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" + mode_name(std::get<1>(info.param));
});

// ---------------------------------------------------------------------------
// The measure itself: for calls and replies, on a bus (with the sender field
// the bus adds) and between peers (no sender, no destination), it is the
// size of the message that GIO marshals.

struct Body {
  std::string label;
  std::function<GVariant *()> build;
};

void PrintTo(const Body &body, std::ostream *os) { *os << body.label; }

GVariant *strings(gsize count, const char *(*element)(gsize)) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (gsize i = 0; i < count; i++) g_variant_builder_add(&builder, "s", element(i));
  return g_variant_new("(as)", &builder);
}

GVariant *entries(gsize count, const char *(*key)(gsize), const char *(*value)(gsize)) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (gsize i = 0; i < count; i++) g_variant_builder_add(&builder, "{ss}", key(i), value(i));
  return g_variant_new("(a{ss})", &builder);
}

const char *empty(gsize) { return ""; }
// Lengths 0 to 8, so that every padding occurs.
const char *cycling(gsize i) { return &"abcdefgh"[8 - i % 9]; }

std::vector<Body> bodies() {
  std::vector<Body> all = {
      {"empty_tuple", [] { return g_variant_new("()"); }},
      {"integer", [] { return g_variant_new("(i)", -1); }},
      {"name_value", [] { return g_variant_new("(ss)", "abc", "de"); }},
      {"no_names", [] { return strings(0, empty); }},
      {"thousand_empty_names", [] { return strings(1000, empty); }},
      {"thousand_names", [] { return strings(1000, cycling); }},
      {"no_entries", [] { return entries(0, empty, empty); }},
      {"thousand_empty_entries", [] { return entries(1000, empty, empty); }},
      {"thousand_entries", [] { return entries(1000, cycling, cycling); }},
      {"every_basic_type",
       [] {
         return g_variant_new("(ybnqiuxtdsog)", 1, TRUE, 2, 3, 4, 5, gint64{6}, guint64{7}, 8.0, "s", "/o",
                              "a{sv}");
       }},
      {"fixed_arrays",
       [] {
         const guint8 flags[] = {1, 0, 1};  // a GVariant boolean is one byte
         const gint16 shorts[] = {1, 2, 3};
         return g_variant_new("(@ab@an@ayd)",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BOOLEAN, flags, 3, sizeof flags[0]),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_INT16, shorts, 3, sizeof shorts[0]),
                              g_variant_new_bytestring("bytes"), 1.0);
       }},
      {"variants_and_structures",
       [] {
         return g_variant_new_parsed(
             "(byte 1, [<'a'>, <(byte 2, <uint64 3>)>, <@as []>], [(byte 4, <'b'>)], "
             "[{'k', <[int16 5]>}], [[byte 6], []], @aa{sv} [{}, {'x': <true>}])");
       }},
      {"untrusted_invalid_string",
       [] {
         // No NUL: GVariant reads it as "", and GIO sends "".
         return g_variant_new_from_data(G_VARIANT_TYPE("(s)"), "abc", 3, FALSE, nullptr, nullptr);
       }},
  };
  for (gsize length = 0; length <= 8; length++)
    all.push_back({"string_of_" + std::to_string(length),
                   [length] { return g_variant_new("(s)", std::string(length, 'x').c_str()); }});
  return all;
}

class WireSize : public testing::TestWithParam<Body> {};

TEST_P(WireSize, IsTheSizeGioMarshals) {
  GRef<GVariant> body = adopt_ref(g_variant_ref_sink(GetParam().build()));
  for (const bool on_bus : {true, false}) {
    SCOPED_TRACE(on_bus ? "on a bus" : "between peers");
    const char *caller = on_bus ? ":1.42" : nullptr;
    const char *service = on_bus ? ":1.7" : nullptr;
    GRef<GDBusMessage> call = adopt_ref(call_message(service, "GetParameters", body.get()));
    if (on_bus) g_dbus_message_set_sender(call.get(), caller);
    MessageFields call_fields;
    call_fields.path = kObjectPath;
    call_fields.interface = kInterfaceName;
    call_fields.member = "GetParameters";
    call_fields.destination = service;
    call_fields.sender = caller;
    const gsize call_size = blob_size(call.get());
    EXPECT_EQ(message_size(call_fields, body.get()), call_size);
    gsize measured = 0;
    EXPECT_TRUE(message_fits(call_fields, body.get(), call_size, &measured));
    EXPECT_FALSE(message_fits(call_fields, body.get(), call_size - 1, &measured));
    EXPECT_EQ(measured, call_size);

    GRef<GDBusMessage> reply = adopt_ref(reply_message(caller, "GetParameters", body.get(), service));
    MessageFields reply_fields;
    reply_fields.destination = caller;
    reply_fields.sender = service;
    reply_fields.reply_serial = true;
    const gsize reply_size = blob_size(reply.get());
    EXPECT_EQ(message_size(reply_fields, body.get()), reply_size);
    EXPECT_TRUE(message_fits(reply_fields, body.get(), reply_size, &measured));
    EXPECT_FALSE(message_fits(reply_fields, body.get(), reply_size - 1, &measured));
    EXPECT_EQ(measured, reply_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, WireSize, testing::ValuesIn(bodies()),
                         [](const auto &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The check's own boundary: a message of exactly the limit as this
// connection sends it (the bus measures it before adding the sender field)
// is carried by the private bus; one byte more is refused, and the error
// gives that size.

class Boundary : public testing::TestWithParam<std::tuple<ProxyKind, Mode>> {
 protected:
  void TearDown() override { service().reset(); }
  ProxyKind kind() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
};

TEST_P(Boundary, OfACall) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  GUniquePtr<char> owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy.get())));
  ASSERT_TRUE(owner);
  const std::string name = std::string("edge-") + proxy_kind_name(kind()) + "-" + mode_name(mode());
  // The value is the last thing in the message: each byte more is a byte
  // more on the wire.
  auto size_with = [&](const std::string &value) {
    GRef<GDBusMessage> message = adopt_ref(
        call_message(owner.get(), "SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str())));
    return blob_size(message.get());
  };
  const gsize at_limit = kBusLimit - size_with("");
  const std::string value(at_limit, 'v');
  ASSERT_EQ(size_with(value), kBusLimit);

  const Outcome sent = call_set_parameter(proxy.get(), name.c_str(), value.c_str(), mode());
  ASSERT_TRUE(sent.ok) << sent.message;
  EXPECT_EQ(sent.number, static_cast<gint>(at_limit)) << "the service received every byte";

  const int before = service().calls();
  const std::string over = value + "v";
  const Outcome refused = call_set_parameter(proxy.get(), name.c_str(), over.c_str(), mode());
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.outputs_untouched);
  EXPECT_EQ(refused.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_EQ(needed_bytes(refused.message, "The call of “SetParameter”"), kBusLimit + 1) << refused.message;
  expect_connection_survives(proxy.get(), before);
}

TEST_P(Boundary, OfAReply) {
  service();
  auto proxy = make_proxy(kind(), kObjectPath);
  ASSERT_NE(proxy, nullptr);
  const char *caller =
      g_dbus_connection_get_unique_name(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy.get())));
  auto size_with = [&](gsize length) {
    GRef<GDBusMessage> message = adopt_ref(
        reply_message(caller, "GetParameter", g_variant_new("(s)", std::string(length, 'x').c_str())));
    return blob_size(message.get());
  };
  const gsize at_limit = kBusLimit - size_with(0);
  ASSERT_EQ(size_with(at_limit), kBusLimit);

  service().answer(Method::kGetParameter, value_of_size(at_limit));
  const Outcome sent = call_get_parameter(proxy.get(), "alpha", mode());
  ASSERT_TRUE(sent.ok) << sent.message;
  EXPECT_EQ(sent.text.size(), at_limit);

  service().answer(Method::kGetParameter, value_of_size(at_limit + 1));
  const Outcome refused = call_get_parameter(proxy.get(), "alpha", mode());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_EQ(
      needed_bytes(refused.message,
                   "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “GetParameter”"),
      kBusLimit + 1)
      << refused.message;
  EXPECT_FALSE(g_dbus_connection_is_closed(service().connection()));
}

INSTANTIATE_TEST_SUITE_P(Limits, Boundary, all_proxies_and_modes(), [](const auto &info) {
  return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" + mode_name(std::get<1>(info.param));
});

// ---------------------------------------------------------------------------
// Messages that take far more room on the wire than in a GVariant: an empty
// name is 5 bytes in an "as" GVariant and 8 on the wire, an empty entry 7
// bytes in an "a{ss}" and 16. Millions of them fit the limit as GVariants
// and exceed it on the wire.

// The size of the message @build gives for @count elements, from the sizes
// GIO marshals for one and two: each further element adds the same.
gsize size_for(gsize count, const std::function<GDBusMessage *(gsize)> &build) {
  GRef<GDBusMessage> one = adopt_ref(build(1));
  GRef<GDBusMessage> two = adopt_ref(build(2));
  const gsize step = blob_size(two.get()) - blob_size(one.get());
  return blob_size(one.get()) + step * (count - 1);
}

constexpr gsize kEmptyNames = 4300000;    // 21.5 MB as a GVariant, 34.4 MB on the wire
constexpr gsize kEmptyEntries = 2200000;  // 15.4 MB as a GVariant, 35.2 MB on the wire

class WireGrowth : public testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { service().reset(); }
  Mode mode() const { return GetParam(); }
};

TEST_P(WireGrowth, MillionsOfEmptyNamesAreRefusedWithTheirSize) {
  service();
  auto proxy = make_proxy(ProxyKind::kTyped, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  GUniquePtr<char> owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy.get())));
  const gsize wire = size_for(kEmptyNames, [&](gsize count) {
    const std::vector<const char *> names(count, "");
    std::vector<const char *> vector = names;
    vector.push_back(nullptr);
    return call_message(owner.get(), "GetParameters", g_variant_new("(^as)", vector.data()));
  });
  ASSERT_GT(wire, kBusLimit);
  std::vector<const char *> names(kEmptyNames, "");
  names.push_back(nullptr);
  const int before = service().calls();
  const Outcome refused = call_get_parameters(proxy.get(), names.data(), mode());
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.outputs_untouched);
  EXPECT_EQ(refused.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_EQ(needed_bytes(refused.message, "The call of “GetParameters”"), wire) << refused.message;
  expect_connection_survives(proxy.get(), before);
}

TEST_P(WireGrowth, AReplyOfMillionsOfEmptyEntriesBecomesLimitsExceededWithItsSize) {
  // The service measures each of the entries through the GVariant API;
  // under memcheck that takes longer than the bus's 60 s reply timeout.
  // The sanitizer and plain runs cover this path.
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "too slow under valgrind for the bus's reply timeout";
  service();
  auto proxy = make_proxy(ProxyKind::kTyped, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  const char *caller =
      g_dbus_connection_get_unique_name(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy.get())));
  const gsize wire = size_for(kEmptyEntries, [&](gsize count) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (gsize i = 0; i < count; i++) g_variant_builder_add(&builder, "{ss}", "", "");
    return reply_message(caller, "GetParameters", g_variant_new("(a{ss})", &builder));
  });
  ASSERT_GT(wire, kBusLimit);
  service().answer(Method::kGetParameters, Answer::values([] { return empty_entries(kEmptyEntries); }));
  const char *names[] = {"alpha", nullptr};
  const Outcome refused = call_get_parameters(proxy.get(), names, mode());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_EQ(
      needed_bytes(refused.message,
                   "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “GetParameters”"),
      wire)
      << refused.message;
  EXPECT_FALSE(g_dbus_connection_is_closed(service().connection()));
  service().reset();
  const Outcome next = call_get_parameter(proxy.get(), "alpha", mode());
  EXPECT_TRUE(next.ok) << next.message;
}

INSTANTIATE_TEST_SUITE_P(Limits, WireGrowth, testing::Values(Mode::kAsync, Mode::kSync),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

}  // namespace
}  // namespace kelvane::test
