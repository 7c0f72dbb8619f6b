// The service side of the bindings' tests.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {

using Store = std::map<std::string, std::string>;

// The store the service starts with.
Store initial_store();

// Connects handlers to @skeleton that serve @store (which must outlive it):
//  - GetParameter answers the value, or the D-Bus error
//    "com.zolt.PolicyKitKelvane.Error.UnknownParameter";
//  - GetParameters answers the requested names that exist, or every
//    parameter for an empty list;
//  - SetParameter stores the value and answers its length in bytes;
//  - SynchParameters answers 1.
// Names starting with "@" make the reply itself the subject of a test: with
// "@null" and "@bad-utf8" (GetParameter) or "@null" and "@as" (first name of
// GetParameters) the completion is given a value that cannot be sent, and
// with "@size:N" a value of N bytes (a dictionary with one such value).
void serve_store(PolicyKitKelvane *skeleton, Store *store);

// A skeleton exported at @path on @thread's connection (or on @connection),
// built, exported, unexported and released in that thread.
class ExportedSkeleton {
 public:
  // @setup runs in the service's thread before the export.
  ExportedSkeleton(ServiceThread &thread, const std::string &path,
                   const std::function<void(PolicyKitKelvane *)> &setup,
                   GDBusConnection *connection = nullptr);
  ~ExportedSkeleton();
  ExportedSkeleton(const ExportedSkeleton &) = delete;
  ExportedSkeleton &operator=(const ExportedSkeleton &) = delete;

  PolicyKitKelvane *skeleton() const { return skeleton_; }

 private:
  ServiceThread &thread_;
  PolicyKitKelvane *skeleton_ = nullptr;
};

// The paths of the service's other objects.
inline constexpr char kUnhandledPath[] = "/test/Unhandled";    // a skeleton with no handler
inline constexpr char kMismatchedPath[] = "/test/Mismatched";  // replies of the wrong types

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
  GObjectPtr<GDBusConnection> connect();

 private:
  static gboolean on_new_connection(GDBusServer *server, GDBusConnection *connection, gpointer data);

  struct Peer;
  ServiceThread thread_;
  GDBusServer *server_ = nullptr;
  std::string address_;
  std::vector<std::unique_ptr<Peer>> peers_;  // touched in the service's thread only
};

// A connection to the private bus, on its own thread, that owns the
// service's bus name. It serves the store at the service's object path, has
// a skeleton without handlers at kUnhandledPath, and at kMismatchedPath an
// object (not a skeleton) whose methods reply with the wrong types:
// GetParameter "(i)", GetParameters "(as)", SetParameter and SynchParameters
// "(s)".
class KelvaneService {
 public:
  KelvaneService();
  ~KelvaneService();
  KelvaneService(const KelvaneService &) = delete;
  KelvaneService &operator=(const KelvaneService &) = delete;

  ServiceThread &thread() { return *thread_; }
  GDBusConnection *connection() const { return thread_->connection(); }

  // Method calls for the interface that reached the service's connection,
  // counted as they arrive, before GIO dispatches them.
  int incoming_calls() const { return incoming_.load(); }

  // A copy of the store, taken in the service's thread.
  Store store();

 private:
  std::unique_ptr<ServiceThread> thread_ = std::make_unique<ServiceThread>();
  std::atomic<int> incoming_{0};
  guint filter_id_ = 0;
  guint mismatched_id_ = 0;
  Store store_;
  std::unique_ptr<ExportedSkeleton> main_;
  std::unique_ptr<ExportedSkeleton> unhandled_;
};

// The test program's service: started on first use, stopped after the last
// test, before the bus goes.
KelvaneService &service();

}  // namespace kelvane::test
