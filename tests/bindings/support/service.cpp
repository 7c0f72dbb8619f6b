/*
 * Sets up the D-Bus objects that the tests call. One class adds a hand-written object to the fake
 * service's connection, with replies that follow a deviating interface description; the other runs
 * a peer-to-peer server that builds a skeleton and handlers for each incoming connection. Both
 * register and tear down inside their service thread, because GDBus delivers callbacks to the main
 * context of the thread that registered them. Set-up errors are carried out of that thread as text
 * and thrown from the constructor.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "kelvane_names.h"
#include "private_bus.h"

namespace kelvane::test {
namespace {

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

// The replies must agree with kMismatchedXml, since GDBus checks a returned value against the
// registered description before sending it; change the two together. The last branch answers both
// SetParameter and SynchParameters. Returning a value consumes the invocation, so each path does
// it once.
void on_mismatched_call(GDBusConnection * /*connection*/, const gchar * /*sender*/, const gchar * /*path*/,
                        const gchar * /*interface*/, const gchar *method, GVariant * /*parameters*/,
                        GDBusMethodInvocation *invocation, gpointer /*data*/) {
  const std::string_view name(method);
  if (name == "GetParameter") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 5));
  } else if (name == "GetParameters") {
    // The "^as" format copies the strings up to the null terminator, so a local array is enough.
    const gchar *const names[] = {"alpha", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "one"));
  }
}

// The property callbacks are null because the described interface has no properties.
const GDBusInterfaceVTable mismatched_vtable = {on_mismatched_call, nullptr, nullptr, {nullptr}};

}  // namespace

// The values cover plain ASCII, multi-byte UTF-8, an empty string and control characters. Each
// caller receives a store of its own.
Store initial_store() {
  return {{"alpha", "one"}, {"beta", "zwei ✓"}, {"gamma", ""}, {"delta", "line\nbreak\ttab"}};
}

BindingsService::BindingsService() {
  std::string failure;
  fake_.thread().run([&] {
    GUniqueOutPtr<GError> error;
    GRef<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kMismatchedXml, error.out()));
    // A parse failure leaves node null and its error in place for the check below. On success the
    // registration takes its own reference to the interface description, so node may go when the
    // lambda ends.
    if (node)
      mismatched_id_ =
          g_dbus_connection_register_object(fake_.connection(), kMismatchedPath, node->interfaces[0],
                                            &mismatched_vtable, nullptr, nullptr, error.out());
    if (error) failure = error_message(error);
  });
  if (!failure.empty()) throw std::runtime_error("registration failed: " + failure);
}

// Runs before the members are destroyed, so the fake's thread and connection are still there to
// unregister from.
BindingsService::~BindingsService() {
  fake_.thread().run([&] { g_dbus_connection_unregister_object(fake_.connection(), mismatched_id_); });
}

// Members are destroyed in reverse order: the skeleton is released first, then the handlers
// attached to it, then the connection.
struct PeerService::Peer {
  GRef<GDBusConnection> connection;
  FakeHandlers handlers{initial_store()};
  GRef<PolicyKitKelvane> skeleton;
};

PeerService::PeerService() {
  std::string failure;
  thread_.run([&] {
    GUniquePtr<char> guid(g_dbus_generate_guid());
    GUniqueOutPtr<GError> error;
    // A tmpdir address makes GLib choose a fresh socket name, so the address that clients need is
    // known only once the server exists and is read back below.
    server_ = adopt_ref(g_dbus_server_new_sync("unix:tmpdir=/tmp", G_DBUS_SERVER_FLAGS_NONE, guid.get(),
                                               nullptr, nullptr, error.out()));
    if (!server_) {
      failure = error_message(error);
      return;
    }
    // Connected before the server starts, so that no early peer goes unnoticed.
    g_signal_connect(server_.get(), "new-connection", G_CALLBACK(on_new_connection), this);
    g_dbus_server_start(server_.get());
    address_ = g_dbus_server_get_client_address(server_.get());
  });
  if (!failure.empty()) throw std::runtime_error("the peer server failed: " + failure);
}

// GDBus handles no incoming message on the connection until this handler returns, so the skeleton
// is in place before the peer's first call. The stored reference keeps the connection alive, and
// TRUE claims it.
gboolean PeerService::on_new_connection(GDBusServer * /*server*/, GDBusConnection *connection,
                                        gpointer data) {
  auto *self = static_cast<PeerService *>(data);
  auto peer = std::make_unique<Peer>();
  peer->connection = GRef<GDBusConnection>(connection);
  peer->skeleton = adopt_ref(policy_kit_kelvane_skeleton_new());
  peer->handlers.attach(peer->skeleton.get());
  GUniqueOutPtr<GError> error;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(peer->skeleton.get()), connection,
                                        kObjectPath, error.out()))
    ADD_FAILURE() << "export on the peer connection failed: " << error_message(error);
  self->peers_.push_back(std::move(peer));
  return TRUE;
}

PeerService::~PeerService() {
  thread_.run([&] {
    // Stopping comes first so that no further peer is accepted while the existing ones are
    // unexported and closed. The peers are also cleared in this thread, where they were created.
    g_dbus_server_stop(server_.get());
    for (auto &peer : peers_) {
      g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(peer->skeleton.get()));
      g_dbus_connection_close_sync(peer->connection.get(), nullptr, nullptr);
    }
    peers_.clear();
    server_.reset();
  });
}

// Without the message-bus flag there is no Hello call and there are no bus names; proxies on this
// connection must be given a null name.
GRef<GDBusConnection> PeerService::connect() {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = adopt_ref(g_dbus_connection_new_for_address_sync(
      address_.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, error.out()));
  EXPECT_FALSE(error) << error_message(error);
  return connection;
}

}  // namespace kelvane::test
