// A parameter service for the reliability tests: an exported
// PolicyKitKelvaneSkeleton that owns the service's name on the private bus
// from its own thread. It counts every call of the interface that reaches
// its connection (before dispatch, so a test can prove that a refused call
// was never sent), can answer with values that the completions must refuse,
// and can take calls without ever answering them.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {

class TestService {
 public:
  // Exports the skeleton and owns the service's well-known name.
  TestService();
  ~TestService();
  TestService(const TestService &) = delete;
  TestService &operator=(const TestService &) = delete;

  // What the handlers answer. GetParameter completes with @value (NULL when
  // empty); GetParameters with what @values builds, in the service's
  // thread (a NULL pointer is passed on as it is); SetParameter and
  // SynchParameters with 1. Defaults: "value" and an empty dictionary.
  void answer_get_parameter(std::optional<std::string> value);
  void answer_get_parameters(std::function<GVariant *()> values);
  void reset_answers();

  // Holds every call from now on without answering it; resume() answers the
  // held calls with an error and stops holding.
  void hold_calls();
  void resume();
  int held() const { return held_count_; }
  // Runs @action in the service's thread once @count calls are held.
  void when_held(int count, std::function<void()> action);

  // Gives the service's name up, so that calls find no service, or owns
  // it again; on the service's own connection, so that the two are ordered.
  void release_name();
  void own_name();

  // Calls of the interface received since the last reset.
  int calls() const { return calls_; }
  void reset_calls() { calls_ = 0; }

  ServiceThread &thread() { return thread_; }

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
  // Keeps @invocation when calls are held.
  bool hold(GDBusMethodInvocation *invocation);

  ServiceThread thread_;
  PolicyKitKelvane *skeleton_ = nullptr;
  guint filter_id_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<int> held_count_{0};
  // Touched only in the service's thread.
  std::optional<std::string> get_parameter_answer_;
  std::function<GVariant *()> get_parameters_answer_;
  bool holding_ = false;
  std::vector<GDBusMethodInvocation *> held_;
  int when_count_ = 0;
  std::function<void()> when_action_;
};

}  // namespace kelvane::test
