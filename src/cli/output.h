// How kelvanectl prints parameters.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvane::cli {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// @value with backslash, newline, carriage return and tab written as
// \\, \n, \r and \t, the other controls below U+0080 (DEL included) as
// \xNN, and the C1 controls and U+2028/U+2029 as \uNNNN, so that it fits
// on one line of any reader and sends nothing to a terminal.
std::string escape_value(const std::string &value);

// One "NAME=VALUE" line per parameter, names and values escaped.
std::string format_lines(const Parameters &parameters);

// @text as a JSON string literal, every control character escaped.
std::string json_string(const std::string &text);

// A parameter with where its value comes from ("stored" or "default").
struct ListedParameter {
  std::string name;
  std::string value;
  std::string origin;
};

// One "ORIGIN NAME=VALUE" line per parameter, escaped as format_lines().
std::string format_origin_lines(const std::vector<ListedParameter> &parameters);
// A JSON object from name to {"value": VALUE, "origin": ORIGIN}.
std::string format_origin_json(const std::vector<ListedParameter> &parameters);

// A JSON object from name to value, pretty-printed, with a final newline.
// A name given twice appears once.
std::string format_json(const Parameters &parameters);

}  // namespace kelvane::cli
