/*
 * Holds the text rules of the key file format for reading and writing. On the reading side, UTF-8
 * and headers are checked and escapes undone, with bad input reported through the return value;
 * only fail() and fail_encoding() throw ParseError. On the writing side, append_entry() builds a
 * line whose value unescape() turns back into the original. Nothing is kept between calls.
 */
#include "key_file.h"

#include <cstdint>

namespace kelvane::key_file {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    // Most of a store is ASCII: take it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A byte of 0x80 or more leaves its top bit in the masked word. The code below then steps
      // through single characters, and the word loop resumes after each one. The word is filled by
      // memcpy because p may be unaligned.
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // would otherwise be read past it.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Well-formed bits can still be invalid: C0 AF decodes to 0x2F, below the 0x80 that two bytes
    // must reach; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last
    // code point.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

namespace detail {

void fail(std::size_t line, ParseError::Fault fault) {
  switch (fault) {
    case ParseError::Fault::kNotUtf8:
      throw ParseError(line, fault, "the line is not valid UTF-8");
    case ParseError::Fault::kMalformedHeader:
      throw ParseError(line, fault, "the group header is malformed");
    case ParseError::Fault::kNotAPair:
    case ParseError::Fault::kEncoding:
      break;
  }
  throw ParseError(line, fault, "the line is neither a [group] header, a key=value pair nor a comment");
}

void fail_encoding(std::size_t line, std::string_view encoding) {
  std::string shown;
  // Only what a terminal shows as it is; the rest as \xNN.
  for (const char c : encoding) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown.append("\\x").push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 0xF]);
    }
  }
  throw ParseError(line, ParseError::Fault::kEncoding,
                   "the file's encoding is given as “" + shown + "”; only UTF-8 is read");
}

// Folds ASCII letters only, so the result does not depend on the locale; "UTF-8" matches, "UTF8"
// fails on its length.
bool names_utf8(std::string_view value) noexcept {
  constexpr std::string_view kUtf8 = "utf-8";
  if (value.size() != kUtf8.size()) return false;
  for (std::size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUtf8[i]) return false;
  }
  return true;
}

std::optional<std::string_view> header_group(std::string_view text) noexcept {
  // As GLib's parser reads a header: the name runs to the first "]", holds
  // no "[" and no control character, and only blanks and tabs may follow.
  const std::size_t close = text.find(']');
  // With "[" in front, a close of 1 means "[]", an empty name.
  if (text.empty() || text.front() != '[' || close == std::string_view::npos || close == 1)
    return std::nullopt;
  const std::string_view name = text.substr(1, close - 1);
  for (const char c : name)
    if (c == '[' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  for (const char c : text.substr(close + 1))
    if (c != ' ' && c != '\t') return std::nullopt;
  return name;
}

}  // namespace detail

namespace {

// Undoes the escapes of @raw into @out; with @items, each ";" that is
// not escaped ends an item there. False for an invalid escape.
bool unescape_into(std::string_view raw, std::string &out, std::vector<std::string> *items) {
  for (std::size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (items != nullptr && c == ';') {
      items->push_back(std::move(out));
      // A moved-from string has unspecified contents, so it is cleared before the next item is
      // collected.
      out.clear();
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == raw.size()) return false;
    switch (raw[i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case ';':
        // An escaped ";" is valid only in a list; in a plain value it makes the whole value
        // invalid.
        if (items == nullptr) return false;
        out.push_back(';');
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool unescape(std::string_view raw, std::string &out) {
  // A run without escapes, the common case, is copied in one step.
  while (!raw.empty()) {
    const std::size_t backslash = raw.find('\\');
    out.append(raw.substr(0, backslash));
    if (backslash == std::string_view::npos) return true;
    // Passes just the backslash and the character after it. A lone backslash at the end yields one
    // character and fails here, so remove_prefix() never goes past the end. On failure, out keeps
    // what was already appended.
    if (!unescape_into(raw.substr(backslash, 2), out, nullptr)) return false;
    raw.remove_prefix(backslash + 2);
  }
  return true;
}

std::optional<std::vector<std::string>> split_list(std::string_view raw) {
  std::vector<std::string> items;
  std::string item;
  if (!unescape_into(raw, item, &items)) return std::nullopt;
  // The last item needs no ";": "a;b" and "a;b;" both give a and b. An empty item counts only when
  // a ";" ends it, so "a;;b" has three items and an empty text none.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

void append_escaped(std::string &out, std::string_view value) {
  // Stays true until the first character that is not whitespace, so "  a b" becomes "\s\sa b". A
  // ";" is written as it is, which unescape() takes literally but split_list() treats as a
  // separator.
  bool leading = true;
  for (const char c : value) {
    switch (c) {
      case ' ':
        out.append(leading ? "\\s" : " ");
        break;
      case '\t':
        out.append(leading ? "\\t" : "\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\\':
        out.append("\\\\");
        leading = false;
        break;
      default:
        out.push_back(c);
        leading = false;
        break;
    }
  }
}

// The key is written unescaped, so it must not contain "=" or a line break.
void append_entry(std::string &out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  append_escaped(out, value);
  out.push_back('\n');
}

}  // namespace kelvane::key_file
