// Owners for GLib and GObject memory: the one place that knows how each
// GLib type is released.
//
// - GUniquePtr<T>: sole owner of a non-counted GLib value (a string, a
//   string vector, an error, a key file…), freed with the function that the
//   table below lists for T.
// - GRef<T>: a copyable owner of one reference to a reference-counted
//   value (any GObject, a variant, a main context…). Constructing a GRef
//   from a pointer takes a new reference (sinking a floating one);
//   adopt_ref() takes over a reference the caller already owns, such as
//   the result of a *_new() or *_sync() call.
// - GUniqueOutPtr<T>: collects a value through a T ** out-argument
//   (GError **, gchar **) and frees it at the end of the scope.
// - UniqueFd: a file descriptor, closed at the end of the scope.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace kelvane {

// Every type owned through GUniquePtr, with the function that frees it.
#define KELVANE_FOR_EACH_GLIB_DELETER(macro)                                                                 \
  macro(char, g_free) macro(char *, g_strfreev) macro(GError, g_error_free) macro(GKeyFile, g_key_file_free) \
      macro(GOptionContext, g_option_context_free) macro(GDir, g_dir_close)                                  \
          macro(GVariantIter, g_variant_iter_free) macro(GVariantType, g_variant_type_free)                  \
              macro(GPatternSpec, g_pattern_spec_free) macro(GTimer, g_timer_destroy)                        \
                  macro(GTypeClass, g_type_class_unref)                                                      \
                      macro(GMarkupParseContext, g_markup_parse_context_free)

// Every reference-counted type other than GObjects, with the functions that
// take and drop a reference.
#define KELVANE_FOR_EACH_GLIB_REF(macro)                                                                    \
  macro(GVariant, g_variant_ref_sink, g_variant_unref)                                                      \
      macro(GMainContext, g_main_context_ref, g_main_context_unref)                                         \
          macro(GMainLoop, g_main_loop_ref, g_main_loop_unref) macro(GSource, g_source_ref, g_source_unref) \
              macro(GHashTable, g_hash_table_ref, g_hash_table_unref)                                       \
                  macro(GBytes, g_bytes_ref, g_bytes_unref)                                                 \
                      macro(GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref)                    \
                          macro(GDBusInterfaceInfo, g_dbus_interface_info_ref, g_dbus_interface_info_unref)

template <typename T>
struct GPtrDeleter;

#define KELVANE_DEFINE_GLIB_DELETER(Type, free_function) \
  template <>                                            \
  struct GPtrDeleter<Type> {                             \
    void operator()(Type *pointer) const noexcept {      \
      if (pointer != nullptr) free_function(pointer);    \
    }                                                    \
  };
KELVANE_FOR_EACH_GLIB_DELETER(KELVANE_DEFINE_GLIB_DELETER)
#undef KELVANE_DEFINE_GLIB_DELETER

template <typename T>
using GUniquePtr = std::unique_ptr<T, GPtrDeleter<T>>;

// GObjects: a new reference sinks a floating one, as g_object_ref_sink does.
template <typename T>
struct GRefTraits {
  static T *ref(T *pointer) noexcept { return static_cast<T *>(g_object_ref_sink(pointer)); }
  static void unref(T *pointer) noexcept { g_object_unref(pointer); }
};

#define KELVANE_DEFINE_GLIB_REF(Type, ref_function, unref_function)            \
  template <>                                                                  \
  struct GRefTraits<Type> {                                                    \
    static Type *ref(Type *pointer) noexcept { return ref_function(pointer); } \
    static void unref(Type *pointer) noexcept { unref_function(pointer); }     \
  };
KELVANE_FOR_EACH_GLIB_REF(KELVANE_DEFINE_GLIB_REF)
#undef KELVANE_DEFINE_GLIB_REF

template <typename T>
class GRef;

// Takes over the reference that the caller owns on @pointer (may be NULL).
template <typename T>
GRef<T> adopt_ref(T *pointer) noexcept;

template <typename T>
class GRef {
 public:
  GRef() noexcept = default;
  GRef(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Takes a new reference on @pointer (may be NULL).
  explicit GRef(T *pointer) noexcept : pointer_(pointer != nullptr ? GRefTraits<T>::ref(pointer) : nullptr) {}
  GRef(const GRef &other) noexcept : GRef(other.pointer_) {}
  GRef(GRef &&other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ~GRef() { reset(); }

  GRef &operator=(const GRef &other) noexcept {
    if (this != &other) GRef(other).swap(*this);
    return *this;
  }
  GRef &operator=(GRef &&other) noexcept {
    GRef(std::move(other)).swap(*this);
    return *this;
  }
  GRef &operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T *get() const noexcept { return pointer_; }
  T *operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Hands the reference to the caller.
  [[nodiscard]] T *release() noexcept { return std::exchange(pointer_, nullptr); }
  void reset() noexcept {
    if (T *old = std::exchange(pointer_, nullptr)) GRefTraits<T>::unref(old);
  }
  void swap(GRef &other) noexcept { std::swap(pointer_, other.pointer_); }

 private:
  friend GRef adopt_ref<T>(T *pointer) noexcept;
  struct Adopt {};
  GRef(T *pointer, Adopt) noexcept : pointer_(pointer) {}

  T *pointer_ = nullptr;
};

template <typename T>
GRef<T> adopt_ref(T *pointer) noexcept {
  return GRef<T>(pointer, typename GRef<T>::Adopt{});
}

template <typename T>
bool operator==(const GRef<T> &ref, std::nullptr_t) noexcept {
  return ref.get() == nullptr;
}

// Receives a value through an out-argument and frees it (or drops the
// reference it holds) at the end of the scope:
// `GUniqueOutPtr<GError> error; call(..., error.out());`.
template <typename T>
class GUniqueOutPtr {
 public:
  GUniqueOutPtr() noexcept = default;
  GUniqueOutPtr(const GUniqueOutPtr &) = delete;
  GUniqueOutPtr &operator=(const GUniqueOutPtr &) = delete;
  ~GUniqueOutPtr() { reset(); }

  // The out-argument; anything held before is freed first.
  T **out() noexcept {
    reset();
    return &pointer_;
  }
  T *get() const noexcept { return pointer_; }
  T *operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }
  [[nodiscard]] T *release() noexcept { return std::exchange(pointer_, nullptr); }
  void reset() noexcept {
    T *old = std::exchange(pointer_, nullptr);
    if (old == nullptr) return;
    if constexpr (requires { GPtrDeleter<T>{}; })
      GPtrDeleter<T>()(old);
    else
      GRefTraits<T>::unref(old);
  }

 private:
  T *pointer_ = nullptr;
};

// The message of @error, or a placeholder when there is none.
inline const char *error_message(const GError *error) noexcept {
  return error != nullptr ? error->message : "unknown error";
}
inline const char *error_message(const GUniqueOutPtr<GError> &error) noexcept {
  return error_message(error.get());
}

// A file descriptor owned by one scope; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (int old = std::exchange(fd_, fd); old >= 0) close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace kelvane
