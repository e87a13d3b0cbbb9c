// The game's side of our half of the pointer record: a reader thread following the
// sequence-word protocol never accepts a torn copy while the pointer is published with
// changing values. Also built with ThreadSanitizer (ui_pointer_tsan_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cfg/cfg.h"
#include "shell/channel.h"
#include "shell/seqword.h"
#include "ui/pointer.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kFrames = 4000;  // each access is checked: fewer frames, same interleavings
#else
constexpr int kFrames = 20000;
#endif

TEST(PointerReader, NeverSeesATornHalf) {
  qvncfg::ResetForTest();
  qvnui::PointerResetForTest();
  alignas(64) static uint8_t region[kPointerOffset + sizeof(GpuUiPointer)];
  std::memset(region, 0, sizeof region);
  qvnui::PointerInit(region);
  GpuUiPointer& rec = *reinterpret_cast<GpuUiPointer*>(region + kPointerOffset);

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      GpuUiPointer copy;
      if (!qvnshm::SeqRead(rec.seq, &rec, &copy, 0x68, 4)) continue;
      accepted++;
      // Within one publish the three x agree (menu not shown) and every move came with a
      // click, so the move count equals the left releases.
      if (copy.x_left != copy.x_centre || copy.x_centre != copy.x_right || copy.moves != copy.releases[0] ||
          copy.presses[0] != copy.releases[0])
        torn++;
    }
  });
  for (int i = 0; i < kFrames; i++) {
    qvnui::PointerMove(static_cast<float>(i % 500), static_cast<float>(i % 300));
    qvnui::PointerButton(qvnui::kPointerLeft, true);
    qvnui::PointerButton(qvnui::kPointerLeft, false);
    qvnui::PointerEnd(nullptr, 0, 32, 512, 384, false, false);
  }
  stop = true;
  reader.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(rec.moves, static_cast<uint32_t>(kFrames));
  qvnui::PointerResetForTest();
}

}  // namespace
