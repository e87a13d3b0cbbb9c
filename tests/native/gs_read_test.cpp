// The native renderer's pure parts: the displayed frame buffer, the fade test, the GS
// frame decode, the region and scissor rules and the blend table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "cfg/cfg.h"
#include "gsmem/gs_memory.h"
#include "native/gpu.h"
#include "native/gs_read.h"
#include "platform/gs/gs_interface.h"

using namespace qvnnative;
using P = qvngs::PrivRegisterState;

namespace {

TEST(NativeGsRead, DisplayedFrameBuffer) {
  struct Case {
    uint64_t pmode, dispfb1, display1, dispfb2;
    uint32_t want;
  } cases[] = {
      {2, 0x40, 0, 0x50, 0x50},         // circuit 2 alone: DISPFB2
      {3, 0x40, 0, 0x50, 0x40},         // both: DISPFB1
      {1, 0x40, 0, 0x50, 0x40},
      {1, 0, 0xFFF, 0x50, 0},           // DISPFB1 0 with DISPLAY1 set: frame buffer 0
      {1, 0, 0, 0x50, 0x50},            // neither: DISPFB2
      {1, 0x12345E00, 0, 0, 0x000},     // only the low 9 bits are the FBP
      {1, 0x12345FFF, 0, 0, 0x1FF},
  };
  for (const Case& c : cases) {
    P priv{};
    priv[P::PMODE] = c.pmode;
    priv[P::DISPFB1] = c.dispfb1;
    priv[P::DISPLAY1] = c.display1;
    priv[P::DISPFB2] = c.dispfb2;
    EXPECT_EQ(DisplayFbp(priv), c.want) << c.pmode << " " << c.dispfb1;
  }
}

// A memory image whose frame at fbp holds colour, with the first `black` samples black.
std::vector<uint8_t> Frame(uint32_t fbp, uint32_t colour, uint32_t black) {
  std::vector<uint8_t> m(ps2host::gs::kMemorySize, 0);
  for (uint32_t i = 0; i < 0xE0000 / 4 && fbp * 8192u + i * 4 < m.size(); ++i)
    memcpy(&m[fbp * 8192u + i * 4], &colour, 4);
  for (uint32_t i = 0; i < black; ++i) memset(&m[fbp * 8192u + i * 244], 0, 4);
  return m;
}

TEST(NativeGsRead, FlatFrame) {
  EXPECT_TRUE(FlatFrameIn(Frame(0, 0x80FFFFFF, 0).data(), 0));
  EXPECT_TRUE(FlatFrameIn(Frame(0, 0x80FFFFFF, 940).data(), 0)) << "2821 of 3761 near the mode";
  EXPECT_FALSE(FlatFrameIn(Frame(0, 0x80FFFFFF, 941).data(), 0));
  EXPECT_FALSE(FlatFrameIn(Frame(0, 0x00101000, 0).data(), 0)) << "centres sum to 56: dark";
  EXPECT_TRUE(FlatFrameIn(Frame(0, 0x00181810, 0).data(), 0)) << "centres 24 + 24 + 32 = 80: bright";
  // Within 12 of the centre counts: half the samples 0xEC, half 0xFF. When 0xFF leads, the
  // centre is 0xF8 and 0xEC (12 away) counts; when 0xEC leads, the centre is 0xE8 and 0xFF
  // (23 away) does not.
  std::vector<uint8_t> m = Frame(0, 0x80ECECEC, 0);
  for (uint32_t i = 0; i < 3761; i += 2) memset(&m[i * 244], 0xFF, 3);
  EXPECT_TRUE(FlatFrameIn(m.data(), 0));
  m = Frame(0, 0x80FFFFFF, 0);
  for (uint32_t i = 0; i < 3761; i += 2) memset(&m[i * 244], 0xEC, 3);
  EXPECT_FALSE(FlatFrameIn(m.data(), 0));

  // Through the GS: FBP 400 ends exactly at 4 MiB, 401 would run past it.
  qvngs::GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, qvngs::GSOptions{}));
  for (uint32_t fbp : {400u, 401u}) {
    std::vector<uint8_t> f = Frame(fbp, 0x80FFFFFF, 0);
    void* w = gs.map_vram_write(0, f.size());
    memcpy(w, f.data(), f.size());
    gs.end_vram_write(0, f.size());
    EXPECT_EQ(FlatFrame(gs, fbp), fbp == 400) << fbp;
  }
}

uint32_t ModelColour(uint32_t v, uint32_t psm) {
  if (psm == 2 || psm == 10)
    return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 | ((v & 0x8000) ? 0x80000000u : 0);
  if (psm == 1) return (v & 0xFFFFFF) | 0x80000000u;
  return v;
}

// Every frame and depth mode the game draws with, every width, a base high enough that
// the buffer's rows wrap past the end of memory.
TEST(NativeGsRead, DecodeEqualsMemoryRead) {
  ps2host::gs::Memory mem;
  std::mt19937 rng(17);
  for (size_t i = 0; i < mem.size(); i += 4) {
    const uint32_t v = rng();
    memcpy(mem.data() + i, &v, 4);
  }
  std::vector<uint32_t> out;
  int checked = 0;
  for (uint32_t psm : {0u, 1u, 2u, 10u}) {
    for (uint32_t fbw = 1; fbw <= 10; ++fbw) {
      const uint32_t zpsm = (psm + fbw) % 4 == 3 ? 10 : (psm + fbw) % 4;  // every ZPSM with every PSM over the widths
      Region r;
      r.fbp = 500;
      r.fbw = fbw;
      r.psm = psm;
      r.zbp = 300 + fbw;
      r.zpsm = zpsm;
      r.width = std::min(fbw * 64, 100u);
      r.height = 80;
      DecodeGs(mem.data(), r, out);
      ASSERT_EQ(out.size(), 2u * r.width * r.height);
      const uint32_t zmask = zpsm == 0 ? 0xFFFFFFFFu : zpsm == 1 ? 0xFFFFFFu : 0xFFFFu;
      for (uint32_t y = 0; y < r.height; ++y) {
        for (uint32_t x = 0; x < r.width; ++x) {
          const size_t i = size_t{y} * r.width + x;
          ASSERT_EQ(out[i], ModelColour(mem.Read(r.fbp * 32, fbw, x, y, psm), psm))
              << "psm " << psm << " fbw " << fbw << " at " << x << "," << y;
          ASSERT_EQ(out[r.width * r.height + i], mem.Read(r.zbp * 32, fbw, x, y, zpsm + 48) & zmask)
              << "zpsm " << zpsm << " fbw " << fbw << " at " << x << "," << y;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 50000);
}

// Frame modes without a table (8- and 4-bit) read whole aligned words, also at the top of
// memory, and never past it.
TEST(NativeGsRead, ByteAddressedModesReadAlignedWords) {
  std::vector<uint8_t> mem(ps2host::gs::kMemorySize);
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::vector<uint32_t> out;
  for (uint32_t psm : {19u, 20u}) {
    Region r;
    r.fbp = 511;
    r.fbw = 2;
    r.psm = psm;
    r.zbp = 511;
    r.width = 128;
    r.height = 70;
    DecodeGs(mem.data(), r, out);
    for (uint32_t y = 0; y < r.height; y += 3) {
      for (uint32_t x = 0; x < r.width; ++x) {
        uint32_t nib = 0;
        const uint32_t a = ps2host::gs::Memory::Address(r.fbp * 32, r.fbw, x, y, psm, &nib) & ~3u;
        uint32_t want;
        memcpy(&want, &mem[a], 4);
        ASSERT_EQ(out[size_t{y} * r.width + x], want) << psm << " " << x << "," << y;
      }
    }
  }
}

TEST(NativeGsRead, RegionFromRegisters) {
  // FRAME: FBP 0x1A0, FBW 8, PSM 2; ZBUF: ZBP 0x120, ZPSM 1; SCISSOR 0..639 x 0..447.
  const uint64_t frame = 0x1A0 | 8ull << 16 | 2ull << 24, zbuf = 0x120 | 1ull << 24;
  const uint64_t scissor = 639ull << 16 | 447ull << 48, xyoffset = 0x6C00 | 0x7900ull << 32;
  Region r = MakeRegion(frame, zbuf, scissor, xyoffset);
  EXPECT_EQ(r.fbp, 0x1A0u);
  EXPECT_EQ(r.fbw, 8u);
  EXPECT_EQ(r.psm, 2u);
  EXPECT_EQ(r.zbp, 0x120u);
  EXPECT_EQ(r.zpsm, 1u);
  EXPECT_EQ(r.width, 512u) << "the buffer width caps the scissor";
  EXPECT_EQ(r.height, 448u);
  EXPECT_FLOAT_EQ(r.offset_x, 1728.0f);
  EXPECT_FLOAT_EQ(r.offset_y, 1936.0f);
  EXPECT_EQ(r.depth_scale, 0x1p-24f);
  EXPECT_EQ(MakeRegion(0, 0, scissor, 0).width, 64u) << "width field 0 counts as one 64-pixel column";
  EXPECT_EQ(MakeRegion(0, 0, scissor, 0).fbw, 1u);
  EXPECT_EQ(MakeRegion(0, 0, scissor, 0).depth_scale, 0x1p-32f);
  EXPECT_EQ(MakeRegion(0, 2ull << 24, scissor, 0).depth_scale, 0x1p-16f);
  EXPECT_EQ(MakeRegion(0, 10ull << 24, scissor, 0).depth_scale, 0x1p-16f);

  r.margin = 86;
  EXPECT_EQ(TargetWidth(r, 8), 8u * 684);
  r.width = 0xFFFFFFFFu;
  r.margin = 0xFFFFFFFFu;
  EXPECT_EQ(TargetWidth(r, 8), 8ull * (0xFFFFFFFFull * 3)) << "in 64 bits";
}

TEST(NativeGsRead, Scissor) {
  Region r;
  r.width = 512;
  r.height = 448;
  auto sc = [](uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) { return x0 | x1 << 16 | y0 << 32 | y1 << 48; };
  struct Case {
    uint64_t scissor;
    uint32_t margin, scale;
    VkRect2D want;
  } cases[] = {
      {sc(10, 99, 20, 29), 0, 2, {{20, 40}, {180, 20}}},
      {sc(10, 9, 20, 29), 0, 2, {{20, 40}, {0, 20}}},           // SCAX1 < SCAX0: empty
      {sc(0, 2047, 0, 2047), 0, 1, {{0, 0}, {512, 448}}},       // clipped to the region
      {sc(0, 511, 0, 447), 86, 3, {{0, 0}, {684 * 3, 448 * 3}}},  // full width covers the margins
      {sc(1, 511, 0, 447), 86, 1, {{87, 0}, {511, 448}}},       // not from x 0: inside the frame
      {sc(0, 255, 0, 447), 86, 1, {{86, 0}, {256, 448}}},       // not to the right edge
  };
  for (const Case& c : cases) {
    r.margin = c.margin;
    const VkRect2D got = ScissorOf(c.scissor, r, c.scale);
    EXPECT_EQ(got.offset.x, c.want.offset.x);
    EXPECT_EQ(got.offset.y, c.want.offset.y);
    EXPECT_EQ(got.extent.width, c.want.extent.width);
    EXPECT_EQ(got.extent.height, c.want.extent.height);
  }
}

TEST(NativeGsRead, DepthCompare) {
  auto test = [](uint64_t zte, uint64_t ztst) { return zte << 16 | ztst << 17; };
  EXPECT_EQ(DepthCompareOf(test(0, 3)), VK_COMPARE_OP_ALWAYS) << "ZTE 0 with GREATER";
  EXPECT_EQ(DepthCompareOf(test(1, 0)), VK_COMPARE_OP_NEVER);
  EXPECT_EQ(DepthCompareOf(test(1, 1)), VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(DepthCompareOf(test(1, 2)), VK_COMPARE_OP_GREATER_OR_EQUAL);
  EXPECT_EQ(DepthCompareOf(test(1, 3)), VK_COMPARE_OP_GREATER);
}

TEST(NativeGsRead, Mul4) {
  float a[16], b[16], out[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = float(i + 1);
    b[i] = float((i * 7) % 5) - 2.0f;
  }
  Mul4(a, b, out);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float want = 0;
      for (int k = 0; k < 4; ++k) want += a[i * 4 + k] * b[k * 4 + j];
      EXPECT_FLOAT_EQ(out[i * 4 + j], want) << i << "," << j;
    }
  Mul4(a, b, a);  // in place
  EXPECT_EQ(memcmp(a, out, sizeof out), 0);
}

// Vulkan's blend equation on one channel with unorm clamping.
double Factor(VkBlendFactor f, double alpha) {
  switch (f) {
    case VK_BLEND_FACTOR_ZERO: return 0;
    case VK_BLEND_FACTOR_ONE: return 1;
    case VK_BLEND_FACTOR_SRC_ALPHA: return alpha;
    case VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA: return 1 - alpha;
    default: ADD_FAILURE() << "unexpected factor " << f; return 0;
  }
}
double Apply(const Vulkan::BlendState& s, double cs, double cd, double alpha) {
  const double src = cs * Factor(s.src_color, alpha), dst = cd * Factor(s.dst_color, alpha);
  double v = s.color_op == VK_BLEND_OP_ADD ? src + dst : s.color_op == VK_BLEND_OP_SUBTRACT ? src - dst : dst - src;
  return std::clamp(v, 0.0, 1.0);
}

// Each of the 27 (A, B, D) against the GS equation (A - B) * C + D, C = As: expressible
// ones equal it for every colour and alpha, (Cd, Cs, Cd) is Cd - As * Cs, and exactly the
// three that need a factor above one are unblendable. C = Ad and value 3 never blend.
TEST(NativeGsRead, BlendTableMatchesTheGsEquation) {
  int expressible = 0;
  for (uint32_t a = 0; a < 3; ++a)
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t d = 0; d < 3; ++d) {
        const GsBlend g = BlendOf(a | b << 2 | 0u << 4 | d << 6);
        const bool over_one = (a == 0 && b == 1 && d == 0) || (a == 0 && b == 2 && d == 0) || (a == 1 && b == 2 && d == 1);
        EXPECT_EQ(g.expressible, !over_one) << a << b << d;
        EXPECT_EQ(g.state.enable, g.expressible);
        if (!g.expressible) continue;
        ++expressible;
        const bool cd_minus = a == 1 && b == 0 && d == 1;
        for (double cs : {0.0, 0.3, 1.0})
          for (double cd : {0.0, 0.55, 1.0})
            for (double alpha : {0.0, 0.25, 0.5, 1.0}) {
              auto val = [&](uint32_t k) { return k == 0 ? cs : k == 1 ? cd : 0.0; };
              const double gs = std::clamp(cd_minus ? cd - alpha * cs : (val(a) - val(b)) * alpha + val(d), 0.0, 1.0);
              EXPECT_NEAR(Apply(g.state, cs, cd, alpha), gs, 1e-12) << a << b << d << " " << cs << " " << cd << " " << alpha;
            }
        EXPECT_EQ(g.state.src_color, g.state.src_alpha);
        EXPECT_EQ(g.state.dst_color, g.state.dst_alpha);
        EXPECT_EQ(g.state.color_op, g.state.alpha_op);
      }
  EXPECT_EQ(expressible, 24);
  EXPECT_EQ(BlendOf(0x24 | 0x40).expressible, true) << "C = FIX is the shader's alpha too";
  for (uint64_t alpha : {0x10ull | 0x44, 0x11ull, 0x03ull, 0x0Cull, 0xC4ull, 0x1Full})
    EXPECT_FALSE(BlendOf(alpha).expressible) << std::hex << alpha;
}

TEST(NativeGsRead, WideMargin) {
  Region r;
  r.width = 512;
  ASSERT_TRUE(qvncfg::Set("display.widescreen", "1"));
  EXPECT_EQ(WideMargin(r, 511ull << 16), 86u);
  EXPECT_EQ(WideMargin(r, 1 | 511ull << 16), 0u) << "scissor not from x 0";
  r.width = 640;
  EXPECT_EQ(WideMargin(r, 639ull << 16), 0u) << "not 512 wide";
  r.width = 512;
  ASSERT_TRUE(qvncfg::Set("display.widescreen", "0"));
  EXPECT_EQ(WideMargin(r, 511ull << 16), 0u) << "re-read after the change";
}

}  // namespace
