// kelvaned's configuration: the built-in defaults, the configuration file
// (in the key-file format) over them, and the command line over the file.
#pragma once

#include <glib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log_sink.h"
#include "name_rules.h"
#include "store_limits.h"
#include "write_delay.h"

namespace kelvane::service {

inline constexpr std::chrono::milliseconds kDefaultWriteDelay{1000};
// A longer delay would be a store that is never written in practice.
inline constexpr std::chrono::milliseconds kMaxWriteDelay{3600 * 1000};
inline constexpr const char kDefaultWriterGroup[] = "kelvane";

// One entry of a rule's writers: "polkit", "user:NAME" or "group:NAME".
struct WriterEntry {
  enum class Kind { kPolkit, kUser, kGroup };
  Kind kind = Kind::kPolkit;
  std::string name;
};

// Reads @entry as a rule's writer; nothing for anything else, a user or a
// group without a name included.
std::optional<WriterEntry> parse_writer_entry(std::string_view entry);

// A per-parameter rule as the file gives it; names are resolved when the
// configuration is applied.
struct RuleConfig {
  // "net.*" (a prefix) or an exact name.
  std::string pattern;
  // "FILE:LINE" of its [rule PATTERN] header.
  std::string origin;
  // Nothing: the service's writers. Entries are "user:NAME", "group:NAME"
  // and "polkit".
  std::optional<std::vector<std::string>> writers;
  bool readers_are_writers = false;
  bool locked = false;

  bool operator==(const RuleConfig &) const = default;
};

struct Config {
  std::string store;
  WriteDelay write_delay = kDefaultWriteDelay;
  // Names (or numbers) of groups and users; resolved when applied, so that
  // one that does not exist yet is a warning, not a refusal to start.
  std::vector<std::string> writer_groups;
  std::vector<std::string> writer_users;
  // Whether callers that are none of the writers may be authorized by
  // polkit.
  bool writers_polkit = true;
  // In the order of the file.
  std::vector<RuleConfig> rules;
  gsize max_value_size = kDefaultMaxValueSize;
  gsize max_parameters = kDefaultMaxParameters;
  gsize max_total_size = kDefaultMaxTotalSize;
  gsize max_names_per_request = kDefaultMaxNamesPerRequest;
  // Read in this order, each file in lexical order, later values winning.
  std::vector<std::string> defaults_directories;
  // [log]: where the lines go when the start does not decide it.
  LogSettings log;
  // Where the public parameters are published; empty: nowhere.
  std::string snapshot_path;
  // Whether the read-protected rules' patterns are published with them.
  bool snapshot_patterns = true;
};

// A configuration file that cannot be used. The message names the file,
// the line and the group and key where there is one.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration without a file: the paths this build was installed
// for.
Config builtin_config();
// Where the system service publishes its snapshot unless told otherwise,
// and where readers look for it.
std::string default_snapshot_path();
// The file read when --config is not given.
std::string default_config_path();

// @base with the settings of the file @path applied. A missing file is
// @base unchanged when @missing_is_empty and an error otherwise. Throws
// ConfigError.
Config load_config(const std::string &path, bool missing_is_empty, Config base);

// Parses a write delay as the file and the command line spell it: "never",
// "0", milliseconds ("250ms") or seconds ("1s", "0.2s", "2"). Nothing when
// @text is none of these.
std::optional<WriteDelay> parse_write_delay(const std::string &text);
// The delay as parse_write_delay reads it back.
std::string describe_write_delay(const WriteDelay &delay);

}  // namespace kelvane::service
