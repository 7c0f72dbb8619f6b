// How long a change takes to reach the processes that watch it: one setter
// and many watching processes, each a program of its own on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS). For every change the setter makes a blocking
// SetParameter of a new value and notes the time of the reply; each watcher
// prints a line when it hears of the change; the figure is the time from the
// reply to the last watcher's line. Both clocks are CLOCK_MONOTONIC. A
// watcher's line that starts with "@NANOSECONDS " carries its own time of
// hearing; any other line counts from when it reaches this program. Prints
// one JSON object.
//
//   changed_fanout [--watchers N] [--changes N] [--against-dconf]
//                  -- WATCHER [ARGUMENTS...]
//   changed_fanout --subscribe
//
// The watcher's first line says it is listening (kelvanectl watch lists the
// parameter first; --subscribe prints "ready"), then one line per change
// (kelvanectl watch: NAME=VALUE, after reading the value; --subscribe: the
// time and the names of the Changed signal, without reading anything).
//
// --against-dconf also starts as many `dconf watch /fanout/` on the session
// bus (DBUS_SESSION_BUS_ADDRESS, with dconf-service on it) and writes
// /fanout/value with dconf_client_write_sync, as `dconf write` does, in
// turn with the SetParameter of each round: both kinds of watchers are
// timed on the same machine at the same time, their lines read the same way.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <dconf.h>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

// The one parameter the changes go to, and the prefix the watchers watch.
constexpr char kWatchedName[] = "fanout.value";
// The same for dconf.
constexpr char kDconfKey[] = "/fanout/value";
constexpr char kDconfPrefix[] = "/fanout/";
// Where the changes go that tell when dconf watch has started listening.
constexpr char kDconfProbeKey[] = "/fanout/probe";
constexpr int kWarmUpChanges = 5;
constexpr gint64 kLineTimeoutNs = 30 * G_GINT64_CONSTANT(1000000000);

gint64 monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<gint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "changed_fanout: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// The watcher of --subscribe: hears Changed and says when.

void on_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                GVariant *parameters, gpointer) {
  const gint64 heard = monotonic_ns();
  gchar **raw = nullptr;
  g_variant_get(parameters, "(^as)", &raw);
  GUniquePtr<char *> names(raw);
  std::string line(1, '@');
  line += std::to_string(heard);
  for (char **name = names.get(); *name != nullptr; name++) {
    line += ' ';
    line += *name;
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    std::exit(0);  // the reader has gone
}

int subscribe() {
  GRef<GDBusConnection> connection = adopt_ref(system_bus_or_exit());
  g_dbus_connection_signal_subscribe(connection.get(), kBusName, kStoreInterfaceName, kChangedSignal,
                                     kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr,
                                     nullptr);
  // The bus answers in the order it was asked: once this reply is here, the
  // match rule sent before it is in place.
  auto id = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!id) fail("the bus did not answer GetId");
  std::printf("ready\n");
  std::fflush(stdout);
  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}

// ---------------------------------------------------------------------------
// The setters and the watchers' lines.

struct Line {
  gint64 stamp;  // the watcher's own, or when it arrived here
  std::string text;
};

struct Watcher {
  GPid pid = 0;
  int fd = -1;
  // dconf watch prints a change as three lines: the key, the value
  // indented by two spaces, an empty line. They are read as one line
  // KEY=VALUE, stamped when its value arrived.
  bool dconf = false;
  std::string key;
  std::string probe;  // the last value of kDconfProbeKey printed
  std::string partial;
  std::deque<Line> lines;
};

// Reads what @watcher has written; false at its end.
bool read_lines(Watcher &watcher) {
  char buffer[4096];
  const ssize_t got = read(watcher.fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  const gint64 arrived = monotonic_ns();
  watcher.partial.append(buffer, static_cast<size_t>(got));
  for (size_t end; (end = watcher.partial.find('\n')) != std::string::npos;) {
    std::string text = watcher.partial.substr(0, end);
    watcher.partial.erase(0, end + 1);
    gint64 stamp = arrived;
    if (watcher.dconf) {
      if (text.empty()) continue;
      if (text[0] == '/') {
        watcher.key = std::move(text);
        continue;
      }
      if (text.compare(0, 2, "  ") == 0) {
        if (watcher.key == kDconfProbeKey) {
          watcher.probe = text.substr(2);
          continue;
        }
        text = watcher.key + '=' + text.substr(2);
      }
    } else if (!text.empty() && text[0] == '@') {
      stamp = g_ascii_strtoll(text.c_str() + 1, nullptr, 10);
    }
    watcher.lines.push_back({stamp, std::move(text)});
  }
  return true;
}

bool has_line(const Watcher &watcher) { return !watcher.lines.empty(); }

// Reads the watchers' lines until @done holds for every one or @deadline
// has passed; whether it holds. Exits when one ends.
bool gather(std::span<Watcher> watchers, gint64 deadline,
            const std::function<bool(const Watcher &)> &done = has_line) {
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (const Watcher &watcher : watchers)
      if (!done(watcher)) polled.push_back({watcher.fd, POLLIN, 0});
    if (polled.empty()) return true;
    const gint64 left = deadline - monotonic_ns();
    if (left <= 0) return false;
    if (poll(polled.data(), polled.size(), static_cast<int>(left / 1000000) + 1) < 0 && errno != EINTR)
      fail(std::string("poll: ") + std::strerror(errno));
    for (const pollfd &each : polled) {
      if (each.revents == 0) continue;
      for (Watcher &watcher : watchers)
        if (watcher.fd == each.fd && !read_lines(watcher)) fail("a watcher ended");
    }
  }
}

// One line from every watcher, in their order; exits when one ends or
// a line is long in coming.
std::vector<Line> next_lines(std::vector<Watcher> &watchers) {
  if (!gather(watchers, monotonic_ns() + kLineTimeoutNs)) fail("a watcher printed nothing for 30 s");
  std::vector<Line> lines;
  for (Watcher &watcher : watchers) {
    lines.push_back(std::move(watcher.lines.front()));
    watcher.lines.pop_front();
  }
  return lines;
}

void set_value(GDBusConnection *connection, const std::string &value) {
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(
      g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kInterfaceName, "SetParameter",
                                  g_variant_new("(ss)", kWatchedName, value.c_str()), G_VARIANT_TYPE("(i)"),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) fail(std::string("SetParameter: ") + error_message(error));
}

void dconf_write(DConfClient *client, const char *key, const std::string &value) {
  GUniqueOutPtr<GError> error;
  if (!dconf_client_write_sync(client, key, g_variant_new_string(value.c_str()), nullptr, nullptr,
                               error.out()))
    fail(std::string("dconf write: ") + error_message(error));
}

double percentile_ms(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index =
      std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
  return samples[index] / 1e6;
}

std::vector<Watcher> start_watchers(int count, std::vector<char *> argv, bool dconf) {
  argv.push_back(nullptr);
  std::vector<Watcher> watchers(static_cast<size_t>(count));
  for (Watcher &watcher : watchers) {
    GUniqueOutPtr<GError> error;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                  nullptr, nullptr, &watcher.pid, nullptr, &watcher.fd, nullptr, error.out()))
      fail(std::string("cannot start ") + argv[0] + ": " + error_message(error));
    watcher.dconf = dconf;
  }
  return watchers;
}

void stop_watchers(std::vector<Watcher> &watchers) {
  for (Watcher &watcher : watchers) {
    kill(watcher.pid, SIGTERM);
    int status = 0;
    waitpid(watcher.pid, &status, 0);
    g_spawn_close_pid(watcher.pid);
    close(watcher.fd);
  }
}

// One kind of setter and its watchers, and what they measured.
struct Side {
  std::vector<Watcher> watchers;
  std::function<void(const std::string &)> write;
  // The name in a watcher's line, and the value as it prints it.
  std::string name;
  std::function<std::string(const std::string &)> shown;
  std::vector<double> last_ns, first_ns, from_call_ns;
  double cpu_ns = 0;  // the watchers' CPU time in the timed rounds
};

// The watchers' CPU time so far, every thread's (schedstat).
double watchers_cpu_ns(const Side &side) {
  double total = 0;
  for (const Watcher &watcher : side.watchers) total += process_cpu_ns(watcher.pid);
  return total;
}

// Writes @value and waits for every watcher's line about it; the times
// are kept unless @warming.
void change(Side &side, const std::string &value, bool warming) {
  const gint64 called = monotonic_ns();
  side.write(value);
  const gint64 replied = monotonic_ns();
  gint64 first = G_MAXINT64, last = G_MININT64;
  const std::string expected = side.shown(value);
  for (const Line &line : next_lines(side.watchers)) {
    // Every change is heard, in order: a line for another value (or the
    // name missing) means one was lost or came late.
    const auto equals = line.text.find('=');
    const bool named = line.text.find(side.name) != std::string::npos;
    if (!named || (equals != std::string::npos && line.text.substr(equals + 1) != expected))
      fail("a watcher printed \"" + line.text + "\" for value " + expected);
    first = std::min(first, line.stamp);
    last = std::max(last, line.stamp);
  }
  if (warming) return;
  side.last_ns.push_back(static_cast<double>(last - replied));
  side.first_ns.push_back(static_cast<double>(first - replied));
  side.from_call_ns.push_back(static_cast<double>(last - called));
}

// dconf watch says nothing when it starts: the watchers listen once every
// one has printed a change of kDconfProbeKey. It prints the value as it
// finds it when it gets to the signal, so lines of the probes may come
// twice or not at all; they are dropped wherever they come.
void await_dconf_watchers(std::vector<Watcher> &watchers, DConfClient *client) {
  const gint64 deadline = monotonic_ns() + kLineTimeoutNs;
  int probe = 0;
  do {
    if (monotonic_ns() > deadline) fail("dconf watch printed nothing for 30 s");
    dconf_write(client, kDconfProbeKey, "probe-" + std::to_string(++probe));
  } while (!gather(watchers, monotonic_ns() + 50 * 1000000,
                   [](const Watcher &watcher) { return !watcher.probe.empty(); }));
  // Written when all of them listen, so that every one prints it.
  const std::string last = "probe-" + std::to_string(++probe);
  dconf_write(client, kDconfProbeKey, last);
  const std::string shown = '\'' + last + '\'';
  if (!gather(watchers, deadline, [&shown](const Watcher &watcher) { return watcher.probe == shown; }))
    fail("dconf watch did not print " + shown);
  for (const Watcher &watcher : watchers)
    if (!watcher.lines.empty()) fail("dconf watch printed \"" + watcher.lines.front().text + "\"");
}

void print_side(const char *prefix, const Side &side) {
  std::printf(
      "\"%slast_median_ms\": %.4f, \"%slast_p99_ms\": %.4f, \"%slast_max_ms\": %.4f, "
      "\"%sfirst_median_ms\": %.4f, \"%sfrom_call_median_ms\": %.4f, \"%scpu_per_change_us\": %.2f",
      prefix, percentile_ms(side.last_ns, 0.5), prefix, percentile_ms(side.last_ns, 0.99), prefix,
      percentile_ms(side.last_ns, 1.0), prefix, percentile_ms(side.first_ns, 0.5), prefix,
      percentile_ms(side.from_call_ns, 0.5), prefix,
      side.cpu_ns / 1e3 / static_cast<double>(side.watchers.size() * side.last_ns.size()));
}

int fan_out(int watcher_count, int changes, bool against_dconf, const std::vector<char *> &watcher_argv) {
  GRef<GDBusConnection> connection = adopt_ref(system_bus_or_exit());
  Side kelvane;
  kelvane.write = [&connection](const std::string &value) { set_value(connection.get(), value); };
  kelvane.name = kWatchedName;
  kelvane.shown = [](const std::string &value) { return value; };
  kelvane.write("0");
  kelvane.watchers = start_watchers(watcher_count, watcher_argv, false);
  next_lines(kelvane.watchers);  // every watcher listens

  GRef<DConfClient> client;
  Side dconf;
  if (against_dconf) {
    client = adopt_ref(dconf_client_new());
    dconf.write = [&client](const std::string &value) { dconf_write(client.get(), kDconfKey, value); };
    dconf.name = kDconfKey;
    // GVariant's text form of a string.
    dconf.shown = [](const std::string &value) { return '\'' + value + '\''; };
    std::vector<char *> argv = {const_cast<char *>("dconf"), const_cast<char *>("watch"),
                                const_cast<char *>(kDconfPrefix)};
    dconf.watchers = start_watchers(watcher_count, argv, true);
    await_dconf_watchers(dconf.watchers, client.get());
  }

  // The two take turns, each first in every other round, so that neither
  // always finds the machine just woken or just busy.
  for (int i = 1; i <= kWarmUpChanges + changes; i++) {
    const std::string value = std::to_string(i);
    const bool warming = i <= kWarmUpChanges;
    if (against_dconf && i % 2 == 0) change(dconf, value, warming);
    change(kelvane, value, warming);
    if (against_dconf && i % 2 == 1) change(dconf, value, warming);
    if (i == kWarmUpChanges) {
      kelvane.cpu_ns = -watchers_cpu_ns(kelvane);
      dconf.cpu_ns = -watchers_cpu_ns(dconf);
    }
  }
  kelvane.cpu_ns += watchers_cpu_ns(kelvane);
  dconf.cpu_ns += watchers_cpu_ns(dconf);

  // One more change, not timed, for each: a watcher that printed a line
  // too many after the last round shows it here.
  change(kelvane, "done", true);
  if (against_dconf) change(dconf, "done", true);

  stop_watchers(kelvane.watchers);
  if (against_dconf) stop_watchers(dconf.watchers);
  std::printf("{\"watchers\": %d, \"changes\": %d, ", watcher_count, changes);
  print_side("", kelvane);
  if (against_dconf) {
    std::printf(", ");
    print_side("dconf_", dconf);
  }
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int watchers = 32, changes = 200;
  bool against_dconf = false;
  std::vector<char *> watcher_argv;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--subscribe") == 0) return subscribe();
    if (std::strcmp(argv[i], "--") == 0) {
      watcher_argv.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 < argc && std::strcmp(argv[i], "--watchers") == 0)
      watchers = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "--changes") == 0)
      changes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--against-dconf") == 0)
      against_dconf = true;
    else
      fail(std::string("unknown argument ") + argv[i]);
  }
  if (watcher_argv.empty() || watchers < 1 || changes < 1)
    fail(
        "usage: changed_fanout [--watchers N] [--changes N] [--against-dconf] -- WATCHER "
        "[ARGUMENTS...]");
  return fan_out(watchers, changes, against_dconf, watcher_argv);
}
