#include "store_directory.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "glib_ptr.h"
#include "parameter_store.h"

namespace kelvane::service {
namespace {

[[noreturn]] void fail(const std::string &what, int saved_errno) {
  throw StoreError(what + ": " + g_strerror(saved_errno), g_file_error_from_errno(saved_errno));
}

}  // namespace

bool prepare_store_directory(const std::string &store_path) {
  GUniquePtr<char> directory(g_path_get_dirname(store_path.c_str()));
  const std::string where = std::string("the store's directory “") + directory.get() + "”";
  bool created = false;
  GStatBuf info{};
  if (g_stat(directory.get(), &info) != 0) {
    const int saved = errno;
    if (saved != ENOENT) fail("Cannot use " + where, saved);
    GUniquePtr<char> parent(g_path_get_dirname(directory.get()));
    if (!g_file_test(parent.get(), G_FILE_TEST_IS_DIR))
      throw StoreError("Cannot create " + where + ": its parent “" + parent.get() + "” does not exist",
                       G_FILE_ERROR_NOENT);
    // Only the service reads its store; the umask must not widen that.
    if (g_mkdir(directory.get(), 0700) != 0 && errno != EEXIST) fail("Cannot create " + where, errno);
    if (g_chmod(directory.get(), 0700) != 0) fail("Cannot set the mode of " + where, errno);
    created = true;
  } else if (!S_ISDIR(info.st_mode)) {
    fail("Cannot use " + where, ENOTDIR);
  }

  // A temporary file as every write makes one: named as they are, so that
  // one this check leaves behind when killed is removed at the next start.
  GUniquePtr<char> probe(g_strdup_printf("%s.XXXXXX", store_path.c_str()));
  UniqueFd fd(g_mkstemp_full(probe.get(), O_RDWR | O_CLOEXEC, 0600));
  if (!fd) fail("Cannot write in " + where, errno);
  g_unlink(probe.get());
  return created;
}

}  // namespace kelvane::service
