// SIGHUP's work: the configuration and the defaults read again, what
// changed told in the log, and the new settings applied to the service.
#pragma once

#include <string>

#include "config.h"
#include "kelvane_interface.h"
#include "options.h"
#include "store.h"

namespace kelvane::service {

// What a reload from @before to @after changed, in words for the log: the
// settings that differ and the names, never the values, of the defaults
// added, changed or removed.
std::string describe_changes(const Config &before, const Config &after, const ParameterMap &old_defaults,
                             const ParameterMap &new_defaults);

// Re-reads the configuration and the defaults and applies them to
// @service, which serves @store; @running becomes the new configuration.
// Anything that fails to load leaves the running configuration as it is:
// throws ConfigError or StoreError before changing anything.
void reload(const Options &options, Config &running, ParameterStore &store, ParameterService &service);

}  // namespace kelvane::service
