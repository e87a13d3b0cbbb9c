// The pointer exchange against a 0x1A0-byte record and a clock the test sets: events,
// coordinates, the decisions of the frame, the game's half, and the publish protocol.
#include <cmath>
#include <cstring>
#include <limits>

#include "channel/channel.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui_fixture.h"

namespace {

double g_now = 1000.0;
double Clock() { return g_now; }

class Pointer : public uitest::UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    qvnui::PointerResetForTest();
    qvnui::LayoutResetForTest();
    g_now = 1000.0;
    qvnui::PointerSetClockForTest(Clock);
    std::memset(buf_, 0, sizeof buf_);
    // The record lies at kPointerOffset of the region: hand a base that puts it on buf_.
    qvnui::PointerInit(reinterpret_cast<uint8_t*>(buf_) - kPointerOffset);
  }
  void TearDown() override {
    qvnui::PointerSetClockForTest(nullptr);
    qvnui::PointerResetForTest();
    UiFrame::TearDown();
  }
  GpuUiPointer& Rec() { return *reinterpret_cast<GpuUiPointer*>(buf_); }
  // One frame over the picture (0, 32, 512, 384), menu not shown.
  bool Frame(bool open = false, bool menu = false) {
    g_now += 1.0 / 60;
    return qvnui::PointerEnd(nullptr, 0, 32, 512, 384, menu, open);
  }
  // The game publishes its half (sequence word +2).
  void GameWrite(uint32_t hot, int sel, int hov, uint32_t skip, uint32_t len, const char* cap = "") {
    GpuUiPointer& r = Rec();
    r.game_seq += 2;
    r.hot = hot, r.selected = sel, r.hovered = hov, r.skip = skip, r.caption_len = len;
    for (int i = 0; i < 8; i++) r.hoverable[i] = 0x11u * (i + 1);
    std::memcpy(r.caption, cap, std::min<size_t>(std::strlen(cap), 256));
  }
  alignas(8) uint8_t buf_[0x1A0];
};

TEST_F(Pointer, RecordLayout) {
  static_assert(sizeof(GpuUiPointer) == 0x1A0 && kPointerOffset == 0x600);
  Frame();
  EXPECT_EQ(Rec().seq, 2u);
  EXPECT_EQ(Rec().pick, -1);
  EXPECT_EQ(Rec().active, 0u);
  // Before any mouse event the pointer is a billion units away: saturated, not undefined.
  EXPECT_EQ(Rec().x_centre, INT32_MIN);
  EXPECT_EQ(Rec().y, INT32_MIN);
  EXPECT_EQ(Rec().field_mode, 1u);  // "hold"
  EXPECT_EQ(Rec().flags, 3u);
  EXPECT_EQ(Rec().run_radius, 96);
}

TEST_F(Pointer, ButtonsAndTheSettingsHint) {
  qvnui::PointerMove(300, 300);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  qvnui::PointerButton(qvnui::kPointerLeft, false);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_EQ(Rec().presses[0], 0u);
  EXPECT_FALSE(Frame());
  EXPECT_EQ(Rec().presses[0], 2u);
  EXPECT_EQ(Rec().releases[0], 1u);
  EXPECT_EQ(Rec().held, 1u);
  qvnui::PointerButton(qvnui::kPointerLeft, false);

  // A click on the settings hint opens the menu and never reaches the game's presses.
  qvnui::PointerBegin();
  qvnui::PointerSettings(ImVec2(290, 290), ImVec2(310, 310));
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  qvnui::PointerButton(qvnui::kPointerLeft, false);
  EXPECT_TRUE(Frame());
  EXPECT_EQ(Rec().presses[0], 2u);
  EXPECT_EQ(Rec().releases[0], 3u);
  EXPECT_EQ(Rec().hit_group, 0);  // the hint is no hit area of the game
  EXPECT_TRUE(qvnui::PointerHovered(qvnui::kHitSettings, 0, nullptr));
  EXPECT_EQ(Rec().over_ui, 1u);

  // Left presses while the overlay menu is open are dropped.
  qvnui::PointerBegin();
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_FALSE(Frame(true));
  EXPECT_EQ(Rec().presses[0], 2u);
  EXPECT_EQ(Rec().active, 0u);
  qvnui::PointerButton(qvnui::kPointerLeft, false);
  EXPECT_EQ(Rec().held, 1u);  // published at the next frame

  // Right, middle and the extras map to bits 1, 2, 3, 4; a release of a button not held,
  // and button 6, only count as activity.
  qvnui::PointerBegin();
  for (int b : {3, 2, 4, 5}) qvnui::PointerButton(b, true);
  qvnui::PointerButton(3, false);
  qvnui::PointerButton(3, false);
  qvnui::PointerButton(6, true);
  qvnui::PointerButton(0, false);
  Frame();
  const uint32_t presses[5] = {2, 1, 1, 1, 1}, releases[5] = {4, 1, 0, 0, 0};
  for (int b = 0; b < 5; b++) {
    EXPECT_EQ(Rec().presses[b], presses[b]) << b;
    EXPECT_EQ(Rec().releases[b], releases[b]) << b;
  }
  EXPECT_EQ(Rec().held, 0x1Cu);

  // Focus lost with left and right held: both released once, nothing held.
  qvnui::PointerButton(3, false);
  qvnui::PointerButton(2, false);
  qvnui::PointerButton(4, false);
  qvnui::PointerButton(5, false);
  qvnui::PointerButton(1, true);
  qvnui::PointerButton(3, true);
  Frame();
  const uint32_t r0 = Rec().releases[0], r1 = Rec().releases[1];
  qvnui::PointerFocusLost();
  Frame();
  EXPECT_EQ(Rec().releases[0], r0 + 1);
  EXPECT_EQ(Rec().releases[1], r1 + 1);
  EXPECT_EQ(Rec().held, 0u);
  EXPECT_EQ(Rec().active, 0u);
}

TEST_F(Pointer, WheelStepsAndActivity) {
  qvnui::PointerMove(100, 100);
  qvnui::PointerWheel(0.4f);
  qvnui::PointerWheel(0.4f);
  Frame();
  EXPECT_EQ(Rec().wheel, 0);
  qvnui::PointerWheel(0.4f);
  Frame();
  EXPECT_EQ(Rec().wheel, 1);
  qvnui::PointerWheel(-0.2f);  // the 0.2 kept is used up
  qvnui::PointerWheel(-2.5f);
  Frame();
  EXPECT_EQ(Rec().wheel, -1);
  qvnui::PointerWheel(0.5f);  // -0.5 kept
  Frame();
  EXPECT_EQ(Rec().wheel, -1);
  qvnui::PointerWheel(1.0f);
  Frame();
  EXPECT_EQ(Rec().wheel, 0);
  // Huge and non-finite amounts return at once: whole steps, clamped, the sum wraps.
  qvnui::PointerWheel(std::numeric_limits<float>::infinity());
  qvnui::PointerWheel(std::nanf(""));
  qvnui::PointerWheel(16777216.0f + 4);
  Frame();
  EXPECT_EQ(Rec().wheel, 16777220);
  qvnui::PointerWheel(1e30f);
  qvnui::PointerWheel(1e30f);
  Frame();
  EXPECT_EQ(Rec().wheel, int32_t(uint32_t(16777220) + 2u * 2147483647u));
  qvnui::PointerWheel(0.5f);
  qvnui::PointerWheel(0.5f);
  Frame();
  EXPECT_EQ(Rec().wheel, int32_t(uint32_t(16777220) + 2u * 2147483647u + 1u));

  // Idle timer: 3 s after the last activity the pointer is hidden; jitter below 2 units
  // counts as a move but not as activity.
  qvncfg::Set("mouse.hide_after", "3");
  EXPECT_TRUE(qvnui::PointerVisible());
  g_now += 2.5;
  qvnui::PointerMove(101.5f, 98.5f);
  g_now += 0.6;
  EXPECT_FALSE(qvnui::PointerVisible());
  qvnui::PointerMove(103.5f, 98.5f);
  EXPECT_TRUE(qvnui::PointerVisible());
  qvnui::PointerHide();
  EXPECT_FALSE(qvnui::PointerVisible());
  const uint32_t moves = Rec().moves;
  Frame();
  EXPECT_EQ(Rec().moves, moves + 2);
  qvncfg::Set("mouse.hide_after", "0");
  EXPECT_TRUE(qvnui::PointerVisible());
}

TEST_F(Pointer, GameCoordinates) {
  qvnui::PointerMove(256, 224);
  Frame();
  EXPECT_EQ(Rec().active, 1u);
  EXPECT_EQ(Rec().x_left, 4096);
  EXPECT_EQ(Rec().x_centre, 4096);
  EXPECT_EQ(Rec().x_right, 4096);
  EXPECT_EQ(Rec().y, 3584);
  int gx = 0, gy = 0;
  EXPECT_TRUE(qvnui::PointerGame(&gx, &gy));
  EXPECT_EQ(gx, 256);
  EXPECT_EQ(gy, 224);

  qvnui::PointerMove(100, 10);
  Frame();
  EXPECT_EQ(Rec().x_centre, 1600);
  EXPECT_EQ(Rec().y, -411);  // -410.67, halves away from zero
  qvnui::PointerGame(&gx, &gy);
  EXPECT_EQ(gx, 100);
  EXPECT_EQ(gy, -26);  // arithmetic shift

  qvnui::PointerEnd(nullptr, 0, 32, 0, 384, false, false);
  EXPECT_EQ(Rec().x_left, 0);
  EXPECT_EQ(Rec().x_centre, 0);
  EXPECT_EQ(Rec().x_right, 0);
  EXPECT_EQ(Rec().active, 0u);
  EXPECT_FALSE(qvnui::PointerGame(&gx, &gy));
  qvnui::PointerMove(std::nanf(""), 1e30f);
  qvnui::PointerEnd(nullptr, 0, 32, 512, 384, false, false);
  EXPECT_EQ(Rec().x_centre, 0);
  EXPECT_EQ(Rec().y, INT32_MAX);

  // The rebuilt game menu maps with the layout's three anchors.
  qvncfg::Set("display.ui_layout", "wide");
  qvnui::LayoutResetForTest();
  ImGui::GetIO().DisplaySize = ImVec2(2560, 1080);
  qvnui::PointerMove(638.75f, 540);
  qvnui::PointerEnd(nullptr, 560, 0, 1440, 1080, true, false);
  EXPECT_EQ(Rec().x_left, 1600);
  EXPECT_EQ(Rec().x_centre, 448);
  EXPECT_EQ(Rec().x_right, -704);
  EXPECT_EQ(Rec().y, 3584);
}

TEST_F(Pointer, HitsBlocksAndIdle) {
  qvnui::PointerMove(100, 100);
  qvnui::PointerBegin();
  qvnui::PointerHit(ImVec2(50, 50), ImVec2(150, 150), qvnui::kHitBattleRow, 3);
  qvnui::PointerHit(ImVec2(90, 90), ImVec2(110, 110), qvnui::kHitButtonRow, 0x40);
  qvnui::PointerHit(ImVec2(100, 0), ImVec2(200, 100), qvnui::kHitSkip, 0);  // max edge excluded
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  Frame();
  EXPECT_EQ(Rec().hit_group, qvnui::kHitButtonRow);
  EXPECT_EQ(Rec().hit_id, 0x40);
  EXPECT_EQ(Rec().over_ui, 1u);
  EXPECT_EQ(Rec().pick, 0);
  EXPECT_TRUE(qvnui::PointerHot());
  bool pressed = false;
  EXPECT_TRUE(qvnui::PointerHovered(qvnui::kHitButtonRow, 0x40, &pressed));
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(qvnui::PointerHovered(qvnui::kHitBattleRow, 3, &pressed));
  EXPECT_FALSE(pressed);
  int gx, gy;
  EXPECT_FALSE(qvnui::PointerGame(&gx, &gy));  // over the UI

  // Idle for 3 s: nothing hovered or hot, while the record still names the area.
  qvncfg::Set("mouse.hide_after", "3");
  g_now += 3.0;
  Frame();
  EXPECT_FALSE(qvnui::PointerHot());
  EXPECT_FALSE(qvnui::PointerHovered(qvnui::kHitButtonRow, 0x40, nullptr));
  EXPECT_EQ(Rec().hit_group, qvnui::kHitButtonRow);
  EXPECT_EQ(Rec().hit_id, 0x40);
  EXPECT_EQ(Rec().active, 1u);

  // Mouse off: no hit, not active.
  qvncfg::Set("mouse.enabled", "0");
  Frame();
  EXPECT_EQ(Rec().hit_group, 0);
  EXPECT_EQ(Rec().active, 0u);
  qvncfg::Set("mouse.enabled", "1");

  // Panels register as opaque areas above alpha 0.2.
  qvnui::PointerSetPick(9);
  for (float alpha : {0.2f, 0.21f}) {
    qvnui::PointerBegin();
    qvnui::Panel(list_, ImVec2(60, 60), ImVec2(140, 140), 1, alpha, false, 0, 15);
    Frame();
    EXPECT_EQ(Rec().over_ui, alpha > 0.2f ? 1u : 0u) << alpha;
    EXPECT_EQ(Rec().pick, alpha > 0.2f ? 0 : 9) << alpha;
    EXPECT_EQ(Rec().hit_group, 0);
  }
}

TEST_F(Pointer, SettingsPublished) {
  struct Case {
    const char* field;
    uint32_t mode;
  } const cases[] = {{"click", 2}, {"hold", 1}, {"off", 0}, {"walk", 1}};  // walk: none of them, the default
  for (const Case& c : cases) {
    qvncfg::Set("mouse.field", c.field);
    Frame();
    EXPECT_EQ(Rec().field_mode, c.mode) << c.field;
  }
  qvncfg::Set("mouse.hover", "0");
  qvncfg::Set("mouse.run_radius", "200");
  Frame();
  EXPECT_EQ(Rec().flags, 2u);
  EXPECT_EQ(Rec().run_radius, 200);
  qvncfg::Set("mouse.hover", "1");
  qvncfg::Set("mouse.click_advances", "0");
  Frame();
  EXPECT_EQ(Rec().flags, 1u);
}

TEST_F(Pointer, PickAgesAndFreeAbove) {
  qvnui::PointerSetPick(7);
  for (int f = 1; f <= 21; f++) {
    Frame();
    ASSERT_EQ(Rec().pick, 7) << f;
  }
  Frame();
  EXPECT_EQ(Rec().pick, -1);

  qvnui::PointerBegin();
  qvnui::PointerBlock(ImVec2(200, 150), ImVec2(0, 100));  // corners in any order
  qvnui::PointerBlock(ImVec2(0, 60), ImVec2(200, 90));
  EXPECT_FLOAT_EQ(qvnui::PointerFreeAbove(ImVec2(50, 120), ImVec2(100, 140), 4), 36);
  EXPECT_FLOAT_EQ(qvnui::PointerFreeAbove(ImVec2(250, 120), ImVec2(300, 140), 4), 120);
}

TEST_F(Pointer, GameHalf) {
  qvnui::PointerMove(256, 224);
  GameWrite(1, 5, 6, 0xABCD, 5, "hello");
  Frame();
  EXPECT_TRUE(qvnui::PointerHot());
  int sel = 0, hov = 0;
  qvnui::PointerOutlineIds(&sel, &hov);
  EXPECT_EQ(sel, 5);
  EXPECT_EQ(hov, 6);
  uint32_t mask[8];
  qvnui::PointerHoverable(mask);
  EXPECT_EQ(mask[7], 0x88u);
  EXPECT_EQ(qvnui::PointerSkip(), 0xABCDu);
  EXPECT_EQ(qvnui::PointerCaption(), "hello");

  // Odd in every try: the previous copy is kept.
  Rec().game_seq++;
  Rec().selected = 99;
  Frame();
  qvnui::PointerOutlineIds(&sel, &hov);
  EXPECT_EQ(sel, 5);
  Rec().game_seq++;

  // Caption lengths: 300 is none, 256 is all of it.
  GameWrite(0, 5, 6, 1, 300, "x");
  Frame();
  EXPECT_EQ(qvnui::PointerCaption(), "");
  EXPECT_FALSE(qvnui::PointerHot());
  std::memset(Rec().caption, 'c', 256);
  GameWrite(0, 5, 6, 1, 256);
  Frame();
  EXPECT_EQ(qvnui::PointerCaption(), std::string(256, 'c'));

  // The game stops writing: a quarter second later everything of its half is dropped.
  g_now += 0.2;
  Frame();
  qvnui::PointerOutlineIds(&sel, &hov);
  EXPECT_EQ(sel, 5);
  g_now += 0.05;
  Frame();
  qvnui::PointerOutlineIds(&sel, &hov);
  qvnui::PointerHoverable(mask);
  EXPECT_EQ(sel, 0);
  EXPECT_EQ(hov, 0);
  for (uint32_t m : mask) EXPECT_EQ(m, 0u);
  EXPECT_EQ(qvnui::PointerSkip(), 0u);
  EXPECT_EQ(qvnui::PointerCaption(), "");

  // A game that never writes is never fresh, however early the clock.
  qvnui::PointerResetForTest();
  qvnui::PointerInit(reinterpret_cast<uint8_t*>(buf_) - kPointerOffset);
  std::memset(buf_, 0, sizeof buf_);
  Rec().hot = 1;
  g_now = 0;
  qvnui::PointerMove(256, 224);
  Frame();
  EXPECT_FALSE(qvnui::PointerHot());
}

TEST_F(Pointer, NullRecordKeepsHitTesting) {
  qvnui::PointerInit(nullptr);
  qvnui::PointerMove(10, 10);
  qvnui::PointerBegin();
  qvnui::PointerSettings(ImVec2(0, 0), ImVec2(20, 20));
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_TRUE(Frame());
  EXPECT_TRUE(qvnui::PointerHot());
  EXPECT_EQ(Rec().seq, 0u);
}

}  // namespace
