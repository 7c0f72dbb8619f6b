/* Typed bindings for the D-Bus interface com.zolt.PolicyKitKelvane.
 *
 * Client side: method calls, a typed proxy and an object manager client.
 * Service side: an interface skeleton with one handler signal per method,
 * completion functions and object skeletons. */
#ifndef POLICYKIT_KELVANE_GENERATED_DBUS_H
#define POLICYKIT_KELVANE_GENERATED_DBUS_H

#include <gio/gio.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* The interface type */

#define TYPE_POLICY_KIT_KELVANE (policy_kit_kelvane_get_type())
#define POLICY_KIT_KELVANE(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE, PolicyKitKelvane))
#define IS_POLICY_KIT_KELVANE(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE))
#define POLICY_KIT_KELVANE_GET_IFACE(o) \
  (G_TYPE_INSTANCE_GET_INTERFACE((o), TYPE_POLICY_KIT_KELVANE, PolicyKitKelvaneIface))

struct _PolicyKitKelvane;
typedef struct _PolicyKitKelvane PolicyKitKelvane;
typedef struct _PolicyKitKelvaneIface PolicyKitKelvaneIface;

struct _PolicyKitKelvaneIface {
  GTypeInterface parent_iface;

  gboolean (*handle_get_parameter)(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name);

  gboolean (*handle_get_parameters)(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    const gchar *const *parameters);

  gboolean (*handle_set_parameter)(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                   const gchar *name, const gchar *value);

  gboolean (*handle_synch_parameters)(PolicyKitKelvane *object, GDBusMethodInvocation *invocation);
};

GType policy_kit_kelvane_get_type(void) G_GNUC_CONST;

/* The static description of the interface; never NULL, never freed. */
GDBusInterfaceInfo *policy_kit_kelvane_interface_info(void);

/* The interface has no properties: returns @property_id_begin - 1. */
guint policy_kit_kelvane_override_properties(GObjectClass *klass, guint property_id_begin);

/* Service-side completions. Each sends the reply and releases @invocation. */
void policy_kit_kelvane_complete_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               const gchar *value);

/* @values: an a{ss} dictionary; a floating reference is taken over. */
void policy_kit_kelvane_complete_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                                GVariant *values);

void policy_kit_kelvane_complete_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               gint value);

void policy_kit_kelvane_complete_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                                  gint value);

/* Client-side method calls. @proxy must be a GDBusProxy for the interface:
 * the typed proxy or a plain one. Out-arguments are written only on success:
 * @out_value (transfer full) is freed with g_free, @out_values (transfer full)
 * with g_variant_unref. */
void policy_kit_kelvane_call_get_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data);

gboolean policy_kit_kelvane_call_get_parameter_finish(PolicyKitKelvane *proxy, gchar **out_value,
                                                      GAsyncResult *res, GError **error);

gboolean policy_kit_kelvane_call_get_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    gchar **out_value, GCancellable *cancellable,
                                                    GError **error);

void policy_kit_kelvane_call_get_parameters(PolicyKitKelvane *proxy, const gchar *const *arg_parameters,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data);

gboolean policy_kit_kelvane_call_get_parameters_finish(PolicyKitKelvane *proxy, GVariant **out_values,
                                                       GAsyncResult *res, GError **error);

gboolean policy_kit_kelvane_call_get_parameters_sync(PolicyKitKelvane *proxy,
                                                     const gchar *const *arg_parameters,
                                                     GVariant **out_values, GCancellable *cancellable,
                                                     GError **error);

void policy_kit_kelvane_call_set_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           const gchar *arg_value, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);

gboolean policy_kit_kelvane_call_set_parameter_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                      GAsyncResult *res, GError **error);

gboolean policy_kit_kelvane_call_set_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    const gchar *arg_value, gint *out_value,
                                                    GCancellable *cancellable, GError **error);

void policy_kit_kelvane_call_synch_parameters(PolicyKitKelvane *proxy, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data);

gboolean policy_kit_kelvane_call_synch_parameters_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                         GAsyncResult *res, GError **error);

gboolean policy_kit_kelvane_call_synch_parameters_sync(PolicyKitKelvane *proxy, gint *out_value,
                                                       GCancellable *cancellable, GError **error);

/* ------------------------------------------------------------------------ */
/* The typed proxy */

#define TYPE_POLICY_KIT_KELVANE_PROXY (policy_kit_kelvane_proxy_get_type())
#define POLICY_KIT_KELVANE_PROXY(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxy))
#define POLICY_KIT_KELVANE_PROXY_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxyClass))
#define POLICY_KIT_KELVANE_PROXY_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxyClass))
#define IS_POLICY_KIT_KELVANE_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE_PROXY))
#define IS_POLICY_KIT_KELVANE_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_POLICY_KIT_KELVANE_PROXY))

typedef struct _PolicyKitKelvaneProxy PolicyKitKelvaneProxy;
typedef struct _PolicyKitKelvaneProxyClass PolicyKitKelvaneProxyClass;
typedef struct _PolicyKitKelvaneProxyPrivate PolicyKitKelvaneProxyPrivate;

struct _PolicyKitKelvaneProxy {
  GDBusProxy parent_instance;
  PolicyKitKelvaneProxyPrivate *priv;
};

struct _PolicyKitKelvaneProxyClass {
  GDBusProxyClass parent_class;
};

GType policy_kit_kelvane_proxy_get_type(void) G_GNUC_CONST;

void policy_kit_kelvane_proxy_new(GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                                  const gchar *object_path, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);

/* Returns: (transfer full) (nullable) */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_finish(GAsyncResult *res, GError **error);

/* Returns: (transfer full) (nullable) */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_sync(GDBusConnection *connection, GDBusProxyFlags flags,
                                                    const gchar *name, const gchar *object_path,
                                                    GCancellable *cancellable, GError **error);

void policy_kit_kelvane_proxy_new_for_bus(GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                                          const gchar *object_path, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);

/* Returns: (transfer full) (nullable) */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_finish(GAsyncResult *res, GError **error);

/* Returns: (transfer full) (nullable) */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags,
                                                            const gchar *name, const gchar *object_path,
                                                            GCancellable *cancellable, GError **error);

/* ------------------------------------------------------------------------ */
/* The interface skeleton */

#define TYPE_POLICY_KIT_KELVANE_SKELETON (policy_kit_kelvane_skeleton_get_type())
#define POLICY_KIT_KELVANE_SKELETON(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeleton))
#define POLICY_KIT_KELVANE_SKELETON_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeletonClass))
#define POLICY_KIT_KELVANE_SKELETON_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeletonClass))
#define IS_POLICY_KIT_KELVANE_SKELETON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE_SKELETON))
#define IS_POLICY_KIT_KELVANE_SKELETON_CLASS(k) \
  (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_POLICY_KIT_KELVANE_SKELETON))

typedef struct _PolicyKitKelvaneSkeleton PolicyKitKelvaneSkeleton;
typedef struct _PolicyKitKelvaneSkeletonClass PolicyKitKelvaneSkeletonClass;
typedef struct _PolicyKitKelvaneSkeletonPrivate PolicyKitKelvaneSkeletonPrivate;

struct _PolicyKitKelvaneSkeleton {
  GDBusInterfaceSkeleton parent_instance;
  PolicyKitKelvaneSkeletonPrivate *priv;
};

struct _PolicyKitKelvaneSkeletonClass {
  GDBusInterfaceSkeletonClass parent_class;
};

GType policy_kit_kelvane_skeleton_get_type(void) G_GNUC_CONST;

/* Returns: (transfer full) a new, unexported skeleton. */
PolicyKitKelvane *policy_kit_kelvane_skeleton_new(void);

/* ------------------------------------------------------------------------ */
/* Object types */

#define TYPE_OBJECT (object_get_type())
#define OBJECT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT, Object))
#define IS_OBJECT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT))
#define OBJECT_GET_IFACE(o) (G_TYPE_INSTANCE_GET_INTERFACE((o), TYPE_OBJECT, ObjectIface))

struct _Object;
typedef struct _Object Object;
typedef struct _ObjectIface ObjectIface;

struct _ObjectIface {
  GTypeInterface parent_iface;
};

GType object_get_type(void) G_GNUC_CONST;

/* Returns: (transfer full) (nullable) */
PolicyKitKelvane *object_get_policy_kit_kelvane(Object *object);

/* Returns: (transfer none) (nullable): valid while @object holds the interface. */
PolicyKitKelvane *object_peek_policy_kit_kelvane(Object *object);

#define TYPE_OBJECT_PROXY (object_proxy_get_type())
#define OBJECT_PROXY(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_PROXY, ObjectProxy))
#define OBJECT_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_PROXY, ObjectProxyClass))
#define OBJECT_PROXY_GET_CLASS(o) (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_PROXY, ObjectProxyClass))
#define IS_OBJECT_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_PROXY))
#define IS_OBJECT_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_PROXY))

typedef struct _ObjectProxy ObjectProxy;
typedef struct _ObjectProxyClass ObjectProxyClass;
typedef struct _ObjectProxyPrivate ObjectProxyPrivate;

struct _ObjectProxy {
  GDBusObjectProxy parent_instance;
  ObjectProxyPrivate *priv;
};

struct _ObjectProxyClass {
  GDBusObjectProxyClass parent_class;
};

GType object_proxy_get_type(void) G_GNUC_CONST;

/* Returns: (transfer full) (nullable) */
ObjectProxy *object_proxy_new(GDBusConnection *connection, const gchar *object_path);

#define TYPE_OBJECT_SKELETON (object_skeleton_get_type())
#define OBJECT_SKELETON(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_SKELETON, ObjectSkeleton))
#define OBJECT_SKELETON_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_SKELETON, ObjectSkeletonClass))
#define OBJECT_SKELETON_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_SKELETON, ObjectSkeletonClass))
#define IS_OBJECT_SKELETON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_SKELETON))
#define IS_OBJECT_SKELETON_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_SKELETON))

typedef struct _ObjectSkeleton ObjectSkeleton;
typedef struct _ObjectSkeletonClass ObjectSkeletonClass;
typedef struct _ObjectSkeletonPrivate ObjectSkeletonPrivate;

struct _ObjectSkeleton {
  GDBusObjectSkeleton parent_instance;
  ObjectSkeletonPrivate *priv;
};

struct _ObjectSkeletonClass {
  GDBusObjectSkeletonClass parent_class;
};

GType object_skeleton_get_type(void) G_GNUC_CONST;

/* Returns: (transfer full) (nullable) */
ObjectSkeleton *object_skeleton_new(const gchar *object_path);

/* @interface_: (nullable): NULL removes the interface. */
void object_skeleton_set_policy_kit_kelvane(ObjectSkeleton *object, PolicyKitKelvane *interface_);

/* ------------------------------------------------------------------------ */
/* Object manager client */

#define TYPE_OBJECT_MANAGER_CLIENT (object_manager_client_get_type())
#define OBJECT_MANAGER_CLIENT(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClient))
#define OBJECT_MANAGER_CLIENT_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClientClass))
#define OBJECT_MANAGER_CLIENT_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClientClass))
#define IS_OBJECT_MANAGER_CLIENT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_MANAGER_CLIENT))
#define IS_OBJECT_MANAGER_CLIENT_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_MANAGER_CLIENT))

typedef struct _ObjectManagerClient ObjectManagerClient;
typedef struct _ObjectManagerClientClass ObjectManagerClientClass;
typedef struct _ObjectManagerClientPrivate ObjectManagerClientPrivate;

struct _ObjectManagerClient {
  GDBusObjectManagerClient parent_instance;
  ObjectManagerClientPrivate *priv;
};

struct _ObjectManagerClientClass {
  GDBusObjectManagerClientClass parent_class;
};

GType object_manager_client_get_type(void) G_GNUC_CONST;

/* The proxy type for an object (@interface_name NULL) or for one of its interfaces. */
GType object_manager_client_get_proxy_type(GDBusObjectManagerClient *manager, const gchar *object_path,
                                           const gchar *interface_name, gpointer user_data);

void object_manager_client_new(GDBusConnection *connection, GDBusObjectManagerClientFlags flags,
                               const gchar *name, const gchar *object_path, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data);

/* Returns: (transfer full) (nullable) */
GDBusObjectManager *object_manager_client_new_finish(GAsyncResult *res, GError **error);

/* Returns: (transfer full) (nullable) */
GDBusObjectManager *object_manager_client_new_sync(GDBusConnection *connection,
                                                   GDBusObjectManagerClientFlags flags, const gchar *name,
                                                   const gchar *object_path, GCancellable *cancellable,
                                                   GError **error);

void object_manager_client_new_for_bus(GBusType bus_type, GDBusObjectManagerClientFlags flags,
                                       const gchar *name, const gchar *object_path, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);

/* Returns: (transfer full) (nullable) */
GDBusObjectManager *object_manager_client_new_for_bus_finish(GAsyncResult *res, GError **error);

/* Returns: (transfer full) (nullable) */
GDBusObjectManager *object_manager_client_new_for_bus_sync(GBusType bus_type,
                                                           GDBusObjectManagerClientFlags flags,
                                                           const gchar *name, const gchar *object_path,
                                                           GCancellable *cancellable, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PolicyKitKelvane, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(PolicyKitKelvaneProxy, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(PolicyKitKelvaneSkeleton, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(Object, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ObjectProxy, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ObjectSkeleton, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ObjectManagerClient, g_object_unref)

G_END_DECLS

#endif /* POLICYKIT_KELVANE_GENERATED_DBUS_H */
