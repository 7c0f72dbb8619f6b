/*
 * Judges parameter names and values and renders names fit for messages. The checks return the
 * reason for a refusal, so an empty optional means accepted and a filled one means refused. Both
 * value checks quote the name through display_name(), which itself relies on check_name() to let
 * valid names through unchanged.
 */
#include "name_rules.h"

#include "glib_ptr.h"

namespace kelvane {
namespace {

bool is_name_start(char c) { return g_ascii_isalnum(c); }

bool is_name_char(char c) {
  return g_ascii_isalnum(c) || c == '_' || c == '.' || c == '-' || c == ':' || c == '/';
}

std::string escape(std::string_view text) {
  std::string plain(text);
  GUniquePtr<char> escaped(g_strescape(plain.c_str(), nullptr));
  return escaped.get();
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty()) return std::string("The parameter name is empty");
  // Tested before the bytes are, so the messages below quote at most kMaxNameLength bytes of
  // input.
  if (name.size() > kMaxNameLength)
    return "The parameter name is " + std::to_string(name.size()) + " bytes long; at most " +
           std::to_string(kMaxNameLength) + " bytes are allowed";
  for (char c : name) {
    if (!is_name_char(c))
      return "The parameter name “" + escape(name) + "” contains “" + escape(std::string_view(&c, 1)) +
             "”; only A-Z a-z 0-9 _ . - : / are allowed";
  }
  if (!is_name_start(name.front()))
    return "The parameter name “" + std::string(name) + "” does not start with a letter or a digit";
  return std::nullopt;
}

std::optional<std::string> check_value_size(std::string_view name, gsize value_size, gsize max_value_size) {
  if (value_size <= max_value_size) return std::nullopt;
  return "The value for “" + display_name(name) + "” is " + std::to_string(value_size) +
         " bytes long; at most " + std::to_string(max_value_size) + " bytes are allowed";
}

std::optional<std::string> check_value(std::string_view name, std::string_view value, gsize max_value_size) {
  if (auto why = check_value_size(name, value.size(), max_value_size)) return why;
  if (value.empty() || value.front() != '\f') return std::nullopt;
  return "The value for “" + display_name(name) +
         "” starts with a form feed (\\f, U+000C), which the store file cannot keep at the start of a value";
}

std::string display_name(std::string_view name) {
  if (!check_name(name)) return std::string(name);
  // Escape byte by byte so that the cut never falls inside an escape.
  std::string shown;
  // A byte such as 0xC3 becomes the four characters \303, so 63 of them fill 252 bytes and the
  // 64th, which would make 256, ends the text with the ellipsis.
  for (gsize i = 0; i < name.size(); i++) {
    std::string piece = escape(name.substr(i, 1));
    // g_strescape() reads a C string and sees nothing in a lone NUL, which would vanish from the
    // text without this.
    if (name[i] == '\0') piece = "\\000";
    if (shown.size() + piece.size() > kMaxNameLength) return shown + "…";
    shown += piece;
  }
  return shown;
}

}  // namespace kelvane
