// The replay of recorded draws on lavapipe with the validation layer: how primitives are
// batched into dispatches and barriers, when the frame is copied for frame reads, the
// widening into the side margins, and the pictures it draws.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gs_memory.h"
#include "native/fx/fx.h"
#include "native/fx/internal.h"
#include "offscreen.h"

namespace {

using qvnfx::GpuPrim;

constexpr uint32_t kW = 128, kH = 64;

GpuPrim Base(uint32_t kind, uint32_t prim) {
  GpuPrim p{};
  p.kind = kind;
  p.prim = prim;
  p.scissor[2] = 511, p.scissor[3] = 447;
  p.tex_w = p.tex_h = 256;
  p.frame_w = 512, p.frame_h = 448;
  for (auto& c : p.rgba) c[0] = 200, c[1] = 40, c[2] = 10, c[3] = 128;
  return p;
}
GpuPrim Sprite(float x0, float y0, float x1, float y1, uint32_t prim = 6) {
  GpuPrim p = Base(6, prim);
  p.v[0].x = x0, p.v[0].y = y0, p.v[1].x = x1, p.v[1].y = y1;
  return p;
}
// A sprite reading the frame itself (UV in texels), texels (u0, v0)-(u1, v1).
GpuPrim FrameRead(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
  GpuPrim p = Sprite(x0, y0, x1, y1, 6 | 0x10 | 0x100);
  p.source = 2;
  p.tex0 = uint64_t(3) << 34;  // DECAL with the texel's alpha
  p.zmsk = 1;
  p.v[0].s = u0, p.v[0].t = v0, p.v[1].s = u1, p.v[1].t = v1;
  return p;
}
GpuPrim Triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgb) {
  GpuPrim p = Base(3, 3);
  const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
  for (int i = 0; i < 3; ++i) {
    p.v[i].x = xy[i][0], p.v[i].y = xy[i][1];
    for (int c = 0; c < 3; ++c) p.rgba[i][c] = float((rgb >> (8 * c)) & 255);
  }
  return p;
}

class Replay : public testing::Test {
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
    dir_ = testing::TempDir() + "qvn_replay_" + std::to_string(getpid());
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    qvnfx::ResetForTest();
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    if (!o_.dev) return;
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "validation errors";
    qvnfx::ResetForTest();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // A complete post record of fbp 0 holding prims (texture objects as given).
  static void Record(const std::vector<GpuPrim>& prims, const std::vector<std::shared_ptr<qvnfx::Tex>>& texs = {}) {
    qvnfx::PostFrame& r = qvnfx::g_post[0];
    r = qvnfx::PostFrame();
    r.frame = 0;
    r.complete = true;
    r.prims = prims;
    r.texs = texs;
    r.texs.resize(prims.size());
  }
  // Replays fbp 0 over a picture (pattern by default); returns the colour words and the
  // counts the replay made.
  static std::vector<uint32_t> Run(uint32_t scale, uint32_t margin, qvnfx::ReplayCounts* counts,
                                   uint32_t w = kW, uint32_t h = kH) {
    const uint32_t W = scale * (w + 2 * margin), H = scale * h;
    std::vector<uint32_t> pic(size_t(W) * H), zero(size_t(W) * H, 0);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) pic[size_t(y) * W + x] = (x & 255) | (y & 255) << 8 | 0x80000000u;
    Vulkan::Device& dev = *o_.dev;
    Vulkan::ImageHandle ci = qvnfx::Storage(dev, W, H, VK_FORMAT_R8G8B8A8_UNORM, pic.data());
    Vulkan::ImageHandle di = qvnfx::Storage(dev, W, H, VK_FORMAT_R32_UINT, zero.data());
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    const qvnfx::ReplayCounts before = qvnfx::ReplayCount();
    EXPECT_TRUE(qvnfx::Replay(*cmd, 0, scale, w, h, *ci, *di, margin));
    dev.submit(cmd);
    const qvnfx::ReplayCounts& after = qvnfx::ReplayCount();
    if (counts) {
      counts->dispatches = after.dispatches - before.dispatches;
      counts->direct = after.direct - before.direct;
      counts->tiled = after.tiled - before.tiled;
      counts->barriers = after.barriers - before.barriers;
      counts->refreshes = after.refreshes - before.refreshes;
      counts->copies = after.copies - before.copies;
      counts->skipped = after.skipped - before.skipped;
    }
    return qvntest::Readback32(dev, *ci);
  }

  // Samples of a picture Run made (no margin) that are not red inside the GS box x0..x1 x
  // y0..y1 (inclusive; a sample lies in GS pixel (x / scale, y / scale)) or not the
  // picture's pattern outside it.
  static size_t WrongOutsideRed(const std::vector<uint32_t>& px, uint32_t scale, int x0, int y0, int x1, int y1) {
    const uint32_t W = scale * kW, H = scale * kH;
    size_t wrong = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const int kx = int(x / scale), ky = int(y / scale);
        const bool in = kx >= x0 && kx <= x1 && ky >= y0 && ky <= y1;
        const uint32_t pattern = (x & 255) | (y & 255) << 8 | 0x80000000u;
        wrong += px[size_t(y) * W + x] != (in ? 0x800000FFu : pattern);
      }
    }
    return wrong;
  }

  static qvntest::Offscreen o_;
  std::string dir_;
  uint32_t errors_ = 0;
};
qvntest::Offscreen Replay::o_;

TEST_F(Replay, BatchesDispatchesBarriersAndCopies) {
  auto tex = std::make_shared<qvnfx::Tex>();
  tex->w = tex->h = 2;
  tex->texels = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
  auto sprites = [&](int n) {
    std::vector<GpuPrim> v;
    for (int i = 0; i < n; ++i) {
      GpuPrim p = Sprite(float(20 * i), 0, float(20 * i + 10), 10, 6 | 0x10 | 0x100);
      p.source = 1;
      p.tex0 = uint64_t(3) << 34;  // DECAL with the texel's alpha
      p.v[1].s = p.v[1].t = 2;
      v.push_back(p);
    }
    return v;
  };
  std::vector<GpuPrim> strips;
  for (int k = 0; k < 16; ++k)
    strips.push_back(FrameRead(float(8 * k), 0, float(8 * k + 8), kH, float(8 * k + 1), 0, float(8 * k + 9), kH));
  struct Case {
    const char* name;
    std::vector<GpuPrim> prims;
    bool textured;
    const char* batch;
    uint64_t direct, tiled, refreshes, skipped, min_barriers;
  };
  const Case cases[] = {
      {"4 sprites, one texture", sprites(4), true, "", 4, 0, 0, 0, 0},
      {"5 sprites", sprites(5), true, "", 0, 1, 0, 0, 0},
      {"two overlapping triangles", {Triangle(0, 0, 60, 0, 0, 60, 0xFF), Triangle(10, 10, 70, 10, 10, 70, 0xFF00)},
       false, "", 0, 1, 0, 0, 0},
      {"identity frame read", {FrameRead(0, 0, kW, kH, 0, 0, kW, kH)}, false, "", 0, 0, 0, 1, 0},
      {"identity frame read half a texel in", {FrameRead(0, 0, kW, kH, 0.5f, 0.5f, kW + 0.5f, kH + 0.5f)}, false, "",
       0, 0, 0, 1, 0},
      {"frame read shifted 8 texels", {FrameRead(0, 0, kW, kH, 8, 8, kW + 8, kH + 8)}, false, "", 1, 0, 1, 0, 2},
      {"2x enlargement", {FrameRead(0, 0, kW, kH, 0, 0, kW / 2, kH / 2)}, false, "", 1, 0, 1, 0, 2},
      {"16 strips of a blur", strips, false, "", 1, 1, 1, 0, 2},
      {"fx_batch 0", sprites(4), true, "0", 4, 0, 0, 0, 3},
  };
  for (const Case& c : cases) {
    qvncfg::Set("debug.fx_batch", c.batch);
    qvnfx::ResetForTest();
    Record(c.prims, c.textured ? std::vector<std::shared_ptr<qvnfx::Tex>>(c.prims.size(), tex)
                               : std::vector<std::shared_ptr<qvnfx::Tex>>{});
    qvnfx::ReplayCounts n;
    const std::vector<uint32_t> px = Run(1, 0, &n);
    ASSERT_EQ(px.size(), size_t(kW) * kH) << c.name;
    EXPECT_EQ(n.direct, c.direct) << c.name;
    EXPECT_EQ(n.tiled, c.tiled) << c.name;
    EXPECT_EQ(n.refreshes, c.refreshes) << c.name;
    EXPECT_EQ(n.skipped, c.skipped) << c.name;
    EXPECT_GE(n.barriers, c.min_barriers) << c.name;
    const std::string name = c.name;
    if (name == "two overlapping triangles") {
      EXPECT_EQ(px[20 * kW + 20] & 0xFFFFFF, 0x00FF00u) << "the second over the first";
      EXPECT_EQ(px[5 * kW + 5] & 0xFFFFFF, 0x0000FFu);
    }
    if (name == "2x enlargement") {
      // Output pixel (x, y) shows the picture's (x / 2, y / 2).
      for (uint32_t y : {0u, 17u, 63u})
        for (uint32_t x : {0u, 31u, 127u}) EXPECT_EQ(px[y * kW + x] & 0xFFFF, (x / 2) | (y / 2) << 8) << x << "," << y;
    }
    if (name == "16 strips of a blur") {
      // Every strip read the picture from before the run: the pixel one to the right.
      for (uint32_t x : {0u, 8u, 70u, 126u}) EXPECT_EQ(px[5 * kW + x] & 0xFF, x + 1) << x;
    }
    if (name == "4 sprites, one texture" || name == "fx_batch 0") {
      EXPECT_EQ(px[2 * kW + 41], 0xFF0000FFu);
    }
  }
}

// Full-screen frame reads: only one that reads every pixel's own texel (from an offset under
// one texel; half a texel when bilinear) and gives its colour and alpha back is skipped; one
// that moves or zooms the picture, modulates, blends or fogs is replayed; one that gives the
// colour back but writes its vertex's alpha writes only the alpha.
TEST_F(Replay, FrameCopiesAreSkippedOnlyWhenTheyChangeNothing) {
  const uint32_t scale = 2, W = scale * kW;
  auto pattern = [](uint32_t x, uint32_t y) { return (x & 255) | (y & 255) << 8 | 0x80000000u; };
  auto half = [&](uint32_t x, uint32_t y) { return ((x & 255) >> 1) | ((y & 255) >> 1) << 8 | 0x80000000u; };
  auto grey = [](GpuPrim p, float c) {
    p.tex0 = uint64_t(1) << 34;  // MODULATE with the texel's alpha
    p.rgba[1][0] = p.rgba[1][1] = p.rgba[1][2] = c, p.rgba[1][3] = 128;
    return p;
  };
  auto blend = [](GpuPrim p, uint64_t alpha) {
    p.prim |= 0x40;
    std::memcpy(p.alpha, &alpha, 8);
    return p;
  };
  const GpuPrim copy = FrameRead(0, 0, kW, kH, 0, 0, kW, kH);
  GpuPrim fog = copy;
  fog.prim |= 0x20;
  fog.fogcol = 0x00FF00;
  GpuPrim vertex_alpha = copy;
  vertex_alpha.tex0 = uint64_t(1) << 35;  // DECAL, the vertex's alpha
  vertex_alpha.rgba[1][3] = 0;
  GpuPrim depth = copy;
  depth.zmsk = 0;
  GpuPrim masked_fade = grey(copy, 64);
  masked_fade.fbmsk = 0x0000FF00;
  GpuPrim bilinear_half = FrameRead(0, 0, kW, kH, 0.5f, 0.5f, kW + 0.5f, kH + 0.5f);
  bilinear_half.tex1 = 0x20;
  // A texel's samples from output column (row) x, the picture's size (W x H) holding them.
  auto at = [](uint32_t x, uint32_t lim) { return std::min(x, lim - 1); };
  struct Case {
    const char* name;
    GpuPrim p;
    uint64_t skipped;
    std::function<uint32_t(uint32_t, uint32_t)> want;  // the output pixel (x, y)
  };
  const Case cases[] = {
      {"DECAL, the texel's alpha", copy, 1, pattern},
      {"half a texel in", FrameRead(0, 0, kW, kH, 0.5f, 0.5f, kW + 0.5f, kH + 0.5f), 1, pattern},
      {"bilinear, half a texel in", bilinear_half, 1, pattern},
      {"moved 8 texels", FrameRead(0, 0, kW, kH, 8, 8, kW + 8, kH + 8), 0,
       [&](uint32_t x, uint32_t y) { return pattern(at(x + 16, W), at(y + 16, scale * kH)); }},
      {"moved 1 texel", FrameRead(0, 0, kW, kH, 1, 1, kW + 1, kH + 1), 0,
       [&](uint32_t x, uint32_t y) { return pattern(at(x + 2, W), at(y + 2, scale * kH)); }},
      {"shrunk 1.6 % (u 0 to 130)", FrameRead(0, 0, kW, kH, 0, 0, kW + 2, kH), 0,
       [&](uint32_t x, uint32_t y) { return pattern(at(scale * uint32_t((x / scale) * 1.015625) + x % scale, W), y); }},
      {"MODULATE by 0x80", grey(copy, 128), 1, pattern},
      {"the source blended back (FIX 0x80)", blend(copy, 0 | 2u << 2 | 2u << 4 | 2u << 6 | uint64_t(0x80) << 32), 1,
       pattern},
      {"grey 0x40", grey(copy, 64), 0, half},
      {"FIX 0x40", blend(copy, 0 | 2u << 2 | 2u << 4 | 2u << 6 | uint64_t(0x40) << 32), 0, half},
      {"fogged", fog, 0, [](uint32_t, uint32_t) { return 0x8000FE00u; }},
      {"grey 0x40, green masked", masked_fade, 0,
       [](uint32_t x, uint32_t y) { return ((x & 255) >> 1) | (y & 255) << 8 | 0x80000000u; }},
      {"the vertex's alpha", vertex_alpha, 0, [](uint32_t x, uint32_t y) { return (x & 255) | (y & 255) << 8; }},
      {"a depth write", depth, 0, pattern},
  };
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    Record({c.p});
    qvnfx::ReplayCounts n;
    const std::vector<uint32_t> px = Run(scale, 0, &n);
    ASSERT_EQ(px.size(), size_t(W) * scale * kH) << c.name;
    EXPECT_EQ(n.skipped, c.skipped) << c.name;
    EXPECT_EQ(n.dispatches, 1 - c.skipped) << c.name;
    for (uint32_t y : {0u, 37u, 127u})
      for (uint32_t x : {1u, 100u, 255u})
        EXPECT_EQ(px[size_t(y) * W + x], c.want(x, y)) << c.name << " " << x << "," << y;
  }
}

TEST_F(Replay, BatchedOrOneByOneGiveOneImage) {
  std::mt19937 rng(7);
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<GpuPrim> prims;
    for (int i = 0; i < 60; ++i) {
      const float x = float(rng() % kW), y = float(rng() % kH), s = float(4 + rng() % 40);
      GpuPrim p = rng() % 2 ? Sprite(x, y, x + s, y + s * 0.5f, 6 | 0x40)
                            : Triangle(x, y, x + s, y + float(rng() % 9), x + float(rng() % 9), y + s, rng());
      p.prim |= 0x40;
      const uint64_t alpha = 0 | 1u << 2 | 0u << 4 | 1u << 6;  // (Cs - Cd) As + Cd
      std::memcpy(p.alpha, &alpha, 8);
      for (auto& c : p.rgba) c[0] = float(rng() % 256), c[1] = float(rng() % 256), c[3] = float(rng() % 129);
      if (rng() % 4 == 0) prims.push_back(FrameRead(x, y, x + s, y + s, x + 3, y + 1, x + s * 0.7f, y + s));
      prims.push_back(p);
    }
    std::vector<uint32_t> pics[2];
    for (int on = 0; on < 2; ++on) {
      qvncfg::Set("debug.fx_batch", on ? "" : "0");
      qvnfx::ResetForTest();
      Record(prims);
      qvnfx::ReplayCounts n;
      pics[on] = Run(2, 0, &n);
      if (!on) {
        EXPECT_EQ(n.dispatches, n.direct);
      }
    }
    ASSERT_FALSE(pics[0].empty());
    EXPECT_TRUE(pics[0] == pics[1]) << "rep " << rep;
  }
}

TEST_F(Replay, WidensFullWidthSpritesIntoTheMargins) {
  GpuPrim full = FrameRead(0, 0, 512, 448, 0, 0, 256, 224);
  GpuPrim narrow = Sprite(0, 0, 512, 448, 6);
  narrow.scissor[2] = 300;
  // The frame read as a texture of its own (in a mode the picture cannot stand in for), and
  // a texture elsewhere.
  GpuPrim own = full, other = full;
  own.source = other.source = 1;
  own.tex0 |= uint64_t(0x02) << 20;
  other.tex0 |= 0x3400;
  Record({full, narrow, own, other});
  Run(1, 86, nullptr, 512, 448);
  const std::vector<GpuPrim>& wide = qvnfx::ReplayWideForTest();
  ASSERT_EQ(wide.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wide[i].v[0].x, -86.0f);
    EXPECT_EQ(wide[i].v[1].x, 598.0f);
    EXPECT_EQ(int32_t(wide[i].scissor[0]), -86);
    EXPECT_EQ(wide[i].scissor[2], 597u);
  }
  // U widens with X when the sprite reads the frame, in whatever mode.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(wide[i].v[0].s, -43.0f) << i;
    EXPECT_EQ(wide[i].v[1].s, 299.0f) << i;
  }
  EXPECT_EQ(wide[3].v[0].s, 0.0f);
  EXPECT_EQ(wide[3].v[1].s, 256.0f);
  EXPECT_EQ(std::memcmp(&wide[1], &narrow, sizeof(GpuPrim)), 0) << "SCAX1 300 stays";
}

// After the overlay record, the listed GS pixels take their colour back over all their
// samples (at scale, beside the widescreen margin); a list made for another frame's overlay
// record is not used.
TEST_F(Replay, KeptPixelsComeBackAfterTheOverlays) {
  struct Case {
    uint32_t scale, margin, keep_frame;
    bool kept;
  };
  const Case cases[] = {{1, 0, 5, true}, {3, 2, 5, true}, {2, 0, 4, false}};
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    qvnfx::SetDeviceForTest(o_.dev);
    qvnfx::g_post[0].frame = 5;
    qvnfx::PostFrame& ov = qvnfx::g_ov[0];
    ov.frame = 5;
    ov.prims = {Sprite(0, 0, kW, kH)};  // opaque red over everything
    ov.texs.resize(1);
    qvnfx::g_keep = {0, c.keep_frame, {3 | 2 << 16, 0x80112233u, 0x55, 1, 10 | 5 << 16, 0x00445566u, 0, 0}};
    const std::vector<uint32_t> px = Run(c.scale, c.margin, nullptr);
    const uint32_t S = c.scale, W = S * (kW + 2 * c.margin);
    size_t off = 0;
    for (uint32_t y = 0; y < S * kH; ++y)
      for (uint32_t x = S * c.margin; x < S * (kW + c.margin); ++x) {
        const uint32_t gx = x / S - c.margin, gy = y / S;
        uint32_t want = 0x000A28C8u | 0x80000000u;  // the sprite
        if (c.kept && gx == 3 && gy == 2) want = 0x80112233u;
        if (c.kept && gx == 10 && gy == 5) want = 0x00445566u;
        off += px[size_t(y) * W + x] != want;
      }
    EXPECT_EQ(off, 0u) << "scale " << c.scale << " margin " << c.margin;
  }
}

TEST_F(Replay, SpriteCoversWholeScaledPixels) {
  GpuPrim p = Sprite(10, 2, 20, 6);
  p.rgba[1][0] = 255, p.rgba[1][1] = 0, p.rgba[1][2] = 0;
  Record({p});
  const uint32_t scale = 3, W = scale * kW;
  const std::vector<uint32_t> px = Run(scale, 0, nullptr);
  ASSERT_EQ(px.size(), size_t(W) * scale * kH);
  std::vector<uint32_t> cols;
  for (uint32_t x = 0; x < W; ++x)
    if (px[size_t(3 * scale) * W + x] == 0x800000FFu) cols.push_back(x);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.front(), 30u);
  EXPECT_EQ(cols.back(), 59u);
  EXPECT_EQ(cols.size(), 30u);
}

// A draw covers exactly the samples whose GS pixel lies inside its scissor box, at every
// scale (a sprite over the whole picture; a triangle over it as well).
TEST_F(Replay, ScissorKeepsExactlyTheSamplesOfItsPixels) {
  const int sx0 = 5, sy0 = 3, sx1 = 40, sy1 = 20;
  for (uint32_t kind : {6u, 3u}) {
    for (uint32_t scale : {1u, 2u, 3u, 4u, 5u, 8u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " scale " + std::to_string(scale));
      GpuPrim p = kind == 6 ? Sprite(0, 0, float(kW), float(kH))
                            : Triangle(-4, -4, 3.0f * kW, -4, -4, 3.0f * kH, 0x0000FF);
      p.rgba[kind == 6 ? 1 : 2][0] = 255, p.rgba[kind == 6 ? 1 : 2][1] = 0, p.rgba[kind == 6 ? 1 : 2][2] = 0;
      p.scissor[0] = sx0, p.scissor[1] = sy0, p.scissor[2] = sx1, p.scissor[3] = sy1;
      Record({p});
      const std::vector<uint32_t> px = Run(scale, 0, nullptr);
      ASSERT_EQ(px.size(), size_t(scale * kW) * scale * kH);
      EXPECT_EQ(WrongOutsideRed(px, scale, sx0, sy0, sx1, sy1), 0u);
    }
  }
}

// A quad of two triangles with whole-pixel corners covers, at every scale, exactly the
// samples of the GS pixels the GS draws (the first sample of a pixel is where the GS
// samples it), as a sprite does.
TEST_F(Replay, WholePixelTrianglesCoverTheirGsPixels) {
  const int x0 = 10, y0 = 5, x1 = 30, y1 = 20;
  for (uint32_t scale : {1u, 2u, 3u, 4u, 8u}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    Record({Triangle(x0, y0, x1, y0, x0, y1, 0x0000FF), Triangle(x1, y0, x1, y1, x0, y1, 0x0000FF)});
    const std::vector<uint32_t> px = Run(scale, 0, nullptr);
    ASSERT_EQ(px.size(), size_t(scale * kW) * scale * kH);
    EXPECT_EQ(WrongOutsideRed(px, scale, x0, y0, x1 - 1, y1 - 1), 0u);
  }
}

// A frame read past the picture's right edge and below it reads what the snapshot holds
// there in the frame's layout (each GS pixel over scale x scale samples), not the edge.
TEST_F(Replay, FrameReadsPastThePictureReadTheSnapshot) {
  ps2host::gs::Memory mem;
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 0; x < 256; ++x) mem.Write(0, 4, x, y, 0, 0x80000000u | x | (y << 8) | 0x66u << 16);
  for (uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    // Texels (64, 32) to (64 + kW, 32 + kH) over the picture, modulated by grey 0x40 (half).
    GpuPrim p = FrameRead(0, 0, kW, kH, 64, 32, 64 + kW, 32 + kH);
    p.tex0 = uint64_t(1) << 34;  // MODULATE, the texel's alpha
    p.rgba[1][0] = p.rgba[1][1] = p.rgba[1][2] = 0x40, p.rgba[1][3] = 0x80;
    Record({p});
    qvnfx::PostFrame& r = qvnfx::g_post[0];
    r.snapshotted = true;
    r.fbw = 4;
    qvnfx::g_snap[0].gs.assign(mem.data(), mem.data() + 0x400000);
    const std::vector<uint32_t> px = Run(scale, 0, nullptr);
    const uint32_t W = scale * kW, H = scale * kH;
    ASSERT_EQ(px.size(), size_t(W) * H);
    size_t wrong = 0, checked = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t u = x / scale + 64, v = y / scale + 32;
        if (u < kW && v < kH) continue;  // the picture's own texels
        const uint32_t want = 0x80000000u | (u & 255) >> 1 | ((v & 255) >> 1) << 8 | (0x66u >> 1) << 16;
        wrong += px[size_t(y) * W + x] != want;
        ++checked;
      }
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(wrong, 0u);
  }
}

// The fuzzing window: each primitive's box is cut to its top left, and it draws only in the
// 8 x 8 work groups (direct) or 64 x 64 tiles (tile lists) the cut box reaches; the rest of
// the picture stays as it was.
TEST_F(Replay, WindowCutsEveryPrimitiveToItsTopLeft) {
  const uint32_t scale = 2, W = scale * kW, H = scale * kH;
  for (bool tiled : {false, true}) {
    qvnfx::ResetForTest();
    std::vector<GpuPrim> prims{Sprite(4, 2, 120, 60)};
    if (tiled)
      for (int i = 0; i < 40; ++i) prims.push_back(Sprite(4, 2, 120, 60));
    for (GpuPrim& p : prims) p.rgba[1][0] = 255, p.rgba[1][1] = 0, p.rgba[1][2] = 0;
    Record(prims);
    const std::vector<uint32_t> full = Run(scale, 0, nullptr);
    qvnfx::ReplayWindowForTest(16, 8);
    Record(prims);
    qvnfx::ReplayCounts n;
    const std::vector<uint32_t> cut = Run(scale, 0, &n);
    qvnfx::ReplayWindowForTest(0, 0);
    ASSERT_EQ(cut.size(), size_t(W) * H);
    EXPECT_EQ(n.tiled > 0, tiled);
    // The box starts at (8, 4): two 8 x 8 groups from there, or the first tile.
    const uint32_t x1 = tiled ? 64 : 24, y1 = tiled ? 64 : 12;
    size_t drawn = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t pattern = (x & 255) | (y & 255) << 8 | 0x80000000u;
        if (x >= x1 || y >= y1) {
          ASSERT_EQ(cut[size_t(y) * W + x], pattern) << "tiled " << tiled << " at " << x << "," << y;
        }
        drawn += x >= 8 && x < 24 && y >= 4 && y < 12 && cut[size_t(y) * W + x] == full[size_t(y) * W + x];
      }
    }
    EXPECT_EQ(drawn, 16u * 8u) << "the cut box is drawn";
    EXPECT_EQ(full[size_t(60) * W + 200], 0x800000FFu) << "without the window the sprite reaches far";
  }
}

TEST_F(Replay, TileListsSplitWithoutChangingThePicture) {
  std::vector<GpuPrim> prims;
  for (int i = 0; i < 40; ++i) {
    GpuPrim p = Sprite(float(i), float(i % 7), float(i + 70), float(i % 7 + 40), 6 | 0x40);
    const uint64_t alpha = 0 | 1u << 2 | 2u << 4 | 1u << 6 | uint64_t(64) << 32;
    std::memcpy(p.alpha, &alpha, 8);
    p.rgba[1][0] = float(i * 6);
    prims.push_back(p);
  }
  std::vector<uint32_t> pics[2];
  qvnfx::ReplayCounts n[2];
  for (int cap = 0; cap < 2; ++cap) {
    qvnfx::ResetForTest();
    qvnfx::ReplayTileCapForTest(cap ? 16 : 0);
    Record(prims);
    pics[cap] = Run(2, 0, &n[cap]);
  }
  qvnfx::ReplayTileCapForTest(0);
  EXPECT_EQ(n[0].tiled, 1u);
  EXPECT_GT(n[1].tiled, 4u) << "at most 16 entries a dispatch";
  EXPECT_GE(n[1].barriers, n[1].tiled - 1) << "overlapping pieces keep their order";
  EXPECT_TRUE(pics[0] == pics[1]);
}

}  // namespace
