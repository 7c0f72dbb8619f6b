// A child process whose standard output a test reads line by line.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "glib_ptr.h"

namespace kelvane::test {

// A child (watch, wait, a listener) whose standard output is read line by line.
class Reader {
 public:
  explicit Reader(const std::vector<std::string> &argv) {
    std::vector<const char *> raw;
    for (const auto &arg : argv) raw.push_back(arg.c_str());
    raw.push_back(nullptr);
    GUniqueOutPtr<GError> error;
    process_ = adopt_ref(g_subprocess_newv(raw.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
    if (!process_) throw std::runtime_error(error_message(error.get()));
    lines_ = adopt_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
  }
  ~Reader() {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  // The next line, or nothing at the end of the output.
  std::optional<std::string> line() {
    GUniquePtr<char> text(g_data_input_stream_read_line_utf8(lines_.get(), nullptr, nullptr, nullptr));
    if (!text) return std::nullopt;
    return std::string(text.get());
  }
  // Every line up to the end of the output.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto next = line()) lines.push_back(*next);
    return lines;
  }
  GSubprocess *process() const { return process_.get(); }

 private:
  GRef<GSubprocess> process_;
  GRef<GDataInputStream> lines_;
};

}  // namespace kelvane::test
