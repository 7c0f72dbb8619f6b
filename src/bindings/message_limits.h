// Size limits of D-Bus messages.
//
// A message larger than the bus's max_message_size makes dbus-daemon drop
// the sender's connection; for GIO's shared bus connection that ends the
// whole process (exit-on-close). Calls and replies are measured before they
// are sent and refused when they would not fit.
#pragma once

#include <gio/gio.h>

#include <initializer_list>

namespace kelvane {

// The system bus's default max_message_size.
inline constexpr gsize kMaxMessageSize = 33554432;

// An upper bound for the header of a message that carries the given string
// header fields, plus the sender field and the reply serial that may be
// added to it.
gsize header_size_bound(std::initializer_list<const gchar *> fields) noexcept;

// The size of a message with a header of @header_bound bytes and @body.
gsize message_size(gsize header_bound, GVariant *body) noexcept;

}  // namespace kelvane
