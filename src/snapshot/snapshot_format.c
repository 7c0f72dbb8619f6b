/* The parts of the snapshot's layout that its writer and its reader
 * compute alike: the checksum, the hash of a name, the name rules. */
#include "snapshot_format.h"

#include <string.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

static uint32_t crc_table[8][256];
static int crc_table_ready;

static void crc_table_fill(void) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
    crc_table[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int t = 1; t < 8; t++)
      crc_table[t][i] = (crc_table[t - 1][i] >> 8) ^ crc_table[0][crc_table[t - 1][i] & 0xff];
  __atomic_store_n(&crc_table_ready, 1, __ATOMIC_RELEASE);
}

static uint32_t crc32c_soft(uint32_t crc, const uint8_t *p, size_t size) {
  /* Filling the table twice from two threads writes the same bytes. */
  if (!__atomic_load_n(&crc_table_ready, __ATOMIC_ACQUIRE)) crc_table_fill();
  while (size >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    w ^= crc;
    crc = crc_table[7][w & 0xff] ^ crc_table[6][(w >> 8) & 0xff] ^ crc_table[5][(w >> 16) & 0xff] ^
          crc_table[4][(w >> 24) & 0xff] ^ crc_table[3][(w >> 32) & 0xff] ^ crc_table[2][(w >> 40) & 0xff] ^
          crc_table[1][(w >> 48) & 0xff] ^ crc_table[0][w >> 56];
    p += 8;
    size -= 8;
  }
  while (size--) crc = (crc >> 8) ^ crc_table[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) static uint32_t crc32c_sse42(uint32_t crc, const uint8_t *p, size_t size) {
  uint64_t c = crc;
  while (size >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    size -= 8;
  }
  uint32_t c32 = (uint32_t)c;
  while (size--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

uint32_t ksnap_crc32c(uint32_t crc, const void *data, size_t size) {
  crc = ~crc;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2"))
    crc = crc32c_sse42(crc, data, size);
  else
#endif
    crc = crc32c_soft(crc, data, size);
  return ~crc;
}

static inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= UINT64_C(0xd6e8feb86659fd93);
  x ^= x >> 32;
  return x;
}

uint64_t ksnap_hash(uint64_t seed, const char *name, size_t len) {
  uint64_t h = seed ^ (len * UINT64_C(0x9e3779b97f4a7c15));
  const unsigned char *p = (const unsigned char *)name;
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * UINT64_C(0x9fb21c651e98df25);
    h ^= h >> 29;
    p += 8;
    len -= 8;
  }
  if (len > 0) {
    uint64_t w = 0;
    memcpy(&w, p, len);
    h = (h ^ w) * UINT64_C(0x9fb21c651e98df25);
    h ^= h >> 29;
  }
  return mix(h);
}

/* A table rather than ranges: the check runs on every read, and a load per
 * byte keeps it short enough not to stall the reads around it. Bit 1: may
 * start a name; bit 2: may follow. */
#define NAME_START 3
#define NAME_REST 2
static const uint8_t name_chars[256] = {
    ['0' ... '9'] = NAME_START, ['A' ... 'Z'] = NAME_START, ['a' ... 'z'] = NAME_START, ['_'] = NAME_REST,
    ['.'] = NAME_REST,          ['-'] = NAME_REST,          [':'] = NAME_REST,          ['/'] = NAME_REST,
};

int ksnap_valid_name(const char *name, size_t len) {
  if (len == 0 || len > 255) return 0;
  const unsigned char *p = (const unsigned char *)name;
  unsigned all = name_chars[p[0]] & 1;
  for (size_t i = 1; i < len; i++) all &= (unsigned)name_chars[p[i]] >> 1;
  return (int)all;
}
