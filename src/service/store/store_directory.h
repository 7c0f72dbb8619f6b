// The home of the store: its directory, made when missing, the proof at
// start-up that the service can write there, and the lock that keeps a
// second service away from the same store.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <string>

#include "glib_ptr.h"

namespace kelvane::service {

// Makes sure that the directory of @store_path exists, creating it with
// mode 0700 when only it is missing, that this process can create the
// store's temporary files in it, and that @store_path is a regular file
// or missing. Throws StoreError naming the directory or the store and the
// reason. Returns true when it created the directory.
bool prepare_store_directory(const std::string &store_path);

// Sole use of one store for the life of the process: an exclusive flock()
// on the store's directory, so that two services on the same store cannot
// overwrite each other's writes. The directory is what is locked (a store
// file is replaced at every write, and a lock file would be one more file
// to keep): a second store in the same directory is refused too.
class StoreLock {
 public:
  // Takes the lock, or throws StoreError naming the store, the locked
  // directory and the process that holds it.
  explicit StoreLock(std::string store_path);

  // Removes the temporary files that a synchronisation of this store,
  // killed half-way, left behind; only the holder of the lock may, since
  // another service's temporary file may be live. Nothing else is touched.
  // Returns the number of files removed.
  guint remove_stale_temporaries() const;

 private:
  std::string store_path_;
  UniqueFd fd_;
};

}  // namespace kelvane::service
