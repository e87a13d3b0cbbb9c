// The native redraw on a real (CPU) Vulkan device with the validation layer on: batches
// made by hand with the GS state under test, drawn by RenderGpu and read back pixel by
// pixel (colour, motion and object id).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <unistd.h>

#include "cfg/cfg.h"
#include "native/gpu.h"
#include "native/intake.h"
#include "native/native.h"
#include "native/store.h"
#include "offscreen.h"
#include "peer/gif.h"
#include "peer/native.h"

namespace {

using qvnnative::Stored;

constexpr uint64_t kTme = 1 << 4, kFge = 1 << 5, kAbe = 1 << 6;

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

float Half(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

// A quad in GS pixels (a strip of four vertices at depth z) with one vertex colour.
struct Quad {
  float x0, y0, x1, y1;
  Rgba c{128, 128, 128, 128};
  float z = 1000;
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};

// A batch of the quad drawn with prim's attribute bits into a 64 x 32 frame buffer with a
// 32-bit depth buffer, depth test GEQUAL with writes, no texture function bits set.
Stored Batch(const Quad& q, uint64_t prim_bits = 0) {
  Stored s;
  s.batch = qvnpeer::IdentityBatch(qvnpeer::kTriStrip | prim_bits);
  const float xs[4] = {q.x0, q.x1, q.x0, q.x1}, ys[4] = {q.y0, q.y0, q.y1, q.y1};
  const float us[4] = {q.u0, q.u1, q.u0, q.u1}, vs[4] = {q.v0, q.v0, q.v1, q.v1};
  for (int i = 0; i < 4; ++i) {
    GpuNativeVertex v{};
    v.pos[0] = xs[i];
    v.pos[1] = ys[i];
    v.pos[2] = q.z;
    v.u = us[i];
    v.v = vs[i];
    v.colour[0] = float(q.c.r);
    v.colour[1] = float(q.c.g);
    v.colour[2] = float(q.c.b);
    v.colour[3] = float(q.c.a);
    std::memcpy(v.prev, v.pos, sizeof v.prev);
    s.verts.push_back(v);
  }
  s.reg[qvnnative::kRegPrim] = qvnpeer::kTriStrip | prim_bits;
  s.reg[qvnnative::kRegFrame] = uint64_t{1} << 16;                       // FBP 0, 64 wide, CT32
  s.reg[qvnnative::kRegZbuf] = 0x100;                                    // ZBP 256, Z32
  s.reg[qvnnative::kRegScissor] = uint64_t{63} << 16 | uint64_t{31} << 48;  // 64 x 32
  s.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{2} << 17;     // ZTE, GEQUAL
  return s;
}

std::shared_ptr<const qvnnative::Tex> Texture(uint32_t w, uint32_t h, const std::vector<uint32_t>& texels) {
  auto t = std::make_shared<qvnnative::Tex>();
  t->width = w;
  t->height = h;
  t->texels = texels;
  return t;
}

uint32_t Word(Rgba c) {
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

// TEX0 with the texture function and colour component bits.
uint64_t Tex0(uint32_t tfx, bool tcc) { return uint64_t{tcc} << 34 | uint64_t{tfx} << 35; }
// TEST: alpha test (ATE, ATST, AREF, AFAIL), depth test GEQUAL with ZTE.
uint64_t AlphaTest(uint32_t atst, uint32_t aref, uint32_t afail) {
  return 1 | uint64_t{atst} << 1 | uint64_t{aref} << 4 | uint64_t{afail} << 12 | uint64_t{1} << 16 |
         uint64_t{2} << 17;
}

// The read-back target.
struct Out {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> colour;
  std::vector<uint8_t> motion, id;
  uint32_t unblendable = ~0u;
  Rgba At(int x, int y) const {
    const uint32_t c = colour[size_t(y) * w + x];
    return {int(c & 255), int(c >> 8 & 255), int(c >> 16 & 255), int(c >> 24)};
  }
  float MotionX(int x, int y) const {
    uint16_t h;
    std::memcpy(&h, &motion[(size_t(y) * w + x) * 4], 2);
    return Half(h);
  }
  uint16_t Id(int x, int y) const {
    uint16_t v;
    std::memcpy(&v, &id[(size_t(y) * w + x) * 2], 2);
    return v;
  }
};

class RenderGpu : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, true));
    qvncfg::ResetForTest();
    qvncfg::Set("renderer.native", "1");
    qvnnative::ControlResetForTest();
    testing::internal::CaptureStderr();
    const bool on = qvnnative::Init(vk.dev);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(on) << log;
  }
  static void TearDownTestSuite() {
    qvnnative::ControlResetForTest();
    qvncfg::ResetForTest();
  }
  void SetUp() override {
    ASSERT_NE(vk.dev, nullptr);
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    vk.dev->wait_idle();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "the validation layer reported errors";
  }

  // Draws the batches into a fresh target of region (the first batch's unless given) at
  // scale and reads it back.
  static Out Draw(const std::vector<Stored>& batches, int scale = 1, const qvnnative::Region* region = nullptr) {
    Out o;
    std::vector<const Stored*> list;
    for (const Stored& s : batches) list.push_back(&s);
    const qvnnative::Region r = region ? *region : qvnnative::MakeRegion(batches.front());
    Vulkan::CommandBufferHandle cmd = vk.dev->request_command_buffer();
    qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, list, r, scale, &o.unblendable);
    vk.dev->submit(cmd);
    EXPECT_TRUE(t);
    if (!t) return o;
    EXPECT_EQ(t.colour->get_layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(t.depth->get_layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    o.w = t.width;
    o.h = t.height;
    o.colour = qvntest::Readback32(*vk.dev, *t.colour);
    o.motion = qvntest::Readback(*vk.dev, *t.motion, 4);
    o.id = qvntest::Readback(*vk.dev, *t.id, 2);
    EXPECT_EQ(o.colour.size(), size_t{o.w} * o.h);
    return o;
  }

  static inline qvntest::Offscreen vk;
  uint32_t errors_ = 0;
};

// The process's resident set in bytes.
int64_t Resident() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

TEST_F(RenderGpu, TextureFunctionsAndFog) {
  // One texel T = (200, 100, 50, 96); each quad 8 pixels wide at x = 8 * k.
  const auto tex = Texture(1, 1, {Word({200, 100, 50, 96})});
  struct Case {
    uint64_t prim, tex0, fogcol;
    Rgba p;
    float fog;
    Rgba want;  // alpha: the GS alpha (0x80 = 1), written as min(a / 128, 1)
    const char* what;
  } const cases[] = {
      {kTme, Tex0(0, false), 0, {128, 64, 255, 128}, 255, {200, 50, 99, 128}, "modulate"},
      {kTme, Tex0(0, true), 0, {128, 64, 255, 64}, 255, {200, 50, 99, 48}, "modulate, alpha T.a * P.a / 128"},
      {kTme, Tex0(1, false), 0, {1, 2, 3, 32}, 255, {200, 100, 50, 32}, "decal"},
      {kTme, Tex0(2, false), 0, {128, 64, 255, 20}, 255, {220, 70, 119, 20}, "highlight with P.a 20"},
      {kTme, Tex0(2, true), 0, {128, 64, 255, 20}, 255, {220, 70, 119, 116}, "highlight, alpha T.a + P.a"},
      {kTme, Tex0(3, true), 0, {128, 64, 255, 20}, 255, {220, 70, 119, 96}, "highlight 2, alpha T.a"},
      {kFge, 0, 100, {200, 200, 200, 128}, 128, {149, 100, 100, 128}, "fog f 128, FOGCOL red 100"},
      {kFge, 0, 100, {200, 200, 200, 128}, 255, {199, 199, 199, 128}, "fog f 255 keeps 255/256 of the colour"},
  };
  std::vector<Stored> batches;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Stored s = Batch({8.0f * k, 0, 8.0f * k + 8, 8, c.p}, c.prim);
    s.reg[qvnnative::kRegTex0] = c.tex0;
    s.reg[qvnnative::kRegFogcol] = c.fogcol;
    s.batch.fog[2] = c.fog;
    s.batch.fog[3] = 0;
    s.tex = tex;
    batches.push_back(std::move(s));
  }
  const Out o = Draw(batches);
  ASSERT_EQ(o.colour.size(), 64u * 32u);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Rgba got = o.At(int(8 * k + 4), 4);
    const Rgba& want = cases[k].want;
    EXPECT_EQ((Rgba{got.r, got.g, got.b, 0}), (Rgba{want.r, want.g, want.b, 0})) << cases[k].what;
    EXPECT_NEAR(got.a, std::min(255.0, want.a * 255.0 / 128.0), 1) << cases[k].what;
  }
  EXPECT_EQ(o.unblendable, 0u);
}

TEST_F(RenderGpu, AlphaTest) {
  // ATST 2 (less) against AREF 64: 63 drawn, 64 discarded, 64 with AFAIL 1 (frame buffer
  // only) written whole; ATST 0 never passes, 1 always.
  struct Case {
    uint32_t atst, afail;
    int a;
    bool drawn;
  } const cases[] = {{2, 0, 63, true}, {2, 0, 64, false}, {2, 1, 64, true}, {0, 0, 64, false},
                     {1, 0, 64, true}, {5, 0, 64, true},  {6, 0, 64, false}, {7, 2, 64, false}};
  std::vector<Stored> batches;
  for (size_t k = 0; k < std::size(cases); ++k) {
    Stored s = Batch({8.0f * k, 0, 8.0f * k + 8, 8, {90, 80, 70, cases[k].a}});
    s.reg[qvnnative::kRegTest] = AlphaTest(cases[k].atst, 64, cases[k].afail);
    batches.push_back(std::move(s));
  }
  const Out o = Draw(batches);
  ASSERT_EQ(o.colour.size(), 64u * 32u);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Rgba got = o.At(int(8 * k + 4), 4);
    EXPECT_EQ(got.r, cases[k].drawn ? 90 : 0) << "case " << k;
  }
}

TEST_F(RenderGpu, WrapModesAndBilinear) {
  // A 64 x 2 texture whose texel x has red 4x; quads map texel centres onto pixel centres.
  std::vector<uint32_t> texels(128);
  for (uint32_t i = 0; i < 128; ++i) texels[i] = Word({int(i % 64) * 4, int(i / 64) * 100, 0, 128});
  const auto tex = Texture(64, 2, texels);
  auto row = [&](uint64_t clamp, uint64_t tex1, float u0, float u1, int y) {
    Stored s = Batch({0, float(y), 64, float(y + 1), {128, 128, 128, 128}, 1000, u0, 0.25f, u1, 0.25f}, kTme);
    s.reg[qvnnative::kRegTex0] = Tex0(1, false);
    s.reg[qvnnative::kRegClamp] = clamp;
    s.reg[qvnnative::kRegTex1] = tex1;
    s.tex = tex;
    return s;
  };
  // Region repeat MINU 15 MAXU 16: texels 16 to 31 over and over.
  const uint64_t region_repeat = 3 | uint64_t{15} << 4 | uint64_t{16} << 14;
  // Region clamp to [10, 20]; plain repeat over twice the width; clamp beyond the right edge.
  const uint64_t region_clamp = 2 | uint64_t{10} << 4 | uint64_t{20} << 14;
  std::vector<Stored> batches;
  batches.push_back(row(region_repeat, 0, 0.5f / 64, 64.5f / 64, 0));
  batches.push_back(row(region_clamp, 0, 0.5f / 64, 64.5f / 64, 1));
  batches.push_back(row(0, 0, 0.5f / 64, 128.5f / 64, 2));
  batches.push_back(row(1, 0, 32.5f / 64, 96.5f / 64, 3));
  // Bilinear (MMAG 1): a quarter texel right of texel 8's centre is 12/16 of 8 and 4/16 of 9.
  batches.push_back(row(0, 1 << 5, 8.75f / 64, 72.75f / 64, 4));
  const Out o = Draw(batches);
  ASSERT_EQ(o.colour.size(), 64u * 32u);
  for (int x = 0; x < 64; ++x) {
    EXPECT_EQ(o.At(x, 0).r, ((x & 15) | 16) * 4) << "region repeat, x " << x;
    EXPECT_EQ(o.At(x, 1).r, std::clamp(x, 10, 20) * 4) << "region clamp, x " << x;
    EXPECT_EQ(o.At(x, 2).r, (2 * x) % 64 * 4) << "repeat, x " << x;
    EXPECT_EQ(o.At(x, 3).r, std::min(x + 32, 63) * 4) << "clamp, x " << x;
  }
  EXPECT_EQ(o.At(0, 4).r, 33) << "(32 * 12 + 36 * 4) / 16";
  EXPECT_EQ(o.At(55, 4).r, 189) << "texel 63 and, repeated, texel 0";
  EXPECT_EQ(o.At(0, 0).g, 0) << "one texture row at v 0.25";
}

TEST_F(RenderGpu, BlendingAndUnblendable) {
  // Background (0, 0, 100) with object 3, then:
  //  x 0-7:  (Cs, Cd, FIX 64, Cd) of (200, 0, 0): (100, 0, 50), motion and id kept;
  //  x 8-15: C = Ad: drawn opaque, counted, with its motion and id;
  //  x 16-23: (Cs, 0, As, Cd) additive with alpha 64 over the background.
  std::vector<Stored> batches;
  Stored bg = Batch({0, 0, 64, 32, {0, 0, 100, 128}});
  bg.obj = 3;
  batches.push_back(std::move(bg));
  Stored fix = Batch({0, 0, 8, 8, {200, 0, 0, 20}}, kAbe);
  fix.reg[qvnnative::kRegAlpha] = 0 | 1 << 2 | 2 << 4 | 1 << 6 | uint64_t{64} << 32;
  fix.obj = 9;
  batches.push_back(std::move(fix));
  Stored ad = Batch({8, 0, 16, 8, {200, 0, 0, 20}}, kAbe);
  ad.reg[qvnnative::kRegAlpha] = 0 | 1 << 2 | 1 << 4 | 1 << 6;
  ad.obj = 5;
  ad.has_prev = true;
  ad.prev_matrix[0] = ad.prev_matrix[5] = ad.prev_matrix[10] = ad.prev_matrix[15] = 1;
  ad.prev_matrix[12] = -3;
  batches.push_back(std::move(ad));
  Stored add = Batch({16, 0, 24, 8, {100, 40, 20, 64}}, kAbe);
  add.reg[qvnnative::kRegAlpha] = 0 | 2 << 2 | 0 << 4 | 1 << 6;
  batches.push_back(std::move(add));
  const Out o = Draw(batches);
  ASSERT_EQ(o.colour.size(), 64u * 32u);
  EXPECT_EQ(o.unblendable, 1u);
  const Rgba f = o.At(4, 4), a = o.At(12, 4), s = o.At(20, 4);
  EXPECT_EQ((Rgba{f.r, f.g, f.b, 0}), (Rgba{100, 0, 50, 0}));
  EXPECT_EQ(o.Id(4, 4), 3) << "a blended batch keeps the id below";
  EXPECT_EQ((Rgba{a.r, a.g, a.b, 0}), (Rgba{200, 0, 0, 0})) << "C = Ad: opaque";
  EXPECT_EQ(o.Id(12, 4), 5);
  EXPECT_FLOAT_EQ(o.MotionX(12, 4), 3.0f);
  EXPECT_EQ((Rgba{s.r, s.g, s.b, 0}), (Rgba{50, 20, 110, 0})) << "Cs * 64 / 128 + Cd";
}

TEST_F(RenderGpu, WriteMaskAndDepth) {
  std::vector<Stored> batches;
  // Background red at depth 2000 (always), object 2.
  Stored bg = Batch({0, 0, 64, 32, {200, 0, 0, 128}, 2000});
  bg.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{1} << 17;
  bg.obj = 2;
  batches.push_back(std::move(bg));
  // x 0-7: FBMSK 0x00FFFFFF writes alpha only: no colour channel, no motion or id.
  Stored masked = Batch({0, 0, 8, 8, {0, 200, 0, 32}, 3000});
  masked.reg[qvnnative::kRegFrame] |= uint64_t{0x00FFFFFF} << 32;
  masked.obj = 4;
  batches.push_back(std::move(masked));
  // x 8-15: FBMSK 0xFF000000 still writes colour and id.
  Stored high = Batch({8, 0, 16, 8, {0, 200, 0, 128}, 3000});
  high.reg[qvnnative::kRegFrame] |= uint64_t{0xFF000000} << 32;
  high.obj = 4;
  batches.push_back(std::move(high));
  // x 16-23: ZTE 0 with ZTST GREATER draws behind (compare ALWAYS); x 24-31: with ZTE it
  // does not; x 32-39: ZTST NEVER draws nothing; x 40-47: nearer with ZMSK leaves depth,
  // so x 40-43 drawn again behind it still passes GEQUAL against 2000.
  Stored zte0 = Batch({16, 0, 24, 8, {0, 0, 200, 128}, 1000});
  zte0.reg[qvnnative::kRegTest] = uint64_t{3} << 17;
  batches.push_back(std::move(zte0));
  Stored greater = Batch({24, 0, 32, 8, {0, 0, 200, 128}, 1000});
  greater.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{3} << 17;
  batches.push_back(std::move(greater));
  Stored never = Batch({32, 0, 40, 8, {0, 0, 200, 128}, 5000});
  never.reg[qvnnative::kRegTest] = uint64_t{1} << 16;
  batches.push_back(std::move(never));
  Stored zmsk = Batch({40, 0, 48, 8, {0, 0, 200, 128}, 5000});
  zmsk.reg[qvnnative::kRegZbuf] |= uint64_t{1} << 32;
  batches.push_back(std::move(zmsk));
  batches.push_back(Batch({40, 0, 44, 8, {10, 20, 30, 128}, 2000}));
  // SCAX1 below SCAX0: an empty scissor.
  Stored crossed = Batch({48, 0, 64, 8, {0, 0, 200, 128}, 5000});
  crossed.reg[qvnnative::kRegScissor] = 60 | uint64_t{50} << 16 | uint64_t{31} << 48;
  batches.push_back(std::move(crossed));
  const Out o = Draw(batches);
  ASSERT_EQ(o.colour.size(), 64u * 32u);
  const Rgba m = o.At(4, 4);
  EXPECT_EQ((Rgba{m.r, m.g, m.b, 0}), (Rgba{200, 0, 0, 0})) << "colour masked";
  EXPECT_NEAR(m.a, 64, 1) << "alpha written";
  EXPECT_EQ(o.Id(4, 4), 2) << "no id";
  EXPECT_EQ(o.At(12, 4), (Rgba{0, 200, 0, 255}));
  EXPECT_EQ(o.Id(12, 4), 4);
  EXPECT_EQ(o.At(20, 4).b, 200) << "ZTE 0: always";
  EXPECT_EQ(o.At(28, 4).r, 200) << "GREATER fails behind";
  EXPECT_EQ(o.At(36, 4).r, 200) << "NEVER";
  EXPECT_EQ(o.At(42, 4), (Rgba{10, 20, 30, 255})) << "ZMSK left the depth at 2000";
  EXPECT_EQ(o.At(46, 4).b, 200);
  EXPECT_EQ(o.At(56, 4).r, 200) << "empty scissor";
}

TEST_F(RenderGpu, SnappingAtScale3) {
  // A left edge at x 10.35 snaps to 10.3125: with the pixel centre at +0.5 it starts at
  // 3 * 10.8125 = 32.44, so column 32 (centre 32.5) is covered; unsnapped (32.55) not.
  std::vector<Stored> batches;
  batches.push_back(Batch({10.35f, 0, 20, 8, {200, 0, 0, 128}}));
  batches.push_back(Batch({30, 8, 40.34f, 16, {0, 200, 0, 128}}));
  const Out o = Draw(batches, 3);
  ASSERT_EQ(o.w, 192u);
  ASSERT_EQ(o.h, 96u);
  EXPECT_EQ(o.At(31, 10).r, 0);
  EXPECT_EQ(o.At(32, 10).r, 200);
  // A right edge at 40.34 snaps to 40.3125 and ends at 122.44: column 122 is out
  // (unsnapped it would end at 122.52 and cover it).
  EXPECT_EQ(o.At(92, 30).g, 200);
  EXPECT_EQ(o.At(121, 30).g, 200);
  EXPECT_EQ(o.At(122, 30).g, 0);
}

TEST_F(RenderGpu, WidescreenScissorMotionAndId) {
  // A 512-wide frame buffer with an 86-pixel margin at scale 2: the full-width scissor
  // covers all 684 * 2 columns, a narrower one only its own.
  std::vector<Stored> batches;
  Stored full = Batch({-200, 0, 800, 1, {200, 0, 0, 128}});
  full.reg[qvnnative::kRegFrame] = uint64_t{8} << 16;
  full.reg[qvnnative::kRegScissor] = uint64_t{511} << 16 | uint64_t{3} << 48;
  full.obj = 7;
  full.has_prev = true;  // drawn 2 pixels to the left last frame
  full.prev_matrix[0] = full.prev_matrix[5] = full.prev_matrix[10] = full.prev_matrix[15] = 1;
  full.prev_matrix[12] = -2;
  batches.push_back(std::move(full));
  Stored part = Batch({-200, 1, 800, 2, {0, 200, 0, 128}});
  part.reg[qvnnative::kRegFrame] = uint64_t{8} << 16;
  part.reg[qvnnative::kRegScissor] = uint64_t{510} << 16 | uint64_t{3} << 48;
  batches.push_back(std::move(part));
  qvnnative::Region r = qvnnative::MakeRegion(batches.front());
  ASSERT_EQ(r.width, 512u);
  r.margin = 86;
  const Out o = Draw(batches, 2, &r);
  ASSERT_EQ(o.w, 1368u);
  ASSERT_EQ(o.h, 8u);
  int red = 0, green = 0;
  for (uint32_t x = 0; x < o.w; ++x) {
    red += o.At(int(x), 1).r == 200;
    green += o.At(int(x), 3).g == 200;
  }
  EXPECT_EQ(red, 1368);
  EXPECT_EQ(green, 511 * 2);
  EXPECT_EQ(o.At(2 * 86, 3).g, 200);
  EXPECT_EQ(o.At(2 * 86 - 1, 3).g, 0);
  EXPECT_FLOAT_EQ(o.MotionX(700, 1), 4.0f) << "2 pixels at scale 2";
  EXPECT_EQ(o.Id(700, 1), 7);
  EXPECT_EQ(o.Id(700, 3), 0);
  EXPECT_FLOAT_EQ(o.MotionX(700, 3), 0.0f) << "no history";
}

// A redraw asked for fewer targets makes only those, and they hold what the full redraw's
// do: the colour (blended, masked, depth-tested) does not depend on the others.
TEST_F(RenderGpu, TargetsLeftOutAreNotMadeAndTheRestAreTheSame) {
  std::vector<Stored> batches;
  Stored bg = Batch({0, 0, 64, 32, {30, 60, 90, 128}, 500});
  bg.obj = 1;
  batches.push_back(std::move(bg));
  for (int k = 0; k < 6; ++k) {
    Stored s = Batch({float(k * 9), float(k * 4), float(k * 9 + 14), float(k * 4 + 12),
                      {40 + k * 30, 200 - k * 20, k * 40, 40 + k * 15}, 1000.0f - k * 100},
                     (k % 2) ? kAbe : 0);
    s.reg[qvnnative::kRegAlpha] = 0 | 1 << 2 | 0 << 4 | 1 << 6;
    if (k == 4) s.reg[qvnnative::kRegFrame] |= uint64_t{0x0000FF00} << 32;
    s.obj = uint32_t(k + 2);
    s.has_prev = true;
    s.prev_matrix[0] = s.prev_matrix[5] = s.prev_matrix[10] = s.prev_matrix[15] = 1;
    s.prev_matrix[12] = float(k);
    batches.push_back(std::move(s));
  }
  std::vector<const Stored*> list;
  for (const Stored& s : batches) list.push_back(&s);
  const qvnnative::Region r = qvnnative::MakeRegion(batches.front());
  const Out all = Draw(batches, 2);
  ASSERT_EQ(all.colour.size(), 128u * 64u);
  for (uint32_t outputs : {0u, uint32_t{qvnnative::kRedrawMotion}, uint32_t{qvnnative::kRedrawId}}) {
    SCOPED_TRACE(outputs);
    Vulkan::CommandBufferHandle cmd = vk.dev->request_command_buffer();
    qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, list, r, 2, nullptr, outputs);
    vk.dev->submit(cmd);
    ASSERT_TRUE(t);
    EXPECT_EQ(bool(t.motion), (outputs & qvnnative::kRedrawMotion) != 0);
    EXPECT_EQ(bool(t.id), (outputs & qvnnative::kRedrawId) != 0);
    EXPECT_EQ(qvntest::Readback32(*vk.dev, *t.colour), all.colour);
    if (t.motion) {
      EXPECT_EQ(qvntest::Readback(*vk.dev, *t.motion, 4), all.motion);
    }
    if (t.id) {
      EXPECT_EQ(qvntest::Readback(*vk.dev, *t.id, 2), all.id);
    }
  }
  // The full redraw holds several ids and motions, so equal images say something.
  std::set<uint16_t> ids;
  std::set<float> motions;
  for (uint32_t y = 0; y < all.h; ++y)
    for (uint32_t x = 0; x < all.w; ++x) {
      ids.insert(all.Id(int(x), int(y)));
      motions.insert(all.MotionX(int(x), int(y)));
    }
  EXPECT_GE(ids.size(), 4u);
  EXPECT_GE(motions.size(), 3u);
}

// Every draw is made by a program specialised for its texture mode and alpha test; the
// one general program that reads them from the block draws the same bytes (colour with
// blending, motion, id) for every texture function, wrap mode, filter, alpha test and fog.
TEST_F(RenderGpu, PixelVariantsDrawWhatTheGeneralProgramDraws) {
  std::vector<uint32_t> texels(8 * 8);
  for (uint32_t i = 0; i < texels.size(); ++i)
    texels[i] = Word({int(i * 37 % 256), int(i * 11 % 256), int(255 - i * 3), int(i * 5 % 160)});
  const auto tex = Texture(8, 8, texels);
  const uint64_t region_repeat = 3 | uint64_t{3} << 4 | uint64_t{4} << 14 | uint64_t{1} << 24 | uint64_t{2} << 34;
  const uint64_t region_clamp = 2 | uint64_t{1} << 4 | uint64_t{6} << 14 | uint64_t{2} << 24 | uint64_t{5} << 34;
  struct Case {
    uint64_t prim, tex0, clamp, tex1, test, alpha;
  } const cases[] = {
      {0, 0, 0, 0, 0, 0},
      {kFge, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, AlphaTest(2, 90, 0), 0},
      {0, 0, 0, 0, AlphaTest(6, 90, 1), 0},
      {kTme, Tex0(0, false), 0, 0, 0, 0},
      {kTme, Tex0(0, true), 0, 0, 0, 0},
      {kTme, Tex0(1, true), 0, 0, 0, 0},
      {kTme, Tex0(2, true), 0, 0, 0, 0},
      {kTme, Tex0(3, false), 0, 0, 0, 0},
      {kTme, Tex0(0, true), 1, 0, 0, 0},
      {kTme, Tex0(0, true), region_repeat, 0, 0, 0},
      {kTme, Tex0(1, true), region_clamp, 0, 0, 0},
      {kTme, Tex0(0, true), 0, 1 << 5, 0, 0},
      {kTme, Tex0(1, true), 1, 1 << 5, 0, 0},
      {kTme, Tex0(2, false), region_repeat, 1 << 5, 0, 0},
      {kTme, Tex0(0, true), region_clamp, 1 << 5, 0, 0},
      {kTme, Tex0(0, true), 0, 0, AlphaTest(5, 40, 0), 0},
      {kTme, Tex0(1, true), 0, 0, AlphaTest(3, 60, 2), 0},
      {kTme, Tex0(0, true), 0, 1 << 5, AlphaTest(2, 50, 1), 0},
      {kTme | kFge, Tex0(0, true), 0, 1 << 5, AlphaTest(7, 64, 3), 0},
      {kTme | kAbe, Tex0(0, true), 0, 0, 0, 0 | 1 << 2 | 0 << 4 | 1 << 6},
      {kTme | kAbe, Tex0(1, false), 0, 1 << 5, 0, 0 | 1 << 2 | 2 << 4 | 1 << 6 | uint64_t{48} << 32},
      {kAbe | kFge, 0, 0, 0, AlphaTest(5, 30, 0), 0 | 2 << 2 | 0 << 4 | 1 << 6},
      {kTme | kFge, Tex0(3, true), 1, 0, AlphaTest(4, 64, 1), 0},
  };
  // A background, then each case as an 8 x 8 quad (four to a row, overlapping its right
  // neighbour by 4 pixels) with colours, texture coordinates past the texture and fog
  // varying across it.
  std::vector<Stored> batches;
  Stored bg = Batch({0, 0, 64, 32, {30, 60, 90, 100}, 500});
  bg.obj = 1;
  batches.push_back(std::move(bg));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const float x = float(k % 6) * 10, y = float(k / 6) * 8;
    Quad q{x, y, x + 14, y + 8, {int(40 + k * 9), int(200 - k * 7), int(k * 11), int(20 + k * 9)}, 1000.0f + k};
    q.u0 = -0.7f + 0.05f * k;
    q.v0 = -0.3f;
    q.u1 = 1.9f;
    q.v1 = 1.35f - 0.02f * k;
    Stored s = Batch(q, c.prim);
    s.verts[1].colour[0] = 250;
    s.verts[2].colour[3] = 140;
    s.verts[3].colour[1] = 3;
    s.reg[qvnnative::kRegTex0] = c.tex0;
    s.reg[qvnnative::kRegClamp] = c.clamp;
    s.reg[qvnnative::kRegTex1] = c.tex1;
    if (c.test) s.reg[qvnnative::kRegTest] = c.test;
    s.reg[qvnnative::kRegAlpha] = c.alpha;
    s.reg[qvnnative::kRegFogcol] = 0x204060;
    s.batch.fog[0] = 0;
    s.batch.fog[1] = 255;
    s.batch.fog[2] = 40.0f + 8.0f * k;
    s.batch.fog[3] = 0;
    s.tex = tex;
    s.obj = uint32_t(k + 2);
    s.has_prev = (k % 2) != 0;
    s.prev_matrix[0] = s.prev_matrix[5] = s.prev_matrix[10] = s.prev_matrix[15] = 1;
    s.prev_matrix[12] = float(k % 3);
    batches.push_back(std::move(s));
  }
  const Out special = Draw(batches, 2);
  qvnnative::SetPixelVariantsForTest(false);
  const Out general = Draw(batches, 2);
  qvnnative::SetPixelVariantsForTest(true);
  ASSERT_EQ(special.colour.size(), 128u * 64u);
  ASSERT_EQ(general.colour.size(), special.colour.size());
  size_t colour_diff = 0, motion_diff = 0, id_diff = 0;
  for (size_t i = 0; i < special.colour.size(); ++i) colour_diff += special.colour[i] != general.colour[i];
  for (size_t i = 0; i < special.motion.size(); ++i) motion_diff += special.motion[i] != general.motion[i];
  for (size_t i = 0; i < special.id.size(); ++i) id_diff += special.id[i] != general.id[i];
  EXPECT_EQ(colour_diff, 0u);
  EXPECT_EQ(motion_diff, 0u);
  EXPECT_EQ(id_diff, 0u);
  // The cases drew something of their own: many colours, every case's id somewhere.
  std::set<uint32_t> colours(special.colour.begin(), special.colour.end());
  EXPECT_GT(colours.size(), 300u);
  std::set<uint16_t> ids;
  for (uint32_t y = 0; y < special.h; ++y)
    for (uint32_t x = 0; x < special.w; ++x) ids.insert(special.Id(int(x), int(y)));
  EXPECT_GE(ids.size(), std::size(cases) - 4) << "blended cases keep the id below";
}

}  // namespace

namespace {

// Frames of many draws, each with its own block and GS state, leave the process's memory
// level once the first frames have built what they need: no per-draw driver state (a
// shader specialised on the block's values, say) may pile up from frame to frame.
TEST_F(RenderGpu, ManyDrawsKeepMemoryLevel) {
  constexpr int kDraws = 64, kWarmup = 4, kFrames = 16;
  std::vector<Stored> batches;
  for (int i = 0; i < kDraws; ++i) {
    Quad q{float(i % 8) * 8, float(i / 8) * 4, float(i % 8) * 8 + 8, float(i / 8) * 4 + 4};
    q.c = {i * 4, 255 - i * 4, 128, 64 + i};
    Stored s = Batch(q, (i & 1) ? kFge : 0);
    s.reg[qvnnative::kRegTest] = AlphaTest(uint32_t(i % 8), uint32_t(i), uint32_t(i % 4));
    s.reg[qvnnative::kRegFogcol] = uint64_t(i * 4) << 8;
    batches.push_back(std::move(s));
  }
  std::vector<const Stored*> list;
  for (const Stored& s : batches) list.push_back(&s);
  const qvnnative::Region r = qvnnative::MakeRegion(batches.front());
  auto frame = [&] {
    Vulkan::CommandBufferHandle cmd = vk.dev->request_command_buffer();
    uint32_t unblendable = 0;
    const bool made = bool(qvnnative::RenderGpu(*cmd, list, r, 1, &unblendable));
    vk.dev->submit(cmd);
    vk.dev->next_frame_context();
    return made;
  };
  for (int f = 0; f < kWarmup; ++f) ASSERT_TRUE(frame());
  vk.dev->wait_idle();
  const int64_t before = Resident();
  for (int f = 0; f < kFrames; ++f) ASSERT_TRUE(frame());
  vk.dev->wait_idle();
  const int64_t grown = Resident() - before;
  // A leak of a few kilobytes a draw shows as megabytes here (64 x 16 draws).
  EXPECT_LT(grown, int64_t{6} << 20) << "resident set grew by " << grown / 1024 << " KiB over "
                                     << kFrames * kDraws << " draws";
}

// The uploaded images after each vblank's trim: past the byte bound the least recently
// drawn go, never one this vblank drew; a replaced texture goes once a vblank passes
// without drawing it. A dropped texture drawn again is uploaded again.
TEST_F(RenderGpu, TextureImagesBoundedByBytesSparingThisVblanksDraws) {
  qvnnative::DropTexImagesForTest();
  std::vector<std::shared_ptr<const qvnnative::Tex>> tex;
  for (uint32_t i = 0; i < 5; ++i) tex.push_back(Texture(16, 16, std::vector<uint32_t>(256, 0x80000000u | i)));
  auto vblank = [&](std::initializer_list<int> drawn) {
    std::vector<Stored> batches;
    for (int i : drawn) {
      Stored s = Batch({0, 0, 8, 8}, kTme);
      s.tex = tex[i];
      batches.push_back(std::move(s));
    }
    Draw(batches);
    qvnnative::TrimTextures();
  };
  qvnnative::SetTexImageBudgetForTest(3 * 1024);  // three of the 1 KiB textures
  vblank({0});
  vblank({1});
  EXPECT_EQ(qvnnative::TexImageCount(), 2u);
  const uint64_t uploads = qvnnative::TexUploads();
  vblank({2, 3, 4});
  EXPECT_EQ(qvnnative::TexUploads(), uploads + 3);
  EXPECT_EQ(qvnnative::TexImageCount(), 3u) << "0 and 1 went";
  EXPECT_EQ(qvnnative::TexImageBytes(), 3u * 1024u);

  qvnnative::SetTexImageBudgetForTest(1);  // below any texture: only this vblank's stay
  vblank({4});
  EXPECT_EQ(qvnnative::TexImageCount(), 1u);
  vblank({4});
  EXPECT_EQ(qvnnative::TexUploads(), uploads + 3) << "kept: not uploaded again";
  vblank({0});
  EXPECT_EQ(qvnnative::TexUploads(), uploads + 4) << "dropped: uploaded again";
  EXPECT_EQ(qvnnative::TexImageCount(), 1u);

  qvnnative::SetTexImageBudgetForTest(0);  // the default, far above these
  vblank({0, 1, 2});
  EXPECT_EQ(qvnnative::TexImageCount(), 3u);
  qvnnative::ReplaceTexImage(tex[1].get());
  vblank({1, 2});
  EXPECT_EQ(qvnnative::TexImageCount(), 3u) << "drawn in the vblank it was replaced";
  vblank({2});
  EXPECT_EQ(qvnnative::TexImageCount(), 2u) << "the replaced one went";
  qvnnative::DropTexImagesForTest();
}

// An uploaded texture keeps neither itself nor its texels alive: once nothing else holds
// it, its texels go at once and its image at the next trim; one still held keeps its image
// and is not uploaded again.
TEST_F(RenderGpu, TextureImagesDoNotKeepTheirTexels) {
  qvnnative::DropTexImagesForTest();
  std::shared_ptr<const qvnnative::Tex> kept = Texture(16, 16, std::vector<uint32_t>(256, 0x80000001u));
  std::shared_ptr<const qvnnative::Tex> gone = Texture(32, 16, std::vector<uint32_t>(512, 0x80000002u));
  const std::weak_ptr<const qvnnative::Tex> watch = gone;
  auto draw = [&](std::initializer_list<const std::shared_ptr<const qvnnative::Tex>*> texs) {
    std::vector<Stored> batches;
    for (const auto* t : texs) {
      Stored s = Batch({0, 0, 8, 8}, kTme);
      s.tex = *t;
      batches.push_back(std::move(s));
    }
    Draw(batches);
    qvnnative::TrimTextures();
  };
  draw({&kept, &gone});
  EXPECT_EQ(qvnnative::TexImageCount(), 2u);
  EXPECT_EQ(qvnnative::TexImageBytes(), (256u + 512u) * 4u);
  const uint64_t uploads = qvnnative::TexUploads();
  gone.reset();
  EXPECT_TRUE(watch.expired()) << "the texels of a texture nothing draws are kept";
  draw({&kept});
  EXPECT_EQ(qvnnative::TexImageCount(), 1u);
  EXPECT_EQ(qvnnative::TexImageBytes(), 256u * 4u);
  EXPECT_EQ(qvnnative::TexUploads(), uploads) << "the texture still held was uploaded again";
  qvnnative::DropTexImagesForTest();
}

}  // namespace
