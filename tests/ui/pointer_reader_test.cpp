// The game's side of our half of the pointer record: a reader thread following the
// sequence-word protocol never accepts a torn copy while the pointer is published with
// changing values. Also built with ThreadSanitizer (ui_pointer_tsan_test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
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

  // The writer starts once the reader runs and goes on until the reader has kept copies
  // taken while it published: on a loaded machine the reader thread may get no time at all
  // during a fixed number of frames. A reader that never keeps a copy (a word left odd)
  // still fails, at the deadline.
  constexpr int kAccepted = 200;
  std::atomic<bool> stop{false}, started{false};
  std::atomic<int> accepted{0}, torn{0};
  std::thread reader([&] {
    started = true;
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
  while (!started.load()) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint32_t frames = 0;
  while (frames < static_cast<uint32_t>(kFrames) ||
         (accepted.load(std::memory_order_relaxed) < kAccepted && std::chrono::steady_clock::now() < deadline)) {
    qvnui::PointerMove(static_cast<float>(frames % 500), static_cast<float>(frames % 300));
    qvnui::PointerButton(qvnui::kPointerLeft, true);
    qvnui::PointerButton(qvnui::kPointerLeft, false);
    qvnui::PointerEnd(nullptr, 0, 32, 512, 384, false, false);
    frames++;
  }
  stop = true;
  reader.join();
  EXPECT_GE(accepted.load(), kAccepted);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(rec.moves, frames);
  qvnui::PointerResetForTest();
}

}  // namespace
