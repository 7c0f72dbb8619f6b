#include "store1_interface.h"

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "store_change_set.h"
#include "dbus_handler.h"
#include "kelvane_names.h"
#include "message_limits.h"
#include "name_rules.h"
#include "kelvane_interface.h"
#include "store1_interface_xml.h"

namespace {

// The instance: a plain interface skeleton that knows the C++ object
// answering for it. @owner is cleared when that object goes, so that a call
// still queued then is refused instead of reaching freed memory.
struct KelvaneStoreSkeleton {
  GDBusInterfaceSkeleton parent_instance;
  kelvane::service::StoreInterface *owner;
};

struct KelvaneStoreSkeletonClass {
  GDBusInterfaceSkeletonClass parent_class;
};

G_DEFINE_TYPE(KelvaneStoreSkeleton, kelvane_store_skeleton, G_TYPE_DBUS_INTERFACE_SKELETON)

void on_method_call(GDBusConnection * /*connection*/, const gchar * /*sender*/, const gchar * /*path*/,
                    const gchar * /*interface*/, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer data) {
  auto *self = reinterpret_cast<KelvaneStoreSkeleton *>(data);
  kelvane::service::answer_or_fail(invocation, [&] {
    if (self->owner == nullptr)
      throw kelvane::service::DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
    // GIO has checked the method and its arguments against the description.
    const std::string_view called(method);
    if (called == "Apply")
      self->owner->apply(invocation, parameters);
    else if (called == "WatchProtected")
      self->owner->watch_protected(invocation);
    else
      self->owner->list(invocation, parameters);
  });
}

GDBusInterfaceInfo *get_info(GDBusInterfaceSkeleton * /*skeleton*/) {
  return kelvane::service::store_interface_info();
}

GDBusInterfaceVTable *get_vtable(GDBusInterfaceSkeleton * /*skeleton*/) {
  static GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  return &vtable;
}

// The interface has no properties.
GVariant *get_properties(GDBusInterfaceSkeleton * /*skeleton*/) {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// Nothing is ever queued: there are no properties to announce.
void flush(GDBusInterfaceSkeleton * /*skeleton*/) {}

void kelvane_store_skeleton_init(KelvaneStoreSkeleton *self) { self->owner = nullptr; }

void kelvane_store_skeleton_class_init(KelvaneStoreSkeletonClass *klass) {
  GDBusInterfaceSkeletonClass *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
  skeleton_class->get_info = get_info;
  skeleton_class->get_vtable = get_vtable;
  skeleton_class->get_properties = get_properties;
  skeleton_class->flush = flush;
}

}  // namespace

namespace kelvane::service {

GDBusInterfaceInfo *store_interface_info() {
  static GDBusInterfaceInfo *const info = [] {
    GUniqueOutPtr<GError> error;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kStoreInterfaceXml, error.out());
    // The text is part of the program; the build's tests parse it too.
    if (node == nullptr)
      g_error("The built-in description of %s is broken: %s", kStoreInterfaceName,
              error_message(error.get()));
    GDBusInterfaceInfo *found = g_dbus_node_info_lookup_interface(node, kStoreInterfaceName);
    if (found == nullptr) g_error("The built-in description does not describe %s", kStoreInterfaceName);
    // Kept for the life of the process, as GIO keeps the pointer it is given.
    g_dbus_interface_info_ref(found);
    g_dbus_interface_info_cache_build(found);
    g_dbus_node_info_unref(node);
    return found;
  }();
  return info;
}

StoreInterface::StoreInterface(ParameterService &service)
    : service_(service),
      skeleton_(
          adopt_ref(G_DBUS_INTERFACE_SKELETON(g_object_new(kelvane_store_skeleton_get_type(), nullptr)))) {
  reinterpret_cast<KelvaneStoreSkeleton *>(skeleton_.get())->owner = this;
}

StoreInterface::~StoreInterface() {
  reinterpret_cast<KelvaneStoreSkeleton *>(skeleton_.get())->owner = nullptr;
  for (const auto &[name, watcher] : watchers_) g_bus_unwatch_name(watcher.name_watch);
}

namespace {

// Sends Changed(@names) from @connection, to @destination alone or (NULL)
// to every subscriber, in as many signals as it takes for each to fit in
// a message: a message past the bus limit would cost the service its
// connection.
void send_changed(GDBusConnection *connection, const gchar *path, const gchar *destination,
                  const std::vector<std::string> &names) {
  MessageFields fields;
  fields.path = path;
  fields.interface = kStoreInterfaceName;
  fields.member = kChangedSignal;
  fields.destination = destination;
  fields.sender = g_dbus_connection_get_unique_name(connection);
  // Built once: every signal of a busy service measures against it.
  static GVariant *const empty = g_variant_ref_sink(g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
  const gsize base = message_size(fields, empty);
  gsize first = 0;
  while (first < names.size()) {
    // A string takes its length, its NUL, its length field and at most
    // three bytes of padding: a bound that the exact measure below checks.
    gsize bound = base;
    gsize end = first;
    while (end < names.size() && (end == first || bound + names[end].size() + 8 <= kMaxMessageSize))
      bound += names[end++].size() + 8;
    // The strings and the tuple made directly: a format string would be
    // parsed again for every name.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (gsize i = first; i < end; i++)
      g_variant_builder_add_value(&builder, g_variant_new_string(names[i].c_str()));
    GVariant *array = g_variant_builder_end(&builder);
    GRef<GVariant> arguments(g_variant_new_tuple(&array, 1));
    gsize size = 0;
    if (message_fits(fields, arguments.get(), kMaxMessageSize, &size))
      g_dbus_connection_emit_signal(connection, destination, path, kStoreInterfaceName, kChangedSignal,
                                    arguments.get(), nullptr);
    else
      g_warning("Not sending a Changed signal of %" G_GSIZE_FORMAT
                " bytes, more than the bus limit of %" G_GSIZE_FORMAT " bytes",
                size, kMaxMessageSize);
    first = end;
  }
}

}  // namespace

void StoreInterface::emit_changed(const std::vector<std::string> &names) const {
  if (names.empty()) return;
  const gchar *path = g_dbus_interface_skeleton_get_object_path(skeleton_.get());
  if (path == nullptr) return;
  Authorizer &authorizer = service_.authorizer();
  std::vector<std::string> public_names;
  std::vector<std::string> protected_names;
  for (const std::string &name : names)
    (authorizer.readable_by_everyone(name) ? public_names : protected_names).push_back(name);
  if (!public_names.empty()) {
    GList *connections = g_dbus_interface_skeleton_get_connections(skeleton_.get());
    for (GList *each = connections; each != nullptr; each = each->next)
      send_changed(G_DBUS_CONNECTION(each->data), path, nullptr, public_names);
    g_list_free_full(connections, g_object_unref);
  }
  if (protected_names.empty()) return;
  for (const auto &[unique_name, watcher] : watchers_) {
    std::vector<std::string> readable;
    for (const std::string &name : protected_names)
      if (authorizer.readable_without_polkit(watcher.caller, name)) readable.push_back(name);
    if (!readable.empty()) send_changed(watcher.connection.get(), path, unique_name.c_str(), readable);
  }
}

void StoreInterface::watch_protected(GDBusMethodInvocation *invocation) {
  const gchar *sender = g_dbus_method_invocation_get_sender(invocation);
  // A peer-to-peer caller has no name to address signals to.
  if (sender == nullptr) throw DBusError(G_DBUS_ERROR_NOT_SUPPORTED, "WatchProtected needs a bus connection");
  service_.authorizer().identify(invocation, [this, invocation](const CallerCredentials &caller) {
    const std::string name = g_dbus_method_invocation_get_sender(invocation);
    GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
    auto [found, added] = watchers_.try_emplace(name);
    found->second.caller = caller;
    if (added) {
      found->second.connection = GRef<GDBusConnection>(connection);
      // Unique names are never reused: once it has gone, it is gone.
      found->second.name_watch = g_bus_watch_name_on_connection(
          connection, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
          [](GDBusConnection *, const gchar *vanished, gpointer self) {
            static_cast<StoreInterface *>(self)->forget_watcher(vanished);
          },
          this, nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  });
}

void StoreInterface::forget_watcher(const std::string &name) {
  auto found = watchers_.find(name);
  if (found == watchers_.end()) return;
  g_bus_unwatch_name(found->second.name_watch);
  watchers_.erase(found);
}

void StoreInterface::apply(GDBusMethodInvocation *invocation, GVariant *parameters) {
  ChangeSet changes;
  GVariantIter *set_iter = nullptr;
  GVariantIter *reset_iter = nullptr;
  g_variant_get(parameters, "(a{ss}as)", &set_iter, &reset_iter);
  GUniquePtr<GVariantIter> set_owner(set_iter), reset_owner(reset_iter);
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  std::optional<std::string> twice;
  while (g_variant_iter_next(set_iter, "{&s&s}", &name, &value))
    if (!changes.set.emplace(name, value).second && !twice) twice = name;
  while (g_variant_iter_next(reset_iter, "&s", &name)) changes.reset.insert(name);
  // A dictionary may carry a key twice on the wire; which value was meant
  // cannot be known.
  if (twice)
    throw DBusError(G_DBUS_ERROR_INVALID_ARGS, "The parameter “" + display_name(*twice) + "” is set twice");

  // Shared with the check rather than moved into its callback: the check
  // reads the change set while the callback is being made.
  auto shared = std::make_shared<ChangeSet>(std::move(changes));
  service_.authorize_changes(
      invocation, "Apply", *shared, [this, invocation, shared](const CallerCredentials &caller) {
        ChangeSet &changes = *shared;
        if (auto why = check_change_set(changes, service_.settings().max_value_size))
          throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
        service_.keep_locked(changes);
        service_.check_write_limits(changes);
        service_.commit("Apply", caller, changes);
        service_.reply_after_changes(
            [invocation] { g_dbus_method_invocation_return_value(invocation, nullptr); });
      });
}

void StoreInterface::list(GDBusMethodInvocation *invocation, GVariant *parameters) {
  const gchar *prefix_text = nullptr;
  g_variant_get(parameters, "(&s)", &prefix_text);
  const std::string prefix = prefix_text;
  // Read-protected values are listed only for callers that may read them,
  // as GetParameters leaves them out.
  service_.authorizer().filter_visible(
      invocation, "List",
      [&](auto &&take) {
        service_.store().for_each_with_prefix(
            prefix, [&](const StoreText &name, const StoreText &, bool) { take(std::string_view(name)); });
      },
      [this, invocation, prefix](const std::set<std::string> *readable) {
        service_.send_listing(invocation, prefix, readable);
      });
}

}  // namespace kelvane::service
