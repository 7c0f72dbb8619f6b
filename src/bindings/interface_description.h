// The static description of com.zolt.PolicyKitKelvane.
//
// Each record begins with the GIO introspection record it extends, so a
// pointer that GIO hands back (the method info of an incoming call, the
// info returned by policy_kit_kelvane_interface_info) can be read as the
// extended record.
#pragma once

#include <gio/gio.h>

#include "kelvane_names.h"

namespace kelvane {

struct ArgEntry {
  GDBusArgInfo parent_struct;
  gboolean pass_as_variant;
};

struct MethodEntry {
  GDBusMethodInfo parent_struct;
  const gchar *handler_signal;
  gboolean pass_fd_list;
};

struct InterfaceEntry {
  GDBusInterfaceInfo parent_struct;
  const gchar *hyphenated_name;
};

inline constexpr const char kHyphenatedName[] = "policy-kit-kelvane";

// The description's head; the same record policy_kit_kelvane_interface_info returns.
const InterfaceEntry &interface_entry() noexcept;

}  // namespace kelvane
