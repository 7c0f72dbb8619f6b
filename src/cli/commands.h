// The commands of kelvanectl on com.zolt.PolicyKitKelvane. Each returns
// the text for standard output and throws Failure when the service or the
// bus reports one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service_connection.h"

namespace kelvane::cli {

// One name: the value and a newline. Several: NAME=VALUE lines in the
// order given. All names must exist, unless @fallback stands in for a
// missing one; otherwise every missing name's error from the service is
// reported (exit status 3) and nothing is printed. With @interactive,
// polkit may ask for a password for a single name that is read-protected.
std::string run_get(const ServiceLink &service, const std::vector<std::string> &names, bool json,
                    const std::optional<std::string> &fallback = std::nullopt, bool interactive = false);

// Every parameter whose name starts with @prefix, sorted by name.
std::string run_list(const ServiceLink &service, bool json, const std::string &prefix = {});

// The values of @names that exist (one call, one moment).
std::map<std::string, std::string> get_parameters(const ServiceLink &service,
                                                  const std::vector<std::string> &names);

// Sets @name to @value (already read from standard input for "-").
// Prints nothing.
std::string run_set(const ServiceLink &service, const std::string &name, const std::string &value,
                    bool interactive = false);

// Prints nothing.
std::string run_sync(const ServiceLink &service, bool interactive = false);

// The whole of standard input, checked to be a string D-Bus can carry: at
// most kMaxMessageSize bytes of UTF-8 without NUL. Throws UsageError
// otherwise, without reading past that size.
std::string read_value_from_stdin();

}  // namespace kelvane::cli
