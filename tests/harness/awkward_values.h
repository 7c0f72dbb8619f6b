// Values that a key-file writer or reader could get wrong, one table for
// every test that round-trips values: through the store file, through
// kelvanectl's dump and load.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kelvane::test {

struct AwkwardValue {
  const char *label;
  std::string value;
};

inline std::vector<AwkwardValue> awkward_values() {
  return {{"newline", "first\nsecond\n"},
          {"equals", "a=b=c"},
          {"bracket", "[parameters]"},
          {"leading_blanks", "  two leading"},
          {"trailing_blanks", "two trailing  "},
          {"both_blanks", " \t both \t "},
          {"tab", "\tindented"},
          {"backslash", "C:\\path\\n not a newline"},
          {"empty", ""},
          {"comment_sign", "# not a comment"},
          {"carriage_return", "dos\r\nline"},
          {"non_ascii", "grüße ✓ 日本語"},
          {"size_64k", std::string(65536, 'x')}};
}

inline void PrintTo(const AwkwardValue &v, std::ostream *os) { *os << v.label; }

}  // namespace kelvane::test
