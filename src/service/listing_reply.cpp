#include "listing_reply.h"

#include <cstring>

namespace kelvane::service {
namespace {

constexpr gsize align(gsize offset, gsize alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

const char kStored[] = "stored";
const char kDefault[] = "default";

const char *origin(bool stored) { return stored ? kStored : kDefault; }

// On the wire an (sss) starts on an 8-byte boundary: each string is its
// length, bytes and NUL, the next one's length 4-aligned.
gsize wire_entry_end(gsize name, gsize value, gsize origin_length) {
  return align(align(4 + name + 1, 4) + 4 + value + 1, 4) + 4 + origin_length + 1;
}

// GVariant's serialised form: a container's framing offsets take the
// fewest bytes (1, 2, 4 or 8) that can address the container with them.
gsize offset_width(gsize content, gsize offsets) {
  if (content + offsets <= G_MAXUINT8) return 1;
  if (content + 2 * offsets <= G_MAXUINT16) return 2;
  if (content + 4 * offsets <= G_MAXUINT32) return 4;
  return 8;
}

void write_offset(guchar *at, gsize value, gsize width) {
  for (gsize i = 0; i < width; i++) at[i] = static_cast<guchar>(value >> (8 * i));
}

// An (sss) in GVariant's form: the three strings with their NULs, then
// the ends of the first two, the second's first.
gsize tuple_size(gsize name, gsize value, gsize origin_length) {
  const gsize content = name + 1 + value + 1 + origin_length + 1;
  return content + 2 * offset_width(content, 2);
}

}  // namespace

gsize ListingReply::body_size(const std::string &prefix, const std::set<std::string> &hidden) const {
  // The array's length, padded to the first entry's 8-byte boundary.
  gsize size = 8;
  gsize last_end = 0;
  bool any = false;
  store_.for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &value, bool stored) {
    if (!hidden.empty() && hidden.count(name.str()) != 0) return;
    if (any) size += align(last_end, 8);
    last_end = wire_entry_end(name.size(), value.size(), std::strlen(origin(stored)));
    any = true;
  });
  return size + last_end;
}

GRef<GVariant> ListingReply::body(const std::string &prefix, const std::set<std::string> &hidden,
                                  guint64 generation) {
  if (kept_ && kept_generation_ == generation && kept_prefix_ == prefix && kept_hidden_ == hidden) return kept_;
  kept_ = nullptr;
  auto visible = [&](const StoreText &name) { return hidden.empty() || hidden.count(name.str()) == 0; };
  gsize content = 0;
  gsize count = 0;
  store_.for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &value, bool stored) {
    if (!visible(name)) return;
    content += tuple_size(name.size(), value.size(), std::strlen(origin(stored)));
    count++;
  });
  // The array: its elements one after the other, then the end of each.
  const gsize width = offset_width(content, count);
  const gsize size = content + width * count;
  auto *data = static_cast<guchar *>(g_malloc(size > 0 ? size : 1));
  gsize at = 0;
  gsize index = 0;
  store_.for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &value, bool stored) {
    if (!visible(name)) return;
    const char *from = origin(stored);
    const gsize origin_length = std::strlen(from);
    const gsize start = at;
    const gsize tuple_content = name.size() + 1 + value.size() + 1 + origin_length + 1;
    const gsize tuple_width = offset_width(tuple_content, 2);
    std::memcpy(data + at, name.data(), name.size());
    at += name.size();
    data[at++] = 0;
    const gsize name_end = at - start;
    std::memcpy(data + at, value.data(), value.size());
    at += value.size();
    data[at++] = 0;
    const gsize value_end = at - start;
    std::memcpy(data + at, from, origin_length + 1);
    at += origin_length + 1;
    write_offset(data + at, value_end, tuple_width);
    at += tuple_width;
    write_offset(data + at, name_end, tuple_width);
    at += tuple_width;
    write_offset(data + content + width * index++, at, width);
  });
  auto bytes = adopt_ref(g_bytes_new_take(data, size));
  // A tuple whose one member is of variable size is that member as it
  // is: no framing offset follows the last member. Not trusted, so that
  // GLib checks the form as it reads it.
  kept_ = GRef<GVariant>(g_variant_new_from_bytes(G_VARIANT_TYPE("(a(sss))"), bytes.get(), FALSE));
  kept_prefix_ = prefix;
  kept_hidden_ = hidden;
  kept_generation_ = generation;
  return kept_;
}

}  // namespace kelvane::service
