#include "pid_file.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "glib_ptr.h"

#ifndef KELVANED_RUNTIME_DIR
#error "KELVANED_RUNTIME_DIR must be defined by the build"
#endif

namespace kelvane::service {
namespace {

// Makes @directory when it is missing and checks that nobody but this
// user may change what it holds. Returns an error text, or nothing.
std::optional<std::string> check_directory(const std::string &directory) {
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
    return "cannot make the directory “" + directory + "”: " + g_strerror(errno);
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0)
    return "cannot read the directory “" + directory + "”: " + g_strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "“" + directory + "” is not a directory";
  if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the directory “" + directory + "” may be changed by others than its owner " +
           std::to_string(geteuid());
  return std::nullopt;
}

std::string own_pid_line() { return std::to_string(getpid()) + "\n"; }

}  // namespace

std::string default_pid_file() { return std::string(KELVANED_RUNTIME_DIR) + "/kelvaned.pid"; }

bool PidFile::write() {
  if (path_.empty()) return true;
  GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
  if (auto problem = check_directory(directory.get())) {
    g_warning("Wrote no pid file: %s", problem->c_str());
    return false;
  }
  std::string temporary = path_ + ".XXXXXX";
  const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    g_warning("Wrote no pid file “%s”: %s", path_.c_str(), g_strerror(errno));
    return false;
  }
  const std::string line = own_pid_line();
  // The mode survives a umask of 0077 (the unit's): everyone may read it.
  const bool done = fchmod(fd, 0644) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  const int saved = errno;
  close(fd);
  if (!done || g_rename(temporary.c_str(), path_.c_str()) != 0) {
    g_warning("Wrote no pid file “%s”: %s", path_.c_str(), g_strerror(done ? errno : saved));
    g_unlink(temporary.c_str());
    return false;
  }
  written_ = true;
  return true;
}

PidFile::~PidFile() {
  if (!written_) return;
  // Another instance may have taken over the file since; its file stays.
  GUniqueOutPtr<char> contents;
  if (g_file_get_contents(path_.c_str(), contents.out(), nullptr, nullptr) &&
      contents.get() == own_pid_line())
    g_unlink(path_.c_str());
}

}  // namespace kelvane::service
