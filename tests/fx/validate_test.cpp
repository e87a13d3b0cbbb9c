// Post phases recorded from a GIF stream through the software GS and replayed at 1x on
// lavapipe: the replay against the GS's own picture and depth.
#include "fx_test.h"
#include "offscreen.h"

namespace fx_test {
namespace {

constexpr uint64_t kFrameTex = 0x264020000ull;  // TBP0 0, TBW 8, CT32, 512 x 512

class Validate : public FxTest {
 protected:
  static void SetUpTestSuite() {
    if (!qvntest::OpenOffscreen(o_, true)) GTEST_SKIP() << "no Vulkan device with validation";
  }
  static void TearDownTestSuite() {
    qvnfx::ResetForTest();
    qvntest::CloseOffscreen(o_);
  }
  void SetUp() override {
    if (!o_.dev) GTEST_SKIP();
    FxTest::SetUp();
    qvnfx::SetDeviceForTest(o_.dev);
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    if (!o_.dev) return;
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "validation errors";
    FxTest::TearDown();
  }
  // fbp 0's context on path 2 (Z32 written, always passing), a native batch into it, then
  // the blended full-screen sprite that starts the phase.
  void Open() {
    Stream s;
    Context(s, 0, 8, 0x100);
    Send(2, s);
    Stream nat;
    NativeStrip(nat, 0x03, {{0, 0}, {1600, 0}, {0, 1600}});
    Native(0, nat, 1, 0x100);
    Stream t;
    t.AD({{ZBUF_1, Zbuf(0x100, 0, false)}, {TEX0_1, kFrameTex}, {ALPHA_1, 0x44}});
    Sprite(t, 0x156, 0, 0, 8192, 448 * 16, 0x80808080, 8, 8, 8200, 448 * 16 + 8);
    Send(2, t);
  }
  void Tri(uint64_t prim, const int32_t (*xy)[2], const uint32_t* rgba, const uint32_t* z) {
    Stream s;
    s.AD({{PRIM, prim}});
    for (int i = 0; i < 3; ++i) s.AD({{RGBAQ, Rgba(rgba[i])}, {XYZ2, Xy(xy[i][0], xy[i][1], z[i])}});
    Send(2, s);
  }
  qvnfx::Surface Frame() const { return {0, 8, 0, 0x100, 0, 512, 448}; }

  static qvntest::Offscreen o_;
  uint32_t errors_ = 0;
};
qvntest::Offscreen Validate::o_;

TEST_F(Validate, SpritesReplayExactly) {
  Open();
  Stream s;
  s.AD({{ALPHA_1, 0x44}});
  Sprite(s, 0x06, 16 * 16, 20 * 16, 200 * 16, 90 * 16, 0x801020F0);
  Sprite(s, 0x46, 100 * 16 + 8, 60 * 16, 300 * 16, 301 * 16 + 8, 0x40F08010);  // blended, half-pixel corners
  s.AD({{ALPHA_1, 0x0 | 2u << 2 | 2u << 4 | 1u << 6 | uint64_t(0x30) << 32}});
  Sprite(s, 0x46, 0, 400 * 16, 512 * 16, 448 * 16, 0x80FFFFFF);  // adds FIX-scaled white
  Send(2, s);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  ASSERT_EQ(qvnfx::PostCount(0), 4u);
  uint64_t n[4];
  std::vector<uint32_t> px;
  ASSERT_TRUE(qvnfx::Validate1x(Frame(), Vram(main_), n, &px));
  EXPECT_EQ(n[0], 512u * 448u) << n[1] << " " << n[2] << " " << n[3];
  ASSERT_EQ(px.size(), 512u * 448u);
  EXPECT_EQ(px[30 * 512 + 20] & 0xFFFFFF, 0x1020F0u);
}

TEST_F(Validate, GouraudMeshWithinTwo) {
  Open();
  const uint32_t col[4] = {0x80FF0000, 0x8000FF00, 0x800000FF, 0x80808080};
  const int32_t pts[4][2] = {{10 * 16 + 3, 12 * 16 + 9}, {400 * 16 + 11, 30 * 16}, {380 * 16, 420 * 16 + 5},
                             {20 * 16 + 7, 440 * 16}};
  const uint32_t z[3] = {0, 0, 0};
  const int32_t a[3][2] = {{pts[0][0], pts[0][1]}, {pts[1][0], pts[1][1]}, {pts[2][0], pts[2][1]}};
  const int32_t b[3][2] = {{pts[0][0], pts[0][1]}, {pts[2][0], pts[2][1]}, {pts[3][0], pts[3][1]}};
  const uint32_t ca[3] = {col[0], col[1], col[2]}, cb[3] = {col[0], col[2], col[3]};
  Tri(0x0B, a, ca, z);
  Tri(0x0B, b, cb, z);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  uint64_t n[4];
  ASSERT_TRUE(qvnfx::Validate1x(Frame(), Vram(main_), n, nullptr));
  EXPECT_EQ(n[2], 0u);
  EXPECT_EQ(n[3], 0u);
  EXPECT_GT(n[0], 512u * 448u / 2);
}

TEST_F(Validate, NothingWithoutACompletePhase) {
  Open();
  uint64_t n[4] = {1, 1, 1, 1};
  EXPECT_FALSE(qvnfx::Validate1x(Frame(), Vram(main_), n, nullptr)) << "the phase is still open";
  EXPECT_EQ(n[0] + n[1] + n[2] + n[3], 0u);
}

// Z32: flat Z exact; sloped Z within 1 of the GS.
TEST_F(Validate, DepthOfZ32Triangles) {
  Open();
  const int32_t flat[3][2] = {{0, 0}, {200 * 16, 0}, {0, 200 * 16}};
  const int32_t slope[3][2] = {{300 * 16, 10 * 16}, {500 * 16, 40 * 16}, {320 * 16, 400 * 16}};
  const uint32_t c[3] = {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF};
  const uint32_t zf[3] = {0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFF0u};
  const uint32_t zs[3] = {0xF0000000u, 0xF0001234u, 0xEFFFF000u};
  Tri(0x03, flat, c, zf);
  Tri(0x03, slope, c, zs);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  const uint8_t* snap = qvnfx::PreVram(0);
  ASSERT_NE(snap, nullptr);
  const uint32_t w = 512, h = 448;
  std::vector<uint32_t> colour(w * h), depth(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      colour[y * w + x] = qvnfx::GsPixel(snap, 0, 8, 0, x, y);
      depth[y * w + x] = qvnfx::GsDepth(snap, 0x100, 8, 0x30, x, y);
    }
  Vulkan::Device& dev = *o_.dev;
  Vulkan::ImageHandle ci = qvnfx::Storage(dev, w, h, VK_FORMAT_R8G8B8A8_UNORM, colour.data());
  Vulkan::ImageHandle di = qvnfx::Storage(dev, w, h, VK_FORMAT_R32_UINT, depth.data());
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  ASSERT_TRUE(qvnfx::Replay(*cmd, 0, 1, w, h, *ci, *di, 0));
  dev.submit(cmd);
  const std::vector<uint32_t> got = qvntest::Readback32(dev, *di);
  ASSERT_EQ(got.size(), size_t(w) * h);
  const uint8_t* after = Vram(main_);
  size_t flat_px = 0, slope_px = 0, worst = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t gs = qvnfx::GsDepth(after, 0x100, 8, 0x30, x, y);
      if (gs == 0xFFFFFFF0u) {
        ++flat_px;
        ASSERT_EQ(got[y * w + x], gs) << x << "," << y;
      } else if (gs >= 0xE0000000u) {
        ++slope_px;
        const int64_t d = int64_t(got[y * w + x]) - int64_t(gs);
        worst = std::max<size_t>(worst, size_t(d < 0 ? -d : d));
      }
    }
  }
  EXPECT_GT(flat_px, 19000u);
  EXPECT_GT(slope_px, 30000u);
  EXPECT_LE(worst, 1u);
}

// An overlay deferred before the phase: the pre-effect snapshot already holds it (the GS
// drew it), so the check replays only the post record over it and matches everywhere.
TEST_F(Validate, OverlaysAreNotReplayedTwice) {
  Own();
  Stream s;
  Context(s, 0, 8, 0x100);
  Sprite(s, 0x06, 0, 0, 512 * 16, 448 * 16, 0x80402010);  // the GS clears the frame
  Send(2, s);
  Stream nat;
  NativeStrip(nat, 0x03, {{0, 0}, {1600, 0}, {0, 1600}});
  Native(0, nat, 1, 0x100);
  Stream t;
  Sprite(t, 0x46, 50 * 16, 50 * 16, 250 * 16, 150 * 16, 0x40D35F3F);  // blended half-way
  Send(2, t);
  ASSERT_TRUE(qvnfx::Overlay(0));
  Stream u;
  u.AD({{ZBUF_1, Zbuf(0x100, 0, false)}, {TEX0_1, kFrameTex}, {ALPHA_1, 0x44}});
  Sprite(u, 0x156, 0, 0, 8192, 448 * 16, 0x80808080, 8, 8, 8200, 448 * 16 + 8);
  Send(2, u);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  uint64_t n[4];
  ASSERT_TRUE(qvnfx::Validate1x(Frame(), Vram(main_), n, nullptr));
  EXPECT_EQ(n[0], 512u * 448u) << n[1] << " " << n[2] << " " << n[3];
}

// A PSMT8H read of a render target (page 0x180) whose palette lies at page 0x90, outside
// every page the snapshot copies: the replay decodes it with the palette the draw used.
TEST_F(Validate, PalettedRenderTargetReplaysItsPalette) {
  std::vector<uint32_t> pal(256);
  for (uint32_t i = 0; i < 256; ++i) pal[i] = 0x80000000u | (i * 0x010305u & 0xFFFFFF);
  Stream up;
  up.StartUpload(0, 0x90 * 32, 1, 0, 0, 16, 16);
  up.Image(gsmem_test::PackPixels(0, pal));
  Send(2, up);
  const uint64_t t8h = Tex0(0x180 * 32, 1, 0x1B, 6, 6) | 1ull << 34 | 1ull << 35 | uint64_t(0x90 * 32) << 37 |
                       1ull << 61;  // TCC, DECAL, CBP at page 0x90, CT32 palette, load it
  for (uint32_t frame = 1; frame <= 2; ++frame) {
    // The render target: palette indices 5 and 0x62 in the alpha bytes (entries the CLUT
    // layout keeps in place).
    Stream rt;
    Context(rt, 0x180, 1, 0x100);
    Sprite(rt, 0x06, 0, 0, 32 * 16, 64 * 16, 0x05FFFFFF);
    Sprite(rt, 0x06, 32 * 16, 0, 64 * 16, 64 * 16, 0x62FFFFFF);
    Send(2, rt);
    Open();
    Stream d;
    d.AD({{TEX0_1, t8h}});
    Sprite(d, 0x116, 300 * 16, 300 * 16, 364 * 16, 364 * 16, 0x80808080, 0, 0, 64 * 16, 64 * 16);
    Send(2, d);
    Vsync(frame);
    const char* why = "";
    ASSERT_EQ(qvnfx::PostState(0, &why), frame == 1 ? 2 : 1) << why;
  }
  EXPECT_EQ(qvnfx::GsPixel(Vram(main_), 0, 8, 0, 310, 310), pal[5]) << "the GS's picture";
  EXPECT_EQ(qvnfx::GsPixel(Vram(main_), 0, 8, 0, 340, 310), pal[0x62]);
  uint64_t n[4];
  std::vector<uint32_t> px;
  ASSERT_TRUE(qvnfx::Validate1x(Frame(), Vram(main_), n, &px));
  EXPECT_EQ(px[310 * 512 + 310], pal[5]);
  EXPECT_EQ(px[310 * 512 + 340], pal[0x62]);
  EXPECT_EQ(n[0], 512u * 448u) << n[1] << " " << n[2] << " " << n[3];
}

}  // namespace
}  // namespace fx_test
