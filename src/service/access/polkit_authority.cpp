/*
 * Sends CheckAuthorization and NameHasOwner as asynchronous D-Bus calls and turns their replies
 * into plain values for a callback. Each request moves its callback to the heap and passes the
 * pointer to GIO as user data; the matching completion handler takes it back into a unique_ptr,
 * which frees it on every path. Failures reach the callback as answers too: a check reports
 * kFailed, an ownership question false. Requests share no state here, so several can be in flight
 * at once.
 */
#include "polkit_authority.h"

#include <memory>
#include <utility>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

// polkit's CheckAuthorizationFlags: AllowUserInteraction.
constexpr guint32 kAllowUserInteraction = 1;
// A non-interactive answer comes from rules and the defaults; an
// interactive one waits for a person at a password prompt.
constexpr int kCheckTimeoutMs = 25000;
constexpr int kInteractiveTimeoutMs = 300000;

// Runs inside completion handlers that GLib's C code calls, and an exception must not unwind
// through those frames: it ends here as a critical log message.
template <typename Callback>
void deliver(const Callback &done, auto &&...answer) noexcept {
  try {
    done(std::forward<decltype(answer)>(answer)...);
  } catch (...) {
    g_critical("An authorization callback threw an exception");
  }
}

void on_checked(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PolkitCallback> done(static_cast<PolkitCallback *>(data));
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  PolkitAnswer answer;
  // There is no reply after an error, a timeout, a cancellation or a reply of another type than
  // the call named. The answer then keeps its initial kFailed, and stripping takes off the prefix
  // GDBus puts before a remote error's text.
  if (!reply) {
    if (error) g_dbus_error_strip_remote_error(error.get());
    answer.error = error_message(error);
    deliver(*done, answer);
    return;
  }
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  GVariantIter *details_iter = nullptr;
  g_variant_get(reply.get(), "((bba{ss}))", &authorized, &challenge, &details_iter);
  // g_variant_get() allocates the iterator, so it needs an owner; key and value only borrow from
  // the reply, which outlives the loop.
  GUniquePtr<GVariantIter> details(details_iter);
  bool dismissed = false;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  while (g_variant_iter_next(details.get(), "{&s&s}", &key, &value))
    if (g_strcmp0(key, "polkit.dismissed") == 0 && g_strcmp0(value, "true") == 0) dismissed = true;
  // The order matters when several signs are present: (false, true) with polkit.dismissed set
  // gives kChallenge, (false, false) with it gives kDismissed.
  if (authorized)
    answer.outcome = PolkitAnswer::Outcome::kAuthorized;
  else if (challenge)
    answer.outcome = PolkitAnswer::Outcome::kChallenge;
  else if (dismissed)
    answer.outcome = PolkitAnswer::Outcome::kDismissed;
  else
    answer.outcome = PolkitAnswer::Outcome::kNotAuthorized;
  deliver(*done, answer);
}

void on_name_has_owner(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)> *>(data));
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  gboolean owned = FALSE;
  // Without a reply owned stays FALSE, so a failed question counts as a caller that left.
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  deliver(*done, owned != FALSE);
}

}  // namespace

void check_authorization(GDBusConnection *connection, const PolkitQuestion &question,
                         GCancellable *cancellable, PolkitCallback done) {
  GVariantBuilder subject_details;
  g_variant_builder_init(&subject_details, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&subject_details, "{sv}", "name", g_variant_new_string(question.subject.c_str()));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  if (!question.parameter.empty())
    g_variant_builder_add(&details, "{ss}", "parameter", question.parameter.c_str());
  // Building the tuple consumes both builders, and the call below takes over the floating tuple,
  // so nothing is left to free here.
  GVariant *arguments =
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details, question.action, &details,
                    question.interactive ? kAllowUserInteraction : 0, "");
  g_dbus_connection_call(connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                         "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", arguments,
                         G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                         question.interactive ? kInteractiveTimeoutMs : kCheckTimeoutMs, cancellable,
                         on_checked, new PolkitCallback(std::move(done)));
}

void check_still_connected(GDBusConnection *connection, const std::string &name, GCancellable *cancellable,
                           std::function<void(bool)> done) {
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_name_has_owner,
                         new std::function<void(bool)>(std::move(done)));
}

}  // namespace kelvane::service
