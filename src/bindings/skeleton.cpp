// PolicyKitKelvaneSkeleton: exports the interface and turns each incoming
// call into an emission of the method's handler signal.
#include <vector>

#include "glib_ptr.h"
#include "interface_description.h"
#include "interface_type.h"
#include <policykit_kelvane_generated_dbus.h>

// The record of a skeleton that would emit property changes. The interface
// declares no properties, so nothing ever queues a change or a flush: the
// fields are only released at finalisation.
struct _PolicyKitKelvaneSkeletonPrivate {
  GList *pending_changes;  // ChangedProperty entries; always empty here
  GSource *flush_source;   // the idle that would send them; never set here
  GMainContext *main_context;
  GMutex mutex;  // would guard pending_changes; never taken here
};

namespace {

// An entry of pending_changes.
struct ChangedProperty {
  GValue orig_value;
};

}  // namespace

namespace {

void policy_kit_kelvane_skeleton_iface_init(PolicyKitKelvaneIface * /*iface*/) {}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(PolicyKitKelvaneSkeleton, policy_kit_kelvane_skeleton, G_TYPE_DBUS_INTERFACE_SKELETON,
                        G_ADD_PRIVATE(PolicyKitKelvaneSkeleton)
                            G_IMPLEMENT_INTERFACE(TYPE_POLICY_KIT_KELVANE,
                                                  policy_kit_kelvane_skeleton_iface_init))

namespace {

// Dispatch of an incoming call to the method's handler signal.
void _policy_kit_kelvane_skeleton_handle_method_call(GDBusConnection * /*connection*/,
                                                     const gchar * /*sender*/, const gchar * /*object_path*/,
                                                     const gchar *interface_name, const gchar *method_name,
                                                     GVariant *parameters, GDBusMethodInvocation *invocation,
                                                     gpointer user_data) {
  PolicyKitKelvaneSkeleton *skeleton = POLICY_KIT_KELVANE_SKELETON(user_data);
  const auto *info =
      reinterpret_cast<const kelvane::MethodEntry *>(g_dbus_method_invocation_get_method_info(invocation));
  g_assert(info != NULL);  // NOLINT(modernize-use-nullptr): GLib prints the expression as written

  const gsize num_params = g_variant_n_children(parameters);
  const guint num_extra = info->pass_fd_list ? 3 : 2;
  std::vector<GValue> paramv(num_params + num_extra, GValue G_VALUE_INIT);
  guint n = 0;
  g_value_init(&paramv[n], TYPE_POLICY_KIT_KELVANE);
  g_value_set_object(&paramv[n++], skeleton);
  g_value_init(&paramv[n], G_TYPE_DBUS_METHOD_INVOCATION);
  g_value_set_object(&paramv[n++], invocation);
  if (info->pass_fd_list) {
#ifdef G_OS_UNIX
    g_value_init(&paramv[n], G_TYPE_UNIX_FD_LIST);
    g_value_set_object(&paramv[n++],
                       g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation)));
#endif
  }
  for (gsize i = 0; i < num_params; i++) {
    const auto *arg_info = reinterpret_cast<const kelvane::ArgEntry *>(info->parent_struct.in_args[i]);
    auto child = kelvane::adopt_ref(g_variant_get_child_value(parameters, i));
    if (arg_info->pass_as_variant) {
      g_value_init(&paramv[n], G_TYPE_VARIANT);
      g_value_set_variant(&paramv[n], child.get());
      n++;
    } else {
      g_dbus_gvariant_to_gvalue(child.get(), &paramv[n++]);
    }
  }

  const guint signal_id = kelvane::handler_signal_id(*info);
  GValue return_value = G_VALUE_INIT;
  g_value_init(&return_value, G_TYPE_BOOLEAN);
  g_signal_emitv(paramv.data(), signal_id, 0, &return_value);
  if (!g_value_get_boolean(&return_value)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Method %s is not implemented on interface %s", method_name,
                                          interface_name);
  }
  g_value_unset(&return_value);
  for (GValue &value : paramv) {
    if (G_IS_VALUE(&value)) g_value_unset(&value);
  }
}

// The description declares no properties, so GIO answers every property
// request itself and never calls these two.
GVariant *_policy_kit_kelvane_skeleton_handle_get_property(GDBusConnection * /*connection*/,
                                                           const gchar * /*sender*/,
                                                           const gchar * /*object_path*/,
                                                           const gchar * /*interface_name*/,
                                                           const gchar *property_name, GError ** /*error*/,
                                                           gpointer /*user_data*/) {
  GDBusPropertyInfo *info =
      g_dbus_interface_info_lookup_property(policy_kit_kelvane_interface_info(), property_name);
  g_assert(info != NULL);  // NOLINT(modernize-use-nullptr): GLib prints the expression as written
  return nullptr;
}

gboolean _policy_kit_kelvane_skeleton_handle_set_property(GDBusConnection * /*connection*/,
                                                          const gchar * /*sender*/,
                                                          const gchar * /*object_path*/,
                                                          const gchar * /*interface_name*/,
                                                          const gchar *property_name, GVariant * /*variant*/,
                                                          GError ** /*error*/, gpointer /*user_data*/) {
  GDBusPropertyInfo *info =
      g_dbus_interface_info_lookup_property(policy_kit_kelvane_interface_info(), property_name);
  g_assert(info != NULL);  // NOLINT(modernize-use-nullptr): GLib prints the expression as written
  return FALSE;
}

GDBusInterfaceVTable skeleton_vtable = {_policy_kit_kelvane_skeleton_handle_method_call,
                                        _policy_kit_kelvane_skeleton_handle_get_property,
                                        _policy_kit_kelvane_skeleton_handle_set_property,
                                        {nullptr}};

GDBusInterfaceInfo *skeleton_get_info(GDBusInterfaceSkeleton * /*skeleton*/) {
  return policy_kit_kelvane_interface_info();
}

GDBusInterfaceVTable *skeleton_get_vtable(GDBusInterfaceSkeleton * /*skeleton*/) { return &skeleton_vtable; }

GVariant *skeleton_get_properties(GDBusInterfaceSkeleton * /*skeleton*/) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  return g_variant_builder_end(&builder);
}

void skeleton_flush(GDBusInterfaceSkeleton * /*skeleton*/) {}

void free_changed_property(gpointer data) {
  auto *change = static_cast<ChangedProperty *>(data);
  g_value_unset(&change->orig_value);
  g_free(change);
}

void skeleton_finalize(GObject *object) {
  PolicyKitKelvaneSkeleton *skeleton = POLICY_KIT_KELVANE_SKELETON(object);
  PolicyKitKelvaneSkeletonPrivate *priv = skeleton->priv;
  g_list_free_full(priv->pending_changes, free_changed_property);
  if (priv->flush_source != nullptr) g_source_destroy(priv->flush_source);
  g_main_context_unref(priv->main_context);
  g_mutex_clear(&priv->mutex);
  G_OBJECT_CLASS(policy_kit_kelvane_skeleton_parent_class)->finalize(object);
}

}  // namespace

static void policy_kit_kelvane_skeleton_init(PolicyKitKelvaneSkeleton *skeleton) {
  skeleton->priv = static_cast<PolicyKitKelvaneSkeletonPrivate *>(
      policy_kit_kelvane_skeleton_get_instance_private(skeleton));
  g_mutex_init(&skeleton->priv->mutex);
  skeleton->priv->main_context = g_main_context_ref_thread_default();
}

static void policy_kit_kelvane_skeleton_class_init(PolicyKitKelvaneSkeletonClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->finalize = skeleton_finalize;

  GDBusInterfaceSkeletonClass *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
  skeleton_class->get_info = skeleton_get_info;
  skeleton_class->get_properties = skeleton_get_properties;
  skeleton_class->flush = skeleton_flush;
  skeleton_class->get_vtable = skeleton_get_vtable;
}

extern "C" PolicyKitKelvane *policy_kit_kelvane_skeleton_new(void) {
  return POLICY_KIT_KELVANE(g_object_new(TYPE_POLICY_KIT_KELVANE_SKELETON, nullptr));
}
