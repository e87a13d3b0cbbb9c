// The pointer record end to end without a window: the real qvn-gpu, headless, driven by the
// game-side peer, publishes the record once a vblank with the pointer outside.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "peer/peer.h"

namespace {

TEST(PointerEndToEnd, HeadlessPublishesOncePerVblank) {
  qvnpeer::Peer peer;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  GpuUiPointer rec{};
  uint32_t first = 0;
  for (uint32_t n = 1; n <= 6; n++) {
    ASSERT_TRUE(peer.Vsync(n));
    // Wait for this vblank's publish: the sequence word grows by 2 each time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (peer.ReadRecord(kPointerOffset, &rec, 0x68) && rec.seq != 0 && (n == 1 || rec.seq >= first + 2 * (n - 1)))
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (n == 1) first = rec.seq;
    ASSERT_EQ(rec.seq, first + 2 * (n - 1)) << "vblank " << n << "\n" << peer.Log();
    EXPECT_EQ(rec.active, 0u);
    EXPECT_EQ(rec.field_mode, 1u);
    EXPECT_EQ(rec.flags, 3u);
    EXPECT_EQ(rec.run_radius, 96);
    EXPECT_EQ(rec.pick, -1);
    EXPECT_EQ(rec.moves, 0u);
  }
  EXPECT_EQ(peer.Stop(), 0) << peer.Log();
}

}  // namespace
