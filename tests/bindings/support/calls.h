// Calls of the four methods as a test sees them: one function per method
// that runs the starter and its completion on the thread-default main
// context, or the blocking variant, and reports what came back.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "glib_ptr.h"
#include "log_capture.h"
#include "policykit_kelvane_generated_dbus.h"

namespace kelvane::test {

enum class Mode { kAsync, kSync };
enum class ProxyKind { kPlain, kTyped };

const char *mode_name(Mode mode);
const char *proxy_kind_name(ProxyKind kind);

struct Outcome {
  bool ok = false;
  // Failure: the error, and whether every out-argument still holds what the
  // caller put in it.
  GQuark domain = 0;
  gint code = 0;
  std::string message;
  std::string remote_error;  // the D-Bus error name, when the error came from a peer
  bool outputs_untouched = false;
  // Success: the string, dictionary or integer returned.
  std::string text;
  GRef<GVariant> values;
  gint number = 0;
};

Outcome call_get_parameter(PolicyKitKelvane *proxy, const char *name, Mode mode,
                           GCancellable *cancellable = nullptr);
Outcome call_get_parameters(PolicyKitKelvane *proxy, const char *const *names, Mode mode,
                            GCancellable *cancellable = nullptr);
Outcome call_set_parameter(PolicyKitKelvane *proxy, const char *name, const char *value, Mode mode,
                           GCancellable *cancellable = nullptr);
Outcome call_synch_parameters(PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable = nullptr);

// A proxy for the program's service (started if need be) on the shared
// system bus connection: a plain GDBusProxy without a description, or the
// typed proxy. Built with no flags.
GRef<PolicyKitKelvane> make_proxy(ProxyKind kind, const char *object_path);

// A call as any peer would make it, on the shared system bus connection,
// to the service's bus name: the reply message, an error or not.
GRef<GDBusMessage> send(const char *path, const char *interface, const char *method, GVariant *body);

// "error.name: text" for an error reply; otherwise the body, printed with
// the type annotations GVariant needs to tell it apart ("(@a{sv} {},)").
std::string describe(GDBusMessage *reply);

// The lines @logs recorded at message level or above, as "LEVEL: text".
// GIO's own debug lines (connection set-up, for one) are left out.
std::vector<std::string> complaints(const LogCapture &logs);

// Whether g_type_get_instance_count counts: it needs GOBJECT_DEBUG
// =instance-count and a GLib built with debugging, which Debian's is not.
bool instance_counting_works();

}  // namespace kelvane::test
