// The key-file format (groups of key=value lines, as GLib's GKeyFile reads
// and writes it), read and written by every part of kelvane that touches
// such a file: the store, the defaults, kelvaned's configuration. Plain C++
// with no GLib underneath, so that a program can use it without GIO; GLib's
// parser stays the test oracle (tests/fuzz).
//
// The reader takes what GLib's parser takes and refuses the rest, with the
// line of the fault; it is stricter in one way only: a line that starts
// with "[" is a group header or an error (GLib would take "[a=b" as a key).
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::key_file {

// A text that does not read as a key file. what() is the fault alone, in
// words a user can act on; line() is where it is (counting from 1).
class ParseError : public std::runtime_error {
 public:
  enum class Fault { kNotUtf8, kMalformedHeader, kNotAPair, kEncoding };
  ParseError(std::size_t line, Fault fault, const std::string &what)
      : std::runtime_error(what), line_(line), fault_(fault) {}
  std::size_t line() const noexcept { return line_; }
  // For a caller that words a fault in its own terms ("name=value").
  Fault fault() const noexcept { return fault_; }

 private:
  std::size_t line_;
  Fault fault_;
};

// Whether @text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF), as g_utf8_validate() judges a text without NUL.
bool is_valid_utf8(std::string_view text) noexcept;

// The blanks the format trims (g_ascii_isspace()): space, \t \n \f \r; not
// the vertical tab.
constexpr bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// One group header or one key=value line.
struct Line {
  std::size_t number = 0;
  bool is_header = false;
  // The group this line opens or belongs to; empty for a key=value line
  // before any header (a header's group is never empty).
  std::string_view group;
  // The key, without the blanks around it; empty for a header, and for a
  // line "=value" (which the caller refuses as it words it).
  std::string_view key;
  // The value as written (escapes undone by unescape()), without the
  // blanks after "=" that the format drops.
  std::string_view raw_value;
};

// Calls @visit(const Line &) for each group header and each key=value line
// of @text in order. Blank lines and comments ("#" after any blanks) are
// skipped, and only they may hold invalid UTF-8. A carriage return before
// a line's newline is part of the line end. Throws ParseError for a line
// that is none of these, a malformed header, invalid UTF-8, or a key
// "Encoding" in the first group whose value is not UTF-8 (GLib refuses
// the other encodings that desktop files once named); what the
// keys may be, and whether one may come before any group, is the
// caller's to say. What @visit throws passes through.
template <typename Visit>
void for_each_line(std::string_view text, Visit &&visit);

// Appends @raw with its escapes undone (\s \n \t \r \\, nothing else) to
// @out. Returns false for any other escape or one cut short; @out then
// holds a part.
bool unescape(std::string_view raw, std::string &out);

// Appends @value as the writer escapes it: newlines, carriage returns and
// backslashes always, blanks and tabs before the first other character,
// so that the reader's trimming cannot eat them. A form feed at the start
// has no escape: the reader drops it (callers refuse such values).
void append_escaped(std::string &out, std::string_view value);

// Appends the line "@key=@value\n", @value escaped.
void append_entry(std::string &out, std::string_view key, std::string_view value);

// The items of a list value (GLib's g_key_file_get_string_list()): split
// at each ";" that is not escaped as "\;", escapes undone; a ";" at the end
// closes the last item, so "a;b;" and "a;b" are both two. Nothing when an
// escape is invalid.
std::optional<std::vector<std::string>> split_list(std::string_view raw);

// --- Implementation ----------------------------------------------------------

namespace detail {

[[noreturn]] void fail(std::size_t line, ParseError::Fault fault);
[[noreturn]] void fail_encoding(std::size_t line, std::string_view encoding);
bool names_utf8(std::string_view value) noexcept;

// The group of a header line (after its leading blanks), or nothing when
// it is malformed.
std::optional<std::string_view> header_group(std::string_view text) noexcept;

}  // namespace detail

template <typename Visit>
void for_each_line(std::string_view text, Visit &&visit) {
  std::string_view group;
  std::string_view first_group;
  std::size_t number = 0;
  while (!text.empty()) {
    number++;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!is_valid_utf8(line)) detail::fail(number, ParseError::Fault::kNotUtf8);
    if (line.front() == '[') {
      const auto name = detail::header_group(line);
      if (!name) detail::fail(number, ParseError::Fault::kMalformedHeader);
      group = *name;
      if (first_group.empty()) first_group = group;
      visit(Line{number, true, group, {}, {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) detail::fail(number, ParseError::Fault::kNotAPair);
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    if (key == "Encoding" && !group.empty() && group == first_group && !detail::names_utf8(value))
      detail::fail_encoding(number, value);
    visit(Line{number, false, group, key, value});
  }
}

}  // namespace kelvane::key_file
