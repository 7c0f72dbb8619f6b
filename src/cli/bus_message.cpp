/*
 * Converts values recursively in both directions between GVariant trees and the body of an sd-bus
 * message. Writing starts in append_variant, which hands each child of the argument tuple to
 * append_value; that calls itself for whatever a container holds. Reading starts in read_variant,
 * where read_values loops over the values at one level and read_value goes back to it for each
 * container it enters. The message keeps the position in both directions, so containers must be
 * entered and left in strict pairs. The first negative errno ends the whole walk and is passed up
 * unchanged.
 */
#include "bus_message.h"

#include <string>

namespace kelvane::cli {
namespace {

// Basic types are written and returned from the first switch. Containers fall through it, are
// opened with the signature of their contents, filled by recursion and closed again.
int append_value(sd_bus_message *message, GVariant *value) {
  const GVariantType *type = g_variant_get_type(value);
  const char type_char = g_variant_type_peek_string(type)[0];
  switch (type_char) {
    case 'y': {
      const guint8 v = g_variant_get_byte(value);
      return sd_bus_message_append_basic(message, 'y', &v);
    }
    case 'b': {
      // sd-bus reads a boolean through a pointer to int, so a narrower bool must not be passed
      // here.
      const int v = g_variant_get_boolean(value) ? 1 : 0;
      return sd_bus_message_append_basic(message, 'b', &v);
    }
    case 'n': {
      const gint16 v = g_variant_get_int16(value);
      return sd_bus_message_append_basic(message, 'n', &v);
    }
    case 'q': {
      const guint16 v = g_variant_get_uint16(value);
      return sd_bus_message_append_basic(message, 'q', &v);
    }
    case 'i': {
      const gint32 v = g_variant_get_int32(value);
      return sd_bus_message_append_basic(message, 'i', &v);
    }
    case 'u': {
      const guint32 v = g_variant_get_uint32(value);
      return sd_bus_message_append_basic(message, 'u', &v);
    }
    case 'x': {
      const gint64 v = g_variant_get_int64(value);
      return sd_bus_message_append_basic(message, 'x', &v);
    }
    case 't': {
      const guint64 v = g_variant_get_uint64(value);
      return sd_bus_message_append_basic(message, 't', &v);
    }
    case 'd': {
      const double v = g_variant_get_double(value);
      return sd_bus_message_append_basic(message, 'd', &v);
    }
    // For the string types sd-bus takes the character pointer itself, not the address of a
    // variable as for the numbers above.
    case 's':
    case 'o':
    case 'g':
      return sd_bus_message_append_basic(message, type_char, g_variant_get_string(value, nullptr));
    case 'h':
      // kelvanectl passes no descriptors; a handle has no meaning without one.
      return -EINVAL;
    default:
      break;
  }
  // sd-bus wants a container as its kind plus the signature of what is inside, without the
  // enclosing characters, so each branch strips them from the GVariant type.
  char container = 0;
  std::string contents;
  if (g_variant_type_is_variant(type)) {
    // The type string of a variant is just "v", so the contents have to come from the value
    // inside: a variant holding an int32 gives "i". The loop below then finds that value as the
    // only child.
    container = SD_BUS_TYPE_VARIANT;
    GRef<GVariant> inner = adopt_ref(g_variant_get_variant(value));
    contents = g_variant_get_type_string(inner.get());
  } else if (g_variant_type_is_array(type) || g_variant_type_is_maybe(type)) {
    if (g_variant_type_is_maybe(type)) return -EINVAL;  // not a D-Bus type
    container = SD_BUS_TYPE_ARRAY;
    // Dropping the leading "a" leaves the element type: "a{ss}" gives "{ss}". An empty array has
    // its element type too, so it is written correctly although the loop adds nothing.
    contents = g_variant_type_peek_string(type) + 1;
  } else if (g_variant_type_is_dict_entry(type)) {
    container = SD_BUS_TYPE_DICT_ENTRY;
    const std::string whole = g_variant_get_type_string(value);
    // Removes the braces: "{sv}" has 4 characters, so substr(1, 2) gives "sv".
    contents = whole.substr(1, whole.size() - 2);
  } else if (g_variant_type_is_tuple(type)) {
    container = SD_BUS_TYPE_STRUCT;
    const std::string whole = g_variant_get_type_string(value);
    contents = whole.substr(1, whole.size() - 2);
  } else {
    return -EINVAL;
  }
  // A failure further down returns with this container still open, so a message that failed
  // halfway cannot be sent.
  int r = sd_bus_message_open_container(message, container, contents.c_str());
  if (r < 0) return r;
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; i++) {
    GRef<GVariant> child = adopt_ref(g_variant_get_child_value(value, i));
    r = append_value(message, child.get());
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(message);
}

// Reads the values at the message's position until the end of the current
// container, adding each to @builder.
int read_values(sd_bus_message *message, GVariantBuilder *builder);

// Reads one value, whose type and contents the caller has just peeked, and adds it to the builder.
// The first switch fetches basic values, the second wraps them; container types pass through both
// and are rebuilt below.
int read_value(sd_bus_message *message, char type, const char *contents, GVariantBuilder *builder) {
  // sd-bus writes as many bytes as the type needs to the one address, so the member read
  // afterwards must match the type. For strings it stores a pointer into the message, which the
  // GVariant constructors copy.
  union {
    guint8 y;
    int b;
    gint16 n;
    guint16 q;
    gint32 i;
    guint32 u;
    gint64 x;
    guint64 t;
    double d;
    const char *s;
  } v{};
  int r = 0;
  switch (type) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'h':
      r = sd_bus_message_read_basic(message, type, &v);
      if (r < 0) return r;
      break;
    default:
      break;
  }
  switch (type) {
    case 'y':
      g_variant_builder_add_value(builder, g_variant_new_byte(v.y));
      return 0;
    case 'b':
      g_variant_builder_add_value(builder, g_variant_new_boolean(v.b != 0));
      return 0;
    case 'n':
      g_variant_builder_add_value(builder, g_variant_new_int16(v.n));
      return 0;
    case 'q':
      g_variant_builder_add_value(builder, g_variant_new_uint16(v.q));
      return 0;
    case 'i':
      g_variant_builder_add_value(builder, g_variant_new_int32(v.i));
      return 0;
    case 'u':
      g_variant_builder_add_value(builder, g_variant_new_uint32(v.u));
      return 0;
    case 'h':
      // The descriptor stays with the message; its index is all a
      // GVariant can hold, and kelvanectl expects none.
      g_variant_builder_add_value(builder, g_variant_new_handle(-1));
      return 0;
    case 'x':
      g_variant_builder_add_value(builder, g_variant_new_int64(v.x));
      return 0;
    case 't':
      g_variant_builder_add_value(builder, g_variant_new_uint64(v.t));
      return 0;
    case 'd':
      g_variant_builder_add_value(builder, g_variant_new_double(v.d));
      return 0;
    case 's':
      g_variant_builder_add_value(builder, g_variant_new_string(v.s));
      return 0;
    case 'o':
      g_variant_builder_add_value(builder, g_variant_new_object_path(v.s));
      return 0;
    case 'g':
      g_variant_builder_add_value(builder, g_variant_new_signature(v.s));
      return 0;
    default:
      break;
  }
  // The inverse of the stripping in append_value: an array with contents "{ss}" becomes "a{ss}"
  // again. The builder needs this full type because an array without elements gives it nothing to
  // infer one from.
  std::string type_string;
  if (type == SD_BUS_TYPE_ARRAY)
    type_string = std::string("a") + contents;
  else if (type == SD_BUS_TYPE_VARIANT)
    type_string = "v";
  else if (type == SD_BUS_TYPE_STRUCT)
    type_string = std::string("(") + contents + ")";
  else if (type == SD_BUS_TYPE_DICT_ENTRY)
    type_string = std::string("{") + contents + "}";
  else
    return -EBADMSG;
  // The message owns the string behind contents; the copy does not depend on it.
  const std::string inner_contents = contents;
  r = sd_bus_message_enter_container(message, type, inner_contents.c_str());
  if (r < 0) return r;
  GVariantBuilder inner;
  if (type == SD_BUS_TYPE_VARIANT) {
    // A variant holds exactly one value of the type it names.
    g_variant_builder_init(&inner, G_VARIANT_TYPE_TUPLE);
  } else {
    g_variant_builder_init(&inner, G_VARIANT_TYPE(type_string.c_str()));
  }
  // Returns 0 once everything in this container has been consumed, which leaving it requires.
  r = read_values(message, &inner);
  if (r < 0) {
    // A builder that is given up must be cleared, or the children collected so far would leak.
    g_variant_builder_clear(&inner);
    return r;
  }
  // Moves the position behind the container, so that the caller's loop goes on with the next value
  // beside it.
  r = sd_bus_message_exit_container(message);
  if (r < 0) {
    g_variant_builder_clear(&inner);
    return r;
  }
  GVariant *built = g_variant_builder_end(&inner);
  // Unwraps the helper tuple: a variant holding "x" was collected as ('x',), and its child 0 is
  // wrapped again as <'x'>. The tuple is released at the end of this block, while the new variant
  // keeps its own reference to the child.
  if (type == SD_BUS_TYPE_VARIANT) {
    GRef<GVariant> tuple(built);
    if (g_variant_n_children(tuple.get()) != 1) return -EBADMSG;
    GRef<GVariant> child = adopt_ref(g_variant_get_child_value(tuple.get(), 0));
    g_variant_builder_add_value(builder, g_variant_new_variant(child.get()));
    return 0;
  }
  // The value is still floating, and the outer builder takes it over.
  g_variant_builder_add_value(builder, built);
  return 0;
}

// A peek result of 0 means the end of the current container, or of the body at the outermost
// level; that is the only successful way out of the loop.
int read_values(sd_bus_message *message, GVariantBuilder *builder) {
  for (;;) {
    char type = 0;
    const char *contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r < 0) return r;
    if (r == 0) return 0;
    r = read_value(message, type, contents, builder);
    if (r < 0) return r;
  }
}

}  // namespace

// The children are appended without opening a struct, because a D-Bus body is a bare sequence: a
// tuple of type "(ss)" gives the signature "ss". Ownership is taken before the type check, so a
// floating value is also released when it is refused.
int append_variant(sd_bus_message *message, GVariant *arguments) {
  if (arguments == nullptr) return 0;
  GRef<GVariant> owner(arguments);  // sinks a floating reference
  if (!g_variant_is_of_type(arguments, G_VARIANT_TYPE_TUPLE)) return -EINVAL;
  const gsize n = g_variant_n_children(arguments);
  for (gsize i = 0; i < n; i++) {
    GRef<GVariant> child = adopt_ref(g_variant_get_child_value(arguments, i));
    const int r = append_value(message, child.get());
    if (r < 0) return r;
  }
  return 0;
}

// The body is collected in a tuple of unspecified type that takes its type from the values found,
// so an empty body gives "()" and not NULL. The error is written on failure only; a caller that
// looks at it without checking the result must set it beforehand.
GRef<GVariant> read_variant(sd_bus_message *message, int *error_out) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  const int r = read_values(message, &builder);
  if (r < 0) {
    g_variant_builder_clear(&builder);
    *error_out = r;
    return {};
  }
  return GRef<GVariant>(g_variant_builder_end(&builder));
}

}  // namespace kelvane::cli
