// The store's file format: GLib's key-file format with the one group
// [parameters], names as check_name() allows them, read in one pass for
// the store's size and explained line by line where it is at fault.
#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store_table.h"

namespace kelvane::service {

// A store or defaults file that cannot be read or written. The message of a
// file that cannot be read names the file and, for a syntax error, the
// line; @code is the file error behind it, where there is one.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string &message, GFileError code = G_FILE_ERROR_FAILED)
      : std::runtime_error(message), code_(code) {}

  GFileError code() const noexcept { return code_; }

 private:
  GFileError code_;
};

// Ordered by bytes, and searchable by a string_view without a copy.
using ParameterMap = std::map<std::string, std::string, std::less<>>;

// Reads @path. A missing file is an empty map when @missing_is_empty, an
// error otherwise; anything but a regular file (a FIFO, a device, a
// directory) is an error, found without blocking on it. Throws StoreError.
ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty);

// "a FIFO", "a directory"… for messages about a file of type @mode.
std::string file_type_name(mode_t mode);

// The text of a store file holding @parameters, as the key-file writer
// escapes it.
std::string format_parameter_file(const ParameterMap &parameters);

// The line that opens the parameters of a store file that has any.
inline constexpr std::string_view kParametersHeader = "[parameters]\n";

// Reads @path into @table, unescaping each value once, straight into the
// table's blocks; false (@table and @info untouched) when the file is
// missing. @info receives what fstat said of the file read. Throws
// StoreError.
bool load_parameter_file(const std::string &path, ParameterTable &table, struct stat *info);

}  // namespace kelvane::service
