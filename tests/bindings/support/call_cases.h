// Calls as data, so that tables of cases can name the method and the
// arguments of each case.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "calls.h"

namespace kelvane::test {

using Call = std::function<Outcome(PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable)>;

inline Call get_parameter(const char *name) {
  return [name](PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
    return call_get_parameter(proxy, name, mode, cancellable);
  };
}

// The vector is NULL-terminated here.
inline Call get_parameters(std::vector<const char *> names) {
  names.push_back(nullptr);
  return [names](PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
    return call_get_parameters(proxy, names.data(), mode, cancellable);
  };
}

inline Call get_parameters_null() {
  return [](PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
    return call_get_parameters(proxy, nullptr, mode, cancellable);
  };
}

inline Call set_parameter(const char *name, const char *value) {
  return [name, value](PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
    return call_set_parameter(proxy, name, value, mode, cancellable);
  };
}

inline Call synch_parameters() {
  return [](PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
    return call_synch_parameters(proxy, mode, cancellable);
  };
}

// Names a case of a table crossed with the proxy kinds and the modes.
template <typename Case>
std::string case_name(const testing::TestParamInfo<std::tuple<ProxyKind, Mode, Case>> &info) {
  return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" + mode_name(std::get<1>(info.param)) +
         "_" + std::get<2>(info.param).label;
}

inline auto all_proxies_and_modes() {
  return testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                          testing::Values(Mode::kAsync, Mode::kSync));
}

}  // namespace kelvane::test
