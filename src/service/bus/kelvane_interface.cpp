#include "kelvane_interface.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "dbus_handler.h"
#include "message_limits.h"
#include "snapshot_publisher.h"

namespace kelvane::service {

struct NamesRequest {
  GRef<PolicyKitKelvane> object;
  GRef<GDBusMethodInvocation> invocation;
  // The names, read from the call's own message rather than copied.
  GRef<GVariant> names;
  gsize count = 0;
  gsize next = 0;
  // Each name once, even when asked for twice, with its value as it was
  // when looked up.
  std::map<std::string, GRef<GVariant>> found;
  gsize reply_size = 0;
};

// A reply built and sent from a worker thread: serialising megabytes is
// the longest part of a large reply, and the main loop has other callers.
struct PendingReply {
  GRef<PolicyKitKelvane> object;
  GRef<GDBusMethodInvocation> invocation;
  // The reply's entries, or the body when it is built already.
  std::map<std::string, GRef<GVariant>> found;
  GRef<GVariant> body;
  gsize size = 0;
  // The body is the whole tuple (a{ss}), already measured against the bus
  // limit.
  bool measured = false;
};

namespace {

// A copy of @value as a string variant. Trusted: the store holds only
// UTF-8, which GDBus checks again as it serialises the reply.
GVariant *string_variant(std::string_view value) {
  gchar *copy = g_strndup(value.data(), value.size());
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, copy, value.size() + 1, TRUE, g_free, copy);
}

void complete_reply(PendingReply &reply) {
  if (!reply.body) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[name, value] : reply.found)
      g_variant_builder_add(&builder, "{s@s}", name.c_str(), value.get());
    reply.found.clear();
    reply.body = GRef<GVariant>(g_variant_builder_end(&builder));
  }
  // The completion and the connection are safe from any thread. A measured
  // body skips the completion, which would measure it again by visiting
  // every entry.
  if (reply.measured)
    g_dbus_method_invocation_return_value(reply.invocation.get(), reply.body.get());
  else
    policy_kit_kelvane_complete_get_parameters(reply.object.get(), reply.invocation.get(), reply.body.get());
  reply.body = nullptr;
}

void build_and_send(GTask *task, gpointer, gpointer data, GCancellable *) {
  complete_reply(*static_cast<PendingReply *>(data));
  g_task_return_boolean(task, TRUE);
}

// A reply smaller than this is sent at once from the main loop: it costs
// less than a step, and the worker threads' queue, shared by every caller,
// must not keep it behind other callers' large replies.
constexpr gsize kThreadedReplySize = gsize{1} << 20;

// Names looked up in one step of a GetParameters: about a millisecond of
// the main loop.
constexpr gsize kNamesPerStep = 1000;
// Replies of this much in all, since the last trim, are worth giving back
// to the system once they have left.
constexpr gsize kReleaseThreshold = gsize{4} << 20;

// The audit trail: who changed which parameter, and how. The value is
// never logged: parameters may hold secrets.
void log_change(const char *method, const std::string &name, const CallerCredentials &caller,
                bool reset = false) {
  // One line per change on a busy loop: the numbers and the text are
  // built in place, and the fields sit on the stack.
  char uid[16] = {};
  char pid[16] = {};
  std::to_chars(uid, uid + sizeof uid - 1, caller.uid);
  if (caller.pid) std::to_chars(pid, pid + sizeof pid - 1, *caller.pid);
  std::string text;
  text.reserve(96 + name.size());
  text += "Accepted ";
  text += method;
  if (reset) text += " (reset)";
  text += " of “";
  text += display_name(name);
  text += "” from uid ";
  text += uid;
  if (caller.pid) {
    text += " (pid ";
    text += pid;
    text += ")";
  }
  GLogField fields[8] = {
      {"MESSAGE", text.c_str(), -1},
      // LOG_INFO, as g_info() would set it.
      {"PRIORITY", "6", -1},
      {"GLIB_DOMAIN", G_LOG_DOMAIN, -1},
      {"KELVANE_METHOD", method, -1},
      {"KELVANE_PARAMETER", name.c_str(), -1},
      {"KELVANE_UID", uid, -1},
  };
  gsize count = 6;
  if (caller.pid) fields[count++] = {"KELVANE_PID", pid, -1};
  if (reset) fields[count++] = {"KELVANE_RESET", "1", -1};
  g_log_structured_array(G_LOG_LEVEL_INFO, fields, count);
}

// The policy the authorizer decides from.
AccessPolicyPtr access_policy(const ServiceSettings &settings) {
  auto policy = std::make_shared<AccessPolicy>();
  policy->writers = {settings.writers, settings.writer_group_names, settings.polkit};
  policy->rules = settings.rules;
  return policy;
}

}  // namespace

ParameterService::ParameterService(ParameterStore &store, ServiceSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      authorizer_(access_policy(settings_)),
      writer_(store_, settings_.write_delay),
      memory_(kReleaseThreshold),
      all_(store_, [this](std::string_view name) { return !authorizer_.readable_by_everyone(name); }),
      listing_(store_),
      skeleton_(adopt_ref(policy_kit_kelvane_skeleton_new())),
      object_(adopt_ref(object_skeleton_new(kObjectPath))),
      manager_(adopt_ref(g_dbus_object_manager_server_new(kManagerPath))),
      stopping_(adopt_ref(g_cancellable_new())),
      store_interface_(std::make_unique<StoreInterface>(*this)) {
  g_signal_connect(skeleton_.get(), "handle-get-parameter",
                   G_CALLBACK(Handler<&ParameterService::get_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-get-parameters",
                   G_CALLBACK(Handler<&ParameterService::get_parameters>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-set-parameter",
                   G_CALLBACK(Handler<&ParameterService::set_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-synch-parameters",
                   G_CALLBACK(Handler<&ParameterService::synch_parameters>::signal), this);
  object_skeleton_set_policy_kit_kelvane(object_.get(), skeleton_.get());
  g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(object_.get()), store_interface_->skeleton());
  g_dbus_object_manager_server_export(manager_.get(), G_DBUS_OBJECT_SKELETON(object_.get()));
  notifier_ = std::make_unique<ChangeNotifier>(
      [this](const std::vector<std::string> &names) { store_interface_->emit_changed(names); }, nullptr);
}

void ParameterService::attach_snapshot(SnapshotPublisher *snapshot) {
  snapshot_ = snapshot;
  notifier_->set_wake(snapshot != nullptr ? std::function<void()>([snapshot] { snapshot->wake(); })
                                          : nullptr);
}

ParameterService::~ParameterService() {
  unexport();
  g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
}

void ParameterService::export_on(GDBusConnection *connection) {
  authorizer_.resume();
  if (g_cancellable_is_cancelled(stopping_.get())) stopping_ = adopt_ref(g_cancellable_new());
  g_dbus_object_manager_server_set_connection(manager_.get(), connection);
}

void ParameterService::unexport() {
  if (notifier_) notifier_->flush();
  authorizer_.stop();
  g_cancellable_cancel(stopping_.get());
  reads_.clear();
  turns_.clear();
  g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
}

void ParameterService::reconfigure(ServiceSettings settings) {
  settings_ = std::move(settings);
  authorizer_.set_policy(access_policy(settings_));
  if (snapshot_ != nullptr) snapshot_->rules_changed();
  writer_.set_delay(settings_.write_delay);
  // The rules decide which names are read-protected.
  all_.recount();
}

void ParameterService::get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name) {
  auto answer = [this, object, invocation, name = std::string(name)](const CallerCredentials &) {
    const FoundValue value = store_.find(name);
    if (!value) throw DBusError(kUnknownParameterError, "No parameter named “" + display_name(name) + "”");
    policy_kit_kelvane_complete_get_parameter(object, invocation, value->c_str());
  };
  // Public parameters are answered at once: reading them never waits for
  // the bus or polkit.
  if (authorizer_.readable_by_everyone(name)) {
    answer(CallerCredentials{});
    return;
  }
  authorizer_.authorize_read(invocation, "GetParameter", name, std::move(answer));
}

void ParameterService::get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      const gchar *const *names) {
  const gsize count = names != nullptr ? g_strv_length(const_cast<gchar **>(names)) : 0;
  check_names_limit(count);
  const char *sender = g_dbus_method_invocation_get_sender(invocation);
  const std::string caller = sender != nullptr ? sender : "";
  if (count == 0) {
    // One step, bounded by the limits on what the store holds.
    reads_.push(caller, [this, object = GRef<PolicyKitKelvane>(object),
                         invocation = GRef<GDBusMethodInvocation>(invocation)](bool stopping) {
      answer_or_fail(invocation.get(), [&] {
        if (stopping) throw DBusError(G_DBUS_ERROR_FAILED, "The service is stopping");
        answer_all(object.get(), invocation.get());
      });
      return true;
    });
    return;
  }
  auto request = std::make_shared<NamesRequest>();
  request->object = GRef<PolicyKitKelvane>(object);
  request->invocation = GRef<GDBusMethodInvocation>(invocation);
  request->names =
      adopt_ref(g_variant_get_child_value(g_dbus_method_invocation_get_parameters(invocation), 0));
  request->count = g_variant_n_children(request->names.get());
  reads_.push(caller, [this, request](bool stopping) { return answer_names_step(*request, stopping); });
}

void ParameterService::check_names_limit(gsize count) const {
  if (count <= settings_.max_names_per_request) return;
  throw DBusError(G_DBUS_ERROR_LIMITS_EXCEEDED, "A request may name at most " +
                                                    std::to_string(settings_.max_names_per_request) +
                                                    " parameters; this one names " + std::to_string(count));
}

bool ParameterService::answer_names_step(NamesRequest &request, bool stopping) {
  // Until the body returns normally, the call counts as answered: with an
  // error when the body threw.
  bool answered = true;
  answer_or_fail(request.invocation.get(), [&] {
    if (stopping) throw DBusError(G_DBUS_ERROR_FAILED, "The service is stopping");
    const gsize end = std::min(request.count, request.next + kNamesPerStep);
    for (; request.next < end; request.next++) {
      auto child = adopt_ref(g_variant_get_child_value(request.names.get(), request.next));
      gsize length = 0;
      const gchar *name = g_variant_get_string(child.get(), &length);
      std::string key(name, length);
      if (request.found.count(key) != 0) continue;
      const FoundValue value = store_.find(key);
      if (!value) continue;
      request.reply_size += key.size() + value->size();
      request.found.emplace(std::move(key), GRef<GVariant>(string_variant(*value)));
    }
    if (request.next < request.count) {
      answered = false;
      return;
    }
    auto reply = std::make_unique<PendingReply>();
    reply->object = request.object;
    reply->invocation = request.invocation;
    reply->found = std::move(request.found);
    reply->size = request.reply_size;
    send_readable(std::move(reply));
  });
  return answered;
}

void ParameterService::answer_all(PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
  const std::set<std::string> &protected_names = all_.protected_names();
  authorizer_.filter_visible(
      invocation, "GetParameters",
      [&](auto &&take) {
        for (const auto &name : protected_names) take(name);
      },
      [this, object = GRef<PolicyKitKelvane>(object), invocation = GRef<GDBusMethodInvocation>(invocation)](
          const std::set<std::string> *readable) { send_all(object.get(), invocation.get(), readable); });
}

namespace {

// The read-protected names among @protected_names that start with
// @prefix and are not in @readable: as they are when the reply is built,
// so that a name that became protected while the caller waited is left
// out too.
std::set<std::string> hidden_names(const std::set<std::string> &protected_names, const std::string &prefix,
                                   const std::set<std::string> *readable) {
  std::set<std::string> hidden;
  for (auto it = protected_names.lower_bound(prefix);
       it != protected_names.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
    if (readable == nullptr || readable->count(*it) == 0) hidden.insert(hidden.end(), *it);
  return hidden;
}

// The size of the reply to @invocation with a body of @body_size bytes
// like @empty's, measured as the bus passes it on, as the completions
// measure it: to the caller, with the sender field the bus adds.
gsize reply_size(GDBusMethodInvocation *invocation, GVariant *empty, gsize body_size) {
  MessageFields fields;
  fields.destination = g_dbus_method_invocation_get_sender(invocation);
  fields.sender = g_dbus_connection_get_unique_name(g_dbus_method_invocation_get_connection(invocation));
  fields.reply_serial = true;
  return message_size(fields, empty) - kelvane::body_size(empty) + body_size;
}

void refuse_size(const char *method, gsize size) {
  throw DBusError(G_DBUS_ERROR_LIMITS_EXCEEDED, std::string("The reply to “") + method +
                                                    "” would need a message of " + std::to_string(size) +
                                                    " bytes, more than the bus limit of " +
                                                    std::to_string(kMaxMessageSize) + " bytes");
}

}  // namespace

void ParameterService::send_all(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                const std::set<std::string> *readable) {
  std::optional<std::set<std::string>> kept;
  if (readable != nullptr) kept = *readable;
  all_waiting_++;
  turns_.push([this, object = GRef<PolicyKitKelvane>(object),
               invocation = GRef<GDBusMethodInvocation>(invocation), kept = std::move(kept)](bool stopping) {
    all_waiting_--;
    bool in_flight = false;
    answer_or_fail(invocation.get(), [&] {
      if (stopping) throw DBusError(G_DBUS_ERROR_FAILED, "The service is stopping");
      in_flight = all_turn(object.get(), invocation.get(), kept ? &*kept : nullptr);
    });
    return in_flight;
  });
}

bool ParameterService::all_turn(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                const std::set<std::string> *readable) {
  const std::set<std::string> hidden = readable == nullptr && all_.protected_names().empty()
                                           ? std::set<std::string>{}
                                           : hidden_names(all_.protected_names(), {}, readable);
  GRef<GVariant> empty(g_variant_new("(@a{ss})", g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
  const gsize size = reply_size(invocation, empty.get(), all_.body_size(hidden));
  if (size > kMaxMessageSize) refuse_size("GetParameters", size);
  // One large body kept at a time.
  listing_.drop();
  auto reply = std::make_unique<PendingReply>();
  reply->object = GRef<PolicyKitKelvane>(object);
  reply->invocation = GRef<GDBusMethodInvocation>(invocation);
  reply->body = all_.body(hidden);
  return send_measured(std::move(reply), size);
}

bool ParameterService::send_measured(std::unique_ptr<PendingReply> reply, gsize size) {
  reply->size = size;
  reply->measured = true;
  if (size < kThreadedReplySize) {
    complete_reply(*reply);
    return false;
  }
  start_in_thread(std::move(reply));
  return true;
}

void ParameterService::send_listing(GDBusMethodInvocation *invocation, const std::string &prefix,
                                    const std::set<std::string> *readable) {
  std::optional<std::set<std::string>> kept;
  if (readable != nullptr) kept = *readable;
  listings_waiting_++;
  turns_.push([this, invocation = GRef<GDBusMethodInvocation>(invocation), prefix,
               kept = std::move(kept)](bool stopping) {
    listings_waiting_--;
    bool in_flight = false;
    answer_or_fail(invocation.get(), [&] {
      if (stopping) throw DBusError(G_DBUS_ERROR_FAILED, "The service is stopping");
      in_flight = listing_turn(invocation.get(), prefix, kept ? &*kept : nullptr);
    });
    // Kept while other listings wait for it, then given back.
    if (listings_waiting_ == 0) listing_.drop();
    return in_flight;
  });
}

bool ParameterService::listing_turn(GDBusMethodInvocation *invocation, const std::string &prefix,
                                    const std::set<std::string> *readable) {
  const std::set<std::string> hidden = hidden_names(all_.protected_names(), prefix, readable);
  GRef<GVariant> empty(g_variant_new("(@a(sss))", g_variant_new_array(G_VARIANT_TYPE("(sss)"), nullptr, 0)));
  const gsize size = reply_size(invocation, empty.get(), listing_.body_size(prefix, hidden));
  if (size > kMaxMessageSize) refuse_size("List", size);
  all_.drop();
  auto reply = std::make_unique<PendingReply>();
  reply->invocation = GRef<GDBusMethodInvocation>(invocation);
  reply->body = listing_.body(prefix, hidden, all_.generation());
  return send_measured(std::move(reply), size);
}

void ParameterService::send_readable(std::unique_ptr<PendingReply> reply) {
  GDBusMethodInvocation *invocation = reply->invocation.get();
  std::shared_ptr<PendingReply> pending(std::move(reply));
  authorizer_.filter_visible(
      invocation, "GetParameters",
      [&](auto &&take) {
        for (const auto &[name, value] : pending->found) take(name);
      },
      [this, pending](const std::set<std::string> *readable) {
        auto owned = std::make_unique<PendingReply>(std::move(*pending));
        for (auto it = owned->found.begin(); readable != nullptr && it != owned->found.end();) {
          if (!authorizer_.readable_by_everyone(it->first) && readable->count(it->first) == 0)
            it = owned->found.erase(it);
          else
            ++it;
        }
        send_in_thread(std::move(owned));
      });
}

void ParameterService::send_in_thread(std::unique_ptr<PendingReply> reply) {
  if (reply->size < kThreadedReplySize) {
    complete_reply(*reply);
    return;
  }
  std::shared_ptr<PendingReply> pending(std::move(reply));
  turns_.push([this, pending](bool stopping) {
    auto owned = std::make_unique<PendingReply>(std::move(*pending));
    if (stopping) {
      answer_or_fail(owned->invocation.get(),
                     [] { throw DBusError(G_DBUS_ERROR_FAILED, "The service is stopping"); });
      return false;
    }
    start_in_thread(std::move(owned));
    return true;
  });
}

void ParameterService::start_in_thread(std::unique_ptr<PendingReply> reply) {
  // The callbacks run in this context; they must not reach a service that
  // has stopped meanwhile.
  auto *task = g_task_new(
      nullptr, stopping_.get(),
      [](GObject *, GAsyncResult *result, gpointer self) {
        GCancellable *cancellable = g_task_get_cancellable(G_TASK(result));
        if (g_cancellable_is_cancelled(cancellable)) return;
        auto *service = static_cast<ParameterService *>(self);
        auto *sent = static_cast<PendingReply *>(g_task_get_task_data(G_TASK(result)));
        GDBusConnection *connection = g_dbus_method_invocation_get_connection(sent->invocation.get());
        service->memory_.replied(connection, sent->size);
        // The next large reply starts once this one has left the service:
        // until then its message holds about its size.
        struct Flush {
          GRef<GCancellable> stopping;
          ParameterService *service;
        };
        g_dbus_connection_flush(
            connection, cancellable,
            [](GObject *source, GAsyncResult *flushed, gpointer data) {
              std::unique_ptr<Flush> flush(static_cast<Flush *>(data));
              g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), flushed, nullptr);
              if (!g_cancellable_is_cancelled(flush->stopping.get())) flush->service->turns_.finished();
            },
            new Flush{GRef<GCancellable>(cancellable), service});
      },
      this);
  g_task_set_task_data(task, reply.release(),
                       [](gpointer data) { delete static_cast<PendingReply *>(data); });
  g_task_run_in_thread(task, build_and_send);
  g_object_unref(task);
}

void ParameterService::check_write_limits(const ChangeSet &changes) const {
  const StoreLimits limits{settings_.max_parameters, settings_.max_total_size, settings_.max_value_size};
  if (auto why = service::check_write_limits(store_, limits, changes))
    throw DBusError(G_DBUS_ERROR_LIMITS_EXCEEDED, *why);
}

void ParameterService::set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name, const gchar *value) {
  authorize_changes(invocation, "SetParameter", ChangeSet{{{name, value}}, {}},
                    [this, object, invocation, name = std::string(name),
                     value = std::string(value)](const CallerCredentials &caller) {
                      auto why = check_name(name);
                      if (!why) why = check_value(name, value, settings_.max_value_size);
                      if (why) throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
                      ChangeSet changes{{{name, value}}, {}};
                      keep_locked(changes);
                      check_write_limits(changes);
                      commit("SetParameter", caller, changes);
                      GRef<PolicyKitKelvane> held(object);
                      reply_after_changes([held, invocation] {
                        policy_kit_kelvane_complete_set_parameter(held.get(), invocation, 1);
                      });
                    });
}

void ParameterService::synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
  authorizer_.authorize_synchronize(
      invocation, "SynchParameters", [this, object, invocation](const CallerCredentials &) {
        // Answered once the store is on disk, which the writer reaches in
        // a thread of its own.
        writer_.synchronise([object = GRef<PolicyKitKelvane>(object),
                             invocation = GRef<GDBusMethodInvocation>(invocation)](const StoreError *error) {
          answer_or_fail(invocation.get(), [&] {
            if (error != nullptr)
              throw DBusError(G_DBUS_ERROR_FAILED,
                              std::string("Could not write the parameters: ") + error->what());
            policy_kit_kelvane_complete_synch_parameters(object.get(), invocation.get(), 1);
          });
        });
      });
}

bool ParameterService::sync_if_changed() { return writer_.write_pending(); }

void ParameterService::set_defaults(ParameterMap defaults) {
  const ParameterMap before = store_.all();
  store_.set_defaults(std::move(defaults));
  all_.recount();
  const std::vector<std::string> changed = changed_names(before, store_.all());
  if (snapshot_ != nullptr) snapshot_->publish(changed);
  notifier_->changed(changed);
}

void ParameterService::authorize_changes(GDBusMethodInvocation *invocation, const char *method,
                                         const ChangeSet &changes,
                                         std::function<void(const CallerCredentials &)> then) {
  std::set<std::string> unchanged;
  std::vector<std::string> names = changes.names();
  for (const std::string &name : names)
    // Only where everyone may read the value: elsewhere a caller could
    // learn it by trying values until one is accepted.
    if (authorizer_.lock_refusal(name) && authorizer_.readable_by_everyone(name) &&
        leaves_as_is(store_, changes, name))
      unchanged.insert(name);
  authorizer_.authorize_change(invocation, method, std::move(names), std::move(unchanged), std::move(then));
}

void ParameterService::keep_locked(ChangeSet &changes) const {
  for (const std::string &name : changes.names()) {
    auto refusal = authorizer_.lock_refusal(name);
    if (!refusal) continue;
    if (!leaves_as_is(store_, changes, name)) throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, *refusal);
    changes.set.erase(name);
    changes.reset.erase(name);
  }
}

void ParameterService::reply_after_changes(std::function<void()> reply) {
  notifier_->after(std::move(reply));
}

void ParameterService::commit(const char *method, const CallerCredentials &caller, const ChangeSet &changes) {
  const std::vector<std::string> names = changes.names();
  const AllParametersReply::Lengths before = all_.lengths(names);
  std::vector<std::string> changed;
  try {
    changed = apply_change_set(store_, changes);
  } catch (...) {
    // Applied in part, perhaps: start again from what the store holds.
    all_.recount();
    if (snapshot_ != nullptr) snapshot_->publish(names);
    throw;
  }
  all_.changed(changed, before);
  for (const std::string &name : names) log_change(method, name, caller, changes.set.count(name) == 0);
  // Before the reply: the caller that has it reads its own write from the
  // snapshot.
  if (snapshot_ != nullptr) snapshot_->publish(changed);
  notifier_->changed(changed);
  if (!store_.has_unsynchronised_changes()) return;
  try {
    writer_.changed();
  } catch (const StoreError &error) {
    throw DBusError(G_DBUS_ERROR_FAILED,
                    std::string("The change is kept in memory but could not be written: ") + error.what());
  }
}

}  // namespace kelvane::service
