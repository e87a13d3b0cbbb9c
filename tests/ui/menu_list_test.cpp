// The menu list snapshot: copying under the sequence word, freshness and the decisions
// taken from it, the screen fade and the debug line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "peer/menu.h"
#include "ui/menu.h"
#include "ui/overlay_calls.h"

namespace {

using qvnpeer::MenuList;

class MenuListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest();
    region_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, (kMenuListOffset + kMenuListSize + 63) / 64 * 64)));
    std::memset(region_.get(), 0, kMenuListOffset + kMenuListSize);
    qvnui::MenuResetForTest();
    qvnui::MenuInit(region_.get());
  }
  void TearDown() override {
    qvnui::MenuResetForTest();
    qvncfg::ResetForTest();
  }
  GpuUiMenu& Live() { return *reinterpret_cast<GpuUiMenu*>(region_.get() + kMenuListOffset); }

  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> region_;
};

TEST_F(MenuListTest, FreshnessWindow) {
  MenuList l;
  l.Number(10, 10, 5, 2);
  struct Case {
    uint32_t frame, vblank;
    bool shown;
  } cases[] = {
      {0, 0, false},        {0, 3, false},        // never written
      {100, 104, true},     {100, 105, false},    // 4 behind shown, 5 not
      {3000, 1000, true},   {3001, 1000, false},  // up to 2000 ahead
      {0xFFFFFFFE, 2, true},                      // across the wrap
  };
  for (const Case& c : cases) {
    l.Write(&Live(), c.frame);
    EXPECT_EQ(qvnui::MenuActive(c.vblank), c.shown) << c.frame << " at " << c.vblank;
  }
}

TEST_F(MenuListTest, WhatMakesTheListShow) {
  MenuList l;
  l.Window(10, 10, 200, 100);
  l.Bar(20, 20, 100, 10);
  l.Line(20, 40, 100, 0, 0x80808080);
  l.Clip(0, 0, 100, 100);
  l.Write(&Live(), 50);
  EXPECT_FALSE(qvnui::MenuActive(50)) << "frames alone";

  MenuList blank = l;
  blank.Text(20, 20, std::string("\x19\x05\x0A", 3));
  blank.Text(20, 20, "");
  blank.Label(20, 40, "");
  blank.Write(&Live(), 50);
  EXPECT_FALSE(qvnui::MenuActive(50)) << "texts that decode to nothing";

  MenuList text = blank;
  text.Label(20, 60, "Items");
  text.Write(&Live(), 50);
  EXPECT_TRUE(qvnui::MenuActive(50));

  MenuList number = l;
  number.Number(30, 30, 7, 3);
  number.Write(&Live(), 50);
  EXPECT_TRUE(qvnui::MenuActive(50));

  MenuList odd = l;
  odd.Op(99, 0, 0);  // unknown kinds count, drawing skips them
  odd.Write(&Live(), 50);
  EXPECT_TRUE(qvnui::MenuActive(50));

  MenuList none;
  none.Write(&Live(), 50);
  EXPECT_FALSE(qvnui::MenuActive(50)) << "no ops";
}

// The work of the decision is bounded (64 KiB of text bytes read, twice the pool), but a
// text past that bound counts as showing: a menu behind many texts of control bytes still
// shows. The texts share the pool: 32763 control bytes, then "HELLO".
TEST_F(MenuListTest, TextsPastTheReadingBoundCountAsShowing) {
  constexpr uint32_t kBlank = 32763;
  auto list = [&](int blanks, bool hello) {
    MenuList l;
    l.Pool().assign(kBlank, '\x01');
    l.Pool() += "HELLO";
    for (int i = 0; i < blanks; i++) {
      GpuUiMenuOp& t = l.Text(0, 0, "");
      t.word = 0;
      t.a = int16_t(i < 8 ? 29127 : 262144 - 8 * 29127);  // nine of them: 262,144 bytes
    }
    if (hello) {
      GpuUiMenuOp& t = l.Text(0, 0, "");
      t.word = kBlank;
      t.a = 5;
    }
    return l;
  };
  const struct {
    int blanks;
    bool hello, shown;
  } cases[] = {
      {1, true, true},
      {9, true, true},    // "HELLO" lies past the bound
      {2, false, false},  // every text read: control bytes only
      {3, false, true},   // the third is not read
  };
  for (const auto& c : cases) {
    list(c.blanks, c.hello).Write(&Live(), 3);
    EXPECT_EQ(qvnui::MenuActive(3), c.shown) << c.blanks << (c.hello ? " blank texts and HELLO" : " blank texts");
  }
}

TEST_F(MenuListTest, CountsAreClampedAndOnlyTheUsedPartIsCopied) {
  MenuList l;
  for (int i = 0; i < 2048; i++) l.Number(i, i, i, 2);
  l.Write(&Live(), 7);
  Live().count = 0xFFFFFFFFu;
  Live().pool_bytes = 0xFFFFFFFFu;
  std::memset(Live().pool, 'A', kMenuPoolSize);
  EXPECT_TRUE(qvnui::MenuActive(7));
  const GpuUiMenu* s = qvnui::MenuSnapshot();
  EXPECT_EQ(s->count, 2048u);
  EXPECT_EQ(s->pool_bytes, 0x8000u);
  EXPECT_EQ(s->ops[2047].x, 2047);
  EXPECT_EQ(s->pool[0x7FFF], 'A');
}

TEST_F(MenuListTest, TextsEndAtThePoolBytesInUse) {
  // An earlier, longer list left "Stale" behind the pool bytes of the current one.
  std::memcpy(Live().pool, "OK" "Stale", 7);
  MenuList l;
  GpuUiMenuOp& cut = l.Text(0, 0, "OK");
  cut.a = 7;  // claims the stale bytes too
  GpuUiMenuOp beyond = cut;
  beyond.word = 2;  // starts in the stale bytes
  beyond.a = 5;
  GpuUiMenuOp far = cut;
  far.word = 0xFFFFFFF0u;  // clamped to the pool's last byte, which is not in use
  l.Ops().push_back(beyond);
  l.Ops().push_back(far);
  l.Write(&Live(), 1);
  Live().pool_bytes = 2;
  std::memcpy(Live().pool + 2, "Stale", 5);
  ASSERT_TRUE(qvnui::MenuActive(1));
  const GpuUiMenu& s = *qvnui::MenuSnapshot();
  EXPECT_EQ(qvnui::MenuOpText(s, s.ops[0]), "OK");
  EXPECT_EQ(qvnui::MenuOpText(s, s.ops[1]), "");
  EXPECT_EQ(qvnui::MenuOpText(s, s.ops[2]), "");

  // Offsets beyond the pool are clamped to its last byte.
  MenuList full;
  full.Pool().assign(kMenuPoolSize, 'x');
  GpuUiMenuOp& last = full.Text(0, 0, "");
  last.word = 0x12345;
  last.a = 10;
  full.Write(&Live(), 2);
  ASSERT_TRUE(qvnui::MenuActive(2));
  EXPECT_EQ(qvnui::MenuOpText(*qvnui::MenuSnapshot(), qvnui::MenuSnapshot()->ops[0]), "x");
}

TEST_F(MenuListTest, AWriterHoldingTheWordOddKeepsThePreviousSnapshot) {
  MenuList a;
  a.Number(1, 1, 1, 1);
  a.Write(&Live(), 10);
  ASSERT_TRUE(qvnui::MenuActive(10));
  MenuList b;
  b.Window(0, 0, 10, 10);
  b.Fill(&Live(), 11);
  Live().seq |= 1u;  // the game never finishes writing
  EXPECT_TRUE(qvnui::MenuActive(11)) << "the previous list is still fresh";
  EXPECT_EQ(qvnui::MenuSnapshot()->frame, 10u);
  EXPECT_EQ(qvnui::MenuSnapshot()->ops[0].kind, uint32_t(MenuNumber));
  EXPECT_FALSE(qvnui::MenuActive(15)) << "and ages out";
}

TEST_F(MenuListTest, WantsSettings) {
  struct Case {
    int16_t w1, w2;
    uint32_t style2;
    bool pause, wants;
  } cases[] = {
      {100, 100, 1, false, true}, {99, 100, 1, false, false}, {100, 100, 0, false, false},
      {10, 10, 0, true, true},
  };
  for (const Case& c : cases) {
    MenuList l;
    l.Window(0, 0, c.w1, 50);
    l.Window(0, 100, c.w2, 50, c.style2);
    l.Number(0, 0, 1, 1);
    if (c.pause) l.Pause();
    l.Write(&Live(), 5);
    qvnui::MenuActive(5);
    EXPECT_EQ(qvnui::MenuWantsSettings(), c.wants) << c.w1 << " " << c.w2 << " " << c.style2;
  }
}

TEST_F(MenuListTest, ScreenFadeFollowsTheFadeFrame) {
  EXPECT_EQ(qvnui::ScreenFade(100), 0u);
  struct Case {
    uint32_t frame, fade_frame, out;
  } cases[] = {{100, 100, 0x80102030u}, {108, 100, 0x80102030u}, {109, 100, 0u}, {5, 0xFFFFFFFE, 0x80102030u}};
  for (const Case& c : cases) {
    MenuList l;
    l.Write(&Live(), c.frame, 0x80102030u, c.fade_frame);
    EXPECT_EQ(qvnui::ScreenFade(c.frame), c.out) << c.frame << " " << c.fade_frame;
  }
  qvnui::MenuResetForTest();
  EXPECT_EQ(qvnui::ScreenFade(5), 0u) << "detached";
}

TEST_F(MenuListTest, ScreenFadeEndsWithItsList) {
  // A list written up to frame 9 with a fade to black set at that frame: the fade holds
  // while the list is fresh (4 vblanks old at most, up to 2000 ahead) and ends as it ages,
  // though its frame words still say the fade was set with it.
  MenuList l;
  l.Write(&Live(), 9, 0x80000000u, 9);
  struct Case {
    uint32_t vblank, out;
  } cases[] = {{9, 0x80000000u},  {13, 0x80000000u}, {14, 0u}, {300, 0u},
               {0xFFFFF830u + 9, 0x80000000u}, {0xFFFFF82Fu + 9, 0u}};
  for (const Case& c : cases) EXPECT_EQ(qvnui::ScreenFade(c.vblank), c.out) << c.vblank;
  // A list never written (frame 0) sets no fade, whatever its fade words hold.
  l.Write(&Live(), 0, 0x80000000u, 0);
  EXPECT_EQ(qvnui::ScreenFade(0), 0u);
}

TEST_F(MenuListTest, DebugLineEveryThirtyVblanks) {
  qvncfg::Set("debug.ui_log", "1");
  MenuList l;
  l.Window(64, 96, 256, 160, 1, 0x80202020);
  l.Text(80, 100, "OK");
  l.Write(&Live(), 100);
  testing::internal::CaptureStderr();
  for (uint32_t v = 100; v < 130; v++) {
    l.Write(&Live(), v == 100 ? 100 : v);
    qvnui::MenuActive(v);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ui] vsync 100: menu list frame 100 (age 0), fade 00000000 at 0, 2 ops: 11[64,96 256x160 a128] 3'OK'\n");
  testing::internal::CaptureStderr();
  qvnui::MenuActive(130);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[ui] vsync 130: menu list frame 129 (age 1)"),
            std::string::npos);
  qvncfg::Set("debug.ui_log", "0");
  testing::internal::CaptureStderr();
  qvnui::MenuActive(200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Two self-consistent lists written over and over by another thread: every snapshot is
// one of them whole (its count, frame, ops and texts agree).
TEST_F(MenuListTest, ConcurrentWriterNeverYieldsAMixedSnapshot) {
  MenuList lists[2];
  for (int k = 0; k < 2; k++) {
    const int n = k ? 300 : 17;
    for (int i = 0; i < n; i++) lists[k].Text(k, i, std::string(k ? 40 : 3, char('a' + k)));
  }
  // The lists as the game would store them, written word by word (relaxed atomics, as the
  // other process's stores look to the reader).
  std::unique_ptr<GpuUiMenu> images[2] = {std::make_unique<GpuUiMenu>(), std::make_unique<GpuUiMenu>()};
  for (int k = 0; k < 2; k++) lists[k].Fill(images[k].get(), 1000 + k);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> writes{0};  // lists the writer has stored whole
  std::thread writer([&] {
    for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
      const GpuUiMenu& img = *images[i & 1];
      const size_t words = (offsetof(GpuUiMenu, ops) + img.count * sizeof(GpuUiMenuOp)) / 4;
      qvnshm::SeqWrite(Live().seq, [&] {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(&img);
        uint32_t* dst = reinterpret_cast<uint32_t*>(&Live());
        for (size_t w = 1; w < words; w++) qvnshm::Store(dst[w], src[w], std::memory_order_relaxed);
        const uint32_t* ps = reinterpret_cast<const uint32_t*>(img.pool);
        uint32_t* pd = reinterpret_cast<uint32_t*>(Live().pool);
        for (size_t w = 0; w < (img.pool_bytes + 3) / 4; w++) qvnshm::Store(pd[w], ps[w], std::memory_order_relaxed);
      });
      writes.store(i + 1, std::memory_order_relaxed);
      // The game writes once a frame; leave the reader some room between writes.
      if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Until both lists were seen often, or the writer has stored each many times over (a
  // busy machine may run the two threads in turns of any length).
  constexpr uint32_t kWrites = 20000;
  int seen[2] = {0, 0};
  for (int round = 0; (seen[0] < 200 || seen[1] < 200) && writes.load(std::memory_order_relaxed) < kWrites; round++) {
    qvnui::MenuActive(1000);
    const GpuUiMenu& s = *qvnui::MenuSnapshot();
    if (s.frame == 0) continue;
    const int k = static_cast<int>(s.frame - 1000);
    ASSERT_TRUE(k == 0 || k == 1) << s.frame;
    ASSERT_EQ(s.count, k ? 300u : 17u);
    ASSERT_EQ(s.pool_bytes, k ? 300u * 40u : 17u * 3u);
    for (uint32_t i = 0; i < s.count; i++) {
      ASSERT_EQ(s.ops[i].x, k);
      ASSERT_EQ(s.ops[i].y, int(i));
      ASSERT_EQ(qvnui::MenuOpText(s, s.ops[i]), std::string(k ? 40 : 3, char('a' + k)));
    }
    seen[k]++;
  }
  stop = true;
  writer.join();
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

}  // namespace
