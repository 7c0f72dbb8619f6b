/*
 * Runs a scriptable D-Bus service for tests, with one in-memory store behind both the Kelvane
 * interface and Store1. An incoming call first passes count_calls, then GIO hands it to a handler,
 * which asks answer_unless_serving() for a scripted answer and turns to the store only when that
 * returns false. The store, the answers and the held calls belong to the fake's thread, so the
 * public methods reach them through thread_->run(). Construction installs the filter, then the
 * exports, and takes the bus name last; destruction answers held calls first and then waits for
 * the bus to report the name free.
 */
#include "fake_service.h"

#include <stdexcept>

#include "bus_choice.h"
#include "kelvane_names.h"
#include "private_bus.h"

namespace kelvane::test {
namespace {

// The bodies a wrong-type answer sends, by method.
constexpr const char *kWrongBodies[kMethodCount] = {"(int32 5,)", "(['a'],)", "('five',)", "(true,)"};

// The enum order is the index into both answers and kWrongBodies, so the three must stay in step:
// kSetParameter is 2 and picks "('five',)".
std::size_t index_of(Method method) { return static_cast<std::size_t>(method); }

// Sent by hand: the invocation itself would refuse a body that does not
// match the method's description.
void send_wrong_type(GDBusMethodInvocation *invocation, const char *body) {
  // Built from the call's own message, the reply carries its serial and goes back to its sender,
  // which is how the caller matches it.
  GRef<GDBusMessage> reply =
      adopt_ref(g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation)));
  // The body text is parsed as a format string, so a percent sign in it would ask for arguments.
  // The message takes over the floating variant.
  g_dbus_message_set_body(reply.get(), g_variant_new_parsed(body));
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply.get(),
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  // The reply went out past the invocation, which is ours to drop.
  g_object_unref(invocation);
}

// Store1 as far as the fake serves it: List and the Changed signal.
GDBusArgInfo kPrefixArg = {-1, const_cast<gchar *>("prefix"), const_cast<gchar *>("s"), nullptr};
// The three strings are name, value and origin, in the order on_store_call() adds them. The -1 in
// these structs marks them as static, so GLib does not count references to them.
GDBusArgInfo kEntriesArg = {-1, const_cast<gchar *>("entries"), const_cast<gchar *>("a(sss)"), nullptr};
GDBusArgInfo kNamesArg = {-1, const_cast<gchar *>("names"), const_cast<gchar *>("as"), nullptr};
// GIO finds the length of these arrays by their closing nullptr.
GDBusArgInfo *kListIn[] = {&kPrefixArg, nullptr};
GDBusArgInfo *kListOut[] = {&kEntriesArg, nullptr};
GDBusArgInfo *kChangedArgs[] = {&kNamesArg, nullptr};
GDBusMethodInfo kListMethod = {-1, const_cast<gchar *>("List"), kListIn, kListOut, nullptr};
GDBusMethodInfo *kStoreMethods[] = {&kListMethod, nullptr};
GDBusSignalInfo kChangedInfo = {-1, const_cast<gchar *>(kChangedSignal), kChangedArgs, nullptr};
GDBusSignalInfo *kStoreSignals[] = {&kChangedInfo, nullptr};
// GIO checks incoming calls against this description and refuses unknown methods and wrong
// argument types itself, so on_store_call() can unpack its parameters without a check.
GDBusInterfaceInfo kStoreInterface = {
    -1, const_cast<gchar *>(kStoreInterfaceName), kStoreMethods, kStoreSignals, nullptr, nullptr};

}  // namespace

// Each callback receives this as a plain pointer and returns TRUE to claim the call; on FALSE the
// skeleton would answer with an unknown method error.
void FakeHandlers::attach(PolicyKitKelvane *skeleton) {
  g_signal_connect(skeleton, "handle-get-parameter", G_CALLBACK(on_get_parameter), this);
  g_signal_connect(skeleton, "handle-get-parameters", G_CALLBACK(on_get_parameters), this);
  g_signal_connect(skeleton, "handle-set-parameter", G_CALLBACK(on_set_parameter), this);
  g_signal_connect(skeleton, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), this);
}

void FakeHandlers::resume() {
  // Only holding methods go back to serving; one scripted to fail, for example, keeps its answer.
  for (Answer &answer : answers)
    if (answer.kind == Answer::Kind::kHold) answer = Answer::serve();
  // The list is emptied before the replies go out. Each return call consumes its invocation, so
  // none may stay in held_.
  for (GDBusMethodInvocation *invocation : std::exchange(held_, {}))
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "released");
  if (on_held_changed) on_held_changed(0);
}

// There is one action at a time, and a later call replaces it. The count is compared only when a
// further call is held, so set this before the calls arrive.
void FakeHandlers::when_held(int count, std::function<void()> action) {
  when_count_ = count;
  when_action_ = std::move(action);
}

// True means that the invocation has been answered or kept and the handler must not touch it
// again; false leaves it untouched for the handler to answer. A kComplete answer leaves the first
// switch and is completed by method in the second.
bool FakeHandlers::answer_unless_serving(Method method, PolicyKitKelvane *object,
                                         GDBusMethodInvocation *invocation) {
  const Answer &answer = answers[index_of(method)];
  switch (answer.kind) {
    case Answer::Kind::kServe:
      return false;
    case Answer::Kind::kFail:
      g_dbus_method_invocation_return_dbus_error(invocation, answer.error_name.c_str(),
                                                 answer.error_message.c_str());
      return true;
    case Answer::Kind::kWrongType:
      send_wrong_type(invocation, kWrongBodies[index_of(method)]);
      return true;
    case Answer::Kind::kHold:
      // The invocation stays ours, unanswered, until resume() consumes it.
      held_.push_back(invocation);
      // The new count is published before the action runs, so an action that reads
      // FakeService::held() sees this call included.
      if (on_held_changed) on_held_changed(held());
      // The action is taken out before it runs, so it fires once and may set a successor. With a
      // count of 2, the first held call passes by and the second fires it.
      if (when_action_ && held() == when_count_) std::exchange(when_action_, nullptr)();
      return true;
    case Answer::Kind::kComplete:
      break;
  }
  switch (method) {
    case Method::kGetParameter:
      // An answer without text, such as unsendable(), passes NULL here.
      policy_kit_kelvane_complete_get_parameter(object, invocation,
                                                answer.value_text ? answer.value_text->c_str() : nullptr);
      break;
    case Method::kGetParameters:
      // The builder runs anew for each call, because the completion consumes the variant it is
      // given. unsendable() sets no builder, so it yields NULL here too.
      policy_kit_kelvane_complete_get_parameters(object, invocation,
                                                 answer.value_builder ? answer.value_builder() : nullptr);
      break;
    case Method::kSetParameter:
      policy_kit_kelvane_complete_set_parameter(object, invocation, answer.value_number);
      break;
    case Method::kSynchParameters:
      policy_kit_kelvane_complete_synch_parameters(object, invocation, answer.value_number);
      break;
  }
  return true;
}

gboolean FakeHandlers::on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                        const gchar *name, gpointer self) {
  auto *handlers = static_cast<FakeHandlers *>(self);
  if (handlers->answer_unless_serving(Method::kGetParameter, object, invocation)) return TRUE;
  // find() rather than operator[], which would add an empty entry for an unknown name.
  if (auto found = handlers->store.find(name); found != handlers->store.end()) {
    policy_kit_kelvane_complete_get_parameter(object, invocation, found->second.c_str());
  } else {
    GUniquePtr<char> message(g_strdup_printf("No parameter named “%s”", name));
    g_dbus_method_invocation_return_dbus_error(invocation, kUnknownParameterError, message.get());
  }
  return TRUE;
}

gboolean FakeHandlers::on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                         const gchar *const *names, gpointer self) {
  auto *handlers = static_cast<FakeHandlers *>(self);
  if (handlers->answer_unless_serving(Method::kGetParameters, object, invocation)) return TRUE;
  // Recorded only past the check above, so a scripted answer leaves the names of the last served
  // call in place.
  std::vector<std::string> &asked = handlers->last_names;
  asked.clear();
  for (const gchar *const *name = names; *name != nullptr; name++) asked.emplace_back(*name);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  // Walking the store, not the request, gives each name once and in sorted order, and leaves
  // unknown names out. With a=1 and b=2 stored, asking for b, x, b returns only b=2.
  for (const auto &[name, value] : handlers->store) {
    bool wanted = asked.empty();
    for (const std::string &one : asked) wanted = wanted || one == name;
    if (wanted) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

gboolean FakeHandlers::on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                        const gchar *name, const gchar *value, gpointer self) {
  auto *handlers = static_cast<FakeHandlers *>(self);
  if (handlers->answer_unless_serving(Method::kSetParameter, object, invocation)) return TRUE;
  std::string stored(value);
  // Taken before the string is moved into the store. It counts bytes, so a single "é" in UTF-8
  // gives 2.
  const auto length = static_cast<gint>(stored.size());
  handlers->store[name] = std::move(stored);
  policy_kit_kelvane_complete_set_parameter(object, invocation, length);
  return TRUE;
}

gboolean FakeHandlers::on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                           gpointer self) {
  auto *handlers = static_cast<FakeHandlers *>(self);
  if (handlers->answer_unless_serving(Method::kSynchParameters, object, invocation)) return TRUE;
  policy_kit_kelvane_complete_synch_parameters(object, invocation, FakeService::kSynchResult);
  return TRUE;
}

ExportedSkeleton::ExportedSkeleton(ServiceThread &thread, const std::string &path,
                                   const std::function<void(PolicyKitKelvane *)> &setup,
                                   GDBusConnection *connection)
    : thread_(thread) {
  // Without a connection of its own, the skeleton goes on the thread's.
  if (connection == nullptr) connection = thread_.connection();
  std::string failure;
  thread_.run([&] {
    skeleton_ = adopt_ref(policy_kit_kelvane_skeleton_new());
    // The handlers are connected before the export, so no call can find the skeleton without them.
    setup(skeleton_.get());
    GUniqueOutPtr<GError> error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_.get()), connection,
                                          path.c_str(), error.out()))
      failure = error_message(error);
  });
  // The error text is carried out of the lambda so that the exception is thrown in the caller's
  // thread, not inside the service thread.
  if (!failure.empty()) throw std::runtime_error("export failed: " + failure);
}

ExportedSkeleton::~ExportedSkeleton() {
  thread_.run([&] {
    // This removes the skeleton from every connection it is exported on, so the connection need
    // not be remembered.
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_.get()));
    skeleton_.reset();
  });
}

FakeService::FakeService(Store store) : handlers_(std::move(store)) {
  // Mirrors the count into an atomic, so that held() can be read from the test's thread without a
  // hop.
  handlers_.on_held_changed = [this](int held) { held_ = held; };
  // Installed before anything is exported, so that no call is served uncounted.
  filter_id_ = g_dbus_connection_add_filter(connection(), count_calls, this, nullptr);
  exported_ = std::make_unique<ExportedSkeleton>(
      *thread_, kObjectPath, [this](PolicyKitKelvane *skeleton) { handlers_.attach(skeleton); });
  // GIO calls the vtable in the main context that is the thread's default at registration.
  // Registering here keeps on_store_call() in the same thread as the handlers, with which it
  // shares the store.
  thread_->run([this] {
    static const GDBusInterfaceVTable vtable = {on_store_call, nullptr, nullptr, {}};
    store_registration_ = g_dbus_connection_register_object(connection(), kObjectPath, &kStoreInterface,
                                                            &vtable, this, nullptr, nullptr);
  });
  // Zero is GIO's mark of a failed registration.
  if (store_registration_ == 0) throw std::runtime_error("cannot export Store1");
  // Last, so that a client that sees the name finds both interfaces in place.
  own_name();
}

FakeService::~FakeService() {
  // Held calls are answered while the connection is still open to carry the replies.
  resume();
  thread_->run([this] { g_dbus_connection_unregister_object(connection(), store_registration_); });
  exported_.reset();
  // The filter holds a plain pointer to this object, so it must go before the members do.
  g_dbus_connection_remove_filter(connection(), filter_id_);

  // The watch is in place, and acknowledged by a round trip, before the
  // fake's connection closes.
  GRef<GMainContext> context = adopt_ref(g_main_context_new());
  // The subscription below delivers its signal to the context that is the default when it is made,
  // here a private one.
  g_main_context_push_thread_default(context.get());
  {
    GUniqueOutPtr<GError> error;
    GRef<GDBusConnection> watcher = connect_to_address(system_bus().address(), nullptr, error.out());
    bool released = false;
    guint subscription = 0;
    if (watcher) {
      subscription = g_dbus_connection_signal_subscribe(
          watcher.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
             GVariant *parameters, gpointer data) {
            const gchar *new_owner = nullptr;
            // The signal carries the name, the old owner and the new owner; an empty new owner
            // means that nobody holds the name.
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
            if (new_owner[0] == '\0') *static_cast<bool *>(data) = true;
          },
          &released, nullptr);
      // The bus handles one connection's messages in order, so a reply to GetId shows that the
      // match rule sent before it is in force.
      GRef<GVariant> id = adopt_ref(g_dbus_connection_call_sync(
          watcher.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    thread_.reset();
    if (watcher) {
      run_until([&] { return released; });
      // The callback writes to the local released, so the subscription ends before that goes out
      // of scope.
      g_dbus_connection_signal_unsubscribe(watcher.get(), subscription);
      g_dbus_connection_close_sync(watcher.get(), nullptr, nullptr);
    }
  }
  // Unsubscribing and closing can leave work queued on this context, which is run before the
  // context is dropped.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
}

void FakeService::answer(Method method, Answer answer) {
  thread_->run([&] { handlers_.answers[index_of(method)] = std::move(answer); });
}

void FakeService::answer_all(const Answer &answer) {
  thread_->run([&] { handlers_.answers.fill(answer); });
}

void FakeService::reset() {
  // One hop for both steps, so no call is handled between them. The store, the last names, the
  // call count and a pending change_after_next_list() stay as they are.
  thread_->run([&] {
    handlers_.resume();
    handlers_.answers.fill(Answer::serve());
  });
}

void FakeService::set_store(const Store &store) {
  thread_->run([&] { handlers_.store = store; });
}

// Returns a copy made in the fake's thread, where the handlers change the map. The lambda fills a
// local by reference, which relies on run() returning only after it has finished.
Store FakeService::store() {
  Store copy;
  thread_->run([&] { copy = handlers_.store; });
  return copy;
}

std::vector<std::string> FakeService::last_names() {
  std::vector<std::string> copy;
  thread_->run([&] { copy = handlers_.last_names; });
  return copy;
}

void FakeService::resume() {
  thread_->run([&] { handlers_.resume(); });
}

void FakeService::when_held(int count, std::function<void()> action) {
  thread_->run([&] { handlers_.when_held(count, std::move(action)); });
}

void FakeService::change_after_next_list(const Store &store, const std::vector<std::string> &changed) {
  // Replaces a change still waiting, so at most one is pending.
  thread_->run([&] { after_list_.emplace(store, changed); });
}

void FakeService::emit_changed(const std::vector<std::string> &changed) {
  thread_->run([&] { emit_changed_here(changed); });
}

// For code already in the fake's thread, such as on_store_call(); emit_changed() is the way in
// from outside.
void FakeService::emit_changed_here(const std::vector<std::string> &changed) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const std::string &name : changed) g_variant_builder_add(&names, "s", name.c_str());
  // With no destination the signal is broadcast to every client that has a matching rule.
  g_dbus_connection_emit_signal(connection(), nullptr, kObjectPath, kStoreInterfaceName, kChangedSignal,
                                g_variant_new("(as)", &names), nullptr);
}

// List is the one method described in kStoreInterface, so the method name is not looked at; a
// second method would need a branch here. An empty prefix matches every entry.
void FakeService::on_store_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) {
  auto *fake = static_cast<FakeService *>(self);
  const gchar *prefix = nullptr;
  g_variant_get(parameters, "(&s)", &prefix);
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sss)"));
  for (const auto &[name, value] : fake->handlers_.store)
    if (g_str_has_prefix(name.c_str(), prefix))
      g_variant_builder_add(&entries, "(sss)", name.c_str(), value.c_str(), "stored");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &entries));
  // The reply is queued on the connection before the signal: the bus
  // delivers them in that order.
  if (auto after = std::exchange(fake->after_list_, std::nullopt)) {
    // The reply above was built from the old store. With a=1 stored and a=2 pending, this List
    // returns 1, Changed follows, and the next List returns 2.
    fake->handlers_.store = after->first;
    fake->emit_changed_here(after->second);
  }
}

void FakeService::own_name() {
  if (owns_name_) return;
  thread_->own_name(kBusName);
  // Set after the call, so an exception from it leaves the flag false.
  owns_name_ = true;
}

void FakeService::release_name() {
  if (!owns_name_) return;
  GUniqueOutPtr<GError> error;
  // Sent on the fake's own connection, since the bus lets only the owner release a name. Any reply
  // counts as success, whatever its code; a failed call throws and leaves owns_name_ true.
  GRef<GVariant> reply = adopt_ref(
      g_dbus_connection_call_sync(connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kBusName),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) throw std::runtime_error(std::string("ReleaseName failed: ") + error_message(error));
  owns_name_ = false;
}

// GIO runs filters in its own worker thread, which is why calls_ is atomic. Outgoing messages pass
// through here too, hence the test of incoming. Returning the message lets it go on; NULL would
// drop it.
GDBusMessage *FakeService::count_calls(GDBusConnection * /*connection*/, GDBusMessage *message,
                                       gboolean incoming, gpointer self) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), kInterfaceName) == 0)
    static_cast<FakeService *>(self)->calls_++;
  return message;
}

}  // namespace kelvane::test
