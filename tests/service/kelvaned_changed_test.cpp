// kelvaned's Changed signal: broadcast, it names only parameters that
// everyone may read; the protected ones reach, each in a signal addressed
// to it, the callers that asked with WatchProtected and may read them; a
// change of more names than one message holds is announced in several
// signals, and never costs kelvaned its bus connection.
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "line_reader.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

// Builds the command line for one changed_listener process, run under the identity that as_nobody
// sets up for the given groups. The flag has to come last: the program takes the bus address as
// its first argument and looks for --watch-protected only in its second.
std::vector<std::string> listener(const std::vector<std::string> &groups, bool watch) {
  std::vector<std::string> argv = as_nobody(groups);
  argv.push_back(CHANGED_LISTENER);
  argv.push_back(system_bus().address());
  if (watch) argv.push_back("--watch-protected");
  return argv;
}

// Makes one blocking call to kelvaned and fails the test on an error reply. The expected reply
// type is left open, so that SetParameter, which answers with a number, and Apply can both go
// through here; the answer itself is not looked at. A fatal assertion returns only from this
// function, hence the ASSERT_NO_FATAL_FAILURE around its uses.
void call(GDBusConnection *connection, const char *interface, const char *method, GVariant *arguments) {
  GUniqueOutPtr<GError> error;
  auto reply =
      adopt_ref(g_dbus_connection_call_sync(connection, kBusName, kObjectPath, interface, method, arguments,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
  ASSERT_TRUE(reply) << error_message(error.get());
}

// One kind of caller and what it should hear. The expected entries are whole output lines, one per
// signal in order of arrival, without the "ready" that the test reads first.
struct Listener {
  const char *who;
  std::vector<std::string> groups;
  bool watch;
  std::vector<std::string> expected;
};

TEST(Changed, NamesProtectedParametersOnlyToWatchersWhoMayReadThem) {
  TempDir dir;
  // Under the rule, the names below secret. may be read only by those who may write them, the
  // group users. Names outside the rule, such as public.a and done, serve as the public ones.
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=\n[store]\nwrite-delay=never\n[writers]\ngroups=\npolkit=false\n"
             "[rule secret.*]\nreaders=writers\nwriters=group:users\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();

  const std::vector<std::string> public_only = {"public.a", "done"};
  // The first change touches public.a and secret.x together but gives two lines, since the
  // broadcast and the signal addressed to the watcher are separate messages. For the others
  // secret.y must leave no trace at all: a signal with an empty list would print an empty line and
  // break the comparison.
  const std::vector<std::string> with_protected = {"public.a", "secret.x", "secret.y", "done"};
  const std::vector<Listener> listeners = {
      {"nobody", {}, false, public_only},
      {"nobody watching", {}, true, public_only},
      {"a writer", {kWriterGid}, false, public_only},
      {"a writer watching", {kWriterGid}, true, with_protected},
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (const Listener &each : listeners) {
    readers.push_back(std::make_unique<Reader>(listener(each.groups, each.watch)));
    // Each listener prints "ready" only after the bus has answered it, with its subscription in
    // place. Changing anything before that could lose it a signal.
    ASSERT_EQ(readers.back()->line(), std::optional<std::string>("ready")) << each.who;
  }

  auto root = adopt_ref(connect_to_bus());
  // One change of a public and a protected name, then a protected one alone.
  GVariantBuilder set;
  g_variant_builder_init(&set, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&set, "{ss}", "public.a", "1");
  g_variant_builder_add(&set, "{ss}", "secret.x", "2");
  // The a{ss} in the format consumes the builder, so it needs no clearing afterwards; the empty
  // array is Apply's second argument.
  ASSERT_NO_FATAL_FAILURE(call(root.get(), kStoreInterfaceName, "Apply",
                               g_variant_new("(a{ss}@as)", &set, g_variant_new_strv(nullptr, 0))));
  ASSERT_NO_FATAL_FAILURE(
      call(root.get(), kInterfaceName, "SetParameter", g_variant_new("(ss)", "secret.y", "3")));
  // This must be the last change: a listener leaves its loop on "done" and would miss whatever
  // followed.
  ASSERT_NO_FATAL_FAILURE(
      call(root.get(), kInterfaceName, "SetParameter", g_variant_new("(ss)", "done", "4")));

  for (gsize i = 0; i < listeners.size(); i++)
    EXPECT_EQ(readers[i]->rest(), listeners[i].expected) << listeners[i].who;
  EXPECT_TRUE(service.ready()) << service.err();
}

TEST(Changed, MoreNamesThanOneMessageHoldsGoInSeveralSignals) {
  TempDir dir;
  const std::string defaults = dir.file("defaults.d");
  // The directory is still empty when kelvaned starts. The big file is put there later, so its
  // names count as changes when SIGHUP has the defaults read again.
  g_mkdir(defaults.c_str(), 0700);
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=" + defaults + "\n[store]\nwrite-delay=never\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();

  // 35 MB of names: more than the bus takes in one message.
  constexpr gsize kNames = 600000;
  std::string file = "[parameters]\n";
  for (gsize i = 0; i < kNames; i++) {
    char line[80];
    g_snprintf(line, sizeof line, "many.%055zu=v\n", i);
    file += line;
  }
  ASSERT_GT(file.size(), kMaxMessageSize);
  write_file(defaults + "/10-many.conf", file);

  auto connection = adopt_ref(connect_to_bus());
  struct Seen {
    gsize names = 0;
    gsize signals = 0;
    std::string last;
    bool ordered = true;
  } seen;
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection.get(), kBusName, kStoreInterfaceName, kChangedSignal, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
         gpointer data) {
        auto *seen = static_cast<Seen *>(data);
        GVariantIter *iter = nullptr;
        g_variant_get(parameters, "(as)", &iter);
        GUniquePtr<GVariantIter> owner(iter);
        const gchar *name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) {
          // The comparison is by content and runs on across signals, since the last name is kept
          // from one to the next. An equal name clears the flag too, so a name announced twice in
          // a row is caught as well as one out of order.
          if (!seen->last.empty() && seen->last >= name) seen->ordered = false;
          seen->last = name;
          seen->names++;
        }
        seen->signals++;
      },
      &seen, nullptr);
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  // Wakes the loop now and then, so that a kelvaned gone quiet (or gone)
  // ends the wait; the deadline only catches hangs.
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Monotonic time is in microseconds, so this is two minutes from now.
  const gint64 deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (seen.names < kNames && service.ready() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  g_dbus_connection_signal_unsubscribe(connection.get(), subscription);

  EXPECT_EQ(seen.names, kNames);
  // Only the lower bound is fixed; how many names go into one signal is left to kelvaned.
  EXPECT_GE(seen.signals, 2u);
  EXPECT_TRUE(seen.ordered);
  EXPECT_TRUE(service.ready()) << service.err();
}

// Changes are announced once per turn of kelvaned's loop, and each call's
// reply waits for the announcement of its change: a caller that listens
// on the connection it writes on hears of its change before the call
// returns, however many calls it has in flight.
TEST(Changed, ComesBeforeTheReplyOfEachCallInFlight) {
  TempDir dir;
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n[store]\nwrite-delay=never\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();

  auto connection = adopt_ref(connect_to_bus());
  // Signals and replies are both handled in this thread's main loop, in the order they arrive on
  // the one connection, so the set needs no lock and shows what had been announced when a reply
  // came in.
  struct Seen {
    std::set<std::string> announced;
    int replies = 0;
    std::vector<std::string> early;
  } seen;
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection.get(), kBusName, kStoreInterfaceName, kChangedSignal, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
         gpointer data) {
        GVariantIter *iter = nullptr;
        g_variant_get(parameters, "(as)", &iter);
        GUniquePtr<GVariantIter> owner(iter);
        const gchar *name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) static_cast<Seen *>(data)->announced.insert(name);
      },
      &seen, nullptr);
  // Allocated for each call and freed by the reply handler, which takes ownership of it first
  // thing.
  struct Call {
    Seen *seen;
    std::vector<std::string> names;
  };
  auto done = [](GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call *>(data));
    auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    // Counted for failed calls as well, so that the wait below ends even when kelvaned refuses or
    // times out. A failed call then lists all its names as early.
    call->seen->replies++;
    for (const auto &name : call->names)
      if (!reply || call->seen->announced.count(name) == 0) call->seen->early.push_back(name);
  };
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; i++) {
    const std::string name = "order.n" + std::to_string(i);
    // Calls 3, 7 and so on up to 39 use Apply, ten of the forty. Call 3 sets order.n3 and
    // order.n3.b; no name is used by two calls, so an announcement can only belong to its own
    // call.
    if (i % 4 == 3) {
      // Store1.Apply of two names.
      GVariantBuilder set;
      g_variant_builder_init(&set, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&set, "{ss}", name.c_str(), "v");
      g_variant_builder_add(&set, "{ss}", (name + ".b").c_str(), "v");
      g_dbus_connection_call(connection.get(), kBusName, kObjectPath, kStoreInterfaceName, "Apply",
                             g_variant_new("(a{ss}@as)", &set, g_variant_new_strv(nullptr, 0)), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, new Call{&seen, {name, name + ".b"}});
    } else {
      // Nothing runs the main loop while the calls are being started, so no reply is handled until
      // all forty have been sent.
      g_dbus_connection_call(connection.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
                             g_variant_new("(ss)", name.c_str(), "v"), G_VARIANT_TYPE("(i)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, new Call{&seen, {name}});
    }
  }
  while (seen.replies < kCalls) g_main_context_iteration(nullptr, TRUE);
  // The handler holds a pointer to a local variable, so the subscription must end before the test
  // returns.
  g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
  EXPECT_THAT(seen.early, ::testing::IsEmpty()) << "replied before announced, or refused";
}

}  // namespace
}  // namespace kelvane::test
