// The game menu list end to end: the real qvn-gpu with a window on an X server of the
// test's own, driven through the game-side peer, which sends a GIF packet and a restamped
// list every vblank (so each one presents); the rebuilt menu is read back from the
// window's pixels.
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
#include "peer/menu.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include "window/xwin.h"

namespace {

using namespace qvntest;  // the window helpers

bool Grey(Rgb c) { return Near(c, 128, 128, 128, 4); }

class MenuWindow : public testing::Test {
 protected:
  void Start() {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    qvnpeer::Options o;
    o.settings = "[display]\nui = rebuilt\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\n";
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowColour(0x80808080u));  // the game's picture: solid grey
    // A window 200 high whose only content is a green text at its top (drawn shrunk to 50
    // high), and a white number below it.
    list_.Window(128, 64, 256, 200, 1, 0x80402010);
    list_.Text(140, 80, std::string("\x01\x40\x80\x00GREEN GREEN", 15));
    list_.Number(300, 300, 42, 2, 0, 0x80808080);
    ASSERT_TRUE(Frame(0));
    if (!win_) win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window titled " << kWindowTitle;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // The list stamped `behind` vblanks before the vblank that follows, a GIF packet (a
  // counted message, so the picture is presented) and that vblank.
  bool Frame(uint32_t behind) {
    list_.Write(reinterpret_cast<GpuUiMenu*>(p_.Base() + kMenuListOffset), vsync_ + 1 - behind);
    qvnpeer::GifPacket g;
    const uint32_t px[4] = {0x80808080u, 0x80808080u, 0x80808080u, 0x80808080u};
    g.Upload(0, 8, 0, 0, 0, 2, 2, px, sizeof px);
    if (!p_.Gif(2, g.q) || !p_.Vsync(++vsync_)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Shot Grab() { return qvntest::GrabWindow(d_, win_); }

  qvntest::OwnX x_;  // outlives the process and the connection below
  std::string name_;
  qvnpeer::Peer p_;
  qvnpeer::MenuList list_;
  Display* d_ = nullptr;
  Window win_ = 0;
  uint32_t vsync_ = 0;
};

// 1024 x 896: the picture is (0, 64, 1024, 768); a game point (x, y) lies at window
// (2x, 64 + 768 y / 448).
struct Seen {
  bool panel = false, below_plain = false;
  int green = 0, white = 0;
  std::string why;
};
Seen Look(const Shot& s) {
  Seen r;
  // Inside the shrunk panel (game 370, 100) and below its new bottom (game 370, 200).
  r.panel = !Grey(s.At(740, 235));
  r.below_plain = Grey(s.At(740, 407)) && Grey(s.At(300, 407));
  r.green = s.Count(270, 700, 190, 250, [](Rgb c) { return Near(c, 128, 255, 0, 40); });
  r.white = s.Count(590, 660, 570, 612, [](Rgb c) { return Near(c, 232, 240, 236, 20); });
  r.why = "panel " + Str(s.At(740, 235)) + " below " + Str(s.At(740, 407)) + " green " + std::to_string(r.green) +
          " white " + std::to_string(r.white);
  return r;
}

TEST_F(MenuWindow, TheListIsRedrawnWhileFresh) {
  Start();
  if (IsSkipped()) return;
  Seen seen;
  bool ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame(0));
    seen = Look(Grab());
    ok = seen.panel && seen.below_plain && seen.green >= 20 && seen.white >= 10;
  }
  ASSERT_TRUE(ok) << seen.why << "\n" << p_.Log();

  // Stamped 5 vblanks behind: the plain frame returns.
  ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame(5));
    seen = Look(Grab());
    ok = !seen.panel && seen.green == 0 && seen.white == 0;
  }
  EXPECT_TRUE(ok) << seen.why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
