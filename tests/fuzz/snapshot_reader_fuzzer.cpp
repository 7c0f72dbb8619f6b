// libFuzzer target for the snapshot's reader: the input, laid over a valid
// snapshot (the first bytes of the input select where), is written to a
// file and opened, read, listed and followed in every way the reader
// offers, mapped and with pread. Nothing may crash, hang or read out of
// bounds; AddressSanitizer watches the mapping's edges.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "snapshot_format.h"
#include "snapshot_reader.h"

namespace {

const char *kNames[] = {"net.host", "a", "secret.key", "big", "x.y.z", "deleted", "zz", "net.h0st"};

std::string &scratch_path() {
  static std::string path = [] {
    char templ[] = "/tmp/kelvane-snapshot-fuzz-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd >= 0) close(fd);
    return std::string(templ);
  }();
  return path;
}

// A small but complete snapshot: a header with a good checksum, a pattern,
// a ring entry and a few records, so that mutations reach past the header.
std::string valid_file() {
  KsnapHeader h{};
  memcpy(h.magic, KSNAP_MAGIC, 8);
  h.major = KSNAP_MAJOR;
  h.header_size = sizeof h;
  h.hash_seed = 0x1234;
  h.patterns_offset = KSNAP_PAGE;
  const std::string patterns = std::string("\1\7secret.", 9);
  h.patterns_size = patterns.size();
  h.pattern_count = 1;
  h.ring_offset = ksnap_align8(h.patterns_offset + h.patterns_size);
  h.ring_entries = 16;
  h.value_limit = KELVANE_SNAPSHOT_MAX_VALUE;
  h.index_offset = ksnap_align8(h.ring_offset + 16 * sizeof(KsnapRingEntry));
  h.index_slots = KSNAP_MIN_SLOTS;
  h.heap_offset = h.index_offset + h.index_slots * 8;
  h.heap_size = 4096;
  h.file_size = h.heap_offset + h.heap_size;
  h.crc = ksnap_crc32c(0, &h, offsetof(KsnapHeader, crc));
  std::string file(h.file_size, '\0');
  memcpy(&file[0], &h, sizeof h);
  KsnapMutable m{};
  m.state = KSNAP_STATE_LIVE;
  m.max_probe = 4;
  memcpy(&file[h.patterns_offset], patterns.data(), patterns.size());
  uint64_t at = h.heap_offset;
  uint64_t seq = 0;
  for (const char *name : {"net.host", "a", "x.y.z", "deleted"}) {
    const std::string value = std::string(name) + "-value";
    KsnapRecord r{};
    r.state = KSNAP_RECORD_LIVE;
    r.name_len = static_cast<uint16_t>(strlen(name));
    r.flags = strcmp(name, "deleted") == 0 ? KSNAP_RECORD_DELETED : 0;
    r.value_len = static_cast<uint32_t>(value.size());
    r.seq = ++seq;
    std::string text = std::string(name) + '\0' + value + '\0';
    r.crc = ksnap_crc32c(0, text.data(), text.size());
    memcpy(&file[at], &r, sizeof r);
    memcpy(&file[at + sizeof r], text.data(), text.size());
    const uint64_t hash = ksnap_hash(h.hash_seed, name, r.name_len);
    uint64_t slot = hash & (h.index_slots - 1);
    while (file[h.index_offset + slot * 8] != 0 || file[h.index_offset + slot * 8 + 4] != 0)
      slot = (slot + 1) & (h.index_slots - 1);
    const uint64_t word = ksnap_slot(hash, at);
    memcpy(&file[h.index_offset + slot * 8], &word, 8);
    KsnapRingEntry e{seq, at};
    memcpy(&file[h.ring_offset + (seq & 15) * sizeof e], &e, sizeof e);
    at += ksnap_record_size(r.name_len, r.value_len);
  }
  m.commit_seq = seq;
  m.heap_used = at - h.heap_offset;
  memcpy(&file[KSNAP_MUTABLE_OFFSET], &m, sizeof m);
  return file;
}

void exercise(const char *path) {
  static char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  char name[KELVANE_SNAPSHOT_MAX_NAME + 1];
  size_t len = 0;
  for (const char *n : kNames)
    (void)kelvane_snapshot_read_once(path, n, strlen(n), buffer, sizeof buffer, &len);
  KelvaneSnapshot *snapshot = nullptr;
  if (kelvane_snapshot_open(path, &snapshot) != 0) return;
  for (const char *n : kNames) {
    (void)kelvane_snapshot_get(snapshot, n, strlen(n), buffer, sizeof buffer, &len);
    (void)kelvane_snapshot_get(snapshot, n, strlen(n), buffer, 3, &len);
  }
  KelvaneSnapshotItem items[3] = {{"net.host", 8, {}, 0, 0}, {"a", 1, {}, 0, 0}, {"zz", 2, {}, 0, 0}};
  (void)kelvane_snapshot_get_many(snapshot, items, 3, buffer, sizeof buffer);
  (void)kelvane_snapshot_get_many(snapshot, items, 3, buffer, 5);
  KelvaneSnapshotIter iter;
  for (const char *prefix : {"", "net.", "x"}) {
    if (kelvane_snapshot_iter_init(&iter, snapshot, prefix, strlen(prefix)) != KELVANE_SNAPSHOT_FOUND)
      continue;
    size_t value_len = 0;
    // The iterator's own bound is the index's size.
    while (kelvane_snapshot_iter_next(&iter, name, sizeof name, &len, buffer, sizeof buffer, &value_len) ==
           KELVANE_SNAPSHOT_FOUND) {
    }
  }
  uint64_t cursor = 0;
  for (int i = 0; i < 100000; i++)
    if (kelvane_snapshot_next_change(snapshot, &cursor, name, sizeof name, &len) != KELVANE_SNAPSHOT_FOUND)
      break;
  (void)kelvane_snapshot_wait(snapshot, kelvane_snapshot_change_word(snapshot) + 1, 0);
  kelvane_snapshot_close(snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string base = valid_file();
  std::string file = base;
  if (size >= 4) {
    // The first four bytes: where the rest goes, or (all ones) a file of
    // the input alone.
    uint32_t where;
    memcpy(&where, data, 4);
    data += 4;
    size -= 4;
    if (where == UINT32_MAX) {
      file.assign(reinterpret_cast<const char *>(data), size);
    } else {
      const size_t at = where % file.size();
      for (size_t i = 0; i < size && at + i < file.size(); i++) file[at + i] = static_cast<char>(data[i]);
    }
  }
  const std::string &path = scratch_path();
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) abort();
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  close(fd);
  chmod(path.c_str(), 0644);
  exercise(path.c_str());
  return 0;
}
