// The pointer record end to end with the real X pointer: qvn-gpu in a window on an X server
// of this test's own (there is one pointer per display, and other window tests run on the
// shared one), driven through the game-side peer, while XTest moves the pointer and presses
// buttons and keys as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "peer/gif.h"
#include "peer/peer.h"
#include "own_x.h"
#include "channel/channel.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr const char* kTitle = "Quorvane Book One (qvn-gpu)";

using qvntest::OwnX;

Window FindWindow(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::strcmp(name, kTitle) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = FindWindow(d, kids[i]);
  if (kids) XFree(kids);
  return found;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

class PointerX : public testing::Test {
 protected:
  void SetUp() override {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "no XTEST on " << name_;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // qvn-gpu at window scale 1 with a 4:3 picture: a 512 x 448 window, the picture at
  // (0, 32, 512, 384).
  void StartGame(const std::string& mouse) {
    qvnpeer::Options o;
    o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n[mouse]\n" + mouse;
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowFrameBuffer());
    ASSERT_TRUE(Frame());
    for (int i = 0; i < 200 && !win_; ++i) {
      win_ = FindWindow(d_, DefaultRootWindow(d_));
      if (!win_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(win_, 0u) << "no window titled " << kTitle << "\n" << p_.Log();
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &ox_, &oy_, &child));
  }

  // A counted message and a vblank, waited for (window events are pumped on the way).
  bool Frame() {
    if (!p_.PrivReg(qvnpeer::kBGCOLOR, 0) || !p_.Vsync(++vsync_)) return false;
    // Up to 30 s: a CPU Vulkan device on a loaded machine can take long per frame.
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Frames until the published record satisfies ok (at most 100 frames); rec_ is the last copy.
  bool Until(const std::function<bool(const GpuUiPointer&)>& ok) {
    for (int i = 0; i < 100; ++i) {
      if (!Frame()) return false;
      if (p_.ReadRecord(kPointerOffset, &rec_, 0x68) && ok(rec_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A few frames for events that must not change the record, then its copy.
  void Settle() {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Frame());
    ASSERT_TRUE(p_.ReadRecord(kPointerOffset, &rec_, 0x68));
  }

  void MoveTo(int x, int y) {  // root coordinates
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }
  void MoveInWindow(int x, int y) { MoveTo(ox_ + x, oy_ + y); }
  void Button(unsigned b, bool down) {
    XTestFakeButtonEvent(d_, b, down, CurrentTime);
    XSync(d_, False);
  }
  void Click(unsigned b) {
    Button(b, true);
    Button(b, false);
  }
  void Key(KeySym sym) {
    const KeyCode k = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XSync(d_, False);
  }

  OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  Window win_ = 0;
  int ox_ = 0, oy_ = 0;
  uint32_t vsync_ = 0;
  GpuUiPointer rec_{};
};

TEST_F(PointerX, TheRealPointerReachesTheGame) {
  ASSERT_NO_FATAL_FAILURE(StartGame("field = click\nhover = 0\nrun_radius = 200\n"));
  const std::string log = "\n(window at " + std::to_string(ox_) + "," + std::to_string(oy_) + ")";

  // The centre of the 512 x 448 game frame.
  MoveInWindow(256, 224);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.active == 1 && r.y == 3584; })) << p_.Log() << log;
  EXPECT_EQ(rec_.x_left, 4096);
  EXPECT_EQ(rec_.x_centre, 4096);
  EXPECT_EQ(rec_.x_right, 4096);
  EXPECT_GT(rec_.moves, 0u);
  EXPECT_EQ(rec_.pick, -1);
  EXPECT_EQ(rec_.held, 0u);
  // The settings file's [mouse] section.
  EXPECT_EQ(rec_.field_mode, 2u);
  EXPECT_EQ(rec_.flags, 2u);  // hover off, click_advances on
  EXPECT_EQ(rec_.run_radius, 200);

  // Left button: held while down, one press, then one release.
  Button(1, true);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.held == 1; })) << p_.Log();
  EXPECT_EQ(rec_.presses[0], 1u);
  EXPECT_EQ(rec_.releases[0], 0u);
  Button(1, false);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.releases[0] == 1; })) << p_.Log();
  EXPECT_EQ(rec_.held, 0u);
  EXPECT_EQ(rec_.presses[0], 1u);

  // X buttons 3 (right), 2 (middle) and 8 (first extra) count in presses 1, 2 and 3.
  Click(3);
  Click(2);
  Click(8);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.presses[3] == 1; })) << p_.Log();
  EXPECT_EQ(rec_.presses[1], 1u);
  EXPECT_EQ(rec_.presses[2], 1u);
  EXPECT_EQ(rec_.releases[1], 1u);
  EXPECT_EQ(rec_.releases[2], 1u);
  EXPECT_EQ(rec_.releases[3], 1u);
  EXPECT_EQ(rec_.presses[0], 1u);
  EXPECT_EQ(rec_.held, 0u);

  // The wheel: X button 4 is a step away from the user, 5 one towards.
  const int32_t w0 = rec_.wheel;
  Click(4);
  ASSERT_TRUE(Until([w0](const GpuUiPointer& r) { return r.wheel == w0 + 1; })) << p_.Log();
  Click(5);
  ASSERT_TRUE(Until([w0](const GpuUiPointer& r) { return r.wheel == w0; })) << p_.Log();

  // Outside the window the game gets no pointer; back inside it does again.
  const int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
  const bool right_free = ox_ + 512 + 20 < sw;
  MoveTo(right_free ? sw - 5 : 5, right_free ? sh - 5 : 5);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.active == 0; })) << p_.Log() << log;
  MoveInWindow(256, 224);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.active == 1 && r.x_centre == 4096; })) << p_.Log();

  // F1 opens the overlay menu: the game loses the pointer and a click stays with the menu.
  const uint32_t presses = rec_.presses[0];
  Key(XK_F1);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.active == 0; })) << p_.Log();
  Click(1);
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_EQ(rec_.presses[0], presses);
  EXPECT_EQ(rec_.active, 0u);
  EXPECT_EQ(rec_.held, 0u);
  Key(XK_F1);
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.active == 1; })) << p_.Log();
  EXPECT_EQ(rec_.presses[0], presses);

  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(PointerX, MouseOffKeepsThePointerFromTheGame) {
  ASSERT_NO_FATAL_FAILURE(StartGame("enabled = 0\n"));
  MoveInWindow(256, 224);
  // The pointer arrives (moves count, coordinates follow) but the game is told to ignore it.
  ASSERT_TRUE(Until([](const GpuUiPointer& r) { return r.moves > 0 && r.y == 3584; })) << p_.Log();
  EXPECT_EQ(rec_.active, 0u);
  EXPECT_EQ(rec_.x_centre, 4096);
  EXPECT_EQ(rec_.hit_group, 0);
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
