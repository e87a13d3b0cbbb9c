// The real qvn-gpu in a window on an X server of the test's own, fed by the game-side peer:
// a native green triangle redrawn at scale 2, then a full-screen red sprite blended half
// over it by the GS. The window shows the blend replayed at scale 2 over the sharp
// triangle: half red and half green inside, half red outside, and 2 x 2 blocks of both
// along the long edge.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "own_x.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

#include "window/xwin.h"  // Xlib last

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;
using qvntest::Near;
using qvntest::Rgb;
using qvntest::Shot;

class FxWindow : public testing::Test {
 protected:
  void SetUp() override {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(qvntest::IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr);
    qvnpeer::Options o;
    o.settings =
        "[display]\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\naspect = stretch\nfilter = nearest\n"
        "[renderer]\nnative = 1\nnative_scale = 2\n";
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowFrameBuffer());
    const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(qvnpeer::SendCamera(p_, ident));
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }
  // One game frame: black, the native triangle (100,100) (400,100) (100,400), then the
  // blended red sprite over everything.
  bool Scene() {
    GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, 0, 0x100, 0, 512, 448);
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});  // depth test always
    g.Rect(0, 0, 512, 448, GifPacket::Rgba(0, 0, 0));
    if (!p_.Gif(2, g.Take())) return false;
    std::vector<NVert> v = {{100, 100, 100}, {400, 100, 100}, {100, 400, 100}};
    for (NVert& a : v) a.r = 0, a.g = 255, a.b = 0;
    if (!qvnpeer::SendStrip(p_, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v)) return false;
    g.Tag(static_cast<uint32_t>(v.size()), true, true, qvnpeer::kTriStrip, 0, 2, 0x51);
    for (const NVert& a : v) {
      g.q.push_back(0 | uint64_t(255) << 32);  // R, G
      g.q.push_back(0 | uint64_t(0x80) << 32);  // B, A
      g.q.push_back(uint64_t(std::lround(a.x * 16)) | uint64_t(std::lround(a.y * 16)) << 32);
      g.q.push_back(static_cast<uint64_t>(a.z));
    }
    if (!p_.Gif(1, g.Take())) return false;
    // (Cs - Cd) * FIX 0x40 + Cd: half the red over whatever is there.
    g.Regs({{qvnpeer::ALPHA_1, 0 | 1u << 2 | 2u << 4 | 1u << 6 | uint64_t(0x40) << 32},
            {qvnpeer::PRIM, qvnpeer::kSprite | 0x40},
            {qvnpeer::RGBAQ, GifPacket::Rgba(255, 0, 0)},
            {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
            {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)}});
    return p_.Gif(2, g.Take());
  }
  bool Frame() {
    if (!Scene() || !p_.Vsync(++vsync_)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  qvntest::OwnX x_;  // outlives the process and the connection below
  std::string name_;
  qvnpeer::Peer p_;
  Display* d_ = nullptr;
  Window win_ = 0;
  uint32_t vsync_ = 0;
};

TEST_F(FxWindow, BlendReplayedAtScaleTwoOverTheSharpTriangle) {
  const Rgb in{127, 127, 0}, out{127, 0, 0};
  auto is = [](Rgb c, Rgb want) { return Near(c, want.r, want.g, want.b, 2); };
  std::string why;
  int mixed = 0;
  bool ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ASSERT_TRUE(Frame()) << p_.Log();
    if (!win_) win_ = qvntest::FindWindow(d_, DefaultRootWindow(d_), qvntest::kWindowTitle, p_.Pid());
    if (!win_) continue;
    const Shot s = qvntest::GrabWindow(d_, win_);
    if (s.w != 1024 || s.h != 896) {
      why = "window " + std::to_string(s.w) + " x " + std::to_string(s.h);
      continue;
    }
    // Inside the triangle, outside it, and along its long edge x + y = 500 (game pixels).
    const bool inside = is(s.At(300, 300), in) && is(s.At(220, 600), in) && is(s.At(600, 220), in);
    const bool outside = is(s.At(900, 800), out) && is(s.At(100, 100), out) && is(s.At(700, 500), out);
    mixed = 0;
    int clean = 0;
    for (int x = 110; x < 390; ++x) {
      for (int y : {499 - x, 500 - x}) {
        int n_in = 0, n_out = 0;
        for (int k = 0; k < 4; ++k) {
          const Rgb c = s.At(2 * x + (k & 1), 2 * y + (k >> 1));
          n_in += is(c, in), n_out += is(c, out);
        }
        mixed += n_in > 0 && n_out > 0;
        clean += n_in + n_out == 4;
      }
    }
    why = "inside " + qvntest::Str(s.At(300, 300)) + " outside " + qvntest::Str(s.At(900, 800)) + " mixed blocks " +
          std::to_string(mixed) + " of " + std::to_string(clean);
    ok = inside && outside && clean == 560 && mixed >= 200;
  }
  EXPECT_TRUE(ok) << why << "\n" << p_.Log();
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace
