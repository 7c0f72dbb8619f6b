// The shared library exports exactly its public C functions: read from the
// built library's dynamic symbol table with nm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "glib_ptr.h"

namespace {

// A function added to or removed from the library's interface has to be changed here and in the
// count of 48 in the test. A name listed twice would collapse in the set and make that count fail.
const std::set<std::string> kPublicFunctions = {
    // One-shot parameter client calls
    "policykit_kelvane_get_param",
    "policykit_kelvane_get_params",
    "policykit_kelvane_set_param",
    "policykit_kelvane_sync_parameters",
    // Interface description
    "policy_kit_kelvane_interface_info",
    "policy_kit_kelvane_override_properties",
    // Method calls
    "policy_kit_kelvane_call_get_parameter",
    "policy_kit_kelvane_call_get_parameter_finish",
    "policy_kit_kelvane_call_get_parameter_sync",
    "policy_kit_kelvane_call_get_parameters",
    "policy_kit_kelvane_call_get_parameters_finish",
    "policy_kit_kelvane_call_get_parameters_sync",
    "policy_kit_kelvane_call_set_parameter",
    "policy_kit_kelvane_call_set_parameter_finish",
    "policy_kit_kelvane_call_set_parameter_sync",
    "policy_kit_kelvane_call_synch_parameters",
    "policy_kit_kelvane_call_synch_parameters_finish",
    "policy_kit_kelvane_call_synch_parameters_sync",
    // Interface type and completions
    "policy_kit_kelvane_get_type",
    "policy_kit_kelvane_complete_get_parameter",
    "policy_kit_kelvane_complete_get_parameters",
    "policy_kit_kelvane_complete_set_parameter",
    "policy_kit_kelvane_complete_synch_parameters",
    // Proxy
    "policy_kit_kelvane_proxy_get_type",
    "policy_kit_kelvane_proxy_new",
    "policy_kit_kelvane_proxy_new_finish",
    "policy_kit_kelvane_proxy_new_sync",
    "policy_kit_kelvane_proxy_new_for_bus",
    "policy_kit_kelvane_proxy_new_for_bus_finish",
    "policy_kit_kelvane_proxy_new_for_bus_sync",
    // Skeleton
    "policy_kit_kelvane_skeleton_get_type",
    "policy_kit_kelvane_skeleton_new",
    // Object types
    "object_get_type",
    "object_get_policy_kit_kelvane",
    "object_peek_policy_kit_kelvane",
    "object_proxy_get_type",
    "object_proxy_new",
    "object_skeleton_get_type",
    "object_skeleton_new",
    "object_skeleton_set_policy_kit_kelvane",
    // Object manager client
    "object_manager_client_get_type",
    "object_manager_client_get_proxy_type",
    "object_manager_client_new",
    "object_manager_client_new_finish",
    "object_manager_client_new_sync",
    "object_manager_client_new_for_bus",
    "object_manager_client_new_for_bus_finish",
    "object_manager_client_new_for_bus_sync",
};

struct Symbol {
  std::string name;  // without its version
  char type;         // nm's letter: T for code, A for a version node, ...
};

// Runs @argv and returns its standard output; fails the test on an error.
std::string run(const std::vector<std::string> &args) {
  // Borrows the strings of args, which outlive the spawn, and ends with the null that GLib
  // expects. No shell is involved, so a library path with spaces needs no quoting.
  std::vector<const gchar *> argv;
  for (const auto &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  kelvane::GUniqueOutPtr<GError> error;
  // Fails only when the program could not be started, for example because it is not on the PATH. A
  // program that ran and returned a non-zero status is caught further down, where its error output
  // is shown.
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err, &status, error.out())) {
    ADD_FAILURE() << args[0] << ": " << error->message;
    return {};
  }
  // Frees both buffers on return; the output is copied into the returned string before that
  // happens.
  kelvane::GUniquePtr<char> out_owned(out), err_owned(err);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args[0] << ": " << err;
  return out;
}

// An unset variable becomes an empty string, which the tests reject before starting a tool.
std::string library_path() {
  const char *path = std::getenv("KELVANE_LIBRARY");
  return path != nullptr ? path : "";
}

std::vector<Symbol> dynamic_symbols() {
  std::vector<Symbol> symbols;
  // The options restrict nm to the dynamic table and to symbols the library defines itself, so
  // functions it imports from GLib do not appear.
  std::istringstream lines(run({"nm", "-D", "--defined-only", library_path()}));
  std::string line;
  while (std::getline(lines, line)) {
    // "0000000000012340 T name@@VERSION"
    std::istringstream fields(line);
    std::string address, type, name;
    // A line without an address shifts the fields, so that the name lands in the type or the third
    // read fails; either way it is reported instead of being dropped silently.
    if (!(fields >> address >> type >> name) || type.size() != 1) {
      ADD_FAILURE() << "unexpected nm line: " << line;
      continue;
    }
    // Cuts at the first '@': in "object_get_type@@X" it is found at 15, leaving "object_get_type".
    // Without a version, find returns npos and the whole name is kept.
    symbols.push_back({name.substr(0, name.find('@')), type[0]});
  }
  return symbols;
}

TEST(Exports, AreExactlyThePublicFunctions) {
  ASSERT_FALSE(library_path().empty()) << "KELVANE_LIBRARY names no library";
  ASSERT_EQ(kPublicFunctions.size(), 48u);
  std::set<std::string> exported;
  for (const Symbol &symbol : dynamic_symbols()) {
    if (symbol.type == 'A') continue;  // the version node
    EXPECT_EQ(symbol.type, 'T') << symbol.name << " is not a function";
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // mangled name and npos for others, even those with "_Z" further in.
    EXPECT_NE(symbol.name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << symbol.name;
    // Versions have been stripped, so one function exported under two versions shows up here as a
    // duplicate.
    EXPECT_TRUE(exported.insert(symbol.name).second) << symbol.name << " is exported twice";
  }
  // The sets are compared in both directions so that each missing or extra name is reported by
  // itself.
  for (const auto &name : kPublicFunctions) EXPECT_TRUE(exported.count(name)) << "missing: " << name;
  for (const auto &name : exported) EXPECT_TRUE(kPublicFunctions.count(name)) << "extra: " << name;
}

TEST(Exports, LibraryCarriesItsSoname) {
  ASSERT_FALSE(library_path().empty());
  const std::string dynamic = run({"readelf", "-d", library_path()});
  // The closing bracket is part of the match, so a soname ending in ".so.10" would not pass for
  // ".so.1". On failure the whole readelf output is printed.
  EXPECT_NE(dynamic.find("Library soname: [libzuzodivizezi_kelvane.so.1]"), std::string::npos) << dynamic;
}

}  // namespace
