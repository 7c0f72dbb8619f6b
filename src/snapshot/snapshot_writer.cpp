// The snapshot's writer. It trusts its own mapping: what it reads back from
// a generation is what it wrote there.
#include "snapshot_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "snapshot_format.h"
#include "snapshot_reader.h"

namespace kelvane::snapshot {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
// Below this much garbage a compaction is not worth a thread.
constexpr std::uint64_t kMinGarbage = 1 * kMiB;
// Room for the changes that arrive while the next generation is built.
constexpr std::uint64_t kHeapSlack = 16 * kMiB;

[[noreturn]] void fail(const std::string &what, int error) {
  throw SnapshotError(what + ": " + std::strerror(error));
}

std::uint64_t next_power_of_two(std::uint64_t n) {
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

std::uint64_t page_align(std::uint64_t n) { return (n + KSNAP_PAGE - 1) / KSNAP_PAGE * KSNAP_PAGE; }

void random_bytes(void *buffer, std::size_t size) {
  auto *bytes = static_cast<std::uint8_t *>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(bytes + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read random bytes", errno);
    done += static_cast<std::size_t>(n);
  }
}

void futex_wake(std::uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

std::string directory_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Sets the state of the mapped header at @map to retired and wakes every
// waiter, then frees the pages behind it but the header's, so that a reader
// that keeps an old mapping pins no memory and finds no value in it.
void mark_retired(std::uint8_t *map) {
  auto *m = reinterpret_cast<KsnapMutable *>(map + KSNAP_MUTABLE_OFFSET);
  __atomic_store_n(&m->state, KSNAP_STATE_RETIRED, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&m->change_word, 1, __ATOMIC_SEQ_CST);
  futex_wake(&m->change_word);
}

void free_pages(std::uint8_t *map, std::uint64_t size, int fd) {
  if (size <= KSNAP_PAGE) return;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, KSNAP_PAGE,
                static_cast<off_t>(size - KSNAP_PAGE)) == 0)
    return;
  if (madvise(map + KSNAP_PAGE, size - KSNAP_PAGE, MADV_REMOVE) == 0) return;
  // A file system that cannot free pages: zero them, which at least leaves
  // no value behind.
  std::memset(map + KSNAP_PAGE, 0, size - KSNAP_PAGE);
}

void retire_mapping(std::uint8_t *map, std::uint64_t size, int fd) {
  mark_retired(map);
  free_pages(map, size, fd);
}

}  // namespace

// One generation of the file, mapped read-write.
class Generation {
 public:
  struct Sizing {
    std::uint64_t slots;
    std::uint64_t heap;
  };

  static Sizing sizing(std::uint64_t names, std::uint64_t record_bytes) {
    const std::uint64_t slots =
        std::clamp<std::uint64_t>(next_power_of_two(4 * names + 64), KSNAP_MIN_SLOTS, KSNAP_MAX_SLOTS);
    const std::uint64_t heap =
        page_align(2 * record_bytes + 2 * std::max(record_bytes, kMinGarbage) + kHeapSlack);
    return {slots, heap};
  }

  Generation(const std::string &path, const std::vector<ProtectedPattern> &patterns, bool publish_patterns,
             Sizing sizing, std::uint64_t instance_id, std::uint64_t first_seq)
      : path_(path) {
    std::string patterns_text;
    std::uint32_t pattern_count = 0;
    if (publish_patterns) {
      for (const auto &pattern : patterns) {
        if (pattern.text.size() > 255) continue;
        patterns_text.push_back(pattern.prefix ? 1 : 0);
        patterns_text.push_back(static_cast<char>(pattern.text.size()));
        patterns_text += pattern.text;
        pattern_count++;
      }
    }
    KsnapHeader h{};
    std::memcpy(h.magic, KSNAP_MAGIC, 8);
    h.major = KSNAP_MAJOR;
    h.minor = KSNAP_MINOR;
    h.header_size = sizeof(KsnapHeader);
    random_bytes(h.file_id, sizeof h.file_id);
    random_bytes(&h.hash_seed, sizeof h.hash_seed);
    h.patterns_offset = KSNAP_PAGE;
    h.patterns_size = patterns_text.size();
    h.pattern_count = pattern_count;
    // Any pattern too long to publish, or patterns not published: then no
    // miss is certain.
    h.flags = (!publish_patterns || pattern_count != patterns.size()) ? KSNAP_FLAG_NO_PATTERNS : 0;
    h.ring_offset = ksnap_align8(h.patterns_offset + h.patterns_size);
    h.ring_entries = KSNAP_RING_ENTRIES;
    h.value_limit = KELVANE_SNAPSHOT_MAX_VALUE;
    h.index_offset = page_align(h.ring_offset + std::uint64_t{h.ring_entries} * sizeof(KsnapRingEntry));
    h.index_slots = sizing.slots;
    h.heap_offset = page_align(h.index_offset + h.index_slots * 8);
    h.heap_size = sizing.heap;
    h.file_size = h.heap_offset + h.heap_size;
    if (h.file_size > KSNAP_MAX_FILE_SIZE || (h.file_size / 8) > UINT32_MAX)
      throw SnapshotError("the snapshot would be larger than its format allows");
    h.crc = ksnap_crc32c(0, &h, offsetof(KsnapHeader, crc));
    header_ = h;

    temporary_ = path + ".XXXXXX";
    fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a file next to " + path, errno);
    if (fchmod(fd_, 0644) != 0 || ftruncate(fd_, static_cast<off_t>(h.file_size)) != 0) {
      const int error = errno;
      discard();
      fail("cannot size " + temporary_, error);
    }
    void *map = mmap(nullptr, h.file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
      const int error = errno;
      discard();
      fail("cannot map " + temporary_, error);
    }
    map_ = static_cast<std::uint8_t *>(map);
    size_ = h.file_size;
    std::memcpy(map_, &h, sizeof h);
    std::memcpy(map_ + h.patterns_offset, patterns_text.data(), patterns_text.size());
    KsnapMutable *m = mut();
    m->state = KSNAP_STATE_LIVE;
    m->max_probe = 1;
    m->instance_id = instance_id;
    m->commit_seq = first_seq;
    m->ring_base_seq = first_seq;
    last_seq_ = first_seq;
  }

  ~Generation() {
    if (map_ != nullptr) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
  }

  Generation(const Generation &) = delete;
  Generation &operator=(const Generation &) = delete;

  KsnapMutable *mut() const { return reinterpret_cast<KsnapMutable *>(map_ + KSNAP_MUTABLE_OFFSET); }
  const KsnapHeader &header() const { return header_; }

  // Removes the file while it is not yet in place.
  void discard() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
  }

  void move_into_place() {
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      discard();
      fail("cannot move the snapshot into place at " + path_, error);
    }
    temporary_.clear();
  }

  void retire() {
    mark_retired_only();
    free_retired_pages();
  }
  // Retirement in two steps: readers are told at once, the pages freed
  // where freeing them holds up nobody.
  void mark_retired_only() {
    if (map_ == nullptr) return;
    if (!temporary_.empty()) discard();
    mark_retired(map_);
  }
  void free_retired_pages() {
    if (map_ != nullptr) free_pages(map_, size_, fd_);
  }

  // Whether @bytes more of records and one more name fit.
  bool has_room(std::uint64_t bytes) const {
    return heap_used_ + bytes <= header_.heap_size && (used_slots_ + 1) * 4 <= header_.index_slots * 3;
  }

  bool compaction_due() const {
    return garbage_ >= std::max(live_bytes_, kMinGarbage) || used_slots_ * 2 > header_.index_slots ||
           heap_used_ * 4 > header_.heap_size * 3;
  }

  // Appends a record; returns its offset.
  std::uint64_t append(std::string_view name, std::string_view value, std::uint16_t flags,
                       std::uint64_t seq) {
    const std::uint64_t size = ksnap_record_size(name.size(), value.size());
    const std::uint64_t offset = header_.heap_offset + heap_used_;
    std::uint8_t *at = map_ + offset;
    KsnapRecord record{};
    record.state = KSNAP_RECORD_LIVE;
    record.name_len = static_cast<std::uint16_t>(name.size());
    record.flags = flags;
    record.value_len = static_cast<std::uint32_t>(value.size());
    record.seq = seq;
    std::uint8_t *text = at + sizeof(KsnapRecord);
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = 0;
    // An empty value may have no storage at all.
    if (!value.empty()) std::memcpy(text + name.size() + 1, value.data(), value.size());
    text[name.size() + 1 + value.size()] = 0;
    record.crc = ksnap_crc32c(0, text, name.size() + value.size() + 2);
    // The padding may hold bytes of an earlier life of the page only if the
    // file was not fresh; it is: zeros already.
    std::memcpy(at, &record, sizeof record);
    heap_used_ += size;
    __atomic_store_n(&mut()->heap_used, heap_used_, __ATOMIC_RELAXED);
    return offset;
  }

  const KsnapRecord *record(std::uint64_t offset) const {
    return reinterpret_cast<const KsnapRecord *>(map_ + offset);
  }
  std::string_view record_name(std::uint64_t offset) const {
    return {reinterpret_cast<const char *>(map_ + offset + sizeof(KsnapRecord)), record(offset)->name_len};
  }
  std::string_view record_value(std::uint64_t offset) const {
    const KsnapRecord *r = record(offset);
    return {reinterpret_cast<const char *>(map_ + offset + sizeof(KsnapRecord) + r->name_len + 1),
            r->value_len};
  }
  static std::uint64_t record_bytes(const KsnapRecord *r) {
    return ksnap_record_size(r->name_len, r->value_len);
  }

  std::uint64_t *index() const { return reinterpret_cast<std::uint64_t *>(map_ + header_.index_offset); }

  // The slot of @name, or of the empty slot it would take; false when it
  // would lie farther than a reader probes.
  bool find_slot(std::string_view name, std::uint64_t hash, std::uint64_t *position, bool *occupied,
                 std::uint64_t *slot_value = nullptr) const {
    const std::uint64_t mask = header_.index_slots - 1;
    std::uint64_t at = hash & mask;
    for (std::uint32_t i = 0; i < KSNAP_MAX_PROBE; i++, at = (at + 1) & mask) {
      // Acquire: the compaction's worker reads the slots the writer keeps
      // storing.
      const std::uint64_t slot = __atomic_load_n(&index()[at], __ATOMIC_ACQUIRE);
      if (slot == 0 || ((slot >> 32) == (hash >> 32) && record_name((slot & UINT32_MAX) * 8) == name)) {
        *position = at;
        *occupied = slot != 0;
        if (slot_value != nullptr) *slot_value = slot;
        return true;
      }
    }
    return false;
  }

  // Publishes the record at @offset as @name's. False (nothing published)
  // when the name finds no slot within the probe limit.
  bool place(std::string_view name, std::uint64_t offset, bool live) {
    const std::uint64_t hash = ksnap_hash(header_.hash_seed, name.data(), name.size());
    std::uint64_t position;
    bool occupied;
    if (!find_slot(name, hash, &position, &occupied)) return false;
    const std::uint64_t mask = header_.index_slots - 1;
    const std::uint32_t probe = static_cast<std::uint32_t>(((position - (hash & mask)) & mask) + 1);
    KsnapMutable *m = mut();
    if (probe > m->max_probe) __atomic_store_n(&m->max_probe, probe, __ATOMIC_RELEASE);
    if (occupied) {
      const std::uint64_t old = (index()[position] & UINT32_MAX) * 8;
      const KsnapRecord *r = record(old);
      garbage_ += record_bytes(r);
      if (!(r->flags & KSNAP_RECORD_DELETED)) {
        live_bytes_ -= record_bytes(r);
        live_names_--;
      }
    } else {
      used_slots_++;
    }
    if (live) {
      live_bytes_ += record_bytes(record(offset));
      live_names_++;
    }
    __atomic_store_n(&index()[position], ksnap_slot(hash, offset), __ATOMIC_RELEASE);
    __atomic_store_n(&m->entry_count, live_names_, __ATOMIC_RELAXED);
    return true;
  }

  // The current record of @name, or 0.
  std::uint64_t lookup(std::string_view name) const {
    const std::uint64_t hash = ksnap_hash(header_.hash_seed, name.data(), name.size());
    std::uint64_t position;
    bool occupied;
    std::uint64_t slot = 0;
    if (!find_slot(name, hash, &position, &occupied, &slot) || !occupied) return 0;
    return (slot & UINT32_MAX) * 8;
  }

  void ring_put(std::uint64_t seq, std::uint64_t offset) {
    auto *ring = reinterpret_cast<KsnapRingEntry *>(map_ + header_.ring_offset);
    KsnapRingEntry *entry = &ring[seq & (header_.ring_entries - 1)];
    __atomic_store_n(&entry->seq, 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&entry->record_offset, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&entry->seq, seq, __ATOMIC_RELEASE);
    last_seq_ = seq;
  }

  std::uint64_t ring_offset_of(std::uint64_t seq) const {
    auto *ring = reinterpret_cast<const KsnapRingEntry *>(map_ + header_.ring_offset);
    const KsnapRingEntry &entry = ring[seq & (header_.ring_entries - 1)];
    if (__atomic_load_n(&entry.seq, __ATOMIC_ACQUIRE) != seq) return 0;
    const std::uint64_t offset = __atomic_load_n(&entry.record_offset, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&entry.seq, __ATOMIC_RELAXED) == seq ? offset : 0;
  }

  std::uint64_t live_names() const { return live_names_; }
  std::uint64_t live_bytes() const { return live_bytes_; }
  std::uint64_t last_seq() const { return last_seq_; }
  std::uint64_t heap_used() const { return heap_used_; }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::uint8_t *map_ = nullptr;
  std::uint64_t size_ = 0;
  KsnapHeader header_{};
  std::uint64_t heap_used_ = 0;
  std::uint64_t used_slots_ = 0;
  std::uint64_t live_names_ = 0;
  std::uint64_t live_bytes_ = 0;
  std::uint64_t garbage_ = 0;
  std::uint64_t last_seq_ = 0;
};

namespace {

// Copies @name's current record of @from into @to, as its current record
// there. False when @to has no room.
bool copy_current(const Generation &from, Generation &to, std::string_view name) {
  const std::uint64_t offset = from.lookup(name);
  if (offset == 0) return true;
  const KsnapRecord *r = from.record(offset);
  if (!to.has_room(Generation::record_bytes(r))) return false;
  const std::uint64_t copy = to.append(name, from.record_value(offset), r->flags, r->seq);
  return to.place(name, copy, !(r->flags & KSNAP_RECORD_DELETED));
}

// Copies every live name of @from into @to, reading @from's slots with
// acquire: the writer keeps publishing to @from meanwhile, and the names it
// changes are replayed later.
bool copy_live(const Generation &from, Generation &to) {
  const std::uint64_t *index = from.index();
  for (std::uint64_t i = 0; i < from.header().index_slots; i++) {
    const std::uint64_t slot = __atomic_load_n(&index[i], __ATOMIC_ACQUIRE);
    if (slot == 0) continue;
    const std::uint64_t offset = (slot & UINT32_MAX) * 8;
    const KsnapRecord *r = from.record(offset);
    if (r->flags & KSNAP_RECORD_DELETED) continue;
    if (!to.has_room(Generation::record_bytes(r))) return false;
    const std::string_view name = from.record_name(offset);
    if (!to.place(name, to.append(name, from.record_value(offset), r->flags, r->seq), true)) return false;
  }
  return true;
}

// The commit sequence of the snapshot a previous instance left at @path, or
// 0.
std::uint64_t previous_commit_seq(const std::string &path) {
  KelvaneSnapshot *previous = nullptr;
  if (kelvane_snapshot_open(path.c_str(), &previous) != 0) return 0;
  const std::uint64_t seq = kelvane_snapshot_commit_seq(previous);
  kelvane_snapshot_close(previous);
  return seq;
}

// Opens the snapshot at @path for retiring it: a regular file of this
// user's of at least a page. -1 when there is none.
int open_for_retiring(const std::string &path, std::uint64_t *size) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      info.st_size < static_cast<off_t>(KSNAP_PAGE)) {
    close(fd);
    return -1;
  }
  char magic[8];
  if (pread(fd, magic, sizeof magic, 0) != sizeof magic || std::memcmp(magic, KSNAP_MAGIC, 8) != 0) {
    close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

void retire_fd(int fd, std::uint64_t size) {
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map != MAP_FAILED) {
    retire_mapping(static_cast<std::uint8_t *>(map), size, fd);
    munmap(map, size);
  }
}

std::unique_ptr<Generation> build(const WriterSettings &settings, const EntrySource &entries,
                                  std::uint64_t first_seq) {
  std::uint64_t names = 0;
  std::uint64_t bytes = 0;
  entries([&](std::string_view name, std::string_view value, bool) {
    names++;
    bytes += ksnap_record_size(name.size(), value.size() <= KELVANE_SNAPSHOT_MAX_VALUE ? value.size() : 0);
  });
  auto next = std::make_unique<Generation>(settings.path, settings.patterns, settings.publish_patterns,
                                           Generation::sizing(names, bytes), settings.instance_id, first_seq);
  bool ok = true;
  entries([&](std::string_view name, std::string_view value, bool is_default) {
    if (!ok || !ksnap_valid_name(name.data(), name.size())) return;
    const bool large = value.size() > KELVANE_SNAPSHOT_MAX_VALUE;
    const std::string_view kept = large ? std::string_view() : value;
    if (!next->has_room(ksnap_record_size(name.size(), kept.size()))) {
      ok = false;
      return;
    }
    const std::uint16_t flags = (large ? KSNAP_RECORD_ASK : 0) | (is_default ? KSNAP_RECORD_DEFAULT : 0);
    ok = next->place(name, next->append(name, kept, flags, first_seq), true);
  });
  if (!ok) {
    next->discard();
    throw SnapshotError("the parameters changed while the snapshot was built");
  }
  return next;
}

// Takes the publisher's lock of @path, or returns -1 with errno set
// (EWOULDBLOCK: another process holds it).
int take_publisher_lock(const std::string &path) {
  const std::string lock = path + ".lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

SnapshotWriter::SnapshotWriter(WriterSettings settings, const EntrySource &entries)
    : settings_(std::move(settings)) {
  lock_fd_ = take_publisher_lock(settings_.path);
  if (lock_fd_ < 0) {
    if (errno == EWOULDBLOCK) throw SnapshotError("another process publishes the snapshot " + settings_.path);
    fail("cannot lock " + settings_.path + ".lock", errno);
  }
  std::uint64_t size = 0;
  const int previous = open_for_retiring(settings_.path, &size);
  // A gap in the sequence: a watcher of the previous instance re-reads
  // everything, since the store may have changed in between.
  const std::uint64_t first_seq = previous_commit_seq(settings_.path) + 1;
  try {
    current_ = build(settings_, entries, first_seq);
    current_->move_into_place();
  } catch (...) {
    if (previous >= 0) close(previous);
    close(lock_fd_);
    throw;
  }
  generations_ = 1;
  if (previous >= 0) {
    retire_fd(previous, size);
    close(previous);
  }
}

SnapshotWriter::~SnapshotWriter() {
  if (worker_.joinable()) worker_.join();
  join_reaper();
  if (next_) next_->discard();
  // Last: the file is whoever locks next's once this is closed.
  close(lock_fd_);
}

std::uint64_t SnapshotWriter::commit_seq() const {
  return __atomic_load_n(&current_->mut()->commit_seq, __ATOMIC_ACQUIRE);
}

void SnapshotWriter::begin() {
  if (!current_) return;
  in_commit_ = true;
  KsnapMutable *m = current_->mut();
  __atomic_store_n(&m->batch_seq, m->batch_seq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

void SnapshotWriter::end() {
  if (!current_ || !in_commit_) return;
  in_commit_ = false;
  KsnapMutable *m = current_->mut();
  __atomic_store_n(&m->commit_seq, current_->last_seq(), __ATOMIC_RELEASE);
  __atomic_store_n(&m->batch_seq, m->batch_seq + 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&m->change_word, 1, __ATOMIC_RELEASE);
  wake_due_ = true;
}

void SnapshotWriter::wake() {
  if (!wake_due_ || !current_) return;
  wake_due_ = false;
  futex_wake(&current_->mut()->change_word);
}

void SnapshotWriter::set(std::string_view name, std::string_view value, bool is_default) {
  const std::uint16_t origin = is_default ? KSNAP_RECORD_DEFAULT : 0;
  if (value.size() > KELVANE_SNAPSHOT_MAX_VALUE)
    publish(name, {}, KSNAP_RECORD_ASK | origin);
  else
    publish(name, value, origin);
}

void SnapshotWriter::unset(std::string_view name) { publish(name, {}, KSNAP_RECORD_DELETED); }

void SnapshotWriter::ensure_room(std::uint64_t bytes) {
  if (current_->has_room(bytes)) return;
  // The worker's generation, or one built now: either way the current
  // one cannot take the change.
  if (!compacting()) start_compaction({});
  finish_compaction();
  if (!current_->has_room(bytes))
    throw SnapshotError("the snapshot has no room for a change even when compacted");
}

void SnapshotWriter::publish(std::string_view name, std::string_view value, std::uint16_t flags) {
  if (!current_ || !ksnap_valid_name(name.data(), name.size())) return;
  const bool own_commit = !in_commit_;
  if (own_commit) begin();
  ensure_room(ksnap_record_size(name.size(), value.size()));
  const std::uint64_t seq = current_->last_seq() + 1;
  const std::uint64_t offset = current_->append(name, value, flags, seq);
  if (!current_->place(name, offset, !(flags & KSNAP_RECORD_DELETED))) {
    // Too far from its home slot: the next generation has a new seed and
    // a larger index.
    if (!compacting()) start_compaction({});
    finish_compaction();
    const std::uint64_t again = current_->append(name, value, flags, seq);
    if (!current_->place(name, again, !(flags & KSNAP_RECORD_DELETED)))
      throw SnapshotError("the snapshot's index has no slot for a name");
    current_->ring_put(seq, again);
  } else {
    current_->ring_put(seq, offset);
  }
  if (compacting() && replay_names_.insert(std::string(name)).second) replay_.emplace_back(name);
  if (own_commit) end();
}

bool SnapshotWriter::compaction_due() const { return current_ && current_->compaction_due(); }

void SnapshotWriter::start_compaction(std::function<void()> done) {
  if (!current_ || compacting()) return;
  const auto sizing = Generation::sizing(current_->live_names(), current_->live_bytes());
  next_ = std::make_unique<Generation>(settings_.path, settings_.patterns, settings_.publish_patterns, sizing,
                                       settings_.instance_id, current_->last_seq());
  replay_.clear();
  replay_names_.clear();
  worker_done_ = false;
  worker_ok_ = false;
  const std::uint64_t start = current_->last_seq();
  worker_caught_up_ = start;
  worker_ = std::thread([this, from = current_.get(), to = next_.get(), start, done = std::move(done)] {
    bool ok = copy_live(*from, *to);
    // Catching up with the changes published meanwhile, from the ring, so
    // that the hand-over in the writer's thread has little left to copy.
    std::uint64_t caught = start;
    for (int pass = 0; ok && pass < 3; pass++) {
      const std::uint64_t upto = __atomic_load_n(&from->mut()->commit_seq, __ATOMIC_ACQUIRE);
      if (upto <= caught || upto - caught > from->header().ring_entries) break;
      std::uint64_t seq = caught + 1;
      for (; ok && seq <= upto; seq++) {
        const std::uint64_t offset = from->ring_offset_of(seq);
        if (offset == 0) break;
        ok = copy_current(*from, *to, from->record_name(offset));
      }
      caught = seq - 1;
      if (seq <= upto) break;
    }
    worker_caught_up_ = caught;
    worker_ok_ = ok;
    worker_done_ = true;
    if (done) done();
  });
}

void SnapshotWriter::finish_compaction() {
  if (!compacting()) return;
  worker_.join();
  std::unique_ptr<Generation> next = std::move(next_);
  bool ok = worker_ok_;
  // The names changed since the worker caught up, as they are now: from
  // the ring when it still holds them all, else every name changed since
  // the worker started.
  const std::uint64_t caught = worker_caught_up_;
  const std::uint64_t last = current_->last_seq();
  bool from_ring = last - caught <= current_->header().ring_entries;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (std::uint64_t seq = caught + 1; from_ring && seq <= last; seq++) {
    const std::uint64_t offset = current_->ring_offset_of(seq);
    if (offset == 0) {
      from_ring = false;
      break;
    }
    const std::string_view name = current_->record_name(offset);
    if (seen.insert(name).second) names.push_back(name);
  }
  if (from_ring) {
    for (const std::string_view name : names)
      if (ok) ok = copy_current(*current_, *next, name);
  } else {
    for (const std::string &name : replay_)
      if (ok) ok = copy_current(*current_, *next, name);
  }
  replay_.clear();
  replay_names_.clear();
  if (ok) ok = carry_ring(*next);
  if (!ok) {
    // The changes outgrew the room the next generation was given: build
    // a larger one from the current, now that nothing changes it.
    next->discard();
    const auto sizing = Generation::sizing(current_->live_names() * 2, current_->live_bytes() * 2);
    next = std::make_unique<Generation>(settings_.path, settings_.patterns, settings_.publish_patterns,
                                        sizing, settings_.instance_id, current_->last_seq());
    if (!copy_live(*current_, *next) || !carry_ring(*next)) {
      next->discard();
      throw SnapshotError("the snapshot cannot be compacted");
    }
  }
  install(std::move(next));
}

// The recent changes go along, so that a watcher that moves to the next
// generation misses nothing.
bool SnapshotWriter::carry_ring(Generation &next) {
  const std::uint64_t last = current_->last_seq();
  const std::uint64_t base = current_->mut()->ring_base_seq;
  const std::uint64_t entries = next.header().ring_entries;
  const std::uint64_t first = std::max(base, last > entries ? last - entries : 0) + 1;
  for (std::uint64_t seq = first; seq <= last; seq++) {
    const std::uint64_t old = current_->ring_offset_of(seq);
    if (old == 0) return false;
    const std::string_view name = current_->record_name(old);
    std::uint64_t offset = next.lookup(name);
    if (offset == 0) {
      // Unset before the worker copied: a record that names it.
      if (!next.has_room(ksnap_record_size(name.size(), 0))) return false;
      offset = next.append(name, {}, KSNAP_RECORD_DELETED, seq);
    }
    next.ring_put(seq, offset);
  }
  KsnapMutable *m = next.mut();
  m->ring_base_seq = first - 1;
  m->commit_seq = current_->mut()->commit_seq;
  m->batch_seq = current_->mut()->batch_seq;
  m->change_word = current_->mut()->change_word;
  return true;
}

void SnapshotWriter::install(std::unique_ptr<Generation> next) {
  next->move_into_place();
  // Freeing a large generation's pages takes milliseconds: a thread of its
  // own does it, and unmaps it. Readers see it retired before this
  // returns.
  current_->mark_retired_only();
  if (reaper_.joinable()) reaper_.join();
  reaper_ = std::thread([old = std::move(current_)]() mutable {
    old->free_retired_pages();
    old.reset();
  });
  current_ = std::move(next);
  generations_++;
}

void SnapshotWriter::join_reaper() {
  if (reaper_.joinable()) reaper_.join();
}

void SnapshotWriter::rebuild(std::vector<ProtectedPattern> patterns, const EntrySource &entries) {
  if (worker_.joinable()) worker_.join();
  // Every older generation's values are gone before this returns.
  join_reaper();
  if (next_) {
    next_->retire();
    next_.reset();
  }
  replay_.clear();
  replay_names_.clear();
  settings_.patterns = std::move(patterns);
  const std::uint64_t first_seq = current_ ? current_->last_seq() + 1 : 1;
  // What the old rules let in must be gone before anything else is
  // published: the old generation goes first.
  if (current_) {
    current_->retire();
    unlink(settings_.path.c_str());
    current_.reset();
  }
  current_ = build(settings_, entries, first_seq);
  current_->move_into_place();
  generations_++;
}

void SnapshotWriter::stop() {
  if (worker_.joinable()) worker_.join();
  join_reaper();
  if (next_) {
    next_->retire();
    next_.reset();
  }
  if (!current_) return;
  current_->retire();
  unlink(settings_.path.c_str());
  current_.reset();
}

bool retire_snapshot_file(const std::string &path) {
  // A snapshot whose publisher still runs is not left behind; held
  // meanwhile, so that none starts on the file being withdrawn.
  const int lock = take_publisher_lock(path);
  if (lock < 0 && errno == EWOULDBLOCK) return false;
  std::uint64_t size = 0;
  const int fd = open_for_retiring(path, &size);
  bool retired = false;
  if (fd >= 0) {
    retire_fd(fd, size);
    unlink(path.c_str());
    close(fd);
    retired = true;
  }
  if (lock >= 0) close(lock);
  return retired;
}

void prepare_directory(const std::string &path) {
  const std::string directory = directory_of(path);
  if (mkdir(directory.c_str(), 0755) == 0) {
    // Whatever the umask: readers must reach the file.
    if (chmod(directory.c_str(), 0755) != 0) fail("cannot open " + directory + " to readers", errno);
  } else if (errno != EEXIST) {
    fail("cannot create " + directory, errno);
  }
  struct stat info;
  if (lstat(directory.c_str(), &info) != 0) fail("cannot examine " + directory, errno);
  if (!S_ISDIR(info.st_mode)) throw SnapshotError(directory + " is not a directory");
  if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw SnapshotError(directory + " may be written by others than its owner, or is not ours");
}

}  // namespace kelvane::snapshot
