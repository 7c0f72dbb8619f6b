// Which message bus a program talks on: --system, --session or --address,
// as plain data, for programs that connect with a D-Bus library other than
// GIO (bus_choice.h connects with GIO).
#pragma once

#include <string>

namespace kelvane {

enum class BusChoice { kSystem, kSession, kAddress };

struct BusTarget {
  BusChoice bus = BusChoice::kSystem;
  std::string address;  // with BusChoice::kAddress
};

// The bus that --system, --session and --address (NULL when not given)
// name, the address taken as given: the D-Bus library that connects to it
// is the judge of its form. Throws UsageError when more than one is given.
BusTarget select_bus(bool system, bool session, const char *address);

// "the system bus", "the session bus" or "the bus at ADDRESS", for messages.
std::string describe_bus(const BusTarget &target);

}  // namespace kelvane
