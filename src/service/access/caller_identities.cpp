#include "caller_identities.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

// An entry exists only while its caller is connected, so the bus's own
// limit on connections (2 048 on Debian's system bus) bounds the entries;
// this bound only holds should departures somehow never be announced.
// Forgetting everyone costs a question per caller, never a wrong answer.
constexpr gsize kMaxRemembered = 65536;

// One question to the bus driver about one unique name, shared by the calls
// that wait for it.
struct Question {
  std::string sender;
  GRef<GDBusConnection> connection;
  GRef<GCancellable> cancellable;
  bool answered = false;
  // The bus announced the name gone before the answer came: the answer,
  // whatever it is, goes to the calls that asked and no further.
  bool departed = false;
  std::optional<CallerCredentials> caller;
  std::string why;
};

// A call waiting for its caller's credentials.
struct Waiting {
  GRef<GDBusConnection> connection;
  std::string sender;
  GRef<GCancellable> cancellable;
  // What it waits for; none when its caller was known as it arrived, so
  // that it is looked up again in turn, after any departure announced
  // meanwhile.
  std::shared_ptr<Question> question;
  CredentialsCallback done;
};

}  // namespace

struct CallerIdentities::State : std::enable_shared_from_this<State> {
  // The bus whose unique names `known` holds, and the subscription to its
  // departures.
  GRef<GDBusConnection> connection;
  guint subscription = 0;
  // The owner is gone: nothing hears of departures any more, so nothing
  // more is remembered.
  bool closed = false;
  std::unordered_map<std::string, CallerCredentials> known;
  // The questions in flight, by the name asked about.
  std::unordered_multimap<std::string, std::shared_ptr<Question>> asking;
  // Every call on the bus not yet answered, in the order it arrived.
  std::deque<Waiting> waiting;
  bool draining = false;

  void watch(GDBusConnection *bus);
  void unwatch();
  const CallerCredentials *find(GDBusConnection *bus, const std::string &sender) const;
  std::shared_ptr<Question> ask(GDBusConnection *bus, const std::string &sender, GCancellable *cancellable);
  void answered(const std::shared_ptr<Question> &question, std::optional<CallerCredentials> caller,
                const std::string &why);
  void departed(const std::string &name);
  void drain();
  static void on_name_owner_changed(GDBusConnection *connection, const gchar *sender, const gchar *path,
                                    const gchar *interface, const gchar *signal, GVariant *parameters,
                                    gpointer data);
};

void CallerIdentities::State::on_name_owner_changed(GDBusConnection * /*connection*/,
                                                    const gchar * /*sender*/, const gchar * /*path*/,
                                                    const gchar * /*interface*/, const gchar * /*signal*/,
                                                    GVariant *parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr;
  const gchar *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  // A unique name that loses its owner is gone for good.
  if (name[0] == ':' && new_owner[0] == '\0') static_cast<State *>(data)->departed(name);
}

void CallerIdentities::State::watch(GDBusConnection *bus) {
  if (bus == connection.get()) return;
  unwatch();
  connection = GRef<GDBusConnection>(bus);
  // Sent before any question on this connection, so the bus has the match
  // rule before it answers one: every departure after an answer is heard.
  // GDBus calls back no more once unsubscribed, so the raw pointer is safe
  // until unwatch().
  subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this, nullptr);
}

void CallerIdentities::State::unwatch() {
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
  subscription = 0;
  connection = nullptr;
  known.clear();
}

const CallerCredentials *CallerIdentities::State::find(GDBusConnection *bus,
                                                       const std::string &sender) const {
  if (bus != connection.get()) return nullptr;
  auto it = known.find(sender);
  return it != known.end() ? &it->second : nullptr;
}

std::shared_ptr<Question> CallerIdentities::State::ask(GDBusConnection *bus, const std::string &sender,
                                                       GCancellable *cancellable) {
  // Calls that would be cancelled together share a question; a call made
  // after the service resumed must not inherit a question cancelled when
  // it stopped.
  auto [first, last] = asking.equal_range(sender);
  for (auto it = first; it != last; ++it)
    if (it->second->connection.get() == bus && it->second->cancellable.get() == cancellable)
      return it->second;
  auto question = std::make_shared<Question>();
  question->sender = sender;
  question->connection = GRef<GDBusConnection>(bus);
  question->cancellable = GRef<GCancellable>(cancellable);
  asking.emplace(sender, question);
  ask_bus_about(
      bus, sender, cancellable,
      [self = shared_from_this(), question](std::optional<CallerCredentials> caller, const std::string &why) {
        self->answered(question, std::move(caller), why);
      });
  return question;
}

void CallerIdentities::State::answered(const std::shared_ptr<Question> &question,
                                       std::optional<CallerCredentials> caller, const std::string &why) {
  question->answered = true;
  question->caller = std::move(caller);
  question->why = why;
  auto [first, last] = asking.equal_range(question->sender);
  for (auto it = first; it != last; ++it) {
    if (it->second == question) {
      asking.erase(it);
      break;
    }
  }
  if (question->caller && !question->departed && !closed && question->connection.get() == connection.get()) {
    if (known.size() >= kMaxRemembered) known.clear();
    known.insert_or_assign(question->sender, *question->caller);
  }
  drain();
}

void CallerIdentities::State::departed(const std::string &name) {
  known.erase(name);
  auto [first, last] = asking.equal_range(name);
  for (auto it = first; it != last; ++it) it->second->departed = true;
}

void CallerIdentities::State::drain() {
  // A callback that makes another call lands behind the calls in hand.
  if (draining) return;
  draining = true;
  while (!waiting.empty()) {
    Waiting &head = waiting.front();
    std::optional<CallerCredentials> caller;
    std::string why;
    if (!head.question) {
      if (const CallerCredentials *known_caller = find(head.connection.get(), head.sender))
        caller = *known_caller;
      else
        head.question = ask(head.connection.get(), head.sender, head.cancellable.get());
    }
    if (head.question) {
      if (!head.question->answered) break;
      caller = head.question->caller;
      why = head.question->why;
    }
    CredentialsCallback done = std::move(head.done);
    waiting.pop_front();
    report_caller(done, std::move(caller), why);
  }
  draining = false;
}

CallerIdentities::CallerIdentities() : state_(std::make_shared<State>()) {}

CallerIdentities::~CallerIdentities() {
  // Questions in flight keep the state until their calls are answered.
  state_->closed = true;
  state_->unwatch();
}

void CallerIdentities::lookup(GDBusMethodInvocation *invocation, GCancellable *cancellable,
                              CredentialsCallback done) {
  GDBusConnection *bus = g_dbus_method_invocation_get_connection(invocation);
  const gchar *sender = g_dbus_method_invocation_get_sender(invocation);
  // A peer-to-peer connection: its credentials are at hand.
  if (sender == nullptr || g_dbus_connection_get_unique_name(bus) == nullptr) {
    lookup_caller(invocation, cancellable, std::move(done));
    return;
  }
  State &state = *state_;
  state.watch(bus);
  // A caller that sends without waiting for the reply may be gone already:
  // its call is decided on what the bus says now, as if it were unknown.
  GDBusMessage *message = g_dbus_method_invocation_get_message(invocation);
  const bool waits =
      message == nullptr || (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
  const CallerCredentials *known = waits ? state.find(bus, sender) : nullptr;
  if (known != nullptr && state.waiting.empty()) {
    report_caller(done, *known, "");
    return;
  }
  Waiting call{GRef<GDBusConnection>(bus), sender, GRef<GCancellable>(cancellable), nullptr, std::move(done)};
  if (known == nullptr) call.question = state.ask(bus, sender, cancellable);
  state.waiting.push_back(std::move(call));
}

}  // namespace kelvane::service
