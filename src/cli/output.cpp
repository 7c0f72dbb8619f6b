#include "output.h"

#include <json-glib/json-glib.h>

#include <set>

#include "glib_ptr.h"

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

std::string format_json(const Parameters &parameters) {
  auto builder = adopt_object(json_builder_new());
  json_builder_begin_object(builder.get());
  std::set<std::string> seen;
  for (const auto &[name, value] : parameters) {
    if (!seen.insert(name).second) continue;
    json_builder_set_member_name(builder.get(), name.c_str());
    json_builder_add_string_value(builder.get(), value.c_str());
  }
  json_builder_end_object(builder.get());

  struct NodeFree {
    void operator()(JsonNode *node) const noexcept { json_node_unref(node); }
  };
  std::unique_ptr<JsonNode, NodeFree> root(json_builder_get_root(builder.get()));
  auto generator = adopt_object(json_generator_new());
  json_generator_set_pretty(generator.get(), TRUE);
  json_generator_set_indent(generator.get(), 2);
  json_generator_set_root(generator.get(), root.get());
  GCharPtr text(json_generator_to_data(generator.get(), nullptr));
  return std::string(text.get()) + "\n";
}

}  // namespace kelvane::cli
