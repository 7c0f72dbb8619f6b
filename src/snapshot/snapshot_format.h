/* The layout of kelvaned's snapshot file, version 1: what its one writer
 * (kelvaned) and its one reader agree on. Native byte order; every offset
 * is from the start of the file and a multiple of 8.
 *
 *   page 0   header: an immutable part under a crc32c, then, on a cache
 *            line of its own, the part the writer keeps changing
 *   patterns the read-protected rules' patterns, so that a miss can be
 *            told from "ask the service"
 *   ring     the recent changes: (sequence, record offset) pairs
 *   index    open addressing, one atomic 64-bit word per slot:
 *            0 empty, else (hash >> 32) << 32 | record offset / 8
 *   heap     records, appended and never changed once published
 */
#ifndef KELVANE_SNAPSHOT_FORMAT_H
#define KELVANE_SNAPSHOT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* C declarations, included from C++ as they are. */
/* NOLINTBEGIN(modernize-use-using) */

#define KSNAP_MAGIC "KELVSNAP"
#define KSNAP_MAJOR 1
#define KSNAP_MINOR 0
#define KSNAP_PAGE 4096u
/* Larger files are refused: 4 GiB holds several million parameters. */
#define KSNAP_MAX_FILE_SIZE (UINT64_C(1) << 32)
#define KSNAP_MAX_PROBE 32u
#define KSNAP_MAX_PATTERNS 65536u
#define KSNAP_MIN_SLOTS 1024u
#define KSNAP_MAX_SLOTS (UINT64_C(1) << 28)
#define KSNAP_RING_ENTRIES 4096u

#define KSNAP_STATE_LIVE 0x4556494cu    /* "LIVE" */
#define KSNAP_STATE_RETIRED 0x44525452u /* "RTRD" */
#define KSNAP_RECORD_LIVE 0x44434552u   /* "RECD" */

/* Header flags. */
/* The patterns were left out: every miss asks the service. */
#define KSNAP_FLAG_NO_PATTERNS 1u

/* Record flags. */
/* The name was unset and has no default: a miss. */
#define KSNAP_RECORD_DELETED 1u
/* The value is larger than the file holds: ask the service. */
#define KSNAP_RECORD_ASK 2u

typedef struct {
  char magic[8];
  uint16_t major;
  uint16_t minor;
  uint32_t header_size;
  uint64_t file_size;
  uint8_t file_id[16];
  uint64_t hash_seed;
  uint64_t patterns_offset;
  uint64_t patterns_size;
  uint32_t pattern_count;
  uint32_t flags;
  uint64_t ring_offset;
  uint32_t ring_entries;
  uint32_t value_limit;
  uint64_t index_offset;
  uint64_t index_slots;
  uint64_t heap_offset;
  uint64_t heap_size;
  /* crc32c of every byte above. */
  uint32_t crc;
  uint32_t reserved;
} KsnapHeader;

/* At KSNAP_MUTABLE_OFFSET; every field is read and written atomically. */
typedef struct {
  uint32_t state;
  /* The futex word: bumped with every published change and at
   * retirement. */
  uint32_t change_word;
  /* The sequence of the last published change. */
  uint64_t commit_seq;
  /* Odd while a change is being published. */
  uint64_t batch_seq;
  /* The longest probe any published name took. */
  uint32_t max_probe;
  uint32_t reserved;
  /* The changes this generation's ring may hold are those after this
   * sequence. */
  uint64_t ring_base_seq;
  uint64_t entry_count;
  uint64_t heap_used;
  uint64_t instance_id;
} KsnapMutable;

#define KSNAP_MUTABLE_OFFSET 256u

typedef struct {
  uint64_t seq;
  uint64_t record_offset;
} KsnapRingEntry;

/* Followed by the name, a NUL, the value, a NUL, zeros to 8 bytes. */
typedef struct {
  uint32_t state;
  /* crc32c of the name and the value with their NULs. */
  uint32_t crc;
  uint16_t name_len;
  uint16_t flags;
  uint32_t value_len;
  uint64_t seq;
} KsnapRecord;

/* A pattern: one byte 1 for a prefix or 0 for an exact name, one byte
 * length, the text; patterns follow each other unaligned. */

static inline uint64_t ksnap_align8(uint64_t n) { return (n + 7) & ~(uint64_t)7; }

static inline uint64_t ksnap_record_size(uint64_t name_len, uint64_t value_len) {
  return ksnap_align8(sizeof(KsnapRecord) + name_len + 1 + value_len + 1);
}

static inline uint64_t ksnap_slot(uint64_t hash, uint64_t record_offset) {
  return (hash >> 32) << 32 | record_offset / 8;
}

uint32_t ksnap_crc32c(uint32_t crc, const void *data, size_t size);
uint64_t ksnap_hash(uint64_t seed, const char *name, size_t len);
/* Whether @name (@len bytes) is a valid parameter name. */
int ksnap_valid_name(const char *name, size_t len);

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_SNAPSHOT_FORMAT_H */
