// A parameter service for the one-shot client tests: an exported
// PolicyKitKelvaneSkeleton on its own thread that owns the service's name on
// the private bus. Its replies can be switched to D-Bus errors or to replies
// of the wrong type, and it counts every call of the interface that reaches
// its connection (before any dispatch), so that a test can prove that a
// refused call was never sent.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {

enum class ReplyMode {
  kNormal,     // serve the parameter store
  kError,      // answer every call with kErrorName / kErrorMessage
  kWrongType,  // answer every call with a body of the wrong type
  kAbsent,     // the service's name has no owner
};

class ParameterService {
 public:
  static constexpr const char *kErrorName = "com.zolt.PolicyKitKelvane.Error.Denied";
  static constexpr const char *kErrorMessage = "Access denied";
  // What SynchParameters returns in the normal mode.
  static constexpr gint kSynchResult = 17;

  // Exports the skeleton and owns the service's name.
  ParameterService();
  ~ParameterService();
  ParameterService(const ParameterService &) = delete;
  ParameterService &operator=(const ParameterService &) = delete;

  // Normal mode:
  //  GetParameter: the stored value, or an UnknownParameter error;
  //  GetParameters: the stored values of the names asked for; for an empty
  //    list, the whole store;
  //  SetParameter: stores the value and returns its length in bytes;
  //  SynchParameters: returns kSynchResult.
  // kAbsent releases the service's name; any other mode owns it again.
  void set_mode(ReplyMode mode);
  void set_store(const std::map<std::string, std::string> &store);
  std::map<std::string, std::string> store();

  // Calls of the interface received since the last reset.
  int calls() const { return calls_; }
  void reset_calls() { calls_ = 0; }
  // The names of the last GetParameters call.
  std::vector<std::string> last_names();

 private:
  static GDBusMessage *count_calls(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                   gpointer self);
  static gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, gpointer self);
  static gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    const gchar *const *names, gpointer self);
  static gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, const gchar *value, gpointer self);
  static gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      gpointer self);
  // Answers in the error and wrong-type modes; false in the normal mode.
  bool answer_abnormally(GDBusMethodInvocation *invocation, const gchar *wrong_type_body);

  ServiceThread thread_;
  PolicyKitKelvane *skeleton_ = nullptr;
  guint filter_id_ = 0;
  std::atomic<ReplyMode> mode_{ReplyMode::kNormal};
  std::atomic<int> calls_{0};
  // Touched only in the service's thread.
  std::map<std::string, std::string> store_;
  std::vector<std::string> last_names_;
};

}  // namespace kelvane::test
