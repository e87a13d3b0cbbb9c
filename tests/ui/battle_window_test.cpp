// The battle HUD end to end: the real qvn-gpu with a window on an X server of the test's
// own (the test moves the X pointer), driven through the game-side peer, which stamps the
// party, command and damage records and then the battle sheet and a key guide every
// vblank; the HUD is read back from the window's pixels, and the pointer record says
// which row the X pointer (moved and clicked with XTest) is over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "own_x.h"
#include "peer/battle.h"
#include "peer/gif.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include "window/xwin.h"
#include <X11/extensions/XTest.h>

namespace {

using namespace qvntest;  // the window helpers

bool Grey(Rgb c) { return Near(c, 128, 128, 128, 4); }

// 1024 x 896 window: the picture is (0, 64, 1024, 768); a game point (x, y) lies at
// window (2x, 64 + 768 y / 448).
int WX(double x) { return int(2 * x); }
int WY(double y) { return int(64 + 768 * y / 448); }

class BattleWindow : public testing::Test {
 protected:
  void Start() {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    int ev = 0, err = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "no XTEST";
    qvnpeer::Options o;
    o.settings = "[display]\nui = rebuilt\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\n";
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowColour(0x80808080u));  // the game's picture: solid grey

    // One party member at (300, 330) with HP at a quarter (warning) and three AP pips; the
    // command menu of five rows at x 20 from y 150, the second row selected; a healing
    // number at (400, 200).
    hud_.Member(0, 1, 300, 330, 20, 100).ap = 3;
    for (int l = 0; l < 5; ++l) hud_.Row(l, uint32_t(l), l != 4, 20, 150 + 30 * l);
    hud_.Select(1);
    hud_.Number(0, 9, 400, 200, 77, 2);
    // The battle sheet: a square row in the pink style with a cost, and the footer.
    sheet_.Button(20, 40, 1);
    sheet_.Panel(20, 40, 0, 1);
    sheet_.Text(40, 40, "Attack");
    sheet_.Number(200, 40, 5, 2);
    sheet_.Footer(20, 100);
    // Key guide 1: a green row panel with a cross button and its text.
    guide_.Panel(300, 60, 80, 2);
    guide_.Button(300, 60, 3);
    guide_.Text(330, 60, "Guard");

    ASSERT_TRUE(Frame(false, false));
    if (!win_) win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window titled " << kWindowTitle;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // The HUD records (and the guides when `guides`) stamped with the vblank that follows
  // when `stamp`; then a counted message and that vblank, so the picture is presented.
  bool Frame(bool stamp, bool guides) {
    if (stamp) {
      hud_.Write(p_.Base(), vsync_ + 1);
      sheet_.Write(qvnpeer::KeyGuideAt(p_.Base(), 0), guides ? vsync_ + 1 : 0);
      guide_.Write(qvnpeer::KeyGuideAt(p_.Base(), 1), guides ? vsync_ + 1 : 0);
    }
    if (!p_.PrivReg(qvnpeer::kBGCOLOR, 0) || !p_.Vsync(++vsync_)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Shot Grab() { return qvntest::GrabWindow(d_, win_); }
  // Moves the X pointer (XTest) to window point (x, y).
  void PointerTo(int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), x, y, &rx, &ry, &child));
    XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
    XFlush(d_);
  }
  void Button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XFlush(d_);
  }
  // Frames (the records stamped, guides as given) until the pointer record satisfies ok.
  template <class Ok>
  bool PointerUntil(bool guides, Ok ok) {
    for (int i = 0; i < 100; ++i) {
      if (!Frame(true, guides)) return false;
      if (p_.ReadRecord(kPointerOffset, &rec_, 0x68) && ok(rec_)) return true;
    }
    return false;
  }

  qvntest::OwnX x_;  // outlives the process and the connection below
  std::string name_;
  qvnpeer::Peer p_;
  qvnpeer::BattleHud hud_;
  qvnpeer::KeyGuideList sheet_, guide_;
  GpuUiPointer rec_{};
  Display* d_ = nullptr;
  Window win_ = 0;
  uint32_t vsync_ = 0;
};

struct Seen {
  int lit = 0, warn = 0, heal = 0, pink = 0, green = 0;
  bool plain_panel = false;
  std::string why;
};
Seen Look(const Shot& s) {
  Seen r;
  // Lit pips (0xFFD676 opaque) on the AP row, from game x 385 to 442 around y 366.5.
  r.lit = s.Count(WX(383), WX(445), WY(360), WY(373), [](Rgb c) { return Near(c, 118, 214, 255, 24); });
  // The HP value in the warning colour, right-aligned at game x 431 on the HP row.
  r.warn = s.Count(WX(360), WX(433), WY(322), WY(348), [](Rgb c) { return Near(c, 244, 196, 98, 30); });
  // The healing number's pale green around (400, 204).
  r.heal = s.Count(WX(370), WX(430), WY(185), WY(225), [](Rgb c) { return Near(c, 200, 255, 205, 24); });
  // The sheet row's pink accent bar (game x 8 to 11, y 42 to 66) and guide 1's green one
  // (x 300 to 303, y 61 to 83).
  r.pink = s.Count(WX(8), WX(11) - 1, WY(44), WY(64), [](Rgb c) { return Near(c, 255, 96, 170, 24); });
  r.green = s.Count(WX(300), WX(303) - 1, WY(63), WY(81), [](Rgb c) { return Near(c, 110, 220, 150, 24); });
  r.plain_panel = Grey(s.At(WX(440), WY(385))) && Grey(s.At(WX(100), WY(225)));
  r.why = "lit " + std::to_string(r.lit) + " warn " + std::to_string(r.warn) + " heal " + std::to_string(r.heal) +
          " pink " + std::to_string(r.pink) + " green " + std::to_string(r.green) + " panel " +
          Str(s.At(WX(440), WY(385))) + " row " + Str(s.At(WX(100), WY(225)));
  return r;
}

TEST_F(BattleWindow, TheHudIsDrawnClickedAndGone) {
  Start();
  if (IsSkipped()) return;
  // Party, command menu and damage number.
  Seen seen;
  bool ok = false;
  for (int i = 0; i < 80 && !ok; ++i) {
    ASSERT_TRUE(Frame(true, false));
    seen = Look(Grab());
    ok = seen.lit >= 60 && seen.warn >= 40 && seen.heal >= 40 && !seen.plain_panel && seen.pink == 0 &&
         seen.green == 0;
  }
  ASSERT_TRUE(ok) << seen.why << "\n" << p_.Log();

  // The sheet and guide 1 join it.
  ok = false;
  for (int i = 0; i < 80 && !ok; ++i) {
    ASSERT_TRUE(Frame(true, true));
    seen = Look(Grab());
    ok = seen.pink >= 40 && seen.green >= 40 && seen.lit >= 60;
  }
  ASSERT_TRUE(ok) << seen.why << "\n" << p_.Log();

  // Hovering the third command row reports (2, 2); a click on it is a press there.
  PointerTo(WX(80), WY(210 + 16));
  ASSERT_TRUE(PointerUntil(true, [](const GpuUiPointer& r) { return r.hit_group == 2 && r.hit_id == 2; }))
      << "hit " << rec_.hit_group << " " << rec_.hit_id << " active " << rec_.active << "\n"
      << p_.Log();
  const uint32_t presses = rec_.presses[0];
  Button(true);
  ASSERT_TRUE(PointerUntil(true, [&](const GpuUiPointer& r) { return r.presses[0] == presses + 1; }))
      << "presses " << rec_.presses[0];
  EXPECT_EQ(rec_.held & 1u, 1u);
  EXPECT_EQ(rec_.hit_group, 2);
  EXPECT_EQ(rec_.hit_id, 2);
  Button(false);
  ASSERT_TRUE(PointerUntil(true, [](const GpuUiPointer& r) { return (r.held & 1u) == 0; }));
  // The sheet's square row reports the pad bit 0x80 in group 3; guide 1's cross row 0x40.
  PointerTo(WX(100), WY(54));
  EXPECT_TRUE(PointerUntil(true, [](const GpuUiPointer& r) { return r.hit_group == 3 && r.hit_id == 0x80; }))
      << "hit " << rec_.hit_group << " " << rec_.hit_id;
  PointerTo(WX(400), WY(72));
  EXPECT_TRUE(PointerUntil(true, [](const GpuUiPointer& r) { return r.hit_group == 3 && r.hit_id == 0x40; }))
      << "hit " << rec_.hit_group << " " << rec_.hit_id;
  PointerTo(WX(256), WY(430));
  EXPECT_TRUE(PointerUntil(true, [](const GpuUiPointer& r) { return r.hit_group == 0; }));

  // The game stops stamping: three vblanks later the HUD still shows, on the fourth it is
  // gone.
  ASSERT_TRUE(Frame(true, false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(false, false));
  seen = Look(Grab());
  EXPECT_GE(seen.lit, 60) << seen.why;
  ASSERT_TRUE(Frame(false, false));
  ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    seen = Look(Grab());
    ok = seen.lit == 0 && seen.warn == 0 && seen.heal == 0 && seen.plain_panel;
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ok) << seen.why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
