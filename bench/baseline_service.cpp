// The parameter service written directly on GIO's connection API: one
// object registered with g_dbus_connection_register_object and an interface
// description parsed from XML, no skeleton and no handler signals. It gives
// the same answers as kelvaned for the same requests, keeps the parameters
// in memory only, and is the yardstick for kelvaned's dispatch cost.
//
//   baseline_service [--name NAME] [--max-value-size BYTES] [--writer-group GROUP]
//
// It serves /com/zolt/PolicyKitKelvane on the system bus under NAME
// (com.zolt.PolicyKitKelvane.Baseline by default) until SIGINT or SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>
#include <grp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "glib_ptr.h"

using namespace kelvane;

namespace {

// GDBus checks incoming calls against this description, so a call with an unlisted method or wrong
// argument types gets an error before on_method_call runs. The handlers rely on that when they
// unpack arguments with fixed format strings, so a signature changed here must be changed there
// too.
constexpr char kIntrospection[] = R"(
<node>
  <interface name="com.zolt.PolicyKitKelvane">
    <method name="GetParameter">
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="out"/>
    </method>
    <method name="GetParameters">
      <arg name="parameters" type="as" direction="in"/>
      <arg name="values" type="a{ss}" direction="out"/>
    </method>
    <method name="SetParameter">
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="s" direction="in"/>
      <arg name="value" type="i" direction="out"/>
    </method>
    <method name="SynchParameters">
      <arg name="value" type="i" direction="out"/>
    </method>
  </interface>
</node>
)";

constexpr char kObjectPath[] = "/com/zolt/PolicyKitKelvane";
constexpr char kUnknownParameter[] = "com.zolt.PolicyKitKelvane.Error.UnknownParameter";

// The state behind each call. It lives on main's stack and is touched only from callbacks of the
// one main loop, which is why the table has no lock.
struct Service {
  GHashTable *parameters = nullptr;  // name -> value, both owned
  // Counted in bytes without the terminating NUL.
  gsize max_value_size = 65536;
  // A separate flag, because 0 is itself a valid group id and cannot stand for "no group
  // configured".
  gboolean has_writer_group = FALSE;
  gid_t writer_group = 0;
};

// 1 to 255 bytes of A-Z a-z 0-9 _ . - : /, starting with a letter or digit.
const gchar *name_problem(const gchar *name) {
  // The result is a static message for the caller, or NULL when the name is acceptable.
  const gsize length = std::strlen(name);
  if (length == 0 || length > 255) return "a parameter name has 1 to 255 bytes";
  // The g_ascii_ tests ignore the locale, so each byte of a multi-byte UTF-8 character is refused.
  if (!g_ascii_isalnum(name[0])) return "a parameter name starts with a letter or a digit";
  // Stopping at the NUL matters for strchr too, which would otherwise find the terminator of its
  // own list and accept it.
  for (const gchar *p = name; *p != '\0'; p++)
    if (!g_ascii_isalnum(*p) && std::strchr("_.-:/", *p) == nullptr)
      return "a parameter name holds only letters, digits and _ . - : /";
  return nullptr;
}

void handle_get_parameter(Service *service, GVariant *parameters, GDBusMethodInvocation *invocation) {
  const gchar *name = nullptr;
  // "&s" borrows the string from the arguments, so name must not be freed here.
  g_variant_get(parameters, "(&s)", &name);
  const auto *value = static_cast<const gchar *>(g_hash_table_lookup(service->parameters, name));
  if (value == nullptr) {
    // Returning a value or an error also gives up the invocation, so each path must answer exactly
    // once and not touch it afterwards.
    g_dbus_method_invocation_return_dbus_error(invocation, kUnknownParameter,
                                               (std::string("No parameter named “") + name + "”").c_str());
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", value));
}

void handle_get_parameters(Service *service, GVariant *parameters, GDBusMethodInvocation *invocation) {
  // "^a&s" allocates only the array and borrows the strings, so a plain g_free of the array is the
  // whole clean-up.
  g_autofree const gchar **names = nullptr;
  g_variant_get(parameters, "(^a&s)", &names);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  // An empty request means every parameter, in the hash table's order, which is unspecified.
  if (names[0] == nullptr) {
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, service->parameters);
    while (g_hash_table_iter_next(&iter, &key, &value))
      g_variant_builder_add(&builder, "{ss}", static_cast<const gchar *>(key),
                            static_cast<const gchar *>(value));
  } else {
    // Unknown names are left out instead of failing the call. Asking for "a", "b", "a" when only
    // "a" exists gives two entries for "a".
    for (gsize i = 0; names[i] != nullptr; i++) {
      const auto *value = static_cast<const gchar *>(g_hash_table_lookup(service->parameters, names[i]));
      if (value != nullptr) g_variant_builder_add(&builder, "{ss}", names[i], value);
    }
  }
  // g_variant_new consumes the builder, so it needs no clear.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{ss})", &builder));
}

// A write waiting for the caller's credentials from the bus driver.
struct PendingWrite {
  // Borrowed; it has to outlive the credentials call.
  Service *service;
  GDBusMethodInvocation *invocation;  // owned until answered
  gchar *name;                        // NULL for SynchParameters
  gchar *value;
};

// Strings that the table has taken over must be set to NULL first; g_free ignores NULL, which also
// covers SynchParameters.
void free_pending(PendingWrite *pending) {
  g_free(pending->name);
  g_free(pending->value);
  delete pending;
}

// Decides from the bus driver's reply, not from anything the caller sent. Whatever is absent from
// the reply counts against the caller.
bool caller_may_write(const Service *service, GVariant *credentials) {
  // The reply is a tuple "(a{sv})", so the dictionary is its first child.
  GRef<GVariant> dict = adopt_ref(g_variant_get_child_value(credentials, 0));
  guint32 uid = G_MAXUINT32;
  if (!g_variant_lookup(dict.get(), "UnixUserID", "u", &uid)) return false;
  // Root passes before the group is looked at, so it can write even with no writer group
  // configured.
  if (uid == 0) return true;
  if (!service->has_writer_group) return false;
  // The lookup gives NULL both when the key is missing and when its value is not an array of
  // uint32.
  GRef<GVariant> groups = adopt_ref(g_variant_lookup_value(dict.get(), "UnixGroupIDs", G_VARIANT_TYPE("au")));
  if (groups == nullptr) return false;
  gsize count = 0;
  // The ids point into groups' own data and stay valid only while groups is held.
  const auto *ids =
      static_cast<const guint32 *>(g_variant_get_fixed_array(groups.get(), &count, sizeof(guint32)));
  for (gsize i = 0; i < count; i++)
    if (ids[i] == service->writer_group) return true;
  return false;
}

// Finishes what authorize_then_write started: it checks the credentials, stores the value if there
// is one, answers and frees the pending write.
void on_credentials(GObject *source, GAsyncResult *res, gpointer user_data) {
  auto *pending = static_cast<PendingWrite *>(user_data);
  GUniqueOutPtr<GError> error;
  GRef<GVariant> credentials =
      adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
  // A failed credentials call, for example because the caller has already left the bus, is refused
  // just like a caller without the right.
  if (!credentials || !caller_may_write(pending->service, credentials.get())) {
    g_dbus_method_invocation_return_dbus_error(pending->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only root and the writer group may change parameters");
  } else {
    if (pending->name != nullptr) {
      // The table takes both strings and frees the old key and value. Clearing the two fields
      // afterwards keeps free_pending from freeing strings the table now owns.
      g_hash_table_replace(pending->service->parameters, pending->name, pending->value);
      pending->name = nullptr;
      pending->value = nullptr;
    }
    // Both SetParameter and SynchParameters answer 1 on success.
    g_dbus_method_invocation_return_value(pending->invocation, g_variant_new("(i)", 1));
  }
  free_pending(pending);
}

// Takes ownership of name and value. The credentials are fetched asynchronously, so the loop goes
// on serving other calls meanwhile, and a read handled before the reply arrives still sees the old
// value.
void authorize_then_write(Service *service, GDBusMethodInvocation *invocation, gchar *name, gchar *value) {
  auto *pending = new PendingWrite{service, invocation, name, value};
  g_dbus_connection_call(g_dbus_method_invocation_get_connection(invocation), "org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionCredentials",
                         g_variant_new("(s)", g_dbus_method_invocation_get_sender(invocation)),
                         G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_credentials,
                         pending);
}

// Name and size are checked before the caller's rights, so a bad request gets InvalidArgs whoever
// sends it and costs no round trip to the bus driver.
void handle_set_parameter(Service *service, GVariant *parameters, GDBusMethodInvocation *invocation) {
  const gchar *name = nullptr;
  const gchar *value = nullptr;
  g_variant_get(parameters, "(&s&s)", &name, &value);
  if (const gchar *problem = name_problem(name)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", problem);
    return;
  }
  // The limit itself is allowed: with the default, 65536 bytes pass and 65537 are refused.
  if (std::strlen(value) > service->max_value_size) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               "the value is longer than the largest value allowed");
    return;
  }
  // The copies are needed because the borrowed strings belong to the message, while the table
  // frees its keys and values with g_free.
  authorize_then_write(service, invocation, g_strdup(name), g_strdup(value));
}

// Plain string comparison picks the handler. The last branch can assume SynchParameters because
// GDBus lets through only the four methods of the introspection XML.
void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                    GVariant *parameters, GDBusMethodInvocation *invocation, gpointer user_data) {
  auto *service = static_cast<Service *>(user_data);
  if (std::strcmp(method, "GetParameter") == 0)
    handle_get_parameter(service, parameters, invocation);
  else if (std::strcmp(method, "GetParameters") == 0)
    handle_get_parameters(service, parameters, invocation);
  else if (std::strcmp(method, "SetParameter") == 0)
    handle_set_parameter(service, parameters, invocation);
  else
    authorize_then_write(service, invocation, nullptr, nullptr);  // SynchParameters: nothing to write
}

// Runs as an ordinary main loop callback, not in signal context, so calling GLib here is allowed.
// Each source removes itself after its first signal.
gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

// GLib calls this when the name is already taken at the start as well as when it is lost later;
// either way the loop ends and main cleans up.
void on_name_lost(GDBusConnection *, const gchar *name, gpointer loop) {
  std::fprintf(stderr, "baseline_service: could not own %s\n", name);
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

}  // namespace

// Exits with 2 for bad options or an unknown group, and with 1 when the bus connection or the
// object cannot be set up.
int main(int argc, char **argv) {
  GUniqueOutPtr<char> bus_name;
  GUniqueOutPtr<char> writer_group;
  gint64 max_value_size = 65536;
  const GOptionEntry entries[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, bus_name.out(), "The bus name to own", "NAME"},
      {"max-value-size", 0, 0, G_OPTION_ARG_INT64, &max_value_size, "The largest value accepted", "BYTES"},
      {"writer-group", 0, 0, G_OPTION_ARG_STRING, writer_group.out(), "A group that may write", "GROUP"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GUniquePtr<GOptionContext> options(g_option_context_new(nullptr));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  GUniqueOutPtr<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, error.out())) {
    std::fprintf(stderr, "baseline_service: %s\n", error_message(error));
    return 2;
  }

  Service service;
  // With g_free for keys and values, whatever is inserted must come from GLib's allocator.
  service.parameters = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  service.max_value_size = static_cast<gsize>(max_value_size);
  if (writer_group) {
    const struct group *entry = getgrnam(writer_group.get());
    if (entry == nullptr) {
      std::fprintf(stderr, "baseline_service: no group named %s\n", writer_group.get());
      return 2;
    }
    service.has_writer_group = TRUE;
    // Only the number is kept, since getgrnam returns storage that a later call may overwrite.
    service.writer_group = entry->gr_gid;
  }

  GRef<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
  // If the XML does not parse, the bus is not tried and error still holds the parser's message, so
  // the one check below reports either failure.
  GRef<GDBusConnection> connection =
      adopt_ref(node ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()) : nullptr);
  if (connection == nullptr) {
    std::fprintf(stderr, "baseline_service: %s\n", error_message(error));
    return 1;
  }
  // There are no property handlers because the interface declares no properties.
  const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
  // Registering before asking for the name means that a client that sees the name appear also
  // finds the object.
  const guint registration = g_dbus_connection_register_object(
      connection.get(), kObjectPath, node->interfaces[0], &vtable, &service, nullptr, error.out());
  // Valid registration ids are above zero; 0 signals failure.
  if (registration == 0) {
    std::fprintf(stderr, "baseline_service: %s\n", error_message(error));
    return 1;
  }
  GRef<GMainLoop> loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  const guint owner = g_bus_own_name_on_connection(
      connection.get(), bus_name ? bus_name.get() : "com.zolt.PolicyKitKelvane.Baseline",
      G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, on_name_lost, loop.get(), nullptr);
  g_unix_signal_add(SIGINT, on_signal, loop.get());
  g_unix_signal_add(SIGTERM, on_signal, loop.get());
  g_main_loop_run(loop.get());
  // Teardown mirrors the setup: the name goes first, then the object, and the table last because
  // the method handlers use it.
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(connection.get(), registration);
  g_hash_table_unref(service.parameters);
  return 0;
}
