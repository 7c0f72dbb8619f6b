// com.zolt.PolicyKitKelvane.Store1, kelvaned's own interface on the
// service object: a hand-written GDBusInterfaceSkeleton whose description
// is the interface's XML file, embedded by the build and parsed at start.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "glib_ptr.h"

namespace kelvane::service {

class ParameterService;

// The interface's description, parsed once (transfer none; lives as long
// as the process).
GDBusInterfaceInfo *store_interface_info();

class StoreInterface {
 public:
  // @service answers the calls and must outlive this object.
  explicit StoreInterface(ParameterService &service);
  ~StoreInterface();
  StoreInterface(const StoreInterface &) = delete;
  StoreInterface &operator=(const StoreInterface &) = delete;

  // What goes onto the object skeleton (transfer none).
  GDBusInterfaceSkeleton *skeleton() const { return skeleton_.get(); }

  // Sends Changed(@names) on every connection the interface is exported
  // on. Nothing is sent for an empty list.
  void emit_changed(const std::vector<std::string> &names) const;

  // The method handlers. Each answers its call, or throws DBusError before
  // answering (see dbus_handler.h).
  void apply(GDBusMethodInvocation *invocation, GVariant *parameters);
  void list(GDBusMethodInvocation *invocation, GVariant *parameters);

 private:
  ParameterService &service_;
  GRef<GDBusInterfaceSkeleton> skeleton_;
};

}  // namespace kelvane::service
