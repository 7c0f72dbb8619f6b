// KelvaneStore: the GObject and its C entry points, which check their
// arguments and hand over to the snapshot, the service calls and the
// change feed.
#include "kelvane_store.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kelvane_names.h"
#include "service_calls.h"
#include "store_reads.h"
#include "store_state.h"

using kelvane::GRef;
using kelvane::GUniquePtr;
using kelvane::store::SnapshotAccess;
using kelvane::store::SnapshotAnswer;
using kelvane::store::StoreState;

// GObject allocates this struct as plain zeroed memory and runs no C++ constructors or
// destructors, so kelvane_store_init() constructs state in place and kelvane_store_finalize()
// destroys it by hand.
struct _KelvaneStore {
  // Must stay the first member: GObject casts between KelvaneStore and GObject pointers without
  // adjusting the address.
  GObject parent_instance;
  StoreState state;
};

namespace {

// GObject reserves property id 0, so PROP_0 only holds that place. N_PROPERTIES comes out as 3,
// and properties[0] stays nullptr, as g_object_class_install_properties() expects.
enum { PROP_0, PROP_CONNECTION, PROP_SNAPSHOT_PATH, N_PROPERTIES };
GParamSpec *properties[N_PROPERTIES];

enum { SIGNAL_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

// peek_many() reads up to this many names without allocating.
constexpr gsize kItemsOnStack = 64;

// Declared ahead because the type definition below names it, while its body needs the init
// function that comes later.
void kelvane_store_initable_iface_init(GInitableIface *iface);

}  // namespace

// Generates kelvane_store_get_type() and kelvane_store_parent_class, and expects
// kelvane_store_init() and kelvane_store_class_init() in this file. GInitable is there because
// making a store can fail (no bus to be had), which a plain GObject constructor has no way to
// report.
G_DEFINE_FINAL_TYPE_WITH_CODE(KelvaneStore, kelvane_store, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, kelvane_store_initable_iface_init))

namespace kelvane::store {

// Gives code that knows KelvaneStore only as an opaque type its way to the C++ state. The
// reference is good only as long as the store lives.
StoreState &store_state(KelvaneStore *store) { return store->state; }

}  // namespace kelvane::store

namespace {

// The changed signal's handler holds the store weakly: the store owns the
// listener that calls it.
struct WeakStore {
  // GObject records the address of a GWeakRef between init and clear, so it must not move: hence
  // the deleted copies, and the shared_ptr that callers pass around instead.
  GWeakRef ref;
  explicit WeakStore(KelvaneStore *store) { g_weak_ref_init(&ref, store); }
  ~WeakStore() { g_weak_ref_clear(&ref); }
  WeakStore(const WeakStore &) = delete;
  WeakStore &operator=(const WeakStore &) = delete;
};

// Runs in the listener's context. g_weak_ref_get() gives either a full reference or nullptr, so
// the store cannot be finalized halfway through the emission, even if a signal handler drops the
// last other reference.
void emit_changed(const std::shared_ptr<WeakStore> &weak, const std::vector<std::string> *names) {
  auto store = kelvane::adopt_ref(static_cast<KelvaneStore *>(g_weak_ref_get(&weak->ref)));
  if (store == nullptr) return;
  if (names == nullptr) {
    // A NULL list passes on the feed's "could not be told apart": handlers must read again
    // whatever they watch.
    g_signal_emit(store.get(), signals[SIGNAL_CHANGED], 0, nullptr);
    return;
  }
  // The array borrows the strings of *names, which outlive the emission because g_signal_emit()
  // returns only after the handlers ran. The extra slot is for the nullptr that ends a strv: two
  // names a and b give {a, b, nullptr}.
  std::vector<const char *> list;
  list.reserve(names->size() + 1);
  for (const std::string &name : *names) list.push_back(name.c_str());
  list.push_back(nullptr);
  g_signal_emit(store.get(), signals[SIGNAL_CHANGED], 0, list.data());
}

// The second stage of construction, run by g_initable_new() once the properties are set. The order
// matters: the feed needs the connection and the snapshot, the listener needs the feed, and
// initialized comes last because the entry points check it before they use any of these. On
// failure it returns FALSE with the error set and leaves initialized false.
gboolean kelvane_store_initable_init(GInitable *initable, GCancellable *cancellable, GError **error) {
  KelvaneStore *self = KELVANE_STORE(initable);
  StoreState &state = self->state;
  // A second call would replace the feed and the listener already in use, so it is refused as a
  // programming error.
  g_return_val_if_fail(!state.initialized, FALSE);
  // Only without a "connection" property is the system bus looked up, and this call may block.
  // kelvane_store_new() relies on that: it gets the bus asynchronously first and then passes it
  // in.
  if (state.connection == nullptr) {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, error);
    if (bus == nullptr) return FALSE;
    state.connection = kelvane::adopt_ref(bus);
  }
  // The optional path has three cases: unset hands nullptr to open(), an empty string skips open()
  // so that reads go to the service, and any other string names the file to open.
  if (!state.snapshot_path || !state.snapshot_path->empty())
    state.snapshot = SnapshotAccess::open(state.snapshot_path ? state.snapshot_path->c_str() : nullptr);
  state.feed = std::make_unique<kelvane::store::ChangeFeed>(state.connection.get(), state.snapshot);
  // The context of the thread that makes the store, or the global default one if the thread has
  // pushed none. The changed signal is emitted from there, so that context has to be iterated for
  // the signal to arrive.
  GRef<GMainContext> context = kelvane::adopt_ref(g_main_context_ref_thread_default());
  auto weak = std::make_shared<WeakStore>(self);
  // The callback owns a share of the WeakStore, which therefore lives as long as the callback
  // does. Resync is left off, so a new store does not begin with an "everything changed" emission.
  state.changed_listener = state.feed->listen(
      context.get(), [weak](const std::vector<std::string> *names) { emit_changed(weak, names); });
  state.initialized = true;
  return TRUE;
}

void kelvane_store_initable_iface_init(GInitableIface *iface) { iface->init = kelvane_store_initable_init; }

// GObject may run dispose more than once, so a listener that is already gone is accepted. The
// connection, snapshot and feed stay until finalize.
void kelvane_store_dispose(GObject *object) {
  StoreState &state = KELVANE_STORE(object)->state;
  // Dropping the pointer would not be enough: a queued delivery holds its own share of the
  // listener. close() destroys that delivery and ends the bus subscription, whose callback has
  // only a raw pointer to the listener.
  if (state.changed_listener != nullptr) state.changed_listener->close();
  state.changed_listener.reset();
  G_OBJECT_CLASS(kelvane_store_parent_class)->dispose(object);
}

void kelvane_store_finalize(GObject *object) {
  // Has to come before chaining up, because the parent's finalize leads to the instance memory
  // being freed.
  KELVANE_STORE(object)->state.~StoreState();
  G_OBJECT_CLASS(kelvane_store_parent_class)->finalize(object);
}

// Both properties are construct-only, so this runs before kelvane_store_initable_init() and the
// values do not change afterwards.
void kelvane_store_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  StoreState &state = KELVANE_STORE(object)->state;
  switch (id) {
    case PROP_CONNECTION:
      // g_value_get_object() only lends its pointer, so this is not adopt_ref(), which is for
      // references handed over. NULL is a valid value here and makes init look up the system bus.
      state.connection = GRef<GDBusConnection>(G_DBUS_CONNECTION(g_value_get_object(value)));
      break;
    case PROP_SNAPSHOT_PATH:
      // NULL leaves the optional unset instead of storing an empty string, since init treats the
      // two differently.
      if (const char *path = g_value_get_string(value)) state.snapshot_path = path;
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void kelvane_store_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  StoreState &state = KELVANE_STORE(object)->state;
  switch (id) {
    case PROP_CONNECTION:
      g_value_set_object(value, state.connection.get());
      break;
    case PROP_SNAPSHOT_PATH:
      // An unset path reads back as NULL and a disabled snapshot as "", so the caller can tell
      // them apart.
      g_value_set_string(value, state.snapshot_path ? state.snapshot_path->c_str() : nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

}  // namespace

// Zeroed memory is not a constructed StoreState. This runs before the construct properties are
// set, so the setter can already assign to its members.
static void kelvane_store_init(KelvaneStore *self) { new (&self->state) StoreState(); }

static void kelvane_store_class_init(KelvaneStoreClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = kelvane_store_dispose;
  object_class->finalize = kelvane_store_finalize;
  object_class->set_property = kelvane_store_set_property;
  object_class->get_property = kelvane_store_get_property;

  // Construct-only fixes the connection before init builds the feed and the listener on it; a
  // later change would leave those two on the old one. The static-strings flag lets GObject keep
  // the literals without copying them.
  properties[PROP_CONNECTION] = g_param_spec_object(
      "connection", "Connection", "The bus the service is reached on", G_TYPE_DBUS_CONNECTION,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  properties[PROP_SNAPSHOT_PATH] = g_param_spec_string(
      "snapshot-path", "Snapshot path", "The snapshot file read from; empty for none", nullptr,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPERTIES, properties);

  // The one argument is a NULL-terminated list of names, or NULL when anything may have changed.
  // The class offset 0 means there is no default handler to override.
  signals[SIGNAL_CHANGED] = g_signal_new("changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                         nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRV);
}

namespace {

// @length leaves out the NUL and @buffer_size counts it: a value of 10 bytes needs a buffer of 11.
// It returns FALSE so that callers can return its result directly.
gboolean fail_buffer_too_small(const char *name, gsize length, gsize buffer_size, GError **error) {
  g_set_error(error, KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_BUFFER_TOO_SMALL,
              "The value of “%s” is %" G_GSIZE_FORMAT " bytes long; the buffer holds %" G_GSIZE_FORMAT
              " bytes with the final NUL",
              name, length, buffer_size);
  return FALSE;
}

// Blocks until the service answers. The caller adopts the returned reference; nullptr means @error
// has been set.
GVariant *get_parameter_call(KelvaneStore *store, const char *name, GCancellable *cancellable,
                             GError **error) {
  return kelvane::store::call_service_sync(store->state.connection.get(), kelvane::kInterfaceName,
                                           "GetParameter", g_variant_new("(s)", name), "(s)", cancellable,
                                           error);
}

// GetParameters, for every name of @names (@count of them, none empty: an
// empty list asks for every parameter).
GVariant *get_parameters_call(KelvaneStore *store, const char *const *names, gsize count, GError **error) {
  // The count goes along explicitly, so the array needs no nullptr at its end: pack_from_service()
  // passes a bare vector.
  return kelvane::store::call_service_sync(
      store->state.connection.get(), kelvane::kInterfaceName, "GetParameters",
      g_variant_new("(@as)", g_variant_new_strv(names, static_cast<gssize>(count))), "(a{ss})", nullptr,
      error);
}

// The values of GetParameters packed as peek_many() gives them.
gboolean pack_from_service(KelvaneStore *store, KelvaneStoreItem *items, gsize n_items, char *buffer,
                           gsize buffer_size, GError **error) {
  // Only borrows the name pointers of the items, which stay valid because the caller's array is
  // not written until the very end.
  std::vector<const char *> names;
  names.reserve(n_items);
  for (gsize i = 0; i < n_items; i++) names.push_back(items[i].name);
  GError *failure = nullptr;
  auto reply = kelvane::adopt_ref(get_parameters_call(store, names.data(), n_items, &failure));
  if (!reply) {
    g_propagate_error(error, failure);
    return FALSE;
  }
  auto values = kelvane::adopt_ref(g_variant_get_child_value(reply.get(), 0));
  // Works on a copy, written back only once all the values fit: after a failure the caller's items
  // are as they were, though the buffer may already hold some values.
  std::vector<KelvaneStoreItem> answers(items, items + n_items);
  gsize used = 0;
  for (KelvaneStoreItem &item : answers) {
    const char *value = nullptr;
    // "&s" points into the reply instead of copying, so values has to stay alive until the memcpy.
    // A name missing from the reply is marked as not found and does not fail the call.
    item.found = g_variant_lookup(values.get(), item.name, "&s", &value);
    if (!item.found) continue;
    const gsize length = strlen(value);
    // Compares with the room left rather than adding to used, so the sum cannot overflow; used
    // never exceeds buffer_size. With a buffer of 8, "abc" takes 4 bytes at offset 0, and then
    // "defg" needs 5 where 4 are left, so the call fails.
    if (buffer_size - used < length + 1) {
      g_set_error(error, KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_BUFFER_TOO_SMALL,
                  "The values do not fit in %" G_GSIZE_FORMAT " bytes", buffer_size);
      return FALSE;
    }
    memcpy(buffer + used, value, length + 1);
    item.value_offset = used;
    item.value_len = length;
    used += length + 1;
  }
  std::copy(answers.begin(), answers.end(), items);
  return TRUE;
}

// The snapshot's answer for every item, or kAskService.
SnapshotAnswer peek_many_from_snapshot(SnapshotAccess *snapshot, KelvaneStoreItem *items, gsize n_items,
                                       char *buffer, gsize buffer_size) {
  // A store without a snapshot gives the same answer as a snapshot that cannot tell, so the caller
  // has a single way to the service.
  if (snapshot == nullptr) return SnapshotAnswer::kAskService;
  // Up to 64 names use this array; from 65 on the heap array takes its place. Both stay in scope
  // until the results are copied out.
  KelvaneSnapshotItem on_stack[kItemsOnStack];
  std::unique_ptr<KelvaneSnapshotItem[]> on_heap;
  KelvaneSnapshotItem *asked = on_stack;
  if (n_items > kItemsOnStack) {
    on_heap = std::make_unique<KelvaneSnapshotItem[]>(n_items);
    asked = on_heap.get();
  }
  for (gsize i = 0; i < n_items; i++) asked[i] = {items[i].name, strlen(items[i].name), {}, 0, 0};
  SnapshotAnswer answer = snapshot->get_many(asked, n_items, buffer, buffer_size);
  // Anything but kFound applies to the whole batch, and the items are left untouched for the
  // caller to ask the service about.
  if (answer != SnapshotAnswer::kFound) return answer;
  for (gsize i = 0; i < n_items; i++) {
    // kFound means the batch was answered, not that each name exists: the result of each item
    // tells that. Missing names get offset and length 0.
    items[i].found = asked[i].result == KELVANE_SNAPSHOT_FOUND;
    items[i].value_offset = items[i].found ? asked[i].value_offset : 0;
    items[i].value_len = items[i].found ? asked[i].value_len : 0;
  }
  return SnapshotAnswer::kFound;
}

// @data carries the task reference that kelvane_store_get_async() gave up. Adopting it here
// releases it on both ways out.
void on_get_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto task = kelvane::adopt_ref(G_TASK(data));
  GError *error = nullptr;
  GVariant *reply = kelvane::store::call_service_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // The task takes over the error, so it must not be freed or used here afterwards.
    g_task_return_error(task.get(), error);
    return;
  }
  gchar *value = nullptr;
  // "s" without "&" allocates a copy, which is why the reply can be released before the value is
  // handed to the task.
  g_variant_get(reply, "(s)", &value);
  g_variant_unref(reply);
  // g_free runs only if the caller never collects the result with kelvane_store_get_finish().
  g_task_return_pointer(task.get(), value, g_free);
}

using Listing = std::vector<std::pair<std::string, std::string>>;

// Handed to GTask as the way to destroy a listing that nobody collected.
void free_listing(gpointer listing) { delete static_cast<Listing *>(listing); }

bool list_from_snapshot(KelvaneStore *store, const char *prefix, Listing &listing) {
  if (store->state.snapshot == nullptr) return false;
  if (store->state.snapshot->list(prefix, listing) == SnapshotAnswer::kFound) return true;
  // A listing that breaks off may have left entries behind, and the service's answer is appended
  // to the same vector, so it has to start empty.
  listing.clear();
  return false;
}

// Store1.List's answer, sorted by name; the origins are left out, as the
// snapshot cannot tell them.
void listing_from_reply(GVariant *reply, Listing &listing) {
  // The iterator from g_variant_get() is allocated and has to be freed, which owner does. The loop
  // borrows its strings from the reply, and the listing copies them, so it may outlive the reply.
  GVariantIter *iter = nullptr;
  g_variant_get(reply, "(a(sss))", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  const gchar *name = nullptr, *value = nullptr, *origin = nullptr;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, &value, &origin)) listing.emplace_back(name, value);
}

// Makes two NULL-terminated arrays in step: the value of names[i] is values[i]. An empty listing
// gives arrays that hold only the NULL.
void hand_out(const Listing &listing, char ***names, char ***values) {
  GStrvBuilder *name_list = g_strv_builder_new();
  GStrvBuilder *value_list = g_strv_builder_new();
  for (const auto &[name, value] : listing) {
    g_strv_builder_add(name_list, name.c_str());
    g_strv_builder_add(value_list, value.c_str());
  }
  // g_strv_builder_end() passes the array and its strings to the caller, to be freed with
  // g_strfreev(). If the caller left one out by passing nullptr, its strings stay in the builder
  // and go with the unref below.
  if (names != nullptr) *names = g_strv_builder_end(name_list);
  if (values != nullptr) *values = g_strv_builder_end(value_list);
  g_strv_builder_unref(name_list);
  g_strv_builder_unref(value_list);
}

void on_list_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto task = kelvane::adopt_ref(G_TASK(data));
  GError *error = nullptr;
  auto reply =
      kelvane::adopt_ref(kelvane::store::call_service_finish(G_DBUS_CONNECTION(source), result, &error));
  if (!reply) {
    g_task_return_error(task.get(), error);
    return;
  }
  auto listing = std::make_unique<Listing>();
  listing_from_reply(reply.get(), *listing);
  // release() moves the listing into the task; kelvane_store_list_finish() takes it back into a
  // unique_ptr.
  g_task_return_pointer(task.get(), listing.release(), free_listing);
}

// The reply of Apply is empty, so its arrival is all there is to report. The task reference comes
// from kelvane_store_apply_async().
void on_apply_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto task = kelvane::adopt_ref(G_TASK(data));
  GError *error = nullptr;
  GVariant *reply = kelvane::store::call_service_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    g_task_return_error(task.get(), error);
    return;
  }
  g_variant_unref(reply);
  g_task_return_boolean(task.get(), TRUE);
}

// The second half of kelvane_store_new() when no connection was given. With the bus in hand, the
// synchronous constructor skips its own blocking lookup.
void on_bus_for_new(GObject *, GAsyncResult *result, gpointer data) {
  auto task = kelvane::adopt_ref(G_TASK(data));
  GError *error = nullptr;
  auto bus = kelvane::adopt_ref(g_bus_get_finish(result, &error));
  if (bus == nullptr) {
    g_task_return_error(task.get(), error);
    return;
  }
  KelvaneStore *store = kelvane_store_new_sync(bus.get(), g_task_get_cancellable(task.get()), &error);
  if (store == nullptr)
    g_task_return_error(task.get(), error);
  else
    g_task_return_pointer(task.get(), store, g_object_unref);
}

}  // namespace

// @connection may be nullptr, which makes init connect to the system bus and possibly block. The
// snapshot path is left unset. If init fails, g_initable_new() drops the half-made store and
// returns nullptr.
KelvaneStore *kelvane_store_new_sync(GDBusConnection *connection, GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(connection == nullptr || G_IS_DBUS_CONNECTION(connection), nullptr);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  return static_cast<KelvaneStore *>(
      g_initable_new(KELVANE_TYPE_STORE, cancellable, error, "connection", connection, nullptr));
}

void kelvane_store_new(GDBusConnection *connection, GCancellable *cancellable, GAsyncReadyCallback callback,
                       gpointer user_data) {
  g_return_if_fail(connection == nullptr || G_IS_DBUS_CONNECTION(connection));
  g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
  // There is no store yet to act as the task's source object, so it is nullptr, and
  // kelvane_store_new_finish() checks the result against nullptr too.
  GTask *task = g_task_new(nullptr, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(kelvane_store_new));
  if (connection == nullptr) {
    // The task reference goes to on_bus_for_new(), so this path must not unref it.
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable, on_bus_for_new, task);
    return;
  }
  // With the connection given, nothing left blocks.
  GError *error = nullptr;
  KelvaneStore *store = kelvane_store_new_sync(connection, cancellable, &error);
  if (store == nullptr)
    g_task_return_error(task, error);
  else
    g_task_return_pointer(task, store, g_object_unref);
  // Drops only this function's reference: the task keeps itself alive until the callback has run.
  g_object_unref(task);
}

KelvaneStore *kelvane_store_new_finish(GAsyncResult *result, GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, nullptr), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  // Moves the reference out of the task: the store then belongs to the caller.
  return static_cast<KelvaneStore *>(g_task_propagate_pointer(G_TASK(result), error));
}

// The pointer is borrowed from the store; a caller that keeps it longer has to take its own
// reference.
GDBusConnection *kelvane_store_get_connection(KelvaneStore *store) {
  g_return_val_if_fail(KELVANE_IS_STORE(store), nullptr);
  return store->state.connection.get();
}

const char *kelvane_store_get_snapshot_path(KelvaneStore *store) {
  g_return_val_if_fail(KELVANE_IS_STORE(store), nullptr);
  // Borrowed as well, and stable for the store's life because the property is construct-only.
  return store->state.snapshot_path ? store->state.snapshot_path->c_str() : nullptr;
}

// Tells the state at this moment only; the snapshot can be retired right after. Before init there
// is no snapshot, so the answer is FALSE.
gboolean kelvane_store_is_snapshot_served(KelvaneStore *store) {
  g_return_val_if_fail(KELVANE_IS_STORE(store), FALSE);
  return store->state.snapshot != nullptr && store->state.snapshot->live();
}

gboolean kelvane_store_peek(KelvaneStore *store, const char *name, char *buffer, gsize buffer_size,
                            gsize *value_len, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, FALSE);
  g_return_val_if_fail(name != nullptr, FALSE);
  g_return_val_if_fail(buffer != nullptr || buffer_size == 0, FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  if (store->state.snapshot != nullptr) {
    size_t length = 0;
    // Three of the four answers are final; only kAskService leaves the switch and goes on to the
    // blocking call below.
    switch (store->state.snapshot->get(name, buffer, buffer_size, &length)) {
      case SnapshotAnswer::kFound:
        if (value_len != nullptr) *value_len = length;
        return TRUE;
      case SnapshotAnswer::kUnknown:
        // g_propagate_error() takes over the new error, and frees it if the caller passed no place
        // for one.
        g_propagate_error(error, kelvane::store::unknown_parameter_error(name));
        return FALSE;
      case SnapshotAnswer::kBufferTooSmall:
        // The length is reported on failure too, so the caller can try again with a buffer of
        // length + 1 bytes.
        if (value_len != nullptr) *value_len = length;
        return fail_buffer_too_small(name, length, buffer_size, error);
      case SnapshotAnswer::kAskService:
        break;
    }
  }
  auto reply = kelvane::adopt_ref(get_parameter_call(store, name, nullptr, error));
  if (!reply) return FALSE;
  gsize length = 0;
  auto child = kelvane::adopt_ref(g_variant_get_child_value(reply.get(), 0));
  const char *value = g_variant_get_string(child.get(), &length);
  // Equality fails as well, because the NUL needs a byte: 10 bytes of text do not fit in a buffer
  // of 10. With buffer_size 0 this always returns, so the memcpy never gets a NULL buffer.
  if (length >= buffer_size) {
    if (value_len != nullptr) *value_len = length;
    return fail_buffer_too_small(name, length, buffer_size, error);
  }
  memcpy(buffer, value, length + 1);
  if (value_len != nullptr) *value_len = length;
  return TRUE;
}

gboolean kelvane_store_peek_many(KelvaneStore *store, KelvaneStoreItem *items, gsize n_items, char *buffer,
                                 gsize buffer_size, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, FALSE);
  g_return_val_if_fail(items != nullptr || n_items == 0, FALSE);
  g_return_val_if_fail(buffer != nullptr || buffer_size == 0, FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  // All names are checked before anything is read, since strlen() and the call to the service both
  // need real strings.
  for (gsize i = 0; i < n_items; i++) g_return_val_if_fail(items[i].name != nullptr, FALSE);
  // Has to return here: GetParameters with an empty list would ask for every parameter.
  if (n_items == 0) return TRUE;
  // The whole batch is answered from one source. If the snapshot cannot answer all of it, the
  // service is asked for all the names and no partial results are mixed in.
  switch (peek_many_from_snapshot(store->state.snapshot.get(), items, n_items, buffer, buffer_size)) {
    case SnapshotAnswer::kFound:
      return TRUE;
    case SnapshotAnswer::kBufferTooSmall:
      g_set_error(error, KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_BUFFER_TOO_SMALL,
                  "The values do not fit in %" G_GSIZE_FORMAT " bytes", buffer_size);
      return FALSE;
    // An unknown name is no error for a batch: the service's reply just lacks it, and
    // pack_from_service() marks it as not found.
    case SnapshotAnswer::kUnknown:
    case SnapshotAnswer::kAskService:
      break;
  }
  return pack_from_service(store, items, n_items, buffer, buffer_size, error);
}

char *kelvane_store_get(KelvaneStore *store, const char *name, GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  std::string value;
  switch (kelvane::store::read_from_snapshot(store->state.snapshot.get(), name, value)) {
    case SnapshotAnswer::kFound:
      return g_strndup(value.data(), value.size());
    case SnapshotAnswer::kUnknown:
      g_propagate_error(error, kelvane::store::unknown_parameter_error(name));
      return nullptr;
    // Whatever is neither found nor known to be missing is left to the service.
    default:
      break;
  }
  auto reply = kelvane::adopt_ref(get_parameter_call(store, name, cancellable, error));
  if (!reply) return nullptr;
  gchar *answer = nullptr;
  // Allocates a copy that the caller frees with g_free(), just like the g_strndup() result from
  // the snapshot above.
  g_variant_get(reply.get(), "(s)", &answer);
  return answer;
}

void kelvane_store_get_async(KelvaneStore *store, const char *name, GCancellable *cancellable,
                             GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(KELVANE_IS_STORE(store) && store->state.initialized);
  g_return_if_fail(name != nullptr);
  g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
  // The task holds a reference to the store as its source object, so the store outlives the call
  // even if the caller lets go of it.
  GTask *task = g_task_new(store, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(kelvane_store_get_async));
  std::string value;
  switch (kelvane::store::read_from_snapshot(store->state.snapshot.get(), name, value)) {
    case SnapshotAnswer::kFound:
      // GTask completes from the caller's main context, after this returns.
      g_task_return_pointer(task, g_strndup(value.data(), value.size()), g_free);
      g_object_unref(task);
      return;
    case SnapshotAnswer::kUnknown:
      g_task_return_error(task, kelvane::store::unknown_parameter_error(name));
      g_object_unref(task);
      return;
    default:
      break;
  }
  // From here the task reference belongs to on_get_reply(), hence no unref as on the two paths
  // above.
  kelvane::store::call_service(store->state.connection.get(), kelvane::kInterfaceName, "GetParameter",
                               g_variant_new("(s)", name), "(s)", cancellable, on_get_reply, task);
}

char *kelvane_store_get_finish(KelvaneStore *store, GAsyncResult *result, GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, store), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  return static_cast<char *>(g_task_propagate_pointer(G_TASK(result), error));
}

GHashTable *kelvane_store_get_many(KelvaneStore *store, const char *const *names, GCancellable *cancellable,
                                   GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, nullptr);
  g_return_val_if_fail(names != nullptr, nullptr);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  // The table owns its keys and values, so whatever goes in must be a fresh g_malloc'ed string.
  // Names without a value are simply absent.
  GHashTable *found = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  const gsize count = g_strv_length(const_cast<gchar **>(names));
  // An empty list gives an empty table without asking the service, for which an empty list means
  // every parameter.
  if (count == 0) return found;
  if (SnapshotAccess *snapshot = store->state.snapshot.get()) {
    std::vector<KelvaneSnapshotItem> items(count);
    for (gsize i = 0; i < count; i++) items[i] = {names[i], strlen(names[i]), {}, 0, 0};
    // Doubled until the values fit: the snapshot holds none larger than
    // its limit.
    gsize size = 4096;
    SnapshotAnswer answer;
    std::unique_ptr<char[]> buffer;
    // size is already doubled when the condition is checked, hence the * 2 in the bound: the loop
    // stops once the buffer just tried exceeds count * (limit + 1). If that product were 10000, it
    // would try 4096, 8192 and 16384 and then stop. Each round reads the whole batch again, so the
    // values come from a single get_many() call.
    do {
      buffer = std::make_unique<char[]>(size);
      answer = snapshot->get_many(items.data(), count, buffer.get(), size);
      size *= 2;
    } while (answer == SnapshotAnswer::kBufferTooSmall &&
             size <= count * (KELVANE_SNAPSHOT_MAX_VALUE + 1) * 2);
    // Any other answer, including a buffer that is still too small, falls through to the service
    // with the table still empty.
    if (answer == SnapshotAnswer::kFound) {
      for (const KelvaneSnapshotItem &item : items)
        if (item.result == KELVANE_SNAPSHOT_FOUND)
          g_hash_table_replace(found, g_strndup(item.name, item.name_len),
                               g_strndup(buffer.get() + item.value_offset, item.value_len));
      return found;
    }
  }
  GError *failure = nullptr;
  auto reply = kelvane::adopt_ref(kelvane::store::call_service_sync(
      store->state.connection.get(), kelvane::kInterfaceName, "GetParameters",
      g_variant_new("(@as)", g_variant_new_strv(names, static_cast<gssize>(count))), "(a{ss})", cancellable,
      &failure));
  if (!reply) {
    g_hash_table_unref(found);
    g_propagate_error(error, failure);
    return nullptr;
  }
  GVariantIter *iter = nullptr;
  g_variant_get(reply.get(), "(a{ss})", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  // "{ss}" allocates both strings anew for each entry, and the table takes them over. That is why
  // they are neither copied nor freed here.
  gchar *name = nullptr, *value = nullptr;
  while (g_variant_iter_next(iter, "{ss}", &name, &value)) g_hash_table_replace(found, name, value);
  return found;
}

gboolean kelvane_store_list(KelvaneStore *store, const char *prefix, char ***names, char ***values,
                            GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, FALSE);
  g_return_val_if_fail(prefix != nullptr, FALSE);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  Listing listing;
  // On false the listing is empty again, so the service's entries are the only ones in it.
  if (!list_from_snapshot(store, prefix, listing)) {
    auto reply = kelvane::adopt_ref(
        kelvane::store::call_service_sync(store->state.connection.get(), kelvane::kStoreInterfaceName, "List",
                                          g_variant_new("(s)", prefix), "(a(sss))", cancellable, error));
    if (!reply) return FALSE;
    listing_from_reply(reply.get(), listing);
  }
  hand_out(listing, names, values);
  return TRUE;
}

void kelvane_store_list_async(KelvaneStore *store, const char *prefix, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(KELVANE_IS_STORE(store) && store->state.initialized);
  g_return_if_fail(prefix != nullptr);
  g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
  GTask *task = g_task_new(store, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(kelvane_store_list_async));
  // On the heap because the result has to outlive this function until kelvane_store_list_finish()
  // collects it. If the snapshot cannot answer, it is freed on return and on_list_reply() makes
  // its own.
  auto listing = std::make_unique<Listing>();
  if (list_from_snapshot(store, prefix, *listing)) {
    // GTask completes from the caller's main context, after this returns.
    g_task_return_pointer(task, listing.release(), free_listing);
    g_object_unref(task);
    return;
  }
  // Gives the task reference to on_list_reply().
  kelvane::store::call_service(store->state.connection.get(), kelvane::kStoreInterfaceName, "List",
                               g_variant_new("(s)", prefix), "(a(sss))", cancellable, on_list_reply, task);
}

gboolean kelvane_store_list_finish(KelvaneStore *store, GAsyncResult *result, char ***names, char ***values,
                                   GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, store), FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  std::unique_ptr<Listing> listing(static_cast<Listing *>(g_task_propagate_pointer(G_TASK(result), error)));
  // nullptr can only mean failure here: a prefix that matches nothing still yields a Listing, just
  // an empty one.
  if (listing == nullptr) return FALSE;
  hand_out(*listing, names, values);
  return TRUE;
}

// Writes go straight to the service; the snapshot is only read by the store and is not touched
// here.
gboolean kelvane_store_apply(KelvaneStore *store, GHashTable *set, const char *const *reset,
                             GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, FALSE);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  auto reply = kelvane::adopt_ref(kelvane::store::call_service_sync(
      store->state.connection.get(), kelvane::kStoreInterfaceName, "Apply",
      kelvane::store::apply_arguments(set, reset), "()", cancellable, error));
  return reply != nullptr;
}

void kelvane_store_apply_async(KelvaneStore *store, GHashTable *set, const char *const *reset,
                               GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(KELVANE_IS_STORE(store) && store->state.initialized);
  g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
  GTask *task = g_task_new(store, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(kelvane_store_apply_async));
  // on_apply_reply() takes over the task reference.
  kelvane::store::call_service(store->state.connection.get(), kelvane::kStoreInterfaceName, "Apply",
                               kelvane::store::apply_arguments(set, reset), "()", cancellable, on_apply_reply,
                               task);
}

gboolean kelvane_store_apply_finish(KelvaneStore *store, GAsyncResult *result, GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, store), FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

char *kelvane_store_wait(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                         GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(KELVANE_IS_STORE(store) && store->state.initialized, nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  g_return_val_if_fail(timeout_ms >= -1, nullptr);
  g_return_val_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  // A context of its own: the caller's need not be iterated meanwhile.
  GRef<GMainContext> context = kelvane::adopt_ref(g_main_context_new());
  // GTask and GDBus deliver to the context that is thread-default when they are started, so the
  // push has to come before start_wait() for the loop below to see the result.
  g_main_context_push_thread_default(context.get());
  GAsyncResult *result = nullptr;
  // The callback stores its own reference to the result, because the task may be released once the
  // callback returns. Pointing it at a local variable works since the loop does not end before the
  // callback has run.
  kelvane::store::start_wait(
      store, name, value, timeout_ms, cancellable,
      [](GObject *, GAsyncResult *done, gpointer data) {
        *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(done));
      },
      &result);
  while (result == nullptr) g_main_context_iteration(context.get(), TRUE);
  char *answer = kelvane_store_wait_finish(store, result, error);
  g_object_unref(result);
  // Pairs with the push above, on the same thread. An early return added in between would leave
  // this private context as the caller's default.
  g_main_context_pop_thread_default(context.get());
  return answer;
}

void kelvane_store_wait_async(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                              GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(KELVANE_IS_STORE(store) && store->state.initialized);
  g_return_if_fail(name != nullptr);
  g_return_if_fail(timeout_ms >= -1);
  g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
  // Unlike kelvane_store_wait(), this pushes no context of its own, so the caller has to iterate
  // its thread-default one for the wait to finish.
  kelvane::store::start_wait(store, name, value, timeout_ms, cancellable, callback, user_data);
}

char *kelvane_store_wait_finish(KelvaneStore *store, GAsyncResult *result, GError **error) {
  // Accepts only a task whose source object is this store, so start_wait() has to create its task
  // with the store as source.
  g_return_val_if_fail(g_task_is_valid(result, store), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  return static_cast<char *>(g_task_propagate_pointer(G_TASK(result), error));
}
