/* The snapshot's one reader. Nothing it maps is trusted: the immutable
 * header is copied and checked once, every offset read from the map is
 * checked against that copy before it is followed, and every loop is
 * bounded by numbers the copy holds. */
#define _GNU_SOURCE
#include "snapshot_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "snapshot_format.h"

#ifndef KELVANE_RUNSTATEDIR
#error "KELVANE_RUNSTATEDIR must be defined by the build"
#endif

/* One bound for the single-name get and the batched get, so a record or batch that keeps changing
   costs at most eight passes before the caller is sent to the service. */
#define ATTEMPTS 8

/* One rule from the patterns region. The offset points at the rule's text inside pattern_text,
   past its two leading bytes; prefix is 1 when the text matches the start of a name and 0 when it
   must equal the whole name. The text has no NUL, so length must go with every use. */
typedef struct {
  uint32_t offset;
  uint8_t length;
  uint8_t prefix;
} Pattern;

/* Owns the mapping, the path and both pattern buffers. Only load() and reopen() fill in the
   generation-specific fields; the read functions take the struct as const, which is what lets
   threads share it. */
struct KelvaneSnapshot {
  /* A private copy, so bounds that passed header_ok() cannot change afterwards. Take offsets and
     sizes from here, never from the header bytes in the map. */
  KsnapHeader header;
  const uint8_t *map;
  size_t map_size;
  /* Our own copy of the chosen path, so that a reopen goes to the same file even if the caller's
     string is gone or the environment has changed since. */
  char *path;
  /* The patterns, copied out of the map. */
  Pattern *patterns;
  char *pattern_text;
  uint32_t pattern_count;
};

const char *kelvane_snapshot_default_path(void) { return KELVANE_RUNSTATEDIR "/kelvane/public.snapshot"; }

/* The order is argument, environment, built-in default. A variable that is set but empty counts as
   unset. The result is borrowed, so open() duplicates it. */
static const char *chosen_path(const char *path) {
  if (path != NULL) return path;
  const char *env = secure_getenv("KELVANE_SNAPSHOT");
  if (env != NULL && env[0] != '\0') return env;
  return kelvane_snapshot_default_path();
}

/* Opens @path and checks what it is: a regular file of a sane size that
 * only root (or this process's own user, who could as well write its own
 * memory) may write. */
static int open_checked(const char *path, struct stat *info) {
  /* O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
     hanging on a FIFO with no writer, which the regular-file test below then rejects. */
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -errno;
  int error = 0;
  /* The checks use the descriptor, not the path, so they describe the very file that is mapped or
     read later, even if the path is replaced in between. */
  if (fstat(fd, info) != 0)
    error = -errno;
  else if (!S_ISREG(info->st_mode))
    error = -EINVAL;
  else if ((info->st_uid != 0 && info->st_uid != geteuid()) || (info->st_mode & (S_IWGRP | S_IWOTH)) != 0)
    error = -EPERM;
  else if (info->st_size < (off_t)KSNAP_PAGE || (uint64_t)info->st_size > KSNAP_MAX_FILE_SIZE)
    error = -EINVAL;
  if (error != 0) {
    close(fd);
    return error;
  }
  return fd;
}

/* The order of the tests matters: offset <= end comes before end - offset, which would otherwise
   wrap. Comparing the size with the space left also avoids the overflow of offset + size. With
   start 4096 and end 12288, offset 8192 allows a size up to 4096. */
static int region_ok(uint64_t offset, uint64_t size, uint64_t start, uint64_t end) {
  return offset % 8 == 0 && offset >= start && offset <= end && size <= end - offset;
}

/* Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
   Zero is excluded because callers build a mask from n - 1. */
static int power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

/* Checks the immutable header, copied into private memory, against the
 * size of the file it came from. */
static int header_ok(const KsnapHeader *h, uint64_t file_size) {
  if (memcmp(h->magic, KSNAP_MAGIC, 8) != 0 || h->major != KSNAP_MAJOR ||
      h->header_size != sizeof(KsnapHeader))
    return 0;
  /* The checksum covers the bytes before the crc field. It shows that the header is intact, not
     that its numbers make sense, so the range checks below are still needed. */
  if (ksnap_crc32c(0, h, offsetof(KsnapHeader, crc)) != h->crc) return 0;
  /* An exact match refuses a file that was cut short or extended, and makes file_size a sound
     upper bound for every region below. */
  if (h->file_size != file_size || file_size > KSNAP_MAX_FILE_SIZE) return 0;
  /* Capping value_limit here is what makes a buffer of KELVANE_SNAPSHOT_MAX_VALUE + 1 bytes enough
     for any record that record_at() accepts. */
  if (h->value_limit > KELVANE_SNAPSHOT_MAX_VALUE || h->pattern_count > KSNAP_MAX_PATTERNS) return 0;
  /* Ring and index positions are found by masking with the count minus one, which reaches every
     entry and stays in range only for a power of two. */
  if (!power_of_two(h->ring_entries) || h->ring_entries > 65536) return 0;
  if (!power_of_two(h->index_slots) || h->index_slots < KSNAP_MIN_SLOTS || h->index_slots > KSNAP_MAX_SLOTS)
    return 0;
  /* The regions in order, none overlapping the next. */
  if (!region_ok(h->patterns_offset, h->patterns_size, KSNAP_PAGE, file_size)) return 0;
  const uint64_t ring_size = (uint64_t)h->ring_entries * sizeof(KsnapRingEntry);
  /* Each region's lower bound is the end of the one before. That sum cannot wrap, because the
     previous call has already shown that it lies within the file. */
  if (!region_ok(h->ring_offset, ring_size, h->patterns_offset + h->patterns_size, file_size)) return 0;
  if (!region_ok(h->index_offset, h->index_slots * 8, h->ring_offset + ring_size, file_size)) return 0;
  if (!region_ok(h->heap_offset, h->heap_size, h->index_offset + h->index_slots * 8, file_size)) return 0;
  /* A slot holds a record's offset / 8 in 32 bits. */
  if ((h->heap_offset + h->heap_size) / 8 > UINT32_MAX) return 0;
  return 1;
}

/* Parses the patterns region, @size bytes at @text, into @snapshot's own
 * copy. */
static int patterns_load(KelvaneSnapshot *snapshot, const uint8_t *text, uint64_t size) {
  const uint32_t count = snapshot->header.pattern_count;
  /* At least one byte is requested, since malloc(0) may return NULL and would then look like a
     failed allocation. */
  snapshot->pattern_text = malloc(size > 0 ? size : 1);
  snapshot->patterns = malloc(sizeof(Pattern) * (count > 0 ? count : 1));
  if (snapshot->pattern_text == NULL || snapshot->patterns == NULL) return -ENOMEM;
  memcpy(snapshot->pattern_text, text, size);
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; i++) {
    /* at never passes size, because each step is checked before it is taken, so the unsigned
       subtraction cannot wrap. Both leading bytes must be present before either is read. */
    if (size - at < 2) return -EINVAL;
    const uint8_t prefix = (uint8_t)snapshot->pattern_text[at];
    const uint8_t length = (uint8_t)snapshot->pattern_text[at + 1];
    if (prefix > 1 || size - at - 2 < length) return -EINVAL;
    snapshot->patterns[i].prefix = prefix;
    snapshot->patterns[i].length = length;
    snapshot->patterns[i].offset = (uint32_t)(at + 2);
    at += 2 + (uint64_t)length;
  }
  /* Set only after every rule has parsed, so the matching loops never walk over entries that were
     not filled in. */
  snapshot->pattern_count = count;
  return 0;
}

/* Copes with a half-loaded snapshot: a NULL map is skipped and free() accepts NULL. The pointers
   are cleared so that a second call does no harm. The path and the header are left alone; reopen()
   still needs the path. */
static void unload(KelvaneSnapshot *snapshot) {
  if (snapshot->map != NULL) munmap((void *)snapshot->map, snapshot->map_size);
  free(snapshot->patterns);
  free(snapshot->pattern_text);
  snapshot->map = NULL;
  snapshot->patterns = NULL;
  snapshot->pattern_text = NULL;
  snapshot->pattern_count = 0;
}

/* Maps @path into @snapshot, which holds nothing yet. */
static int load(KelvaneSnapshot *snapshot, const char *path) {
  struct stat info;
  const int fd = open_checked(path, &info);
  if (fd < 0) return fd;
  /* MAP_SHARED is needed for the reader to see later writes to the file, such as a new index slot
     or a change of state. A private mapping gives no such promise. */
  void *map = mmap(NULL, (size_t)info.st_size, PROT_READ, MAP_SHARED, fd, 0);
  /* Saved before close(), which may overwrite errno. The mapping stays valid after the descriptor
     is closed. */
  const int map_error = errno;
  close(fd);
  if (map == MAP_FAILED) return -map_error;
  snapshot->map = map;
  snapshot->map_size = (size_t)info.st_size;
  memcpy(&snapshot->header, map, sizeof(KsnapHeader));
  if (!header_ok(&snapshot->header, (uint64_t)info.st_size)) {
    unload(snapshot);
    return -EINVAL;
  }
  /* patterns_offset and patterns_size may be followed here only because header_ok() has just shown
     that the region lies inside the map. */
  const int error = patterns_load(snapshot, snapshot->map + snapshot->header.patterns_offset,
                                  snapshot->header.patterns_size);
  if (error != 0) {
    unload(snapshot);
    return error;
  }
  return 0;
}

/* The caller's pointer is written only after everything has succeeded; each failure path frees
   what was allocated up to then. */
int kelvane_snapshot_open(const char *path, KelvaneSnapshot **out) {
  if (out == NULL) return -EINVAL;
  path = chosen_path(path);
  KelvaneSnapshot *snapshot = calloc(1, sizeof(KelvaneSnapshot));
  if (snapshot == NULL) return -ENOMEM;
  snapshot->path = strdup(path);
  if (snapshot->path == NULL) {
    free(snapshot);
    return -ENOMEM;
  }
  const int error = load(snapshot, path);
  if (error != 0) {
    free(snapshot->path);
    free(snapshot);
    return error;
  }
  *out = snapshot;
  return 0;
}

void kelvane_snapshot_close(KelvaneSnapshot *snapshot) {
  if (snapshot == NULL) return;
  unload(snapshot);
  free(snapshot->path);
  free(snapshot);
}

int kelvane_snapshot_reopen(KelvaneSnapshot *snapshot) {
  if (snapshot == NULL) return -EINVAL;
  /* The new generation is loaded into a separate struct first, so any failure leaves the old
     mapping and patterns in place. Its path stays NULL, and the original path is kept. */
  KelvaneSnapshot fresh;
  memset(&fresh, 0, sizeof fresh);
  const int error = load(&fresh, snapshot->path);
  if (error != 0) return error;
  /* From here nothing can fail. The old map goes away, so no other thread may be reading, and a
     listing begun earlier must be started again: its slot and batch number belong to the old
     generation. */
  unload(snapshot);
  snapshot->header = fresh.header;
  snapshot->map = fresh.map;
  snapshot->map_size = fresh.map_size;
  snapshot->patterns = fresh.patterns;
  snapshot->pattern_text = fresh.pattern_text;
  snapshot->pattern_count = fresh.pattern_count;
  return 0;
}

/* Unlike the header, this part changes while it is mapped and is never copied. Load each field
   atomically and bound the value before using it as a count or an index. */
static const KsnapMutable *mutable_part(const KelvaneSnapshot *snapshot) {
  return (const KsnapMutable *)(snapshot->map + KSNAP_MUTABLE_OFFSET);
}

/* The acquire load keeps later reads of the map from moving ahead of this test. The answer holds
   only for that moment, so the readers ask again after they have copied data. */
static int live(const KelvaneSnapshot *snapshot) {
  return __atomic_load_n(&mutable_part(snapshot)->state, __ATOMIC_ACQUIRE) == KSNAP_STATE_LIVE;
}

int kelvane_snapshot_is_live(const KelvaneSnapshot *snapshot) { return snapshot != NULL && live(snapshot); }

/* Whether a read-protected rule may cover @name: then only the service
 * knows whether it exists. */
static int maybe_protected(const KelvaneSnapshot *snapshot, const char *name, size_t len) {
  if (snapshot->header.flags & KSNAP_FLAG_NO_PATTERNS) return 1;
  for (uint32_t i = 0; i < snapshot->pattern_count; i++) {
    const Pattern *p = &snapshot->patterns[i];
    const char *text = snapshot->pattern_text + p->offset;
    if (p->prefix ? (len >= p->length && memcmp(name, text, p->length) == 0)
                  : (len == p->length && memcmp(name, text, len) == 0))
      return 1;
  }
  return 0;
}

/* Whether a read-protected rule may cover a name that starts with
 * @prefix. */
static int prefix_maybe_protected(const KelvaneSnapshot *snapshot, const char *prefix, size_t len) {
  if (snapshot->header.flags & KSNAP_FLAG_NO_PATTERNS) return 1;
  for (uint32_t i = 0; i < snapshot->pattern_count; i++) {
    const Pattern *p = &snapshot->patterns[i];
    const char *text = snapshot->pattern_text + p->offset;
    /* Only the common part can be compared. For the listing prefix "ab", the rule "abc" of either
       kind matches, the prefix rule "a" matches, and the exact rule "a" does not. An empty listing
       prefix matches any rule at all. */
    const size_t shorter = len < p->length ? len : p->length;
    if (memcmp(prefix, text, shorter) != 0) continue;
    /* The pattern extends the prefix, or a prefix pattern is part of it. */
    if (p->length >= len || p->prefix) return 1;
  }
  return 0;
}

/* RECORD_BAD means the offset or the lengths cannot be right. RECORD_CHANGED means the record is
   not in its live state, which callers take as a reason to retry or as a sign of retirement. */
typedef enum { RECORD_OK, RECORD_BAD, RECORD_CHANGED } RecordCheck;

/* The record at @offset, once its header and extent are checked. */
static RecordCheck record_at(const KelvaneSnapshot *snapshot, uint64_t offset, KsnapRecord *record) {
  const KsnapHeader *h = &snapshot->header;
  const uint64_t heap_end = h->heap_offset + h->heap_size;
  if (offset % 8 != 0 || offset < h->heap_offset || offset > heap_end ||
      heap_end - offset < sizeof(KsnapRecord))
    return RECORD_BAD;
  const KsnapRecord *in_map = (const KsnapRecord *)(snapshot->map + offset);
  /* The state is tested before the copy, and acquire keeps the copy from being read earlier. This
     guards only the start of the read: whoever then uses name or value bytes from the map must
     finish with still_there(). */
  if (__atomic_load_n(&in_map->state, __ATOMIC_ACQUIRE) != KSNAP_RECORD_LIVE) return RECORD_CHANGED;
  memcpy(record, in_map, sizeof *record);
  /* The lengths are checked in the private copy and used only from there. Capping them first also
     keeps the size computed below small. */
  if (record->name_len == 0 || record->name_len > KELVANE_SNAPSHOT_MAX_NAME ||
      record->value_len > h->value_limit)
    return RECORD_BAD;
  if (heap_end - offset < ksnap_record_size(record->name_len, record->value_len)) return RECORD_BAD;
  return RECORD_OK;
}

typedef enum { LOOKUP_FOUND, LOOKUP_MISS, LOOKUP_DELETED, LOOKUP_RETRY, LOOKUP_BAD } Lookup;

/* Finds @name in the index: the offset of its record. */
static Lookup lookup(const KelvaneSnapshot *snapshot, const char *name, size_t len, uint64_t hash,
                     uint64_t *offset_out, KsnapRecord *record) {
  const KsnapHeader *h = &snapshot->header;
  const uint64_t *index = (const uint64_t *)(snapshot->map + h->index_offset);
  const uint64_t mask = h->index_slots - 1;
  /* max_probe comes from the map, so it is capped by a constant; a damaged value can then lengthen
     the search only up to KSNAP_MAX_PROBE. */
  uint32_t probes = __atomic_load_n(&mutable_part(snapshot)->max_probe, __ATOMIC_ACQUIRE);
  if (probes > KSNAP_MAX_PROBE) probes = KSNAP_MAX_PROBE;
  /* Linear probing from the low bits of the hash, wrapping at the end: with 1024 slots and a start
     at 1023, the next positions are 0 and 1. */
  uint64_t at = hash & mask;
  for (uint32_t i = 0; i < probes; i++, at = (at + 1) & mask) {
    const uint64_t slot = __atomic_load_n(&index[at], __ATOMIC_ACQUIRE);
    /* An empty slot ends the probe chain, so the name cannot be further along. This is why a
       deleted name keeps its slot and is marked by a flag in its record. */
    if (slot == 0) return LOOKUP_MISS;
    /* The upper half of a slot repeats the upper half of the hash, which rejects most other names
       without touching the heap. A slot of 0xABCD123400000200 has the tag 0xABCD1234 and the
       record offset 0x200 * 8 = 4096. */
    if ((slot >> 32) != (hash >> 32)) continue;
    const uint64_t offset = (slot & UINT32_MAX) * 8;
    switch (record_at(snapshot, offset, record)) {
      case RECORD_BAD:
        return LOOKUP_BAD;
      case RECORD_CHANGED:
        return LOOKUP_RETRY;
      case RECORD_OK:
        break;
    }
    /* Two names can share the 32-bit tag, so the full name decides, and a mismatch moves on to the
       next slot. */
    if (record->name_len != len || memcmp(snapshot->map + offset + sizeof(KsnapRecord), name, len) != 0)
      continue;
    *offset_out = offset;
    /* The record exists but its value must come from the service. LOOKUP_BAD makes get_once() give
       that answer. */
    if (record->flags & KSNAP_RECORD_ASK) return LOOKUP_BAD;
    return (record->flags & KSNAP_RECORD_DELETED) ? LOOKUP_DELETED : LOOKUP_FOUND;
  }
  return LOOKUP_MISS;
}

/* Whether the record at @offset is still the one that was read. */
static int still_there(const KelvaneSnapshot *snapshot, uint64_t offset) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const KsnapRecord *in_map = (const KsnapRecord *)(snapshot->map + offset);
  return __atomic_load_n(&in_map->state, __ATOMIC_RELAXED) == KSNAP_RECORD_LIVE && live(snapshot);
}

/* One attempt at a get; LOOKUP_RETRY asks for another. */
static KelvaneSnapshotResult get_once(const KelvaneSnapshot *snapshot, const char *name, size_t len,
                                      uint64_t hash, char *buffer, size_t buffer_size, size_t *value_len,
                                      int *retry) {
  uint64_t offset = 0;
  KsnapRecord record;
  *retry = 0;
  switch (lookup(snapshot, name, len, hash, &offset, &record)) {
    case LOOKUP_BAD:
      /* A retired file can look damaged, so liveness is tested first: STALE tells the caller to
         reopen, while ASK_SERVICE is kept for a generation that is still current. */
      return live(snapshot) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_STALE;
    case LOOKUP_RETRY:
      *retry = 1;
      return KELVANE_SNAPSHOT_ASK_SERVICE;
    case LOOKUP_MISS:
    case LOOKUP_DELETED:
      /* A miss counts only while the generation is live, and even then the name may be hidden by a
         read rule, so UNKNOWN needs both tests to pass. */
      if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
      return maybe_protected(snapshot, name, len) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_UNKNOWN;
    case LOOKUP_FOUND:
      break;
  }
  /* Uses <= because the terminating NUL needs one byte more: a 5-byte value needs a buffer of 6. A
     zero-sized buffer therefore always ends up here and can be used to ask for the length. */
  if (buffer_size <= record.value_len) {
    if (!still_there(snapshot, offset)) {
      *retry = 1;
      return KELVANE_SNAPSHOT_ASK_SERVICE;
    }
    if (value_len != NULL) *value_len = record.value_len;
    return KELVANE_SNAPSHOT_BUFFER_TOO_SMALL;
  }
  /* The record cannot change once published; what could is the whole
   * generation retired and its pages freed under the copy, which the
   * check after it sees. */
  memcpy(buffer, snapshot->map + offset + sizeof(KsnapRecord) + record.name_len + 1, record.value_len);
  if (!still_there(snapshot, offset)) {
    *retry = 1;
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  }
  buffer[record.value_len] = '\0';
  if (value_len != NULL) *value_len = record.value_len;
  return KELVANE_SNAPSHOT_FOUND;
}

KelvaneSnapshotResult kelvane_snapshot_get(const KelvaneSnapshot *snapshot, const char *name, size_t name_len,
                                           char *buffer, size_t buffer_size, size_t *value_len) {
  if (snapshot == NULL || name == NULL || (buffer == NULL && buffer_size != 0))
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  if (!ksnap_valid_name(name, name_len)) return KELVANE_SNAPSHOT_ASK_SERVICE;
  /* Computed once for all attempts, since both the seed in the private header and the name stay
     the same. */
  const uint64_t hash = ksnap_hash(snapshot->header.hash_seed, name, name_len);
  for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
    /* Tested at the start of each attempt, so a retry caused by retirement ends at once as STALE
       instead of using up the remaining attempts. */
    if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
    int retry = 0;
    const KelvaneSnapshotResult result =
        get_once(snapshot, name, name_len, hash, buffer, buffer_size, value_len, &retry);
    if (!retry) return result;
  }
  return live(snapshot) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_STALE;
}

/* A batch_seq that is even: no change is being published. */
static int stable_batch(const KelvaneSnapshot *snapshot, uint64_t *batch) {
  for (int spin = 0; spin < 1024; spin++) {
    const uint64_t b = __atomic_load_n(&mutable_part(snapshot)->batch_seq, __ATOMIC_ACQUIRE);
    if ((b & 1) == 0) {
      *batch = b;
      return 1;
    }
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  return 0;
}

/* Pairs with stable_batch(): an equal number after the reads means that no batch began or ended
   during them. The fence keeps those reads before this load. */
static int batch_unchanged(const KelvaneSnapshot *snapshot, uint64_t batch) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&mutable_part(snapshot)->batch_seq, __ATOMIC_RELAXED) == batch;
}

KelvaneSnapshotResult kelvane_snapshot_get_many(const KelvaneSnapshot *snapshot, KelvaneSnapshotItem *items,
                                                size_t n_items, char *buffer, size_t buffer_size) {
  if (snapshot == NULL || (items == NULL && n_items != 0) || (buffer == NULL && buffer_size != 0))
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
    if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
    uint64_t batch;
    if (!stable_batch(snapshot, &batch)) continue;
    /* Each attempt packs the buffer from the start and sets every item anew, so nothing from an
       abandoned pass is mixed into the answer. */
    size_t used = 0;
    int again = 0;
    int too_small = 0;
    for (size_t i = 0; i < n_items && !again; i++) {
      KelvaneSnapshotItem *item = &items[i];
      item->value_offset = 0;
      item->value_len = 0;
      /* A bad name affects only its own item; the call as a whole can still return FOUND. */
      if (item->name == NULL || !ksnap_valid_name(item->name, item->name_len)) {
        item->result = KELVANE_SNAPSHOT_ASK_SERVICE;
        continue;
      }
      const uint64_t hash = ksnap_hash(snapshot->header.hash_seed, item->name, item->name_len);
      size_t len = 0;
      int retry = 0;
      KelvaneSnapshotResult result = get_once(snapshot, item->name, item->name_len, hash, buffer + used,
                                              buffer_size - used, &len, &retry);
      /* Leaves the pass without an answer. If the cause was retirement, the liveness test at the
         top of the next attempt reports it. */
      if (retry || result == KELVANE_SNAPSHOT_STALE) {
        again = 1;
        break;
      }
      if (result == KELVANE_SNAPSHOT_BUFFER_TOO_SMALL) {
        too_small = 1;
        /* The sizes of the rest still count, so that one call tells how
         * much room they need. */
        used = buffer_size;
        item->value_len = len;
      } else if (result == KELVANE_SNAPSHOT_FOUND) {
        item->value_offset = used;
        item->value_len = len;
        /* The extra byte is the NUL: the values "abc" and "de" land at offsets 0 and 4 and leave
           used at 7. The room needed for all values is thus the sum of each value_len plus one. */
        used += len + 1;
      }
      item->result = result;
    }
    /* The items count only if the batch number has not moved since the pass began; otherwise they
       could mix values from before and after one commit. */
    if (again || !batch_unchanged(snapshot, batch)) continue;
    return too_small ? KELVANE_SNAPSHOT_BUFFER_TOO_SMALL : KELVANE_SNAPSHOT_FOUND;
  }
  return live(snapshot) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_STALE;
}

KelvaneSnapshotResult kelvane_snapshot_iter_init(KelvaneSnapshotIter *iter, const KelvaneSnapshot *snapshot,
                                                 const char *prefix, size_t prefix_len) {
  if (iter == NULL || snapshot == NULL || (prefix == NULL && prefix_len != 0) ||
      prefix_len > KELVANE_SNAPSHOT_MAX_NAME)
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  /* The prefix is copied into the iterator but the snapshot is only pointed to, so the snapshot
     must stay open for as long as the listing is in use. */
  if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
  if (prefix_maybe_protected(snapshot, prefix != NULL ? prefix : "", prefix_len))
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  uint64_t batch;
  if (!stable_batch(snapshot, &batch)) return KELVANE_SNAPSHOT_ASK_SERVICE;
  iter->snapshot = snapshot;
  if (prefix_len > 0) memcpy(iter->prefix, prefix, prefix_len);
  iter->prefix[prefix_len] = '\0';
  iter->prefix_len = prefix_len;
  iter->slot = 0;
  /* Remembered for the end of the listing, where a different number turns END into CHANGED. */
  iter->batch_seq = batch;
  iter->is_default = 0;
  return KELVANE_SNAPSHOT_FOUND;
}

KelvaneSnapshotResult kelvane_snapshot_iter_next(KelvaneSnapshotIter *iter, char *name_buffer,
                                                 size_t name_buffer_size, size_t *name_len,
                                                 char *value_buffer, size_t value_buffer_size,
                                                 size_t *value_len) {
  if (iter == NULL || iter->snapshot == NULL || name_buffer == NULL ||
      (value_buffer == NULL && value_buffer_size))
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  const KelvaneSnapshot *snapshot = iter->snapshot;
  const KsnapHeader *h = &snapshot->header;
  const uint64_t *index = (const uint64_t *)(snapshot->map + h->index_offset);
  if (iter->prefix_len > KELVANE_SNAPSHOT_MAX_NAME) return KELVANE_SNAPSHOT_ASK_SERVICE;
  /* Walks the whole index instead of probing, so names come in slot order. The position is kept in
     the iterator, and once it reaches the end further calls return END or CHANGED again. */
  for (; iter->slot < h->index_slots; iter->slot++) {
    if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
    const uint64_t slot = __atomic_load_n(&index[iter->slot], __ATOMIC_ACQUIRE);
    if (slot == 0) continue;
    const uint64_t offset = (slot & UINT32_MAX) * 8;
    KsnapRecord record;
    switch (record_at(snapshot, offset, &record)) {
      case RECORD_BAD:
        return live(snapshot) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_STALE;
      case RECORD_CHANGED:
        /* Only a retirement frees a published record. */
        return KELVANE_SNAPSHOT_STALE;
      case RECORD_OK:
        break;
    }
    if (record.flags & KSNAP_RECORD_DELETED) continue;
    /* A value only the service can give: the listing would be partial. */
    if (record.flags & KSNAP_RECORD_ASK) return KELVANE_SNAPSHOT_ASK_SERVICE;
    const char *name = (const char *)snapshot->map + offset + sizeof(KsnapRecord);
    if (record.name_len < iter->prefix_len || memcmp(name, iter->prefix, iter->prefix_len) != 0) continue;
    /* Moved on before the size checks, so an entry that does not fit is skipped by the next call
       rather than met again forever. */
    iter->slot++;
    if (name_buffer_size <= record.name_len) return KELVANE_SNAPSHOT_ASK_SERVICE;
    /* A NULL value buffer is allowed only with size 0, and that size always returns here, so the
       copy below never sees a NULL target. */
    if (value_buffer_size <= record.value_len) {
      if (value_len != NULL) *value_len = record.value_len;
      return KELVANE_SNAPSHOT_BUFFER_TOO_SMALL;
    }
    memcpy(name_buffer, name, record.name_len);
    memcpy(value_buffer, name + record.name_len + 1, record.value_len);
    /* Names and values are terminated and reported only after this check, since the copied bytes
       mean nothing if the record was retired meanwhile. */
    if (!still_there(snapshot, offset)) return KELVANE_SNAPSHOT_STALE;
    name_buffer[record.name_len] = '\0';
    value_buffer[record.value_len] = '\0';
    if (name_len != NULL) *name_len = record.name_len;
    if (value_len != NULL) *value_len = record.value_len;
    iter->is_default = (record.flags & KSNAP_RECORD_DEFAULT) != 0;
    return KELVANE_SNAPSHOT_FOUND;
  }
  if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
  return batch_unchanged(snapshot, iter->batch_seq) ? KELVANE_SNAPSHOT_END : KELVANE_SNAPSHOT_CHANGED;
}

uint64_t kelvane_snapshot_commit_seq(const KelvaneSnapshot *snapshot) {
  return snapshot != NULL ? __atomic_load_n(&mutable_part(snapshot)->commit_seq, __ATOMIC_ACQUIRE) : 0;
}

uint32_t kelvane_snapshot_change_word(const KelvaneSnapshot *snapshot) {
  return snapshot != NULL ? __atomic_load_n(&mutable_part(snapshot)->change_word, __ATOMIC_ACQUIRE) : 0;
}

int kelvane_snapshot_wait(const KelvaneSnapshot *snapshot, uint32_t seen, int timeout_ms) {
  if (snapshot == NULL) return -EINVAL;
  const uint32_t *word = &mutable_part(snapshot)->change_word;
  struct timespec timeout;
  struct timespec *limit = NULL;
  if (timeout_ms >= 0) {
    /* For example, 1500 ms becomes 1 second and 500000000 nanoseconds. Any negative timeout leaves
       limit NULL, which waits without end. */
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = (long)(timeout_ms % 1000) * 1000000L;
    limit = &timeout;
  }
  for (;;) {
    /* Tested before sleeping, so a change that came after the caller read the word returns at
       once. */
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != seen) return 0;
    /* Shared between processes: not FUTEX_PRIVATE_FLAG. A read-only
     * mapping is enough for FUTEX_WAIT. */
    if (syscall(SYS_futex, word, FUTEX_WAIT, seen, limit, NULL, 0) != 0) {
      /* The kernel compares the word with seen again before it sleeps. EAGAIN means the word
         changed between our load and the call, so no wake-up is lost. */
      if (errno == EAGAIN) return 0;
      if (errno == ETIMEDOUT) return -ETIMEDOUT;
      if (errno == EINTR) return -EINTR;
      return -errno;
    }
    /* The futex timeout is relative, so going round again would start the full wait anew. With a
       limit, one wake-up therefore ends the call; without one, the loop goes on until the word
       differs. */
    if (limit != NULL) return __atomic_load_n(word, __ATOMIC_ACQUIRE) != seen ? 0 : -ETIMEDOUT;
  }
}

KelvaneSnapshotResult kelvane_snapshot_next_change(const KelvaneSnapshot *snapshot, uint64_t *cursor,
                                                   char *name_buffer, size_t name_buffer_size,
                                                   size_t *name_len) {
  if (snapshot == NULL || cursor == NULL || name_buffer == NULL) return KELVANE_SNAPSHOT_ASK_SERVICE;
  if (!live(snapshot)) return KELVANE_SNAPSHOT_STALE;
  const KsnapMutable *m = mutable_part(snapshot);
  const KsnapHeader *h = &snapshot->header;
  const uint64_t commit = __atomic_load_n(&m->commit_seq, __ATOMIC_ACQUIRE);
  const uint64_t base = __atomic_load_n(&m->ring_base_seq, __ATOMIC_ACQUIRE);
  const uint64_t at = *cursor;
  /* The cursor names the last change already seen. Ruling out a cursor above commit here also
     keeps commit - at below from wrapping. */
  if (at < base || at > commit) return KELVANE_SNAPSHOT_FELL_BEHIND;
  if (at == commit) return KELVANE_SNAPSHOT_END;
  /* The ring holds only the latest ring_entries changes, so a larger gap means that the next one
     has been overwritten. */
  if (commit - at > h->ring_entries) return KELVANE_SNAPSHOT_FELL_BEHIND;
  const KsnapRingEntry *ring = (const KsnapRingEntry *)(snapshot->map + h->ring_offset);
  /* Change n lives at n modulo the ring size: with 1024 entries and a cursor of 2047, the next
     change is 2048, at position 0. */
  const KsnapRingEntry *entry = &ring[(at + 1) & (h->ring_entries - 1)];
  const uint64_t seq = __atomic_load_n(&entry->seq, __ATOMIC_ACQUIRE);
  const uint64_t offset = __atomic_load_n(&entry->record_offset, __ATOMIC_RELAXED);
  /* Each entry carries its own sequence number. A higher one shows that the position was reused
     for a later change; a lower one contradicts commit_seq, so the service has to answer. */
  if (seq != at + 1) return seq > at + 1 ? KELVANE_SNAPSHOT_FELL_BEHIND : KELVANE_SNAPSHOT_ASK_SERVICE;
  KsnapRecord record;
  switch (record_at(snapshot, offset, &record)) {
    case RECORD_BAD:
      return live(snapshot) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_STALE;
    case RECORD_CHANGED:
      return KELVANE_SNAPSHOT_STALE;
    case RECORD_OK:
      break;
  }
  /* The cursor moves only on success, so the caller can repeat the call with a larger buffer and
     get the same change. */
  if (name_buffer_size <= record.name_len) return KELVANE_SNAPSHOT_BUFFER_TOO_SMALL;
  memcpy(name_buffer, snapshot->map + offset + sizeof(KsnapRecord), record.name_len);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  /* Checked again after the copy because the entry can be reused during the read, in which case
     the offset may belong to a later change. */
  if (__atomic_load_n(&entry->seq, __ATOMIC_RELAXED) != seq) return KELVANE_SNAPSHOT_FELL_BEHIND;
  if (!still_there(snapshot, offset)) return KELVANE_SNAPSHOT_STALE;
  name_buffer[record.name_len] = '\0';
  if (name_len != NULL) *name_len = record.name_len;
  *cursor = at + 1;
  return KELVANE_SNAPSHOT_FOUND;
}

/* The one-shot read: the same checks on bytes read with pread(2). */

static int pread_all(int fd, void *buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, (char *)buffer + done, size - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

KelvaneSnapshotResult kelvane_snapshot_read_once(const char *path, const char *name, size_t name_len,
                                                 char *buffer, size_t buffer_size, size_t *value_len) {
  if (name == NULL || (buffer == NULL && buffer_size != 0) || !ksnap_valid_name(name, name_len))
    return KELVANE_SNAPSHOT_ASK_SERVICE;
  struct stat info;
  const int fd = open_checked(chosen_path(path), &info);
  if (fd < 0) return KELVANE_SNAPSHOT_ASK_SERVICE;
  /* The answer for every early exit through out. A retired generation also ends this way, so this
     function does not return STALE. */
  KelvaneSnapshotResult result = KELVANE_SNAPSHOT_ASK_SERVICE;
  /* The header and, on its own cache line, the mutable part. */
  union {
    uint8_t bytes[KSNAP_MUTABLE_OFFSET + sizeof(KsnapMutable)];
    KsnapHeader header;
  } page;
  KsnapHeader h;
  KsnapMutable m;
  if (!pread_all(fd, &page, sizeof page, 0)) goto out;
  memcpy(&h, &page.header, sizeof h);
  memcpy(&m, page.bytes + KSNAP_MUTABLE_OFFSET, sizeof m);
  if (!header_ok(&h, (uint64_t)info.st_size) || m.state != KSNAP_STATE_LIVE) goto out;
  const uint64_t hash = ksnap_hash(h.hash_seed, name, name_len);
  const uint64_t mask = h.index_slots - 1;
  uint32_t probes = m.max_probe < KSNAP_MAX_PROBE ? m.max_probe : KSNAP_MAX_PROBE;
  uint64_t slots[KSNAP_MAX_PROBE];
  for (uint32_t i = 0; i < probes; i++) {
    /* At most two reads: up to the index's end, then from its start. */
    const uint64_t at = (hash + i) & mask;
    /* The run stops at the end of the index or when enough slots are read. With 1024 slots, a
       start at 1020 and 16 probes, the first read takes 4 slots and the second takes 12 from
       position 0. */
    const uint64_t run = h.index_slots - at < probes - i ? h.index_slots - at : probes - i;
    if (!pread_all(fd, &slots[i], run * 8, h.index_offset + at * 8)) goto out;
    /* One less than the run, because the loop's own increment adds the last step. */
    i += (uint32_t)run - 1;
  }
  const uint64_t heap_end = h.heap_offset + h.heap_size;
  /* The same probe rules as lookup(), applied to the slots already read: zero ends the chain, the
     tag filters, and the full name decides. */
  for (uint32_t i = 0; i < probes; i++) {
    if (slots[i] == 0) break;
    if ((slots[i] >> 32) != (hash >> 32)) continue;
    const uint64_t offset = (slots[i] & UINT32_MAX) * 8;
    if (offset < h.heap_offset || offset > heap_end || heap_end - offset < sizeof(KsnapRecord)) goto out;
    KsnapRecord record;
    if (!pread_all(fd, &record, sizeof record, offset)) goto out;
    if (record.state != KSNAP_RECORD_LIVE || record.name_len > KELVANE_SNAPSHOT_MAX_NAME ||
        record.value_len > h.value_limit ||
        heap_end - offset < ksnap_record_size(record.name_len, record.value_len))
      goto out;
    if (record.name_len != name_len) continue;
    char record_name[KELVANE_SNAPSHOT_MAX_NAME + 1];
    /* The extra byte is the name's NUL, which the checksum below includes. */
    if (!pread_all(fd, record_name, name_len + 1, offset + sizeof record)) goto out;
    if (memcmp(record_name, name, name_len) != 0) continue;
    /* A deleted name is handled as a miss, so it leaves the loop for the pattern check instead of
       going to out. */
    if (record.flags & KSNAP_RECORD_DELETED) break;
    if (record.flags & KSNAP_RECORD_ASK) goto out;
    if (buffer_size <= record.value_len) {
      if (value_len != NULL) *value_len = record.value_len;
      result = KELVANE_SNAPSHOT_BUFFER_TOO_SMALL;
      goto out;
    }
    /* Reads the value together with its NUL. The size test above guarantees room for value_len + 1
       bytes. */
    if (!pread_all(fd, buffer, record.value_len + 1, offset + sizeof record + name_len + 1)) goto out;
    /* Bytes read without a mapping have no ordering to lean on: the
     * checksum proves they are the record that was published. */
    uint32_t crc = ksnap_crc32c(0, record_name, name_len + 1);
    /* Continues from the checksum of the name, so a value paired with the wrong name fails as
       well. */
    crc = ksnap_crc32c(crc, buffer, record.value_len + 1);
    if (crc != record.crc || buffer[record.value_len] != '\0') goto out;
    if (value_len != NULL) *value_len = record.value_len;
    result = KELVANE_SNAPSHOT_FOUND;
    goto out;
  }
  {
    /* A miss: only the patterns can tell whether it is authoritative. */
    KelvaneSnapshot view;
    /* A stand-alone struct that lets patterns_load() and maybe_protected() be reused. Its map
       stays NULL, so nothing that reads the map may be called on it. Zeroing it also lets the
       frees below run when the patterns were never loaded. */
    memset(&view, 0, sizeof view);
    view.header = h;
    uint8_t *text = malloc(h.patterns_size > 0 ? h.patterns_size : 1);
    if (text != NULL && pread_all(fd, text, h.patterns_size, h.patterns_offset) &&
        patterns_load(&view, text, h.patterns_size) == 0)
      result =
          maybe_protected(&view, name, name_len) ? KELVANE_SNAPSHOT_ASK_SERVICE : KELVANE_SNAPSHOT_UNKNOWN;
    free(text);
    free(view.patterns);
    free(view.pattern_text);
  }
out:
  close(fd);
  return result;
}
