#include "store_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "key_file.h"
#include "name_rules.h"

namespace kelvane::service {
namespace {

std::string quoted(std::string_view text) { return "“" + display_name(text) + "”"; }

[[noreturn]] void fail_at(const std::string &path, gsize line, const std::string &what) {
  throw StoreError(path + ":" + std::to_string(line) + ": " + what);
}

[[noreturn]] void fail_parse(const std::string &path, const key_file::ParseError &error) {
  if (error.fault() == key_file::ParseError::Fault::kNotAPair)
    fail_at(path, error.line(), "the line is neither a [group] header, a name=value pair nor a comment");
  fail_at(path, error.line(), error.what());
}

// Calls @take(line) for each parameter of @contents in file order, after
// the store's own rules: one group, [parameters], and names as
// check_name() allows them. Throws StoreError at the first line at fault.
template <typename Take>
void for_each_parameter(const std::string &path, std::string_view contents, Take &&take) {
  try {
    key_file::for_each_line(contents, [&](const key_file::Line &line) {
      if (line.is_header) {
        if (line.group != kStoreGroup)
          fail_at(path, line.number,
                  "unexpected group “" + display_name(line.group) + "”; only [parameters] is allowed");
        return;
      }
      if (line.group.empty()) fail_at(path, line.number, "a parameter comes before the [parameters] group");
      if (auto why = check_name(line.key)) fail_at(path, line.number, *why);
      take(line);
    });
  } catch (const key_file::ParseError &error) {
    fail_parse(path, error);
  }
}

struct LineOf {
  gsize line;
  std::string_view raw;
};

// Throws the error of a file that the fast reading below found fault with:
// the first damaged line or repeated name, else the first value in name
// order with a bad escape, as a careful reading of the whole file finds
// them.
[[noreturn]] void diagnose(const std::string &path, std::string_view contents) {
  std::map<std::string, LineOf, std::less<>> lines;
  for_each_parameter(path, contents, [&](const key_file::Line &line) {
    auto [previous, inserted] = lines.emplace(std::string(line.key), LineOf{line.number, line.raw_value});
    if (!inserted)
      fail_at(path, line.number,
              "the parameter " + quoted(line.key) + " appears again (first on line " +
                  std::to_string(previous->second.line) + ")");
  });
  std::string scratch;
  for (const auto &[name, where] : lines) {
    scratch.clear();
    if (!key_file::unescape(where.raw, scratch))
      fail_at(path, where.line, "the value of " + quoted(name) + " contains an invalid escape sequence");
  }
  throw StoreError(path + ": the file cannot be read");
}

// Reads the parameters of @contents in one pass, calling @take(name, raw
// value) for each in file order; @take returns false for a value it
// cannot take (a bad escape, a name seen before), which diagnose() then
// explains.
template <typename Take>
void parse_parameters(const std::string &path, std::string_view contents, Take &&take) {
  for_each_parameter(path, contents, [&](const key_file::Line &line) {
    if (!take(line.key, line.raw_value)) diagnose(path, contents);
  });
}

// The whole of @path, and what fstat says of it; nothing when it is missing
// and @missing_is_empty. Throws StoreError.
std::optional<std::string> read_text(const std::string &path, bool missing_is_empty, struct stat *info) {
  // Opened without blocking: a FIFO put where the file should be would
  // otherwise wait for a writer forever.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int saved = errno;
    if (missing_is_empty && saved == ENOENT) return std::nullopt;
    std::string message("Failed to open file “");
    message.append(path).append("”: ").append(g_strerror(saved));
    throw StoreError(message, g_file_error_from_errno(saved));
  }
  if (fstat(fd.get(), info) != 0) {
    const int saved = errno;
    throw StoreError(path + ": " + g_strerror(saved), g_file_error_from_errno(saved));
  }
  if (!S_ISREG(info->st_mode))
    throw StoreError(path + ": the file is " + file_type_name(info->st_mode) + ", not a regular file");
  std::string text;
  // Read straight into place: the text of a large store is most of the
  // memory that loading it takes.
  gsize length = 0;
  text.resize(static_cast<gsize>(info->st_size) + 1);
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    const ssize_t got = read(fd.get(), text.data() + length, text.size() - length);
    if (got == 0) break;
    if (got < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      std::string message("Failed to read from file “");
      message.append(path).append("”: ").append(g_strerror(saved));
      throw StoreError(message, g_file_error_from_errno(saved));
    }
    length += static_cast<gsize>(got);
  }
  text.resize(length);
  if (std::memchr(text.data(), '\0', length) != nullptr)
    throw StoreError(path + ": the file contains a NUL byte");
  return text;
}

}  // namespace

ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty) {
  struct stat info {};
  const auto text = read_text(path, missing_is_empty, &info);
  ParameterMap parameters;
  if (!text) return parameters;
  parse_parameters(path, *text, [&](std::string_view name, std::string_view raw) {
    std::string value;
    return key_file::unescape(raw, value) && parameters.emplace(name, std::move(value)).second;
  });
  return parameters;
}

std::string format_parameter_file(const ParameterMap &parameters) {
  std::string text;
  if (parameters.empty()) return text;
  text.append(kParametersHeader);
  for (const auto &[name, value] : parameters) key_file::append_entry(text, name, value);
  return text;
}

std::string file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown type";
}

bool load_parameter_file(const std::string &path, ParameterTable &table, struct stat *info) {
  struct stat read_info {};
  const auto text = read_text(path, true, &read_info);
  if (!text) return false;
  ParameterTable::Loader loader(text->size() + 1);
  parse_parameters(path, *text, [&](std::string_view name, std::string_view raw) {
    return loader.add(name, [&](std::string &out) { return key_file::unescape(raw, out); });
  });
  if (!loader.finish(table)) diagnose(path, *text);
  *info = read_info;
  return true;
}

}  // namespace kelvane::service
