// The service side of the bindings' tests: the harness's fake, with the
// initial store below, and on its connection two more objects the failure
// tables need; and a peer-to-peer server serving the same store.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "glib_ptr.h"
#include "service_thread.h"

namespace kelvane::test {

// The store the service starts with.
Store initial_store();

// The paths of the service's other objects.
inline constexpr char kUnhandledPath[] = "/test/Unhandled";    // a skeleton with no handler
inline constexpr char kMismatchedPath[] = "/test/Mismatched";  // replies of the wrong types

// The program's fake serving initial_store() at the service's object path,
// a skeleton without handlers at kUnhandledPath, and at kMismatchedPath an
// object (not a skeleton) that describes the interface with other reply
// types and replies with them: GetParameter "(i)", GetParameters "(as)",
// SetParameter and SynchParameters "(s)".
class BindingsService {
 public:
  BindingsService();
  ~BindingsService();
  BindingsService(const BindingsService &) = delete;
  BindingsService &operator=(const BindingsService &) = delete;

  FakeService &fake() { return fake_; }

 private:
  FakeService fake_{initial_store()};
  ExportedSkeleton unhandled_{fake_.thread(), kUnhandledPath, [](PolicyKitKelvane *) {}};
  guint mismatched_id_ = 0;
};

// The test program's service: started on first use, stopped after the last
// test, before the bus goes.
inline FakeService &service() { return program_instance<BindingsService>().fake(); }

// A GDBusServer on its own thread: every peer that connects finds a
// skeleton serving its own copy of the initial store at the service's
// object path.
class PeerService {
 public:
  PeerService();
  ~PeerService();
  PeerService(const PeerService &) = delete;
  PeerService &operator=(const PeerService &) = delete;

  const std::string &address() const { return address_; }
  // A new peer-to-peer connection to the server, authenticated as a client.
  GRef<GDBusConnection> connect();

 private:
  static gboolean on_new_connection(GDBusServer *server, GDBusConnection *connection, gpointer data);

  struct Peer;
  ServiceThread thread_;
  GRef<GDBusServer> server_;
  std::string address_;
  std::vector<std::unique_ptr<Peer>> peers_;  // touched in the service's thread only
};

}  // namespace kelvane::test
