#include "cli_error.h"

#include <gio/gio.h>

#include <string_view>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "output.h"

namespace kelvane::cli {

std::string error_text(GError *error, const std::string &context) {
  std::string text = context.empty() ? std::string() : context + ": ";
  if (error == nullptr) return text + "unknown error";
  g_dbus_error_strip_remote_error(error);
  // The text comes from the service or the bus, and goes to a terminal.
  return text + escape_value(error->message);
}

}  // namespace kelvane::cli

namespace kelvane::cli {

int exit_status_for(const GError *error) {
  if (error == nullptr) return kExitFailure;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) return kExitAccessDenied;
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  if (name && std::string_view(name.get()) == kUnknownParameterError) return kExitNoSuchParameter;
  // Authorization that needed a password nobody could type is a refusal
  // all the same.
  if (name && std::string_view(name.get()) == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
    return kExitAccessDenied;
  return kExitFailure;
}

namespace {

// Whether the bus (or systemd for it) tried to start the service for the
// call and the start failed: its reason is then in the service's own log.
bool is_failed_start(const GError *error) {
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  return name && (g_str_has_prefix(name.get(), "org.freedesktop.DBus.Error.Spawn.") ||
                  g_str_has_prefix(name.get(), "org.freedesktop.systemd1."));
}

}  // namespace

Failure failure_from(GError *error, const std::string &context) {
  const int status = exit_status_for(error);
  const bool failed_start = error != nullptr && is_failed_start(error);
  GUniquePtr<char> name(error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr);
  std::string text = error_text(error, context);
  Failure failure = failed_start
                        ? Failure(std::vector<std::string>{std::move(text), kFailedStartHint}, status)
                        : Failure(text, status);
  if (name) failure.set_error_name(name.get());
  return failure;
}

}  // namespace kelvane::cli
