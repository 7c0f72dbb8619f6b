// libFuzzer target for kelvaned's store loader: any bytes at the store's
// path either load or are refused with a StoreError, never crash, leak or
// misbehave; what loads is what GLib's key-file parser reads from the same
// bytes, the writer's text is what GLib's key-file writer makes of it, and
// it survives the round trip unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "store.h"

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

// What GLib's key-file parser reads from @data, or nothing when it refuses
// it or a value in it.
std::optional<kelvane::service::ParameterMap> glib_reading(const uint8_t *data, size_t size) {
  GKeyFile *key_file = g_key_file_new();
  std::optional<kelvane::service::ParameterMap> values;
  if (g_key_file_load_from_data(key_file, reinterpret_cast<const char *>(data), size, G_KEY_FILE_NONE,
                                nullptr)) {
    values.emplace();
    gchar **keys = g_key_file_get_keys(key_file, "parameters", nullptr, nullptr);
    for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
      gchar *value = g_key_file_get_string(key_file, "parameters", *key, nullptr);
      if (value == nullptr) {
        values.reset();
        break;
      }
      values->emplace(*key, value);
      g_free(value);
    }
    g_strfreev(keys);
  }
  g_key_file_free(key_file);
  return values;
}

std::string glib_writing(const kelvane::service::ParameterMap &values) {
  GKeyFile *key_file = g_key_file_new();
  for (const auto &[name, value] : values)
    g_key_file_set_string(key_file, "parameters", name.c_str(), value.c_str());
  gsize length = 0;
  gchar *text = g_key_file_to_data(key_file, &length, nullptr);
  std::string written(text, length);
  g_free(text);
  g_key_file_free(key_file);
  return written;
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
  if (glib_reading(data, size) != loaded) {
    std::fprintf(stderr, "the loader and GLib's key-file parser read different parameters\n");
    std::abort();
  }
  const std::string text = kelvane::service::format_parameter_file(loaded);
  if (text != glib_writing(loaded)) {
    std::fprintf(stderr, "the writer and GLib's key-file writer differ:\n%s\n", text.c_str());
    std::abort();
  }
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
