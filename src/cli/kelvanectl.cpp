// kelvanectl: reads and writes the parameters of the parameter service.
// This is its body, loaded by the front (front.c) for every command line
// that the front does not answer itself.
//
//   kelvanectl [OPTION...] COMMAND [ARGUMENT...]   (kelvanectl help)
//
// Exit status 0 on success, 1 when the service or the bus reports a
// failure, 2 on a usage error, 3 for a parameter that does not exist, 4
// when the service refuses.
#include <glib.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "cli_error.h"
#include "commands.h"
#include "deadline.h"
#include "front_texts.h"
#include "options.h"
#include "polkit_agent.h"
#include "service_connection.h"
#include "snapshot_choice.h"
#include "snapshot_reads.h"
#include "store_commands.h"

#ifndef KELVANECTL_VERSION
#error "KELVANECTL_VERSION must be defined by the build"
#endif

namespace kelvane::cli {
namespace {

// Runs the command; what it prints goes to @output, except for watch,
// which writes as it goes. Returns the exit status.
int run_command(const Options &options, std::string &output) {
  const gint64 started = g_get_monotonic_time();
  const std::string &command = options.arguments.front();
  const std::vector<std::string> arguments(options.arguments.begin() + 1, options.arguments.end());
  // Arguments are checked before anything is sent, so a usage error never
  // reaches the bus. Standard input is the user's, not the bus's: reading
  // it is not bounded by --timeout.
  // A plain listing of the system bus's service is the snapshot's to give,
  // where it can: no connection, no round trip.
  if (command == "list" && !options.origin && options.bus.bus == BusChoice::kSystem &&
      options.destination == kBusName && options.object_path == kObjectPath && kelvanectl_snapshot_serves()) {
    if (auto listed = list_from_snapshot(arguments.empty() ? std::string() : arguments[0])) {
      output = options.json ? format_json(*listed) : format_lines(*listed);
      return kExitSuccess;
    }
  }
  std::string stdin_value;
  if (command == "set" && arguments[1] == "-") stdin_value = read_value_from_stdin();
  if (command == "load") stdin_value = read_load_input(arguments[0]);

  CommandDeadline deadline(options.timeout_ms);
  // A password can be asked for only where someone types it.
  const bool interactive = options.ask_password &&
                           (command == "get" || command == "set" || command == "sync") &&
                           isatty(STDIN_FILENO) != 0;
  std::optional<PolkitAgent> agent;
  if (interactive)
    agent.emplace(options.bus.bus == BusChoice::kAddress ? options.bus.address : std::string());
  deadline.set_timeout_message(KELVANECTL_CANNOT_CONNECT + describe_bus(options.bus) +
                               ": " KELVANECTL_TIMEOUT_REACHED);
  const ServiceLink service(options);
  deadline.set_timeout_message(KELVANECTL_TIMEOUT_REACHED);
  StoreClient store(service);
  const std::string first = arguments.empty() ? std::string() : arguments[0];
  if (command == "get")
    output = run_get(service, arguments, options.json, options.default_value, interactive);
  else if (command == "list" && options.origin)
    output = run_list_origins(store, first, options.json);
  else if (command == "list" && !first.empty())
    output = run_list_prefix(store, service, first, options.json);
  else if (command == "list")
    output = run_list(service, options.json, first);
  else if (command == "set")
    output = run_set(service, arguments[0], arguments[1] == "-" ? stdin_value : arguments[1], interactive);
  else if (command == "unset")
    output = run_unset(store, arguments);
  else if (command == "dump")
    output = run_dump(store, first, options.all);
  else if (command == "load")
    output = run_load(store, stdin_value,
                      options.replace_all ? LoadReplace::kEverything
                      : options.replace   ? LoadReplace::kPrefixes
                                          : LoadReplace::kNone);
  else if (command == "watch")
    return run_watch(store, service, options, arguments, deadline);
  else if (command == "wait")
    output = run_wait(store, service, options, arguments[0],
                      arguments.size() > 1 ? std::optional<std::string>(arguments[1]) : std::nullopt,
                      deadline, started);
  else
    output = run_sync(service, interactive);
  return kExitSuccess;
}

// A reader that has gone (kelvanectl list | head -1) wanted no more: that
// ends the command as it ends a pipeline, quietly and without a failure.
int write_output(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    if (errno == EPIPE) return kExitSuccess;
    std::fprintf(stderr, KELVANECTL_PREFIX KELVANECTL_CANNOT_WRITE "%s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

// Prints @failure as a failed command prints it; returns its status.
int report(const Failure &failure) {
  for (const std::string &message : failure.messages())
    std::fprintf(stderr, "kelvanectl: %s\n", message.c_str());
  return failure.status();
}

int run(int argc, char **argv) {
  try {
    const Options options = parse_options(argc, argv);
    if (options.show_help) return write_output(options.help_text);
    if (options.show_version) return write_output("kelvanectl " KELVANECTL_VERSION "\n");
    if (options.arguments.front() == "help")
      return write_output(options.arguments.size() > 1 ? command_help(options.arguments[1]) : help_text());
    std::string output;
    const int status = run_command(options, output);
    if (status != kExitSuccess) return status;
    return write_output(output);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "kelvanectl: %s\nTry “kelvanectl --help” for more information.\n", e.what());
    return kExitUsage;
  } catch (const Failure &e) {
    return report(e);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kelvanectl: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace
}  // namespace kelvane::cli

// The body's one entry point, called by the front (front.c) with the
// command line it was given.
extern "C" __attribute__((visibility("default"))) int kelvanectl_main(int argc, char **argv) {
  // A closed standard output must show as EPIPE, not end the process; sd-bus
  // sends with MSG_NOSIGNAL and needs no signal of its own.
  signal(SIGPIPE, SIG_IGN);
  // No setlocale(): arguments, values and output are UTF-8 whatever the
  // locale says, and every message is kelvanectl's own English, GLib's
  // included. Taking the locale would only load its files and look
  // for message catalogues on every run.
  g_set_prgname("kelvanectl");
  return kelvane::cli::run(argc, argv);
}

// The front's call of a plain get or set reached the service (or the bus)
// and failed with @error, or, with no @error, SetParameter of @name
// returned 0: reported here as the body reports its own call, so that the
// call is made once. Returns the exit status.
extern "C" __attribute__((visibility("default"))) int kelvanectl_report_call(const sd_bus_error *error,
                                                                             const char *name) {
  try {
    if (error == nullptr)
      return kelvane::cli::report(
          kelvane::cli::Failure(std::string("The service did not set “") + name + "” (it returned 0)"));
    return kelvane::cli::report(kelvane::cli::failure_from(error));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kelvanectl: %s\n", e.what());
    return kelvane::kExitFailure;
  }
}
