/*
 * Reduces the three options to one BusTarget and words it for messages, without connecting or
 * judging the address.
 */
#include "bus_target.h"

#include "program.h"

namespace kelvane {

BusTarget select_bus(bool system, bool session, const char *address) {
  // Two options given add up to 2 and throw; an empty address still counts, being non-null.
  if (int{system} + int{session} + int{address != nullptr} > 1)
    throw UsageError("--system, --session and --address exclude each other");
  BusTarget target;
  if (session) target.bus = BusChoice::kSession;
  if (address != nullptr) {
    target.bus = BusChoice::kAddress;
    target.address = address;
  }
  return target;
}

std::string describe_bus(const BusTarget &target) {
  switch (target.bus) {
    case BusChoice::kSession:
      return "the session bus";
    case BusChoice::kAddress:
      return "the bus at " + target.address;
    case BusChoice::kSystem:
      break;
  }
  return "the system bus";
}

}  // namespace kelvane
