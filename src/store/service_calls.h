// The store's calls to kelvaned over the bus, and the one place where the
// service's D-Bus errors become KELVANE_STORE_ERROR codes.
#pragma once

#include <gio/gio.h>

#include "glib_ptr.h"

namespace kelvane::store {

// Takes over @error: an error reply of the service in KELVANE_STORE_ERROR,
// with the service's text; any other error (cancelled, closed) as it is.
GError *translate_error(GError *error);

// The arguments of Store1.Apply from a set (nullable, utf8 to utf8) and a
// reset list (nullable); a floating variant.
GVariant *apply_arguments(GHashTable *set, const char *const *reset);

// A method call to the service with no call flags and GIO's default
// timeout; @arguments may be floating. The reply's type is checked.
GVariant *call_service_sync(GDBusConnection *connection, const char *interface, const char *method,
                            GVariant *arguments, const char *reply_type, GCancellable *cancellable,
                            GError **error);
void call_service(GDBusConnection *connection, const char *interface, const char *method, GVariant *arguments,
                  const char *reply_type, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer user_data);
GVariant *call_service_finish(GDBusConnection *connection, GAsyncResult *result, GError **error);

}  // namespace kelvane::store
