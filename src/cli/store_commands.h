// The commands of kelvanectl that build on kelvaned's own interface,
// com.zolt.PolicyKitKelvane.Store1, called through sd-bus: unset, list
// --origin, dump, load, watch and wait. Each returns the text for standard
// output (watch writes as it goes) and throws Failure or UsageError.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deadline.h"
#include "options.h"
#include "output.h"
#include "sd_bus_ptr.h"
#include "service_connection.h"

namespace kelvane::cli {

// Store1 of the service that the options name.
class StoreClient {
 public:
  explicit StoreClient(const ServiceLink &service) : service_(service) {}

  // One atomic change. Throws Failure.
  void apply(const std::map<std::string, std::string> &set, const std::set<std::string> &reset) const;
  // Sorted by name. Throws Failure.
  std::vector<ListedParameter> list(const std::string &prefix) const;

  // Calls @on_changed with the names of every Changed from the service,
  // as the connection's messages are dispatched (bus_source.h), until the
  // client goes. The bus holds the subscription when this returns.
  // @on_changed must not throw.
  void subscribe(std::function<void(const std::vector<std::string> &)> on_changed);

  ~StoreClient() = default;
  StoreClient(const StoreClient &) = delete;
  StoreClient &operator=(const StoreClient &) = delete;

 private:
  static int on_signal(sd_bus_message *message, void *self, sd_bus_error *) noexcept;
  const ServiceLink &service_;
  std::function<void(const std::vector<std::string> &)> on_changed_;
  SdBusPtr<sd_bus_slot> subscription_;
};

std::string run_unset(const StoreClient &store, const std::vector<std::string> &names);
// list PREFIX: the entries under @prefix alone, so that their size and
// not the whole store's bounds the reply. A service without Store1 (one
// named with --dest) is asked for everything instead.
std::string run_list_prefix(const StoreClient &store, const ServiceLink &service, const std::string &prefix,
                            bool json);
std::string run_list_origins(const StoreClient &store, const std::string &prefix, bool json);
std::string run_dump(const StoreClient &store, const std::string &prefix, bool all);
// How load treats the stored values that the file does not name.
enum class LoadReplace {
  kNone,       // they stay
  kPrefixes,   // those under the file's "# prefix:" lines go
  kEverything  // all of them go
};

// @text: the file's contents, already read. Throws UsageError for a
// replacing load that would remove more than the file stands for.
std::string run_load(const StoreClient &store, const std::string &text, LoadReplace replace);
// Reads FILE, or standard input for "-". Throws UsageError or Failure.
std::string read_load_input(const std::string &file);

// Runs until SIGINT, SIGTERM or the loss of the bus; @deadline is lifted
// once the first values are printed.
int run_watch(StoreClient &store, const ServiceLink &service, const Options &options,
              const std::vector<std::string> &prefixes, CommandDeadline &deadline);
// Returns once @name exists (with @value, when given); throws Failure with
// exit status 3 when --timeout runs out first. @started: when the command
// began, in g_get_monotonic_time()'s clock.
std::string run_wait(StoreClient &store, const ServiceLink &service, const Options &options,
                     const std::string &name, const std::optional<std::string> &value,
                     CommandDeadline &deadline, gint64 started);

}  // namespace kelvane::cli
