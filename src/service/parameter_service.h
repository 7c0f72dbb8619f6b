// The service object: a PolicyKitKelvaneSkeleton on an ObjectSkeleton at
// /com/zolt/PolicyKitKelvane, exported through an object manager at
// /com/zolt, answering from a ParameterStore.
#pragma once

#include <gio/gio.h>
#include <policykit_kelvane_generated_dbus.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "access_rules.h"
#include "authorization.h"
#include "authorizer.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "name_rules.h"
#include "parameter_store.h"
#include "store_writer.h"

namespace kelvane::service {

struct ServiceSettings {
  WriterPolicy writers;
  // The writers' groups as refusals name them.
  std::vector<std::string> writer_group_names;
  gsize max_value_size = kDefaultMaxValueSize;
  // Never unless set: a program that embeds the service object decides
  // itself when the store is written.
  WriteDelay write_delay;
  // Whether callers the writers above do not allow may be authorized by
  // polkit.
  bool polkit = true;
  RuleSet rules = {};
};

class ParameterService {
 public:
  // @store must outlive the service.
  ParameterService(ParameterStore &store, ServiceSettings settings);
  ~ParameterService();
  ParameterService(const ParameterService &) = delete;
  ParameterService &operator=(const ParameterService &) = delete;

  // Exports the object manager and its object on @connection. Calls arrive
  // in the thread-default main context of the caller.
  void export_on(GDBusConnection *connection);
  // Stops serving; calls still waiting for their caller's credentials or
  // for polkit are refused.
  void unexport();

  PolicyKitKelvane *interface_skeleton() const { return skeleton_.get(); }
  GDBusObjectManagerServer *manager() const { return manager_.get(); }

  // Takes new settings; what is already stored stays.
  void reconfigure(ServiceSettings settings);
  const ServiceSettings &settings() const { return settings_; }
  // The decisions of every interface served next to this one.
  Authorizer &authorizer() { return authorizer_; }

  // Writes the store if it has unsynchronised changes, logging the outcome.
  // Throws StoreError.
  void sync_if_changed();

 private:
  // The handlers of the four methods. Each answers its call, or throws
  // DBusError before answering (see dbus_handler.h).
  void get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name);
  void get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *const *names);
  void set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                     const gchar *value);
  void synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation);

  void reply_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                        const std::vector<std::string> &names,
                        const std::set<std::string> &protected_readable);

  ParameterStore &store_;
  ServiceSettings settings_;
  Authorizer authorizer_;
  StoreWriter writer_;
  GRef<PolicyKitKelvane> skeleton_;
  GRef<ObjectSkeleton> object_;
  GRef<GDBusObjectManagerServer> manager_;
};

}  // namespace kelvane::service
