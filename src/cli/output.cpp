#include "output.h"

#include <glib.h>

#include <set>

namespace kelvane::cli {
namespace {

// Characters that must never reach the output as they are: the C0
// controls, DEL, the C1 controls and the Unicode line and paragraph
// separators. Any of them can break a line for some reader (Python's
// splitlines() breaks at \v, \f, U+001C–U+001E, U+0085, U+2028 and U+2029),
// drive a terminal (ESC, CSI) or, unescaped, make a JSON string invalid.
bool is_control(gunichar c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

void append_escape(std::string &out, const char *format, gunichar c) {
  char buffer[8];
  g_snprintf(buffer, sizeof buffer, format, c);
  out += buffer;
}

// Walks the UTF-8 characters of @text (which D-Bus guarantees to be valid
// UTF-8 without NUL) and hands each to @append with its bytes.
template <typename Append>
void for_each_char(const std::string &text, Append append) {
  for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p))
    append(g_utf8_get_char(p), std::string_view(p, g_utf8_next_char(p) - p));
}

// @text as a JSON string literal. Every control character is escaped, so
// that the output is valid JSON for every parser and stays on its lines.
void append_json_string(std::string &out, const std::string &text) {
  out += '"';
  for_each_char(text, [&out](gunichar c, std::string_view bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (is_control(c))
          append_escape(out, "\\u%04x", c);
        else
          out += bytes;
    }
  });
  out += '"';
}

}  // namespace

std::string escape_value(const std::string &value) {
  std::string escaped;
  escaped.reserve(value.size());
  for_each_char(value, [&escaped](gunichar c, std::string_view bytes) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        // One byte below U+0080 is written as that byte, a character
        // beyond as its code point, so that every escape reads back to
        // one character.
        if (!is_control(c))
          escaped += bytes;
        else if (c < 0x80)
          append_escape(escaped, "\\x%02x", c);
        else
          append_escape(escaped, "\\u%04x", c);
    }
  });
  return escaped;
}

std::string format_lines(const Parameters &parameters) {
  std::string text;
  // The service's names hold none of these characters; a name that does
  // (from another service given with --dest) is escaped all the same.
  for (const auto &[name, value] : parameters) text += escape_value(name) + "=" + escape_value(value) + "\n";
  return text;
}

std::string format_json(const Parameters &parameters) {
  std::string text = "{";
  std::set<std::string> seen;
  for (const auto &[name, value] : parameters) {
    if (!seen.insert(name).second) continue;
    text += seen.size() == 1 ? "\n  " : ",\n  ";
    append_json_string(text, name);
    text += " : ";
    append_json_string(text, value);
  }
  text += seen.empty() ? "}\n" : "\n}\n";
  return text;
}

}  // namespace kelvane::cli

namespace kelvane::cli {

std::string json_string(const std::string &text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string format_origin_lines(const std::vector<ListedParameter> &parameters) {
  std::string text;
  for (const auto &parameter : parameters)
    text +=
        parameter.origin + " " + escape_value(parameter.name) + "=" + escape_value(parameter.value) + "\n";
  return text;
}

std::string format_origin_json(const std::vector<ListedParameter> &parameters) {
  std::string text = "{";
  for (const auto &parameter : parameters) {
    text += text.size() == 1 ? "\n  " : ",\n  ";
    append_json_string(text, parameter.name);
    text += " : {\"value\" : ";
    append_json_string(text, parameter.value);
    text += ", \"origin\" : ";
    append_json_string(text, parameter.origin);
    text += "}";
  }
  text += parameters.empty() ? "}\n" : "\n}\n";
  return text;
}

}  // namespace kelvane::cli
