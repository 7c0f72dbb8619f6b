#include "cli_error.h"

#include <gio/gio.h>

#include <string_view>

#include "glib_ptr.h"
#include "kelvane_names.h"

namespace kelvane::cli {

namespace {

// The bus's own words when it could not start the service ("Launch helper
// exited with unknown return code 1") say nothing of why; the service's
// log does.
bool service_failed_to_start(const GError *error) {
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  if (!name) return false;
  const std::string_view remote(name.get());
  return remote.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 ||
         remote == "org.freedesktop.systemd1.UnitFailed";
}

}  // namespace

std::string error_text(GError *error, const std::string &context) {
  std::string text = context.empty() ? std::string() : context + ": ";
  if (error == nullptr) return text + "unknown error";
  const bool not_started = service_failed_to_start(error);
  g_dbus_error_strip_remote_error(error);
  text += error->message;
  if (not_started)
    text +=
        " (kelvaned did not start; its log says why: journalctl -u kelvaned, or "
        "/var/log/kelvane/kelvaned.log where there is neither a journal nor syslog)";
  return text;
}

}  // namespace kelvane::cli

namespace kelvane::cli {

int exit_status_for(const GError *error) {
  if (error == nullptr) return kExitFailure;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) return kExitAccessDenied;
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  if (name && std::string_view(name.get()) == kUnknownParameterError) return kExitNoSuchParameter;
  return kExitFailure;
}

Failure failure_from(GError *error, const std::string &context) {
  const int status = exit_status_for(error);
  return Failure(error_text(error, context), status);
}

}  // namespace kelvane::cli
