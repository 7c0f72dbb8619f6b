#include "message_limits.h"

#include <cstring>

namespace kelvane {
namespace {

constexpr gsize align(gsize offset, gsize alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

// The wire alignment of a value of @type.
gsize alignment_of(const GVariantType *type) {
  switch (g_variant_type_peek_string(type)[0]) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:  // y, g, v
      return 1;
  }
}

// The wire size of a fixed-size basic type (a boolean takes 4 bytes on the
// wire, 1 in a GVariant), or 0 for any other type.
gsize fixed_wire_size(const GVariantType *type) {
  switch (g_variant_type_peek_string(type)[0]) {
    case 'y':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
      return 4;
    case 'x':
    case 't':
    case 'd':
      return 8;
    default:
      return 0;
  }
}

// The end offset of @value marshalled from @offset, by the D-Bus
// marshalling rules. Strings are measured as GIO writes them: an invalid
// string from untrusted data goes out as "".
gsize marshal_end(GVariant *value, gsize offset) {
  const GVariantType *type = g_variant_get_type(value);
  if (const gsize fixed = fixed_wire_size(type); fixed != 0) return align(offset, fixed) + fixed;
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH: {
      gsize length = 0;
      g_variant_get_string(value, &length);
      return align(offset, 4) + 4 + length + 1;
    }
    case G_VARIANT_CLASS_SIGNATURE: {
      gsize length = 0;
      g_variant_get_string(value, &length);
      return offset + 1 + length + 1;
    }
    case G_VARIANT_CLASS_VARIANT: {
      GVariant *child = g_variant_get_variant(value);
      const gsize end = marshal_end(child, offset + 1 + std::strlen(g_variant_get_type_string(child)) + 1);
      g_variant_unref(child);
      return end;
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType *element = g_variant_type_element(type);
      // The padding to the first element's alignment is there even when
      // the array is empty.
      offset = align(align(offset, 4) + 4, alignment_of(element));
      const gsize n = g_variant_n_children(value);
      if (const gsize fixed = fixed_wire_size(element); fixed != 0) return offset + n * fixed;
      for (gsize i = 0; i < n; i++) {
        GVariant *child = g_variant_get_child_value(value, i);
        offset = marshal_end(child, offset);
        g_variant_unref(child);
      }
      return offset;
    }
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY: {
      offset = align(offset, 8);
      const gsize n = g_variant_n_children(value);
      for (gsize i = 0; i < n; i++) {
        GVariant *child = g_variant_get_child_value(value, i);
        offset = marshal_end(child, offset);
        g_variant_unref(child);
      }
      return offset;
    }
    default:
      // A maybe has no wire form; GIO refuses to send it. Its own size is
      // as good a measure as any.
      return offset + g_variant_get_size(value);
  }
}

// A header field starts 8-aligned: a code byte, the one-letter signature of
// its variant (3 bytes), then the value.
constexpr gsize kFieldLead = 4;

gsize string_field(const gchar *value) {
  return value != nullptr ? align(kFieldLead + 4 + std::strlen(value) + 1, 8) : 0;
}

}  // namespace

gsize body_size(GVariant *body) noexcept { return body != nullptr ? marshal_end(body, 0) : 0; }

gsize message_size(const MessageFields &fields, GVariant *body) noexcept {
  // Byte order, type, flags, version, body length, serial and the length
  // of the header field array.
  gsize header = 16;
  header += string_field(fields.path) + string_field(fields.interface) + string_field(fields.member) +
            string_field(fields.destination) + string_field(fields.sender);
  if (fields.reply_serial) header += align(kFieldLead + 4, 8);
  if (body != nullptr) {
    // The signature of the body's tuple without its parentheses.
    const gsize signature_length = std::strlen(g_variant_get_type_string(body)) - 2;
    header += align(kFieldLead + 1 + signature_length + 1, 8);
  }
  return header + body_size(body);
}

}  // namespace kelvane
