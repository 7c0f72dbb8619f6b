// com.zolt.PolicyKitKelvane.Store1, kelvaned's own interface on the
// service object: a hand-written GDBusInterfaceSkeleton whose description
// is the interface's XML file, embedded by the build and parsed at start.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "caller_credentials.h"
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

  // Announces that the values of @names changed, the one way every change
  // is announced: a broadcast Changed names only what everyone may read;
  // each caller that asked with WatchProtected gets a Changed addressed to
  // it alone with the protected names the rules let it read. Every signal
  // is measured before it is sent and a list too long for one message goes
  // out in several. Nothing is sent for an empty list.
  void emit_changed(const std::vector<std::string> &names) const;

  // The method handlers. Each answers its call, or throws DBusError before
  // answering (see dbus_handler.h).
  void apply(GDBusMethodInvocation *invocation, GVariant *parameters);
  void list(GDBusMethodInvocation *invocation, GVariant *parameters);
  void watch_protected(GDBusMethodInvocation *invocation);

 private:
  // A caller that asked for the changes of protected parameters, until its
  // unique name leaves the bus.
  struct Watcher {
    GRef<GDBusConnection> connection;
    CallerCredentials caller;
    guint name_watch = 0;
  };
  void forget_watcher(const std::string &name);

  ParameterService &service_;
  std::map<std::string, Watcher> watchers_;
  GRef<GDBusInterfaceSkeleton> skeleton_;
};

}  // namespace kelvane::service
