/*
 * Gathers changed names and hands them to emit_ in one batch. The first changed() attaches an idle
 * source, and later ones only add names until on_idle() or a direct flush() ends the batch.
 */
#include "change_notifier.h"

namespace kelvane::service {

ChangeNotifier::ChangeNotifier(std::function<void(const std::vector<std::string> &)> emit,
                               std::function<void()> wake)
    : emit_(std::move(emit)), wake_(std::move(wake)) {}

ChangeNotifier::~ChangeNotifier() {
  // The source holds a bare this, so it must go too; names still pending are dropped unannounced.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void ChangeNotifier::changed(const std::vector<std::string> &names) {
  if (names.empty()) return;
  // The set filters repeats, the vector keeps first-seen order: {a, b} then {b, c} gives a, b, c.
  for (const auto &name : names)
    if (pending_names_.insert(name).second) pending_.push_back(name);
  if (source_ != nullptr) return;
  // An idle added while this iteration dispatches runs in the next one:
  // every call dispatched in this one is in it.
  source_ = g_idle_source_new();
  // At the default idle priority, steady bus traffic could hold the announcement back
  // indefinitely.
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, on_idle, this, nullptr);
  g_source_set_static_name(source_, "kelvaned: announce changes");
  g_source_attach(source_, g_main_context_get_thread_default());
}

void ChangeNotifier::flush() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  if (wake_) wake_();
  if (pending_.empty()) return;
  // Emptied before emit_ runs, so names reported from inside it start a new batch.
  std::vector<std::string> names = std::move(pending_);
  pending_.clear();
  pending_names_.clear();
  emit_(names);
}

gboolean ChangeNotifier::on_idle(gpointer data) {
  auto *self = static_cast<ChangeNotifier *>(data);
  g_source_unref(self->source_);
  self->source_ = nullptr;
  self->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
