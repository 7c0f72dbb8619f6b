// The service object: a PolicyKitKelvaneSkeleton on an ObjectSkeleton at
// /com/zolt/PolicyKitKelvane, exported through an object manager at
// /com/zolt, answering from a ParameterStore.
#pragma once

#include <gio/gio.h>
#include <policykit_kelvane_generated_dbus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authorization.h"
#include "glib_ptr.h"
#include "name_rules.h"
#include "parameter_store.h"

namespace kelvane::service {

inline constexpr const char kServiceBusName[] = "com.zolt.PolicyKitKelvane";
inline constexpr const char kServiceObjectPath[] = "/com/zolt/PolicyKitKelvane";
inline constexpr const char kManagerPath[] = "/com/zolt";
inline constexpr const char kUnknownParameterError[] = "com.zolt.PolicyKitKelvane.Error.UnknownParameter";

struct ServiceSettings {
  WriterPolicy writers;
  // Shown in refusals; empty when no writer group is configured.
  std::string writer_group_name;
  gsize max_value_size = kDefaultMaxValueSize;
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

  // Writes the store if it has unsynchronised changes, logging the outcome.
  bool sync_if_changed(GError **error);

 private:
  static gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, gpointer self) noexcept;
  static gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    const gchar *const *names, gpointer self) noexcept;
  static gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, const gchar *value, gpointer self) noexcept;
  static gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      gpointer self) noexcept;

  // Runs @then once the caller of @invocation is known to be a writer;
  // otherwise refuses the call with AccessDenied and logs the refusal.
  void authorize_write(GDBusMethodInvocation *invocation, const std::string &what,
                       std::function<void()> then);
  std::string refusal_text() const;
  bool sync(GError **error);

  ParameterStore &store_;
  ServiceSettings settings_;
  GObjectPtr<PolicyKitKelvane> skeleton_;
  GObjectPtr<ObjectSkeleton> object_;
  GObjectPtr<GDBusObjectManagerServer> manager_;
  // Cancelled when the service stops, so that late lookups never reach it.
  std::shared_ptr<GCancellable> stopping_;
};

}  // namespace kelvane::service
