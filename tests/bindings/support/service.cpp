#include "service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "interface_description.h"
#include "private_bus.h"

namespace kelvane::test {
namespace {

constexpr char kUnknownParameter[] = "com.zolt.PolicyKitKelvane.Error.UnknownParameter";

// "@size:N" asks for a reply value of N bytes.
std::optional<gsize> requested_size(std::string_view name) {
  constexpr std::string_view prefix = "@size:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return static_cast<gsize>(g_ascii_strtoull(std::string(name.substr(prefix.size())).c_str(), nullptr, 10));
}

// "@entries:N" asks for a dictionary of N entries.
std::optional<gsize> requested_entries(std::string_view name) {
  constexpr std::string_view prefix = "@entries:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return static_cast<gsize>(g_ascii_strtoull(std::string(name.substr(prefix.size())).c_str(), nullptr, 10));
}

// A dictionary of @count entries whose names and values are empty, in
// GVariant's serialised form, so that millions of entries take a few bytes
// each instead of several allocations: each entry is its two empty strings
// and the end of its key (one byte), and the array ends with the end of
// each entry, in offsets of 4 bytes (the size for containers from 64 KiB to
// 4 GiB).
GVariant *empty_entries(gsize count) {
  constexpr gsize kEntry = 3;
  constexpr gsize kOffset = 4;
  g_assert(count * (kEntry + kOffset) > G_MAXUINT16 && count * (kEntry + kOffset) <= G_MAXUINT32);
  std::string data(count * (kEntry + kOffset), '\0');
  for (gsize i = 0; i < count; i++) {
    data[i * kEntry + 2] = '\1';
    const guint32 end = GUINT32_TO_LE(static_cast<guint32>((i + 1) * kEntry));
    std::memcpy(&data[count * kEntry + i * kOffset], &end, kOffset);
  }
  GBytes *bytes = g_bytes_new(data.data(), data.size());
  // Trusted: checking millions of untrusted offsets is slow, and a framing
  // error would show as a size that GIO's marshalling of the same entries
  // does not give.
  GVariant *values = g_variant_new_from_bytes(G_VARIANT_TYPE("a{ss}"), bytes, TRUE);
  g_bytes_unref(bytes);
  g_assert(g_variant_n_children(values) == count);
  return values;
}

gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                          gpointer data) {
  const auto *store = static_cast<const Store *>(data);
  const std::string_view requested(name);
  if (requested == "@null") {
    policy_kit_kelvane_complete_get_parameter(object, invocation, nullptr);
  } else if (requested == "@bad-utf8") {
    policy_kit_kelvane_complete_get_parameter(object, invocation, "ab\xff");
  } else if (auto size = requested_size(requested)) {
    const std::string value(*size, 'x');
    policy_kit_kelvane_complete_get_parameter(object, invocation, value.c_str());
  } else if (auto it = store->find(name); it != store->end()) {
    policy_kit_kelvane_complete_get_parameter(object, invocation, it->second.c_str());
  } else {
    GCharPtr message(g_strdup_printf("No parameter named “%s”", name));
    g_dbus_method_invocation_return_dbus_error(invocation, kUnknownParameter, message.get());
  }
  return TRUE;
}

gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                           const gchar *const *names, gpointer data) {
  const auto *store = static_cast<const Store *>(data);
  const std::string_view first(names[0] != nullptr ? names[0] : "");
  if (first == "@null") {
    policy_kit_kelvane_complete_get_parameters(object, invocation, nullptr);
    return TRUE;
  }
  if (first == "@as") {
    policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_new_strv(names, -1));
    return TRUE;
  }
  if (auto count = requested_entries(first)) {
    policy_kit_kelvane_complete_get_parameters(object, invocation, empty_entries(*count));
    return TRUE;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  if (auto size = requested_size(first)) {
    const std::string value(*size, 'x');
    g_variant_builder_add(&builder, "{ss}", "big", value.c_str());
  } else if (names[0] == nullptr) {
    for (const auto &[name, value] : *store)
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  } else {
    for (gsize i = 0; names[i] != nullptr; i++) {
      if (auto it = store->find(names[i]); it != store->end())
        g_variant_builder_add(&builder, "{ss}", it->first.c_str(), it->second.c_str());
    }
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                          const gchar *value, gpointer data) {
  auto *store = static_cast<Store *>(data);
  (*store)[name] = value;
  policy_kit_kelvane_complete_set_parameter(object, invocation, static_cast<gint>(std::strlen(value)));
  return TRUE;
}

gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, gpointer /*data*/) {
  policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
  return TRUE;
}

GDBusMessage *count_incoming_calls(GDBusConnection * /*connection*/, GDBusMessage *message, gboolean incoming,
                                   gpointer data) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), kInterfaceName) == 0)
    static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return message;
}

// The interface as a service that disagrees about the reply types would
// describe it.
constexpr char kMismatchedXml[] =
    "<node><interface name='com.zolt.PolicyKitKelvane'>"
    "<method name='GetParameter'><arg type='s' direction='in'/><arg type='i' direction='out'/></method>"
    "<method name='GetParameters'><arg type='as' direction='in'/><arg type='as' direction='out'/></method>"
    "<method name='SetParameter'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='SynchParameters'><arg type='s' direction='out'/></method>"
    "</interface></node>";

void on_mismatched_call(GDBusConnection * /*connection*/, const gchar * /*sender*/, const gchar * /*path*/,
                        const gchar * /*interface*/, const gchar *method, GVariant * /*parameters*/,
                        GDBusMethodInvocation *invocation, gpointer /*data*/) {
  const std::string_view name(method);
  if (name == "GetParameter") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 5));
  } else if (name == "GetParameters") {
    const gchar *const names[] = {"alpha", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "one"));
  }
}

const GDBusInterfaceVTable mismatched_vtable = {on_mismatched_call, nullptr, nullptr, {nullptr}};

std::unique_ptr<KelvaneService> program_service;

// Stops the program's service while the bus is still there.
class ServiceEnvironment : public testing::Environment {
 public:
  void TearDown() override { program_service.reset(); }
};

}  // namespace

Store initial_store() {
  return {{"alpha", "one"}, {"beta", "zwei ✓"}, {"gamma", ""}, {"delta", "line\nbreak\ttab"}};
}

void serve_store(PolicyKitKelvane *skeleton, Store *store) {
  g_signal_connect(skeleton, "handle-get-parameter", G_CALLBACK(on_get_parameter), store);
  g_signal_connect(skeleton, "handle-get-parameters", G_CALLBACK(on_get_parameters), store);
  g_signal_connect(skeleton, "handle-set-parameter", G_CALLBACK(on_set_parameter), store);
  g_signal_connect(skeleton, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), store);
}

ExportedSkeleton::ExportedSkeleton(ServiceThread &thread, const std::string &path,
                                   const std::function<void(PolicyKitKelvane *)> &setup,
                                   GDBusConnection *connection)
    : thread_(thread) {
  if (connection == nullptr) connection = thread_.connection();
  std::string failure;
  thread_.run([&] {
    skeleton_ = policy_kit_kelvane_skeleton_new();
    setup(skeleton_);
    ScopedError error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_), connection, path.c_str(),
                                          error.out()))
      failure = error.message();
  });
  if (!failure.empty()) throw std::runtime_error("export failed: " + failure);
}

ExportedSkeleton::~ExportedSkeleton() {
  thread_.run([&] {
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_));
    g_object_unref(skeleton_);
  });
}

struct PeerService::Peer {
  GObjectPtr<GDBusConnection> connection;
  Store store = initial_store();
  PolicyKitKelvane *skeleton = nullptr;
};

PeerService::PeerService() {
  std::string failure;
  thread_.run([&] {
    GCharPtr guid(g_dbus_generate_guid());
    ScopedError error;
    server_ = g_dbus_server_new_sync("unix:tmpdir=/tmp", G_DBUS_SERVER_FLAGS_NONE, guid.get(), nullptr,
                                     nullptr, error.out());
    if (server_ == nullptr) {
      failure = error.message();
      return;
    }
    g_signal_connect(server_, "new-connection", G_CALLBACK(on_new_connection), this);
    g_dbus_server_start(server_);
    address_ = g_dbus_server_get_client_address(server_);
  });
  if (!failure.empty()) throw std::runtime_error("the peer server failed: " + failure);
}

gboolean PeerService::on_new_connection(GDBusServer * /*server*/, GDBusConnection *connection,
                                        gpointer data) {
  auto *self = static_cast<PeerService *>(data);
  auto peer = std::make_unique<Peer>();
  peer->connection = ref_object(connection);
  peer->skeleton = policy_kit_kelvane_skeleton_new();
  serve_store(peer->skeleton, &peer->store);
  ScopedError error;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(peer->skeleton), connection, kObjectPath,
                                        error.out()))
    ADD_FAILURE() << "export on the peer connection failed: " << error.message();
  self->peers_.push_back(std::move(peer));
  return TRUE;
}

PeerService::~PeerService() {
  thread_.run([&] {
    g_dbus_server_stop(server_);
    for (auto &peer : peers_) {
      g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(peer->skeleton));
      g_object_unref(peer->skeleton);
      g_dbus_connection_close_sync(peer->connection.get(), nullptr, nullptr);
    }
    peers_.clear();
    g_clear_object(&server_);
  });
}

GObjectPtr<GDBusConnection> PeerService::connect() {
  ScopedError error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address_.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, error.out()));
  EXPECT_FALSE(error) << error.message();
  return connection;
}

KelvaneService::KelvaneService() : store_(initial_store()) {
  filter_id_ = g_dbus_connection_add_filter(connection(), count_incoming_calls, &incoming_, nullptr);
  main_ = std::make_unique<ExportedSkeleton>(
      *thread_, kObjectPath, [this](PolicyKitKelvane *skeleton) { serve_store(skeleton, &store_); });
  unhandled_ = std::make_unique<ExportedSkeleton>(*thread_, kUnhandledPath, [](PolicyKitKelvane *) {});
  std::string failure;
  thread_->run([&] {
    ScopedError error;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kMismatchedXml, error.out());
    if (node != nullptr) {
      mismatched_id_ = g_dbus_connection_register_object(connection(), kMismatchedPath, node->interfaces[0],
                                                         &mismatched_vtable, nullptr, nullptr, error.out());
      g_dbus_node_info_unref(node);
    }
    if (error) failure = error.message();
  });
  if (!failure.empty()) throw std::runtime_error("registration failed: " + failure);
  thread_->own_name(kBusName);
}

KelvaneService::~KelvaneService() {
  thread_->run([&] { g_dbus_connection_unregister_object(connection(), mismatched_id_); });
  unhandled_.reset();
  main_.reset();
  g_dbus_connection_remove_filter(connection(), filter_id_);

  // Waits until the bus has released the name, so that a service started
  // next can own it at once. The watch is in place, and acknowledged by a
  // round trip, before the service's connection closes.
  GMainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  {
    ScopedError error;
    GObjectPtr<GDBusConnection> watcher(g_dbus_connection_new_for_address_sync(
        system_bus().address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    bool released = false;
    guint subscription = 0;
    if (watcher) {
      subscription = g_dbus_connection_signal_subscribe(
          watcher.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
             GVariant *parameters, gpointer data) {
            const gchar *new_owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
            if (new_owner[0] == '\0') *static_cast<bool *>(data) = true;
          },
          &released, nullptr);
      GVariantPtr id(g_dbus_connection_call_sync(
          watcher.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    thread_.reset();
    if (watcher) {
      run_until([&] { return released; });
      g_dbus_connection_signal_unsubscribe(watcher.get(), subscription);
      g_dbus_connection_close_sync(watcher.get(), nullptr, nullptr);
    }
  }
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
}

Store KelvaneService::store() {
  Store copy;
  thread_->run([&] { copy = store_; });
  return copy;
}

KelvaneService &service() {
  static ServiceEnvironment *const environment = [] {
    auto *created = new ServiceEnvironment;
    testing::AddGlobalTestEnvironment(created);  // gtest owns it
    return created;
  }();
  (void)environment;
  if (!program_service) program_service = std::make_unique<KelvaneService>();
  return *program_service;
}

}  // namespace kelvane::test
