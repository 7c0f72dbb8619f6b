/*
 * Keeps a snapshot file in step with the parameters that everyone may read. The constructor writes
 * the full set, publish() adds each batch of changes as one commit, and rules_changed() rebuilds
 * the file when readability changes. Names pass the authorizer on both the full and the
 * incremental path. writer_ doubles as the state: once a failure or stop() has cleared it, the
 * other calls do nothing. Compaction starts from publish() and is finished through the main
 * context taken at construction.
 */
#include "snapshot_publisher.h"

#include <sys/random.h>

#include <algorithm>

#include "name_rules.h"

namespace kelvane::service {

SnapshotPublisher::SnapshotPublisher(SnapshotSettings settings, const ParameterStore &store,
                                     const Authorizer &authorizer)
    : settings_(std::move(settings)),
      store_(store),
      authorizer_(authorizer),
      rules_(rule_key(authorizer.policy().rules)),
      context_(g_main_context_ref_thread_default()) {
  snapshot::prepare_directory(settings_.path);
  snapshot::WriterSettings writer_settings;
  writer_settings.path = settings_.path;
  writer_settings.patterns = patterns();
  writer_settings.publish_patterns = settings_.publish_patterns;
  guint64 instance = 0;
  // When the kernel gives fewer than the eight bytes asked for, or an error, the clock supplies
  // the instance id instead.
  if (getrandom(&instance, sizeof instance, 0) != sizeof instance) instance = g_get_real_time();
  writer_settings.instance_id = instance;
  writer_ = std::make_unique<snapshot::SnapshotWriter>(std::move(writer_settings), entries());
}

SnapshotPublisher::~SnapshotPublisher() {
  // alive_ goes first, so a hand-over still queued finds it expired. The context is released last,
  // as the compaction callback holds a bare pointer to it.
  alive_.reset();
  writer_.reset();
  g_main_context_unref(context_);
}

SnapshotPublisher::RuleKey SnapshotPublisher::rule_key(const RuleSet &rules) {
  RuleKey key;
  rules.for_each(
      [&](const ParameterRule &rule) { key.emplace_back(rule.pattern, rule.readers == Readers::kEveryone); });
  // Sorting makes the order of the rules irrelevant, and writers are left out of the key, so
  // changing only who may write causes no rebuild.
  std::sort(key.begin(), key.end());
  return key;
}

std::vector<snapshot::ProtectedPattern> SnapshotPublisher::patterns() const {
  std::vector<snapshot::ProtectedPattern> patterns;
  authorizer_.policy().rules.for_each([&](const ParameterRule &rule) {
    if (rule.readers == Readers::kEveryone) return;
    if (auto parsed = parse_rule_pattern(rule.pattern)) patterns.push_back({parsed->text, parsed->prefix});
  });
  return patterns;
}

snapshot::EntrySource SnapshotPublisher::entries() const {
  // The returned function reads the store and the rules when it is called, not when it is made,
  // and it holds this, so it must not outlive the publisher.
  return [this](const std::function<void(std::string_view, std::string_view)> &add) {
    store_.for_each([&](const StoreText &name, const StoreText &value) {
      if (authorizer_.readable_by_everyone(name)) add(name, value);
    });
  };
}

void SnapshotPublisher::fail(const char *what, const std::exception &error) {
  g_warning("The snapshot “%s” is withdrawn; readers ask the service: %s: %s", settings_.path.c_str(), what,
            error.what());
  // The cause is already logged, so a second failure while stopping is swallowed; the writer is
  // dropped either way.
  try {
    if (writer_) writer_->stop();
  } catch (const std::exception &) {
  }
  writer_.reset();
}

void SnapshotPublisher::publish(const std::vector<std::string> &names) {
  if (!writer_ || names.empty()) return;
  try {
    writer_->begin();
    for (const std::string &name : names) {
      // A protected name is skipped before the lookup, so neither its value nor its removal
      // reaches the file.
      if (!authorizer_.readable_by_everyone(name)) continue;
      const FoundValue value = store_.find(name);
      if (value)
        writer_->set(name, *value);
      else
        writer_->unset(name);
    }
    writer_->end();
    maybe_compact();
  } catch (const std::exception &error) {
    fail("cannot publish a change", error);
  }
}

void SnapshotPublisher::maybe_compact() {
  // One compaction runs at a time; a later publish() asks again if another is due.
  if (writer_->compacting() || !writer_->compaction_due()) return;
  // The worker hands back to this thread's main context; the hand-over
  // waits for nothing but the names changed meanwhile.
  struct HandOver {
    std::weak_ptr<int> alive;
    SnapshotPublisher *publisher;
  };
  // On the heap because it outlives this call; the destroy function passed to
  // g_main_context_invoke_full frees it, whether or not the publisher still exists.
  auto *hand_over = new HandOver{alive_, this};
  GMainContext *context = context_;
  writer_->start_compaction([hand_over, context] {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto *h = static_cast<HandOver *>(data);
          // alive must be tested before publisher is followed, as that pointer may dangle. The
          // writer may also have gone through fail() or stop() meanwhile.
          if (h->alive.lock() && h->publisher->writer_) {
            try {
              h->publisher->writer_->finish_compaction();
            } catch (const std::exception &error) {
              h->publisher->fail("cannot compact", error);
            }
          }
          return G_SOURCE_REMOVE;
        },
        hand_over, [](gpointer data) { delete static_cast<HandOver *>(data); });
  });
}

void SnapshotPublisher::rules_changed() {
  RuleKey next = rule_key(authorizer_.policy().rules);
  if (next == rules_) return;
  rules_ = std::move(next);
  if (!writer_) return;
  try {
    writer_->rebuild(patterns(), entries());
  } catch (const std::exception &error) {
    fail("cannot rebuild it for the new read rules", error);
  }
}

void SnapshotPublisher::wake() {
  if (writer_) writer_->wake();
}

void SnapshotPublisher::stop() {
  if (!writer_) return;
  try {
    writer_->stop();
  } catch (const std::exception &error) {
    g_warning("Could not withdraw the snapshot “%s”: %s", settings_.path.c_str(), error.what());
  }
  // Dropped even when stopping failed, so a second stop() or a late publish() returns at once.
  writer_.reset();
}

bool retire_snapshot(const std::string &path) { return snapshot::retire_snapshot_file(path); }

}  // namespace kelvane::service
