/*
 * Keeps named string values in two layers, a file that changes go back to and defaults beneath it,
 * and converts between such maps and key-file text. Reading runs through open, type check, read to
 * the end, check_lines() and then GLib's parser, which supplies the values. ParameterStore holds
 * each layer as a map, and changes stay in memory until sync() writes stored_ to a temporary file
 * and renames it over the store. recount() derives count_ and total_size_ from the merged view,
 * and set() carries them forward through footprint_after_set() before it touches the map.
 */
#include "parameter_store.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "name_rules.h"

namespace kelvane::service {
namespace {

std::string quoted(std::string_view text) { return "“" + display_name(text) + "”"; }

// No errno lies behind a syntax error, so the exception keeps the default code
// G_FILE_ERROR_FAILED.
[[noreturn]] void fail_at(const std::string &path, gsize line, const std::string &what) {
  throw StoreError(path + ":" + std::to_string(line) + ": " + what);
}

std::string_view trim_leading(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// Checks every line the way the key-file parser reads it, and stricter, so
// that a damaged file is refused with its line number and never half-read.
// Returns the line of each parameter.
std::map<std::string, gsize> check_lines(const std::string &path, std::string_view contents) {
  std::map<std::string, gsize> lines;
  bool in_group = false;
  gsize number = 0;
  while (!contents.empty()) {
    number++;
    auto end = contents.find('\n');
    // On a last line without a newline, end is npos and substr() takes the rest; the removal below
    // then empties contents and ends the loop. "a=1" followed by a newline counts as one line, not
    // two.
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);

    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
      fail_at(path, number, "the line is not valid UTF-8");
    std::string_view text = trim_leading(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      std::string_view header = trim_trailing(text);
      // A lone "[" has size 1, so the length is set to 0 instead of wrapping below zero. The test
      // below then refuses it, and "[]" too, for being shorter than 3.
      std::string_view group = header.substr(1, header.size() >= 2 ? header.size() - 2 : 0);
      if (header.size() < 3 || header.back() != ']' || group.find_first_of("[]") != std::string_view::npos)
        fail_at(path, number, "the group header is malformed");
      if (group != kStoreGroup)
        fail_at(path, number, "unexpected group “" + display_name(group) + "”; only [parameters] is allowed");
      in_group = true;
      continue;
    }
    auto equals = text.find('=');
    if (equals == std::string_view::npos)
      fail_at(path, number, "the line is neither a [group] header, a name=value pair nor a comment");
    if (!in_group) fail_at(path, number, "a parameter comes before the [parameters] group");
    // Blanks before the '=' are dropped, so "a = 1" gives "a". The text after the first '=' is
    // left to GLib's parser and may hold further '=' signs.
    std::string name(trim_trailing(text.substr(0, equals)));
    if (auto why = check_name(name)) fail_at(path, number, *why);
    // On a repeat emplace() keeps the existing entry, so previous still gives the first line.
    auto [previous, inserted] = lines.emplace(name, number);
    if (!inserted)
      fail_at(path, number,
              "the parameter " + quoted(name) + " appears again (first on line " +
                  std::to_string(previous->second) + ")");
  }
  return lines;
}

}  // namespace

ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty) {
  // Opened without blocking: a FIFO put where the file should be would
  // otherwise wait for a writer forever.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Copied at once, because building the message may allocate and change errno.
    const int saved = errno;
    // Only ENOENT counts as empty. A store that exists but cannot be opened stays an error;
    // otherwise a later sync() would replace contents that were never loaded.
    if (missing_is_empty && saved == ENOENT) return {};
    std::string message = path;
    message.append(": Failed to open file “").append(path).append("”: ").append(g_strerror(saved));
    throw StoreError(message, g_file_error_from_errno(saved));
  }
  struct stat info {};
  // The type is taken from the open descriptor, not the path, so it describes the very file read
  // below even if the path is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) {
    const int saved = errno;
    throw StoreError(path + ": " + g_strerror(saved), g_file_error_from_errno(saved));
  }
  if (!S_ISREG(info.st_mode))
    throw StoreError(path + ": the file is " + file_type_name(info.st_mode) + ", not a regular file");
  std::string text;
  // The size is just a hint for the allocation; the loop below reads until read() returns 0, so a
  // file that grows meanwhile is not cut short.
  text.reserve(static_cast<gsize>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      std::string message = path;
      message.append(": Failed to read from file “").append(path).append("”: ").append(g_strerror(saved));
      throw StoreError(message, g_file_error_from_errno(saved));
    }
    text.append(buffer, static_cast<gsize>(got));
  }
  const gsize length = text.size();
  const char *contents = text.c_str();
  GUniqueOutPtr<GError> error;
  // Tested before check_lines(), where g_utf8_validate would also refuse a NUL but report it as
  // invalid UTF-8.
  if (std::memchr(contents, '\0', length) != nullptr)
    throw StoreError(path + ": the file contains a NUL byte");

  auto lines = check_lines(path, std::string_view(contents, length));

  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  if (!g_key_file_load_from_data(key_file.get(), contents, length, G_KEY_FILE_NONE, error.out()))
    throw StoreError(path + ": " + error->message);

  ParameterMap parameters;
  // The map is ordered by name, so of several bad values the first by name is reported, not the
  // first in the file.
  for (const auto &[name, line] : lines) {
    GUniqueOutPtr<GError> value_error;
    GUniquePtr<char> value(
        g_key_file_get_string(key_file.get(), kStoreGroup, name.c_str(), value_error.out()));
    // GLib hands back a best-effort string along with the error.
    if (value_error || !value)
      fail_at(path, line, "the value of " + quoted(name) + " contains an invalid escape sequence");
    parameters.emplace(name, value.get());
  }
  return parameters;
}

// Walking the map writes the parameters in name order. GLib escapes line breaks inside a value, so
// each parameter stays on one line, as check_lines() expects.
std::string format_parameter_file(const ParameterMap &parameters) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  for (const auto &[name, value] : parameters)
    g_key_file_set_string(key_file.get(), kStoreGroup, name.c_str(), value.c_str());
  gsize length = 0;
  GUniquePtr<char> data(g_key_file_to_data(key_file.get(), &length, nullptr));
  return std::string(data.get(), length);
}

// The phrases are worded to follow "the file is", the last one included. read_parameter_file()
// does not reach the link case, since its open() follows links.
std::string file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown type";
}

namespace {

// The marker only kelvaned writes: ".<store>.kelvaned-tmp." and six
// characters that g_mkstemp chooses.
constexpr std::string_view kTemporaryMarker = ".kelvaned-tmp.";
constexpr gsize kTemporarySuffixLength = 6;

// For "/srv/a.conf" the prefix is ".a.conf.kelvaned-tmp.", 21 characters. temporary_template() and
// is_temporary_name() both build on it, so the names made and the names recognised stay in step.
std::string temporary_prefix(const std::string &store_path) {
  GUniquePtr<char> base(g_path_get_basename(store_path.c_str()));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a
  // chain of operator+ here at -O3.
  std::string prefix(".");
  prefix.append(base.get());
  prefix.append(kTemporaryMarker);
  return prefix;
}

[[noreturn]] void fail_errno(const std::string &what, int saved_errno) {
  throw StoreError(what + ": " + g_strerror(saved_errno), g_file_error_from_errno(saved_errno));
}

// A temporary file that is removed unless it was renamed into place.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  ~Temporary() {
    if (!path_.empty()) g_unlink(path_.c_str());
  }
  // Two copies would each try to remove the same path, and renamed() would reach just one of them.
  Temporary(const Temporary &) = delete;
  Temporary &operator=(const Temporary &) = delete;
  // An empty path tells the destructor to remove nothing.
  void renamed() { path_.clear(); }

 private:
  std::string path_;
};

void write_all(int fd, std::string_view data, const std::string &path) {
  while (!data.empty()) {
    // write() may take fewer bytes than offered, so the part taken is cut off and the rest offered
    // again: of 10 bytes with 4 written, 6 remain.
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_errno("Could not write “" + path + "”", errno);
    }
    data.remove_prefix(static_cast<gsize>(written));
  }
}

}  // namespace

std::string temporary_template(const std::string &store_path) {
  GUniquePtr<char> directory(g_path_get_dirname(store_path.c_str()));
  GUniquePtr<char> path(g_build_filename(directory.get(), temporary_prefix(store_path).c_str(), nullptr));
  return std::string(path.get()) + std::string(kTemporarySuffixLength, 'X');
}

bool is_temporary_name(const std::string &store_path, std::string_view file_name) {
  const std::string prefix = temporary_prefix(store_path);
  // The length must match exactly, for "/srv/a.conf" 21 + 6 = 27 characters, so a longer name that
  // merely starts with the prefix is not taken.
  if (file_name.size() != prefix.size() + kTemporarySuffixLength ||
      file_name.substr(0, prefix.size()) != prefix)
    return false;
  const std::string_view suffix = file_name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) { return g_ascii_isalnum(c); });
}

ParameterStore::ParameterStore(std::string store_path, const std::optional<std::string> &defaults_path)
    : path_(std::move(store_path)) {
  if (defaults_path) defaults_ = read_parameter_file(*defaults_path, false);
  stored_ = read_parameter_file(path_, true);
  recount();
}

// Initialisers run in the order the members are declared, path_ first, so path_ is ready when
// stored_ is read from it.
ParameterStore::ParameterStore(std::string store_path, ParameterMap defaults)
    : path_(std::move(store_path)),
      defaults_(std::move(defaults)),
      stored_(read_parameter_file(path_, true)) {
  recount();
}

void ParameterStore::set_defaults(ParameterMap defaults) {
  defaults_ = std::move(defaults);
  recount();
}

// An overridden default counts once, with the stored value's size. A store with a=12 over defaults
// a=1 and b=3 gives count 2 and size (1+2) + (1+1) = 5.
void ParameterStore::recount() {
  count_ = 0;
  total_size_ = 0;
  for_each([this](const std::string &name, const std::string &value) {
    count_++;
    total_size_ += name.size() + value.size();
  });
}

std::pair<gsize, gsize> ParameterStore::footprint_after_set(const std::string &name, gsize value_size) const {
  const std::string *old = find(name);
  if (old == nullptr) return {count_ + 1, total_size_ + name.size() + value_size};
  // The name is already counted, so only the value's size changes. With a total of 5 and a=12
  // stored, a 5-byte value for a gives 5 - 2 + 5 = 8.
  return {count_, total_size_ - old->size() + value_size};
}

// The pointer leads into one of the maps: erasing that name or replacing the defaults leaves it
// dangling, so use or copy the value before such a change.
const std::string *ParameterStore::find(const std::string &name) const {
  if (auto it = stored_.find(name); it != stored_.end()) return &it->second;
  if (auto it = defaults_.find(name); it != defaults_.end()) return &it->second;
  return nullptr;
}

ParameterMap ParameterStore::all() const {
  ParameterMap merged = stored_;
  // insert() skips names that are already there, which is what lets the stored values win.
  merged.insert(defaults_.begin(), defaults_.end());
  return merged;
}

void ParameterStore::set(const std::string &name, const std::string &value) {
  // Must come before the assignment: afterwards find() would return the new value and the old size
  // would be lost.
  std::tie(count_, total_size_) = footprint_after_set(name, value.size());
  stored_.insert_or_assign(name, value);
  dirty_ = true;
}

bool ParameterStore::reset(const std::string &name) {
  // With nothing stored the file would not change, so dirty_ is left as it was.
  if (stored_.erase(name) == 0) return false;
  dirty_ = true;
  return true;
}

void ParameterStore::sync() {
  const std::string text = format_parameter_file(stored_);
  GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
  std::string name = temporary_template(path_);
  // g_mkstemp_full replaces the six X's inside name itself, so from here name is the real path.
  UniqueFd fd(g_mkstemp_full(name.data(), O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) fail_errno("Could not create a temporary file in “" + std::string(directory.get()) + "”", errno);
  // Created only after the file exists; from here a throw removes it on the way out.
  Temporary temporary(name);
  // Only the service reads its store, whatever the umask.
  if (fchmod(fd.get(), 0600) != 0) fail_errno("Could not set the mode of “" + name + "”", errno);
  write_all(fd.get(), text, name);
  // The data must be on disk before the rename makes it the store.
  if (fsync(fd.get()) != 0) fail_errno("Could not flush “" + name + "”", errno);
  // release() gives up ownership first, so the descriptor is not closed twice. The close is
  // checked before the rename, since it can still report a failed write.
  if (close(fd.release()) != 0) fail_errno("Could not write “" + name + "”", errno);
  if (g_rename(name.c_str(), path_.c_str()) != 0)
    fail_errno("Could not rename “" + name + "” to “" + path_ + "”", errno);
  // The temporary name no longer exists, so nothing is left to remove even if the directory flush
  // below throws.
  temporary.renamed();
  // The rename is durable only once the directory itself is on disk.
  UniqueFd directory_fd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd || fsync(directory_fd.get()) != 0) {
    const int saved = errno;
    throw StoreError(
        std::string("Could not flush the directory “") + directory.get() + "”: " + g_strerror(saved),
        g_file_error_from_errno(saved));
  }
  // Reached only when every step succeeded. After a failed directory flush the new file is already
  // in place, yet the changes still count as unsynchronised.
  dirty_ = false;
}

}  // namespace kelvane::service
