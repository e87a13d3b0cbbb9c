// Mipmapping in the software GS: the level of detail from TEX1 (fixed K, or from Q with L
// and K), levels from MIPTBP1, nearest and linear between levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

constexpr uint32_t kLevelBp[3] = {0x1000, 0x1100, 0x1140};
constexpr uint32_t kLevelColour[3] = {0x800000FFu, 0x8000FF00u, 0x80FF0000u};  // red, green, blue

// A 16 x 16 CT32 texture whose levels 0, 1 and 2 (16, 8 and 4 texels across) are red,
// green and blue.
void Levels(GSInterface& gs) {
  for (uint32_t l = 0; l < 3; ++l) {
    const uint32_t n = 16u >> l;
    std::vector<uint8_t> px(n * n * 4);
    for (size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &kLevelColour[l], 4);
    Upload(gs, kLevelBp[l], 1, gm::PSMCT32, 0, 0, n, n, px);
  }
}

uint64_t Tex1(bool lcm, uint32_t mxl, bool mmag, uint32_t mmin, uint32_t l, int32_t k16) {
  return uint64_t(lcm) | uint64_t(mxl) << 2 | uint64_t(mmag) << 5 | uint64_t(mmin) << 6 | uint64_t(l) << 19 |
         uint64_t(static_cast<uint32_t>(k16) & 0xFFF) << 32;
}

uint64_t Miptbp1() { return kLevelBp[1] | uint64_t(1) << 14 | uint64_t(kLevelBp[2]) << 20 | uint64_t(1) << 34; }

uint32_t Px(GSInterface& gs, uint32_t x, uint32_t y) { return gs.memory().Read(0, 8, x, y, gm::PSMCT32); }

}  // namespace

TEST(GsMipmap, FixedAndQLevelsOfDetail) {
  struct Case {
    const char* what;
    bool lcm;
    uint32_t mxl, mmin, l;
    int32_t k16;   // K in sixteenths
    bool fst;      // UV coordinates (LOD = K) or STQ with q
    float q;
    uint32_t want;
  } cases[] = {
      {"fixed K -1: magnification, level 0", true, 2, 2, 0, -16, true, 1, kLevelColour[0]},
      {"fixed K 0.25 rounds to level 0", true, 2, 2, 0, 4, true, 1, kLevelColour[0]},
      {"fixed K 0.75 rounds to level 1", true, 2, 2, 0, 12, true, 1, kLevelColour[1]},
      {"fixed K 1.5 rounds to level 2", true, 2, 2, 0, 24, true, 1, kLevelColour[2]},
      {"fixed K 3 stops at MXL 2", true, 2, 2, 0, 48, true, 1, kLevelColour[2]},
      {"fixed K 2 with MXL 1", true, 1, 2, 0, 32, true, 1, kLevelColour[1]},
      {"fixed K 2 without mipmapping", true, 2, 0, 0, 32, true, 1, kLevelColour[0]},
      {"fixed K 1.5 between levels 1 and 2", true, 2, 3, 0, 24, true, 1, 0x807F7F00u},
      {"fixed K 1.25 between levels 1 and 2", true, 2, 3, 0, 20, true, 1, 0x803FBF00u},
      {"UV coordinates: K alone", false, 2, 2, 0, 16, true, 0.1f, kLevelColour[1]},
      {"Q 0.25: log2(1/Q) = 2", false, 2, 2, 0, 0, false, 0.25f, kLevelColour[2]},
      {"Q 0.5: level 1", false, 2, 2, 0, 0, false, 0.5f, kLevelColour[1]},
      {"Q 0.5, K -0.75: 0.25 rounds to level 0", false, 2, 2, 0, -12, false, 0.5f, kLevelColour[0]},
      {"Q 0.5, L 1: (1 << 1) = 2", false, 2, 2, 1, 0, false, 0.5f, kLevelColour[2]},
      {"Q 2: magnification", false, 2, 2, 0, 0, false, 2.0f, kLevelColour[0]},
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs, 8, 0, 64, 64);
    Levels(gs);
    Gif g;
    g.Ad({{TEX0_1, Tex0(kLevelBp[0], 1, gm::PSMCT32, 4, 4, true, 1)},
          {TEX1_1, Tex1(c.lcm, c.mxl, false, c.mmin, c.l, c.k16)},
          {0x34, Miptbp1()},  // MIPTBP1_1
          {CLAMP_1, 1 | 1u << 2},
          {PRIM, Prim(6, false, true, false, false, c.fst)},
          {RGBAQ, Rgba(128, 128, 128, 128, c.q)},
          {ST, St(0.25f * c.q, 0.25f * c.q)},
          {UV, Uv(4 * 16, 4 * 16)},
          {XYZ2, Xyz(0, 0)},
          {XYZ2, Xyz(8 * 16, 8 * 16)}});
    g.Send(gs);
    EXPECT_EQ(Px(gs, 3, 3), c.want) << c.what;
  }
}

TEST(GsMipmap, TriangleRecedingInQShowsEachLevelWhereTheLodPutsIt) {
  // Q falls linearly across the triangle from 1 at x = 0 to 1/8 at x = 256; S and T follow Q
  // so the texel stays the same and only the level changes. At pixel x the GS's LOD is
  // log2(1 / Q(x)), rounded to the nearest level and held at MXL 2.
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs, 8, 0, 512, 448);
  Levels(gs);
  auto q = [](double x) { return 1.0 - 0.875 * x / 256.0; };
  Gif g;
  g.Ad({{TEX0_1, Tex0(kLevelBp[0], 1, gm::PSMCT32, 4, 4, true, 1)},
        {TEX1_1, Tex1(false, 2, false, 2, 0, 0)},
        {0x34, Miptbp1()},
        {CLAMP_1, 1 | 1u << 2},
        {PRIM, Prim(3, false, true, false, false, false)}});
  const double xs[3] = {0, 256, 0}, ys[3] = {0, 0, 256};
  for (int i = 0; i < 3; ++i) {
    const float qq = static_cast<float>(q(xs[i]));
    g.Ad({{RGBAQ, Rgba(128, 128, 128, 128, qq)},
          {ST, St(0.3f * qq, 0.3f * qq)},
          {XYZ2, Xyz(static_cast<uint32_t>(xs[i] * 16), static_cast<uint32_t>(ys[i] * 16))}});
  }
  g.Send(gs);
  int seen[3] = {};
  for (uint32_t x = 0; x < 240; ++x) {
    const double lod = -std::log2(q(x));
    if (std::abs(lod - std::round(lod - 0.5) - 0.5) < 0.02) continue;  // at a switch-over
    const uint32_t level = std::min<uint32_t>(static_cast<uint32_t>(std::floor(lod + 0.5)), 2);
    EXPECT_EQ(Px(gs, x, 4), kLevelColour[level]) << "x " << x << " lod " << lod;
    ++seen[level];
  }
  EXPECT_GT(seen[0], 10);
  EXPECT_GT(seen[1], 10);
  EXPECT_GT(seen[2], 10);
}

TEST(GsMipmap, AutomaticLevelAddressesFollowLevelZero) {
  // With MTBA the levels lie behind each other: a 64 x 32 CT32 level 0 with TBW 1 fills 32
  // blocks, so level 1 (32 x 16, buffer 64 wide) starts 32 blocks on and fills 16 blocks;
  // a 256 x 64 T8 level 0 with TBW 4 fills 64 blocks, level 1 (TBW 2) 16, level 2 (TBW 1) 4.
  // MIPTBP1 holds addresses that would show black.
  struct Case {
    const char* what;
    uint32_t psm, tbw, tw, th;  // TW and TH as powers of two
    uint32_t bp[3], bw[3];
  } cases[] = {
      {"CT32 64 x 32", gm::PSMCT32, 1, 6, 5, {0x1000, 0x1020, 0x1030}, {1, 1, 1}},
      {"T8 256 x 64", gm::PSMT8, 4, 8, 6, {0x1000, 0x1040, 0x1050}, {4, 2, 1}},
  };
  for (const Case& c : cases) {
    for (int32_t level = 0; level < 3; ++level) {
      GSInterface gs;
      ASSERT_TRUE(gs.init(nullptr, {}));
      Prepare(gs, 8, 0, 64, 64);
      // Each level: texels of one value, a CLUT entry per level for the 8-bit texture.
      for (uint32_t l = 0; l < 3; ++l) {
        const uint32_t w = (1u << c.tw) >> l, h = (1u << c.th) >> l;
        const uint32_t bytes = c.psm == gm::PSMT8 ? 1 : 4;
        std::vector<uint8_t> px(size_t{w} * h * bytes);
        for (size_t i = 0; i < px.size(); i += bytes) {
          if (bytes == 1) px[i] = static_cast<uint8_t>(l + 1);
          else std::memcpy(&px[i], &kLevelColour[l], 4);
        }
        Upload(gs, c.bp[l], c.bw[l], c.psm, 0, 0, w, h, px);
      }
      std::vector<uint8_t> clut(16 * 16 * 4, 0);
      for (uint32_t l = 0; l < 3; ++l) std::memcpy(&clut[(l + 1) * 4], &kLevelColour[l], 4);
      Upload(gs, 0x3000, 1, gm::PSMCT32, 0, 0, 16, 16, clut);
      Gif g;
      g.Ad({{TEX0_1, Tex0(c.bp[0], c.tbw, c.psm, c.tw, c.th, true, 1, 0x3000, gm::PSMCT32, 0, 0, 1)},
            {TEX1_1, Tex1(true, 2, false, 2, 0, level * 16) | 1u << 9},
            {0x34, 0x3F00 | uint64_t(0x3F00) << 20},  // MIPTBP1_1: not used
            {CLAMP_1, 1 | 1u << 2},
            {PRIM, Prim(6, false, true, false, false, true)},
            {RGBAQ, Rgba(128, 128, 128, 128)},
            {UV, Uv(4 * 16, 4 * 16)},
            {XYZ2, Xyz(0, 0)},
            {XYZ2, Xyz(8 * 16, 8 * 16)}});
      g.Send(gs);
      EXPECT_EQ(Px(gs, 3, 3), kLevelColour[level]) << c.what << " level " << level;
    }
  }
}
