/*
 * Turns the commands into method calls through a ServiceLink and the replies into the text to
 * print. Reading goes through get_parameters for many names at once, or get_parameter for a single
 * one; both copy the strings out of the reply before it is released. Changing calls go through
 * call_for_result, where an integer 0 counts as failure although the call itself succeeded. Errors
 * leave as exceptions: UsageError for unusable input, Failure with messages and an exit status for
 * the rest. Only get_parameter catches a Failure, so that run_get can apply a fallback or gather
 * several errors.
 */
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

// The result borrows the characters of the names, which must outlive it unchanged. The closing
// null is the end marker that the "^as" format relies on, hence the extra element reserved.
std::vector<const gchar *> to_strv(const std::vector<std::string> &names) {
  std::vector<const gchar *> strv;
  strv.reserve(names.size() + 1);
  for (const std::string &name : names) strv.push_back(name.c_str());
  strv.push_back(nullptr);
  return strv;
}

}  // namespace

// Returns a map ordered by name, which run_list depends on. Names absent from the reply are simply
// absent from the map; no error is raised for them.
std::map<std::string, std::string> get_parameters(const ServiceLink &service,
                                                  const std::vector<std::string> &names) {
  const std::vector<const gchar *> strv = to_strv(names);
  auto values = service.call(kInterfaceName, "GetParameters",
                             g_variant_new("(^as)", const_cast<gchar **>(strv.data())), "(a{ss})");
  std::map<std::string, std::string> result;
  GVariantIter *iter = nullptr;
  // This format allocates an iterator that the caller has to free, so an owner takes it at once.
  g_variant_get(values.get(), "(a{ss})", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  // The "&s" formats lend pointers into the reply instead of copying, so the strings are valid
  // only while values lives; the map stores copies.
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next(iter, "{&s&s}", &name, &value)) result.insert_or_assign(name, value);
  return result;
}

namespace {

// Asks for one parameter; on failure returns false with the messages and
// the exit status they stand for.
bool get_parameter(const ServiceLink &service, const std::string &name, bool interactive, std::string &value,
                   std::vector<std::string> &messages, int &status) {
  // A Failure is turned into return data and the value is then left untouched; other exceptions
  // pass through.
  try {
    auto reply =
        service.call(kInterfaceName, "GetParameter", g_variant_new("(s)", name.c_str()), "(s)", interactive);
    const gchar *text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    value = text;
    return true;
  } catch (const Failure &failure) {
    status = failure.status();
    messages = failure.messages();
    return false;
  }
}

// SetParameter or SynchParameters: the integer result.
gint call_for_result(const ServiceLink &service, const char *method, GVariant *arguments, bool interactive) {
  auto reply = service.call(kInterfaceName, method, arguments, "(i)", interactive);
  gint result = 0;
  g_variant_get(reply.get(), "(i)", &result);
  return result;
}

}  // namespace

// The result is all or nothing: if one name fails without a fallback, the values found for the
// others are not printed. A fallback replaces only a parameter that does not exist, so a refused
// or failed call is still an error.
std::string run_get(const ServiceLink &service, const std::vector<std::string> &names, bool json,
                    const std::optional<std::string> &fallback, bool interactive) {
  Parameters found;
  std::vector<std::string> errors;
  // The status of the failures: "no such parameter" only when that is all
  // that went wrong.
  int status = kExitNoSuchParameter;
  if (names.size() == 1) {
    std::string value;
    std::vector<std::string> messages;
    int why = kExitFailure;
    if (get_parameter(service, names.front(), interactive, value, messages, why))
      found.emplace_back(names.front(), value);
    else if (why == kExitNoSuchParameter && fallback)
      found.emplace_back(names.front(), *fallback);
    else
      throw Failure(messages, why);
  } else {
    // One call reads all of them at one moment. GetParameters leaves out
    // names it does not know; ask for each of those alone so that the
    // service's own message says why.
    const auto values = get_parameters(service, names);
    // Names already asked for singly. A missing name given twice is asked for once, so its message
    // or fallback appears once, whereas a known name given twice is listed twice.
    std::vector<std::string> asked_alone;
    for (const std::string &name : names) {
      if (auto it = values.find(name); it != values.end()) {
        found.emplace_back(name, it->second);
        continue;
      }
      if (std::find(asked_alone.begin(), asked_alone.end(), name) != asked_alone.end()) continue;
      asked_alone.push_back(name);
      std::string value;
      std::vector<std::string> messages;
      int why = kExitFailure;
      if (get_parameter(service, name, false, value, messages, why)) {
        found.emplace_back(name, value);  // set in the meantime
      } else if (why == kExitNoSuchParameter && fallback) {
        found.emplace_back(name, *fallback);
      } else {
        errors.insert(errors.end(), messages.begin(), messages.end());
        // Another kind of failure displaces the initial status and a later missing name does not
        // restore it: one missing name (3) and one refusal (4) end with 4.
        if (why != kExitNoSuchParameter) status = why;
      }
    }
  }
  if (!errors.empty()) throw Failure(errors, status);
  if (json) return format_json(found);
  // A single name prints its bare value. The front element exists here, because the one-name path
  // either added an entry or threw.
  if (names.size() == 1) return found.front().second + "\n";
  return format_lines(found);
}

// Fetches with no names given and filters here. In the ordered map the names sharing a prefix are
// neighbours starting at lower_bound, so the loop can stop at the first mismatch: with "aa", "ab",
// "abc" and "b", the prefix "ab" starts at "ab" and stops at "b". An empty prefix matches every
// name.
std::string run_list(const ServiceLink &service, bool json, const std::string &prefix) {
  const auto values = get_parameters(service, {});
  Parameters sorted;
  for (auto it = values.lower_bound(prefix);
       it != values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    sorted.emplace_back(*it);
  return json ? format_json(sorted) : format_lines(sorted);
}

std::string run_set(const ServiceLink &service, const std::string &name, const std::string &value,
                    bool interactive) {
  // A GVariant string must be valid UTF-8. With an explicit length the check also rejects an
  // embedded NUL, at which c_str() below would cut the value short.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("The value is not valid UTF-8");
  const gint result = call_for_result(service, "SetParameter",
                                      g_variant_new("(ss)", name.c_str(), value.c_str()), interactive);
  if (result == 0) throw Failure("The service did not set “" + name + "” (it returned 0)");
  return {};
}

std::string run_sync(const ServiceLink &service, bool interactive) {
  const gint result = call_for_result(service, "SynchParameters", nullptr, interactive);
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
    // The size is checked after each block, so at most one buffer beyond the limit is ever held.
    // The bytes are kept as read, a final newline included.
    value.append(buffer, n);
    if (value.size() > kMaxMessageSize)
      throw UsageError("Standard input holds more than " + std::to_string(kMaxMessageSize) +
                       " bytes, more than a message on the bus can carry");
  }
  // fread returns 0 both at the end of the input and on an error; without this check a partial
  // value would pass for a complete one.
  if (std::ferror(stdin)) throw Failure(std::string("Cannot read standard input: ") + std::strerror(errno));
  // Comes before the UTF-8 check, which would refuse a NUL too but with a less precise message.
  if (value.find('\0') != std::string::npos)
    throw UsageError("The value on standard input contains a NUL byte");
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw UsageError("The value on standard input is not valid UTF-8");
  return value;
}

}  // namespace kelvane::cli
