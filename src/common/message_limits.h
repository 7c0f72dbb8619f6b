// Size limits of D-Bus messages.
//
// A message larger than the bus's max_message_size makes dbus-daemon drop
// the sender's connection; for GIO's shared bus connection that ends the
// whole process (exit-on-close). Calls and replies are measured before they
// are sent, exactly as they will be marshalled, and refused when they would
// not fit.
#pragma once

#include <gio/gio.h>

#include "kelvane_names.h"

namespace kelvane {

// The string-valued header fields of a message; NULL for a field the
// message does not carry. The bus adds the sender on the way, after it has
// checked the size, so a message is checked without it.
struct MessageFields {
  const gchar *path = nullptr;
  const gchar *interface = nullptr;
  const gchar *member = nullptr;
  const gchar *destination = nullptr;
  const gchar *sender = nullptr;
  bool reply_serial = false;
};

// The marshalled size of a message with @fields and @body (NULL for none),
// header, padding and body signature included.
gsize message_size(const MessageFields &fields, GVariant *body) noexcept;

// Whether that message takes at most @limit bytes. When it does not, its
// exact size is stored in @size. Cheaper than message_size() for a message
// well within the limit: arrays of strings are bounded from the size
// GVariant keeps for them instead of being walked string by string.
bool message_fits(const MessageFields &fields, GVariant *body, gsize limit, gsize *size) noexcept;

// The marshalled size of @body alone, as it follows an 8-aligned header.
gsize body_size(GVariant *body) noexcept;

}  // namespace kelvane
