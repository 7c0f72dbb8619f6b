// kelvanectl: reads and writes the parameters of the parameter service.
//
//   kelvanectl [OPTION...] get NAME... | list | set NAME VALUE | sync
//
// Exit status 0 on success, 1 when the service or the bus reports a
// failure, 2 on a usage error.
#include <glib.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "cli_error.h"
#include "commands.h"
#include "deadline.h"
#include "options.h"
#include "polkit_agent.h"
#include "service_connection.h"

#ifndef KELVANECTL_VERSION
#error "KELVANECTL_VERSION must be defined by the build"
#endif

namespace kelvane::cli {
namespace {

std::string run_command(const Options &options) {
  const std::string &command = options.arguments.front();
  const std::vector<std::string> arguments(options.arguments.begin() + 1, options.arguments.end());
  // Arguments are checked before anything is sent, so a usage error never
  // reaches the bus. Standard input is the user's, not the bus's: reading
  // it is not bounded by --timeout.
  std::string stdin_value;
  if (command == "set" && arguments[1] == "-") stdin_value = read_value_from_stdin();

  CommandDeadline deadline(options.timeout_ms);
  // A password can be asked for only where someone types it.
  const bool interactive = options.ask_password && command != "list" && isatty(STDIN_FILENO) != 0;
  std::optional<PolkitAgent> agent;
  if (interactive) agent.emplace();
  deadline.set_timeout_message("cannot connect to " + describe_bus(options.bus) + ": Timeout was reached");
  const auto connection = connect_to_chosen_bus(options);
  deadline.set_timeout_message("Timeout was reached");
  auto proxy = service_proxy(connection.get(), options);
  if (command == "get") return run_get(proxy.get(), arguments, options.json, interactive);
  if (command == "list") return run_list(proxy.get(), options.json);
  if (command == "set")
    return run_set(proxy.get(), arguments[0], arguments[1] == "-" ? stdin_value : arguments[1], interactive);
  return run_sync(proxy.get(), interactive);
}

// A reader that has gone (kelvanectl list | head -1) wanted no more: that
// ends the command as it ends a pipeline, quietly and without a failure.
int write_output(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    if (errno == EPIPE) return kExitSuccess;
    std::fprintf(stderr, "kelvanectl: cannot write to standard output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

int run(int argc, char **argv) {
  try {
    const Options options = parse_options(argc, argv);
    if (options.show_help) return write_output(options.help_text);
    if (options.show_version) return write_output("kelvanectl " KELVANECTL_VERSION "\n");
    return write_output(run_command(options));
  } catch (const UsageError &e) {
    std::fprintf(stderr, "kelvanectl: %s\nTry “kelvanectl --help” for more information.\n", e.what());
    return kExitUsage;
  } catch (const Failure &e) {
    for (const std::string &message : e.messages()) std::fprintf(stderr, "kelvanectl: %s\n", message.c_str());
    return kExitFailure;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kelvanectl: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace
}  // namespace kelvane::cli

int main(int argc, char **argv) {
  // A closed standard output must show as EPIPE, whether or not GIO (which
  // ignores SIGPIPE once it connects) has run yet.
  signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");
  g_set_prgname("kelvanectl");
  return kelvane::cli::run(argc, argv);
}
