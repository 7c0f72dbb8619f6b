/**
 * SECTION:kelvane_store
 * @title: KelvaneStore
 * @short_description: reads, lists, changes and watches the parameters of kelvaned
 * @include: kelvane_store.h
 *
 * A #KelvaneStore is a client of kelvaned's own features: reads of one or
 * several parameters, listings by prefix, atomic change sets, waits for a
 * value and a #KelvaneStore::changed signal.
 *
 * Reads come from the service's shared snapshot when it can answer them:
 * the parameters that everyone may read, mapped read-only from the file
 * kelvaned publishes (`RUNSTATEDIR/kelvane/public.snapshot`, or the file
 * the environment variable `KELVANE_SNAPSHOT` names), with no round trip to
 * the service. kelvane_store_peek() then copies the value into the caller's
 * buffer and allocates nothing. Where the snapshot cannot answer (a
 * read-protected name, a value larger than it holds, no snapshot, a
 * retired or damaged file) the read goes to the service over the bus, with
 * the answer the service gives.
 *
 * Changes always go to the service (`com.zolt.PolicyKitKelvane.Store1.Apply`):
 * once kelvane_store_apply() returns, reads through this object see the
 * change.
 *
 * Main context and threads: #KelvaneStore::changed is emitted in the
 * thread-default main context of the thread that created the store, which
 * must be iterated for it. The reads and the blocking calls may be made
 * from any thread; an asynchronous call completes in the thread-default
 * main context of its caller.
 */
#ifndef KELVANE_STORE_H
#define KELVANE_STORE_H

#include <gio/gio.h>

G_BEGIN_DECLS

/**
 * KELVANE_STORE_ERROR:
 *
 * The error domain of #KelvaneStore: the errors the service answers with,
 * and those of the snapshot's answers.
 */
#define KELVANE_STORE_ERROR (kelvane_store_error_quark())

/**
 * KelvaneStoreError:
 * @KELVANE_STORE_ERROR_FAILED: the service failed the call (it was
 *   stopping, or its store could not be written)
 * @KELVANE_STORE_ERROR_UNKNOWN_PARAMETER: no such parameter
 *   (`com.zolt.PolicyKitKelvane.Error.UnknownParameter`)
 * @KELVANE_STORE_ERROR_ACCESS_DENIED: the caller may not read or change
 *   the parameter (`org.freedesktop.DBus.Error.AccessDenied`)
 * @KELVANE_STORE_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED: polkit asks for
 *   authentication, which the call did not allow
 *   (`org.freedesktop.DBus.Error.InteractiveAuthorizationRequired`)
 * @KELVANE_STORE_ERROR_INVALID_ARGUMENT: a name or value the service
 *   refuses (`org.freedesktop.DBus.Error.InvalidArgs`)
 * @KELVANE_STORE_ERROR_LIMITS_EXCEEDED: a value, a store or a request
 *   larger than the service allows (`org.freedesktop.DBus.Error.LimitsExceeded`)
 * @KELVANE_STORE_ERROR_SERVICE_UNKNOWN: no service answers on the bus
 *   (`org.freedesktop.DBus.Error.ServiceUnknown` and kin)
 * @KELVANE_STORE_ERROR_BUFFER_TOO_SMALL: the caller's buffer cannot hold
 *   the value
 *
 * What failed. Errors of GIO itself keep their domain: a cancelled call
 * fails with %G_IO_ERROR_CANCELLED, a wait that ran out of time with
 * %G_IO_ERROR_TIMED_OUT, a closed connection with %G_IO_ERROR_CLOSED.
 */
typedef enum {
  KELVANE_STORE_ERROR_FAILED,
  KELVANE_STORE_ERROR_UNKNOWN_PARAMETER,
  KELVANE_STORE_ERROR_ACCESS_DENIED,
  KELVANE_STORE_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
  KELVANE_STORE_ERROR_INVALID_ARGUMENT,
  KELVANE_STORE_ERROR_LIMITS_EXCEEDED,
  KELVANE_STORE_ERROR_SERVICE_UNKNOWN,
  KELVANE_STORE_ERROR_BUFFER_TOO_SMALL,
} KelvaneStoreError;

/**
 * kelvane_store_error_quark:
 *
 * The quark of %KELVANE_STORE_ERROR.
 *
 * Returns: the error domain
 */
GQuark kelvane_store_error_quark(void);

/**
 * KELVANE_TYPE_STORE:
 *
 * The #GType of #KelvaneStore.
 */
#define KELVANE_TYPE_STORE (kelvane_store_get_type())

/**
 * KelvaneStore:
 *
 * A client of the parameter service; all its fields are private.
 */

/**
 * KelvaneStoreClass:
 * @parent_class: the parent class
 *
 * The class of #KelvaneStore, which adds nothing to #GObjectClass.
 */

/**
 * KelvaneStore:connection:
 *
 * The bus the service is reached on; the system bus when none is given at
 * construction.
 */

/**
 * KelvaneStore:snapshot-path:
 *
 * The snapshot file to read from: %NULL for the default one (the file
 * `KELVANE_SNAPSHOT` names, else `RUNSTATEDIR/kelvane/public.snapshot`),
 * the empty string for none, so that every read asks the service. A file
 * that is missing, not owned by root, writable by others than its owner or
 * damaged is not read.
 */

/**
 * KelvaneStore::changed:
 * @store: the store
 * @names: (nullable) (array zero-terminated=1): the names whose values
 *   changed, in the order they changed; %NULL when changes were missed
 *   (the snapshot's record of them was overwritten, or replaced), so that
 *   every parameter of interest must be read again
 *
 * Emitted in the main context the store was created in, at most once per
 * iteration of it, after the service applied a change. Names the snapshot
 * serves are told by the snapshot's record of changes, without a message
 * on the bus; the others by the service's `Changed` signal. Read the new
 * values with the store: a name is given, never a value.
 */
G_DECLARE_FINAL_TYPE(KelvaneStore, kelvane_store, KELVANE, STORE, GObject)

/**
 * KelvaneStoreItem:
 * @name: the parameter's name, set by the caller
 * @found: set by kelvane_store_peek_many(): whether the parameter has a
 *   value the caller may read
 * @value_offset: where its NUL-terminated value starts in the buffer, when
 *   @found
 * @value_len: the value's length in bytes, without the NUL, when @found
 *
 * One parameter of kelvane_store_peek_many().
 */
typedef struct {
  const char *name;
  gboolean found;
  gsize value_offset;
  gsize value_len;
} KelvaneStoreItem;

/**
 * kelvane_store_new_sync:
 * @connection: (nullable): the bus to reach the service on; %NULL for the
 *   system bus
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Makes a store on @connection and the default snapshot, in the calling
 * thread's thread-default main context. Blocks only to connect to the
 * system bus when @connection is %NULL; the service need not run.
 *
 * Returns: (transfer full): the store, or %NULL with @error set
 */
KelvaneStore *kelvane_store_new_sync(GDBusConnection *connection, GCancellable *cancellable, GError **error);

/**
 * kelvane_store_new:
 * @connection: (nullable): the bus to reach the service on; %NULL for the
 *   system bus
 * @cancellable: (nullable): a #GCancellable
 * @callback: called when the store is ready
 * @user_data: data for @callback
 *
 * Makes a store as kelvane_store_new_sync() does, without blocking; the
 * store belongs to the caller's thread-default main context.
 */
void kelvane_store_new(GDBusConnection *connection, GCancellable *cancellable, GAsyncReadyCallback callback,
                       gpointer user_data);

/**
 * kelvane_store_new_finish:
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError
 *
 * Finishes kelvane_store_new().
 *
 * Returns: (transfer full): the store, or %NULL with @error set
 */
KelvaneStore *kelvane_store_new_finish(GAsyncResult *result, GError **error);

/**
 * kelvane_store_get_connection:
 * @store: a #KelvaneStore
 *
 * The bus the store reaches the service on.
 *
 * Returns: (transfer none): the connection
 */
GDBusConnection *kelvane_store_get_connection(KelvaneStore *store);

/**
 * kelvane_store_get_snapshot_path:
 * @store: a #KelvaneStore
 *
 * The snapshot file the store reads from, as given at construction.
 *
 * Returns: (transfer none) (nullable): the path, or %NULL for the default
 *   one
 */
const char *kelvane_store_get_snapshot_path(KelvaneStore *store);

/**
 * kelvane_store_is_snapshot_served:
 * @store: a #KelvaneStore
 *
 * Whether the store currently reads from a live snapshot. A store without
 * one asks the service for every read.
 *
 * Returns: %TRUE when the snapshot answers the parameters that everyone may
 *   read
 */
gboolean kelvane_store_is_snapshot_served(KelvaneStore *store);

/**
 * kelvane_store_peek: (skip)
 * @store: a #KelvaneStore
 * @name: the parameter's name
 * @buffer: (out caller-allocates) (array length=buffer_size): where the
 *   value goes, NUL-terminated
 * @buffer_size: the size of @buffer in bytes
 * @value_len: (out) (optional): the length of the value without the NUL;
 *   also set with %KELVANE_STORE_ERROR_BUFFER_TOO_SMALL
 * @error: return location for a #GError
 *
 * Reads one parameter into the caller's buffer. From the snapshot this
 * neither allocates nor makes a system call; otherwise it blocks on a
 * `GetParameter` call to the service. A buffer of 65537 bytes holds every
 * value the snapshot holds; larger ones come from the service.
 *
 * Returns: %TRUE with the value in @buffer, or %FALSE with @error set
 *   (%KELVANE_STORE_ERROR_UNKNOWN_PARAMETER for an unknown parameter)
 */
gboolean kelvane_store_peek(KelvaneStore *store, const char *name, char *buffer, gsize buffer_size,
                            gsize *value_len, GError **error);

/**
 * kelvane_store_peek_many: (skip)
 * @store: a #KelvaneStore
 * @items: (array length=n_items): the parameters to read, with their names
 *   set
 * @n_items: the number of @items
 * @buffer: (array length=buffer_size): where the values go, one after the
 *   other, each NUL-terminated
 * @buffer_size: the size of @buffer in bytes
 * @error: return location for a #GError
 *
 * Reads several parameters as they were at one moment: a change of several
 * names is seen whole or not at all. Unknown parameters, and those the
 * caller may not read, are not @found, as `GetParameters` leaves them out.
 * From the snapshot this allocates nothing; when it cannot answer one of
 * them, all are read with one `GetParameters` call.
 *
 * Returns: %TRUE with every item's answer set, or %FALSE with @error set
 *   (%KELVANE_STORE_ERROR_BUFFER_TOO_SMALL when the values do not fit)
 */
gboolean kelvane_store_peek_many(KelvaneStore *store, KelvaneStoreItem *items, gsize n_items, char *buffer,
                                 gsize buffer_size, GError **error);

/**
 * kelvane_store_get:
 * @store: a #KelvaneStore
 * @name: the parameter's name
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Reads one parameter: from the snapshot when it can answer, otherwise
 * with a blocking `GetParameter` call.
 *
 * Returns: (transfer full): the value, or %NULL with @error set
 */
char *kelvane_store_get(KelvaneStore *store, const char *name, GCancellable *cancellable, GError **error);

/**
 * kelvane_store_get_async:
 * @store: a #KelvaneStore
 * @name: the parameter's name
 * @cancellable: (nullable): a #GCancellable
 * @callback: called with the answer
 * @user_data: data for @callback
 *
 * Reads one parameter without blocking. An answer from the snapshot still
 * reaches @callback from the caller's main context, never before this
 * returns.
 */
void kelvane_store_get_async(KelvaneStore *store, const char *name, GCancellable *cancellable,
                             GAsyncReadyCallback callback, gpointer user_data);

/**
 * kelvane_store_get_finish:
 * @store: a #KelvaneStore
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError
 *
 * Finishes kelvane_store_get_async().
 *
 * Returns: (transfer full): the value, or %NULL with @error set
 */
char *kelvane_store_get_finish(KelvaneStore *store, GAsyncResult *result, GError **error);

/**
 * kelvane_store_get_many:
 * @store: a #KelvaneStore
 * @names: (array zero-terminated=1): the parameters' names
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Reads several parameters as they were at one moment, as
 * kelvane_store_peek_many() does.
 *
 * Returns: (transfer full) (element-type utf8 utf8): the names that have a
 *   value the caller may read, with their values; %NULL with @error set
 */
GHashTable *kelvane_store_get_many(KelvaneStore *store, const char *const *names, GCancellable *cancellable,
                                   GError **error);

/**
 * kelvane_store_list:
 * @store: a #KelvaneStore
 * @prefix: the names' common start; "" for every parameter
 * @names: (out) (array zero-terminated=1) (transfer full) (optional): the
 *   names, sorted
 * @values: (out) (array zero-terminated=1) (transfer full) (optional): their
 *   values, in the same order
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Lists the parameters whose names start with @prefix and that the caller
 * may read: from the snapshot when no read-protected rule can cover such a
 * name, otherwise with a blocking `Store1.List` call.
 *
 * Returns: %TRUE with @names and @values set, or %FALSE with @error set
 */
gboolean kelvane_store_list(KelvaneStore *store, const char *prefix, char ***names, char ***values,
                            GCancellable *cancellable, GError **error);

/**
 * kelvane_store_list_async:
 * @store: a #KelvaneStore
 * @prefix: the names' common start; "" for every parameter
 * @cancellable: (nullable): a #GCancellable
 * @callback: called with the answer
 * @user_data: data for @callback
 *
 * Lists as kelvane_store_list() does, without blocking. An answer from the
 * snapshot still reaches @callback from the caller's main context, never
 * before this returns.
 */
void kelvane_store_list_async(KelvaneStore *store, const char *prefix, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data);

/**
 * kelvane_store_list_finish:
 * @store: a #KelvaneStore
 * @result: the #GAsyncResult given to the callback
 * @names: (out) (array zero-terminated=1) (transfer full) (optional): the
 *   names, sorted
 * @values: (out) (array zero-terminated=1) (transfer full) (optional): their
 *   values, in the same order
 * @error: return location for a #GError
 *
 * Finishes kelvane_store_list_async().
 *
 * Returns: %TRUE with @names and @values set, or %FALSE with @error set
 */
gboolean kelvane_store_list_finish(KelvaneStore *store, GAsyncResult *result, char ***names, char ***values,
                                   GError **error);

/**
 * kelvane_store_apply:
 * @store: a #KelvaneStore
 * @set: (nullable) (element-type utf8 utf8): the names to set, with their
 *   new values
 * @reset: (nullable) (array zero-terminated=1): the names whose stored
 *   values go (their defaults, if any, show again)
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Applies one atomic change set with a blocking `Store1.Apply` call: all of
 * it, or, on any refusal, none. Once this returns, reads through the store
 * see the change.
 *
 * Returns: %TRUE when the service applied it, %FALSE with @error set
 */
gboolean kelvane_store_apply(KelvaneStore *store, GHashTable *set, const char *const *reset,
                             GCancellable *cancellable, GError **error);

/**
 * kelvane_store_apply_async:
 * @store: a #KelvaneStore
 * @set: (nullable) (element-type utf8 utf8): the names to set, with their
 *   new values
 * @reset: (nullable) (array zero-terminated=1): the names whose stored
 *   values go
 * @cancellable: (nullable): a #GCancellable
 * @callback: called with the answer
 * @user_data: data for @callback
 *
 * Applies one atomic change set as kelvane_store_apply() does, without
 * blocking.
 */
void kelvane_store_apply_async(KelvaneStore *store, GHashTable *set, const char *const *reset,
                               GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);

/**
 * kelvane_store_apply_finish:
 * @store: a #KelvaneStore
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError
 *
 * Finishes kelvane_store_apply_async().
 *
 * Returns: %TRUE when the service applied the change set, %FALSE with
 *   @error set
 */
gboolean kelvane_store_apply_finish(KelvaneStore *store, GAsyncResult *result, GError **error);

/**
 * kelvane_store_wait:
 * @store: a #KelvaneStore
 * @name: the parameter's name
 * @value: (nullable): the value to wait for; %NULL for any value
 * @timeout_ms: the longest wait in milliseconds after the first read
 *   (which 0 still makes); -1 for no limit
 * @cancellable: (nullable): a #GCancellable
 * @error: return location for a #GError
 *
 * Blocks until the parameter @name has the value @value (or, with %NULL,
 * any value), which may be at once. Needs no main loop: it watches the
 * snapshot, or the service's `Changed` signal in a main context of its own.
 *
 * Returns: (transfer full): the value the parameter has, or %NULL with
 *   @error set (%G_IO_ERROR_TIMED_OUT, %G_IO_ERROR_CANCELLED, or an error
 *   of a read other than %KELVANE_STORE_ERROR_UNKNOWN_PARAMETER)
 */
char *kelvane_store_wait(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                         GCancellable *cancellable, GError **error);

/**
 * kelvane_store_wait_async:
 * @store: a #KelvaneStore
 * @name: the parameter's name
 * @value: (nullable): the value to wait for; %NULL for any value
 * @timeout_ms: the longest wait in milliseconds; -1 for no limit
 * @cancellable: (nullable): a #GCancellable
 * @callback: called when the parameter has the value, or the wait failed
 * @user_data: data for @callback
 *
 * Waits as kelvane_store_wait() does, without blocking; @callback runs in
 * the caller's thread-default main context.
 */
void kelvane_store_wait_async(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                              GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);

/**
 * kelvane_store_wait_finish:
 * @store: a #KelvaneStore
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError
 *
 * Finishes kelvane_store_wait_async().
 *
 * Returns: (transfer full): the value the parameter has, or %NULL with
 *   @error set
 */
char *kelvane_store_wait_finish(KelvaneStore *store, GAsyncResult *result, GError **error);

G_END_DECLS

#endif /* KELVANE_STORE_H */
