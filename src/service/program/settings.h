// What kelvaned runs with: the configuration file under the command line,
// and the service's settings resolved from it, users and groups looked up.
#pragma once

#include <string>

#include "config.h"
#include "kelvane_interface.h"
#include "options.h"
#include "store.h"

namespace kelvane::service {

// The configuration file that @options names, or the default one.
std::string config_path(const Options &options);

// The file (when there is one) over the built-in defaults, the command line
// over both. An explicit --config must exist: a typo there must not go
// unnoticed. Throws ConfigError.
Config effective_config(const Options &options);

// The service's settings for @config. Writers that do not exist grant
// nothing and are warned about; they are no reason to stop, or a
// supervisor would restart the service over and over.
ServiceSettings settings_for(const Config &config);

// Warns about what in @store is over the limits of @config. Existing data
// is never refused: what is over a limit loads, and the administrator
// learns of it.
void warn_over_limits(const ParameterStore &store, const Config &config);

}  // namespace kelvane::service
