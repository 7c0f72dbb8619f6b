// Arrays of tuples of strings (a{ss}, a(sss)) written straight into
// GVariant's serialised form: one block of the body's size, where
// GVariantBuilder makes a tree of a few hundred bytes per entry first and
// then copies it, several times the body at the peak.
#pragma once

#include <glib.h>

#include <array>
#include <cstring>
#include <string_view>

#include "glib_ptr.h"

namespace kelvane::service {

namespace string_tuples {

// A container's framing offsets take the fewest bytes (1, 2, 4 or 8) that
// can address the container with them.
inline gsize offset_width(gsize content, gsize offsets) {
  if (content + offsets <= G_MAXUINT8) return 1;
  if (content + 2 * offsets <= G_MAXUINT16) return 2;
  if (content + 4 * offsets <= G_MAXUINT32) return 4;
  return 8;
}

inline void write_offset(guchar *at, gsize value, gsize width) {
  for (gsize i = 0; i < width; i++) at[i] = static_cast<guchar>(value >> (8 * i));
}

template <gsize N>
gsize tuple_size(const std::array<std::string_view, N> &fields) {
  gsize content = 0;
  for (const std::string_view field : fields) content += field.size() + 1;
  return content + (N - 1) * offset_width(content, N - 1);
}

}  // namespace string_tuples

// The body (a(s…s)) or (a{ss}) of @type, of N strings per entry. @each
// calls its argument with a std::array of N string_views for every entry,
// the same entries in the same order each time it is called (twice).
template <gsize N, typename Each>
GRef<GVariant> serialise_string_tuples(const GVariantType *type, Each &&each) {
  using namespace string_tuples;
  gsize content = 0;
  gsize count = 0;
  each([&](const std::array<std::string_view, N> &fields) {
    content += tuple_size(fields);
    count++;
  });
  // The array: its elements one after the other, then the end of each.
  const gsize width = offset_width(content, count);
  const gsize size = content + width * count;
  auto *data = static_cast<guchar *>(g_malloc(size > 0 ? size : 1));
  gsize at = 0;
  gsize index = 0;
  each([&](const std::array<std::string_view, N> &fields) {
    const gsize start = at;
    std::array<gsize, N> ends{};
    for (gsize i = 0; i < N; i++) {
      std::memcpy(data + at, fields[i].data(), fields[i].size());
      at += fields[i].size();
      data[at++] = 0;
      ends[i] = at - start;
    }
    // A tuple ends with the ends of all its members but the last, the
    // last of them first.
    const gsize tuple_width = offset_width(at - start, N - 1);
    for (gsize i = N - 1; i-- > 0;) {
      write_offset(data + at, ends[i], tuple_width);
      at += tuple_width;
    }
    write_offset(data + content + width * index++, at, width);
  });
  auto bytes = adopt_ref(g_bytes_new_take(data, size));
  // A tuple whose one member is of variable size is that member as it is:
  // no framing offset follows the last member. Trusted: GLib's checks of
  // an untrusted array cost a walk of its offsets at every entry that
  // GDBus reads as it sends, and kelvaned_core_test holds this writer to
  // GVariantBuilder's bytes.
  return GRef<GVariant>(g_variant_new_from_bytes(type, bytes.get(), TRUE));
}

}  // namespace kelvane::service
