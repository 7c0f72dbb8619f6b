// Client-side calls of the four methods, on any GDBusProxy for the
// interface: the typed proxy, or a plain proxy without a description.
//
// Arguments that cannot be sent (NULL, invalid UTF-8, a message larger than
// the bus accepts) are refused before anything goes out. Replies are checked
// against the reply type, so that a plain proxy reports a mismatched reply
// as an error just as a described proxy does.
#include <utility>

#include "glib_ptr.h"
#include "interface_description.h"
#include "message_limits.h"
#include <policykit_kelvane_generated_dbus.h>
#include "preconditions.h"

namespace kelvane {
namespace {

struct Method {
  const gchar *name;
  const gchar *reply_type;  // the reply's type as a string, for the error text
};

constexpr Method kGetParameter{"GetParameter", "(s)"};
constexpr Method kGetParameters{"GetParameters", "(a{ss})"};
constexpr Method kSetParameter{"SetParameter", "(i)"};
constexpr Method kSynchParameters{"SynchParameters", "(i)"};

bool check_string(const gchar *argument, const gchar *value, GError **error) {
  if (value == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The argument “%s” is NULL", argument);
    return false;
  }
  if (!g_utf8_validate(value, -1, nullptr)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The argument “%s” is not valid UTF-8",
                argument);
    return false;
  }
  return true;
}

bool check_vector(const gchar *argument, const gchar *const *vector, GError **error) {
  if (vector == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The argument “%s” is NULL", argument);
    return false;
  }
  for (gsize i = 0; vector[i] != nullptr; i++) {
    if (!g_utf8_validate(vector[i], -1, nullptr)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                  "Element %" G_GSIZE_FORMAT " of the argument “%s” is not valid UTF-8", i, argument);
      return false;
    }
  }
  return true;
}

// Refuses a call whose message would exceed the bus's size limit. The
// message is measured as the bus measures it: as this connection sends it,
// addressed as GIO addresses a proxy's call (to the name's owner while the
// proxy knows one). The bus checks the size as it reads the message, before
// it adds the sender field, so that field does not count.
bool check_size(GDBusProxy *proxy, const Method &method, GVariant *parameters, GError **error) {
  GUniquePtr<char> owner(g_dbus_proxy_get_name_owner(proxy));
  MessageFields fields;
  fields.path = g_dbus_proxy_get_object_path(proxy);
  fields.interface = g_dbus_proxy_get_interface_name(proxy);
  fields.member = method.name;
  fields.destination = owner ? owner.get() : g_dbus_proxy_get_name(proxy);
  gsize size = 0;
  if (!message_fits(fields, parameters, kMaxMessageSize, &size)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                "The call of “%s” would need a message of %" G_GSIZE_FORMAT
                " bytes, more than the bus limit of %" G_GSIZE_FORMAT " bytes",
                method.name, size, kMaxMessageSize);
    return false;
  }
  return true;
}

// A non-proxy object: the checked cast has already complained; GIO's own
// precondition reports the misuse and nothing is sent.
GDBusProxy *as_proxy(PolicyKitKelvane *object) { return G_DBUS_PROXY(object); }

// Checks the reply's type; a mismatch becomes GIO's own error for a
// described proxy. GIO names the method alone in a blocking call and
// qualifies it with the interface name in an asynchronous one
// ("com.zolt.PolicyKitKelvane.GetParameter"); @interface_name is NULL for
// the former.
GRef<GVariant> checked_reply(GRef<GVariant> reply, const Method &method, const gchar *interface_name,
                             GError **error) {
  if (reply && !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(method.reply_type))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method “%s%s%s” returned type “%s”, but expected “%s”",
                interface_name != nullptr ? interface_name : "", interface_name != nullptr ? "." : "",
                method.name, g_variant_get_type_string(reply.get()), method.reply_type);
    return nullptr;
  }
  return reply;
}

// Every asynchronous call completes through a task of its own, whose
// source tag is the starter of its method and whose task data is the
// method: a completion can then tell a result of this proxy from another
// object's and name the method that actually answered.
struct Tagged {
  gpointer tag;
  const Method *method;
};

// The method whose starter made @res, or NULL for a result not made here.
const Method *answered_method(GAsyncResult *res) {
  const Tagged starters[] = {
      {reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameter), &kGetParameter},
      {reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameters), &kGetParameters},
      {reinterpret_cast<gpointer>(policy_kit_kelvane_call_set_parameter), &kSetParameter},
      {reinterpret_cast<gpointer>(policy_kit_kelvane_call_synch_parameters), &kSynchParameters},
  };
  for (const Tagged &starter : starters)
    if (g_async_result_is_tagged(res, starter.tag)) return starter.method;
  return nullptr;
}

// Whether @res comes from g_dbus_proxy_call() (or its variant with a file
// descriptor list). GIO 2.74 tags that task with an internal function
// rather than g_dbus_proxy_call, so it is known by the name GIO gives it.
bool is_proxy_call_result(GAsyncResult *res) {
  if (g_async_result_is_tagged(res, reinterpret_cast<gpointer>(g_dbus_proxy_call))) return true;
  return G_IS_TASK(res) && g_strcmp0(g_task_get_name(G_TASK(res)), "[gio] D-Bus proxy call") == 0;
}

void on_reply(GObject *source, GAsyncResult *res, gpointer data) {
  auto task = adopt_ref(G_TASK(data));
  const auto *method = static_cast<const Method *>(g_task_get_task_data(task.get()));
  GDBusProxy *proxy = G_DBUS_PROXY(source);
  GUniqueOutPtr<GError> error;
  GError **out_error = error.out();
  auto reply = checked_reply(adopt_ref(g_dbus_proxy_call_finish(proxy, res, out_error)), *method,
                             g_dbus_proxy_get_interface_name(proxy), out_error);
  if (reply)
    g_task_return_pointer(task.get(), reply.release(), reinterpret_cast<GDestroyNotify>(g_variant_unref));
  else
    g_task_return_error(task.get(), error.release());
}

// Starts a call. @parameters is NULL when the arguments were refused, in
// which case @refusal holds the reason and is reported through @callback
// from an idle in the caller's thread-default main context.
void start_call(PolicyKitKelvane *object, const Method &method, GVariant *parameters_floating,
                GError *refusal, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data,
                gpointer source_tag) {
  GUniquePtr<GError> refused(refusal);
  GRef<GVariant> parameters(parameters_floating);
  GDBusProxy *proxy = as_proxy(object);
  if (!G_IS_DBUS_PROXY(proxy)) {
    g_dbus_proxy_call(proxy, method.name, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback,
                      user_data);
    return;
  }
  auto task = adopt_ref(g_task_new(proxy, cancellable, callback, user_data));
  g_task_set_source_tag(task.get(), source_tag);
  g_task_set_task_data(task.get(), const_cast<Method *>(&method), nullptr);
  GError *error = refused.release();
  if (error == nullptr) check_size(proxy, method, parameters.get(), &error);
  if (error != nullptr) {
    g_task_return_error(task.get(), error);
    return;
  }
  // The callback runs in the thread-default context of this thread, where
  // the task then completes.
  g_dbus_proxy_call(proxy, method.name, parameters.get(), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_reply,
                    task.release());
}

// A result of another method of this interface, given to @method's
// completion: an error that names the method that answered.
GRef<GVariant> mismatched_result(GDBusProxy *proxy, const Method &method, const Method &answered, GTask *task,
                                 GError **error) {
  const gchar *interface_name = g_dbus_proxy_get_interface_name(proxy);
  GUniqueOutPtr<GError> failure;
  auto reply = adopt_ref(static_cast<GVariant *>(g_task_propagate_pointer(task, failure.out())));
  if (reply && !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(method.reply_type))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method “%s.%s” returned type “%s”, but expected “%s”", interface_name, answered.name,
                g_variant_get_type_string(reply.get()), method.reply_type);
  } else {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "The result is of a call of “%s.%s”, not of “%s.%s”", interface_name, answered.name,
                interface_name, method.name);
  }
  return nullptr;
}

GRef<GVariant> finish_call(PolicyKitKelvane *object, const Method &method, GAsyncResult *res,
                           gpointer source_tag, const char *function, GError **error) {
  GDBusProxy *proxy = as_proxy(object);
  if (!G_IS_DBUS_PROXY(proxy)) return adopt_ref(g_dbus_proxy_call_finish(proxy, res, error));
  if (!G_IS_ASYNC_RESULT(res)) {
    // GLib's and GIO's own preconditions report it.
    g_async_result_is_tagged(res, source_tag);
    return adopt_ref(g_dbus_proxy_call_finish(proxy, res, error));
  }
  if (!precondition(g_task_is_valid(res, proxy), function, "g_task_is_valid (res, proxy)")) return nullptr;
  const Method *answered = answered_method(res);
  if (answered == &method)
    return adopt_ref(static_cast<GVariant *>(g_task_propagate_pointer(G_TASK(res), error)));
  if (answered != nullptr) return mismatched_result(proxy, method, *answered, G_TASK(res), error);
  // GIO reads what a task returns as its own reply data: any other task of
  // this proxy, such as one the caller made, would be read as garbage.
  if (!precondition(is_proxy_call_result(res), function,
                    "g_async_result_is_tagged (res, policy_kit_kelvane_call_*) || "
                    "g_async_result_is_tagged (res, g_dbus_proxy_call)"))
    return nullptr;
  // The result of a g_dbus_proxy_call() made by the caller on this proxy.
  return checked_reply(adopt_ref(g_dbus_proxy_call_finish(proxy, res, error)), method,
                       g_dbus_proxy_get_interface_name(proxy), error);
}

GRef<GVariant> call_sync(PolicyKitKelvane *object, const Method &method, GVariant *parameters_floating,
                         GError *refusal, GCancellable *cancellable, GError **error) {
  GUniquePtr<GError> refused(refusal);
  GRef<GVariant> parameters(parameters_floating);
  GDBusProxy *proxy = as_proxy(object);
  if (!G_IS_DBUS_PROXY(proxy)) {
    return adopt_ref(
        g_dbus_proxy_call_sync(proxy, method.name, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error));
  }
  if (refused) {
    g_propagate_error(error, refused.release());
    return nullptr;
  }
  if (!check_size(proxy, method, parameters.get(), error)) return nullptr;
  auto reply = adopt_ref(g_dbus_proxy_call_sync(proxy, method.name, parameters.get(), G_DBUS_CALL_FLAGS_NONE,
                                                -1, cancellable, error));
  return checked_reply(std::move(reply), method, nullptr, error);
}

// Packs the in-arguments, or returns NULL with the reason in @refusal.
GVariant *pack_name(const gchar *name, GError **refusal) {
  return check_string("name", name, refusal) ? g_variant_new("(s)", name) : nullptr;
}

GVariant *pack_parameters(const gchar *const *parameters, GError **refusal) {
  return check_vector("parameters", parameters, refusal) ? g_variant_new("(^as)", parameters) : nullptr;
}

GVariant *pack_name_value(const gchar *name, const gchar *value, GError **refusal) {
  if (!check_string("name", name, refusal) || !check_string("value", value, refusal)) return nullptr;
  return g_variant_new("(ss)", name, value);
}

gboolean unpack_string(const GRef<GVariant> &reply, gchar **out_value) {
  if (!reply) return FALSE;
  g_variant_get(reply.get(), "(s)", out_value);
  return TRUE;
}

gboolean unpack_dictionary(const GRef<GVariant> &reply, GVariant **out_values) {
  if (!reply) return FALSE;
  g_variant_get(reply.get(), "(@a{ss})", out_values);
  return TRUE;
}

gboolean unpack_integer(const GRef<GVariant> &reply, gint *out_value) {
  if (!reply) return FALSE;
  g_variant_get(reply.get(), "(i)", out_value);
  return TRUE;
}

}  // namespace
}  // namespace kelvane

using namespace kelvane;

extern "C" {

void policy_kit_kelvane_call_get_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_name(arg_name, &refusal);
  start_call(proxy, kGetParameter, parameters, refusal, cancellable, callback, user_data,
             reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameter));
}

gboolean policy_kit_kelvane_call_get_parameter_finish(PolicyKitKelvane *proxy, gchar **out_value,
                                                      GAsyncResult *res, GError **error) {
  return unpack_string(finish_call(proxy, kGetParameter, res,
                                   reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameter),
                                   "policy_kit_kelvane_call_get_parameter_finish", error),
                       out_value);
}

gboolean policy_kit_kelvane_call_get_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    gchar **out_value, GCancellable *cancellable,
                                                    GError **error) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_name(arg_name, &refusal);
  return unpack_string(call_sync(proxy, kGetParameter, parameters, refusal, cancellable, error), out_value);
}

void policy_kit_kelvane_call_get_parameters(PolicyKitKelvane *proxy, const gchar *const *arg_parameters,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_parameters(arg_parameters, &refusal);
  start_call(proxy, kGetParameters, parameters, refusal, cancellable, callback, user_data,
             reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameters));
}

gboolean policy_kit_kelvane_call_get_parameters_finish(PolicyKitKelvane *proxy, GVariant **out_values,
                                                       GAsyncResult *res, GError **error) {
  return unpack_dictionary(finish_call(proxy, kGetParameters, res,
                                       reinterpret_cast<gpointer>(policy_kit_kelvane_call_get_parameters),
                                       "policy_kit_kelvane_call_get_parameters_finish", error),
                           out_values);
}

gboolean policy_kit_kelvane_call_get_parameters_sync(PolicyKitKelvane *proxy,
                                                     const gchar *const *arg_parameters,
                                                     GVariant **out_values, GCancellable *cancellable,
                                                     GError **error) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_parameters(arg_parameters, &refusal);
  return unpack_dictionary(call_sync(proxy, kGetParameters, parameters, refusal, cancellable, error),
                           out_values);
}

void policy_kit_kelvane_call_set_parameter(PolicyKitKelvane *proxy, const gchar *arg_name,
                                           const gchar *arg_value, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_name_value(arg_name, arg_value, &refusal);
  start_call(proxy, kSetParameter, parameters, refusal, cancellable, callback, user_data,
             reinterpret_cast<gpointer>(policy_kit_kelvane_call_set_parameter));
}

gboolean policy_kit_kelvane_call_set_parameter_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                      GAsyncResult *res, GError **error) {
  return unpack_integer(finish_call(proxy, kSetParameter, res,
                                    reinterpret_cast<gpointer>(policy_kit_kelvane_call_set_parameter),
                                    "policy_kit_kelvane_call_set_parameter_finish", error),
                        out_value);
}

gboolean policy_kit_kelvane_call_set_parameter_sync(PolicyKitKelvane *proxy, const gchar *arg_name,
                                                    const gchar *arg_value, gint *out_value,
                                                    GCancellable *cancellable, GError **error) {
  GError *refusal = nullptr;
  GVariant *parameters = pack_name_value(arg_name, arg_value, &refusal);
  return unpack_integer(call_sync(proxy, kSetParameter, parameters, refusal, cancellable, error), out_value);
}

void policy_kit_kelvane_call_synch_parameters(PolicyKitKelvane *proxy, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data) {
  start_call(proxy, kSynchParameters, g_variant_new("()"), nullptr, cancellable, callback, user_data,
             reinterpret_cast<gpointer>(policy_kit_kelvane_call_synch_parameters));
}

gboolean policy_kit_kelvane_call_synch_parameters_finish(PolicyKitKelvane *proxy, gint *out_value,
                                                         GAsyncResult *res, GError **error) {
  return unpack_integer(finish_call(proxy, kSynchParameters, res,
                                    reinterpret_cast<gpointer>(policy_kit_kelvane_call_synch_parameters),
                                    "policy_kit_kelvane_call_synch_parameters_finish", error),
                        out_value);
}

gboolean policy_kit_kelvane_call_synch_parameters_sync(PolicyKitKelvane *proxy, gint *out_value,
                                                       GCancellable *cancellable, GError **error) {
  return unpack_integer(call_sync(proxy, kSynchParameters, g_variant_new("()"), nullptr, cancellable, error),
                        out_value);
}

}  // extern "C"
