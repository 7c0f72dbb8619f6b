// The announcements of changes: the bus's Changed signal and the snapshot's
// futex wake, each at most once per main-loop iteration, naming every name
// changed in it in the order of the changes.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvane::service {

class ChangeNotifier {
 public:
  // @emit announces the names; @wake (nullable) wakes the snapshot's
  // readers. Both run from the thread-default main context.
  ChangeNotifier(std::function<void(const std::vector<std::string> &)> emit, std::function<void()> wake);
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier &) = delete;
  ChangeNotifier &operator=(const ChangeNotifier &) = delete;

  void changed(const std::vector<std::string> &names);
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Announces what is pending now: before the service stops.
  void flush();

 private:
  static gboolean on_idle(gpointer data);

  std::function<void(const std::vector<std::string> &)> emit_;
  std::function<void()> wake_;
  std::vector<std::string> pending_;
  std::unordered_set<std::string> pending_names_;
  GSource *source_ = nullptr;
};

}  // namespace kelvane::service
