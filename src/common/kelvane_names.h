// The names and limits every part of the system agrees on: the library,
// kelvaned, kelvanectl, the tests and the benchmarks.
#pragma once

#include <glib.h>

namespace kelvane {

// The D-Bus interface; the service's well-known bus name is the same string.
inline constexpr const char kInterfaceName[] = "com.zolt.PolicyKitKelvane";
inline constexpr const char kBusName[] = "com.zolt.PolicyKitKelvane";
inline constexpr const char kObjectPath[] = "/com/zolt/PolicyKitKelvane";
// kelvaned's own interface on the same object: atomic change sets, listing
// with origins, and the Changed signal. Versioned in its name, so that an
// incompatible successor can sit next to it.
inline constexpr const char kStoreInterfaceName[] = "com.zolt.PolicyKitKelvane.Store1";
inline constexpr const char kChangedSignal[] = "Changed";
// The one group of a store, defaults or dump file.
inline constexpr const char kStoreGroup[] = "parameters";
// Where kelvaned exports its object manager.
inline constexpr const char kManagerPath[] = "/com/zolt";

// The error a GetParameter for an unknown name is answered with.
inline constexpr const char kUnknownParameterError[] = "com.zolt.PolicyKitKelvane.Error.UnknownParameter";

// The system bus's default max_message_size: a larger message makes
// dbus-daemon drop the sender's connection.
inline constexpr gsize kMaxMessageSize = 33554432;

}  // namespace kelvane
