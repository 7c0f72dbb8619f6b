// The stored parameters in memory: names and values packed into the text of
// blocks of a few hundred entries or a few hundred KiB each, sorted by name. A snapshot shares
// the blocks, and a change copies only a block that a snapshot still holds,
// so that a writer in another thread serialises a consistent store while
// this one keeps changing.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::service {

// A name or value held by the store, NUL-terminated: valid until the next
// change of the store it came from.
class StoreText : public std::string_view {
 public:
  StoreText() = default;
  explicit StoreText(std::string_view text) : std::string_view(text) {}
  const char *c_str() const { return data(); }
  std::string str() const { return std::string(*this); }
};

// What a look-up finds: used like a pointer to the value, null when there
// is none.
class FoundValue {
 public:
  FoundValue() = default;
  explicit FoundValue(StoreText value) : value_(value), found_(true) {}
  explicit operator bool() const { return found_; }
  const StoreText &operator*() const { return value_; }
  const StoreText *operator->() const { return &value_; }
  friend bool operator==(const FoundValue &found, std::nullptr_t) { return !found.found_; }

 private:
  StoreText value_;
  bool found_ = false;
};

struct TableEntry {
  // Where "name\0value\0" starts in the block's text.
  guint64 offset;
  guint32 value_size;
  guint16 name_size;
};

struct TableBlock {
  std::vector<TableEntry> entries;
  std::string text;
  // Bytes of the text that no entry refers to any more.
  gsize garbage = 0;

  StoreText name(gsize i) const { return StoreText({text.data() + entries[i].offset, entries[i].name_size}); }
  StoreText value(gsize i) const {
    const TableEntry &e = entries[i];
    return StoreText({text.data() + e.offset + e.name_size + 1, e.value_size});
  }
  // The first entry whose name is not less than @name.
  gsize lower_bound(std::string_view name) const;
  void append(std::string_view name, std::string_view value);
};

using TableBlocks = std::vector<std::shared_ptr<const TableBlock>>;

// Calls @visit(name, value) for every entry of @blocks in name order.
template <typename Visit>
void for_each_entry(const TableBlocks &blocks, Visit &&visit) {
  for (const auto &block : blocks)
    for (gsize i = 0; i < block->entries.size(); i++) visit(block->name(i), block->value(i));
}

class ParameterTable {
 public:
  // The live bytes past which a block is split (a block of one entry may
  // hold more): a change made while a snapshot shares the block copies no
  // more than this, whatever the store holds.
  static constexpr gsize kMaxBlockBytes = gsize{256} * 1024;

  // A position in name order.
  class Cursor {
   public:
    bool valid() const { return blocks_ != nullptr && block_ < blocks_->size(); }
    StoreText name() const { return (*blocks_)[block_]->name(index_); }
    StoreText value() const { return (*blocks_)[block_]->value(index_); }
    void next();

   private:
    friend class ParameterTable;
    const TableBlocks *blocks_ = nullptr;
    gsize block_ = 0;
    gsize index_ = 0;
  };

  gsize size() const { return size_; }
  // The names' and values' bytes.
  gsize payload() const { return payload_; }

  FoundValue find(std::string_view name) const;
  // Returns whether anything changed: setting the value a name already has
  // changes nothing.
  bool set(std::string_view name, std::string_view value);
  bool erase(std::string_view name);

  Cursor begin() const { return seek({}); }
  // The first entry whose name is not less than @name.
  Cursor seek(std::string_view name) const;

  // Shares the blocks as they are now; later changes do not reach them.
  const TableBlocks &blocks() const { return blocks_; }

  // Takes entries as a file lists them. Names must pass the name rules;
  // finish() returns false, taking nothing, when a name appears twice.
  class Loader {
   public:
    // @estimate: an upper bound of the bytes of the entries to come.
    explicit Loader(gsize estimate);
    // The value is unescaped by @fill into the string it is given; a false
    // return from @fill is returned.
    template <typename Fill>
    bool add(std::string_view name, Fill &&fill);
    bool finish(ParameterTable &table);

   private:
    std::shared_ptr<TableBlock> staging_;
    bool sorted_ = true;
  };

 private:
  // The block where @name is or would go.
  gsize block_for(std::string_view name) const;
  TableBlock &writable(gsize block);
  void split_if_full(gsize block);

  std::vector<std::shared_ptr<const TableBlock>> blocks_;
  gsize size_ = 0;
  gsize payload_ = 0;
};

template <typename Fill>
bool ParameterTable::Loader::add(std::string_view name, Fill &&fill) {
  TableBlock &block = *staging_;
  const gsize offset = block.text.size();
  if (sorted_ && !block.entries.empty() && !(block.name(block.entries.size() - 1) < name)) sorted_ = false;
  block.text.append(name);
  block.text.push_back('\0');
  const gsize value_start = block.text.size();
  if (!fill(block.text)) {
    block.text.resize(offset);
    return false;
  }
  const gsize value_size = block.text.size() - value_start;
  block.text.push_back('\0');
  block.entries.push_back({offset, static_cast<guint32>(value_size), static_cast<guint16>(name.size())});
  return true;
}

}  // namespace kelvane::service
