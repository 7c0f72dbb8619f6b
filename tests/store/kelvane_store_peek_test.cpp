// kelvane_store_peek() and kelvane_store_peek_many() allocate nothing when
// the snapshot answers: this program counts the calls to the allocator
// made by the thread that reads, with the service frozen so that nothing
// else happens meanwhile.
#include <gtest/gtest.h>
#include <stddef.h>

#include <string>

#include "glib_ptr.h"
#include "kelvane_store.h"
#include "service_support.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
}

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Every allocation of the process goes through these; only the counting
// thread's are counted.
extern "C" void *malloc(size_t size) {
  if (counting) allocations++;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  if (counting) allocations++;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size) {
  if (counting) allocations++;
  return __libc_realloc(pointer, size);
}

namespace kelvane::test {
namespace {

TEST(Peek, AllocatesNothingWhenTheSnapshotAnswers) {
  TempDir dir;
  write_file(dir.file("parameters"), "[parameters]\nalpha=one\nbeta=two\n");
  Kelvaned service({"--store", dir.file("parameters"), "--snapshot", dir.file("public.snapshot")});
  ASSERT_TRUE(service.ready()) << service.err();
  auto connection = adopt_ref(connect_to_bus());
  GUniqueOutPtr<GError> error;
  GRef<KelvaneStore> store = adopt_ref(static_cast<KelvaneStore *>(
      g_initable_new(KELVANE_TYPE_STORE, nullptr, error.out(), "connection", connection.get(),
                     "snapshot-path", dir.file("public.snapshot").c_str(), nullptr)));
  ASSERT_TRUE(store) << error->message;
  ASSERT_TRUE(kelvane_store_is_snapshot_served(store.get()));
  service.freeze();

  char buffer[64];
  gsize length = 0;
  KelvaneStoreItem items[] = {{"alpha", FALSE, 0, 0}, {"beta", FALSE, 0, 0}};
  int failures = 0;
  counting = true;
  for (int round = 0; round < 1000; round++) {
    if (!kelvane_store_peek(store.get(), "alpha", buffer, sizeof buffer, &length, nullptr)) failures++;
    if (!kelvane_store_peek_many(store.get(), items, 2, buffer, sizeof buffer, nullptr)) failures++;
  }
  counting = false;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations, 0);
  EXPECT_STREQ(buffer + items[1].value_offset, "two");

  // The counter counts: a read that makes its value's copy does allocate.
  counting = true;
  GUniquePtr<char> value(kelvane_store_get(store.get(), "alpha", nullptr, nullptr));
  counting = false;
  EXPECT_STREQ(value.get(), "one");
  EXPECT_GT(allocations, 0);
  service.thaw();
}

}  // namespace
}  // namespace kelvane::test
