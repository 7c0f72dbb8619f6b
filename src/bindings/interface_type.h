// The handler signals of the interface type, as the skeleton emits them.
#pragma once

#include <glib-object.h>

#include "interface_description.h"

namespace kelvane {

// The id of the handler signal that serves @method (its handler_signal),
// kept when the interface type registered its signals. The interface type
// must be initialised, as it is once any class implementing it exists.
guint handler_signal_id(const MethodEntry &method) noexcept;

}  // namespace kelvane
