// The reply to GetParameters with no names: every parameter, as one a{ss}.
//
// Its exact marshalled size is followed change by change, so that a reply
// too large for the bus is refused without being built (at a million
// parameters building it takes seconds and hundreds of megabytes). The last
// body built is kept serialised until a parameter changes, so that asking
// again costs only its sending.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glib_ptr.h"
#include "store.h"

namespace kelvane::service {

class AllParametersReply {
 public:
  // Whether not everyone may read the parameter named so.
  using IsProtected = std::function<bool(std::string_view)>;
  // The lengths of some parameters' values, absent for a name with no
  // value, keyed by name.
  using Lengths = std::map<std::string, std::optional<gsize>>;

  // @store must outlive the reply; every change of its parameters is to be
  // reported through changed() or recount().
  AllParametersReply(const ParameterStore &store, IsProtected is_protected);

  // Counts everything again from the store: after a change of many names
  // at once (a reload of the defaults) or of which names are protected.
  void recount();
  // The lengths of @names' values now, for changed().
  Lengths lengths(const std::vector<std::string> &names) const;
  // The values of @names changed; @before holds their lengths() from
  // before the change.
  void changed(const std::vector<std::string> &names, const Lengths &before);

  // The parameters that not everyone may read.
  const std::set<std::string> &protected_names() const { return protected_; }

  // The marshalled size of the reply's body, the tuple (a{ss}), leaving
  // out @hidden (a part of protected_names()).
  gsize body_size(const std::set<std::string> &hidden) const;
  // That body: the one kept, when it was built for the same @hidden since
  // the last change, otherwise built now and kept instead of it.
  GRef<GVariant> body(const std::set<std::string> &hidden);
  // Lets the kept body go; the next body() builds it again.
  void drop() { kept_ = nullptr; }
  // Changes with every change of the parameters.
  guint64 generation() const { return generation_; }

 private:
  // The greatest name not in @hidden; nothing when every name is hidden.
  std::optional<std::string> last_visible(const std::set<std::string> &hidden) const;

  const ParameterStore &store_;
  IsProtected is_protected_;
  gsize count_ = 0;
  // The entries' sizes, each padded to the 8-byte boundary where the next
  // entry starts; the last entry of a reply has no such padding.
  gsize padded_entries_ = 0;
  // The greatest name; nothing while it is unknown (after its parameter
  // went), until it is looked for again.
  mutable std::optional<std::string> last_;
  std::set<std::string> protected_;
  // Counts the changes, so that the kept body is known to be current.
  guint64 generation_ = 0;
  GRef<GVariant> kept_;
  guint64 kept_generation_ = 0;
  std::set<std::string> kept_hidden_;
};

}  // namespace kelvane::service
