/**
 * SECTION:policykit_kelvane_generated_dbus
 * @title: Typed bindings
 * @short_description: typed D-Bus bindings for com.zolt.PolicyKitKelvane
 * @include: policykit_kelvane_generated_dbus.h
 *
 * Client side: the method calls policy_kit_kelvane_call_get_parameter()
 * and its kin, the typed proxy #PolicyKitKelvaneProxy and the object
 * manager client #ObjectManagerClient. Service side: the interface
 * skeleton #PolicyKitKelvaneSkeleton with one handler signal per method,
 * the completion functions and the object skeleton #ObjectSkeleton.
 *
 * The D-Bus interface `com.zolt.PolicyKitKelvane` has four methods:
 * `GetParameter (s name) → (s value)`, `GetParameters (as parameters) →
 * (a{ss} values)`, `SetParameter (s name, s value) → (i value)` and
 * `SynchParameters () → (i value)`, and neither signals nor properties.
 *
 * Failures are returned as a #GError with a %FALSE or %NULL result and are
 * never logged. Precondition failures are GLib's critical messages.
 *
 * Main context and threads: the library runs no main loop and starts no
 * thread. Asynchronous functions call their callback in the thread-default
 * main context of the thread that started them; blocking functions block
 * the calling thread. Type registration and the static interface
 * description are safe to use from any thread.
 */
#ifndef POLICYKIT_KELVANE_GENERATED_DBUS_H
#define POLICYKIT_KELVANE_GENERATED_DBUS_H

#include <gio/gio.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* The interface type */

/**
 * TYPE_POLICY_KIT_KELVANE:
 *
 * The #GType of the interface #PolicyKitKelvane.
 */
#define TYPE_POLICY_KIT_KELVANE (policy_kit_kelvane_get_type())
/**
 * POLICY_KIT_KELVANE:
 * @o: an object that implements #PolicyKitKelvane
 *
 * Casts @o to #PolicyKitKelvane, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as a #PolicyKitKelvane
 */
#define POLICY_KIT_KELVANE(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE, PolicyKitKelvane))
/**
 * IS_POLICY_KIT_KELVANE:
 * @o: an object, or %NULL
 *
 * Tells whether @o implements #PolicyKitKelvane.
 *
 * Returns: %TRUE if it does
 */
#define IS_POLICY_KIT_KELVANE(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE))
/**
 * POLICY_KIT_KELVANE_GET_IFACE:
 * @o: an object that implements #PolicyKitKelvane
 *
 * Gives the #PolicyKitKelvaneIface structure of @o's class.
 *
 * Returns: (transfer none): the interface structure
 */
#define POLICY_KIT_KELVANE_GET_IFACE(o) \
  (G_TYPE_INSTANCE_GET_INTERFACE((o), TYPE_POLICY_KIT_KELVANE, PolicyKitKelvaneIface))

struct _PolicyKitKelvane;
/**
 * PolicyKitKelvane:
 *
 * Any object that speaks the D-Bus interface `com.zolt.PolicyKitKelvane`:
 * the client-side #PolicyKitKelvaneProxy or the service-side
 * #PolicyKitKelvaneSkeleton. It requires #GObject.
 *
 * The method calls (policy_kit_kelvane_call_get_parameter() and its kin)
 * take it on the client side, the handler signals and the completion
 * functions (policy_kit_kelvane_complete_get_parameter() and its kin) on
 * the service side.
 */
typedef struct _PolicyKitKelvane PolicyKitKelvane;
typedef struct _PolicyKitKelvaneIface PolicyKitKelvaneIface;

/**
 * PolicyKitKelvaneIface:
 * @parent_iface: the parent interface
 * @handle_get_parameter: class handler of #PolicyKitKelvane::handle-get-parameter
 * @handle_get_parameters: class handler of #PolicyKitKelvane::handle-get-parameters
 * @handle_set_parameter: class handler of #PolicyKitKelvane::handle-set-parameter
 * @handle_synch_parameters: class handler of #PolicyKitKelvane::handle-synch-parameters
 *
 * The interface structure of #PolicyKitKelvane: one slot per D-Bus method,
 * each the class handler of the handler signal of the same name. The proxy
 * and the skeleton leave all four empty; a class of a service's own may
 * fill them instead of connecting to the signals.
 */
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

/**
 * PolicyKitKelvaneIface::handle_get_parameter:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: the incoming call
 * @name: the requested parameter's name
 *
 * Class handler of #PolicyKitKelvane::handle-get-parameter, with the same
 * contract.
 *
 * Returns: %TRUE if the call was taken
 */

/**
 * PolicyKitKelvaneIface::handle_get_parameters:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: the incoming call
 * @parameters: (array zero-terminated=1): the requested names
 *
 * Class handler of #PolicyKitKelvane::handle-get-parameters, with the same
 * contract.
 *
 * Returns: %TRUE if the call was taken
 */

/**
 * PolicyKitKelvaneIface::handle_set_parameter:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: the incoming call
 * @name: the parameter's name
 * @value: its new value
 *
 * Class handler of #PolicyKitKelvane::handle-set-parameter, with the same
 * contract.
 *
 * Returns: %TRUE if the call was taken
 */

/**
 * PolicyKitKelvaneIface::handle_synch_parameters:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: the incoming call
 *
 * Class handler of #PolicyKitKelvane::handle-synch-parameters, with the
 * same contract.
 *
 * Returns: %TRUE if the call was taken
 */

/**
 * PolicyKitKelvane::handle-get-parameter:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: (transfer none): the incoming call
 * @name: the requested parameter's name
 *
 * Emitted on a #PolicyKitKelvaneSkeleton when a `GetParameter` call
 * arrives. The C prototype of a handler is
 *
 * |[<!-- language="C" -->
 * gboolean user_function (PolicyKitKelvane      *object,
 *                         GDBusMethodInvocation *invocation,
 *                         const gchar           *name,
 *                         gpointer               user_data);
 * ]|
 *
 * A handler that returns %TRUE has taken the call: it must finish it
 * exactly once, at once or later and from any thread, with
 * policy_kit_kelvane_complete_get_parameter() or with an error reply on
 * @invocation (g_dbus_method_invocation_return_dbus_error() and its kin).
 * Emission stops at the first handler that returns %TRUE. When none does,
 * the skeleton answers with `org.freedesktop.DBus.Error.UnknownMethod`
 * and the message "Method GetParameter is not implemented on interface
 * com.zolt.PolicyKitKelvane".
 *
 * The signal is emitted in the main context in which GIO dispatches calls
 * for the export: the thread-default main context of the thread that
 * exported the skeleton, or a worker thread when its flags include
 * %G_DBUS_INTERFACE_SKELETON_FLAGS_HANDLE_METHOD_INVOCATIONS_IN_THREAD.
 *
 * Returns: %TRUE if the handler took the call, %FALSE to let the next
 *   handler have it
 */

/**
 * PolicyKitKelvane::handle-get-parameters:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: (transfer none): the incoming call
 * @parameters: (array zero-terminated=1): the requested names, a
 *   %NULL-terminated vector, possibly empty
 *
 * Emitted on a #PolicyKitKelvaneSkeleton when a `GetParameters` call
 * arrives. The C prototype of a handler is
 *
 * |[<!-- language="C" -->
 * gboolean user_function (PolicyKitKelvane      *object,
 *                         GDBusMethodInvocation *invocation,
 *                         const gchar *const    *parameters,
 *                         gpointer               user_data);
 * ]|
 *
 * A handler that returns %TRUE must finish the call exactly once with
 * policy_kit_kelvane_complete_get_parameters() or with an error reply on
 * @invocation. kelvaned answers with the known names only, and with every
 * parameter for an empty list. Unhandled calls, emission order and main
 * context are as for #PolicyKitKelvane::handle-get-parameter.
 *
 * Returns: %TRUE if the handler took the call, %FALSE to let the next
 *   handler have it
 */

/**
 * PolicyKitKelvane::handle-set-parameter:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: (transfer none): the incoming call
 * @name: the parameter's name
 * @value: its new value
 *
 * Emitted on a #PolicyKitKelvaneSkeleton when a `SetParameter` call
 * arrives. The C prototype of a handler is
 *
 * |[<!-- language="C" -->
 * gboolean user_function (PolicyKitKelvane      *object,
 *                         GDBusMethodInvocation *invocation,
 *                         const gchar           *name,
 *                         const gchar           *value,
 *                         gpointer               user_data);
 * ]|
 *
 * A handler that returns %TRUE must finish the call exactly once with
 * policy_kit_kelvane_complete_set_parameter() or with an error reply on
 * @invocation. Unhandled calls, emission order and main context are as
 * for #PolicyKitKelvane::handle-get-parameter.
 *
 * Returns: %TRUE if the handler took the call, %FALSE to let the next
 *   handler have it
 */

/**
 * PolicyKitKelvane::handle-synch-parameters:
 * @object: the #PolicyKitKelvane that received the call
 * @invocation: (transfer none): the incoming call
 *
 * Emitted on a #PolicyKitKelvaneSkeleton when a `SynchParameters` call
 * arrives. The C prototype of a handler is
 *
 * |[<!-- language="C" -->
 * gboolean user_function (PolicyKitKelvane      *object,
 *                         GDBusMethodInvocation *invocation,
 *                         gpointer               user_data);
 * ]|
 *
 * A handler that returns %TRUE must finish the call exactly once with
 * policy_kit_kelvane_complete_synch_parameters() or with an error reply on
 * @invocation. Unhandled calls, emission order and main context are as
 * for #PolicyKitKelvane::handle-get-parameter.
 *
 * Returns: %TRUE if the handler took the call, %FALSE to let the next
 *   handler have it
 */

/**
 * policy_kit_kelvane_get_type:
 *
 * Registers the interface type "PolicyKitKelvane" on first use, safely
 * from any thread, with #GObject as its prerequisite and the four handler
 * signals.
 *
 * Returns: the #GType of #PolicyKitKelvane
 */
GType policy_kit_kelvane_get_type(void) G_GNUC_CONST;

/**
 * policy_kit_kelvane_interface_info:
 *
 * Gives the static description of `com.zolt.PolicyKitKelvane`: its four
 * methods, their arguments and, on each method, the annotations
 * `org.freedesktop.DBus.GLib.CSymbol` and `org.freedesktop.DBus.GLib.Async`.
 * The typed proxy checks replies against it and an exported skeleton
 * publishes it. It is read-only and may be read from any thread.
 *
 * Returns: (transfer none): the description; never %NULL, never freed
 */
GDBusInterfaceInfo *policy_kit_kelvane_interface_info(void);

/**
 * policy_kit_kelvane_override_properties:
 * @klass: the class of a type that implements #PolicyKitKelvane
 * @property_id_begin: the first property id the interface's properties may take
 *
 * Overrides the interface's properties on @klass from @property_id_begin
 * on. The interface has no properties, so @klass is left untouched.
 *
 * Returns: the last property id taken: @property_id_begin - 1 (an unsigned
 *   subtraction, so 0 gives %G_MAXUINT)
 */
guint policy_kit_kelvane_override_properties(GObjectClass *klass, guint property_id_begin);

/**
 * policy_kit_kelvane_complete_get_parameter:
 * @object: the #PolicyKitKelvane that received the call (not consulted)
 * @invocation: (transfer full): the invocation the handler received
 * @value: the parameter's value
 *
 * Answers a `GetParameter` call with @value (reply "(s)"). This sends the
 * reply and releases @invocation, which must not be used afterwards. It
 * may be called from any thread.
 */
void policy_kit_kelvane_complete_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               const gchar *value);

/**
 * policy_kit_kelvane_complete_get_parameters:
 * @object: the #PolicyKitKelvane that received the call (not consulted)
 * @invocation: (transfer full): the invocation the handler received
 * @values: a #GVariant of type `a{ss}` from name to value; a floating
 *   reference is taken over, so a newly built dictionary needs no unref
 *
 * Answers a `GetParameters` call with @values (reply "(a{ss})"). This
 * sends the reply and releases @invocation, which must not be used
 * afterwards. It may be called from any thread.
 */
void policy_kit_kelvane_complete_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                                GVariant *values);

/**
 * policy_kit_kelvane_complete_set_parameter:
 * @object: the #PolicyKitKelvane that received the call (not consulted)
 * @invocation: (transfer full): the invocation the handler received
 * @value: the result to send; kelvaned sends 1 for success
 *
 * Answers a `SetParameter` call with @value (reply "(i)"). This sends the
 * reply and releases @invocation, which must not be used afterwards. It
 * may be called from any thread.
 */
void policy_kit_kelvane_complete_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               gint value);

/**
 * policy_kit_kelvane_complete_synch_parameters:
 * @object: the #PolicyKitKelvane that received the call (not consulted)
 * @invocation: (transfer full): the invocation the handler received
 * @value: the result to send; kelvaned sends 1 once its store is on disk
 *
 * Answers a `SynchParameters` call with @value (reply "(i)"). This sends
 * the reply and releases @invocation, which must not be used afterwards.
 * It may be called from any thread.
 */
void policy_kit_kelvane_complete_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                                  gint value);

/* Client-side method calls. Each method has three forms: an asynchronous
 * starter, its _finish and a blocking _sync. All three send the call with
 * no call flags and the timeout -1, i.e. the proxy's default timeout
 * (g_dbus_proxy_set_default_timeout(); GIO's 25 seconds unless set). */

/**
 * policy_kit_kelvane_call_get_parameter:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_name: the parameter's name, copied before the call starts
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the reply arrives or the call fails
 * @user_data: (closure): data for @callback
 *
 * Starts a `GetParameter` call. @callback runs in the thread-default main
 * context of the calling thread; it calls
 * policy_kit_kelvane_call_get_parameter_finish(). An object that is not a
 * #GDBusProxy draws GLib's critical messages and no call is made.
 */
void policy_kit_kelvane_call_get_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data);

/**
 * policy_kit_kelvane_call_get_parameter_finish:
 * @proxy: the proxy the call was started on
 * @out_value: (out) (optional) (transfer full): where the value goes, to be
 *   freed with g_free(); written only on success
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with policy_kit_kelvane_call_get_parameter().
 *
 * The error is GIO's: a D-Bus error reply (its name is kept, see
 * g_dbus_error_get_remote_error(); kelvaned answers an unknown name with
 * `com.zolt.PolicyKitKelvane.Error.UnknownParameter`), %G_IO_ERROR_TIMED_OUT,
 * %G_IO_ERROR_CANCELLED, %G_IO_ERROR_CLOSED, or, on a
 * #PolicyKitKelvaneProxy, %G_IO_ERROR_INVALID_ARGUMENT for a reply of the
 * wrong type. Nothing is logged.
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_get_parameter_finish(PolicyKitKelvane *proxy, gchar **out_value,
                                                      GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_call_get_parameter_sync:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_name: the parameter's name
 * @out_value: (out) (optional) (transfer full): where the value goes, to be
 *   freed with g_free(); written only on success
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Sends a `GetParameter` call and blocks the calling thread until the
 * reply arrives. Errors are those of
 * policy_kit_kelvane_call_get_parameter_finish().
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_get_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    gchar **out_value, GCancellable *cancellable,
                                                    GError **error);

/**
 * policy_kit_kelvane_call_get_parameters:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_parameters: (array zero-terminated=1): the names, a %NULL-terminated
 *   vector copied before the call starts; an empty vector asks kelvaned for
 *   every parameter
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the reply arrives or the call fails
 * @user_data: (closure): data for @callback
 *
 * Starts a `GetParameters` call. @callback runs in the thread-default main
 * context of the calling thread; it calls
 * policy_kit_kelvane_call_get_parameters_finish().
 */
void policy_kit_kelvane_call_get_parameters(PolicyKitKelvane *proxy, const gchar *const *arg_parameters,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data);

/**
 * policy_kit_kelvane_call_get_parameters_finish:
 * @proxy: the proxy the call was started on
 * @out_values: (out) (optional) (transfer full): where the dictionary goes,
 *   a #GVariant of type `a{ss}` to be released with g_variant_unref();
 *   written only on success. kelvaned leaves unknown names out.
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with policy_kit_kelvane_call_get_parameters().
 * Errors are as for policy_kit_kelvane_call_get_parameter_finish().
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_get_parameters_finish(PolicyKitKelvane *proxy, GVariant **out_values,
                                                       GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_call_get_parameters_sync:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_parameters: (array zero-terminated=1): the names, a %NULL-terminated
 *   vector; an empty vector asks kelvaned for every parameter
 * @out_values: (out) (optional) (transfer full): where the dictionary goes,
 *   a #GVariant of type `a{ss}` to be released with g_variant_unref();
 *   written only on success
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Sends a `GetParameters` call and blocks the calling thread until the
 * reply arrives. Errors are as for
 * policy_kit_kelvane_call_get_parameter_finish().
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_get_parameters_sync(PolicyKitKelvane *proxy,
                                                     const gchar *const *arg_parameters,
                                                     GVariant **out_values, GCancellable *cancellable,
                                                     GError **error);

/**
 * policy_kit_kelvane_call_set_parameter:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_name: the parameter's name, copied before the call starts
 * @arg_value: its new value, copied before the call starts
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the reply arrives or the call fails
 * @user_data: (closure): data for @callback
 *
 * Starts a `SetParameter` call. @callback runs in the thread-default main
 * context of the calling thread; it calls
 * policy_kit_kelvane_call_set_parameter_finish().
 */
void policy_kit_kelvane_call_set_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           const gchar *arg_value, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);

/**
 * policy_kit_kelvane_call_set_parameter_finish:
 * @proxy: the proxy the call was started on
 * @out_value: (out) (optional): where the service's result goes, unchanged
 *   (kelvaned returns 1); written only on success
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with policy_kit_kelvane_call_set_parameter().
 * Errors are as for policy_kit_kelvane_call_get_parameter_finish();
 * kelvaned refuses a caller that may not write with
 * `org.freedesktop.DBus.Error.AccessDenied` and a bad name or value with
 * `org.freedesktop.DBus.Error.InvalidArgs`.
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_set_parameter_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                      GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_call_set_parameter_sync:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @arg_name: the parameter's name
 * @arg_value: its new value
 * @out_value: (out) (optional): where the service's result goes, unchanged
 *   (kelvaned returns 1); written only on success
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Sends a `SetParameter` call and blocks the calling thread until the
 * reply arrives. Errors are as for
 * policy_kit_kelvane_call_set_parameter_finish().
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_set_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    const gchar *arg_value, gint *out_value,
                                                    GCancellable *cancellable, GError **error);

/**
 * policy_kit_kelvane_call_synch_parameters:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the reply arrives or the call fails
 * @user_data: (closure): data for @callback
 *
 * Starts a `SynchParameters` call. @callback runs in the thread-default
 * main context of the calling thread; it calls
 * policy_kit_kelvane_call_synch_parameters_finish().
 */
void policy_kit_kelvane_call_synch_parameters(PolicyKitKelvane *proxy, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data);

/**
 * policy_kit_kelvane_call_synch_parameters_finish:
 * @proxy: the proxy the call was started on
 * @out_value: (out) (optional): where the service's result goes, unchanged
 *   (kelvaned returns 1 once its store is on disk); written only on success
 * @res: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * Finishes a call started with policy_kit_kelvane_call_synch_parameters().
 * Errors are as for policy_kit_kelvane_call_get_parameter_finish();
 * kelvaned reports a store it could not write with
 * `org.freedesktop.DBus.Error.Failed`.
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_synch_parameters_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                         GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_call_synch_parameters_sync:
 * @proxy: a #GDBusProxy for the interface: a #PolicyKitKelvaneProxy or a
 *   plain #GDBusProxy
 * @out_value: (out) (optional): where the service's result goes, unchanged;
 *   written only on success
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Sends a `SynchParameters` call and blocks the calling thread until the
 * reply arrives. Errors are as for
 * policy_kit_kelvane_call_synch_parameters_finish().
 *
 * Returns: %TRUE on success, %FALSE with @error set
 */
gboolean policy_kit_kelvane_call_synch_parameters_sync(PolicyKitKelvane *proxy, gint *out_value,
                                                       GCancellable *cancellable, GError **error);

/* ------------------------------------------------------------------------ */
/* The typed proxy */

/**
 * TYPE_POLICY_KIT_KELVANE_PROXY:
 *
 * The #GType of #PolicyKitKelvaneProxy.
 */
#define TYPE_POLICY_KIT_KELVANE_PROXY (policy_kit_kelvane_proxy_get_type())
/**
 * POLICY_KIT_KELVANE_PROXY:
 * @o: a #PolicyKitKelvaneProxy
 *
 * Casts @o to #PolicyKitKelvaneProxy, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as a #PolicyKitKelvaneProxy
 */
#define POLICY_KIT_KELVANE_PROXY(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxy))
/**
 * POLICY_KIT_KELVANE_PROXY_CLASS:
 * @k: a #PolicyKitKelvaneProxyClass
 *
 * Casts @k to #PolicyKitKelvaneProxyClass, with GObject's checked cast.
 *
 * Returns: (transfer none): @k as a #PolicyKitKelvaneProxyClass
 */
#define POLICY_KIT_KELVANE_PROXY_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxyClass))
/**
 * POLICY_KIT_KELVANE_PROXY_GET_CLASS:
 * @o: a #PolicyKitKelvaneProxy
 *
 * Gives the class structure of @o.
 *
 * Returns: (transfer none): the #PolicyKitKelvaneProxyClass
 */
#define POLICY_KIT_KELVANE_PROXY_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_POLICY_KIT_KELVANE_PROXY, PolicyKitKelvaneProxyClass))
/**
 * IS_POLICY_KIT_KELVANE_PROXY:
 * @o: an object, or %NULL
 *
 * Tells whether @o is a #PolicyKitKelvaneProxy.
 *
 * Returns: %TRUE if it is
 */
#define IS_POLICY_KIT_KELVANE_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE_PROXY))
/**
 * IS_POLICY_KIT_KELVANE_PROXY_CLASS:
 * @k: a class structure
 *
 * Tells whether @k is the class of #PolicyKitKelvaneProxy or of a subclass.
 *
 * Returns: %TRUE if it is
 */
#define IS_POLICY_KIT_KELVANE_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_POLICY_KIT_KELVANE_PROXY))

/**
 * PolicyKitKelvaneProxy:
 *
 * The typed client object for `com.zolt.PolicyKitKelvane`: a #GDBusProxy
 * that implements #PolicyKitKelvane and carries the interface description
 * of policy_kit_kelvane_interface_info(), so that GIO turns a reply of the
 * wrong type into an error. Its interface name is always
 * `com.zolt.PolicyKitKelvane`.
 *
 * The methods are called on it with policy_kit_kelvane_call_get_parameter()
 * and its kin. D-Bus signals raise no typed signal (the interface has
 * none); they stay visible through #GDBusProxy::g-signal, delivered, like
 * property changes, in the thread-default main context that was current
 * when the proxy was constructed.
 *
 * The interface has neither properties nor signals, so a client gains
 * nothing from GIO's loading of properties at construction (a `GetAll`
 * round trip) or from its signal subscription:
 * %G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES and
 * %G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS save those round trips.
 */
typedef struct _PolicyKitKelvaneProxy PolicyKitKelvaneProxy;
typedef struct _PolicyKitKelvaneProxyClass PolicyKitKelvaneProxyClass;
/**
 * PolicyKitKelvaneProxyPrivate:
 *
 * The proxy's private data; it has no public fields.
 */
typedef struct _PolicyKitKelvaneProxyPrivate PolicyKitKelvaneProxyPrivate;

struct _PolicyKitKelvaneProxy {
  /*< private >*/
  GDBusProxy parent_instance;
  PolicyKitKelvaneProxyPrivate *priv;
};

/**
 * PolicyKitKelvaneProxyClass:
 * @parent_class: the parent class
 *
 * The class structure of #PolicyKitKelvaneProxy.
 */
struct _PolicyKitKelvaneProxyClass {
  GDBusProxyClass parent_class;
};

/**
 * policy_kit_kelvane_proxy_get_type:
 *
 * Registers the type "PolicyKitKelvaneProxy" on first use, safely from
 * any thread.
 *
 * Returns: the #GType of #PolicyKitKelvaneProxy
 */
GType policy_kit_kelvane_proxy_get_type(void) G_GNUC_CONST;

/**
 * policy_kit_kelvane_proxy_new:
 * @connection: a #GDBusConnection
 * @flags: #GDBusProxyFlags for GIO's proxy initialisation
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path, e.g. `/com/zolt/PolicyKitKelvane`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: (closure): data for @callback
 *
 * Starts building a #PolicyKitKelvaneProxy on @connection. @callback runs
 * in the thread-default main context of the calling thread; it calls
 * policy_kit_kelvane_proxy_new_finish(). See #PolicyKitKelvaneProxy for
 * the flags a client usually passes.
 */
void policy_kit_kelvane_proxy_new(GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                                  const gchar *object_path, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);

/**
 * policy_kit_kelvane_proxy_new_finish:
 * @res: the #GAsyncResult given to the callback of
 *   policy_kit_kelvane_proxy_new()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes building a proxy started with policy_kit_kelvane_proxy_new().
 *
 * Returns: (transfer full) (nullable) (type PolicyKitKelvaneProxy): the
 *   proxy, released with g_object_unref(); %NULL with @error set on failure
 */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_finish(GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_proxy_new_sync:
 * @connection: a #GDBusConnection
 * @flags: #GDBusProxyFlags for GIO's proxy initialisation
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the object path, e.g. `/com/zolt/PolicyKitKelvane`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Builds a #PolicyKitKelvaneProxy on @connection, blocking the calling
 * thread for GIO's initialisation round trips (name owner, properties
 * unless %G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES).
 *
 * Returns: (transfer full) (nullable) (type PolicyKitKelvaneProxy): the
 *   proxy, released with g_object_unref(); %NULL with @error set on failure
 */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_sync(GDBusConnection *connection, GDBusProxyFlags flags,
                                                    const gchar *name, const gchar *object_path,
                                                    GCancellable *cancellable, GError **error);

/**
 * policy_kit_kelvane_proxy_new_for_bus:
 * @bus_type: the bus to use, e.g. %G_BUS_TYPE_SYSTEM
 * @flags: #GDBusProxyFlags for GIO's proxy initialisation
 * @name: the service's bus name, e.g. `com.zolt.PolicyKitKelvane`
 * @object_path: the object path, e.g. `/com/zolt/PolicyKitKelvane`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the proxy is ready or has failed
 * @user_data: (closure): data for @callback
 *
 * Like policy_kit_kelvane_proxy_new(), on GIO's shared connection to
 * @bus_type. @callback calls policy_kit_kelvane_proxy_new_for_bus_finish().
 */
void policy_kit_kelvane_proxy_new_for_bus(GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                                          const gchar *object_path, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);

/**
 * policy_kit_kelvane_proxy_new_for_bus_finish:
 * @res: the #GAsyncResult given to the callback of
 *   policy_kit_kelvane_proxy_new_for_bus()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes building a proxy started with
 * policy_kit_kelvane_proxy_new_for_bus().
 *
 * Returns: (transfer full) (nullable) (type PolicyKitKelvaneProxy): the
 *   proxy, released with g_object_unref(); %NULL with @error set on failure
 */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_finish(GAsyncResult *res, GError **error);

/**
 * policy_kit_kelvane_proxy_new_for_bus_sync:
 * @bus_type: the bus to use, e.g. %G_BUS_TYPE_SYSTEM
 * @flags: #GDBusProxyFlags for GIO's proxy initialisation
 * @name: the service's bus name, e.g. `com.zolt.PolicyKitKelvane`
 * @object_path: the object path, e.g. `/com/zolt/PolicyKitKelvane`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Like policy_kit_kelvane_proxy_new_sync(), on GIO's shared connection to
 * @bus_type.
 *
 * Returns: (transfer full) (nullable) (type PolicyKitKelvaneProxy): the
 *   proxy, released with g_object_unref(); %NULL with @error set on failure
 */
PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags,
                                                            const gchar *name, const gchar *object_path,
                                                            GCancellable *cancellable, GError **error);

/* ------------------------------------------------------------------------ */
/* The interface skeleton */

/**
 * TYPE_POLICY_KIT_KELVANE_SKELETON:
 *
 * The #GType of #PolicyKitKelvaneSkeleton.
 */
#define TYPE_POLICY_KIT_KELVANE_SKELETON (policy_kit_kelvane_skeleton_get_type())
/**
 * POLICY_KIT_KELVANE_SKELETON:
 * @o: a #PolicyKitKelvaneSkeleton
 *
 * Casts @o to #PolicyKitKelvaneSkeleton, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as a #PolicyKitKelvaneSkeleton
 */
#define POLICY_KIT_KELVANE_SKELETON(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeleton))
/**
 * POLICY_KIT_KELVANE_SKELETON_CLASS:
 * @k: a #PolicyKitKelvaneSkeletonClass
 *
 * Casts @k to #PolicyKitKelvaneSkeletonClass, with GObject's checked cast.
 *
 * Returns: (transfer none): @k as a #PolicyKitKelvaneSkeletonClass
 */
#define POLICY_KIT_KELVANE_SKELETON_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeletonClass))
/**
 * POLICY_KIT_KELVANE_SKELETON_GET_CLASS:
 * @o: a #PolicyKitKelvaneSkeleton
 *
 * Gives the class structure of @o.
 *
 * Returns: (transfer none): the #PolicyKitKelvaneSkeletonClass
 */
#define POLICY_KIT_KELVANE_SKELETON_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_POLICY_KIT_KELVANE_SKELETON, PolicyKitKelvaneSkeletonClass))
/**
 * IS_POLICY_KIT_KELVANE_SKELETON:
 * @o: an object, or %NULL
 *
 * Tells whether @o is a #PolicyKitKelvaneSkeleton.
 *
 * Returns: %TRUE if it is
 */
#define IS_POLICY_KIT_KELVANE_SKELETON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_POLICY_KIT_KELVANE_SKELETON))
/**
 * IS_POLICY_KIT_KELVANE_SKELETON_CLASS:
 * @k: a class structure
 *
 * Tells whether @k is the class of #PolicyKitKelvaneSkeleton or of a
 * subclass.
 *
 * Returns: %TRUE if it is
 */
#define IS_POLICY_KIT_KELVANE_SKELETON_CLASS(k) \
  (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_POLICY_KIT_KELVANE_SKELETON))

/**
 * PolicyKitKelvaneSkeleton:
 *
 * The service-side object for `com.zolt.PolicyKitKelvane`: a
 * #GDBusInterfaceSkeleton that implements #PolicyKitKelvane, publishes the
 * interface description and turns every incoming call into an emission of
 * the method's handler signal (#PolicyKitKelvane::handle-get-parameter and
 * its kin). A call that no handler takes is answered with
 * `org.freedesktop.DBus.Error.UnknownMethod`.
 *
 * Export it with g_dbus_interface_skeleton_export(), or set it on an
 * #ObjectSkeleton exported through a #GDBusObjectManagerServer. Calls with
 * wrong arguments are rejected by GIO before any handler runs. The
 * interface has no properties: `GetAll` returns an empty dictionary and
 * `Get` fails in GIO.
 */
typedef struct _PolicyKitKelvaneSkeleton PolicyKitKelvaneSkeleton;
typedef struct _PolicyKitKelvaneSkeletonClass PolicyKitKelvaneSkeletonClass;
/**
 * PolicyKitKelvaneSkeletonPrivate:
 *
 * The skeleton's private data; it has no public fields.
 */
typedef struct _PolicyKitKelvaneSkeletonPrivate PolicyKitKelvaneSkeletonPrivate;

struct _PolicyKitKelvaneSkeleton {
  /*< private >*/
  GDBusInterfaceSkeleton parent_instance;
  PolicyKitKelvaneSkeletonPrivate *priv;
};

/**
 * PolicyKitKelvaneSkeletonClass:
 * @parent_class: the parent class
 *
 * The class structure of #PolicyKitKelvaneSkeleton.
 */
struct _PolicyKitKelvaneSkeletonClass {
  GDBusInterfaceSkeletonClass parent_class;
};

/**
 * policy_kit_kelvane_skeleton_get_type:
 *
 * Registers the type "PolicyKitKelvaneSkeleton" on first use, safely from
 * any thread.
 *
 * Returns: the #GType of #PolicyKitKelvaneSkeleton
 */
GType policy_kit_kelvane_skeleton_get_type(void) G_GNUC_CONST;

/**
 * policy_kit_kelvane_skeleton_new:
 *
 * Creates a skeleton, not yet exported. It captures the calling thread's
 * thread-default main context.
 *
 * Returns: (transfer full) (type PolicyKitKelvaneSkeleton): the new
 *   skeleton, released with g_object_unref()
 */
PolicyKitKelvane *policy_kit_kelvane_skeleton_new(void);

/* ------------------------------------------------------------------------ */
/* Object types */

/**
 * TYPE_OBJECT:
 *
 * The #GType of the interface #Object.
 */
#define TYPE_OBJECT (object_get_type())
/**
 * OBJECT:
 * @o: an object that implements #Object
 *
 * Casts @o to #Object, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as an #Object
 */
#define OBJECT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT, Object))
/**
 * IS_OBJECT:
 * @o: an object, or %NULL
 *
 * Tells whether @o implements #Object.
 *
 * Returns: %TRUE if it does
 */
#define IS_OBJECT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT))
/**
 * OBJECT_GET_IFACE:
 * @o: an object that implements #Object
 *
 * Gives the #ObjectIface structure of @o's class.
 *
 * Returns: (transfer none): the interface structure
 */
#define OBJECT_GET_IFACE(o) (G_TYPE_INSTANCE_GET_INTERFACE((o), TYPE_OBJECT, ObjectIface))

struct _Object;
/**
 * Object:
 *
 * A D-Bus object, one object path, that may carry the interface
 * `com.zolt.PolicyKitKelvane`: an #ObjectProxy on the client side or an
 * #ObjectSkeleton on the service side. It requires #GObject and
 * #GDBusObject, and gives each object the property
 * #Object:policy-kit-kelvane.
 */
typedef struct _Object Object;
typedef struct _ObjectIface ObjectIface;

/**
 * ObjectIface:
 * @parent_iface: the parent interface
 *
 * The interface structure of #Object; it has no slots of its own.
 */
struct _ObjectIface {
  GTypeInterface parent_iface;
};

/**
 * Object:policy-kit-kelvane:
 *
 * The object's #PolicyKitKelvane interface, or %NULL when it has none.
 *
 * Reading it gives a new reference. On an #ObjectSkeleton, setting it adds
 * the interface (an object that does not implement #PolicyKitKelvane draws
 * a warning and is added all the same) and setting %NULL removes it; on an
 * #ObjectProxy it cannot be set. Adding or removing the interface emits
 * #GObject::notify with the detail "policy-kit-kelvane".
 */

/**
 * object_get_type:
 *
 * Registers the interface type "Object" on first use, safely from any
 * thread, with #GObject and #GDBusObject as its prerequisites.
 *
 * Returns: the #GType of #Object
 */
GType object_get_type(void) G_GNUC_CONST;

/**
 * object_get_policy_kit_kelvane:
 * @object: an #Object
 *
 * Gives @object's `com.zolt.PolicyKitKelvane` interface: a
 * #PolicyKitKelvaneProxy on an #ObjectProxy, the skeleton that was set on
 * an #ObjectSkeleton.
 *
 * Returns: (transfer full) (nullable): the interface, released with
 *   g_object_unref(); %NULL if @object does not carry it
 */
PolicyKitKelvane *object_get_policy_kit_kelvane(Object *object);

/**
 * object_peek_policy_kit_kelvane:
 * @object: an #Object
 *
 * Like object_get_policy_kit_kelvane(), without a reference.
 *
 * Returns: (transfer none) (nullable): the interface, valid while @object
 *   holds it; %NULL if @object does not carry it
 */
PolicyKitKelvane *object_peek_policy_kit_kelvane(Object *object);

/**
 * TYPE_OBJECT_PROXY:
 *
 * The #GType of #ObjectProxy.
 */
#define TYPE_OBJECT_PROXY (object_proxy_get_type())
/**
 * OBJECT_PROXY:
 * @o: an #ObjectProxy
 *
 * Casts @o to #ObjectProxy, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as an #ObjectProxy
 */
#define OBJECT_PROXY(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_PROXY, ObjectProxy))
/**
 * OBJECT_PROXY_CLASS:
 * @k: an #ObjectProxyClass
 *
 * Casts @k to #ObjectProxyClass, with GObject's checked cast.
 *
 * Returns: (transfer none): @k as an #ObjectProxyClass
 */
#define OBJECT_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_PROXY, ObjectProxyClass))
/**
 * OBJECT_PROXY_GET_CLASS:
 * @o: an #ObjectProxy
 *
 * Gives the class structure of @o.
 *
 * Returns: (transfer none): the #ObjectProxyClass
 */
#define OBJECT_PROXY_GET_CLASS(o) (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_PROXY, ObjectProxyClass))
/**
 * IS_OBJECT_PROXY:
 * @o: an object, or %NULL
 *
 * Tells whether @o is an #ObjectProxy.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_PROXY))
/**
 * IS_OBJECT_PROXY_CLASS:
 * @k: a class structure
 *
 * Tells whether @k is the class of #ObjectProxy or of a subclass.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_PROXY))

/**
 * ObjectProxy:
 *
 * The client-side #Object: a #GDBusObjectProxy, as the
 * #ObjectManagerClient makes one for every remote object.
 */
typedef struct _ObjectProxy ObjectProxy;
typedef struct _ObjectProxyClass ObjectProxyClass;
/**
 * ObjectProxyPrivate:
 *
 * Reserved; an #ObjectProxy has no private data.
 */
typedef struct _ObjectProxyPrivate ObjectProxyPrivate;

struct _ObjectProxy {
  /*< private >*/
  GDBusObjectProxy parent_instance;
  ObjectProxyPrivate *priv;
};

/**
 * ObjectProxyClass:
 * @parent_class: the parent class
 *
 * The class structure of #ObjectProxy.
 */
struct _ObjectProxyClass {
  GDBusObjectProxyClass parent_class;
};

/**
 * object_proxy_get_type:
 *
 * Registers the type "ObjectProxy" on first use, safely from any thread.
 *
 * Returns: the #GType of #ObjectProxy
 */
GType object_proxy_get_type(void) G_GNUC_CONST;

/**
 * object_proxy_new:
 * @connection: a #GDBusConnection
 * @object_path: a valid object path
 *
 * Creates an #ObjectProxy for @object_path on @connection, carrying no
 * interface yet. An invalid @connection or @object_path draws GLib's
 * critical precondition message and gives %NULL.
 *
 * Returns: (transfer full) (nullable): the object proxy, released with
 *   g_object_unref(); %NULL when a precondition fails
 */
ObjectProxy *object_proxy_new(GDBusConnection *connection, const gchar *object_path);

/**
 * TYPE_OBJECT_SKELETON:
 *
 * The #GType of #ObjectSkeleton.
 */
#define TYPE_OBJECT_SKELETON (object_skeleton_get_type())
/**
 * OBJECT_SKELETON:
 * @o: an #ObjectSkeleton
 *
 * Casts @o to #ObjectSkeleton, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as an #ObjectSkeleton
 */
#define OBJECT_SKELETON(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_SKELETON, ObjectSkeleton))
/**
 * OBJECT_SKELETON_CLASS:
 * @k: an #ObjectSkeletonClass
 *
 * Casts @k to #ObjectSkeletonClass, with GObject's checked cast.
 *
 * Returns: (transfer none): @k as an #ObjectSkeletonClass
 */
#define OBJECT_SKELETON_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_SKELETON, ObjectSkeletonClass))
/**
 * OBJECT_SKELETON_GET_CLASS:
 * @o: an #ObjectSkeleton
 *
 * Gives the class structure of @o.
 *
 * Returns: (transfer none): the #ObjectSkeletonClass
 */
#define OBJECT_SKELETON_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_SKELETON, ObjectSkeletonClass))
/**
 * IS_OBJECT_SKELETON:
 * @o: an object, or %NULL
 *
 * Tells whether @o is an #ObjectSkeleton.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_SKELETON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_SKELETON))
/**
 * IS_OBJECT_SKELETON_CLASS:
 * @k: a class structure
 *
 * Tells whether @k is the class of #ObjectSkeleton or of a subclass.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_SKELETON_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_SKELETON))

/**
 * ObjectSkeleton:
 *
 * The service-side #Object: a #GDBusObjectSkeleton onto which a service
 * sets a #PolicyKitKelvaneSkeleton with
 * object_skeleton_set_policy_kit_kelvane(), then exports through a
 * #GDBusObjectManagerServer.
 */
typedef struct _ObjectSkeleton ObjectSkeleton;
typedef struct _ObjectSkeletonClass ObjectSkeletonClass;
/**
 * ObjectSkeletonPrivate:
 *
 * Reserved; an #ObjectSkeleton has no private data.
 */
typedef struct _ObjectSkeletonPrivate ObjectSkeletonPrivate;

struct _ObjectSkeleton {
  /*< private >*/
  GDBusObjectSkeleton parent_instance;
  ObjectSkeletonPrivate *priv;
};

/**
 * ObjectSkeletonClass:
 * @parent_class: the parent class
 *
 * The class structure of #ObjectSkeleton.
 */
struct _ObjectSkeletonClass {
  GDBusObjectSkeletonClass parent_class;
};

/**
 * object_skeleton_get_type:
 *
 * Registers the type "ObjectSkeleton" on first use, safely from any
 * thread.
 *
 * Returns: the #GType of #ObjectSkeleton
 */
GType object_skeleton_get_type(void) G_GNUC_CONST;

/**
 * object_skeleton_new:
 * @object_path: a valid object path
 *
 * Creates an #ObjectSkeleton for @object_path, carrying no interface yet.
 * An invalid @object_path draws GLib's critical precondition message and
 * gives %NULL.
 *
 * Returns: (transfer full) (nullable): the object skeleton, released with
 *   g_object_unref(); %NULL when the precondition fails
 */
ObjectSkeleton *object_skeleton_new(const gchar *object_path);

/**
 * object_skeleton_set_policy_kit_kelvane:
 * @object: an #ObjectSkeleton
 * @interface_: (nullable): the skeleton to add, or %NULL to remove the
 *   interface
 *
 * Sets #Object:policy-kit-kelvane: adds @interface_ to @object (taking a
 * reference) or, with %NULL, removes the `com.zolt.PolicyKitKelvane`
 * interface if there is one. A change emits #GObject::notify with the
 * detail "policy-kit-kelvane".
 */
void object_skeleton_set_policy_kit_kelvane(ObjectSkeleton *object, PolicyKitKelvane *interface_);

/* ------------------------------------------------------------------------ */
/* Object manager client */

/**
 * TYPE_OBJECT_MANAGER_CLIENT:
 *
 * The #GType of #ObjectManagerClient.
 */
#define TYPE_OBJECT_MANAGER_CLIENT (object_manager_client_get_type())
/**
 * OBJECT_MANAGER_CLIENT:
 * @o: an #ObjectManagerClient
 *
 * Casts @o to #ObjectManagerClient, with GObject's checked cast.
 *
 * Returns: (transfer none): @o as an #ObjectManagerClient
 */
#define OBJECT_MANAGER_CLIENT(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClient))
/**
 * OBJECT_MANAGER_CLIENT_CLASS:
 * @k: an #ObjectManagerClientClass
 *
 * Casts @k to #ObjectManagerClientClass, with GObject's checked cast.
 *
 * Returns: (transfer none): @k as an #ObjectManagerClientClass
 */
#define OBJECT_MANAGER_CLIENT_CLASS(k) \
  (G_TYPE_CHECK_CLASS_CAST((k), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClientClass))
/**
 * OBJECT_MANAGER_CLIENT_GET_CLASS:
 * @o: an #ObjectManagerClient
 *
 * Gives the class structure of @o.
 *
 * Returns: (transfer none): the #ObjectManagerClientClass
 */
#define OBJECT_MANAGER_CLIENT_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS((o), TYPE_OBJECT_MANAGER_CLIENT, ObjectManagerClientClass))
/**
 * IS_OBJECT_MANAGER_CLIENT:
 * @o: an object, or %NULL
 *
 * Tells whether @o is an #ObjectManagerClient.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_MANAGER_CLIENT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TYPE_OBJECT_MANAGER_CLIENT))
/**
 * IS_OBJECT_MANAGER_CLIENT_CLASS:
 * @k: a class structure
 *
 * Tells whether @k is the class of #ObjectManagerClient or of a subclass.
 *
 * Returns: %TRUE if it is
 */
#define IS_OBJECT_MANAGER_CLIENT_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), TYPE_OBJECT_MANAGER_CLIENT))

/**
 * ObjectManagerClient:
 *
 * A #GDBusObjectManagerClient that knows this library's types: every
 * remote object becomes an #ObjectProxy, every remote
 * `com.zolt.PolicyKitKelvane` a #PolicyKitKelvaneProxy, any other
 * interface a plain #GDBusProxy. It follows a service that exports its
 * objects through `org.freedesktop.DBus.ObjectManager`; kelvaned does so at
 * `/com/zolt`. Objects and interfaces come and go, and its signals are
 * emitted, in the thread-default main context of the thread that built
 * it.
 */
typedef struct _ObjectManagerClient ObjectManagerClient;
typedef struct _ObjectManagerClientClass ObjectManagerClientClass;
/**
 * ObjectManagerClientPrivate:
 *
 * Reserved; an #ObjectManagerClient has no private data.
 */
typedef struct _ObjectManagerClientPrivate ObjectManagerClientPrivate;

struct _ObjectManagerClient {
  /*< private >*/
  GDBusObjectManagerClient parent_instance;
  ObjectManagerClientPrivate *priv;
};

/**
 * ObjectManagerClientClass:
 * @parent_class: the parent class
 *
 * The class structure of #ObjectManagerClient.
 */
struct _ObjectManagerClientClass {
  GDBusObjectManagerClientClass parent_class;
};

/**
 * object_manager_client_get_type:
 *
 * Registers the type "ObjectManagerClient" on first use, safely from any
 * thread.
 *
 * Returns: the #GType of #ObjectManagerClient
 */
GType object_manager_client_get_type(void) G_GNUC_CONST;

/**
 * object_manager_client_get_proxy_type:
 * @manager: the manager asking (not consulted)
 * @object_path: the object's path (not consulted)
 * @interface_name: (nullable): an interface name, or %NULL for the object
 *   itself
 * @user_data: (nullable): not consulted
 *
 * The #GDBusProxyTypeFunc of #ObjectManagerClient. Safe to call from any
 * thread.
 *
 * Returns: %TYPE_OBJECT_PROXY for %NULL, %TYPE_POLICY_KIT_KELVANE_PROXY for
 *   `com.zolt.PolicyKitKelvane`, %G_TYPE_DBUS_PROXY for any other name
 */
GType object_manager_client_get_proxy_type(GDBusObjectManagerClient *manager, const gchar *object_path,
                                           const gchar *interface_name, gpointer user_data);

/**
 * object_manager_client_new:
 * @connection: a #GDBusConnection
 * @flags: #GDBusObjectManagerClientFlags
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the path of the service's object manager, e.g. `/com/zolt`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the manager is ready or has failed
 * @user_data: (closure): data for @callback
 *
 * Starts building an #ObjectManagerClient on @connection. @callback runs
 * in the thread-default main context of the calling thread; it calls
 * object_manager_client_new_finish().
 */
void object_manager_client_new(GDBusConnection *connection, GDBusObjectManagerClientFlags flags,
                               const gchar *name, const gchar *object_path, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data);

/**
 * object_manager_client_new_finish:
 * @res: the #GAsyncResult given to the callback of
 *   object_manager_client_new()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes building a manager started with object_manager_client_new().
 *
 * Returns: (transfer full) (nullable) (type ObjectManagerClient): the
 *   manager, released with g_object_unref(); %NULL with @error set on
 *   failure
 */
GDBusObjectManager *object_manager_client_new_finish(GAsyncResult *res, GError **error);

/**
 * object_manager_client_new_sync:
 * @connection: a #GDBusConnection
 * @flags: #GDBusObjectManagerClientFlags
 * @name: (nullable): the service's bus name, or %NULL on a peer-to-peer
 *   connection
 * @object_path: the path of the service's object manager, e.g. `/com/zolt`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Builds an #ObjectManagerClient on @connection, blocking the calling
 * thread until the service's objects are known.
 *
 * Returns: (transfer full) (nullable) (type ObjectManagerClient): the
 *   manager, released with g_object_unref(); %NULL with @error set on
 *   failure
 */
GDBusObjectManager *object_manager_client_new_sync(GDBusConnection *connection,
                                                   GDBusObjectManagerClientFlags flags, const gchar *name,
                                                   const gchar *object_path, GCancellable *cancellable,
                                                   GError **error);

/**
 * object_manager_client_new_for_bus:
 * @bus_type: the bus to use, e.g. %G_BUS_TYPE_SYSTEM
 * @flags: #GDBusObjectManagerClientFlags
 * @name: the service's bus name, e.g. `com.zolt.PolicyKitKelvane`
 * @object_path: the path of the service's object manager, e.g. `/com/zolt`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called when the manager is ready or has failed
 * @user_data: (closure): data for @callback
 *
 * Like object_manager_client_new(), on GIO's shared connection to
 * @bus_type. @callback calls object_manager_client_new_for_bus_finish().
 */
void object_manager_client_new_for_bus(GBusType bus_type, GDBusObjectManagerClientFlags flags,
                                       const gchar *name, const gchar *object_path, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);

/**
 * object_manager_client_new_for_bus_finish:
 * @res: the #GAsyncResult given to the callback of
 *   object_manager_client_new_for_bus()
 * @error: return location for a #GError, or %NULL
 *
 * Finishes building a manager started with
 * object_manager_client_new_for_bus().
 *
 * Returns: (transfer full) (nullable) (type ObjectManagerClient): the
 *   manager, released with g_object_unref(); %NULL with @error set on
 *   failure
 */
GDBusObjectManager *object_manager_client_new_for_bus_finish(GAsyncResult *res, GError **error);

/**
 * object_manager_client_new_for_bus_sync:
 * @bus_type: the bus to use, e.g. %G_BUS_TYPE_SYSTEM
 * @flags: #GDBusObjectManagerClientFlags
 * @name: the service's bus name, e.g. `com.zolt.PolicyKitKelvane`
 * @object_path: the path of the service's object manager, e.g. `/com/zolt`
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @error: return location for a #GError, or %NULL
 *
 * Like object_manager_client_new_sync(), on GIO's shared connection to
 * @bus_type.
 *
 * Returns: (transfer full) (nullable) (type ObjectManagerClient): the
 *   manager, released with g_object_unref(); %NULL with @error set on
 *   failure
 */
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
