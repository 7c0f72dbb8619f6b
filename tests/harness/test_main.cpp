// The main of every test program: starts the private bus from the config
// given at build time and points DBUS_SYSTEM_BUS_ADDRESS at it before
// anything looks the bus up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "log_capture.h"
#include "private_bus.h"

#ifndef KELVANE_TEST_BUS_CONFIG
#error "KELVANE_TEST_BUS_CONFIG must name the bus config"
#endif

namespace kelvane::test {
namespace {
std::unique_ptr<PrivateBus> bus;
}

PrivateBus &system_bus() { return *bus; }

}  // namespace kelvane::test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const char *config = std::getenv("KELVANE_TEST_BUS_CONFIG_OVERRIDE");
  kelvane::test::bus =
      std::make_unique<kelvane::test::PrivateBus>(config != nullptr ? config : KELVANE_TEST_BUS_CONFIG);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", kelvane::test::bus->address().c_str(), 1);
  // Keep the session bus off the real one, too.
  setenv("DBUS_SESSION_BUS_ADDRESS", kelvane::test::bus->address().c_str(), 1);
  kelvane::test::install_log_handlers();
  int result = RUN_ALL_TESTS();
  kelvane::test::bus->stop();
  return result;
}
