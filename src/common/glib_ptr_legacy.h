// Transitional: the owners the tree used before glib_ptr.h; removed once every file is converted.
#pragma once
#include <glib-object.h>
#include <memory>

namespace kelvane {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Adopts @object: no reference is taken.
template <typename T>
GObjectPtr<T> adopt_object(T *object) noexcept {
  return GObjectPtr<T>(object);
}

// Takes a new reference on @object (which may be NULL).
template <typename T>
GObjectPtr<T> ref_object(T *object) noexcept {
  return GObjectPtr<T>(object ? static_cast<T *>(g_object_ref(object)) : nullptr);
}

struct GErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Sinks a floating reference or takes a new one.
inline GVariantPtr sink_variant(GVariant *variant) noexcept {
  return GVariantPtr(variant ? g_variant_ref_sink(variant) : nullptr);
}

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GMainContextUnref {
  void operator()(GMainContext *context) const noexcept { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// Collects an error in a scope and frees it on the way out.
class ScopedError {
 public:
  ScopedError() = default;
  ScopedError(const ScopedError &) = delete;
  ScopedError &operator=(const ScopedError &) = delete;
  ~ScopedError() {
    if (error_ != nullptr) g_error_free(error_);
  }

  GError **out() noexcept { return &error_; }
  GError *get() const noexcept { return error_; }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  const gchar *message() const noexcept { return error_ != nullptr ? error_->message : "unknown error"; }

 private:
  GError *error_ = nullptr;
};

}  // namespace kelvane
