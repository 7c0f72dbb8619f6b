// A D-Bus fuzz client for kelvaned: seeded random method calls on every
// interface it carries (its own, Properties, Introspectable, Peer,
// ObjectManager) and on some it does not, with random members, signatures
// and bodies, invalid and oversized names and values. kelvaned must stay
// up, answer every call with a reply or an error, and change its
// parameters only through valid SetParameter calls, which a model of the
// store follows. Replay a failure with KELVANE_FUZZ_SEED=<seed>.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "store.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

constexpr int kMessages = 100000;
// send_one is held back once this many calls await an answer, so several writes to one name can be
// in flight together.
constexpr int kWindow = 64;  // calls in flight at once
// The service is started with this same number as its value limit, so the test's own prediction of
// which writes are valid and the service's check must agree on it.
constexpr gsize kMaxValueSize = 4096;

using Random = std::mt19937;

// Gives 0 to n - 1. n must be above zero, since the remainder of a division by zero is undefined.
int pick(Random &random, int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

// The list must not be empty, and the result refers into it, so callers pass lists that outlive
// the use of the reference.
template <typename T>
const T &one_of(Random &random, const std::vector<T> &items) {
  return items[static_cast<size_t>(pick(random, static_cast<int>(items.size())))];
}

// The service's name rule, written down independently: 1 to 255 bytes of
// A-Z a-z 0-9 _ . - : /, starting with a letter or a digit.
bool valid_name(const std::string &name) {
  // The test for empty comes first because name[0] is read after it. A name of 255 bytes passes
  // and one of 256 fails.
  if (name.empty() || name.size() > 255 || !g_ascii_isalnum(name[0])) return false;
  // The ASCII test ignores the locale and fails on every byte of a multi-byte character, so
  // “größe” is not a valid name.
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '_' && c != '.' && c != '-' && c != ':' && c != '/') return false;
  return true;
}

// Strings serve as names and values alike, so each kind below probes both limits. All of them are
// valid UTF-8 without null bytes, which GVariant strings require.
std::string random_string(Random &random) {
  static const std::vector<std::string> fixed = {"",
                                                 "a",
                                                 "color",
                                                 "net.ipv4/forward",
                                                 "9lives",
                                                 "_under",
                                                 "-dash",
                                                 "with space",
                                                 "tab\there",
                                                 "new\nline",
                                                 "[parameters]",
                                                 "x=y",
                                                 "größe",
                                                 "✓",
                                                 "a#b",
                                                 "name;",
                                                 "../../etc",
                                                 "com.zolt.PolicyKitKelvane"};
  switch (pick(random, 7)) {
    case 0:
      return one_of(random, fixed);
    case 6: {  // a valid name, one of a few so that writes overlap
      static const std::vector<std::string> names = {"alpha", "beta.gamma", "net/ipv4:forward", "x_1", "Z-9"};
      // Half the draws keep the bare name and the others add one digit, which makes 5 × 11 = 55
      // possible names. With so few, later writes often replace earlier ones.
      return one_of(random, names) + (pick(random, 2) ? "" : std::to_string(pick(random, 10)));
    }
    case 1:
      // Lengths run from 200 to 319, so as names those up to 255 are valid and the longer ones
      // must be refused.
      return std::string(static_cast<size_t>(200 + pick(random, 120)), 'n');  // around the 255-byte limit
    case 2:
      // Lengths are 4095, 4096 or 4097. As a value only the last is over the limit; as a name all
      // three are far too long.
      return std::string(kMaxValueSize + static_cast<size_t>(pick(random, 3)) - 1, 'v');  // around the limit
    case 3:
      if (pick(random, 50) == 0) return std::string(70000, 'h');  // beyond the default limit
      [[fallthrough]];
    default: {
      static const std::string alphabet = "abcXYZ019_.-:/ =#[]\\\"'\n\tä€";
      std::string text;
      // Between 1 and 24 characters, so the empty string comes only from the fixed list.
      const int length = 1 + pick(random, 24);
      for (int i = 0; i < length; i++) text += alphabet[static_cast<size_t>(pick(random, 22))];
      // Only whole characters: the tail of the alphabet is multi-byte.
      return g_utf8_validate(text.c_str(), -1, nullptr) ? text : "plain";
    }
  }
}

// A random value of a random type, floating.
GVariant *random_value(Random &random, int depth = 0) {
  // Kinds 7 to 10 are the containers. They are left out from depth 2 on, which ends the recursion:
  // a structure may hold a structure, but that one holds only plain values.
  const int kind = pick(random, depth > 1 ? 7 : 11);
  switch (kind) {
    case 0:
      return g_variant_new_string(random_string(random).c_str());
    case 1:
      return g_variant_new_int32(static_cast<gint32>(random()));
    case 2:
      return g_variant_new_uint32(static_cast<guint32>(random()));
    case 3:
      return g_variant_new_boolean(pick(random, 2));
    case 4:
      return g_variant_new_byte(static_cast<guchar>(random()));
    case 5:
      return g_variant_new_object_path("/com/zolt/PolicyKitKelvane");
    case 6:
      return g_variant_new_double(static_cast<double>(random()) / 7.0);
    case 7: {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (int i = pick(random, 5); i > 0; i--)
        g_variant_builder_add(&builder, "s", random_string(random).c_str());
      // The builder was given its full array type, so ending it with no elements still yields a
      // valid empty array.
      return g_variant_builder_end(&builder);
    }
    case 8: {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
      for (int i = pick(random, 4); i > 0; i--)
        g_variant_builder_add(&builder, "{ss}", random_string(random).c_str(), random_string(random).c_str());
      return g_variant_builder_end(&builder);
    }
    case 9:
      return g_variant_new_variant(random_value(random, depth + 1));
    default: {
      // D-Bus has no empty structures below the body itself.
      GVariant *children[3];
      // Gives 1 to 3 children, which is what the array above has room for.
      const int n = 1 + pick(random, 3);
      for (int i = 0; i < n; i++) children[i] = random_value(random, depth + 1);
      // The tuple takes over the floating children, so nothing here is left to release.
      return g_variant_new_tuple(children, static_cast<gsize>(n));
    }
  }
}

// A body: mostly the right shapes for the interfaces' methods, often not.
GVariant *random_body(Random &random, const std::string &interface, const std::string &member) {
  // Two bodies in three aim for the right shape, but members without a shape below fall through to
  // the random part. That part can also produce a correct signature by chance, so send_one judges
  // the finished body and not this flag.
  const bool well_formed = pick(random, 3) != 0;
  if (well_formed && interface == kInterfaceName) {
    if (member == "GetParameter") return g_variant_new("(s)", random_string(random).c_str());
    if (member == "SetParameter")
      return g_variant_new("(ss)", random_string(random).c_str(), random_string(random).c_str());
    if (member == "SynchParameters") return g_variant_new("()");
    if (member == "GetParameters") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (int i = pick(random, 4); i > 0; i--)
        g_variant_builder_add(&builder, "s", random_string(random).c_str());
      // The builder is consumed by the “as” in the format, so it needs no separate end or clear.
      return g_variant_new("(as)", &builder);
    }
  }
  if (well_formed && interface == "org.freedesktop.DBus.Properties") {
    // Half of the property calls name the service's real interface; the rest name a random string,
    // which is usually no interface at all.
    const std::string target = pick(random, 2) ? kInterfaceName : random_string(random);
    if (member == "Get") return g_variant_new("(ss)", target.c_str(), random_string(random).c_str());
    if (member == "GetAll") return g_variant_new("(s)", target.c_str());
    if (member == "Set")
      return g_variant_new("(ssv)", target.c_str(), random_string(random).c_str(), random_value(random));
  }
  // Null stands for a message with no body: send_one then leaves the body unset.
  if (pick(random, 8) == 0) return nullptr;
  GVariant *children[4];
  // With n at 0 the result is the empty tuple and the children array is not read.
  const int n = pick(random, 5);
  for (int i = 0; i < n; i++) children[i] = random_value(random);
  return g_variant_new_tuple(children, static_cast<gsize>(n));
}

struct Members {
  std::string interface;
  std::vector<std::string> members;
};

// Order matters here. send_one takes the first entry as the service's own interface and the first
// four members of it as the real methods, so new entries and unknown members belong after those.
// The empty interface is sent as a call without an interface field.
const std::vector<Members> &interfaces() {
  static const std::vector<Members> all = {
      {kInterfaceName,
       {"GetParameter", "GetParameters", "SetParameter", "SynchParameters", "Unknown", "setparameter"}},
      {"org.freedesktop.DBus.Properties", {"Get", "GetAll", "Set", "Bogus"}},
      {"org.freedesktop.DBus.Introspectable", {"Introspect", "Introspect2"}},
      {"org.freedesktop.DBus.Peer", {"Ping", "GetMachineId", "Pong"}},
      {"org.freedesktop.DBus.ObjectManager", {"GetManagedObjects", "GetObjects"}},
      {"com.zolt.Other", {"SetParameter", "Frobnicate"}},
      {"", {"SetParameter", "GetParameter", "Ping", "Introspect"}},
  };
  return all;
}

// What send_one expects of a call, kept until on_reply can compare it with the answer. valid_set
// is set only where set_shape is. A call with set_shape alone, such as one with a bad name or
// another interface, must not be answered with 1.
struct Sent {
  bool valid_set = false;  // a SetParameter that must be acknowledged
  bool set_shape = false;  // a SetParameter on the object with an (ss) body
  std::string name;
  std::string value;
};

// The state shared by the sending loop and the replies. GDBus runs on_reply in the main context of
// the sending thread, so it needs no lock. Every pending call points here, so it must outlive them
// all.
struct Fuzzer {
  GDBusConnection *connection = nullptr;
  // Holds the last acknowledged value of each name, in order of arrival. Two writes to one name
  // may be in flight together, so this matches the service only if replies arrive in the order the
  // writes were applied.
  std::map<std::string, std::string> model;
  int in_flight = 0;
  int sent = 0;
  int replies = 0;
  int errors = 0;
  // Counts every call that ended without a reply message, whether by timeout or by a failure of
  // the connection.
  int timeouts = 0;
  int sets_acknowledged = 0;
  std::vector<std::string> problems;

  void problem(const std::string &what) {
    // Only the first 20 are kept, so one repeated failure cannot flood the output of 100000 calls.
    // The counters still run on.
    if (problems.size() < 20) problems.push_back(what);
  }
};

struct Pending {
  Fuzzer *fuzzer;
  Sent sent;
};

void on_reply(GObject *source, GAsyncResult *res, gpointer data) {
  // Takes back the object that send_one released, so it is freed on each return below.
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  Fuzzer &fuzzer = *pending->fuzzer;
  // This comes before every early return: a call that failed must also free its place in the
  // window, or the sending loop would stall.
  fuzzer.in_flight--;
  GUniqueOutPtr<GError> error;
  GRef<GDBusMessage> reply = adopt_ref(
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, error.out()));
  // A null reply means a local failure such as a timeout. An error sent over the bus arrives as a
  // message and is handled further down.
  if (reply == nullptr) {
    fuzzer.timeouts++;
    fuzzer.problem(std::string("no answer: ") + error->message);
    return;
  }
  const Sent &sent = pending->sent;
  if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    // An error is a proper answer to most of these calls, and is a problem only when the write was
    // valid.
    fuzzer.errors++;
    if (sent.valid_set)
      fuzzer.problem("a valid SetParameter of " + sent.name +
                     " was refused: " + g_dbus_message_get_error_name(reply.get()));
    return;
  }
  fuzzer.replies++;
  if (!sent.set_shape) return;
  GVariant *body = g_dbus_message_get_body(reply.get());
  // Starts at 0 so that a missing body or one of another type fails the check for 1 as well.
  gint32 result = 0;
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)")))
    g_variant_get(body, "(i)", &result);
  if (result != 1) {
    fuzzer.problem("SetParameter answered without 1");
    return;
  }
  if (!sent.valid_set)
    fuzzer.problem("an invalid SetParameter was accepted: name “" + sent.name.substr(0, 40) + "”");
  // A wrongly accepted write is recorded too. The model thus follows what the service says it
  // stored, and the final comparison does not report the same mistake again.
  fuzzer.model[sent.name] = sent.value;
  fuzzer.sets_acknowledged++;
}

void send_one(Fuzzer &fuzzer, Random &random) {
  // The service's object is listed twice, which gives it two chances in six among the calls that
  // are not aimed.
  static const std::vector<std::string> paths = {"/com/zolt/PolicyKitKelvane",
                                                 "/com/zolt/PolicyKitKelvane",
                                                 "/com/zolt",
                                                 "/",
                                                 "/com/zolt/PolicyKitKelvane/child",
                                                 "/com"};
  // One call in four is aimed straight at the service's own methods, so
  // that valid writes are common enough to move the model.
  const bool aimed = pick(random, 4) == 0;
  const Members &target = aimed ? interfaces()[0] : one_of(random, interfaces());
  std::string member;
  if (aimed) {
    // Picks among the first four members only, leaving out the unknown ones at the end of the
    // list.
    member = target.members[static_cast<size_t>(pick(random, 4))];
  } else if (pick(random, 10) == 0) {
    member = "Random" + std::to_string(pick(random, 100));
  } else {
    member = one_of(random, target.members);
  }
  const std::string &path = aimed ? paths[0] : one_of(random, paths);
  GRef<GDBusMessage> message = adopt_ref(g_dbus_message_new_method_call(
      kBusName, path.c_str(), target.interface.empty() ? nullptr : target.interface.c_str(), member.c_str()));
  GVariant *body = random_body(random, target.interface, member);
  // The message takes over the floating body. The body pointer stays usable below because the
  // message lives until the end of this function.
  if (body != nullptr) g_dbus_message_set_body(message.get(), body);

  auto pending = std::make_unique<Pending>();
  pending->fuzzer = &fuzzer;
  // The expectation is read from the body actually sent. The interface is not tested here, so a
  // SetParameter with two strings on another interface, or on none, is followed as well and must
  // not be acknowledged.
  if (path == "/com/zolt/PolicyKitKelvane" && member == "SetParameter" && body != nullptr &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const gchar *name = nullptr;
    const gchar *value = nullptr;
    // “&s” borrows the strings from the body without copying. The assignments below copy them,
    // since the reply arrives after the message is gone from here.
    g_variant_get(body, "(&s&s)", &name, &value);
    pending->sent.set_shape = true;
    pending->sent.name = name;
    pending->sent.value = value;
    pending->sent.valid_set =
        target.interface == kInterfaceName && valid_name(name) && std::string(value).size() <= kMaxValueSize;
  }
  fuzzer.in_flight++;
  fuzzer.sent++;
  // The timeout of 25 seconds is shorter than the test's waits of 60, so a lost call is reported
  // by on_reply before the wait gives up. on_reply becomes the owner of the pending object.
  g_dbus_connection_send_message_with_reply(fuzzer.connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            25000, nullptr, nullptr, on_reply, pending.release());
}

TEST(DBusFuzz, TheServiceStaysUpAnswersEverythingAndOnlyValidWritesChangeIt) {
  const gchar *replay = g_getenv("KELVANE_FUZZ_SEED");
  const guint32 seed =
      replay != nullptr ? static_cast<guint32>(std::strtoul(replay, nullptr, 10)) : g_random_int();
  std::printf("dbus fuzz seed %u (replay with KELVANE_FUZZ_SEED=%u)\n", seed, seed);
  // Flushed before the first call, so the seed is known even if the test process dies later.
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  Random random(seed);

  TempDir dir;
  // Declared after the directory, so it is destroyed first and its store file's directory outlasts
  // it.
  Kelvaned service({"--store", dir.file("parameters"), "--max-value-size", std::to_string(kMaxValueSize)});
  ASSERT_TRUE(service.ready()) << service.err();
  GRef<GDBusConnection> connection = adopt_ref(connect_to_bus());
  Fuzzer fuzzer;
  fuzzer.connection = connection.get();

  const gint64 start = g_get_monotonic_time();
  for (int i = 0; i < kMessages; i++) {
    // in_flight falls only in on_reply, so the loop has to wait here for answers to be delivered.
    if (fuzzer.in_flight >= kWindow) run_until([&] { return fuzzer.in_flight < kWindow; }, 60000);
    send_one(fuzzer, random);
  }
  // The last calls, up to 64, are still open after the loop. They must finish before the checks,
  // because their replies change the counters and the model.
  EXPECT_TRUE(run_until([&] { return fuzzer.in_flight == 0; }, 60000));
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;

  for (const std::string &problem : fuzzer.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(fuzzer.sent, kMessages);
  // Each finished call counts once as reply, error or timeout, so a lower sum means calls that
  // timed out or never came back.
  EXPECT_EQ(fuzzer.replies + fuzzer.errors, kMessages) << "calls left unanswered";
  EXPECT_EQ(fuzzer.timeouts, 0);
  EXPECT_TRUE(service.ready()) << "kelvaned is gone: " << service.err();

  // The service's parameters are exactly the model's, in memory and, once
  // synchronised, on disk.
  GRef<GVariant> all = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), kBusName, kPath, kInterfaceName, "GetParameters", g_variant_new_parsed("(@as [],)"),
      G_VARIANT_TYPE("(a{ss})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // Null means the call failed or its reply had another type. The request carried an empty list of
  // names, and the comparison below relies on that returning every parameter.
  ASSERT_NE(all, nullptr);
  std::map<std::string, std::string> held;
  GVariantIter *iter = nullptr;
  g_variant_get(all.get(), "(a{ss})", &iter);
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next(iter, "{&s&s}", &name, &value)) held[name] = value;
  // g_variant_get allocated the iterator, so it is freed here. The map already holds its own
  // copies of the strings.
  g_variant_iter_free(iter);
  // Equality works both ways: it catches acknowledged writes that were lost and parameters that no
  // acknowledged write explains.
  EXPECT_EQ(held, fuzzer.model);
  // Must come before the file is read, since the file is compared with the model only once it has
  // been synchronised. The number in the reply is not checked; the comparison is the proof.
  GRef<GVariant> synced = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), kBusName, kPath, kInterfaceName, "SynchParameters", nullptr, G_VARIANT_TYPE("(i)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ASSERT_NE(synced, nullptr);
  const service::ParameterMap stored = service::read_parameter_file(dir.file("parameters"), true);
  EXPECT_EQ(stored, (service::ParameterMap(fuzzer.model.begin(), fuzzer.model.end())));

  const std::string log = service.err();
  // GLib prints CRITICAL for failed precondition checks and normally lets the process run on, so a
  // service that is still up may have hit one.
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log.substr(0, 2000);
  // Stopping comes last because the checks above need the running service. An exit status other
  // than 0 fails the test.
  EXPECT_EQ(service.stop(SIGTERM), 0);
  std::printf(
      "dbus fuzz: %d messages in %.1f s, %d replies, %d errors, %d writes acknowledged, %zu parameters\n",
      fuzzer.sent, seconds, fuzzer.replies, fuzzer.errors, fuzzer.sets_acknowledged, fuzzer.model.size());
}

}  // namespace
}  // namespace kelvane::test
