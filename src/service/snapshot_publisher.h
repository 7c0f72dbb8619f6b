// kelvaned's side of the shared snapshot: the public parameters published
// in the one commit path, before the reply, and the file rebuilt when the
// read rules change. Only names that everyone may read ever reach it.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access_rules.h"
#include "authorizer.h"
#include "parameter_store.h"
#include "snapshot_writer.h"

namespace kelvane::service {

struct SnapshotSettings {
  // Empty: no snapshot.
  std::string path;
  // Whether the read-protected rules' patterns go into the file, so that a
  // reader can answer "unknown parameter" itself.
  bool publish_patterns = true;
};

class SnapshotPublisher {
 public:
  // Creates the directory if need be and publishes every public parameter
  // of @store, in the thread-default main context. Throws
  // snapshot::SnapshotError. @store and @authorizer must outlive it.
  SnapshotPublisher(SnapshotSettings settings, const ParameterStore &store, const Authorizer &authorizer);
  ~SnapshotPublisher();
  SnapshotPublisher(const SnapshotPublisher &) = delete;
  SnapshotPublisher &operator=(const SnapshotPublisher &) = delete;

  // Publishes the effective values of @names (those that changed, in
  // order) as one commit. A failure to publish logs a warning and takes
  // the snapshot down, so that readers ask the service.
  void publish(const std::vector<std::string> &names);
  // After the authorizer took new rules: rebuilds the file, retiring every
  // older generation, when they change which names everyone may read.
  void rules_changed();
  // Wakes the readers waiting for a change: once per main-loop iteration.
  void wake();
  // Retires and removes the file.
  void stop();

  const std::string &path() const { return settings_.path; }

 private:
  using RuleKey = std::vector<std::pair<std::string, bool>>;
  static RuleKey rule_key(const RuleSet &rules);
  std::vector<snapshot::ProtectedPattern> patterns() const;
  snapshot::EntrySource entries() const;
  void maybe_compact();
  void fail(const char *what, const std::exception &error);

  SnapshotSettings settings_;
  const ParameterStore &store_;
  const Authorizer &authorizer_;
  RuleKey rules_;
  std::unique_ptr<snapshot::SnapshotWriter> writer_;
  GMainContext *context_;
  // Expires with the publisher, so that a compaction's hand-over queued by
  // the worker never reaches one that is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Settles the snapshot of a service that ended without doing it: retires
// the file at @path and removes it. Returns whether there was one.
bool retire_snapshot(const std::string &path);

}  // namespace kelvane::service
