#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli_error.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "output.h"

namespace kelvane::cli {
namespace {

std::vector<const gchar *> to_strv(const std::vector<std::string> &names) {
  std::vector<const gchar *> strv;
  strv.reserve(names.size() + 1);
  for (const std::string &name : names) strv.push_back(name.c_str());
  strv.push_back(nullptr);
  return strv;
}

std::map<std::string, std::string> get_parameters(PolicyKitKelvane *proxy,
                                                  const std::vector<std::string> &names) {
  const std::vector<const gchar *> strv = to_strv(names);
  GVariant *reply = nullptr;
  GUniqueOutPtr<GError> error;
  if (!policy_kit_kelvane_call_get_parameters_sync(proxy, strv.data(), &reply, nullptr, error.out()))
    throw Failure(error_text(error.get()));
  auto values = adopt_ref(reply);
  std::map<std::string, std::string> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, values.get());
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) result.insert_or_assign(name, value);
  return result;
}

// The allow-interactive-authorization flag is a property of one message,
// which the binding's calls never set: these go through the proxy itself.
GRef<GVariant> call(PolicyKitKelvane *proxy, const char *method, GVariant *arguments, bool interactive,
                    GError **error) {
  return adopt_ref(g_dbus_proxy_call_sync(
      G_DBUS_PROXY(proxy), method, arguments,
      interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      error));
}

// Asks for one parameter; on failure returns false with the message.
bool get_parameter(PolicyKitKelvane *proxy, const std::string &name, bool interactive, std::string &value,
                   std::string &message) {
  GUniqueOutPtr<GError> error;
  auto reply = call(proxy, "GetParameter", g_variant_new("(s)", name.c_str()), interactive, error.out());
  if (!reply) {
    message = error_text(error.get());
    return false;
  }
  const gchar *text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  value = text;
  return true;
}

gint call_for_result(PolicyKitKelvane *proxy, const char *method, GVariant *arguments, bool interactive) {
  GUniqueOutPtr<GError> error;
  auto reply = call(proxy, method, arguments, interactive, error.out());
  if (!reply) throw Failure(error_text(error.get()));
  gint result = 0;
  g_variant_get(reply.get(), "(i)", &result);
  return result;
}

}  // namespace

std::string run_get(PolicyKitKelvane *proxy, const std::vector<std::string> &names, bool json,
                    bool interactive) {
  Parameters found;
  std::vector<std::string> errors;
  if (names.size() == 1) {
    std::string value;
    std::string message;
    if (!get_parameter(proxy, names.front(), interactive, value, message)) throw Failure(message);
    found.emplace_back(names.front(), value);
  } else {
    // One call reads all of them at one moment. GetParameters leaves out
    // names it does not know; ask for each of those alone so that the
    // service's own message says why.
    const auto values = get_parameters(proxy, names);
    std::vector<std::string> asked_alone;
    for (const std::string &name : names) {
      if (auto it = values.find(name); it != values.end()) {
        found.emplace_back(name, it->second);
        continue;
      }
      if (std::find(asked_alone.begin(), asked_alone.end(), name) != asked_alone.end()) continue;
      asked_alone.push_back(name);
      std::string value;
      std::string message;
      if (get_parameter(proxy, name, false, value, message))
        found.emplace_back(name, value);  // set in the meantime
      else
        errors.push_back(message);
    }
  }
  if (!errors.empty()) throw Failure(errors);
  if (json) return format_json(found);
  if (names.size() == 1) return found.front().second + "\n";
  return format_lines(found);
}

std::string run_list(PolicyKitKelvane *proxy, bool json) {
  const auto values = get_parameters(proxy, {});
  const Parameters sorted(values.begin(), values.end());
  return json ? format_json(sorted) : format_lines(sorted);
}

std::string run_set(PolicyKitKelvane *proxy, const std::string &name, const std::string &value,
                    bool interactive) {
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("the value is not valid UTF-8");
  const gint result =
      call_for_result(proxy, "SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()), interactive);
  if (result == 0) throw Failure("the service did not set “" + name + "” (it returned 0)");
  return {};
}

std::string run_sync(PolicyKitKelvane *proxy, bool interactive) {
  const gint result = call_for_result(proxy, "SynchParameters", nullptr, interactive);
  if (result == 0) throw Failure("the service did not synchronise its parameters (it returned 0)");
  return {};
}

std::string read_value_from_stdin() {
  std::string value;
  char buffer[65536];
  size_t n = 0;
  // Reading stops as soon as the input is larger than any message the bus
  // carries: an endless input (< /dev/zero) is refused, not exhausted.
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    value.append(buffer, n);
    if (value.size() > kMaxMessageSize)
      throw UsageError("standard input holds more than " + std::to_string(kMaxMessageSize) +
                       " bytes, more than a message on the bus can carry");
  }
  if (std::ferror(stdin)) throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
  if (value.find('\0') != std::string::npos)
    throw UsageError("the value on standard input contains a NUL byte");
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("the value on standard input is not valid UTF-8");
  return value;
}

}  // namespace kelvane::cli
