#include "store_directory.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "store.h"

namespace kelvane::service {
namespace {

[[noreturn]] void fail(const std::string &what, int saved_errno) {
  throw StoreError(what + ": " + g_strerror(saved_errno), g_file_error_from_errno(saved_errno));
}

}  // namespace

bool prepare_store_directory(const std::string &store_path) {
  GUniquePtr<char> directory(g_path_get_dirname(store_path.c_str()));
  const std::string where = std::string("the store's directory “") + directory.get() + "”";
  bool created = false;
  GStatBuf info{};
  if (g_stat(directory.get(), &info) != 0) {
    const int saved = errno;
    if (saved != ENOENT) fail("Cannot use " + where, saved);
    GUniquePtr<char> parent(g_path_get_dirname(directory.get()));
    if (!g_file_test(parent.get(), G_FILE_TEST_IS_DIR))
      throw StoreError("Cannot create " + where + ": its parent “" + parent.get() + "” does not exist",
                       G_FILE_ERROR_NOENT);
    // Only the service reads its store; the umask must not widen that.
    if (g_mkdir(directory.get(), 0700) != 0 && errno != EEXIST) fail("Cannot create " + where, errno);
    if (g_chmod(directory.get(), 0700) != 0) fail("Cannot set the mode of " + where, errno);
    created = true;
  } else if (!S_ISDIR(info.st_mode)) {
    fail("Cannot use " + where, ENOTDIR);
  }

  // A temporary file as every write makes one: named as they are, so that
  // one this check leaves behind when killed is removed at the next start.
  std::string probe = temporary_template(store_path);
  UniqueFd fd(g_mkstemp_full(probe.data(), O_RDWR | O_CLOEXEC, 0600));
  if (!fd) fail("Cannot write in " + where, errno);
  g_unlink(probe.c_str());

  // A link is followed, as reading the store follows it; the first write
  // then replaces the link with a file of its own.
  const std::string store = std::string("the store “") + store_path + "”";
  if (g_stat(store_path.c_str(), &info) != 0) {
    if (errno != ENOENT) fail("Cannot use " + store, errno);
  } else if (!S_ISREG(info.st_mode)) {
    throw StoreError(
        "Cannot use " + store + ": it is " + file_type_name(info.st_mode) + ", not a regular file",
        G_FILE_ERROR_FAILED);
  }
  return created;
}

namespace {

// The process holding the flock() on the file that @fd is open on, as the
// kernel lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE PID
// MAJOR:MINOR:INODE 0 EOF", the device numbers in hex), or 0 when it cannot
// be told.
pid_t lock_holder(int fd) {
  struct stat info {};
  GUniqueOutPtr<char> contents;
  if (fstat(fd, &info) != 0 || !g_file_get_contents("/proc/locks", contents.out(), nullptr, nullptr))
    return 0;
  GUniquePtr<char> file(g_strdup_printf("%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                                        static_cast<unsigned long long>(info.st_ino)));
  GUniquePtr<char *> lines(g_strsplit(contents.get(), "\n", -1));
  for (char **line = lines.get(); *line != nullptr; line++) {
    GUniquePtr<char *> fields(g_strsplit_set(*line, " ", -1));
    std::vector<std::string_view> words;
    for (char **field = fields.get(); *field != nullptr; field++)
      if (**field != '\0') words.emplace_back(*field);
    // Waiters are listed with "->" after the number; only the holder counts.
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != file.get()) continue;
    guint64 pid = 0;
    if (g_ascii_string_to_unsigned(std::string(words[4]).c_str(), 10, 1, G_MAXINT32, &pid, nullptr))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace

StoreLock::StoreLock(std::string store_path) : store_path_(std::move(store_path)) {
  GUniquePtr<char> directory(g_path_get_dirname(store_path_.c_str()));
  // flock() belongs to the open file description: a second lock taken in
  // the same process conflicts as well, and the lock ends with the process.
  fd_ = UniqueFd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) fail(std::string("Cannot open the store's directory “") + directory.get() + "”", errno);
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
  const int saved = errno;
  if (saved != EWOULDBLOCK)
    fail(std::string("Cannot lock the store's directory “") + directory.get() + "”", saved);
  const pid_t holder = lock_holder(fd_.get());
  std::string by = "another process";
  if (holder > 0) {
    by = "process " + std::to_string(holder);
    // Its name, as the kernel keeps it, to tell a second kelvaned from
    // something else that took the lock.
    GUniqueOutPtr<char> name;
    const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
    if (g_file_get_contents(comm.c_str(), name.out(), nullptr, nullptr))
      by += " (" + std::string(g_strchomp(name.get())) + ")";
  }
  throw StoreError("the store “" + store_path_ + "” cannot be used: its directory “" + directory.get() +
                       "” is locked by " + by + ", and one service uses the stores of a directory",
                   G_FILE_ERROR_FAILED);
}

guint StoreLock::remove_stale_temporaries() const {
  GUniquePtr<char> directory(g_path_get_dirname(store_path_.c_str()));
  GUniquePtr<GDir> dir(g_dir_open(directory.get(), 0, nullptr));
  if (!dir) return 0;
  guint removed = 0;
  while (const gchar *entry = g_dir_read_name(dir.get())) {
    if (!is_temporary_name(store_path_, entry)) continue;
    GUniquePtr<char> file(g_build_filename(directory.get(), entry, nullptr));
    if (g_unlink(file.get()) == 0) removed++;
  }
  return removed;
}

}  // namespace kelvane::service
