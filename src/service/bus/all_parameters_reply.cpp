#include "all_parameters_reply.h"

#include <array>
#include <string_view>
#include <utility>

#include "string_tuples.h"

namespace kelvane::service {
namespace {

constexpr gsize align(gsize offset, gsize alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

// Where a {ss} entry ends, counted from its start on an 8-byte boundary:
// the name's length, bytes and NUL, padding to 4, the value's length,
// bytes and NUL. The D-Bus marshalling rules fix each entry's size by its
// two lengths alone, since every entry starts 8-aligned.
constexpr gsize entry_end(gsize name_length, gsize value_length) {
  return align(4 + name_length + 1, 4) + 4 + value_length + 1;
}

constexpr gsize padded_entry(gsize name_length, gsize value_length) {
  return align(entry_end(name_length, value_length), 8);
}

// The array's length, padded to the first entry's 8-byte boundary: what
// the body takes with no entry at all.
constexpr gsize kEmptyBody = 8;

}  // namespace

AllParametersReply::AllParametersReply(const ParameterStore &store, IsProtected is_protected)
    : store_(store), is_protected_(std::move(is_protected)) {
  recount();
}

void AllParametersReply::recount() {
  count_ = 0;
  padded_entries_ = 0;
  last_.reset();
  protected_.clear();
  StoreText last;
  store_.for_each([&](const StoreText &name, const StoreText &value) {
    count_++;
    padded_entries_ += padded_entry(name.size(), value.size());
    if (is_protected_(name)) protected_.insert(protected_.end(), name.str());
    last = name;
  });
  if (count_ != 0) last_ = last.str();
  generation_++;
  kept_ = nullptr;
}

AllParametersReply::Lengths AllParametersReply::lengths(const std::vector<std::string> &names) const {
  Lengths lengths;
  for (const std::string &name : names) {
    const FoundValue value = store_.find(name);
    lengths[name] = value ? std::optional<gsize>(value->size()) : std::nullopt;
  }
  return lengths;
}

void AllParametersReply::changed(const std::vector<std::string> &names, const Lengths &before) {
  if (names.empty()) return;
  for (const std::string &name : names) {
    auto was = before.find(name);
    const std::optional<gsize> old_length = was != before.end() ? was->second : std::nullopt;
    const FoundValue value = store_.find(name);
    if (old_length) {
      count_--;
      padded_entries_ -= padded_entry(name.size(), *old_length);
    }
    if (value) {
      count_++;
      padded_entries_ += padded_entry(name.size(), value->size());
      if (last_ && name > *last_) last_ = name;
      if (is_protected_(name))
        protected_.insert(name);
      else
        protected_.erase(name);
    } else {
      protected_.erase(name);
      if (last_ && name == *last_) last_.reset();
    }
  }
  generation_++;
  kept_ = nullptr;
}

std::optional<std::string> AllParametersReply::last_visible(const std::set<std::string> &hidden) const {
  if (count_ == 0) return std::nullopt;
  if (!last_) {
    StoreText last;
    store_.for_each([&](const StoreText &name, const StoreText &) { last = name; });
    last_ = last.str();
  }
  if (hidden.count(*last_) == 0) return last_;
  // The greatest name is hidden from this caller: rare enough (the last
  // name in order read-protected) for a walk.
  std::optional<StoreText> last;
  store_.for_each([&](const StoreText &name, const StoreText &) {
    if (hidden.count(name.str()) == 0) last = name;
  });
  return last ? std::optional<std::string>(last->str()) : std::nullopt;
}

gsize AllParametersReply::body_size(const std::set<std::string> &hidden) const {
  gsize padded = padded_entries_;
  for (const std::string &name : hidden)
    if (const FoundValue value = store_.find(name)) padded -= padded_entry(name.size(), value->size());
  const std::optional<std::string> last = last_visible(hidden);
  if (!last) return kEmptyBody;
  const gsize last_length = store_.find(*last)->size();
  return kEmptyBody + padded - padded_entry(last->size(), last_length) + entry_end(last->size(), last_length);
}

GRef<GVariant> AllParametersReply::body(const std::set<std::string> &hidden) {
  if (kept_ && kept_generation_ == generation_ && kept_hidden_ == hidden) return kept_;
  kept_ = nullptr;
  kept_ = serialise_string_tuples<2>(G_VARIANT_TYPE("(a{ss})"), [&](auto &&add) {
    store_.for_each([&](const StoreText &name, const StoreText &value) {
      if (hidden.empty() || hidden.count(name.str()) == 0) add(std::array<std::string_view, 2>{name, value});
    });
  });
  kept_generation_ = generation_;
  kept_hidden_ = hidden;
  return kept_;
}

}  // namespace kelvane::service
