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
//   changed_fanout [--watchers N] [--changes N] -- WATCHER [ARGUMENTS...]
//   changed_fanout --subscribe
//
// The watcher's first line says it is listening (kelvanectl watch lists the
// parameter first; --subscribe prints "ready"), then one line per change
// (kelvanectl watch: NAME=VALUE, after reading the value; --subscribe: the
// time and the names of the Changed signal, without reading anything).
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
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

// The one parameter the changes go to, and the prefix the watchers watch.
constexpr char kWatchedName[] = "fanout.value";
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
// The setter and the watchers' lines.

struct Line {
  gint64 stamp;  // the watcher's own, or when it arrived here
  std::string text;
};

struct Watcher {
  GPid pid = 0;
  int fd = -1;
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
    if (!text.empty() && text[0] == '@') stamp = g_ascii_strtoll(text.c_str() + 1, nullptr, 10);
    watcher.lines.push_back({stamp, std::move(text)});
  }
  return true;
}

// One line from every watcher, in their order; exits when one ends or
// a line is long in coming.
std::vector<Line> next_lines(std::vector<Watcher> &watchers) {
  const gint64 deadline = monotonic_ns() + kLineTimeoutNs;
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (const Watcher &watcher : watchers)
      if (watcher.lines.empty()) polled.push_back({watcher.fd, POLLIN, 0});
    if (polled.empty()) break;
    const gint64 left = deadline - monotonic_ns();
    if (left <= 0) fail("a watcher printed nothing for 30 s");
    if (poll(polled.data(), polled.size(), static_cast<int>(left / 1000000) + 1) < 0 && errno != EINTR)
      fail(std::string("poll: ") + std::strerror(errno));
    for (const pollfd &each : polled) {
      if (each.revents == 0) continue;
      for (Watcher &watcher : watchers)
        if (watcher.fd == each.fd && !read_lines(watcher)) fail("a watcher ended");
    }
  }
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

double percentile_ms(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index =
      std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
  return samples[index] / 1e6;
}

int fan_out(int watcher_count, int changes, std::vector<char *> watcher_argv) {
  GRef<GDBusConnection> connection = adopt_ref(system_bus_or_exit());
  set_value(connection.get(), "0");
  watcher_argv.push_back(nullptr);
  std::vector<Watcher> watchers(static_cast<size_t>(watcher_count));
  for (Watcher &watcher : watchers) {
    GUniqueOutPtr<GError> error;
    if (!g_spawn_async_with_pipes(nullptr, watcher_argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &watcher.pid, nullptr, &watcher.fd, nullptr, error.out()))
      fail(std::string("cannot start ") + watcher_argv[0] + ": " + error_message(error));
  }
  next_lines(watchers);  // every watcher listens

  std::vector<double> last_ns, first_ns, from_call_ns;
  for (int i = 1; i <= kWarmUpChanges + changes; i++) {
    const std::string value = std::to_string(i);
    const gint64 called = monotonic_ns();
    set_value(connection.get(), value);
    const gint64 replied = monotonic_ns();
    gint64 first = G_MAXINT64, last = G_MININT64;
    for (const Line &line : next_lines(watchers)) {
      // Every change is heard, in order: a line for another value (or the
      // name missing) means one was lost or came late.
      const bool named = line.text.find(kWatchedName) != std::string::npos;
      const auto equals = line.text.find('=');
      if (!named || (equals != std::string::npos && line.text.substr(equals + 1) != value))
        fail("a watcher printed \"" + line.text + "\" for value " + value);
      first = std::min(first, line.stamp);
      last = std::max(last, line.stamp);
    }
    if (i <= kWarmUpChanges) continue;
    last_ns.push_back(static_cast<double>(last - replied));
    first_ns.push_back(static_cast<double>(first - replied));
    from_call_ns.push_back(static_cast<double>(last - called));
  }

  for (Watcher &watcher : watchers) {
    kill(watcher.pid, SIGTERM);
    int status = 0;
    waitpid(watcher.pid, &status, 0);
    g_spawn_close_pid(watcher.pid);
    close(watcher.fd);
  }
  std::printf(
      "{\"watchers\": %d, \"changes\": %d, \"last_median_ms\": %.4f, \"last_p99_ms\": %.4f, "
      "\"last_max_ms\": %.4f, \"first_median_ms\": %.4f, \"from_call_median_ms\": %.4f}\n",
      watcher_count, changes, percentile_ms(last_ns, 0.5), percentile_ms(last_ns, 0.99),
      percentile_ms(last_ns, 1.0), percentile_ms(first_ns, 0.5), percentile_ms(from_call_ns, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int watchers = 32, changes = 200;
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
    else
      fail(std::string("unknown argument ") + argv[i]);
  }
  if (watcher_argv.empty() || watchers < 1 || changes < 1)
    fail("usage: changed_fanout [--watchers N] [--changes N] -- WATCHER [ARGUMENTS...]");
  return fan_out(watchers, changes, std::move(watcher_argv));
}
