#include "store_interface.h"

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "change_set.h"
#include "dbus_handler.h"
#include "kelvane_names.h"
#include "name_rules.h"
#include "parameter_service.h"
#include "store_interface_xml.h"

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
    if (std::string_view(method) == "Apply")
      self->owner->apply(invocation, parameters);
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
}

void StoreInterface::emit_changed(const std::vector<std::string> &names) const {
  if (names.empty()) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string &name : names) g_variant_builder_add(&builder, "s", name.c_str());
  GRef<GVariant> arguments(g_variant_new("(as)", &builder));
  const gchar *path = g_dbus_interface_skeleton_get_object_path(skeleton_.get());
  if (path == nullptr) return;
  GList *connections = g_dbus_interface_skeleton_get_connections(skeleton_.get());
  for (GList *each = connections; each != nullptr; each = each->next)
    g_dbus_connection_emit_signal(G_DBUS_CONNECTION(each->data), nullptr, path, kStoreInterfaceName,
                                  kChangedSignal, arguments.get(), nullptr);
  g_list_free_full(connections, g_object_unref);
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
  service_.authorize_changes(invocation, "Apply", *shared,
                             [this, invocation, shared](const CallerCredentials &caller) {
                               ChangeSet &changes = *shared;
                               if (auto why = check_change_set(changes, service_.settings().max_value_size))
                                 throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
                               service_.keep_locked(changes);
                               service_.check_write_limits(changes);
                               service_.commit("Apply", caller, changes);
                               g_dbus_method_invocation_return_value(invocation, nullptr);
                             });
}

void StoreInterface::list(GDBusMethodInvocation *invocation, GVariant *parameters) {
  const gchar *prefix_text = nullptr;
  g_variant_get(parameters, "(&s)", &prefix_text);
  const std::string prefix = prefix_text;
  // Read-protected values are listed only for callers that may read them,
  // as GetParameters leaves them out.
  std::vector<std::string> protected_names;
  service_.store().for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &, bool) {
    if (!service_.authorizer().readable_by_everyone(name)) protected_names.push_back(name.str());
  });
  auto answer = [this, invocation, prefix](const std::set<std::string> *readable) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sss)"));
    // The names with @prefix are one run in name order.
    service_.store().for_each_with_prefix(prefix, [&](const StoreText &name, const StoreText &value,
                                                      bool stored) {
      if (!service_.authorizer().readable_by_everyone(name) &&
          (readable == nullptr || readable->count(name.str()) == 0))
        return;
      g_variant_builder_add(&builder, "(sss)", name.c_str(), value.c_str(), stored ? "stored" : "default");
    });
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &builder));
  };
  if (protected_names.empty()) {
    answer(nullptr);
    return;
  }
  service_.authorizer().filter_readable(
      invocation, "List", std::move(protected_names),
      [answer](const std::set<std::string> &readable) { answer(&readable); });
}

}  // namespace kelvane::service
