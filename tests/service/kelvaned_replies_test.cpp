// GetParameters with no names, whose reply kelvaned keeps from one call to
// the next: the kept reply follows every kind of change, never carries a
// value to a caller who may not read it, and a reply too large for one
// message is refused with its exact size.
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "message_limits.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// Puts gdbus's arguments after the prefix, so that a wrapper such as as_nobody() runs gdbus and an
// empty prefix runs it directly. Each of args is GVariant text that gdbus parses itself, which is
// why empty containers are passed with their type written out.
std::vector<std::string> call(std::vector<std::string> prefix, const std::string &method,
                              const std::vector<std::string> &args) {
  prefix.insert(prefix.end(), {"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName,
                               "--object-path", kObjectPath, "--method", method});
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

// GetParameters([]) as @prefix runs it: the reply as gdbus prints it, or
// its error.
std::string list_all(const std::vector<std::string> &prefix = {}) {
  auto result = run_command(call(prefix, std::string(kInterfaceName) + ".GetParameters", {"[]"}));
  // Returning standard error on failure makes a refused or broken call show its reason in the
  // comparison that the caller makes.
  return result.status == 0 ? result.out : result.err;
}

// One kelvaned goes through all the steps, so each expected listing builds on the one before: the
// order of the table matters, and a step put in the middle changes what the later ones must list.
TEST(KeptReply, FollowsSetApplyResetAndReload) {
  TempDir dir;
  const std::string defaults = dir.file("defaults.d");
  ASSERT_EQ(g_mkdir(defaults.c_str(), 0755), 0);
  write_file(defaults + "/10.conf", "[parameters]\nd=default\n");
  write_file(dir.file("kelvaned.conf"), "[store]\npath=" + dir.file("parameters") +
                                            "\nwrite-delay=never\n[defaults]\ndirectories=" + defaults +
                                            "\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf")});
  ASSERT_TRUE(service.ready()) << service.err();
  const std::string apply = std::string(kStoreInterfaceName) + ".Apply";
  // Counts the reloads asked for so far; the step that sends SIGHUP waits until the log names as
  // many.
  int reloads = 0;
  struct Step {
    const char *label;
    std::function<void()> change;
    std::string listed;
  };
  const Step steps[] = {
      {"as loaded", [] {}, "({'d': 'default'},)\n"},
      {"SetParameter",
       [] {
         EXPECT_EQ(run_command(call({}, std::string(kInterfaceName) + ".SetParameter", {"a", "1"})).out,
                   "(1,)\n");
       },
       "({'a': '1', 'd': 'default'},)\n"},
      {"SetParameter of a value of the same length",
       [] {
         // Going from 1 to 2 leaves the reply exactly as long as it was, so only its content can
         // show that the kept one was replaced.
         EXPECT_EQ(run_command(call({}, std::string(kInterfaceName) + ".SetParameter", {"a", "2"})).out,
                   "(1,)\n");
       },
       "({'a': '2', 'd': 'default'},)\n"},
      {"Apply",
       [&] {
         // Sets two names in one call: d now has a stored value that hides its default, and b is
         // new. The empty list of resets needs @as, because [] alone has no element type.
         EXPECT_EQ(run_command(call({}, apply, {"{'d': 'stored', 'b': 'x'}", "@as []"})).out, "()\n");
       },
       "({'a': '2', 'b': 'x', 'd': 'stored'},)\n"},
      {"Apply with a reset",
       [&] {
         // Resetting d uncovers the default from 10.conf, while a has no default and so leaves the
         // listing altogether.
         EXPECT_EQ(run_command(call({}, apply, {"@a{ss} {}", "['d', 'a']"})).out, "()\n");
       },
       "({'b': 'x', 'd': 'default'},)\n"},
      {"a reload of the defaults",
       [&] {
         // The file must be in place before the signal, as the reload reads it. d was reset in the
         // step before, so it follows the new default; b is stored and stays as it was.
         write_file(defaults + "/10.conf", "[parameters]\nd=reloaded\ne=new\n");
         // A failed ASSERT in here leaves only this lambda; the loop below still goes on to
         // compare the listings.
         ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
         reloads++;
         // kill() returns before kelvaned has acted on the signal, so listing at once could still
         // meet the old defaults. The lines are counted rather than merely looked for, because the
         // log keeps those of earlier reloads: a second reload step would otherwise be satisfied
         // by the first one's line.
         ASSERT_TRUE(poll_until([&] {
           const std::string err = service.err();
           size_t seen = 0;
           for (auto at = err.find("Reloaded the configuration"); at != std::string::npos;
                at = err.find("Reloaded the configuration", at + 1))
             seen++;
           return static_cast<int>(seen) == reloads;
         })) << service.err();
       },
       "({'b': 'x', 'd': 'reloaded', 'e': 'new'},)\n"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    // The first call after the change builds the reply, the second is
    // answered from what was kept.
    EXPECT_EQ(list_all(), step.listed);
    EXPECT_EQ(list_all(), step.listed);
  }
}

// All turns go to one kelvaned and nothing is changed between them, so a reply kept without regard
// to who may read it would show up in the next turn.
TEST(KeptReply, NeverCarriesAValueToACallerWhoMayNotReadIt) {
  TempDir dir;
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=\n[writers]\ngroups=\npolkit=false\n"
             "[rule secret.*]\nreaders=writers\nwriters=group:users\n");
  write_file(dir.file("parameters"), "[parameters]\nsecret.key=s3cr3t\npublic=p\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  const std::string everything = "({'public': 'p', 'secret.key': 's3cr3t'},)\n";
  const std::string public_only = "({'public': 'p'},)\n";
  const std::vector<std::string> writer = as_nobody({kWriterGid});
  struct Turn {
    const char *label;
    std::vector<std::string> prefix;
    std::string listed;
  };
  // Each caller after one of the other class, so that each finds the reply
  // kept for the other.
  const Turn turns[] = {
      {"root", {}, everything},
      {"nobody after root", as_nobody(), public_only},
      {"root after nobody", {}, everything},
      {"nobody again", as_nobody(), public_only},
      {"a writer", writer, everything},
      {"nobody after a writer", as_nobody(), public_only},
  };
  for (const auto &turn : turns) {
    SCOPED_TRACE(turn.label);
    EXPECT_EQ(list_all(turn.prefix), turn.listed);
  }
  // A protected name added after the reply was kept stays hidden too.
  EXPECT_EQ(run_command(call({}, std::string(kInterfaceName) + ".SetParameter", {"secret.new", "n3w"})).out,
            "(1,)\n");
  // The reader without rights is asked first after the change, and the full listing below then
  // proves that secret.new was really stored and not just absent.
  EXPECT_EQ(list_all(as_nobody()), public_only);
  EXPECT_EQ(list_all(), "({'public': 'p', 'secret.key': 's3cr3t', 'secret.new': 'n3w'},)\n");
}

// One bus connection kept for a whole test, calling from within the process: the values here run
// to megabytes, too long for an argument of gdbus, and reply_size() needs the unique name of the
// very connection that receives the reply.
class Connection {
 public:
  Connection() : connection_(adopt_ref(connect_to_bus())) {}

  // Stores length bytes of x under name. The ASSERT returns from this method only, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void set(const std::string &name, gsize length) {
    const std::string value(length, 'x');
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(
        g_dbus_connection_call_sync(connection_.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
                                    g_variant_new("(ss)", name.c_str(), value.c_str()), G_VARIANT_TYPE("(i)"),
                                    G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
    ASSERT_TRUE(reply) << error->message;
  }

  // The reply's entry count, or its error's text.
  std::string list_all() {
    // Both outcomes come back as text, so that a test can compare either with a single EXPECT_EQ.
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection_.get(), kBusName, kObjectPath, kInterfaceName, "GetParameters",
        g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(a{ss})"),
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
    if (!reply) {
      // Exceeding the limit is the one failure expected here; a timeout or a lost service fails
      // the test even before the text is compared.
      EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) << error->message;
      // Takes off the GDBus.Error prefix with the error's D-Bus name, leaving just the message
      // that kelvaned sent.
      g_dbus_error_strip_remote_error(error.get());
      return error->message;
    }
    auto values = adopt_ref(g_variant_get_child_value(reply.get(), 0));
    return std::to_string(g_variant_n_children(values.get())) + " entries";
  }

  // The size of the reply to GetParameters([]) holding @entries (name and
  // value length), as the bus passes it on to this connection.
  gsize reply_size(const std::vector<std::pair<std::string, gsize>> &entries) {
    GUniqueOutPtr<GError> error;
    // The bus marks a message with its sender's unique name, not the well-known one that was
    // called. The length of that name counts in the header, so it has to be asked for.
    auto owner = adopt_ref(
        g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    EXPECT_TRUE(owner) << error->message;
    const gchar *service = nullptr;
    // The & makes service point into owner instead of copying, so owner has to live until the size
    // is computed.
    g_variant_get(owner.get(), "(&s)", &service);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    // Entries go in by name, in the order in which the reply lists them: the padding between
    // entries depends on what precedes it, so another order could give another size.
    for (const auto &[name, length] : entries)
      g_variant_builder_add(&builder, "{ss}", name.c_str(), std::string(length, 'x').c_str());
    // Building the tuple uses up the builder, which therefore needs no clearing.
    GRef<GVariant> body(g_variant_new("(a{ss})", &builder));
    MessageFields fields;
    fields.destination = g_dbus_connection_get_unique_name(connection_.get());
    fields.sender = service;
    // A reply's header also carries the serial of the call it answers, and those bytes count too.
    fields.reply_serial = true;
    return message_size(fields, body.get());
  }

 private:
  GRef<GDBusConnection> connection_;
};

// Finds the longest z that still fits, then crosses the limit by one byte and comes back. The
// store's own limits are raised to the message size, so that they do not refuse a value before the
// reply becomes too large.
TEST(KeptReply, TooLargeForOneMessageIsRefusedWithItsExactSize) {
  TempDir dir;
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=\n[store]\nwrite-delay=never\nmax-value-size=" +
                 std::to_string(kMaxMessageSize) + "\nmax-total-size=" + std::to_string(kMaxMessageSize) +
                 "\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  Connection caller;
  // Two values that each fit in a call, and a last one whose every byte
  // adds one to the reply: the greatest name has no padding after it.
  const gsize half = kMaxMessageSize / 2 - 4096;
  ASSERT_NO_FATAL_FAILURE(caller.set("a", half));
  ASSERT_NO_FATAL_FAILURE(caller.set("b", half));
  // Measures the reply with an empty z and gives z all that is left. The values of a and b
  // together take 8192 bytes less than the limit; the header, names, lengths and padding come out
  // of those 8192, and fitting is the rest.
  const gsize fitting = kMaxMessageSize - caller.reply_size({{"a", half}, {"b", half}, {"z", 0}});
  // Proves the arithmetic before kelvaned is judged by it: if z were followed by padding, the size
  // would grow in steps and miss the limit.
  ASSERT_EQ(caller.reply_size({{"a", half}, {"b", half}, {"z", fitting}}), kMaxMessageSize);

  ASSERT_NO_FATAL_FAILURE(caller.set("z", fitting));
  EXPECT_EQ(caller.list_all(), "3 entries");
  ASSERT_NO_FATAL_FAILURE(caller.set("z", fitting + 1));
  const std::string refused = "The reply to “GetParameters” would need a message of " +
                              std::to_string(kMaxMessageSize + 1) + " bytes, more than the bus limit of " +
                              std::to_string(kMaxMessageSize) + " bytes";
  // Asked twice, so that the refusal is seen both right after the change and when nothing has
  // changed since.
  EXPECT_EQ(caller.list_all(), refused);
  EXPECT_EQ(caller.list_all(), refused);
  ASSERT_NO_FATAL_FAILURE(caller.set("z", fitting));
  // One byte less and the whole reply is back: a refusal must not outlast the value that caused
  // it.
  EXPECT_EQ(caller.list_all(), "3 entries");
}

// A store file of @count values of @length bytes, named big.000000 on.
std::string big_store(gsize count, gsize length) {
  std::string file = "[parameters]\n";
  const std::string value(length, 'x');
  for (gsize i = 0; i < count; i++) {
    char name[32];
    // Six digits with leading zeros give every name the same length and make the order by name the
    // order by number, which the tests rely on for sizes and prefixes.
    g_snprintf(name, sizeof name, "big.%06zu=", i);
    file += name + value + "\n";
  }
  return file;
}

TEST(Listing, TooLargeForOneMessageIsRefusedWithItsExactSize) {
  TempDir dir;
  // Over the default limits: the store still loads, with a warning.
  constexpr gsize kCount = 600;
  // 600 values of 65536 bytes are 39321600 bytes before any names or padding; the ASSERT_GT below
  // checks that this really exceeds the limit.
  constexpr gsize kLength = 64 * 1024;
  write_file(dir.file("parameters"), big_store(kCount, kLength));
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n[store]\nwrite-delay=never\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();

  // Anyone's listing is refused, and kelvaned stays on the bus.
  auto result = run_command(call(as_nobody(), std::string(kStoreInterfaceName) + ".List", {""}));
  EXPECT_NE(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("org.freedesktop.DBus.Error.LimitsExceeded"));
  // Only the start of the message is compared, since the size depends on the unique name of
  // gdbus's own connection, which is not known here.
  EXPECT_THAT(result.err, HasSubstr("The reply to “List” would need a message of "));
  ASSERT_TRUE(service.ready()) << service.err();

  // The size named is the reply's, as the bus would pass it on.
  auto connection = adopt_ref(connect_to_bus());
  GUniqueOutPtr<GError> error;
  auto owner = adopt_ref(
      g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  ASSERT_TRUE(owner) << error->message;
  const gchar *sender = nullptr;
  g_variant_get(owner.get(), "(&s)", &sender);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sss)"));
  const std::string value(kLength, 'x');
  // Rebuilds the body that kelvaned would have sent, entry by entry with the same names, values
  // and origin, so that message_size() gives the figure its refusal must name.
  for (gsize i = 0; i < kCount; i++) {
    char name[32];
    g_snprintf(name, sizeof name, "big.%06zu", i);
    g_variant_builder_add(&builder, "(sss)", name, value.c_str(), "stored");
  }
  GRef<GVariant> body(g_variant_new("(a(sss))", &builder));
  MessageFields fields;
  fields.destination = g_dbus_connection_get_unique_name(connection.get());
  fields.sender = sender;
  fields.reply_serial = true;
  const gsize size = message_size(fields, body.get());
  ASSERT_GT(size, kMaxMessageSize);
  auto reply = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), kBusName, kObjectPath, kStoreInterfaceName, "List", g_variant_new("(s)", ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) << error->message;
  g_dbus_error_strip_remote_error(error.get());
  EXPECT_EQ(std::string(error->message), "The reply to “List” would need a message of " +
                                             std::to_string(size) + " bytes, more than the bus limit of " +
                                             std::to_string(kMaxMessageSize) + " bytes");
  // A narrower prefix fits.
  error.reset();
  reply = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), kBusName, kObjectPath, kStoreInterfaceName, "List", g_variant_new("(s)", "big.0000"),
      G_VARIANT_TYPE("(a(sss))"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
  ASSERT_TRUE(reply) << error->message;
  auto listed = adopt_ref(g_variant_get_child_value(reply.get(), 0));
  // The prefix big.0000 leaves two digits free, so it matches big.000000 to big.000099: 100 of the
  // 600 values, about 6.5 MB.
  EXPECT_EQ(g_variant_n_children(listed.get()), 100u);
  EXPECT_TRUE(service.ready()) << service.err();
}

// A field of /proc/PID/status, in bytes.
gsize status_bytes(pid_t pid, const char *field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The file has lines such as VmRSS, a colon, blanks, a number and kB. strtoull skips the blanks
  // and stops at the unit, and the factor 1024 turns the number into bytes. A field that is not
  // there gives 0.
  const auto at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(field) + 1, nullptr, 10) * 1024;
}

// Sends 48 calls for everything at once and compares the growth of kelvaned's peak memory with the
// size of a single reply.
TEST(LargeReplies, ManyCallersAtOnceCostAboutOneReply) {
  TempDir dir;
  // About 10 MB in each reply.
  constexpr gsize kCount = 40000;
  write_file(dir.file("parameters"), big_store(kCount, 240));
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n[store]\nwrite-delay=never\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  // An estimate, 256 bytes for each value of 240 with its name and overhead: 10240000 in all. It
  // is used only in the comparison that sanitizer builds leave out, hence maybe_unused.
  [[maybe_unused]] const gsize reply = kCount * 256;

  constexpr int kGetters = 32;
  constexpr int kListers = 16;
  std::vector<GRef<GDBusConnection>> callers;
  // A connection for each call, so that kelvaned has 48 separate callers to answer.
  for (int i = 0; i < kGetters + kListers; i++) callers.push_back(adopt_ref(connect_to_bus()));
  // The peak from here on.
  {
    std::ofstream clear("/proc/" + std::to_string(service.pid()) + "/clear_refs");
    // On Linux, writing 5 here sets the process's peak resident size, VmHWM, back to its present
    // size. Without it the peak could be one reached while loading the store.
    clear << "5\n";
    ASSERT_TRUE(clear.good());
  }
  const gsize before = status_bytes(service.pid(), "VmRSS");
  struct Outcome {
    int answered = 0;
    int failed = 0;
  } outcome;
  // Runs on this thread, from the g_main_context_iteration() below, so the counters need no lock.
  // Failed calls count as answered too; otherwise the wait would never end.
  auto done = [](GObject *source, GAsyncResult *result, gpointer data) {
    auto *outcome = static_cast<Outcome *>(data);
    auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    outcome->answered++;
    if (!reply) outcome->failed++;
  };
  for (int i = 0; i < kGetters + kListers; i++) {
    const bool get = i < kGetters;
    // Returns without waiting, so that all calls are under way together: 0 to 31 ask for
    // GetParameters, 32 to 47 for List. outcome is passed by address and must outlive every
    // callback, which the loop below ensures by waiting for all of them.
    g_dbus_connection_call(
        callers[i].get(), kBusName, kObjectPath, get ? kInterfaceName : kStoreInterfaceName,
        get ? "GetParameters" : "List",
        get ? g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)) : g_variant_new("(s)", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 300000, nullptr, done, &outcome);
  }
  while (outcome.answered < kGetters + kListers) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(outcome.failed, 0);
  const gsize peak = status_bytes(service.pid(), "VmHWM");
  // One kept body and one message on its way, with room to spare; a
  // message of its own for each caller would be many times that. The
  // sanitizers keep freed memory in quarantine, so there only the answers
  // are judged.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, 4 * reply) << "before " << before << ", peak " << peak;
#else
  std::printf("peak memory not judged under the sanitizers: %zu bytes over %zu\n", peak - before, before);
#endif
  EXPECT_TRUE(service.ready()) << service.err();
}

}  // namespace
}  // namespace kelvane::test
