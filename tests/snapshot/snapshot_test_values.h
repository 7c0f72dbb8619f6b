// Values that carry their own proof of integrity: the name's number, a
// counter, the length and a pattern drawn from both, so that a reader can
// tell a torn or misplaced value from a whole one without asking anyone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelvane::test {

inline std::string churn_name(unsigned index) { return "churn.n" + std::to_string(index); }

inline std::string churn_value(unsigned index, std::uint64_t counter, std::size_t size) {
  char head[64];
  const int n =
      std::snprintf(head, sizeof head, "%u:%llu:%zu:", index, static_cast<unsigned long long>(counter), size);
  std::string value(head, static_cast<std::size_t>(n));
  if (value.size() > size) size = value.size();
  value.reserve(size);
  std::uint64_t x = index * 0x9e3779b97f4a7c15ull ^ counter;
  while (value.size() < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    value.push_back(static_cast<char>('a' + (x >> 59)));
  }
  return value;
}

// Whether @value is a whole churn_value() of @index; its counter in
// *@counter.
inline bool churn_value_ok(unsigned index, std::string_view value, std::uint64_t *counter) {
  unsigned got_index = 0;
  unsigned long long got_counter = 0;
  std::size_t got_size = 0;
  const std::string head(value.substr(0, 64));
  if (std::sscanf(head.c_str(), "%u:%llu:%zu:", &got_index, &got_counter, &got_size) != 3) return false;
  if (got_index != index) return false;
  *counter = got_counter;
  return value == churn_value(got_index, got_counter, got_size);
}

}  // namespace kelvane::test
