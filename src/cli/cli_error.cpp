#include "cli_error.h"

#include <gio/gio.h>

namespace kelvane::cli {

std::string error_text(GError *error, const std::string &context) {
  std::string text = context.empty() ? std::string() : context + ": ";
  if (error == nullptr) return text + "unknown error";
  g_dbus_error_strip_remote_error(error);
  return text + error->message;
}

}  // namespace kelvane::cli
