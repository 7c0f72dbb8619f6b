/* The reader of kelvaned's shared snapshot: the parameters that everyone may
 * read, mapped read-only from the file the service publishes, so that a read
 * costs no round trip. Plain C, libc only; nothing on the read paths
 * allocates, blocks or calls into the service.
 *
 * A reader never trusts the file: whatever it holds, every call returns in
 * bounded time with an answer it checked, or KELVANE_SNAPSHOT_ASK_SERVICE.
 * The answers are those the service gives a caller who is not a writer: a
 * parameter under a read-protected rule is never in the file.
 *
 * Threads: one KelvaneSnapshot serves any number of threads calling the
 * read functions at once; kelvane_snapshot_reopen() and
 * kelvane_snapshot_close() must not run while another thread reads it.
 */
#ifndef KELVANE_SNAPSHOT_READER_H
#define KELVANE_SNAPSHOT_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* C declarations, included from C++ as they are. */
/* NOLINTBEGIN(modernize-use-using) */

typedef struct KelvaneSnapshot KelvaneSnapshot;

typedef enum {
  /* The value is in the caller's buffer. */
  KELVANE_SNAPSHOT_FOUND = 0,
  /* The service knows no such parameter: what its "unknown parameter"
   * error would say. Given only when no read-protected rule can match the
   * name. */
  KELVANE_SNAPSHOT_UNKNOWN = 1,
  /* The snapshot cannot answer: a read-protected or invalid name, a value
   * larger than the snapshot holds, a damaged file, or a writer that kept
   * changing the answer. Ask the service over the bus. */
  KELVANE_SNAPSHOT_ASK_SERVICE = 2,
  /* The caller's buffer is too small; *value_len says how many bytes the
   * value has (the buffer needs one more for the NUL). */
  KELVANE_SNAPSHOT_BUFFER_TOO_SMALL = 3,
  /* The service retired this generation of the file (it compacted it,
   * restarted, changed its read rules or stopped): call
   * kelvane_snapshot_reopen(), and ask the service if that fails. */
  KELVANE_SNAPSHOT_STALE = 4,
  /* Listing and changes: nothing more. */
  KELVANE_SNAPSHOT_END = 5,
  /* Changes: the cursor is older than the oldest change this generation
   * remembers; re-read everything watched, then continue from
   * kelvane_snapshot_commit_seq(). */
  KELVANE_SNAPSHOT_FELL_BEHIND = 6,
  /* Listing: the parameters changed while they were listed; start again
   * for a listing that is consistent. */
  KELVANE_SNAPSHOT_CHANGED = 7,
} KelvaneSnapshotResult;

/* The largest value the snapshot holds; a larger one is
 * KELVANE_SNAPSHOT_ASK_SERVICE. A buffer of this size plus one byte always
 * suffices. */
#define KELVANE_SNAPSHOT_MAX_VALUE 65536
/* The longest parameter name. */
#define KELVANE_SNAPSHOT_MAX_NAME 255

/* Maps the snapshot at @path, or, when @path is NULL, at the file the
 * environment variable KELVANE_SNAPSHOT names (read with secure_getenv, so
 * a set-id program ignores it), else at RUNSTATEDIR/kelvane/public.snapshot.
 * The file must be a regular file owned by root that neither group nor
 * others may write, and pass every check of its layout.
 * Returns 0 and stores a new reader in *@out (transfer full; free with
 * kelvane_snapshot_close()), or a negative errno (-ENOENT: no snapshot,
 * -EPERM: wrong owner or mode, -EINVAL: a damaged or foreign file), leaving
 * *@out untouched. */
int kelvane_snapshot_open(const char *path, KelvaneSnapshot **out);

/* Unmaps and frees @snapshot (nullable). */
void kelvane_snapshot_close(KelvaneSnapshot *snapshot);

/* Maps the file again at the path it was opened with, after
 * KELVANE_SNAPSHOT_STALE. Returns 0, or a negative errno, leaving the
 * reader on its old (retired) generation, which answers
 * KELVANE_SNAPSHOT_STALE. */
int kelvane_snapshot_reopen(KelvaneSnapshot *snapshot);

/* Whether this generation is still the service's current one. */
int kelvane_snapshot_is_live(const KelvaneSnapshot *snapshot);

/* Reads the value of the parameter @name (@name_len bytes, no NUL needed)
 * into @buffer (@buffer_size bytes, NUL-terminated on
 * KELVANE_SNAPSHOT_FOUND) and its length into *@value_len (nullable).
 * Neither is written unless the result is KELVANE_SNAPSHOT_FOUND, or
 * KELVANE_SNAPSHOT_BUFFER_TOO_SMALL for *@value_len. */
KelvaneSnapshotResult kelvane_snapshot_get(const KelvaneSnapshot *snapshot, const char *name, size_t name_len,
                                           char *buffer, size_t buffer_size, size_t *value_len);

/* One name of kelvane_snapshot_get_many(): @name and @name_len are the
 * caller's; the rest is the answer. */
typedef struct {
  const char *name;
  size_t name_len;
  KelvaneSnapshotResult result;
  /* On KELVANE_SNAPSHOT_FOUND: where the NUL-terminated value starts in the
   * buffer, and its length. */
  size_t value_offset;
  size_t value_len;
} KelvaneSnapshotItem;

/* Reads @n_items parameters as they were at one moment: no change the
 * service committed is seen in part. The values are packed into @buffer.
 * Returns KELVANE_SNAPSHOT_FOUND when every item has its answer (each one
 * FOUND, UNKNOWN or ASK_SERVICE), KELVANE_SNAPSHOT_BUFFER_TOO_SMALL when
 * the values do not fit, KELVANE_SNAPSHOT_ASK_SERVICE when no consistent
 * moment was found in a bounded number of attempts, or
 * KELVANE_SNAPSHOT_STALE. */
KelvaneSnapshotResult kelvane_snapshot_get_many(const KelvaneSnapshot *snapshot, KelvaneSnapshotItem *items,
                                                size_t n_items, char *buffer, size_t buffer_size);

/* A listing in progress: kept by the caller, on its stack if it likes. */
typedef struct {
  const KelvaneSnapshot *snapshot;
  char prefix[KELVANE_SNAPSHOT_MAX_NAME + 1];
  size_t prefix_len;
  uint64_t slot;
  uint64_t batch_seq;
} KelvaneSnapshotIter;

/* Starts listing the parameters whose names start with @prefix (@prefix_len
 * bytes, possibly 0), in no particular order. Returns
 * KELVANE_SNAPSHOT_FOUND, or KELVANE_SNAPSHOT_ASK_SERVICE when a
 * read-protected rule may cover a name with that prefix (the service would
 * list more to some callers) or the prefix is too long. */
KelvaneSnapshotResult kelvane_snapshot_iter_init(KelvaneSnapshotIter *iter, const KelvaneSnapshot *snapshot,
                                                 const char *prefix, size_t prefix_len);

/* The next parameter: its name and value copied NUL-terminated into the
 * buffers (a name buffer of KELVANE_SNAPSHOT_MAX_NAME + 1 bytes always
 * suffices). Returns KELVANE_SNAPSHOT_FOUND, KELVANE_SNAPSHOT_END,
 * KELVANE_SNAPSHOT_CHANGED (at the end, when something changed while
 * listing), KELVANE_SNAPSHOT_BUFFER_TOO_SMALL (the entry is skipped; its
 * value's length is in *@value_len), KELVANE_SNAPSHOT_ASK_SERVICE or
 * KELVANE_SNAPSHOT_STALE. */
KelvaneSnapshotResult kelvane_snapshot_iter_next(KelvaneSnapshotIter *iter, char *name_buffer,
                                                 size_t name_buffer_size, size_t *name_len,
                                                 char *value_buffer, size_t value_buffer_size,
                                                 size_t *value_len);

/* The sequence number of the last change the service published: it grows
 * by one per changed name, across generations and restarts of the same
 * store. */
uint64_t kelvane_snapshot_commit_seq(const KelvaneSnapshot *snapshot);

/* The 32-bit word waiters sleep on: it changes with every published
 * change and when the generation is retired. */
uint32_t kelvane_snapshot_change_word(const KelvaneSnapshot *snapshot);

/* Sleeps until the change word differs from @seen (a value of
 * kelvane_snapshot_change_word()), at most @timeout_ms milliseconds (-1:
 * no limit). Returns 0 when it differs, -ETIMEDOUT, or -EINTR. Calls
 * futex(2) and nothing else. */
int kelvane_snapshot_wait(const KelvaneSnapshot *snapshot, uint32_t seen, int timeout_ms);

/* The next changed name after the change *@cursor (a value of
 * kelvane_snapshot_commit_seq(), or of a cursor advanced by this call):
 * copies it NUL-terminated into @name_buffer and advances *@cursor.
 * Returns KELVANE_SNAPSHOT_FOUND, KELVANE_SNAPSHOT_END (the cursor is at
 * the last change), KELVANE_SNAPSHOT_FELL_BEHIND, KELVANE_SNAPSHOT_STALE or
 * KELVANE_SNAPSHOT_ASK_SERVICE (a damaged entry). Names are given in the
 * order they changed; a name changed twice is given twice. */
KelvaneSnapshotResult kelvane_snapshot_next_change(const KelvaneSnapshot *snapshot, uint64_t *cursor,
                                                   char *name_buffer, size_t name_buffer_size,
                                                   size_t *name_len);

/* A single read for a short-lived process: opens the file as
 * kelvane_snapshot_open() does (same path rules and checks), reads with
 * pread(2) instead of mapping (a file truncated meanwhile cannot raise
 * SIGBUS), and closes it. Returns as kelvane_snapshot_get(), with
 * KELVANE_SNAPSHOT_ASK_SERVICE when there is no usable snapshot. */
KelvaneSnapshotResult kelvane_snapshot_read_once(const char *path, const char *name, size_t name_len,
                                                 char *buffer, size_t buffer_size, size_t *value_len);

/* The default path, RUNSTATEDIR/kelvane/public.snapshot. */
const char *kelvane_snapshot_default_path(void);

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_SNAPSHOT_READER_H */
