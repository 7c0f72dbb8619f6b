// kelvaned's pid file: how an administrator (and logrotate, and the
// package's scripts on a machine without systemd) reaches this machine's
// system service alone, where pidof would name every kelvaned on the host.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvane::service {

// Where the system service keeps its pid file.
std::string default_pid_file();

// The file @path holding this process's id from write() until the owner
// goes away. An empty path is no file.
class PidFile {
 public:
  explicit PidFile(std::string path) : path_(std::move(path)) {}
  ~PidFile();
  PidFile(const PidFile &) = delete;
  PidFile &operator=(const PidFile &) = delete;

  // Writes the file (a new one renamed over any old one, so that a reader
  // never sees half a number), making its directory, mode 0755, when it is
  // missing. A directory that someone else could write to is refused: its
  // owner could swap the file for a link. Logs and returns false on
  // failure; the service runs on without it.
  bool write();

 private:
  std::string path_;
  bool written_ = false;
};

}  // namespace kelvane::service
