// The one place that decides whether a call may go on: every method of
// every interface kelvaned serves asks here, by the names it touches.
//
// A decision takes the caller's credentials from the bus, then the rules:
// a locked parameter is refused to everyone; root may do the rest; then the
// writers of the parameter's rule (or the service's writers); then, where
// the rule defers to it, polkit with the caller's unique bus name as the
// subject and the parameter's name in the details. No decision is kept
// across calls (polkit keeps its own "_keep" authorizations); only each
// caller's credentials are, for as long as its unique name lasts
// (caller_identities.h). Anything that fails on the way (no credentials,
// polkit not answering) is a refusal.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access_rules.h"
#include "caller_credentials.h"
#include "caller_identities.h"
#include "glib_ptr.h"
#include "refusal_log.h"

namespace kelvane::service {

class Authorizer {
 public:
  // Runs once the call may go on; answers the call, or throws DBusError.
  using Granted = std::function<void(const CallerCredentials &)>;
  // Runs with the names, among those asked for, that the caller may read;
  // answers the call, or throws DBusError.
  using Readable = std::function<void(const std::set<std::string> &)>;

  explicit Authorizer(AccessPolicyPtr policy);
  ~Authorizer();
  Authorizer(const Authorizer &) = delete;
  Authorizer &operator=(const Authorizer &) = delete;

  // Decisions from now on follow @policy; checks in flight finish under
  // the policy they started with.
  void set_policy(AccessPolicyPtr policy);
  const AccessPolicy &policy() const { return *policy_; }

  // True when anyone may read @name: no credentials, no polkit.
  bool readable_by_everyone(std::string_view name) const;
  // True when the rules alone let @caller read @name, without polkit: for
  // what the service tells a caller unasked, where polkit is never asked.
  bool readable_without_polkit(const CallerCredentials &caller, const std::string &name) const;
  // Runs @then with the caller's credentials, or refuses the call when the
  // bus cannot say who it is. Decides nothing.
  void identify(GDBusMethodInvocation *invocation, Granted then);

  // Changing each of @names (one SetParameter, or the names of one
  // request of another interface). @method names the call in the log.
  // The names in @unchanged are left as they are by the change: a rule's
  // lock does not bar them (the writers' rules still apply).
  void authorize_change(GDBusMethodInvocation *invocation, const char *method, std::vector<std::string> names,
                        std::set<std::string> unchanged, Granted then);
  // Why the rules forbid every change of @name, or nothing.
  std::optional<std::string> lock_refusal(std::string_view name) const;
  void authorize_synchronize(GDBusMethodInvocation *invocation, const char *method, Granted then);
  // Reading one parameter that is not readable_by_everyone().
  void authorize_read(GDBusMethodInvocation *invocation, const char *method, std::string name, Granted then);
  // Which of @names (none of them readable_by_everyone()) the caller may
  // read; the others are left out, never an error. polkit is asked for at
  // most kMaxPolkitReads of them, never interactively.
  void filter_readable(GDBusMethodInvocation *invocation, const char *method, std::vector<std::string> names,
                       Readable then);
  static constexpr gsize kMaxPolkitReads = 32;
  // The entries this caller may see: @for_each_name(take) calls take with
  // each name of a reply (a std::string_view). Calls @then with nothing
  // when everyone may read all of them (no credentials asked), else with
  // those of the read-protected ones the caller may read, as
  // filter_readable() finds them. The one filter of every reply that
  // holds several parameters.
  using Visible = std::function<void(const std::set<std::string> *readable)>;
  template <typename ForEachName>
  void filter_visible(GDBusMethodInvocation *invocation, const char *method, ForEachName &&for_each_name,
                      Visible then) {
    std::vector<std::string> protected_names;
    for_each_name([&](std::string_view name) {
      if (!readable_by_everyone(name)) protected_names.emplace_back(name);
    });
    filter_protected(invocation, method, std::move(protected_names), std::move(then));
  }

  // Refuses the checks in flight ("the service is stopping") and every
  // later one until resume().
  void stop();
  void resume();

 private:
  struct Request;
  void start(std::shared_ptr<Request> request);
  void decide(const std::shared_ptr<Request> &request);
  void ask_polkit(const std::shared_ptr<Request> &request);
  void finish(const std::shared_ptr<Request> &request);
  void filter_protected(GDBusMethodInvocation *invocation, const char *method,
                        std::vector<std::string> protected_names, Visible then);
  // Logs the refusal and throws the DBusError that answers the call.
  [[noreturn]] void refuse(const Request &request, const std::string &parameter,
                           const std::string &error_name, const std::string &text);

  AccessPolicyPtr policy_;
  RefusalLog log_;
  CallerIdentities identities_;
  // Cancelled when the service stops, so that late answers never reach it.
  GRef<GCancellable> stopping_;
};

}  // namespace kelvane::service
