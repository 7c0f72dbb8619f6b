/*
 * Turns a file of groups and keys into a Config, starting from a configuration passed in and
 * overwriting what the file sets. load_config() reads the file whole, scan() checks headers, keys
 * and repeats line by line, and after that the table in rules() hands each setting to its reader,
 * which checks the value and stores it. A Place carries the file, line, group and key to the
 * reader, so that a bad value ends in Place::fail(). The RuleConfig entries must exist before the
 * readers run, because rule_of() looks them up by pattern. Write delays and writer entries have
 * parsers of their own at the end.
 */
#include "config.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "access_rules.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "key_file.h"

#ifndef KELVANED_DEFAULT_STORE
#error "KELVANED_DEFAULT_STORE must be defined by the build"
#endif
#ifndef KELVANED_DATADIR
#error "KELVANED_DATADIR must be defined by the build"
#endif
#ifndef KELVANED_LOG_FILE
#error "KELVANED_LOG_FILE must be defined by the build"
#endif
#ifndef KELVANED_SYSCONFDIR
#error "KELVANED_SYSCONFDIR must be defined by the build"
#endif

namespace kelvane::service {
namespace {

std::string quoted(std::string_view text) { return "“" + display_name(text) + "”"; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// Where a setting was found, for messages an administrator can act on,
// and its value as written.
struct Place {
  // A reference, so a Place must not outlive the path string it was built from; load_config()
  // builds one per setting and drops it in the same loop step.
  const std::string &file;
  gsize line;
  std::string group;
  std::string key;
  // Still escaped; string_value() and list_value() decode it, each in its own way.
  std::string raw_value;

  // Builds messages such as "/etc/a.conf:7: [store] path: …". It does not return, so the readers
  // need no exit of their own after calling it.
  [[noreturn]] void fail(const std::string &what) const {
    throw ConfigError(file + ":" + std::to_string(line) + ": [" + group + "] " + key + ": " + what);
  }
};

// Reads one key's value into the configuration. Throws ConfigError
// through Place::fail.
using Reader = std::function<void(Config &, const Place &)>;

struct KeyRule {
  // For a [rule PATTERN] group this is plain "rule"; table_group() maps the full name to it.
  const char *group;
  const char *key;
  Reader read;
};

// Escapes are decoded before trimming, so blanks that an escape yields at either end go too. The
// result may be empty, and a reader that cannot take an empty text has to refuse it.
std::string string_value(const Place &place) {
  std::string value;
  if (!key_file::unescape(place.raw_value, value))
    place.fail("the value contains an invalid escape sequence");
  return std::string(trim(value));
}

// The raw text is split first and each entry trimmed afterwards. One bad entry fails the whole
// setting, so a reader gets either the full list or none.
std::vector<std::string> list_value(const Place &place) {
  auto values = key_file::split_list(place.raw_value);
  if (!values) place.fail("the value contains an invalid escape sequence");
  std::vector<std::string> list;
  for (const auto &value : *values) {
    std::string item(trim(value));
    if (item.empty()) place.fail("an entry of the list is empty");
    list.push_back(std::move(item));
  }
  return list;
}

// The comparison is exact: "True" or "on" is an error, not silently false.
bool boolean_value(const Place &place) {
  const std::string text = string_value(place);
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  place.fail(quoted(text) + " is not a boolean; give true or false");
}

// Per-parameter rules are groups named "rule PATTERN".
constexpr std::string_view kRuleGroup = "rule ";

// The blank is part of the compared prefix, so "rules" is not a rule group. substr() stops at the
// end of a shorter name, which then does not match.
bool is_rule_group(std::string_view group) { return group.substr(0, kRuleGroup.size()) == kRuleGroup; }

// The group under which the table lists the keys of @group.
std::string table_group(const std::string &group) { return is_rule_group(group) ? "rule" : group; }

// The reference points into config.rules and holds only until that vector grows, so the readers
// assign through it at once.
RuleConfig &rule_of(Config &config, const Place &place) {
  // "rule net.*" yields "net.*". load_config() adds an entry for each such header before the
  // readers run, and scan() refuses a pattern given twice, so the first match is the only one.
  const std::string pattern = place.group.substr(kRuleGroup.size());
  for (auto &rule : config.rules)
    if (rule.pattern == pattern) return rule;
  place.fail("no such rule");
}

// Relative paths would depend on the directory the service happens to be
// started in.
std::string absolute_path(std::string path, const Place &place, bool directory) {
  // An empty path is not absolute, so the first test catches it and back() is not called on an
  // empty string. A trailing '/' is refused for a file but allowed for a directory. Whether the
  // path exists is not looked at.
  if (!g_path_is_absolute(path.c_str()) || (!directory && path.back() == '/'))
    place.fail(quoted(path) + " is not an absolute path to a " + (directory ? "directory" : "file"));
  return path;
}

// A whole number from @low to @high. Throws ConfigError through Place::fail.
gsize number_value(const Place &place, guint64 low, guint64 high, const char *unit) {
  const std::string text = string_value(place);
  guint64 number = 0;
  // The whole text has to be a number: "+5" and "10k" are refused. Both bounds are included.
  if (!g_ascii_string_to_unsigned(text.c_str(), 10, low, high, &number, nullptr))
    place.fail(quoted(text) + " is not a number of " + unit + " from " + std::to_string(low) + " to " +
               std::to_string(high));
  return number;
}

// Every group and key the file may hold. A new setting is one more row.
const std::vector<KeyRule> &rules() {
  // Built on the first call and shared afterwards. Row order is the order in which messages list
  // groups and keys. A pair of group and key must appear in one row only, as load_config() runs
  // the reader of each row that matches.
  static const std::vector<KeyRule> table = {
      {"store", "path",
       [](Config &config, const Place &place) {
         config.store = absolute_path(string_value(place), place, false);
       }},
      {"store", "write-delay",
       [](Config &config, const Place &place) {
         const std::string text = string_value(place);
         // Two optionals are nested here: the outer one is empty when the text cannot be read, the
         // inner one when the delay is "never".
         auto delay = parse_write_delay(text);
         if (!delay)
           place.fail(quoted(text) +
                      " is not a delay; give 0, never, milliseconds (250ms) or seconds (1s, 0.2s), at most " +
                      std::to_string(kMaxWriteDelay.count() / 1000) + "s");
         config.write_delay = *delay;
       }},
      {"store", "max-value-size",
       [](Config &config, const Place &place) {
         const std::string text = string_value(place);
         guint64 bytes = 0;
         if (!g_ascii_string_to_unsigned(text.c_str(), 10, 0, kMaxMessageSize, &bytes, nullptr))
           place.fail(quoted(text) + " is not a number of bytes from 0 to " +
                      std::to_string(kMaxMessageSize));
         config.max_value_size = bytes;
       }},
      // A larger total could never be listed in one reply.
      {"store", "max-total-size",
       [](Config &config, const Place &place) {
         config.max_total_size = number_value(place, 0, kMaxMessageSize, "bytes");
       }},
      {"store", "max-parameters",
       [](Config &config, const Place &place) {
         config.max_parameters = number_value(place, 0, G_MAXINT32, "parameters");
       }},
      // A request names at least one parameter; a message cannot carry more
      // names than this.
      {"requests", "max-names",
       [](Config &config, const Place &place) {
         config.max_names_per_request = number_value(place, 1, kMaxMessageSize / 8, "names");
       }},
      {"writers", "groups",
       [](Config &config, const Place &place) { config.writer_groups = list_value(place); }},
      {"writers", "users",
       [](Config &config, const Place &place) { config.writer_users = list_value(place); }},
      {"writers", "polkit",
       [](Config &config, const Place &place) { config.writers_polkit = boolean_value(place); }},
      {"defaults", "directories",
       [](Config &config, const Place &place) {
         // Collected apart and moved in at the end, so the file's list replaces the inherited one
         // instead of adding to it.
         std::vector<std::string> directories;
         for (auto &directory : list_value(place))
           directories.push_back(absolute_path(std::move(directory), place, true));
         config.defaults_directories = std::move(directories);
       }},
      {"log", "target",
       [](Config &config, const Place &place) {
         const std::string text = string_value(place);
         if (!parse_log_target(text, config.log.target))
           place.fail(quoted(text) + " is not a log target; give auto, journal, syslog, file or stderr");
       }},
      {"log", "file",
       [](Config &config, const Place &place) {
         config.log.file = absolute_path(string_value(place), place, false);
       }},
      // An empty path turns the snapshot off.
      {"snapshot", "path",
       [](Config &config, const Place &place) {
         std::string path = string_value(place);
         // absolute_path() refuses an empty path, so the empty case has to be picked out first.
         config.snapshot_path = path.empty() ? path : absolute_path(std::move(path), place, false);
       }},
      {"snapshot", "publish-patterns",
       [](Config &config, const Place &place) { config.snapshot_patterns = boolean_value(place); }},
      {"rule", "writers",
       [](Config &config, const Place &place) {
         auto entries = list_value(place);
         // The entries are parsed here just to check them; the rule keeps them as text.
         for (const auto &entry : entries) {
           if (!parse_writer_entry(entry))
             place.fail(quoted(entry) + " is not user:NAME, group:NAME or polkit");
         }
         rule_of(config, place).writers = std::move(entries);
       }},
      {"rule", "readers",
       [](Config &config, const Place &place) {
         const std::string text = string_value(place);
         if (text != "everyone" && text != "writers")
           place.fail(quoted(text) + " is not a set of readers; give everyone or writers");
         // Only two words get this far, so false means "everyone".
         rule_of(config, place).readers_are_writers = text == "writers";
       }},
      {"rule", "locked",
       [](Config &config, const Place &place) { rule_of(config, place).locked = boolean_value(place); }},
  };
  return table;
}

// An empty result means that no row has this group, which is how scan() spots an unknown one. For
// "rule net.*" the result is "writers, readers, locked".
std::string known_keys(const std::string &group) {
  std::string keys;
  for (const auto &rule : rules()) {
    if (table_group(group) != rule.group) continue;
    if (!keys.empty()) keys += ", ";
    keys += rule.key;
  }
  return keys;
}

std::string known_groups() {
  std::string groups;
  for (const auto &rule : rules()) {
    std::string shown = "[";
    shown += rule.group;
    shown += std::string_view(rule.group) == "rule" ? " PATTERN]" : "]";
    // Several rows share a group, so one already listed is skipped. The brackets are part of the
    // search, which keeps a name from matching inside a longer one.
    if (groups.find(shown) != std::string::npos) continue;
    if (!groups.empty()) groups += ", ";
    groups += shown;
  }
  return groups;
}

struct Setting {
  // The name as the header gives it, pattern included, so that rule_of() can find the rule later.
  std::string group;
  std::string key;
  gsize line;
  std::string raw_value;
};

// A [rule PATTERN] header and its line.
struct RuleHeader {
  std::string pattern;
  gsize line;
};

// Reads the file line by line, so that every mistake is reported with its
// line; returns each setting with its line.
std::vector<Setting> scan(const std::string &path, std::string_view contents,
                          std::vector<RuleHeader> &headers) {
  std::vector<Setting> settings;
  // Keyed by the full group name and the key: "writers" may stand under both [rule a] and [rule
  // b], while a key repeated in a reopened [store] is caught.
  std::map<std::pair<std::string, std::string>, gsize> seen;
  std::map<std::string, gsize> rule_lines;
  // Shared by the two lambdas below: visit() sets it before anything can fail, and fail() puts it
  // in the message.
  gsize number = 0;
  auto fail = [&](const std::string &what) {
    throw ConfigError(path + ":" + std::to_string(number) + ": " + what);
  };
  auto visit = [&](const key_file::Line &line) {
    number = line.number;
    const std::string group(line.group);
    if (line.is_header) {
      // Unknown groups stop at their header, so when a key further down is unknown, known_keys()
      // has something to list.
      if (known_keys(group).empty())
        fail("unknown group [" + display_name(group) + "]; known: " + known_groups());
      if (is_rule_group(group)) {
        const std::string pattern = group.substr(kRuleGroup.size());
        if (!parse_rule_pattern(pattern))
          fail("[" + display_name(group) + "]: " + quoted(pattern) +
               " is neither a parameter name nor a prefix of one followed by * (net.*)");
        // A rule's header may appear once only, whereas a group such as [store] may be opened
        // again.
        auto [previous, inserted] = rule_lines.emplace(pattern, number);
        if (!inserted)
          fail("[" + group + "]: the rule is given again (first on line " + std::to_string(previous->second) +
               ")");
        // Recorded even if no key follows, so a bare [rule PATTERN] still creates a rule.
        headers.push_back({pattern, number});
      }
      return;
    }
    const std::string key(line.key);
    if (group.empty()) fail("the key " + quoted(key) + " comes before any [group]");
    const bool known = std::any_of(rules().begin(), rules().end(), [&](const KeyRule &rule) {
      return table_group(group) == rule.group && key == rule.key;
    });
    if (!known)
      fail("[" + group + "] " + display_name(key) + ": unknown key; known keys: " + known_keys(group));
    auto [previous, inserted] = seen.emplace(std::pair{group, key}, number);
    if (!inserted) {
      std::string what = "[" + group;
      what += "] ";
      what += key;
      what += ": set again (first on line " + std::to_string(previous->second) + ")";
      fail(what);
    }
    settings.push_back({group, key, number, std::string(line.raw_value)});
  };
  try {
    key_file::for_each_line(contents, visit);
  } catch (const key_file::ParseError &error) {
    // The parser failed on a line that visit() did not record, so its own line number has to be
    // put in place before fail() uses it.
    number = error.line();
    fail(error.what());
  }
  return settings;
}

}  // namespace

Config builtin_config() {
  // Fields that are not assigned below keep the initial values Config gives them.
  Config config;
  config.store = KELVANED_DEFAULT_STORE;
  config.writer_groups = {kDefaultWriterGroup};
  // Packages ship their defaults, then the administrator's override them.
  config.defaults_directories = {std::string(KELVANED_DATADIR) + "/kelvane/defaults.d",
                                 std::string(KELVANED_SYSCONFDIR) + "/kelvane/defaults.d"};
  config.log.file = KELVANED_LOG_FILE;
  config.snapshot_path = default_snapshot_path();
  return config;
}

std::string default_snapshot_path() { return std::string(KELVANED_RUNSTATEDIR) + "/kelvane/public.snapshot"; }

std::string default_config_path() { return std::string(KELVANED_SYSCONFDIR) + "/kelvane/kelvaned.conf"; }

// base is taken by value, so when a setting is refused halfway the partly filled copy is discarded
// with the exception.
Config load_config(const std::string &path, bool missing_is_empty, Config base) {
  GUniqueOutPtr<char> contents;
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  if (!g_file_get_contents(path.c_str(), contents.out(), &length, error.out())) {
    // A missing file hands base back unchanged, its rules included. Other failures, such as a lack
    // of permission, are thrown even when missing_is_empty is set.
    if (missing_is_empty && g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return base;
    throw ConfigError(path + ": " + error_message(error));
  }
  if (std::memchr(contents.get(), '\0', length) != nullptr)
    throw ConfigError(path + ": the file contains a NUL byte");
  std::vector<RuleHeader> headers;
  const auto settings = scan(path, std::string_view(contents.get(), length), headers);

  // A file's rules replace those of the configuration beneath it.
  if (!headers.empty()) base.rules.clear();
  // One rule header is enough to drop all of base's rules; they are not merged by pattern. Without
  // a header they stay.
  for (const auto &header : headers) {
    RuleConfig rule;
    rule.pattern = header.pattern;
    // Gives the rule its source in the form "/etc/a.conf:12", the line being that of its header.
    rule.origin = path + ":" + std::to_string(header.line);
    base.rules.push_back(std::move(rule));
  }
  for (const auto &setting : settings) {
    const Place place{path, setting.line, setting.group, setting.key, setting.raw_value};
    for (const auto &rule : rules())
      if (table_group(setting.group) == rule.group && setting.key == rule.key) rule.read(base, place);
  }
  return base;
}

std::optional<WriterEntry> parse_writer_entry(std::string_view entry) {
  if (entry == "polkit") return WriterEntry{};
  for (const auto &[prefix, kind] : {std::pair{std::string_view("user:"), WriterEntry::Kind::kUser},
                                     std::pair{std::string_view("group:"), WriterEntry::Kind::kGroup}}) {
    // The name must not be empty: "group:" is refused, while "group:admin" gives kGroup with
    // "admin". Whether such an account exists is not looked up.
    if (entry.starts_with(prefix) && entry.size() > prefix.size())
      return WriterEntry{kind, std::string(entry.substr(prefix.size()))};
  }
  return std::nullopt;
}

std::optional<WriteDelay> parse_write_delay(const std::string &text) {
  // An engaged result holding an empty delay, unlike the std::nullopt below, which means the text
  // is not a delay.
  if (text == "never") return WriteDelay{};
  std::string_view rest(text);
  std::string_view unit;
  // "ms" has to be tried before "s", because "250ms" ends in both.
  if (rest.size() > 2 && rest.substr(rest.size() - 2) == "ms") {
    unit = "ms";
  } else if (rest.size() > 1 && rest.back() == 's') {
    unit = "s";
  }
  rest.remove_suffix(unit.size());
  const auto dot = rest.find('.');
  std::string_view whole = rest.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return g_ascii_isdigit(c); });
  };
  // Seven digits at most keep std::stoll and the multiplication by 1000 well inside 64 bits.
  // all_of() is true for an empty range, so an empty whole part needs its own test.
  if (whole.empty() || whole.size() > 7 || !digits(whole) || !digits(fraction)) return std::nullopt;
  // Refuses "1." for its empty fraction, "0.2505s" for being finer than a millisecond, and
  // "1.5ms".
  if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 3 || unit == "ms"))
    return std::nullopt;
  gint64 milliseconds = std::stoll(std::string(whole));
  if (unit != "ms") {
    // Padding to three digits turns the fraction into milliseconds: "0.2s" gives "200" and 0 *
    // 1000 + 200 = 200, and "1s" gives "000" and 1000.
    std::string thousandths(fraction);
    thousandths.resize(3, '0');
    milliseconds = milliseconds * 1000 + std::stoll(thousandths);
  }
  // The limit itself is still accepted.
  if (milliseconds > kMaxWriteDelay.count()) return std::nullopt;
  return WriteDelay{std::chrono::milliseconds(milliseconds)};
}

std::string describe_write_delay(const WriteDelay &delay) {
  if (!delay) return "never";
  const auto milliseconds = delay->count();
  // Handled before the division test, which 0 would pass and come out as "0s".
  if (milliseconds == 0) return "0";
  // Whole seconds are shortened, so 2000 becomes "2s"; 1500 stays "1500ms" instead of being
  // rounded.
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

}  // namespace kelvane::service
