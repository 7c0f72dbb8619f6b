/*
 * Carries method calls to one bus name and object path, blocking or asynchronous, and turns failed
 * replies into the store's error domain. A blocking call is whole in call_service_sync; one
 * started with call_service is ended by call_service_finish from its callback. Both ways pass a
 * failure through translate_error, which rewrites only errors that arrived as D-Bus error replies.
 * apply_arguments builds the argument tuple for one such method.
 */
#include "service_calls.h"

#include <string_view>

#include "kelvane_names.h"
#include "kelvane_store.h"

G_DEFINE_QUARK(kelvane - store - error - quark, kelvane_store_error)

namespace kelvane::store {

namespace {

// Several names may share a code: six rows below give KELVANE_STORE_ERROR_SERVICE_UNKNOWN, so a
// caller cannot tell a name without an owner from a reply that never came.
struct ErrorName {
  const char *name;
  KelvaneStoreError code;
};

// The D-Bus errors kelvaned answers with, and those of the bus when no
// service answers.
constexpr ErrorName kErrorNames[] = {
    {kUnknownParameterError, KELVANE_STORE_ERROR_UNKNOWN_PARAMETER},
    {"org.freedesktop.DBus.Error.AccessDenied", KELVANE_STORE_ERROR_ACCESS_DENIED},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
     KELVANE_STORE_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED},
    {"org.freedesktop.DBus.Error.InvalidArgs", KELVANE_STORE_ERROR_INVALID_ARGUMENT},
    {"org.freedesktop.DBus.Error.LimitsExceeded", KELVANE_STORE_ERROR_LIMITS_EXCEEDED},
    {"org.freedesktop.DBus.Error.Failed", KELVANE_STORE_ERROR_FAILED},
    {"org.freedesktop.DBus.Error.ServiceUnknown", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
    {"org.freedesktop.DBus.Error.NoReply", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
    {"org.freedesktop.DBus.Error.Spawn.ChildExited", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
    {"org.freedesktop.DBus.Error.Spawn.ExecFailed", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
    {"org.freedesktop.DBus.Error.Spawn.ServiceNotFound", KELVANE_STORE_ERROR_SERVICE_UNKNOWN},
};

}  // namespace

GError *translate_error(GError *error) {
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  if (name == nullptr) return error;
  // Stays in force for a remote error whose name the table lacks.
  KelvaneStoreError code = KELVANE_STORE_ERROR_FAILED;
  for (const ErrorName &known : kErrorNames)
    if (std::string_view(known.name) == name.get()) code = known.code;
  // Turns "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: bad name" into "bad name". The name
  // has to be read before this, since for errors GIO has no code for it stands only in that
  // prefix.
  g_dbus_error_strip_remote_error(error);
  GError *translated = g_error_new_literal(KELVANE_STORE_ERROR, code, error->message);
  g_error_free(error);
  return translated;
}

GVariant *apply_arguments(GHashTable *set, const char *const *reset) {
  GVariantBuilder sets, resets;
  // The type is given up front so that a null or empty set still yields a valid empty array: a
  // null set with one reset "b" becomes ({}, ['b']).
  g_variant_builder_init(&sets, G_VARIANT_TYPE("a{ss}"));
  if (set != nullptr) {
    GHashTableIter iter;
    gpointer name, value;
    g_hash_table_iter_init(&iter, set);
    while (g_hash_table_iter_next(&iter, &name, &value))
      g_variant_builder_add(&sets, "{ss}", static_cast<const char *>(name), static_cast<const char *>(value));
  }
  g_variant_builder_init(&resets, G_VARIANT_TYPE("as"));
  for (const char *const *name = reset; name != nullptr && *name != nullptr; name++)
    g_variant_builder_add(&resets, "s", *name);
  // Ends and clears both builders, so neither needs clearing here.
  return g_variant_new("(a{ss}as)", &sets, &resets);
}

GVariant *call_service_sync(GDBusConnection *connection, const char *interface, const char *method,
                            GVariant *arguments, const char *reply_type, GCancellable *cancellable,
                            GError **error) {
  // Kept apart from @error, which may be null, because translate_error needs the real error;
  // g_propagate_error frees the result when the caller wants none.
  GError *failure = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(connection, kBusName, kObjectPath, interface, method,
                                                arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                -1, cancellable, &failure);
  if (reply == nullptr) g_propagate_error(error, translate_error(failure));
  return reply;
}

void call_service(GDBusConnection *connection, const char *interface, const char *method, GVariant *arguments,
                  const char *reply_type, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer user_data) {
  g_dbus_connection_call(connection, kBusName, kObjectPath, interface, method, arguments,
                         G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback,
                         user_data);
}

// A non-null reply is the caller's to unref.
GVariant *call_service_finish(GDBusConnection *connection, GAsyncResult *result, GError **error) {
  GError *failure = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(connection, result, &failure);
  if (reply == nullptr) g_propagate_error(error, translate_error(failure));
  return reply;
}

}  // namespace kelvane::store
