// Owners for sd-bus objects: the one place in kelvanectl that knows how
// each is released, as glib_ptr.h is for GLib's.
//
// - SdBusPtr<T>: sole owner of one reference to a bus, a message or a
//   slot, dropped with the type's unref function. Every sd-bus function
//   that returns an object through a T ** hands out a reference of its own,
//   so an owner is always made by adoption (out()).
// - SdBusError: an sd_bus_error, freed at the end of the scope.
#pragma once

#include <systemd/sd-bus.h>

#include <utility>

namespace kelvane::cli {

template <typename T>
struct SdBusDeleter;

#define KELVANE_FOR_EACH_SD_BUS_DELETER(macro)                                        \
  macro(sd_bus, sd_bus_flush_close_unref) macro(sd_bus_message, sd_bus_message_unref) \
      macro(sd_bus_slot, sd_bus_slot_unref)

#define KELVANE_DEFINE_SD_BUS_DELETER(Type, unref_function) \
  template <>                                               \
  struct SdBusDeleter<Type> {                               \
    void operator()(Type *pointer) const noexcept {         \
      if (pointer != nullptr) unref_function(pointer);      \
    }                                                       \
  };
KELVANE_FOR_EACH_SD_BUS_DELETER(KELVANE_DEFINE_SD_BUS_DELETER)
#undef KELVANE_DEFINE_SD_BUS_DELETER

template <typename T>
class SdBusPtr {
 public:
  SdBusPtr() noexcept = default;
  SdBusPtr(SdBusPtr &&other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  SdBusPtr &operator=(SdBusPtr &&other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  SdBusPtr(const SdBusPtr &) = delete;
  SdBusPtr &operator=(const SdBusPtr &) = delete;
  ~SdBusPtr() { reset(); }

  T *get() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] T *release() noexcept { return std::exchange(pointer_, nullptr); }
  void reset() noexcept { SdBusDeleter<T>()(std::exchange(pointer_, nullptr)); }
  // For a T ** out-argument: drops what is held and adopts what comes in.
  T **out() noexcept {
    reset();
    return &pointer_;
  }

 private:
  T *pointer_ = nullptr;
};

class SdBusError {
 public:
  SdBusError() noexcept = default;
  ~SdBusError() { sd_bus_error_free(&error_); }
  SdBusError(const SdBusError &) = delete;
  SdBusError &operator=(const SdBusError &) = delete;
  sd_bus_error *get() noexcept { return &error_; }
  const sd_bus_error *get() const noexcept { return &error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace kelvane::cli
