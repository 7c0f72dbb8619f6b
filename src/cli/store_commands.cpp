#include "store_commands.h"

#include <glib-unix.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "cli_error.h"
#include "commands.h"
#include "bus_source.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "key_file.h"
#include "snapshot_choice.h"
#include "snapshot_reads.h"

namespace kelvane::cli {
namespace {

constexpr std::string_view kPrefixComment = "# prefix: ";

bool has_prefix(const std::string &name, const std::string &prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool under_any(const std::string &name, const std::vector<std::string> &prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string &prefix : prefixes)
    if (has_prefix(name, prefix)) return true;
  return false;
}

// Standard output as watch writes it: a line at a time, at once, so that a
// reader at the other end of a pipe sees each change as it happens. A
// reader that has gone ends the command quietly.
class LineWriter {
 public:
  // False once the output is gone; @failed tells why.
  bool write(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
      return true;
    failed_ = errno != EPIPE;
    if (failed_) error_ = std::strerror(errno);
    return false;
  }
  bool failed() const { return failed_; }
  const std::string &error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

std::string change_line(const std::string &name, const std::string *value, const Options &options) {
  if (options.names_only) return escape_value(name) + "\n";
  if (options.json)
    return "{\"name\" : " + json_string(name) + ", \"value\" : " + (value ? json_string(*value) : "null") +
           "}\n";
  if (value == nullptr) return escape_value(name) + "\n";
  return escape_value(name) + "=" + escape_value(*value) + "\n";
}

}  // namespace

void StoreClient::apply(const std::map<std::string, std::string> &set,
                        const std::set<std::string> &reset) const {
  GVariantBuilder sets, resets;
  g_variant_builder_init(&sets, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[name, value] : set) g_variant_builder_add(&sets, "{ss}", name.c_str(), value.c_str());
  g_variant_builder_init(&resets, G_VARIANT_TYPE("as"));
  for (const auto &name : reset) g_variant_builder_add(&resets, "s", name.c_str());
  service_.call(kStoreInterfaceName, "Apply", g_variant_new("(a{ss}as)", &sets, &resets), "()");
}

std::vector<ListedParameter> StoreClient::list(const std::string &prefix) const {
  auto reply = service_.call(kStoreInterfaceName, "List", g_variant_new("(s)", prefix.c_str()), "(a(sss))");
  GVariantIter *iter = nullptr;
  g_variant_get(reply.get(), "(a(sss))", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  std::vector<ListedParameter> listed;
  const gchar *name = nullptr, *value = nullptr, *origin = nullptr;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, &value, &origin))
    listed.push_back({name, value, origin});
  return listed;
}

void StoreClient::subscribe(std::function<void(const std::vector<std::string> &)> on_changed) {
  on_changed_ = std::move(on_changed);
  // Matched by the bus name as given: the bus follows its owner, also when
  // the service is started or restarted later.
  const Options &options = service_.options();
  const int r =
      sd_bus_match_signal(service_.bus(), subscription_.out(), options.destination.c_str(),
                          options.object_path.c_str(), kStoreInterfaceName, kChangedSignal, on_signal, this);
  if (r < 0) throw Failure(std::string("Cannot subscribe to the service's changes: ") + std::strerror(-r));
  // The changes of read-protected parameters come only to callers who ask,
  // and only those their rights let them read; a service that does not
  // know the method still broadcasts the rest.
  try {
    service_.call(kStoreInterfaceName, "WatchProtected", nullptr, "()");
  } catch (const Failure &) {
  }
}

int StoreClient::on_signal(sd_bus_message *message, void *self, sd_bus_error *) noexcept {
  if (std::string_view(sd_bus_message_get_signature(message, 1)) != "as") return 0;
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s") < 0) return 0;
  std::vector<std::string> names;
  const char *name = nullptr;
  while (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &name) > 0) names.emplace_back(name);
  static_cast<StoreClient *>(self)->on_changed_(names);
  return 0;
}

std::string run_unset(const StoreClient &store, const std::vector<std::string> &names) {
  store.apply({}, std::set<std::string>(names.begin(), names.end()));
  return {};
}

std::string run_list_prefix(const StoreClient &store, const ServiceLink &service, const std::string &prefix,
                            bool json) {
  std::vector<ListedParameter> listed;
  try {
    listed = store.list(prefix);
  } catch (const Failure &failure) {
    const std::string &name = failure.error_name();
    if (name != "org.freedesktop.DBus.Error.UnknownMethod" &&
        name != "org.freedesktop.DBus.Error.UnknownInterface")
      throw;
    return run_list(service, json, prefix);
  }
  Parameters parameters;
  parameters.reserve(listed.size());
  for (ListedParameter &parameter : listed)
    parameters.emplace_back(std::move(parameter.name), std::move(parameter.value));
  return json ? format_json(parameters) : format_lines(parameters);
}

std::string run_list_origins(const StoreClient &store, const std::string &prefix, bool json) {
  const auto listed = store.list(prefix);
  return json ? format_origin_json(listed) : format_origin_lines(listed);
}

std::string run_dump(const StoreClient &store, const std::string &prefix, bool all) {
  // The prefix is what load --replace takes the file to stand for.
  std::string text = std::string(kPrefixComment) + prefix + "\n";
  bool any = false;
  for (const ListedParameter &parameter : store.list(prefix)) {
    if (!all && parameter.origin != "stored") continue;
    if (!any) text.append("[").append(kStoreGroup).append("]\n");
    any = true;
    key_file::append_entry(text, parameter.name, parameter.value);
  }
  return text;
}

std::string read_load_input(const std::string &file) {
  if (file == "-") return read_value_from_stdin();
  GUniqueOutPtr<char> contents;
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  if (!g_file_get_contents(file.c_str(), contents.out(), &length, error.out()))
    throw Failure(error_text(error.get()));
  return std::string(contents.get(), length);
}

std::string run_load(const StoreClient &store, const std::string &text, LoadReplace replace) {
  // A key given twice takes its last value, as GLib's reader takes it.
  std::map<std::string, std::string> set;
  try {
    key_file::for_each_line(text, [&](const key_file::Line &line) {
      if (line.is_header) {
        if (line.group != kStoreGroup)
          throw UsageError("The file has a group “" + std::string(line.group) +
                           "”; only [parameters] is allowed");
        return;
      }
      if (line.group.empty())
        throw UsageError("The file is not a store file: line " + std::to_string(line.number) +
                         ": a parameter comes before the [parameters] group");
      if (line.key.empty())
        throw UsageError("The file is not a store file: line " + std::to_string(line.number) +
                         ": the line is neither a [group] header, a name=value pair nor a comment");
      std::string value;
      if (!key_file::unescape(line.raw_value, value))
        throw UsageError("The value of “" + std::string(line.key) +
                         "” cannot be read: it contains an invalid escape sequence");
      set.insert_or_assign(std::string(line.key), std::move(value));
    });
  } catch (const key_file::ParseError &error) {
    const std::string what = error.fault() == key_file::ParseError::Fault::kNotAPair
                                 ? "the line is neither a [group] header, a name=value pair nor a comment"
                                 : error.what();
    throw UsageError("The file is not a store file: line " + std::to_string(error.line()) + ": " + what);
  }
  std::set<std::string> reset;
  if (replace != LoadReplace::kNone) {
    std::vector<std::string> prefixes;
    for (std::string_view rest = text; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.substr(0, kPrefixComment.size()) == kPrefixComment) {
        std::string prefix(line.substr(kPrefixComment.size()));
        check_prefix(prefix);
        prefixes.push_back(std::move(prefix));
      }
    }
    // A replacing load removes what the file stands for and sets nothing
    // in its place: an empty file (a truncated dump, /dev/null) would
    // leave an empty store behind.
    if (set.empty() && prefixes.empty())
      throw UsageError(
          "The file names no parameter and no prefix: there is nothing to replace the stored "
          "values with");
    // A file that does not say what it stands for (one written by hand, a
    // part of a dump) replaces everything only when asked to in so many
    // words.
    if (replace == LoadReplace::kPrefixes && prefixes.empty())
      throw UsageError(
          "The file names no prefix (a “# prefix: PREFIX” line, as dump writes); "
          "--replace-all replaces every stored value");
    if (replace == LoadReplace::kEverything) prefixes.assign(1, std::string());
    for (const std::string &prefix : prefixes)
      for (const ListedParameter &parameter : store.list(prefix))
        if (parameter.origin == "stored" && set.count(parameter.name) == 0) reset.insert(parameter.name);
  }
  store.apply(set, reset);
  return {};
}

namespace {

// The watched parameters now, sorted by name.
std::map<std::string, std::string> list_watched(const StoreClient &store,
                                                const std::vector<std::string> &prefixes) {
  std::map<std::string, std::string> current;
  for (const std::string &prefix : prefixes.empty() ? std::vector<std::string>{""} : prefixes)
    for (ListedParameter &parameter : store.list(prefix))
      current.emplace(std::move(parameter.name), std::move(parameter.value));
  return current;
}

// What watch has printed, and the lines that bring it up to date.
class WatchState {
 public:
  WatchState(LineWriter &out, const Options &options) : out_(out), options_(options) {}

  // Prints @name's line unless the last line printed for it says the same;
  // false once the output is gone. A signal can name a change that the
  // lines already show (from before the listing, or read again after a
  // restart): comparing with what was printed drops exactly those.
  bool show(const std::string &name, const std::string *value) {
    auto shown = shown_.find(name);
    if (shown == shown_.end() ? value == nullptr : value != nullptr && *value == shown->second) return true;
    if (value == nullptr)
      shown_.erase(shown);
    else
      shown_.insert_or_assign(name, *value);
    return out_.write(change_line(name, value, options_));
  }

  // Prints what differs between the lines so far and @current, in name
  // order: what changed while the service was away.
  bool catch_up(const std::map<std::string, std::string> &current) {
    std::set<std::string> names;
    for (const auto &[name, value] : shown_) names.insert(name);
    for (const auto &[name, value] : current) names.insert(name);
    for (const std::string &name : names) {
      auto it = current.find(name);
      if (!show(name, it == current.end() ? nullptr : &it->second)) return false;
    }
    return true;
  }

 private:
  LineWriter &out_;
  const Options &options_;
  std::map<std::string, std::string> shown_;
};

}  // namespace

int run_watch(StoreClient &store, const ServiceLink &service, const Options &options,
              const std::vector<std::string> &prefixes, CommandDeadline &deadline) {
  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  LineWriter out;
  WatchState state(out, options);
  std::optional<SnapshotValues> snapshot;
  if (options.bus.bus == BusChoice::kSystem && options.destination == kBusName &&
      options.object_path == kObjectPath && kelvanectl_snapshot_serves())
    snapshot.emplace();
  bool done = false;
  // A read that failed (the service stopping, restarting, refusing for a
  // moment) leaves the lines behind the store: the next chance to read
  // brings them up to date from a fresh listing instead.
  bool behind = false;
  auto catch_up = [&] {
    try {
      if (!state.catch_up(list_watched(store, prefixes))) done = true;
      behind = false;
    } catch (const Failure &) {
      behind = true;
    }
  };
  store.subscribe([&](const std::vector<std::string> &names) {
    if (done) return;
    if (behind) {
      catch_up();
    } else {
      std::vector<std::string> watched;
      for (const std::string &name : names)
        if (under_any(name, prefixes)) watched.push_back(name);
      if (watched.empty()) return;
      try {
        // The values as they are now: a later change brings its own signal.
        // The service publishes a change to the snapshot before it
        // announces it, so the snapshot already holds what it names.
        std::map<std::string, std::string> values;
        const std::vector<std::string> ask = snapshot ? snapshot->read(watched, values) : watched;
        if (!ask.empty()) values.merge(get_parameters(service, ask));
        for (const std::string &name : watched) {
          auto it = values.find(name);
          if (!state.show(name, it == values.end() ? nullptr : &it->second)) {
            done = true;
            break;
          }
        }
      } catch (const Failure &) {
        behind = true;
      }
    }
    if (done) g_main_loop_quit(loop.get());
  });

  // A service that goes away and comes back (a restart, a new start by
  // the bus) may have changed anything meanwhile, its Changed unheard.
  // Every new owner of the name brings the lines up to date; one that
  // appears before the first listing only repeats it.
  std::function<void()> on_back = [&] {
    if (done) return;
    catch_up();
    if (done) g_main_loop_quit(loop.get());
  };
  const std::string owner_rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      options.destination + "'";
  SdBusPtr<sd_bus_slot> owner_watch;
  const int r = sd_bus_add_match(
      service.bus(), owner_watch.out(), owner_rule.c_str(),
      [](sd_bus_message *message, void *data, sd_bus_error *) noexcept -> int {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) >= 0 && *new_owner != '\0')
          (*static_cast<std::function<void()> *>(data))();
        return 0;
      },
      &on_back);
  if (r < 0) throw Failure(std::string("Cannot follow the service's bus name: ") + std::strerror(-r));

  // Subscribed first, read second: a change in between is never missed,
  // and not printed again when the first lines show it already.
  if (!state.catch_up(list_watched(store, prefixes))) return out.failed() ? kExitFailure : kExitSuccess;
  deadline.disarm();

  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_CONTINUE;
  };
  const guint on_int = g_unix_signal_add(SIGINT, quit, loop.get());
  const guint on_term = g_unix_signal_add(SIGTERM, quit, loop.get());
  const BusSource source(service.bus(), [&] { g_main_loop_quit(loop.get()); });
  g_main_loop_run(loop.get());
  g_source_remove(on_int);
  g_source_remove(on_term);
  if (out.failed()) throw Failure("Cannot write to standard output: " + out.error());
  if (source.closed()) throw Failure("The connection to the bus was closed");
  return kExitSuccess;
}

std::string run_wait(StoreClient &store, const ServiceLink &service, const Options &options,
                     const std::string &name, const std::optional<std::string> &value,
                     CommandDeadline &deadline, gint64 started) {
  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  bool reached = false;
  std::exception_ptr failure;
  auto check = [&] {
    try {
      const auto values = get_parameters(service, {name});
      auto it = values.find(name);
      reached = it != values.end() && (!value || it->second == *value);
    } catch (...) {
      failure = std::current_exception();
    }
    if (reached || failure) g_main_loop_quit(loop.get());
  };
  store.subscribe([&](const std::vector<std::string> &names) {
    for (const std::string &changed : names)
      if (changed == name) return check();
  });
  // Subscribed first, so that a change right after this read still wakes
  // the wait.
  check();
  if (failure) std::rethrow_exception(failure);
  if (reached) return {};
  // GetParameters leaves out a name the caller may not read as it leaves
  // out one that does not exist; only the first can appear later.
  try {
    service.call(kInterfaceName, "GetParameter", g_variant_new("(s)", name.c_str()), "(s)");
  } catch (const Failure &refused) {
    if (refused.status() == kExitAccessDenied) throw;
  }

  deadline.disarm();
  const BusSource source(service.bus(), [&] {
    failure = std::make_exception_ptr(Failure("The connection to the bus was closed"));
    g_main_loop_quit(loop.get());
  });
  bool timed_out = false;
  guint timer = 0;
  if (options.timeout_given) {
    const gint64 left_ms = options.timeout_ms - (g_get_monotonic_time() - started) / 1000;
    struct Expiry {
      GMainLoop *loop;
      bool *timed_out;
    } expiry{loop.get(), &timed_out};
    timer = g_timeout_add(
        static_cast<guint>(std::max<gint64>(left_ms, 0)),
        [](gpointer data) -> gboolean {
          auto *e = static_cast<Expiry *>(data);
          *e->timed_out = true;
          g_main_loop_quit(e->loop);
          return G_SOURCE_REMOVE;
        },
        &expiry);
    g_main_loop_run(loop.get());
    if (!timed_out) g_source_remove(timer);
  } else {
    g_main_loop_run(loop.get());
  }
  if (failure) std::rethrow_exception(failure);
  if (timed_out)
    throw Failure("“" + name + "” " + (value ? "did not take the value asked for" : "did not appear") +
                      " within the timeout",
                  kExitNoSuchParameter);
  return {};
}

}  // namespace kelvane::cli
