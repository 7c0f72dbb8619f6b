// The fake service the library's tests talk to: a PolicyKitKelvaneSkeleton
// exported on its own thread and connection, owning the service's name on
// the private bus. Each method is scripted on its own: it serves a store,
// fails with a given error, replies with a body of the wrong type, completes
// with a value given by the test (one the completion must refuse, for one),
// or holds the call until the test resumes it. Store1 serves List from the
// same store and emits Changed when the test says so. Calls are counted as they
// reach the fake's connection, before GIO dispatches them, so that a test
// can prove that a refused call was never sent.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {

using Store = std::map<std::string, std::string>;

enum class Method { kGetParameter, kGetParameters, kSetParameter, kSynchParameters };
inline constexpr std::size_t kMethodCount = 4;

// What one method does with a call.
struct Answer {
  enum class Kind { kServe, kFail, kWrongType, kComplete, kHold };

  // Serves the store:
  //  GetParameter: the stored value, or the UnknownParameter error;
  //  GetParameters: the stored values of the names asked for, in the
  //    store's order; for an empty list, the whole store;
  //  SetParameter: stores the value and returns its length in bytes;
  //  SynchParameters: returns FakeService::kSynchResult.
  static Answer serve() { return {}; }
  // Replies with the D-Bus error @name and @message.
  static Answer fail(std::string name, std::string message) {
    Answer answer;
    answer.kind = Kind::kFail;
    answer.error_name = std::move(name);
    answer.error_message = std::move(message);
    return answer;
  }
  // Replies with a body of the wrong type: "(i)" for GetParameter, "(as)"
  // for GetParameters, "(s)" for SetParameter and "(b)" for
  // SynchParameters, sent past the completion, which would refuse it.
  static Answer wrong_type() {
    Answer answer;
    answer.kind = Kind::kWrongType;
    return answer;
  }
  // Completes GetParameter with @value (nullopt: NULL), whatever its bytes.
  static Answer text(std::optional<std::string> value) {
    Answer answer;
    answer.kind = Kind::kComplete;
    answer.value_text = std::move(value);
    return answer;
  }
  // Completes GetParameters with what @build returns, made in the fake's
  // thread and passed on as it is (NULL and wrong types included).
  static Answer values(std::function<GVariant *()> build) {
    Answer answer;
    answer.kind = Kind::kComplete;
    answer.value_builder = std::move(build);
    return answer;
  }
  // Completes SetParameter or SynchParameters with @value.
  static Answer number(gint value) {
    Answer answer;
    answer.kind = Kind::kComplete;
    answer.value_number = value;
    return answer;
  }
  // Completes GetParameter or GetParameters with NULL, a value that the
  // completion must refuse.
  static Answer unsendable() { return text(std::nullopt); }
  // Keeps the call unanswered until FakeService::resume().
  static Answer hold() {
    Answer answer;
    answer.kind = Kind::kHold;
    return answer;
  }

  Kind kind = Kind::kServe;
  std::string error_name;
  std::string error_message;
  // What kComplete completes with, by method.
  std::optional<std::string> value_text;
  std::function<GVariant *()> value_builder;
  gint value_number = 0;
};

// The behaviour behind one skeleton: its store, the answer of each method
// and the calls it holds. Touched only in the thread of the skeleton's
// main context.
class FakeHandlers {
 public:
  explicit FakeHandlers(Store initial) : store(std::move(initial)) {}
  FakeHandlers(const FakeHandlers &) = delete;
  FakeHandlers &operator=(const FakeHandlers &) = delete;

  // Connects the handlers of @skeleton's four methods; @skeleton must not
  // outlive this object.
  void attach(PolicyKitKelvane *skeleton);

  // Answers every held call with org.freedesktop.DBus.Error.Failed; the
  // methods that held serve again.
  void resume();
  int held() const { return static_cast<int>(held_.size()); }
  // Runs @action once @count calls are held.
  void when_held(int count, std::function<void()> action);

  Store store;
  std::array<Answer, kMethodCount> answers;
  std::vector<std::string> last_names;
  // Called with the number of held calls whenever it changes.
  std::function<void(int)> on_held_changed;

 private:
  static gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, gpointer self);
  static gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    const gchar *const *names, gpointer self);
  static gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, const gchar *value, gpointer self);
  static gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      gpointer self);
  // Answers @invocation as @method's answer says unless it serves: false
  // then.
  bool answer_unless_serving(Method method, PolicyKitKelvane *object, GDBusMethodInvocation *invocation);

  std::vector<GDBusMethodInvocation *> held_;
  int when_count_ = 0;
  std::function<void()> when_action_;
};

// A skeleton built by @setup, exported at @path on @thread's connection (or
// on @connection), unexported and released, all in @thread.
class ExportedSkeleton {
 public:
  ExportedSkeleton(ServiceThread &thread, const std::string &path,
                   const std::function<void(PolicyKitKelvane *)> &setup,
                   GDBusConnection *connection = nullptr);
  ~ExportedSkeleton();
  ExportedSkeleton(const ExportedSkeleton &) = delete;
  ExportedSkeleton &operator=(const ExportedSkeleton &) = delete;

  PolicyKitKelvane *skeleton() const { return skeleton_.get(); }

 private:
  ServiceThread &thread_;
  GRef<PolicyKitKelvane> skeleton_;
};

class FakeService {
 public:
  static constexpr char kDeniedError[] = "com.zolt.PolicyKitKelvane.Error.Denied";
  static constexpr char kDeniedMessage[] = "Access denied";
  // What a serving SynchParameters returns.
  static constexpr gint kSynchResult = 17;

  // Exports the skeleton at the service's object path and owns its name.
  explicit FakeService(Store store = {});
  // Releases held calls, and waits until the bus has given the name up, so
  // that a fake made next can own it at once.
  ~FakeService();
  FakeService(const FakeService &) = delete;
  FakeService &operator=(const FakeService &) = delete;

  void answer(Method method, Answer answer);
  void answer_all(const Answer &answer);
  // Every method serves again; held calls are released.
  void reset();

  void set_store(const Store &store);
  Store store();
  // The names of the last GetParameters call that was served.
  std::vector<std::string> last_names();

  // Held calls: see FakeHandlers.
  void resume();
  int held() const { return held_.load(); }
  // Runs @action in the fake's thread once @count calls are held.
  void when_held(int count, std::function<void()> action);

  // Calls of the interface that reached the fake's connection since the
  // last reset_calls().
  int calls() const { return calls_.load(); }
  void reset_calls() { calls_ = 0; }

  // After the next Store1.List reply (the listing served from the store,
  // every origin "stored"), and in the same turn of the fake's thread, the
  // store becomes @store and the fake emits Changed(@changed): a change
  // that a client hears right after the listing it has just read.
  void change_after_next_list(const Store &store, const std::vector<std::string> &changed);
  // Emits Changed(@changed) on the fake's connection.
  void emit_changed(const std::vector<std::string> &changed);

  // Owns the service's name again, or gives it up so that calls find no
  // service; on the fake's own connection, so that both are ordered with
  // its replies. Either does nothing when the name is already so.
  void own_name();
  void release_name();

  ServiceThread &thread() { return *thread_; }
  GDBusConnection *connection() const { return thread_->connection(); }

 private:
  static void on_store_call(GDBusConnection *connection, const gchar *sender, const gchar *path,
                            const gchar *interface, const gchar *method, GVariant *parameters,
                            GDBusMethodInvocation *invocation, gpointer self);
  void emit_changed_here(const std::vector<std::string> &changed);
  static GDBusMessage *count_calls(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                   gpointer self);

  std::unique_ptr<ServiceThread> thread_ = std::make_unique<ServiceThread>();
  std::atomic<int> calls_{0};
  std::atomic<int> held_{0};
  guint filter_id_ = 0;
  bool owns_name_ = false;
  FakeHandlers handlers_;
  std::unique_ptr<ExportedSkeleton> exported_;
  guint store_registration_ = 0;
  // Touched in the fake's thread only.
  std::optional<std::pair<Store, std::vector<std::string>>> after_list_;
};

// Runs @teardown when the test program's environments are torn down: after
// the last test, while the private bus still runs.
class TeardownEnvironment : public testing::Environment {
 public:
  explicit TeardownEnvironment(std::function<void()> teardown) : teardown_(std::move(teardown)) {}
  void TearDown() override { teardown_(); }

 private:
  std::function<void()> teardown_;
};

// The test program's one T (a fake service, for one), made on first use and
// destroyed after the last test. One for the whole program: owning the
// well-known name anew for each test would race with the bus's release of
// the previous owner.
template <typename T>
T &program_instance() {
  static std::unique_ptr<T> instance;
  [[maybe_unused]] static testing::Environment *const teardown =
      testing::AddGlobalTestEnvironment(new TeardownEnvironment([] { instance.reset(); }));
  if (!instance) instance = std::make_unique<T>();
  return *instance;
}

}  // namespace kelvane::test
