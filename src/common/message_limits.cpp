#include "message_limits.h"

#include <cstring>

#include "glib_ptr.h"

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
  // Each of them takes as many bytes as it is aligned to.
  const gchar code = g_variant_type_peek_string(type)[0];
  return code != '\0' && std::strchr("ynqbiuhxtd", code) != nullptr ? alignment_of(type) : 0;
}

// The end offset of the children of @value marshalled one after the other
// from @offset, each measured by @measure(child, where the last one ended):
// the one walk of a container's children for both measures below.
template <typename Measure>
gsize children_end(GVariant *value, gsize offset, Measure measure) {
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; i++) {
    auto child = adopt_ref(g_variant_get_child_value(value, i));
    offset = measure(child.get(), offset);
  }
  return offset;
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
      auto child = adopt_ref(g_variant_get_variant(value));
      return marshal_end(child.get(), offset + 1 + std::strlen(g_variant_get_type_string(child.get())) + 1);
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType *element = g_variant_type_element(type);
      // The padding to the first element's alignment is there even when
      // the array is empty.
      offset = align(align(offset, 4) + 4, alignment_of(element));
      if (const gsize fixed = fixed_wire_size(element); fixed != 0)
        return offset + g_variant_n_children(value) * fixed;
      return children_end(value, offset, marshal_end);
    }
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY: {
      return children_end(value, align(offset, 8), marshal_end);
    }
    default:
      // A maybe has no wire form; GIO refuses to send it. Its own size is
      // as good a measure as any.
      return offset + g_variant_get_size(value);
  }
}

// The size of the offsets in a GVariant container of @size bytes.
gsize offset_size(gsize size) {
  if (size > G_MAXUINT32) return 8;
  if (size > G_MAXUINT16) return 4;
  if (size > G_MAXUINT8) return 2;
  return size > 0 ? 1 : 0;
}

// An upper bound for marshal_end(). In normal form an array of strings is
// its strings, each with its NUL, then one offset per string, so their
// total length follows from the array's size, which GVariant computes
// without visiting each string through the API; only the padding before
// each string (at most 3 bytes) is left unknown.
gsize marshal_end_bound(GVariant *value, gsize offset) {
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_ARRAY: {
      const gchar element = g_variant_type_peek_string(g_variant_type_element(g_variant_get_type(value)))[0];
      const gsize n = g_variant_n_children(value);
      if ((element != 's' && element != 'o') || n == 0 || !g_variant_is_normal_form(value))
        return marshal_end(value, offset);
      const gsize size = g_variant_get_size(value);
      const gsize strings = size - n * offset_size(size);
      return align(offset, 4) + 4 + 4 * n + strings + 3 * (n - 1);
    }
    case G_VARIANT_CLASS_TUPLE: {
      return children_end(value, align(offset, 8), marshal_end_bound);
    }
    default:
      return marshal_end(value, offset);
  }
}

// A header field starts 8-aligned: a code byte, the one-letter signature of
// its variant (3 bytes), then the value.
constexpr gsize kFieldLead = 4;

gsize string_field(const gchar *value) {
  return value != nullptr ? align(kFieldLead + 4 + std::strlen(value) + 1, 8) : 0;
}

gsize header_size(const MessageFields &fields, GVariant *body) {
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
  return header;
}

}  // namespace

gsize body_size(GVariant *body) noexcept { return body != nullptr ? marshal_end(body, 0) : 0; }

gsize message_size(const MessageFields &fields, GVariant *body) noexcept {
  return header_size(fields, body) + body_size(body);
}

bool message_fits(const MessageFields &fields, GVariant *body, gsize limit, gsize *size) noexcept {
  const gsize header = header_size(fields, body);
  if (header + (body != nullptr ? marshal_end_bound(body, 0) : 0) <= limit) return true;
  const gsize exact = header + body_size(body);
  if (exact <= limit) return true;
  *size = exact;
  return false;
}

}  // namespace kelvane
