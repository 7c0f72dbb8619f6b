// The names of the temporary files a synchronisation of the store makes,
// so that the writer and the directory's clean-up agree on them.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::service {

// What a synchronisation of the store @store_path names its temporary
// file, as a g_mkstemp template: hidden, next to the store, and marked as
// kelvaned's own so that nothing an administrator keeps there ever matches.
std::string temporary_template(const std::string &store_path);
// Whether @file_name (a name in the store's directory, without the
// directory) is a temporary file that a synchronisation of @store_path made.
bool is_temporary_name(const std::string &store_path, std::string_view file_name);

}  // namespace kelvane::service
