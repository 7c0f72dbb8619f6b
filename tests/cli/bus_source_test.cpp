// kelvanectl's GLib source over an sd-bus connection: the main context it
// sits in sleeps until the connection has something, and wakes for a
// message when one comes. Each test connects to the test program's private
// bus with sd-bus, as kelvanectl does.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bus_source.h"
#include "glib_ptr.h"
#include "sd_bus_ptr.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using cli::BusSource;
using cli::SdBusPtr;

constexpr char kPath[] = "/com/zolt/BusSourceTest";
constexpr char kInterface[] = "com.zolt.BusSourceTest";

class BusSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = adopt_ref(g_main_context_new());
    g_main_context_push_thread_default(context_.get());
    ASSERT_GE(sd_bus_open_system(bus_.out()), 0);
    // Waits for Hello's reply: from here on the connection only waits for
    // input, and polls for nothing else.
    const char *unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus_.get(), &unique), 0);
  }
  void TearDown() override { g_main_context_pop_thread_default(context_.get()); }

  // Dispatches whatever the context has ready now.
  void settle() {
    for (int i = 0; i < 100 && g_main_context_iteration(context_.get(), FALSE); i++) {
    }
  }

  GRef<GMainContext> context_;
  SdBusPtr<sd_bus> bus_;
};

// Nothing has arrived: one more round of the loop would poll with no
// timeout and find no descriptor ready, its own wake-up included. A source
// that woke the context in every prepare would have the loop spin instead
// of sleeping.
TEST_F(BusSourceTest, ContextSleepsWhileNothingArrives) {
  bool closed = false;
  BusSource source(bus_.get(), [&closed] { closed = true; });
  settle();

  ASSERT_TRUE(g_main_context_acquire(context_.get()));
  gint priority = 0;
  g_main_context_prepare(context_.get(), &priority);
  std::array<GPollFD, 16> fds{};
  gint timeout_ms = 0;
  const gint count = g_main_context_query(context_.get(), priority, &timeout_ms, fds.data(), fds.size());
  ASSERT_LE(count, static_cast<gint>(fds.size()));
  const gint ready = g_poll(fds.data(), static_cast<guint>(count), 0);
  g_main_context_check(context_.get(), priority, fds.data(), count);
  g_main_context_release(context_.get());

  EXPECT_EQ(timeout_ms, -1);
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(closed);
}

// A signal from another connection reaches its match through the source,
// also after the loop has slept.
TEST_F(BusSourceTest, SignalWakesTheContext) {
  std::string heard;
  SdBusPtr<sd_bus_slot> match;
  const std::string rule = std::string("type='signal',path='") + kPath + "',interface='" + kInterface + "'";
  ASSERT_GE(sd_bus_add_match(
                bus_.get(), match.out(), rule.c_str(),
                [](sd_bus_message *message, void *data, sd_bus_error *) noexcept -> int {
                  const char *text = nullptr;
                  if (sd_bus_message_read(message, "s", &text) >= 0) *static_cast<std::string *>(data) = text;
                  return 0;
                },
                &heard),
            0);
  // The match is in place once the bus has answered a later call.
  const char *id = nullptr;
  SdBusPtr<sd_bus_message> reply;
  ASSERT_GE(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr, reply.out(), nullptr),
            0);
  ASSERT_GE(sd_bus_message_read(reply.get(), "s", &id), 0);

  bool closed = false;
  BusSource source(bus_.get(), [&closed] { closed = true; });
  settle();

  SdBusPtr<sd_bus> sender;
  ASSERT_GE(sd_bus_open_system(sender.out()), 0);
  for (const char *text : {"first", "second"}) {
    ASSERT_GE(sd_bus_emit_signal(sender.get(), kPath, kInterface, "Said", "s", text), 0);
    ASSERT_GE(sd_bus_flush(sender.get()), 0);
    EXPECT_TRUE(run_until([&] { return heard == text; })) << "heard \"" << heard << "\"";
  }
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace kelvane::test
