// The durable write of a store: a temporary file, fsync, rename, fsync of
// the directory, and the identity of the file on disk that tells whether
// it is still the one written.
#include "store.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "glib_ptr.h"
#include "key_file.h"

namespace kelvane::service {
namespace {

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

ParameterStore::FileIdentity ParameterStore::identity_of(const struct stat *info) {
  if (info == nullptr) return {};
  return {true, info->st_dev, info->st_ino, info->st_size,
          gint64{info->st_mtim.tv_sec} * G_GINT64_CONSTANT(1000000000) + info->st_mtim.tv_nsec};
}

bool ParameterStore::needs_write() const {
  if (has_unsynchronised_changes()) return true;
  struct stat info {};
  const bool exists = stat(path_.c_str(), &info) == 0;
  const std::lock_guard<std::mutex> lock(write_mutex_);
  return !(identity_of(exists ? &info : nullptr) == on_disk_);
}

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
    if (snapshot.count > 0) file.buffer().append(kParametersHeader);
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
