#include "store_table.h"

#include <algorithm>
#include <numeric>

namespace kelvane::service {
namespace {

// Entries per block when a block is made from a file, and the size at which
// a block that grows is split: a change then moves at most this many
// entries, and a snapshot shares size / kBlockEntries pointers.
constexpr gsize kBlockEntries = 512;
constexpr gsize kMaxBlockEntries = 2 * kBlockEntries;

gsize live_bytes(const TableBlock &block) { return block.text.size() - block.garbage; }

gsize record_size(const TableEntry &entry) { return gsize{entry.name_size} + entry.value_size + 2; }

// A block of the entries [@first, @last) of @from, in the order @order
// gives them, with a text of its own and no garbage.
std::shared_ptr<TableBlock> slice(const TableBlock &from, const guint32 *first, const guint32 *last) {
  auto block = std::make_shared<TableBlock>();
  gsize bytes = 0;
  for (const guint32 *i = first; i != last; i++) bytes += record_size(from.entries[*i]);
  block->text.reserve(bytes);
  block->entries.reserve(static_cast<gsize>(last - first));
  for (const guint32 *i = first; i != last; i++) block->append(from.name(*i), from.value(*i));
  return block;
}

}  // namespace

gsize TableBlock::lower_bound(std::string_view name) const {
  gsize low = 0;
  gsize high = entries.size();
  while (low < high) {
    const gsize middle = low + (high - low) / 2;
    if (this->name(middle) < name)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

void TableBlock::append(std::string_view name, std::string_view value) {
  const gsize offset = text.size();
  text.append(name);
  text.push_back('\0');
  text.append(value);
  text.push_back('\0');
  entries.push_back({offset, static_cast<guint32>(value.size()), static_cast<guint16>(name.size())});
}

void ParameterTable::Cursor::next() {
  if (++index_ < (*blocks_)[block_]->entries.size()) return;
  index_ = 0;
  block_++;
}

gsize ParameterTable::block_for(std::string_view name) const {
  // The first block whose last name is not less than @name; past the end,
  // the last block, where a new largest name goes.
  gsize low = 0;
  gsize high = blocks_.size();
  while (low < high) {
    const gsize middle = low + (high - low) / 2;
    const TableBlock &block = *blocks_[middle];
    if (block.name(block.entries.size() - 1) < name)
      low = middle + 1;
    else
      high = middle;
  }
  return std::min(low, blocks_.size() - 1);
}

ParameterTable::Cursor ParameterTable::seek(std::string_view name) const {
  Cursor cursor;
  cursor.blocks_ = &blocks_;
  if (blocks_.empty()) return cursor;
  cursor.block_ = block_for(name);
  cursor.index_ = blocks_[cursor.block_]->lower_bound(name);
  if (cursor.index_ == blocks_[cursor.block_]->entries.size()) {
    cursor.index_ = 0;
    cursor.block_++;
  }
  return cursor;
}

FoundValue ParameterTable::find(std::string_view name) const {
  if (blocks_.empty()) return {};
  const TableBlock &block = *blocks_[block_for(name)];
  const gsize i = block.lower_bound(name);
  if (i == block.entries.size() || block.name(i) != name) return {};
  return FoundValue(block.value(i));
}

TableBlock &ParameterTable::writable(gsize index) {
  // Only this thread makes copies of the pointers, so a count of one
  // cannot grow behind its back; a snapshot let go of meanwhile at worst
  // costs a needless copy.
  auto &block = const_cast<TableBlock &>(*blocks_[index]);
  // A copy for the writer, while a snapshot keeps the block, takes the live
  // entries only; and values replaced over and over must not make the text
  // grow for ever.
  if (blocks_[index].use_count() != 1 || (block.garbage > block.text.size() / 2 && block.garbage > 4096)) {
    std::vector<guint32> order(block.entries.size());
    std::iota(order.begin(), order.end(), 0);
    blocks_[index] = slice(block, order.data(), order.data() + order.size());
    return const_cast<TableBlock &>(*blocks_[index]);
  }
  return block;
}

void ParameterTable::split_if_full(gsize index) {
  const TableBlock &block = *blocks_[index];
  const gsize count = block.entries.size();
  if (count < 2 || (count <= kMaxBlockEntries && live_bytes(block) <= kMaxBlockBytes)) return;
  std::vector<guint32> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Too many entries: halves by count. Too many bytes: halves by bytes, so
  // that a block of large values does not keep them all.
  gsize half = count / 2;
  if (count <= kMaxBlockEntries) {
    const gsize target = live_bytes(block) / 2;
    gsize bytes = 0;
    half = 0;
    while (half < count - 1 && bytes < target) bytes += record_size(block.entries[half++]);
    half = std::max<gsize>(half, 1);
  }
  auto low = slice(block, order.data(), order.data() + half);
  auto high = slice(block, order.data() + half, order.data() + order.size());
  blocks_[index] = std::move(low);
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(high));
}

bool ParameterTable::set(std::string_view name, std::string_view value) {
  if (blocks_.empty()) {
    // No block is ever left empty: the first name makes the first one.
    auto block = std::make_shared<TableBlock>();
    block->append(name, value);
    blocks_.push_back(std::move(block));
    size_ = 1;
    payload_ = name.size() + value.size();
    return true;
  }
  const gsize index = block_for(name);
  {
    const TableBlock &current = *blocks_[index];
    const gsize i = current.lower_bound(name);
    if (i < current.entries.size() && current.name(i) == name && current.value(i) == value) return false;
  }
  TableBlock &block = writable(index);
  const gsize i = block.lower_bound(name);
  if (i < block.entries.size() && block.name(i) == name) {
    TableEntry &entry = block.entries[i];
    payload_ = payload_ - entry.value_size + value.size();
    if (value.size() <= entry.value_size) {
      char *start = block.text.data() + entry.offset + entry.name_size + 1;
      std::copy(value.begin(), value.end(), start);
      start[value.size()] = '\0';
      block.garbage += entry.value_size - value.size();
      entry.value_size = static_cast<guint32>(value.size());
      return true;
    }
    block.garbage += record_size(entry);
    const gsize offset = block.text.size();
    block.text.append(name);
    block.text.push_back('\0');
    block.text.append(value);
    block.text.push_back('\0');
    entry.offset = offset;
    entry.value_size = static_cast<guint32>(value.size());
    split_if_full(index);
    return true;
  }
  block.append(name, value);
  // append() put the entry last; move it to its place.
  std::rotate(block.entries.begin() + static_cast<std::ptrdiff_t>(i), block.entries.end() - 1,
              block.entries.end());
  size_++;
  payload_ += name.size() + value.size();
  split_if_full(index);
  return true;
}

bool ParameterTable::erase(std::string_view name) {
  if (blocks_.empty()) return false;
  const gsize index = block_for(name);
  {
    const TableBlock &current = *blocks_[index];
    const gsize i = current.lower_bound(name);
    if (i == current.entries.size() || current.name(i) != name) return false;
  }
  TableBlock &block = writable(index);
  const gsize i = block.lower_bound(name);
  payload_ -= name.size() + block.entries[i].value_size;
  block.garbage += record_size(block.entries[i]);
  block.entries.erase(block.entries.begin() + static_cast<std::ptrdiff_t>(i));
  size_--;
  if (block.entries.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

ParameterTable::Loader::Loader(gsize estimate) : staging_(std::make_shared<TableBlock>()) {
  staging_->text.reserve(estimate);
}

bool ParameterTable::Loader::finish(ParameterTable &table) {
  const TableBlock &staging = *staging_;
  std::vector<guint32> order(staging.entries.size());
  std::iota(order.begin(), order.end(), 0);
  // A file this service wrote is in name order already.
  if (!sorted_)
    std::sort(order.begin(), order.end(),
              [&](guint32 a, guint32 b) { return staging.name(a) < staging.name(b); });
  for (gsize i = 1; i < order.size(); i++)
    if (staging.name(order[i - 1]) == staging.name(order[i])) return false;
  ParameterTable loaded;
  for (gsize first = 0; first < order.size();) {
    gsize last = first;
    gsize bytes = 0;
    while (last < order.size() && last - first < kBlockEntries &&
           (last == first || bytes + record_size(staging.entries[order[last]]) <= kMaxBlockBytes / 2))
      bytes += record_size(staging.entries[order[last++]]);
    loaded.blocks_.push_back(slice(staging, order.data() + first, order.data() + last));
    first = last;
  }
  loaded.size_ = order.size();
  for (const TableEntry &entry : staging.entries) loaded.payload_ += entry.name_size + entry.value_size;
  table = std::move(loaded);
  staging_.reset();
  return true;
}

}  // namespace kelvane::service
