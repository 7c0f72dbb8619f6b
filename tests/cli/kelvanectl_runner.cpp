#include "kelvanectl_runner.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif

namespace kelvane::test {
namespace {

// The name of the caller's group, so that the service lets this test
// write also when it does not run as root.
std::string own_group_name() {
  const struct group *entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "root";
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input,
                          const EnvChanges &env, std::optional<uid_t> as_user) {
  RunOptions options;
  options.input = input;
  options.env = env;
  options.as_user = as_user;
  return run_child(argv, options);
}

ProcessResult run_kelvanectl(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> argv{KELVANECTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, options);
}

ProcessResult run_kelvanectl(const std::vector<std::string> &args, const std::string &input,
                             const EnvChanges &env, std::optional<uid_t> as_user) {
  RunOptions options;
  options.input = input;
  options.env = env;
  options.as_user = as_user;
  return run_kelvanectl(args, options);
}

ServiceProcess::ServiceProcess(const std::string &defaults) : store_path_(directory_.file("parameters")) {
  write_file(directory_.file("defaults"), defaults);
  // Its configuration, pid file, log file and snapshot are the launcher's
  // own: nothing of the machine's reaches it.
  kelvaned_ = std::make_unique<Kelvaned>(std::vector<std::string>{
      "--store", store_path_, "--defaults", directory_.file("defaults"), "--writer-group", own_group_name()});
  if (!kelvaned_->ready()) {
    const std::string err = kelvaned_->err();
    stop();
    throw std::runtime_error("kelvaned did not take its name: " + err);
  }
}

ServiceProcess::~ServiceProcess() { stop(); }

int ServiceProcess::stop() {
  if (!kelvaned_) return status_;
  status_ = kelvaned_->stop(SIGTERM);
  kelvaned_.reset();
  return status_;
}

}  // namespace kelvane::test
