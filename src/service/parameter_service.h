// The service object: a PolicyKitKelvaneSkeleton on an ObjectSkeleton at
// /com/zolt/PolicyKitKelvane, exported through an object manager at
// /com/zolt, answering from a ParameterStore.
#pragma once

#include <gio/gio.h>
#include <policykit_kelvane_generated_dbus.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access_rules.h"
#include "all_parameters_reply.h"
#include "authorization.h"
#include "authorizer.h"
#include "fair_queue.h"
#include "change_notifier.h"
#include "change_set.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "memory_release.h"
#include "name_rules.h"
#include "parameter_store.h"
#include "store_limits.h"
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
  // Whether callers the writers above do not allow may be authorized by
  // polkit.
  bool polkit = true;
  RuleSet rules = {};
  gsize max_parameters = kDefaultMaxParameters;
  gsize max_total_size = kDefaultMaxTotalSize;
  gsize max_names_per_request = kDefaultMaxNamesPerRequest;
};

// A GetParameters with names, answered in steps.
struct NamesRequest;
struct PendingReply;
class SnapshotPublisher;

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

  // Replaces the defaults (a reload) and announces the parameters whose
  // effective value that changed.
  void set_defaults(ParameterMap defaults);

  const ParameterStore &store() const { return store_; }

  // Every change of the service's own interface is authorized here, by the
  // same module and rules as SetParameter: runs @then with the caller's
  // credentials once the caller may change each of @names; otherwise the
  // whole call is refused naming the first refused name. @then answers the
  // call, or throws DBusError.
  void authorize_changes(GDBusMethodInvocation *invocation, const std::string &method,
                         std::vector<std::string> names, std::function<void(const CallerCredentials &)> then);
  // Refuses with LimitsExceeded a write that would take the parameters
  // past their limits.
  void check_write_limits(const std::string &name, gsize value_size) const;

  // Applies @changes (authorized and checked) the one way every change
  // takes: into the store, one audit line per accepted name, Changed for
  // the names whose effective value changed, then the write-behind. Throws
  // DBusError when the store cannot be written; the changes stay applied
  // in memory.
  void commit(const char *method, const CallerCredentials &caller, const ChangeSet &changes);

  // Publishes every change to @snapshot (nullable; it must outlive the
  // service or be detached first) before the reply, and rebuilds it when
  // the read rules change.
  void attach_snapshot(SnapshotPublisher *snapshot);

 private:
  // The handlers of the four methods. Each answers its call, or throws
  // DBusError before answering (see dbus_handler.h).
  void get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name);
  void get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *const *names);
  void set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                     const gchar *value);
  void synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation);

  // GetParameters: the limit on names, then the request queued to be
  // answered in steps (fair_queue.h).
  void check_names_limit(gsize count) const;
  // The next step of answering the names of @request.
  bool answer_names_step(NamesRequest &request, bool stopping);
  void answer_all(PolicyKitKelvane *object, GDBusMethodInvocation *invocation);
  // Sends every parameter but @hidden, or refuses a reply too large for
  // the bus before building it.
  void send_all(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                const std::set<std::string> &hidden);
  // Builds (when it is not built yet) and sends @reply, a large one from a
  // worker thread, then lets the memory it took go.
  void send_in_thread(std::unique_ptr<PendingReply> reply);
  // Leaves out of @reply the read-protected values its caller may not read
  // (asking the authorizer when there are any), then sends it.
  void send_readable(std::unique_ptr<PendingReply> reply);
  ParameterStore &store_;
  ServiceSettings settings_;
  Authorizer authorizer_;
  StoreWriter writer_;
  FairQueue reads_;
  MemoryRelease memory_;
  // Follows every change of the store's parameters: each goes through
  // commit() or set_defaults().
  AllParametersReply all_;
  GRef<PolicyKitKelvane> skeleton_;
  GRef<ObjectSkeleton> object_;
  GRef<GDBusObjectManagerServer> manager_;
  // Cancelled when the service stops, so that a reply sent from a worker
  // thread never reports back to a service that is gone.
  GRef<GCancellable> stopping_;
  // Last, so that it goes first: a Store1 call queued at destruction finds
  // no service behind it.
  std::unique_ptr<StoreInterface> store_interface_;
  SnapshotPublisher *snapshot_ = nullptr;
  // Changed and the snapshot's wake, once per main-loop iteration.
  std::unique_ptr<ChangeNotifier> notifier_;
};

}  // namespace kelvane::service
