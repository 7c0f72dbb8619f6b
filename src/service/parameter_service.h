// The service object: a PolicyKitKelvaneSkeleton on an ObjectSkeleton at
// /com/zolt/PolicyKitKelvane, exported through an object manager at
// /com/zolt, answering from a ParameterStore.
#pragma once

#include <gio/gio.h>
#include <policykit_kelvane_generated_dbus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authorization.h"
#include "change_set.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "name_rules.h"
#include "parameter_store.h"
#include "store_interface.h"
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
  // Stops serving; calls still waiting for their caller's credentials are
  // refused.
  void unexport();

  PolicyKitKelvane *interface_skeleton() const { return skeleton_.get(); }
  GDBusObjectManagerServer *manager() const { return manager_.get(); }

  // Takes new settings; what is already stored stays.
  void reconfigure(ServiceSettings settings);
  const ServiceSettings &settings() const { return settings_; }

  // Writes the store if it has unsynchronised changes, logging the outcome.
  // Throws StoreError.
  void sync_if_changed();

  // Replaces the defaults (a reload) and announces the parameters whose
  // effective value that changed.
  void set_defaults(ParameterMap defaults);

  const ParameterStore &store() const { return store_; }

  // The authorization seam of every change: runs @then with the caller's
  // credentials once the caller of @invocation may change each of @names;
  // otherwise refuses the whole call with AccessDenied naming the first
  // refused name (in the order given) and logs the refusal. @then answers
  // the call, or throws DBusError.
  void authorize_changes(GDBusMethodInvocation *invocation, const std::string &method,
                         std::vector<std::string> names, std::function<void(const CallerCredentials &)> then);
  // The seam of reads that filter by caller: runs @then with the caller's
  // credentials, refusing the call when the caller cannot be identified.
  void authorize_reads(GDBusMethodInvocation *invocation,
                       std::function<void(const CallerCredentials &)> then);
  // Whether @caller may see the value of @name in a listing.
  bool may_read(const CallerCredentials &caller, const std::string &name) const;

  // Applies @changes (authorized and checked) the one way every change
  // takes: into the store, one audit line per accepted name, Changed for
  // the names whose effective value changed, then the write-behind. Throws
  // DBusError when the store cannot be written; the changes stay applied
  // in memory.
  void commit(const char *method, const CallerCredentials &caller, const ChangeSet &changes);

 private:
  // The handlers of the four methods. Each answers its call, or throws
  // DBusError before answering (see dbus_handler.h).
  void get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name);
  void get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *const *names);
  void set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                     const gchar *value);
  void synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation);

  // Runs @then with the caller's credentials once the caller of
  // @invocation is known to be a writer; otherwise refuses the call with
  // AccessDenied and logs the refusal. @then answers the call, or throws
  // DBusError.
  void authorize_write(GDBusMethodInvocation *invocation, const std::string &what,
                       std::function<void(const CallerCredentials &)> then);
  std::string refusal_text() const;

  ParameterStore &store_;
  ServiceSettings settings_;
  StoreWriter writer_;
  GRef<PolicyKitKelvane> skeleton_;
  GRef<ObjectSkeleton> object_;
  GRef<GDBusObjectManagerServer> manager_;
  // Cancelled when the service stops, so that late lookups never reach it.
  GRef<GCancellable> stopping_;
  // Last, so that it goes first: a Store1 call queued at destruction finds
  // no service behind it.
  std::unique_ptr<StoreInterface> store_interface_;
};

}  // namespace kelvane::service
