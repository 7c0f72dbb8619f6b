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

}  // namespace

std::map<std::string, std::string> get_parameters(PolicyKitKelvane *proxy,
                                                  const std::vector<std::string> &names) {
  const std::vector<const gchar *> strv = to_strv(names);
  GVariant *reply = nullptr;
  GUniqueOutPtr<GError> error;
  if (!policy_kit_kelvane_call_get_parameters_sync(proxy, strv.data(), &reply, nullptr, error.out()))
    throw failure_from(error.get());
  auto values = adopt_ref(reply);
  std::map<std::string, std::string> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, values.get());
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) result.insert_or_assign(name, value);
  return result;
}

namespace {

// The allow-interactive-authorization flag is a property of one message,
// which the binding's calls never set: interactive calls go through the
// proxy itself.
GRef<GVariant> call(PolicyKitKelvane *proxy, const char *method, GVariant *arguments, GError **error) {
  return adopt_ref(g_dbus_proxy_call_sync(G_DBUS_PROXY(proxy), method, arguments,
                                          G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, -1, nullptr,
                                          error));
}

// Asks for one parameter; on failure returns false with the message and
// the exit status it stands for.
bool get_parameter(PolicyKitKelvane *proxy, const std::string &name, bool interactive, std::string &value,
                   std::string &message, int &status) {
  GUniqueOutPtr<char> reply;
  GUniqueOutPtr<GError> error;
  bool ok = false;
  if (interactive) {
    auto answer = call(proxy, "GetParameter", g_variant_new("(s)", name.c_str()), error.out());
    if (answer) {
      ok = true;
      g_variant_get(answer.get(), "(s)", reply.out());
    }
  } else {
    ok = policy_kit_kelvane_call_get_parameter_sync(proxy, name.c_str(), reply.out(), nullptr, error.out());
  }
  if (!ok) {
    status = exit_status_for(error.get());
    message = error_text(error.get());
    return false;
  }
  value = reply.get();
  return true;
}

// SetParameter or SynchParameters with the flag set: the integer result.
gint call_for_result(PolicyKitKelvane *proxy, const char *method, GVariant *arguments) {
  GUniqueOutPtr<GError> error;
  auto reply = call(proxy, method, arguments, error.out());
  if (!reply) throw failure_from(error.get());
  gint result = 0;
  g_variant_get(reply.get(), "(i)", &result);
  return result;
}

}  // namespace

std::string run_get(PolicyKitKelvane *proxy, const std::vector<std::string> &names, bool json,
                    const std::optional<std::string> &fallback, bool interactive) {
  Parameters found;
  std::vector<std::string> errors;
  // The status of the failures: "no such parameter" only when that is all
  // that went wrong.
  int status = kExitNoSuchParameter;
  if (names.size() == 1) {
    std::string value;
    std::string message;
    int why = kExitFailure;
    if (get_parameter(proxy, names.front(), interactive, value, message, why))
      found.emplace_back(names.front(), value);
    else if (why == kExitNoSuchParameter && fallback)
      found.emplace_back(names.front(), *fallback);
    else
      throw Failure(message, why);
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
      int why = kExitFailure;
      if (get_parameter(proxy, name, false, value, message, why)) {
        found.emplace_back(name, value);  // set in the meantime
      } else if (why == kExitNoSuchParameter && fallback) {
        found.emplace_back(name, *fallback);
      } else {
        errors.push_back(message);
        if (why != kExitNoSuchParameter) status = why;
      }
    }
  }
  if (!errors.empty()) throw Failure(errors, status);
  if (json) return format_json(found);
  if (names.size() == 1) return found.front().second + "\n";
  return format_lines(found);
}

std::string run_list(PolicyKitKelvane *proxy, bool json, const std::string &prefix) {
  const auto values = get_parameters(proxy, {});
  Parameters sorted;
  for (auto it = values.lower_bound(prefix);
       it != values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    sorted.emplace_back(*it);
  return json ? format_json(sorted) : format_lines(sorted);
}

std::string run_set(PolicyKitKelvane *proxy, const std::string &name, const std::string &value,
                    bool interactive) {
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("The value is not valid UTF-8");
  gint result = 0;
  GUniqueOutPtr<GError> error;
  if (interactive)
    result = call_for_result(proxy, "SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()));
  else if (!policy_kit_kelvane_call_set_parameter_sync(proxy, name.c_str(), value.c_str(), &result, nullptr,
                                                       error.out()))
    throw failure_from(error.get());
  if (result == 0) throw Failure("The service did not set “" + name + "” (it returned 0)");
  return {};
}

std::string run_sync(PolicyKitKelvane *proxy, bool interactive) {
  gint result = 0;
  GUniqueOutPtr<GError> error;
  if (interactive)
    result = call_for_result(proxy, "SynchParameters", nullptr);
  else if (!policy_kit_kelvane_call_synch_parameters_sync(proxy, &result, nullptr, error.out()))
    throw failure_from(error.get());
  if (result == 0) throw Failure("The service did not synchronise its parameters (it returned 0)");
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
      throw UsageError("Standard input holds more than " + std::to_string(kMaxMessageSize) +
                       " bytes, more than a message on the bus can carry");
  }
  if (std::ferror(stdin)) throw Failure(std::string("Cannot read standard input: ") + std::strerror(errno));
  if (value.find('\0') != std::string::npos)
    throw UsageError("The value on standard input contains a NUL byte");
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("The value on standard input is not valid UTF-8");
  return value;
}

}  // namespace kelvane::cli
