// The input script end to end: the real qvn-gpu, headless, driven by the game-side peer.
// The script holds Return (START) for five vblanks; a reader thread copies the pad record
// under the sequence-word protocol all the while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "peer/peer.h"

namespace {

constexpr uint32_t kStart = 0x800;

TEST(InputEndToEnd, ScriptHoldsStartForFiveVblanksAndNoCopyIsTorn) {
  qvnpeer::Peer peer;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\ninput_test = 100:KEY:Return:5\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  const GpuPad& rec = *reinterpret_cast<const GpuPad*>(peer.Base() + kPadOffset);

  // Every copy the protocol accepts must be one whole publish: the script only ever
  // changes START, so anything else out of place is a torn copy.
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0}, torn{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      GpuPad c;
      if (!qvnshm::SeqRead(rec.seq, rec, &c, 1) || c.frame == 0) continue;
      accepted++;
      bool ok = (c.seq & 1) == 0 && c.active == 1 && (c.buttons == 0 || c.buttons == kStart) &&
                c.lx == 128 && c.ly == 128 && c.rx == 128 && c.ry == 128 && c.pad_count == 0;
      for (uint32_t p : c.pressure) ok = ok && p == 0;
      for (uint32_t z : c.zero) ok = ok && z == 0;
      if (!ok) torn++;
    }
  });

  uint32_t sent = 0;
  for (uint32_t n = 95; n <= 108; n++) {
    ASSERT_TRUE(peer.Vsync(n));
    sent++;
    // Wait for this vblank's publish.
    GpuPad c{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!peer.ReadPad(&c) || c.frame < sent) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(c.frame, sent) << "vblank " << n << "\n" << peer.Log();
    EXPECT_EQ(c.buttons, (n >= 100 && n <= 104) ? kStart : 0u) << "vblank " << n;
    EXPECT_EQ(c.active, 1u);
  }
  // The reader may not have run yet on a busy machine; the record now stands still.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (accepted.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  reader.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(peer.Stop(), 0) << peer.Log();
  EXPECT_NE(peer.Log().find("input: QVN_GPU_INPUT_TEST: 1 synthetic events"), std::string::npos) << peer.Log();
}

}  // namespace
