// The reply to Store1.List: name, value and origin of every parameter with
// a prefix, as the body (a(sss)).
//
// The body is written straight into its serialised form, one block of
// about the reply's size, since GVariantBuilder's tree of a few hundred
// bytes per entry would take several times that while it is built. Its
// size on the wire is counted first, so that a listing too large for the
// bus is refused without being built.
#pragma once

#include <glib.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "glib_ptr.h"
#include "store.h"

namespace kelvane::service {

class ListingReply {
 public:
  // @store must outlive the reply.
  explicit ListingReply(const ParameterStore &store) : store_(store) {}

  // The marshalled size of the body for the names with @prefix, leaving
  // out @hidden.
  gsize body_size(const std::string &prefix, const std::set<std::string> &hidden) const;
  // That body: the one kept, when it was built for the same prefix and
  // @hidden at the same @generation of the parameters, otherwise built
  // now and kept instead of it.
  GRef<GVariant> body(const std::string &prefix, const std::set<std::string> &hidden, guint64 generation);
  // Lets the kept body go once nobody waits for it.
  void drop() { kept_ = nullptr; }

 private:
  const ParameterStore &store_;
  GRef<GVariant> kept_;
  std::string kept_prefix_;
  std::set<std::string> kept_hidden_;
  guint64 kept_generation_ = 0;
};

}  // namespace kelvane::service
