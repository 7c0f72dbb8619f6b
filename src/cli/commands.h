// The four commands of kelvanectl. Each returns the text for standard
// output and throws Failure when the service or the bus reports one.
#pragma once

#include <policykit_kelvane_generated_dbus.h>

#include <string>
#include <vector>

namespace kelvane::cli {

// One name: the value and a newline. Several: NAME=VALUE lines in the
// order given. All names must exist; otherwise every missing name's error
// from the service is reported and nothing is printed.
// With @interactive, polkit may ask for a password for a single name that
// is read-protected (never for a listing).
std::string run_get(PolicyKitKelvane *proxy, const std::vector<std::string> &names, bool json,
                    bool interactive);

// Every parameter, sorted by name.
std::string run_list(PolicyKitKelvane *proxy, bool json);

// Sets @name to @value (already read from standard input for "-").
// Prints nothing. With @interactive, polkit may ask for a password.
std::string run_set(PolicyKitKelvane *proxy, const std::string &name, const std::string &value,
                    bool interactive);

// Prints nothing. With @interactive, polkit may ask for a password.
std::string run_sync(PolicyKitKelvane *proxy, bool interactive);

// The whole of standard input, checked to be a string D-Bus can carry: at
// most kMaxMessageSize bytes of UTF-8 without NUL. Throws UsageError
// otherwise, without reading past that size.
std::string read_value_from_stdin();

}  // namespace kelvane::cli
