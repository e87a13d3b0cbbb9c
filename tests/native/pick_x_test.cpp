// Picking end to end: the real qvn-gpu with the native renderer in a window on an X server
// of this test's own, a native quad of object id 7 under the real X pointer (XTest): the
// pointer record's pick becomes 7; with the game's half naming 7 selected, the ring shows
// just outside the quad, and it is gone a quarter second after the game stops writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"
#include "own_x.h"
#include "channel/channel.h"

#include "window/xwin.h"  // Xlib last
#include <X11/extensions/XTest.h>

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;

using qvntest::OwnX;

// Blue with depth 0, then a red quad at depth 1000 drawn by the GS and sent as the game's
// batch of object 7.
bool Scene(qvnpeer::Peer& p) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});
  g.Rect(0, 0, 512, 448, GifPacket::Rgba(0, 0, 200));
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});
  if (!p.Gif(2, g.q)) return false;
  std::vector<NVert> v = {{64, 96, 1000}, {192, 96, 1000}, {64, 320, 1000}, {192, 320, 1000}};
  GifPacket pkt;
  pkt.Regs({{qvnpeer::PRIM, qvnpeer::kTriStrip}});
  for (const NVert& a : v)
    pkt.Regs({{qvnpeer::RGBAQ, GifPacket::Rgba(200, 0, 0)},
              {qvnpeer::XYZ2, GifPacket::Xyz(int(a.x * 16), int(a.y * 16), uint32_t(a.z))}});
  if (!p.Gif(2, pkt.q)) return false;
  for (NVert& a : v) a.r = 205;
  return qvnpeer::SendObject(p, 7) && qvnpeer::SendStrip(p, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
}

class PickX : public testing::Test {
 protected:
  void SetUp() override {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(qvntest::IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr);
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor));
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }
  // The scene and a vblank, waited for.
  bool Frame() {
    if (!Scene(p_) || !p_.Vsync(++n_)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (p_.Header().gpu_vsync >= n_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The game writes its half: selected id, its sequence word moving on.
  void GameHalf(int32_t selected) {
    GpuUiPointer r{};
    r.selected = selected;
    p_.WriteRecord(kPointerOffset + offsetof(GpuUiPointer, game_seq), &r.game_seq, sizeof r - offsetof(GpuUiPointer, game_seq));
  }
  // Red of the window at game pixel (x, y) (512 x 448 window, 4:3 picture at y = 32).
  uint32_t Red(int x, int y) { return qvntest::WindowPixel(d_, win_, x, 32 + y * 384 / 448) >> 16; }
  // The reddest pixel across the quad's left edge (game x 64): the ring's 220 (its colour
  // at 0.9 over blue) stands out from the quad's 200 to 205 and the blue's 0.
  uint32_t EdgeRed() {
    uint32_t m = 0;
    for (int x = 58; x <= 68; x++) m = std::max(m, Red(x, 208));
    return m;
  }

  OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  Window win_ = 0;
  uint32_t n_ = 0;
};

TEST_F(PickX, PointerPicksAndTheSelectedRingFollowsTheGame) {
  qvnpeer::Options o;
  o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n"
               "[renderer]\nnative = 1\nnative_scale = 2\n"
               "[mouse]\nhide_after = 0\n";  // the pointer stays live however long the test takes
  o.env.push_back({"DISPLAY", name_});
  ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
  ASSERT_TRUE(p_.ShowFrameBuffer());
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::SendCamera(p_, ident));
  ASSERT_TRUE(Frame()) << p_.Log();
  win_ = qvntest::WaitForWindow(d_, p_.Pid());
  ASSERT_NE(win_, 0u) << p_.Log();
  int ox = 0, oy = 0;
  Window child;
  ASSERT_TRUE(XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &ox, &oy, &child));

  // The pointer onto the quad (game pixel (128, 208)).
  XTestFakeMotionEvent(d_, -1, ox + 128, oy + 32 + 208 * 384 / 448, CurrentTime);
  XSync(d_, False);
  GpuUiPointer rec{};
  bool picked = false;
  for (int i = 0; i < 100 && !picked; i++) {
    ASSERT_TRUE(Frame()) << p_.Log();
    picked = p_.ReadRecord(kPointerOffset, &rec, 0x68) && rec.pick == 7;
  }
  ASSERT_TRUE(picked) << "pick " << rec.pick << " active " << rec.active << "\n" << p_.Log();

  // No ring until the game selects 7.
  EXPECT_LE(EdgeRed(), 206u);
  EXPECT_EQ(Red(40, 208), 0u);
  bool ring = false;
  auto last_write = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !ring; i++) {
    last_write = std::chrono::steady_clock::now();
    GameHalf(7);
    ASSERT_TRUE(Frame()) << p_.Log();
    ring = EdgeRed() >= 214;
  }
  EXPECT_TRUE(ring) << "red " << EdgeRed() << "\n" << p_.Log();
  EXPECT_EQ(Red(40, 208), 0u) << "the ring is only a few pixels wide";

  // The game stops writing: a quarter second after its last write the ring is gone, and
  // not before.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    ASSERT_TRUE(Frame()) << p_.Log();
    gone = EdgeRed() <= 206;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << p_.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - last_write, std::chrono::milliseconds(250));
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
