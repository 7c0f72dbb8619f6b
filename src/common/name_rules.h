// What makes a parameter name and a parameter value acceptable.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr gsize kMaxNameLength = 255;
inline constexpr gsize kDefaultMaxValueSize = 65536;

// Returns why @name is not a valid parameter name, or nothing when it is.
// A valid name is 1 to 255 bytes of A-Z a-z 0-9 _ . - : / and starts with a
// letter or a digit; such a name is also a valid key-file key.
std::optional<std::string> check_name(std::string_view name);

// Returns why a value of @value_size bytes for the parameter @name is
// refused, or nothing when it is accepted.
std::optional<std::string> check_value_size(std::string_view name, gsize value_size, gsize max_value_size);

// Returns why @value for the parameter @name is refused, or nothing when it
// is accepted: too large, or starting with a character that the store file
// cannot keep there (a form feed: the key-file format has no escape for
// it, and its reader drops blanks before a value).
std::optional<std::string> check_value(std::string_view name, std::string_view value, gsize max_value_size);

// @name as it may appear in a message or a log line: unchanged when it is a
// valid name, otherwise escaped and cut to at most kMaxNameLength bytes, so
// that a caller's junk cannot forge log lines or swell replies.
std::string display_name(std::string_view name);

}  // namespace kelvane
