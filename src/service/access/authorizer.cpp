/*
 * Decides whether a D-Bus caller may change, synchronise or read parameters. The authorize and
 * filter methods pack a call into a shared Request; start() fixes the policy for it and looks up
 * the caller, decide() applies the local rules, ask_polkit() puts the questions they leave open,
 * and finish() weighs the answers and runs the continuation. A refusal is logged and thrown as a
 * DBusError inside answer_or_fail(). Since the steps run in callbacks, each one checks the
 * request's cancellable before it goes on.
 */
#include "authorizer.h"

#include <utility>

#include "dbus_handler.h"
#include "name_rules.h"
#include "polkit_authority.h"

namespace kelvane::service {
namespace {

// kFilter differs from kRead in that a name the caller may not read is left out instead of failing
// the call.
enum class Kind { kChange, kSynchronize, kRead, kFilter };

std::string quoted(std::string_view name) { return "“" + display_name(name) + "”"; }

std::string rule_name(const ParameterRule &rule) { return "[rule " + rule.pattern + "]"; }

// "root, the writers named in the configuration and members of the group
// “a” or “b”". Accounts are not named to whoever asks; groups are what an
// administrator hands out.
std::string who_may(const Writers &writers, const std::string &users_phrase) {
  std::string who = "root";
  const auto &groups = writers.group_names;
  // The comma is for the case where groups follow: "root, X and members of the group “a”" against
  // "root and X".
  if (!writers.policy.users().empty()) who += (groups.empty() ? " and " : ", ") + users_phrase;
  if (groups.empty()) return who;
  std::string named;
  for (gsize i = 0; i < groups.size(); i++) {
    // Three groups read "“a”, “b” or “c”": the last separator is " or ", those before it are
    // commas.
    if (i > 0) named += i + 1 == groups.size() ? " or " : ", ";
    named += "“" + groups[i] + "”";
  }
  return who + " and members of the group" + (groups.size() > 1 ? "s " : " ") + named;
}

// What the local rules say about one name for one caller.
struct Verdict {
  enum class Is { kAllowed, kRefused, kAskPolkit };
  // A Verdict that nothing fills in refuses.
  Is is = Is::kRefused;
  // The refusal, or the sentence that a polkit refusal continues.
  std::string text;
};

Verdict allowed() { return {Verdict::Is::kAllowed, {}}; }

std::string locked_text(std::string_view name, const ParameterRule &rule) {
  return quoted(name) + " is locked by the rule " + rule_name(rule) + ": nobody may change it over the bus";
}

// @unchanged: the change leaves the value of @name as it is.
Verdict change_verdict(const AccessPolicy &policy, const CallerCredentials &caller, const std::string &name,
                       bool unchanged) {
  const ParameterRule *rule = policy.rules.match(name);
  // The lock comes before the test for root, so it binds uid 0 too. An unchanged value only gets
  // past the lock: the caller must still be a permitted writer below.
  if (rule != nullptr && rule->locked && !unchanged) return {Verdict::Is::kRefused, locked_text(name, *rule)};
  if (caller.uid == 0) return allowed();
  std::string base;
  const Writers *writers = &policy.writers;
  // The writers of a rule replace the configured ones and do not add to them, so a configured
  // writer who is missing from the rule is not allowed here.
  if (rule != nullptr && rule->writers) {
    writers = &*rule->writers;
    base = "Only " + who_may(*writers, "the users the rule names") + " may change " + quoted(name) +
           " under the rule " + rule_name(*rule);
  } else {
    base = "Only " + who_may(*writers, "the writers named in the configuration") + " may change parameters";
  }
  if (writers->policy.allows(caller)) return allowed();
  // Without polkit the sentence is complete as it stands; otherwise " without polkit" is added,
  // since polkit may still say yes, and polkit_refusal() continues the text from there.
  if (!writers->polkit) return {Verdict::Is::kRefused, base};
  return {Verdict::Is::kAskPolkit, base + " without polkit"};
}

// There is no single name to match here, so the rules play no part: neither a lock nor a rule's
// own writers affect who may synchronise.
Verdict synchronize_verdict(const AccessPolicy &policy, const CallerCredentials &caller) {
  if (caller.uid == 0 || policy.writers.policy.allows(caller)) return allowed();
  std::string base =
      "Only " + who_may(policy.writers, "the writers named in the configuration") + " may change parameters";
  if (!policy.writers.polkit) return {Verdict::Is::kRefused, base};
  return {Verdict::Is::kAskPolkit, base + " without polkit"};
}

Verdict read_verdict(const AccessPolicy &policy, const CallerCredentials &caller, const std::string &name) {
  const ParameterRule *rule = policy.rules.match(name);
  // Only the readers setting restricts reading; a locked parameter stays readable unless its rule
  // says otherwise.
  if (rule == nullptr || rule->readers == Readers::kEveryone || caller.uid == 0) return allowed();
  const Writers &writers = rule->writers ? *rule->writers : policy.writers;
  if (writers.policy.allows(caller)) return allowed();
  std::string base =
      quoted(name) + " is readable only by root and its writers under the rule " + rule_name(*rule);
  // Where polkit may not authorize writers, it may not authorize readers
  // either.
  if (!writers.polkit) return {Verdict::Is::kRefused, base};
  return {Verdict::Is::kAskPolkit, base};
}

// One question to polkit and its answer.
struct Question {
  std::string parameter;
  // Not owned; decide() stores the kAction constants here.
  const char *action = nullptr;
  // "changing “x”", for the refusal.
  std::string what;
  // The local rules' sentence that a refusal continues.
  std::string base;
  // Filled in by the callback in ask_polkit() and read by finish() once no question is open.
  PolkitAnswer answer;
};

std::string action_phrase(const char *action) { return std::string(" (action ") + action + ")"; }

// The error name and text of a refusal by polkit, or of a polkit that
// could not be asked.
std::pair<std::string, std::string> polkit_refusal(const Question &question, bool interactive) {
  const std::string action = action_phrase(question.action);
  // An empty error name in the result makes refuse() answer with the plain access-denied error;
  // only a challenge has a name of its own, which tells the caller that a retry with interaction
  // allowed could succeed.
  switch (question.answer.outcome) {
    case PolkitAnswer::Outcome::kChallenge:
      return {kInteractiveAuthorizationRequiredError,
              question.base + ", and polkit asks for authentication for " + question.what + action + ", " +
                  (interactive ? "which no authentication agent took up"
                               : "which the call did not allow (it lacks the allow-interactive-authorization "
                                 "flag)")};
    case PolkitAnswer::Outcome::kDismissed:
      return {{},
              question.base + ", and the authentication for " + question.what + " was dismissed" + action};
    case PolkitAnswer::Outcome::kNotAuthorized:
      return {{}, question.base + ", and polkit did not authorize " + question.what + action};
    // The failure text is built after the switch. kAuthorized is listed for completeness: finish()
    // does not bring such an answer here.
    case PolkitAnswer::Outcome::kFailed:
    case PolkitAnswer::Outcome::kAuthorized:
      break;
  }
  return {{},
          question.base + "; authorization for " + question.what + action +
              " could not be checked, so it is refused: " + question.answer.error};
}

bool allows_interaction(GDBusMethodInvocation *invocation) {
  GDBusMessage *message = g_dbus_method_invocation_get_message(invocation);
  return message != nullptr &&
         (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
}

}  // namespace

// The state of one call between its asynchronous steps. Every pending callback holds a shared_ptr
// to it, so it lives until the last of them is gone.
struct Authorizer::Request {
  Kind kind = Kind::kChange;
  // A plain pointer: the request takes no reference of its own, so the invocation must stay alive
  // until the call is answered.
  GDBusMethodInvocation *invocation = nullptr;
  const char *method = "";
  std::vector<std::string> names;
  std::set<std::string> unchanged;
  // Set for every kind but kFilter, which sets readable instead; finish() must call the one that
  // fits the kind.
  Granted granted;
  Readable readable;
  // The policy and the cancellable as they were when the call began, so that set_policy() or
  // resume() in between does not alter a call under way.
  AccessPolicyPtr policy;
  GRef<GCancellable> stopping;
  CallerCredentials caller;
  std::string sender;
  bool interactive = false;
  std::vector<Question> questions;
  gsize unanswered = 0;
  // For kFilter: names allowed by the local rules, joined later by those polkit authorizes.
  std::set<std::string> readable_names;

  // "SetParameter of “x”", as the log names the call.
  std::string call_name() const {
    if (kind == Kind::kSynchronize || names.empty()) return method;
    // finish() cuts names down to those left out before it asks for this text, so the count is of
    // what was withheld, not of what was requested.
    if (kind == Kind::kFilter && names.size() > 1)
      return std::string(method) + " of " + std::to_string(names.size()) + " read-protected parameters";
    return std::string(method) + " of " + quoted(names.front());
  }
};

Authorizer::Authorizer(AccessPolicyPtr policy)
    : policy_(std::move(policy)), stopping_(adopt_ref(g_cancellable_new())) {}

// Callbacks hold a plain this. Cancelling makes a late one throw at its check of the cancellable,
// before it reaches a member of the destroyed object.
Authorizer::~Authorizer() { stop(); }

void Authorizer::set_policy(AccessPolicyPtr policy) { policy_ = std::move(policy); }

void Authorizer::stop() { g_cancellable_cancel(stopping_.get()); }

void Authorizer::resume() {
  // A cancelled GCancellable stays so, hence a new one for new calls. Calls from before stop()
  // keep the old one and still fail. Without a preceding stop() nothing happens, so no live call
  // loses its link to stopping_.
  if (g_cancellable_is_cancelled(stopping_.get())) stopping_ = adopt_ref(g_cancellable_new());
}

bool Authorizer::readable_by_everyone(std::string_view name) const {
  const ParameterRule *rule = policy_->rules.match(name);
  return rule == nullptr || rule->readers == Readers::kEveryone;
}

// False also covers a name that polkit might still grant, so it does not mean that
// authorize_read() would refuse.
bool Authorizer::readable_without_polkit(const CallerCredentials &caller, const std::string &name) const {
  return read_verdict(*policy_, caller, name).is == Verdict::Is::kAllowed;
}

// Applies no rule: @then runs for any caller whose credentials are found. A failure is answered
// but, unlike in start(), not logged.
void Authorizer::identify(GDBusMethodInvocation *invocation, Granted then) {
  // The reference keeps the invocation alive until the lookup calls back.
  GRef<GDBusMethodInvocation> held(invocation);
  identities_.lookup(invocation, stopping_.get(),
                     [held, stopping = stopping_, then = std::move(then)](
                         std::optional<CallerCredentials> caller, const std::string &why) {
                       answer_or_fail(held.get(), [&] {
                         // Tested before @caller, so a call caught by stop() hears that the
                         // service is stopping even when the lookup failed as well.
                         if (g_cancellable_is_cancelled(stopping.get()))
                           throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
                         if (!caller)
                           throw DBusError(G_DBUS_ERROR_ACCESS_DENIED,
                                           "Could not identify the caller: " + why);
                         then(*caller);
                       });
                     });
}

// Judges the lock alone, without a caller and without regard to whether the value would change.
std::optional<std::string> Authorizer::lock_refusal(std::string_view name) const {
  const ParameterRule *rule = policy_->rules.match(name);
  if (rule == nullptr || !rule->locked) return std::nullopt;
  return locked_text(name, *rule);
}

// All or nothing: one refused name fails the whole call. @unchanged lists those of @names whose
// value stays the same. With no names there is nothing to refuse, and @then runs once the caller
// is identified.
void Authorizer::authorize_change(GDBusMethodInvocation *invocation, const char *method,
                                  std::vector<std::string> names, std::set<std::string> unchanged,
                                  Granted then) {
  auto request = std::make_shared<Request>();
  request->kind = Kind::kChange;
  request->invocation = invocation;
  request->method = method;
  request->names = std::move(names);
  request->unchanged = std::move(unchanged);
  request->granted = std::move(then);
  start(std::move(request));
}

// names stays empty, so the log shows the method alone.
void Authorizer::authorize_synchronize(GDBusMethodInvocation *invocation, const char *method, Granted then) {
  auto request = std::make_shared<Request>();
  request->kind = Kind::kSynchronize;
  request->invocation = invocation;
  request->method = method;
  request->granted = std::move(then);
  start(std::move(request));
}

// decide() takes names.front(), so a read request must carry exactly this one name.
void Authorizer::authorize_read(GDBusMethodInvocation *invocation, const char *method, std::string name,
                                Granted then) {
  auto request = std::make_shared<Request>();
  request->kind = Kind::kRead;
  request->invocation = invocation;
  request->method = method;
  request->names.push_back(std::move(name));
  request->granted = std::move(then);
  start(std::move(request));
}

void Authorizer::filter_readable(GDBusMethodInvocation *invocation, const char *method,
                                 std::vector<std::string> names, Readable then) {
  auto request = std::make_shared<Request>();
  request->kind = Kind::kFilter;
  request->invocation = invocation;
  request->method = method;
  request->names = std::move(names);
  request->readable = std::move(then);
  start(std::move(request));
}

void Authorizer::start(std::shared_ptr<Request> request) {
  // Taken now and not when the lookup returns, so that the whole call is judged by one policy.
  request->policy = policy_;
  request->stopping = stopping_;
  const gchar *sender = g_dbus_method_invocation_get_sender(request->invocation);
  // The sender is null on a peer-to-peer connection; the empty string then tells ask_polkit() that
  // there is no bus name.
  if (sender != nullptr) request->sender = sender;
  // A listing asks polkit once per name: it must never prompt once per
  // name.
  request->interactive = request->kind != Kind::kFilter && allows_interaction(request->invocation);
  identities_.lookup(request->invocation, stopping_.get(),
                     [this, request](std::optional<CallerCredentials> caller, const std::string &why) {
                       answer_or_fail(request->invocation, [&] {
                         if (g_cancellable_is_cancelled(request->stopping.get()))
                           throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
                         if (!caller) {
                           // Written out here because refuse() reports a uid and a pid, and
                           // neither is known for this caller.
                           RefusalRecord record;
                           record.message = "Refused " + request->call_name() +
                                            ": could not identify the caller (" + why + ")";
                           record.method = request->method;
                           if (!request->names.empty()) record.parameter = request->names.front();
                           record.sender = request->sender;
                           record.reason = "Could not identify the caller: " + why;
                           log_.record(record);
                           throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, record.reason);
                         }
                         request->caller = std::move(*caller);
                         decide(request);
                       });
                     });
}

void Authorizer::decide(const std::shared_ptr<Request> &request) {
  const AccessPolicy &policy = *request->policy;
  const CallerCredentials &caller = request->caller;
  switch (request->kind) {
    case Kind::kChange:
      for (const auto &name : request->names) {
        Verdict verdict = change_verdict(policy, caller, name, request->unchanged.count(name) != 0);
        // refuse() throws, so a local refusal of any name ends the call before polkit is asked
        // about the others: questions are only collected here and put after the loop.
        if (verdict.is == Verdict::Is::kRefused) refuse(*request, name, {}, verdict.text);
        if (verdict.is == Verdict::Is::kAskPolkit)
          request->questions.push_back(
              {name, kActionSetParameter, "changing " + quoted(name), verdict.text, {}});
      }
      break;
    case Kind::kSynchronize: {
      Verdict verdict = synchronize_verdict(policy, caller);
      if (verdict.is == Verdict::Is::kRefused) refuse(*request, {}, {}, verdict.text);
      if (verdict.is == Verdict::Is::kAskPolkit)
        request->questions.push_back(
            {{}, kActionSynchronize, "synchronising the parameters", verdict.text, {}});
      break;
    }
    case Kind::kRead: {
      const std::string &name = request->names.front();
      Verdict verdict = read_verdict(policy, caller, name);
      if (verdict.is == Verdict::Is::kRefused) refuse(*request, name, {}, verdict.text);
      if (verdict.is == Verdict::Is::kAskPolkit)
        request->questions.push_back(
            {name, kActionReadProtected, "reading " + quoted(name), verdict.text, {}});
      break;
    }
    case Kind::kFilter:
      for (const auto &name : request->names) {
        // A refused name is simply not inserted. The same goes for a name that needs polkit once
        // kMaxPolkitReads questions are queued, while locally allowed names after it still get in.
        Verdict verdict = read_verdict(policy, caller, name);
        if (verdict.is == Verdict::Is::kAllowed)
          request->readable_names.insert(name);
        else if (verdict.is == Verdict::Is::kAskPolkit && request->questions.size() < kMaxPolkitReads)
          request->questions.push_back(
              {name, kActionReadProtected, "reading " + quoted(name), verdict.text, {}});
      }
      break;
  }
  if (request->questions.empty()) {
    finish(request);
    return;
  }
  ask_polkit(request);
}

void Authorizer::ask_polkit(const std::shared_ptr<Request> &request) {
  GDBusConnection *connection = g_dbus_method_invocation_get_connection(request->invocation);
  // Set to the full count before the loop, because an answer can arrive inside it. With three
  // questions on a peer-to-peer connection it goes 3, 2, 1, 0 and finish() runs once, in the last
  // round; counting up as questions are sent would reach 0 after the first.
  request->unanswered = request->questions.size();
  for (gsize i = 0; i < request->questions.size(); i++) {
    auto answered = [this, request, i](const PolkitAnswer &answer) {
      // Answers may come in any order; the index captured by value puts each with its question.
      request->questions[i].answer = answer;
      if (--request->unanswered > 0) return;
      answer_or_fail(request->invocation, [&] {
        if (g_cancellable_is_cancelled(request->stopping.get()))
          throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
        finish(request);
      });
    };
    if (request->sender.empty() || g_dbus_connection_get_unique_name(connection) == nullptr) {
      // A peer-to-peer connection: polkit has no bus name to look at.
      answered({PolkitAnswer::Outcome::kFailed, "the caller has no unique bus name"});
      continue;
    }
    const Question &question = request->questions[i];
    check_authorization(connection,
                        {request->sender, question.action, question.parameter, request->interactive},
                        request->stopping.get(), answered);
  }
}

void Authorizer::finish(const std::shared_ptr<Request> &request) {
  bool asked = false;
  // Goes by the order of the questions, not of the answers, so the error names the first parameter
  // in the call that was not authorized.
  for (const auto &question : request->questions) {
    asked = true;
    if (question.answer.outcome == PolkitAnswer::Outcome::kAuthorized) {
      if (request->kind == Kind::kFilter) request->readable_names.insert(question.parameter);
      continue;
    }
    // A failed or denied question only keeps the name out of the listing.
    if (request->kind == Kind::kFilter) continue;
    auto [error_name, text] = polkit_refusal(question, request->interactive);
    refuse(*request, question.parameter, error_name, text);
  }
  if (request->kind == Kind::kFilter) {
    // Compares a set with a list, so the sizes agree on a complete result only when the names are
    // distinct.
    if (request->readable_names.size() < request->names.size()) {
      std::vector<std::string> left_out;
      for (const auto &name : request->names)
        if (request->readable_names.count(name) == 0) left_out.push_back(name);
      request->names = std::move(left_out);
      RefusalRecord record;
      record.message = "Left out " + request->call_name() + " for uid " + std::to_string(request->caller.uid);
      record.uid = request->caller.uid;
      record.pid = request->caller.pid;
      record.method = request->method;
      // A single name is recorded as such; for several the message gives just their number.
      if (request->names.size() == 1) record.parameter = request->names.front();
      record.sender = request->sender;
      record.reason = "read-protected";
      log_.record(record);
    }
    // A listing is answered even when the set is empty.
    request->readable(request->readable_names);
    return;
  }
  // Whoever polkit was asked about must still be there: a caller that left
  // meanwhile changes nothing.
  if (asked && request->kind != Kind::kRead) {
    GDBusConnection *connection = g_dbus_method_invocation_get_connection(request->invocation);
    // One more asynchronous step, so the service may have stopped meanwhile and the callback
    // checks again before it grants anything.
    check_still_connected(
        connection, request->sender, request->stopping.get(), [this, request](bool connected) {
          answer_or_fail(request->invocation, [&] {
            if (g_cancellable_is_cancelled(request->stopping.get()))
              throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
            if (!connected)
              refuse(*request, request->names.empty() ? std::string() : request->names.front(), {},
                     "The caller left the bus before its call was authorized; nothing was changed");
            request->granted(request->caller);
          });
        });
    return;
  }
  // Reached directly when the local rules settled the call, and for reads even after polkit was
  // asked, since a read for a departed caller changes nothing.
  request->granted(request->caller);
}

// @then gets null when there was nothing to filter, which is not the same as a pointer to an empty
// set: that means none of the protected names may be read.
void Authorizer::filter_protected(GDBusMethodInvocation *invocation, const char *method,
                                  std::vector<std::string> protected_names, Visible then) {
  if (protected_names.empty()) {
    // Runs at once, before this method returns and without identifying the caller.
    then(nullptr);
    return;
  }
  // The set belongs to the request, so @then must copy what it wants to keep beyond its own run.
  filter_readable(invocation, method, std::move(protected_names),
                  [then = std::move(then)](const std::set<std::string> &readable) { then(&readable); });
}

// Needs an identified caller and must run inside answer_or_fail(), which surrounds every path to
// it. decide() and finish() rely on its not returning: code after a call to it assumes that the
// check passed.
[[noreturn]] void Authorizer::refuse(const Request &request, const std::string &parameter,
                                     const std::string &error_name, const std::string &text) {
  RefusalRecord record;
  record.message = "Refused " + std::string(request.method) +
                   (parameter.empty() ? std::string() : " of " + quoted(parameter)) + " from uid " +
                   std::to_string(request.caller.uid);
  record.uid = request.caller.uid;
  record.pid = request.caller.pid;
  record.method = request.method;
  record.parameter = parameter;
  record.sender = request.sender;
  record.reason = text;
  // Logged before the throw, so the record exists whatever becomes of the reply.
  log_.record(record);
  if (error_name.empty()) throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, text);
  throw DBusError(error_name, text);
}

}  // namespace kelvane::service
