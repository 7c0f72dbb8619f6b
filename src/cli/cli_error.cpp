#include "cli_error.h"

#include <gio/gio.h>

#include <string_view>

#include "glib_ptr.h"
#include "kelvane_names.h"

namespace kelvane::cli {

std::string error_text(GError *error, const std::string &context) {
  std::string text = context.empty() ? std::string() : context + ": ";
  if (error == nullptr) return text + "unknown error";
  g_dbus_error_strip_remote_error(error);
  return text + error->message;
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
