#include "cli_error.h"

#include <string_view>

#include "kelvane_names.h"
#include "output.h"

namespace kelvane::cli {

std::string error_text(GError *error, const std::string &context) {
  std::string text = context.empty() ? std::string() : context + ": ";
  if (error == nullptr) return text + "unknown error";
  return text + escape_value(error->message);
}

int exit_status_for(const sd_bus_error *error) {
  if (error == nullptr || !sd_bus_error_is_set(error)) return kExitFailure;
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) return kExitAccessDenied;
  if (sd_bus_error_has_name(error, kUnknownParameterError)) return kExitNoSuchParameter;
  // Authorization that needed a password nobody could type is a refusal
  // all the same.
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED)) return kExitAccessDenied;
  return kExitFailure;
}

namespace {

// Whether the bus (or systemd for it) tried to start the service for the
// call and the start failed: its reason is then in the service's own log.
bool is_failed_start(const sd_bus_error *error) {
  const std::string_view name = error->name;
  return name.starts_with("org.freedesktop.DBus.Error.Spawn.") ||
         name.starts_with("org.freedesktop.systemd1.");
}

}  // namespace

Failure failure_from(const sd_bus_error *error, const std::string &context) {
  const int status = exit_status_for(error);
  const bool is_set = error != nullptr && sd_bus_error_is_set(error);
  std::string text = context.empty() ? std::string() : context + ": ";
  // The text comes from the service or the bus, and goes to a terminal.
  text +=
      !is_set ? std::string("unknown error") : escape_value(error->message != nullptr ? error->message : "");
  Failure failure = is_set && is_failed_start(error)
                        ? Failure(std::vector<std::string>{std::move(text), kFailedStartHint}, status)
                        : Failure(text, status);
  if (is_set) failure.set_error_name(error->name);
  return failure;
}

}  // namespace kelvane::cli
