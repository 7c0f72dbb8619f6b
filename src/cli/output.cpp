#include "output.h"

#include <glib.h>

#include <set>

namespace kelvane::cli {

std::string escape_value(const std::string &value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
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
        escaped += c;
    }
  }
  return escaped;
}

std::string format_lines(const Parameters &parameters) {
  std::string text;
  for (const auto &[name, value] : parameters) text += name + "=" + escape_value(value) + "\n";
  return text;
}

namespace {

void append_unicode_escape(std::string &out, gunichar c) {
  char buffer[8];
  g_snprintf(buffer, sizeof buffer, "\\u%04x", c);
  out += buffer;
}

// @text as a JSON string literal. Every control character (C0, DEL and C1)
// and the Unicode line and paragraph separators are escaped, so that the
// output is valid JSON for every parser and stays on its lines.
void append_json_string(std::string &out, const std::string &text) {
  out += '"';
  for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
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
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
          append_unicode_escape(out, c);
        else
          out.append(p, g_utf8_next_char(p) - p);
    }
  }
  out += '"';
}

}  // namespace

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
