// The home of the store: its directory, made when missing, and the proof
// at start-up that the service can write there.
#pragma once

#include <string>

namespace kelvane::service {

// Makes sure that the directory of @store_path exists, creating it with
// mode 0700 when only it is missing, and that this process can create the
// store's temporary files in it. Throws StoreError naming the directory
// and the reason. Returns true when it created the directory.
bool prepare_store_directory(const std::string &store_path);

}  // namespace kelvane::service
