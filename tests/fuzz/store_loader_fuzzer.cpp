// libFuzzer target for kelvaned's store loader: any bytes at the store's
// path either load or are refused with a StoreError, never crash, leak or
// misbehave; and what loads survives the round trip through the store
// writer's format unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parameter_store.h"

namespace {

// The loader reads from a path; a memory file gives it one without
// touching the disk.
int memory_file() {
  static const int fd = memfd_create("kelvane-store", MFD_CLOEXEC);
  return fd;
}

std::string store_path() { return "/proc/self/fd/" + std::to_string(memory_file()); }

void put(const void *data, size_t size) {
  if (ftruncate(memory_file(), 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(memory_file(), static_cast<const char *>(data) + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (memory_file() < 0) std::abort();
  put(data, size);
  const std::string path = store_path();
  kelvane::service::ParameterMap loaded;
  try {
    loaded = kelvane::service::read_parameter_file(path, false);
  } catch (const kelvane::service::StoreError &) {
    return 0;
  }
  const std::string text = kelvane::service::format_parameter_file(loaded);
  put(text.data(), text.size());
  kelvane::service::ParameterMap again;
  try {
    again = kelvane::service::read_parameter_file(path, false);
  } catch (const kelvane::service::StoreError &error) {
    std::fprintf(stderr, "what the writer wrote does not load: %s\n%s\n", error.what(), text.c_str());
    std::abort();
  }
  if (again != loaded) {
    std::fprintf(stderr, "the round trip changed the parameters:\n%s\n", text.c_str());
    std::abort();
  }
  return 0;
}
