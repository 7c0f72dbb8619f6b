#include "listing_reply.h"

#include <array>
#include <cstring>

#include "string_tuples.h"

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
  if (kept_ && kept_generation_ == generation && kept_prefix_ == prefix && kept_hidden_ == hidden)
    return kept_;
  kept_ = nullptr;
  kept_ = serialise_string_tuples<3>(G_VARIANT_TYPE("(a(sss))"), [&](auto &&add) {
    store_.for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &value, bool stored) {
      if (hidden.empty() || hidden.count(name.str()) == 0)
        add(std::array<std::string_view, 3>{name, value, origin(stored)});
    });
  });
  kept_prefix_ = prefix;
  kept_hidden_ = hidden;
  kept_generation_ = generation;
  return kept_;
}

}  // namespace kelvane::service
