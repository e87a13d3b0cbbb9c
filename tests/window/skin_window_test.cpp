// The real qvn-gpu with a real window and the native renderer at scale 2, driven through
// the game-side peer: a floor and a skinned character seen from above, drawn by the GS and
// sent as the game's batches. The window shows the character in its lit colour, its shadow
// on the floor with renderer.shadows, and with debug.mv_view the motion of the character
// moving 8 pixels per vblank.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

#include "window/display_test.h"  // Xlib last

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;

// The camera: top-down, world x to screen x = 256 + 40 x, world z to screen y = 224 + 40 z,
// height y to depth 4e6 + 1e5 y.
const float kCam[16] = {0.1f, 0, 0, 0, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0, 0, 0, 0, 1};
const float kScale[4] = {400, 400, 1e6f, 0}, kOffset[4] = {256, 224, 4e6f, 0};

template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

void RectZ(GifPacket& g, int x0, int y0, int x1, int y1, uint32_t z, uint64_t rgba) {
  g.Regs({{qvnpeer::PRIM, qvnpeer::kSprite},
          {qvnpeer::RGBAQ, rgba},
          {qvnpeer::XYZ2, GifPacket::Xyz(x0 * 16, y0 * 16, z)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x1 * 16, y1 * 16, z)}});
}

// The floor at height 0 (x in [-6, 6], z in [-5, 5]), colour (200, 100, 50).
bool Floor(qvnpeer::Peer& p) {
  GpuNativeBatch b = qvnpeer::IdentityBatch(qvnpeer::kTriStrip);
  std::memcpy(b.matrix, kCam, sizeof kCam);
  std::memcpy(b.viewport_scale, kScale, 16);
  std::memcpy(b.viewport_offset, kOffset, 16);
  std::vector<NVert> v(4);
  const float xs[4] = {-6, 6, -6, 6}, zs[4] = {-5, -5, 5, 5};
  for (int i = 0; i < 4; ++i) {
    v[i].x = xs[i];
    v[i].z = zs[i];
    v[i].r = 200;
    v[i].g = 100;
    v[i].b = 50;
  }
  return qvnpeer::SendStrip(p, b, v);
}

// The character: a 2 x 2 plate 2 units above the floor at x = cx, skinned by bone 732 of
// an identity palette, lit by light 0 straight up of colour (1, 0.5, 0.25) with ambient
// 0.1: (140, 76, 44) for its vertex colour 128.
bool Character(qvnpeer::Peer& p, float cx, uint32_t frame) {
  std::vector<uint8_t> h = qvnpeer::SkinPayload(0x5F0, 4, qvnpeer::kTriStrip, frame, 42);
  const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, cx, 2, 0, 1};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += t[r * 4 + k] * kCam[k * 4 + c];
      Put(h, 32 + 4 * (r * 4 + c), s);
    }
  for (int i = 0; i < 4; ++i) {
    Put(h, 96 + 4 * i, kScale[i]);
    Put(h, 112 + 4 * i, kOffset[i]);
  }
  Put(h, 128 + 16, 1.0f);  // light 0 along +y
  const float col[3] = {1.0f, 0.5f, 0.25f};
  for (int c = 0; c < 3; ++c) {
    Put(h, 192 + 4 * c, col[c]);
    Put(h, 240 + 4 * c, 0.1f);
  }
  for (int c = 0; c < 4; ++c) Put(h, 256 + 4 * c, 1.0f);
  const float xs[4] = {-1, 1, -1, 1}, zs[4] = {-1, -1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    const size_t v = kSkinHeaderSize + size_t(i) * kSkinVertexSize;
    Put(h, v + 0, xs[i]);
    Put(h, v + 4, 0.0f);
    Put(h, v + 8, zs[i]);
    Put(h, v + 16, 0.0f);
    Put(h, v + 20, 1.0f);
    Put(h, v + 24, 0.0f);
  }
  return qvnpeer::SendPalette(p) && qvnpeer::SendBatchRaw(p, kBatchSkinned, 4, h);
}

// One game frame: the GS's picture (blue, the floor, the plate in a colour 5 below the
// lit one), then the batches.
bool Frame(qvnpeer::Peer& p, float cx, uint32_t frame) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});
  RectZ(g, 0, 0, 512, 448, 0, GifPacket::Rgba(0, 0, 200));
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});
  RectZ(g, 16, 24, 496, 424, 4000000, GifPacket::Rgba(200, 100, 50));
  const int x0 = int(256 + 40 * (cx - 1));
  RectZ(g, x0, 184, x0 + 80, 264, 4200000, GifPacket::Rgba(135, 71, 39));
  return p.Gif(2, g.q) && Floor(p) && Character(p, cx, frame);
}

class SkinWindow : public qvntest::DisplayTest<> {
 protected:
  void Start(const std::string& extra) {
    qvnpeer::Options o;
    o.settings = "[debug]\nnative_owner = 0\n" + extra +
                 "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[renderer]\nnative = 1\n"
                 "native_scale = 2\nshadow_angle = 45\nshadow_azimuth = 0\n" +
                 shadows_;
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowFrameBuffer());
    ASSERT_TRUE(qvnpeer::SendBatchRaw(p_, kBatchCamera, 0, qvnpeer::CameraPayload(kCam, kScale, kOffset)));
  }
  bool WaitVsync(uint32_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (p_.Header().gpu_vsync >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The window's colour at game pixel (x, y): the picture 512 x 384 at y = 32.
  uint32_t At(int x, int y) {
    if (!win_) win_ = qvntest::WaitForWindow(d_, p_.Pid());
    return win_ ? qvntest::WindowPixel(d_, win_, x, 32 + y * 384 / 448) : ~0u;
  }

  std::string shadows_;
  Window win_ = 0;
};

TEST_F(SkinWindow, LitCharacterAndItsShadow) {
  shadows_ = "shadows = 100\n";
  Start("");
  uint32_t plate = 0, shade = 0, floor = 0;
  for (uint32_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(Frame(p_, 0, n));
    ASSERT_TRUE(p_.Vsync(n));
    ASSERT_TRUE(WaitVsync(n)) << p_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plate = At(256, 224);
    shade = At(176, 224);  // world x -2: 2 units towards -x of the plate
    floor = At(336, 224);
    if (plate == 0x8C4C2Cu && shade == 0 && floor == 0xC86432u) break;
  }
  EXPECT_EQ(plate, 0x8C4C2Cu) << std::hex << plate << ": the lit colour (140, 76, 44)\n" << p_.Log();
  EXPECT_EQ(shade, 0u) << std::hex << shade << ": the floor in the plate's shadow at strength 100";
  EXPECT_EQ(floor, 0xC86432u) << std::hex << floor << ": the floor in the sun";
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
  EXPECT_NE(p_.Log().find("[native] shadows: light (0.71 0.71 0.00), 1 characters"), std::string::npos) << p_.Log();
}

TEST_F(SkinWindow, MotionView) {
  Start("mv_view = 1\n");
  uint32_t on = 0, off = 0;
  float cx = -3;
  for (uint32_t n = 1; n <= 30; ++n, cx += 0.2f) {  // 8 game pixels per vblank
    ASSERT_TRUE(Frame(p_, cx, n));
    ASSERT_TRUE(p_.Vsync(n));
    ASSERT_TRUE(WaitVsync(n)) << p_.Log();
    if (n < 3) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on = At(int(256 + 40 * cx), 224);
    off = At(60, 60);
    if (on == 0x009F9Fu && off == 0x404040u) break;
  }
  EXPECT_EQ(on, 0x009F9Fu) << std::hex << on << ": 16 target pixels towards +x at scale 2\n" << p_.Log();
  EXPECT_EQ(off, 0x404040u) << std::hex << off << ": no motion";
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
  EXPECT_NE(p_.Log().find("[native] set-2 characters on; motion vectors on (QVN_GPU_MV_VIEW)"), std::string::npos)
      << p_.Log();
}

}  // namespace
