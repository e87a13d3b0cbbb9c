// The dialog box end to end: the real qvn-gpu with a window on an X server of the test's
// own (the test moves the X pointer, which other window tests must not see), driven
// through the game-side peer, which stamps the dialog record every vblank; the box is read
// back from the window's pixels, and the pointer record says when the X pointer (moved
// with XTest) is over it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "own_x.h"
#include "peer/gif.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include "window/xwin.h"
#include <X11/extensions/XTest.h>

namespace {

using namespace qvntest;  // the window helpers

bool Grey(Rgb c) { return Near(c, 128, 128, 128, 4); }

class DialogWindow : public testing::Test {
 protected:
  void Start(const char* ui) {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    int ev = 0, err = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "no XTEST";
    qvnpeer::Options o;
    o.settings = std::string("[display]\nui = ") + ui +
                 "\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\nprompts = playstation\n";
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowColour(0x80808080u));  // the game's picture: solid grey
    ASSERT_TRUE(Frame(false));
    if (!win_) win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window titled " << kWindowTitle;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // The record of the test, stamped with the vblank that follows.
  void Stamp() {
    GpuUiDialog d{};
    d.stamp = vsync_ + 1;
    d.x = 48;
    d.y = 328;
    d.w = 416;
    d.h = 72;
    d.state = 8;
    d.line_count = 3;
    std::strcpy(d.name, "ALUNA");
    std::strcpy(d.line[0], "HELLO");
    std::strcpy(d.line[2], "\xA1\xDF OK");
    p_.WriteRecord(kDialogOffset, &d, sizeof d);
  }
  // A counted message and a vblank (so the picture is presented), the record stamped first
  // when `stamp`.
  bool Frame(bool stamp) {
    if (stamp) Stamp();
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
  bool Pointer(GpuUiPointer* rec) { return p_.ReadRecord(kPointerOffset, rec, 0x68); }

  qvntest::OwnX x_;  // outlives the process and the connection below
  std::string name_;
  qvnpeer::Peer p_;
  Display* d_ = nullptr;
  Window win_ = 0;
  uint32_t vsync_ = 0;
};

TEST_F(DialogWindow, TheBoxIsDrawnWhileTheGameStampsIt) {
  Start("rebuilt");
  if (IsSkipped()) return;
  // 1024 x 896: the picture is (0, 64, 1024, 768), the box spans (64, 667.43)-(936, 808).
  std::string why;
  auto box_shown = [&](const Shot& s) {
    const int bright = s.Count(108, 260, 676, 714, [](Rgb c) { return c.r >= 200 && c.g >= 200 && c.b >= 200; });
    const int gap = s.Count(108, 260, 724, 752, [](Rgb c) { return c.r >= 200 && c.g >= 200 && c.b >= 200; });
    const int blue = s.Count(108, 150, 762, 800, [](Rgb c) { return Near(c, 124, 178, 232, 16); });
    why = "panel " + Str(s.At(900, 690)) + " outside " + Str(s.At(40, 650)) + " plate " + Str(s.At(88, 660)) +
          " arrow " + Str(s.At(884, 777)) + " bright " + std::to_string(bright) + " gap " + std::to_string(gap) +
          " blue " + std::to_string(blue);
    return Near(s.At(900, 690), 38, 38, 76, 8) && Grey(s.At(40, 650)) && Near(s.At(88, 660), 38, 38, 89, 10) &&
           bright >= 40 && gap == 0 && blue >= 20 && Near(s.At(884, 777), 118, 214, 255, 12);
  };
  bool ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame(true));
    ok = box_shown(Grab());
  }
  ASSERT_TRUE(ok) << why << "\n" << p_.Log();

  // The pointer over the box is over the UI (and picks nothing); above it, it is not.
  PointerTo(500, 740);
  GpuUiPointer rec{};
  ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame(true));
    ok = Pointer(&rec) && rec.active == 1 && rec.over_ui == 1 && rec.pick == 0;
  }
  EXPECT_TRUE(ok) << "active " << rec.active << " over_ui " << rec.over_ui << " pick " << rec.pick;
  PointerTo(500, 300);
  ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame(true));
    ok = Pointer(&rec) && rec.active == 1 && rec.over_ui == 0 && rec.y < 300 * 16 * 448 / 768;
  }
  EXPECT_TRUE(ok) << "active " << rec.active << " over_ui " << rec.over_ui;

  // The game stops stamping: three vblanks later the box still shows, on the fourth it is gone.
  ASSERT_TRUE(Frame(true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(false));
  EXPECT_TRUE(box_shown(Grab())) << why;
  ASSERT_TRUE(Frame(false));
  Rgb panel;
  for (int i = 0; i < 100 && !Grey(panel = Grab().At(900, 690)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Grey(panel)) << Str(panel);
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(DialogWindow, TheOriginalUiLeavesThePictureAlone) {
  Start("original");
  if (IsSkipped()) return;
  bool seen = false;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Frame(true));
    const Shot s = Grab();
    seen = seen || Grey(s.At(40, 650));
    EXPECT_TRUE(!Grey(s.At(40, 650)) || Grey(s.At(900, 690))) << i << " " << Str(s.At(900, 690));
  }
  EXPECT_TRUE(seen) << "the picture never showed";
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
