#include "message_limits.h"

#include <cstring>

namespace kelvane {
namespace {

// A header field is a code byte, a one-letter signature, a 4-byte length,
// the string and its NUL, aligned to 8 bytes: at most 16 bytes more than the
// string itself.
constexpr gsize kFieldOverhead = 16;
constexpr gsize kFixedHeader = 16;
// Unique names are at most 255 bytes; the bus adds the sender field.
constexpr gsize kSenderBound = kFieldOverhead + 255;
// Reply serial or UNIX_FDS: a code, a signature and a 4-byte value, aligned.
constexpr gsize kIntegerField = 16;
// The body signature field.
constexpr gsize kSignatureBound = kFieldOverhead + 255;

}  // namespace

gsize header_size_bound(std::initializer_list<const gchar *> fields) noexcept {
  gsize total = kFixedHeader + kSenderBound + kSignatureBound + 2 * kIntegerField;
  for (const gchar *field : fields) total += kFieldOverhead + (field != nullptr ? std::strlen(field) : 0);
  return total;
}

gsize message_size(gsize header_bound, GVariant *body) noexcept {
  return header_bound + (body != nullptr ? g_variant_get_size(body) : 0);
}

}  // namespace kelvane
