#include "store.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "key_file.h"
#include "name_rules.h"

namespace kelvane::service {
namespace {

std::string quoted(std::string_view text) { return "“" + display_name(text) + "”"; }

[[noreturn]] void fail_at(const std::string &path, gsize line, const std::string &what) {
  throw StoreError(path + ":" + std::to_string(line) + ": " + what);
}

[[noreturn]] void fail_parse(const std::string &path, const key_file::ParseError &error) {
  if (error.fault() == key_file::ParseError::Fault::kNotAPair)
    fail_at(path, error.line(), "the line is neither a [group] header, a name=value pair nor a comment");
  fail_at(path, error.line(), error.what());
}

// Calls @take(line) for each parameter of @contents in file order, after
// the store's own rules: one group, [parameters], and names as
// check_name() allows them. Throws StoreError at the first line at fault.
template <typename Take>
void for_each_parameter(const std::string &path, std::string_view contents, Take &&take) {
  try {
    key_file::for_each_line(contents, [&](const key_file::Line &line) {
      if (line.is_header) {
        if (line.group != kStoreGroup)
          fail_at(path, line.number,
                  "unexpected group “" + display_name(line.group) + "”; only [parameters] is allowed");
        return;
      }
      if (line.group.empty()) fail_at(path, line.number, "a parameter comes before the [parameters] group");
      if (auto why = check_name(line.key)) fail_at(path, line.number, *why);
      take(line);
    });
  } catch (const key_file::ParseError &error) {
    fail_parse(path, error);
  }
}

struct LineOf {
  gsize line;
  std::string_view raw;
};

// Throws the error of a file that the fast reading below found fault with:
// the first damaged line or repeated name, else the first value in name
// order with a bad escape, as a careful reading of the whole file finds
// them.
[[noreturn]] void diagnose(const std::string &path, std::string_view contents) {
  std::map<std::string, LineOf, std::less<>> lines;
  for_each_parameter(path, contents, [&](const key_file::Line &line) {
    auto [previous, inserted] = lines.emplace(std::string(line.key), LineOf{line.number, line.raw_value});
    if (!inserted)
      fail_at(path, line.number,
              "the parameter " + quoted(line.key) + " appears again (first on line " +
                  std::to_string(previous->second.line) + ")");
  });
  std::string scratch;
  for (const auto &[name, where] : lines) {
    scratch.clear();
    if (!key_file::unescape(where.raw, scratch))
      fail_at(path, where.line, "the value of " + quoted(name) + " contains an invalid escape sequence");
  }
  throw StoreError(path + ": the file cannot be read");
}

// Reads the parameters of @contents in one pass, calling @take(name, raw
// value) for each in file order; @take returns false for a value it
// cannot take (a bad escape, a name seen before), which diagnose() then
// explains.
template <typename Take>
void parse_parameters(const std::string &path, std::string_view contents, Take &&take) {
  for_each_parameter(path, contents, [&](const key_file::Line &line) {
    if (!take(line.key, line.raw_value)) diagnose(path, contents);
  });
}

// The whole of @path, and what fstat says of it; nothing when it is missing
// and @missing_is_empty. Throws StoreError.
std::optional<std::string> read_text(const std::string &path, bool missing_is_empty, struct stat *info) {
  // Opened without blocking: a FIFO put where the file should be would
  // otherwise wait for a writer forever.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int saved = errno;
    if (missing_is_empty && saved == ENOENT) return std::nullopt;
    std::string message = path;
    message.append(": Failed to open file “").append(path).append("”: ").append(g_strerror(saved));
    throw StoreError(message, g_file_error_from_errno(saved));
  }
  if (fstat(fd.get(), info) != 0) {
    const int saved = errno;
    throw StoreError(path + ": " + g_strerror(saved), g_file_error_from_errno(saved));
  }
  if (!S_ISREG(info->st_mode))
    throw StoreError(path + ": the file is " + file_type_name(info->st_mode) + ", not a regular file");
  std::string text;
  // Read straight into place: the text of a large store is most of the
  // memory that loading it takes.
  gsize length = 0;
  text.resize(static_cast<gsize>(info->st_size) + 1);
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    const ssize_t got = read(fd.get(), text.data() + length, text.size() - length);
    if (got == 0) break;
    if (got < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      std::string message = path;
      message.append(": Failed to read from file “").append(path).append("”: ").append(g_strerror(saved));
      throw StoreError(message, g_file_error_from_errno(saved));
    }
    length += static_cast<gsize>(got);
  }
  text.resize(length);
  if (std::memchr(text.data(), '\0', length) != nullptr)
    throw StoreError(path + ": the file contains a NUL byte");
  return text;
}

constexpr std::string_view kGroupHeader = "[parameters]\n";

}  // namespace

ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty) {
  struct stat info {};
  const auto text = read_text(path, missing_is_empty, &info);
  ParameterMap parameters;
  if (!text) return parameters;
  parse_parameters(path, *text, [&](std::string_view name, std::string_view raw) {
    std::string value;
    return key_file::unescape(raw, value) && parameters.emplace(name, std::move(value)).second;
  });
  return parameters;
}

std::string format_parameter_file(const ParameterMap &parameters) {
  std::string text;
  if (parameters.empty()) return text;
  text.append(kGroupHeader);
  for (const auto &[name, value] : parameters) key_file::append_entry(text, name, value);
  return text;
}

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
  Temporary(const Temporary &) = delete;
  Temporary &operator=(const Temporary &) = delete;
  void renamed() { path_.clear(); }

 private:
  std::string path_;
};

void write_all(int fd, std::string_view data, const std::string &path) {
  while (!data.empty()) {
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
  if (file_name.size() != prefix.size() + kTemporarySuffixLength ||
      file_name.substr(0, prefix.size()) != prefix)
    return false;
  const std::string_view suffix = file_name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) { return g_ascii_isalnum(c); });
}

ParameterStore::ParameterStore(std::string store_path, const std::optional<std::string> &defaults_path)
    : path_(std::move(store_path)) {
  if (defaults_path) defaults_ = read_parameter_file(*defaults_path, false);
  load();
  recount();
}

ParameterStore::ParameterStore(std::string store_path, ParameterMap defaults)
    : path_(std::move(store_path)), defaults_(std::move(defaults)) {
  load();
  recount();
}

ParameterStore::FileIdentity ParameterStore::identity_of(const struct stat *info) {
  if (info == nullptr) return {};
  return {true, info->st_dev, info->st_ino, info->st_size,
          gint64{info->st_mtim.tv_sec} * G_GINT64_CONSTANT(1000000000) + info->st_mtim.tv_nsec};
}

void ParameterStore::load() {
  struct stat info {};
  const auto text = read_text(path_, true, &info);
  if (!text) return;
  // Into the blocks straight from the file's text: unescaped once, copied
  // once into place.
  ParameterTable::Loader loader(text->size() + 1);
  parse_parameters(path_, *text, [&](std::string_view name, std::string_view raw) {
    return loader.add(name, [&](std::string &out) { return key_file::unescape(raw, out); });
  });
  if (!loader.finish(stored_)) diagnose(path_, *text);
  on_disk_ = identity_of(&info);
}

void ParameterStore::set_defaults(ParameterMap defaults) {
  defaults_ = std::move(defaults);
  generation_++;
  recount();
}

void ParameterStore::recount() {
  count_ = 0;
  total_size_ = 0;
  for_each([this](const StoreText &name, const StoreText &value) {
    count_++;
    total_size_ += name.size() + value.size();
  });
}

std::pair<gsize, gsize> ParameterStore::footprint_after_set(std::string_view name, gsize value_size) const {
  const FoundValue old = find(name);
  if (!old) return {count_ + 1, total_size_ + name.size() + value_size};
  return {count_, total_size_ - old->size() + value_size};
}

FoundValue ParameterStore::find(std::string_view name) const {
  if (FoundValue stored = stored_.find(name)) return stored;
  if (auto it = defaults_.find(name); it != defaults_.end()) return FoundValue(StoreText(it->second));
  return {};
}

ParameterMap ParameterStore::all() const {
  ParameterMap merged;
  for_each(
      [&](const StoreText &name, const StoreText &value) { merged.emplace_hint(merged.end(), name, value); });
  return merged;
}

void ParameterStore::changed_stored() {
  generation_++;
  version_++;
}

void ParameterStore::set(std::string_view name, std::string_view value) {
  const auto [count, total] = footprint_after_set(name, value.size());
  if (!stored_.set(name, value)) return;
  count_ = count;
  total_size_ = total;
  changed_stored();
}

bool ParameterStore::reset(std::string_view name) {
  const FoundValue old = stored_.find(name);
  if (!old) return false;
  const gsize old_size = old->size();
  stored_.erase(name);
  // The default, if there is one, shows again in its place.
  if (auto it = defaults_.find(name); it != defaults_.end()) {
    total_size_ = total_size_ - old_size + it->second.size();
  } else {
    count_--;
    total_size_ -= name.size() + old_size;
  }
  changed_stored();
  return true;
}

bool ParameterStore::needs_write() const {
  if (has_unsynchronised_changes()) return true;
  struct stat info {};
  const bool exists = stat(path_.c_str(), &info) == 0;
  const std::lock_guard<std::mutex> lock(write_mutex_);
  return !(identity_of(exists ? &info : nullptr) == on_disk_);
}

StoreSnapshot ParameterStore::snapshot() const { return {stored_.blocks(), stored_.size(), version_.load()}; }

namespace {

// Writes through a buffer: a store of a million parameters is not built as
// one string first.
class BufferedFile {
 public:
  BufferedFile(int fd, const std::string &path) : fd_(fd), path_(path) { buffer_.reserve(kFlushAt + 4096); }
  std::string &buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kFlushAt) flush();
  }
  void flush() {
    write_all(fd_, buffer_, path_);
    buffer_.clear();
  }

 private:
  static constexpr gsize kFlushAt = gsize{1} << 20;
  int fd_;
  const std::string &path_;
  std::string buffer_;
};

}  // namespace

void ParameterStore::write(const StoreSnapshot &snapshot) {
  const std::lock_guard<std::mutex> lock(write_mutex_);
  // Another writer of this store put a later state on disk already.
  if (snapshot.version < durable_version_.load()) return;
  GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
  std::string name = temporary_template(path_);
  UniqueFd fd(g_mkstemp_full(name.data(), O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) fail_errno("Could not create a temporary file in “" + std::string(directory.get()) + "”", errno);
  Temporary temporary(name);
  // Only the service reads its store, whatever the umask.
  if (fchmod(fd.get(), 0600) != 0) fail_errno("Could not set the mode of “" + name + "”", errno);
  {
    BufferedFile file(fd.get(), name);
    if (snapshot.count > 0) file.buffer().append(kGroupHeader);
    for_each_entry(snapshot.blocks, [&](const StoreText &key, const StoreText &value) {
      key_file::append_entry(file.buffer(), key, value);
      file.maybe_flush();
    });
    file.flush();
  }
  // The data must be on disk before the rename makes it the store.
  if (fsync(fd.get()) != 0) fail_errno("Could not flush “" + name + "”", errno);
  struct stat info {};
  const bool known = fstat(fd.get(), &info) == 0;
  if (close(fd.release()) != 0) fail_errno("Could not write “" + name + "”", errno);
  if (g_rename(name.c_str(), path_.c_str()) != 0)
    fail_errno("Could not rename “" + name + "” to “" + path_ + "”", errno);
  temporary.renamed();
  // The rename is durable only once the directory itself is on disk.
  UniqueFd directory_fd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd || fsync(directory_fd.get()) != 0) {
    const int saved = errno;
    throw StoreError(
        std::string("Could not flush the directory “") + directory.get() + "”: " + g_strerror(saved),
        g_file_error_from_errno(saved));
  }
  on_disk_ = identity_of(known ? &info : nullptr);
  durable_version_.store(snapshot.version);
}

void ParameterStore::sync() { write(snapshot()); }

}  // namespace kelvane::service
