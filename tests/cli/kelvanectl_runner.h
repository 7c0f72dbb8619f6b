// Runs kelvanectl and the parameter service as child processes on the
// test program's private bus.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "line_reader.h"
#include "service_support.h"

namespace kelvane::test {

// Runs @argv to completion with @input on its standard input.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = {},
                          const EnvChanges &env = {}, std::optional<uid_t> as_user = std::nullopt);

// Runs kelvanectl (the program under test) with @args.
ProcessResult run_kelvanectl(const std::vector<std::string> &args, const std::string &input = {},
                             const EnvChanges &env = {}, std::optional<uid_t> as_user = std::nullopt);
ProcessResult run_kelvanectl(const std::vector<std::string> &args, const RunOptions &options);

// kelvaned on the private bus, with its store and defaults in a fresh
// temporary directory and this test's group among its writers; ready
// (owning its name) once constructed.
class ServiceProcess {
 public:
  // @defaults: the text of the defaults file.
  explicit ServiceProcess(const std::string &defaults);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  const std::string &store_path() const { return store_path_; }

  // SIGTERM, then waits for the exit and for the name to be released.
  // Returns the exit status. Safe to call twice.
  int stop();

 private:
  TempDir directory_;
  std::string store_path_;
  std::unique_ptr<Kelvaned> kelvaned_;
  int status_ = -1;
};

}  // namespace kelvane::test
