// Pixel rules of the software GS: coverage, texturing, CLUTs, blending, tests, fog,
// scissor, masks and 16-bit frame buffers. Expected pixels are worked out by hand or by
// the small references in this file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

uint32_t Px(GSInterface& gs, uint32_t x, uint32_t y, uint32_t psm = gm::PSMCT32, uint32_t fbw = 1) {
  return gs.memory().Read(0, fbw, x, y, psm);
}

void Clear(GSInterface& gs, uint32_t rgba, uint32_t w = 64, uint32_t h = 64) {
  Sprite(gs, Prim(6), rgba, 0, 0, w * 16, h * 16);
}

// Coverage reference: a pixel centre lying exactly on an edge is decided by nudging the
// sample an infinitesimal step right (and, for horizontal edges, down) into the plane.
int RefCovered(const int32_t* x, const int32_t* y, int32_t px, int32_t py) {
  const int64_t area = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(y[1] - y[0]) * (x[2] - x[0]);
  if (area == 0) return 0;
  const int sgn = area > 0 ? 1 : -1;
  for (int i = 0; i < 3; ++i) {
    const int a = i, b = (i + 1) % 3;
    const int64_t dx = x[b] - x[a], dy = y[b] - y[a];
    int64_t e = dx * (py - y[a]) - dy * (px - x[a]);
    if (e == 0) e = dy != 0 ? -dy : dx;  // the nudge (+eps, +eps^2)
    if (e * sgn <= 0) return 0;
  }
  return 1;
}

struct Tri {
  int32_t x[3], y[3];  // 1/16 pixels
};

}  // namespace

TEST(GsCoverage, TrianglesMatchTopLeftReferenceAndSharedEdgesDrawOnce) {
  auto P = [](double v) { return static_cast<int32_t>(v * 16); };
  struct Case {
    const char* name;
    std::vector<Tri> tris;
  };
  std::vector<Case> cases;
  cases.push_back({"square split on its diagonal", {{{P(4), P(40), P(40)}, {P(4), P(4), P(40)}},
                                                     {{P(4), P(40), P(4)}, {P(4), P(40), P(40)}}}});
  {
    // A fan around a fractional centre, both windings mixed.
    Case c{"fan", {}};
    const double cx = 30.3, cy = 29.7;
    const double ring[7][2] = {{10, 10}, {50, 12.5}, {55.25, 40}, {31, 58}, {8.5, 50}, {3, 27}, {10, 10}};
    for (int i = 0; i < 6; ++i) {
      Tri t{{P(cx), P(ring[i][0]), P(ring[i + 1][0])}, {P(cy), P(ring[i][1]), P(ring[i + 1][1])}};
      if (i & 1) std::swap(t.x[1], t.x[2]), std::swap(t.y[1], t.y[2]);
      c.tris.push_back(t);
    }
    cases.push_back(c);
  }
  cases.push_back({"slivers", {{{P(1), P(60), P(60)}, {P(1), P(2), P(3)}}, {{P(2), P(2.5), P(3)}, {P(1), P(60), P(1)}}}});
  cases.push_back({"grid-aligned right triangles sharing horizontal and vertical edges",
                   {{{P(10), P(20), P(10)}, {P(10), P(10), P(20)}},
                    {{P(20), P(20), P(10)}, {P(10), P(20), P(20)}},
                    {{P(10), P(20), P(10)}, {P(20), P(20), P(30)}}}});
  cases.push_back({"zero area", {{{P(5), P(10), P(15)}, {P(5), P(10), P(15)}}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, 0);
    Gif g;
    g.Ad({{ALPHA_1, Alpha(0, 2, 2, 1, 128)}});  // Cd + Cs: each write adds 1 to red
    for (const Tri& t : c.tris) {
      g.Ad({{PRIM, Prim(3, false, false, false, true)},
            {RGBAQ, Rgba(1, 0, 0, 0)},
            {XYZ2, Xyz(t.x[0], t.y[0])},
            {XYZ2, Xyz(t.x[1], t.y[1])},
            {XYZ2, Xyz(t.x[2], t.y[2])}});
    }
    g.Send(gs);
    int mismatches = 0;
    for (int32_t y = 0; y < 64; ++y) {
      for (int32_t x = 0; x < 64; ++x) {
        int want = 0;
        for (const Tri& t : c.tris) want += RefCovered(t.x, t.y, x * 16, y * 16);
        const int got = static_cast<int>(Px(gs, x, y) & 255);
        if (got != want && ++mismatches < 5) ADD_FAILURE() << "pixel " << x << "," << y << " got " << got << " want " << want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(GsCoverage, SpritesCoverWholePixelsFromTheirFirstEdgeUpToTheSecond) {
  struct Case {
    uint32_t x0, y0, x1, y1;  // 1/16 pixels
    uint32_t ofx, ofy;        // XYOFFSET in 1/16 pixels
    int px0, py0, px1, py1;   // covered pixels, inclusive (px0 > px1: none)
  } cases[] = {
      {0, 0, 64, 64, 0, 0, 0, 0, 3, 3},
      {64, 64, 0, 0, 0, 0, 0, 0, 3, 3},       // reversed vertex order
      {24, 36, 56, 64, 0, 0, 2, 3, 3, 3},     // (1.5, 2.25)-(3.5, 4)
      {32, 32, 32, 96, 0, 0, 1, 1, 0, 0},     // zero width
      {16 * 1002, 16 * 1003, 16 * 1005, 16 * 1004, 16 * 1000, 16 * 1000, 2, 3, 4, 3},
      {17, 1, 30, 2, 0, 0, 1, 1, 0, 0},       // between two pixel centres: nothing
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, 0);
    Gif g;
    g.Ad({{XYOFFSET_1, c.ofx | uint64_t(c.ofy) << 32}});
    g.Send(gs);
    Sprite(gs, Prim(6), Rgba(9, 9, 9, 9), c.x0, c.y0, c.x1, c.y1);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const bool in = x >= c.px0 && x <= c.px1 && y >= c.py0 && y <= c.py1;
        EXPECT_EQ(Px(gs, x, y), in ? 0x09090909u : 0u) << "case " << c.x0 << "," << c.y0 << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(GsCoverage, HugePrimitivesAreClippedByTheScissor) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Clear(gs, 0);
  Gif g;
  g.Ad({{SCISSOR_1, Scissor(10, 20, 5, 7)},
        {PRIM, Prim(3)},
        {RGBAQ, Rgba(255, 255, 255, 255)},
        {XYZ2, Xyz(0, 0)},
        {XYZ2, Xyz(0xFFFF, 0)},
        {XYZ2, Xyz(0, 0xFFFF)},
        {PRIM, Prim(6)},
        {XYZ2, Xyz(0, 0)},
        {XYZ2, Xyz(0xFFFF, 0xFFFF)}});
  g.Send(gs);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool in = x >= 10 && x <= 20 && y >= 5 && y <= 7;
      ASSERT_EQ(Px(gs, x, y), in ? 0xFFFFFFFFu : 0u) << x << "," << y;
    }
  }
}

TEST(GsShading, GouraudTriangleInterpolatesColourAcrossTheEdge) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Clear(gs, 0);
  // Red runs 0 -> 160 over x 0..32 along the top edge: 5 per pixel.
  Gif g;
  g.Ad({{PRIM, Prim(3, true)},
        {RGBAQ, Rgba(0, 0, 0, 128)},
        {XYZ2, Xyz(0, 0)},
        {RGBAQ, Rgba(160, 0, 0, 128)},
        {XYZ2, Xyz(32 * 16, 0)},
        {RGBAQ, Rgba(0, 0, 0, 128)},
        {XYZ2, Xyz(0, 32 * 16)}});
  g.Send(gs);
  for (int x : {0, 1, 7, 20, 30}) EXPECT_EQ(Px(gs, x, 0) & 255, uint32_t(5 * x)) << x;
  // Flat shading takes the last vertex's colour.
  Gif f;
  f.Ad({{PRIM, Prim(3, false)},
        {RGBAQ, Rgba(10, 0, 0, 0)},
        {XYZ2, Xyz(40 * 16, 40 * 16)},
        {RGBAQ, Rgba(20, 0, 0, 0)},
        {XYZ2, Xyz(60 * 16, 40 * 16)},
        {RGBAQ, Rgba(30, 0, 0, 0)},
        {XYZ2, Xyz(40 * 16, 60 * 16)}});
  f.Send(gs);
  EXPECT_EQ(Px(gs, 41, 41) & 255, 30u);
}

TEST(GsCoverage, StripsAndFansDrawTheirTrianglesWithSharedEdgesOnce) {
  // A strip and a fan against the same triangles sent one by one; with additive blending
  // a pixel drawn twice would show.
  auto P = [](double v) { return static_cast<uint32_t>(v * 16); };
  const uint32_t sv[5][2] = {{P(2), P(3)}, {P(5.5), P(40)}, {P(20), P(2.5)}, {P(30.25), P(45)}, {P(50), P(6)}};
  const uint32_t fv[5][2] = {{P(30), P(30)}, {P(5), P(10)}, {P(40.5), P(4)}, {P(60), P(35)}, {P(20), P(60)}};
  auto draw = [&](GSInterface& gs, uint32_t type, const uint32_t (*v)[2], std::vector<int> order) {
    Prepare(gs);
    Clear(gs, 0);
    Gif g;
    g.Ad({{ALPHA_1, Alpha(0, 2, 2, 1, 128)}, {PRIM, Prim(type, false, false, false, true)}, {RGBAQ, Rgba(1, 1, 1, 1)}});
    for (int k : order) g.Ad({{XYZ2, Xyz(v[k][0], v[k][1])}});
    g.Send(gs);
  };
  struct Case {
    uint32_t type;
    const uint32_t (*v)[2];
    std::vector<int> list;  // the same triangles as a list
  } cases[] = {
      {4, sv, {0, 1, 2, 1, 2, 3, 2, 3, 4}},
      {5, fv, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
  };
  for (const Case& c : cases) {
    GSInterface a, b;
    ASSERT_TRUE(a.init(nullptr, {}));
    ASSERT_TRUE(b.init(nullptr, {}));
    draw(a, c.type, c.v, {0, 1, 2, 3, 4});
    draw(b, 3, c.v, c.list);
    int max = 0, drawn = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        ASSERT_EQ(Px(a, x, y), Px(b, x, y)) << "type " << c.type << " at " << x << "," << y;
        max = std::max<int>(max, Px(a, x, y) & 255);
        drawn += (Px(a, x, y) & 255) != 0;
      }
    }
    EXPECT_EQ(max, 1) << "type " << c.type;
    EXPECT_GT(drawn, 500) << "type " << c.type;
  }
}

TEST(GsCoverage, LinesStepAlongTheMajorAxisWithoutTheLastPixel) {
  struct Case {
    uint32_t type;  // 1 line, 2 strip
    std::vector<std::pair<uint32_t, uint32_t>> pts;  // whole pixels
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {1, {{2, 5}, {6, 5}}, {{2, 5}, {3, 5}, {4, 5}, {5, 5}}},
      {1, {{4, 1}, {4, 4}}, {{4, 1}, {4, 2}, {4, 3}}},
      {1, {{1, 1}, {4, 4}}, {{1, 1}, {2, 2}, {3, 3}}},
      {2, {{1, 8}, {4, 8}, {4, 11}}, {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {4, 9}, {4, 10}}},
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Gif g;
    g.Ad({{PRIM, Prim(c.type)}, {RGBAQ, Rgba(1, 1, 1, 1)}});
    for (const auto& p : c.pts) g.Ad({{XYZ2, Xyz(p.first * 16, p.second * 16)}});
    g.Send(gs);
    int drawn = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) drawn += Px(gs, x, y) != 0;
    EXPECT_EQ(drawn, static_cast<int>(c.want.size())) << "type " << c.type;
    for (const auto& w : c.want) EXPECT_NE(Px(gs, w.first, w.second), 0u) << w.first << "," << w.second;
  }
}

TEST(GsShading, PrmodeSuppliesTheAttributesWhenPrmodecontSaysSo) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Clear(gs, Rgba(40, 80, 120, 0x80));
  // PRIM asks for no blending, PRMODE for blending: with AC 0 PRMODE wins.
  Gif g;
  g.Ad({{ALPHA_1, Alpha(0, 2, 2, 1, 0x80)}, {PRMODECONT, 0}, {PRMODE, Prim(0, false, false, false, true)}});
  g.Send(gs);
  Sprite(gs, Prim(6), Rgba(10, 10, 10, 0x80), 0, 0, 16, 16);
  EXPECT_EQ(Px(gs, 0, 0) & 0xFFFFFF, 50u | 90u << 8 | 130u << 16);
  Gif back;
  back.Ad({{PRMODECONT, 1}});
  back.Send(gs);
  Sprite(gs, Prim(6), Rgba(10, 10, 10, 0x80), 0, 0, 16, 16);
  EXPECT_EQ(Px(gs, 0, 0) & 0xFFFFFF, 0x0A0A0Au);
}

// ---------------------------------------------------------------------------------------
// Textures

namespace {

constexpr uint32_t kTexBp = 0x1000, kClutBp = 0x2000;

uint32_t ClutEntry(uint32_t i) { return ((i * 37 + 11) & 255) | ((i * 91) & 255) << 8 | ((255 - i) & 255) << 16 | (i & 0x7F) << 24; }

uint32_t Expand16(uint32_t v, uint32_t ta0, uint32_t ta1) {
  return ((v & 31) << 3) | (((v >> 5) & 31) << 11) | (((v >> 10) & 31) << 19) | ((v & 0x8000) ? ta1 : ta0) << 24;
}

// Writes a CT32 CLUT of n entries at kClutBp in the CSM1 arrangement: in each group of 32
// entries of an 8-bit CLUT, entries 8-15 and 16-23 trade places in memory.
void WriteClut32(GSInterface& gs, uint32_t n, uint32_t (*entry)(uint32_t)) {
  for (uint32_t p = 0; p < n; ++p) {
    uint32_t i = p;
    if (n == 256) i = (p & ~0x18u) | ((p & 8) << 1) | ((p & 16) >> 1);
    const uint32_t w = n == 256 ? 16 : 8;
    gs.memory().Write(kClutBp, 1, p % w, p / w, gm::PSMCT32, entry(i));
  }
}

void DrawTexturedSprite(GSInterface& gs, uint64_t tex0, bool bilinear = false, uint32_t size = 16) {
  Gif g;
  g.Ad({{TEXA, 0x40 | uint64_t(0x90) << 32},
        {TEX1_1, bilinear ? 1u << 5 : 0u},
        {CLAMP_1, 0},
        {TEX0_1, tex0},
        {PRIM, Prim(6, false, true, false, false, true)},
        {RGBAQ, Rgba(128, 128, 128, 128)},
        {UV, Uv(0, 0)},
        {XYZ2, Xyz(0, 0)},
        {UV, Uv(size * 16, size * 16)},
        {XYZ2, Xyz(size * 16, size * 16)}});
  g.Send(gs);
}

}  // namespace

TEST(GsTexture, NearestSamplingIsTexelExactInEveryStorageMode) {
  struct Case {
    const char* name;
    uint32_t psm;
    uint32_t cpsm;  // for indexed modes
  } cases[] = {
      {"CT32", gm::PSMCT32, 0}, {"CT24", gm::PSMCT24, 0}, {"CT16", gm::PSMCT16, 0}, {"CT16S", gm::PSMCT16S, 0},
      {"T8", gm::PSMT8, 0},     {"T8 CT16 CLUT", gm::PSMT8, gm::PSMCT16}, {"T4", gm::PSMT4, 0},
      {"T8H", gm::PSMT8H, 0},   {"T4HL", gm::PSMT4HL, 0}, {"T4HH", gm::PSMT4HH, 0},
      {"Z32", gm::PSMZ32, 0},   {"Z16", gm::PSMZ16, 0},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, 0);
    uint32_t raw[16][16];
    for (auto& row : raw)
      for (uint32_t& v : row) v = rng();
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) gs.memory().Write(kTexBp, 2, x, y, c.psm, raw[y][x]);
    const bool indexed = c.psm == gm::PSMT8 || c.psm == gm::PSMT8H || c.psm == gm::PSMT4 || c.psm == gm::PSMT4HL ||
                         c.psm == gm::PSMT4HH;
    const bool four = c.psm == gm::PSMT4 || c.psm == gm::PSMT4HL || c.psm == gm::PSMT4HH;
    uint16_t clut16[256];
    if (indexed && c.cpsm == gm::PSMCT16) {
      for (uint32_t i = 0; i < 256; ++i) clut16[i] = static_cast<uint16_t>(rng());
      for (uint32_t p = 0; p < 256; ++p) {
        const uint32_t i = (p & ~0x18u) | ((p & 8) << 1) | ((p & 16) >> 1);
        gs.memory().Write(kClutBp, 1, p % 16, p / 16, gm::PSMCT16, clut16[i]);
      }
    } else if (indexed) {
      WriteClut32(gs, four ? 16 : 256, ClutEntry);
    }
    DrawTexturedSprite(gs, Tex0(kTexBp, 2, c.psm, 4, 4, true, 1, kClutBp, c.cpsm, 0, 0, indexed ? 1 : 0));
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        const uint32_t r = raw[y][x];
        uint32_t want;
        switch (c.psm) {
          case gm::PSMCT32: case gm::PSMZ32: want = r; break;
          case gm::PSMCT24: want = (r & 0xFFFFFF) | 0x40u << 24; break;
          case gm::PSMCT16: case gm::PSMCT16S: case gm::PSMZ16: want = Expand16(r & 0xFFFF, 0x40, 0x90); break;
          default: {
            const uint32_t idx = four ? (r & 15) : (r & 255);
            want = c.cpsm == gm::PSMCT16 ? Expand16(clut16[idx], 0x40, 0x90) : ClutEntry(idx);
          }
        }
        ASSERT_EQ(Px(gs, x, y), want) << x << "," << y;
      }
    }
  }
}

TEST(GsTexture, ClutOffsetSelectsTheLoadedPaletteInBothClutModes) {
  for (uint32_t csm : {0u, 1u}) {
    SCOPED_TRACE(csm ? "CSM2" : "CSM1");
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) gs.memory().Write(kTexBp, 2, x, y, gm::PSMT4, (x + y) & 15);
    // Two palettes of 16-bit entries; CSM1 keeps them as 8 x 2 blocks at two base
    // pointers, CSM2 as a row of a 64-wide buffer at (COU * 16, COV).
    auto pal = [](uint32_t k, uint32_t i) { return static_cast<uint32_t>(0x8000 | (k ? 0x1F << 10 : 0) | (i * 2)); };
    const uint32_t cbp_a = kClutBp, cbp_b = kClutBp + 32;
    for (uint32_t i = 0; i < 16; ++i) {
      if (csm == 0) {
        gs.memory().Write(cbp_a, 1, i % 8, i / 8, gm::PSMCT16, pal(0, i));
        gs.memory().Write(cbp_b, 1, i % 8, i / 8, gm::PSMCT16, pal(1, i));
      } else {
        gs.memory().Write(cbp_a, 1, 16 + i, 3, gm::PSMCT16, pal(0, i));
        gs.memory().Write(cbp_b, 1, 16 + i, 3, gm::PSMCT16, pal(1, i));
      }
    }
    Gif g;
    g.Ad({{TEXCLUT, 1 | 1u << 6 | 3u << 12},  // CBW 1, COU 1, COV 3
          {TEX0_1, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, cbp_a, gm::PSMCT16, csm, 0, 1)},
          {TEX0_1, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, cbp_b, gm::PSMCT16, csm, 5, 1)}});
    g.Send(gs);
    Prepare(gs);
    for (uint32_t csa : {0u, 5u}) {
      Clear(gs, 0);
      DrawTexturedSprite(gs, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, 0, gm::PSMCT16, csm, csa, 0));
      for (uint32_t y = 0; y < 16; y += 5)
        for (uint32_t x = 0; x < 16; x += 3) ASSERT_EQ(Px(gs, x, y), Expand16(pal(csa ? 1 : 0, (x + y) & 15), 0x40, 0x90));
    }
  }
}

TEST(GsTexture, ClutLoadRulesFollowCld) {
  // CLD 4 loads only when CBP differs from CBP0 (and then records it).
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  gs.memory().Write(kTexBp, 2, 0, 0, gm::PSMT4, 0);
  auto sample = [&] {
    Clear(gs, 0);
    DrawTexturedSprite(gs, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, 0, 0, 0, 0, 0));
    return Px(gs, 0, 0);
  };
  gs.memory().Write(kClutBp, 1, 0, 0, gm::PSMCT32, 0x11111111);
  Gif g;
  g.Ad({{TEX0_1, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, kClutBp, 0, 0, 0, 4)}});
  g.Send(gs);
  EXPECT_EQ(sample(), 0x11111111u);
  gs.memory().Write(kClutBp, 1, 0, 0, gm::PSMCT32, 0x22222222);
  g.Send(gs);  // same CBP: no load
  EXPECT_EQ(sample(), 0x11111111u);
  Gif g2;
  g2.Ad({{TEX0_1, Tex0(kTexBp, 2, gm::PSMT4, 4, 4, true, 1, kClutBp, 0, 0, 0, 1)}});
  g2.Send(gs);  // CLD 1 always loads
  EXPECT_EQ(sample(), 0x22222222u);
}

TEST(GsTexture, WrapModesAndBilinearInSixteenths) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  // 16 x 16 CT32 texture whose red channel is 10 * x + y.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) gs.memory().Write(kTexBp, 1, x, y, gm::PSMCT32, (10 * x + y) | 0x80000000u);
  struct Case {
    uint32_t wms;
    uint32_t minu, maxu;
    uint32_t u0;  // first texel column
    uint32_t want[4];  // red at pixels 0..3 of row 0
  } cases[] = {
      {0, 0, 0, 14 * 16, {140, 150, 0, 10}},       // repeat
      {1, 0, 0, 14 * 16, {140, 150, 150, 150}},    // clamp
      {2, 3, 5, 1 * 16, {30, 30, 30, 40}},         // region clamp to [3, 5]
      {3, 7, 4, 10 * 16, {60, 70, 40, 50}},        // region repeat: (u & 7) | 4
  };
  for (const Case& c : cases) {
    Clear(gs, 0);
    Gif g;
    g.Ad({{CLAMP_1, c.wms | uint64_t(c.minu) << 4 | uint64_t(c.maxu) << 14},
          {TEX1_1, 0},
          {TEX0_1, Tex0(kTexBp, 1, gm::PSMCT32, 4, 4, true, 1)},
          {PRIM, Prim(6, false, true)},
          {UV, Uv(c.u0, 0)},
          {XYZ2, Xyz(0, 0)},
          {UV, Uv(c.u0 + 4 * 16, 16)},
          {XYZ2, Xyz(4 * 16, 16)}});
    g.Send(gs);
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(Px(gs, x, 0) & 255, c.want[x]) << "wms " << c.wms << " x " << x;
  }
  // Bilinear: a sample point 0.25 texel past the centre of texel (2, 3) mixes 12/16 of
  // it with 4/16 of texel (3, 3): red 23 * 12 + 33 * 4 over 16 = 25.5, truncated.
  Clear(gs, 0);
  Gif b;
  b.Ad({{CLAMP_1, 1 | 1u << 2},
        {TEX1_1, 1u << 5},
        {TEX0_1, Tex0(kTexBp, 1, gm::PSMCT32, 4, 4, true, 1)},
        {PRIM, Prim(0, false, true)},
        {UV, Uv(2 * 16 + 8 + 4, 3 * 16 + 8)},
        {XYZ2, Xyz(5 * 16, 5 * 16)}});
  b.Send(gs);
  EXPECT_EQ(Px(gs, 5, 5) & 255, 25u);
}

// A sprite whose texture coordinates run backwards samples them as they are interpolated:
// from X 0 to 8 with U 8 to 0, pixel 0 shows texel 8 and pixel 7 texel 1; the same for V and
// for ST coordinates, in every way the GS draws (one pixel at a time, several, on the
// drawing lanes, super-sampled) and through each sprite loop (32-bit and 8-bit textures
// take the fast ones).
TEST(GsTexture, MirroredSpritesStartAtTheirFirstVertexTexel) {
  struct Format {
    const char* name;
    uint32_t psm;
  } formats[] = {{"CT32", gm::PSMCT32}, {"CT16", gm::PSMCT16}, {"T8", gm::PSMT8}};
  struct Way {
    const char* name;
    bool vector;
    uint32_t lanes, rate;
  } ways[] = {{"scalar", false, 1, 1}, {"vector", true, 1, 1}, {"lanes", true, 4, 1}, {"super-sampled", true, 1, 4}};
  auto raw = [](uint32_t x, uint32_t y) { return y * 16 + x; };  // also the 8-bit index
  for (const Way& w : ways) {
    for (const Format& f : formats) {
      GSInterface gs;
      gs.set_worker_threads(w.lanes, false);
      ASSERT_TRUE(gs.init(nullptr, {}));
      gs.set_vector_pixels(w.vector);
      if (w.rate > 1) gs.set_super_sampling_rate(w.rate, true, false);
      Prepare(gs);
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          const uint32_t colour = ClutEntry(raw(x, y)) | 0x8000;
          gs.memory().Write(kTexBp, 1, x, y, f.psm, f.psm == gm::PSMT8 ? raw(x, y) : colour);
        }
      }
      if (f.psm == gm::PSMT8) WriteClut32(gs, 256, ClutEntry);
      auto texel = [&](uint32_t x, uint32_t y) {
        if (f.psm == gm::PSMCT16) return Expand16((ClutEntry(raw(x, y)) | 0x8000) & 0xFFFF, 0x40, 0x90);
        return f.psm == gm::PSMCT32 ? ClutEntry(raw(x, y)) | 0x8000 : ClutEntry(raw(x, y));
      };
      for (bool st : {false, true}) {
        for (uint32_t flip = 0; flip < 4; ++flip) {  // bit 0: U runs backwards, bit 1: V
          SCOPED_TRACE(std::string(w.name) + " " + f.name + (st ? " ST" : " UV") + " flip " + std::to_string(flip));
          Clear(gs, 0);
          const uint32_t u0 = flip & 1 ? 8 : 0, v0 = flip & 2 ? 8 : 0;
          Gif g;
          g.Ad({{TEXA, 0x40 | uint64_t(0x90) << 32},
                {TEX1_1, 0},
                {CLAMP_1, 0},
                {TEX0_1, Tex0(kTexBp, 1, f.psm, 4, 4, true, 1, kClutBp, gm::PSMCT32, 0, 0, f.psm == gm::PSMT8)},
                {PRIM, Prim(6, false, true, false, false, !st)},
                {RGBAQ, Rgba(128, 128, 128, 128)},
                {ST, St(u0 / 16.0f, v0 / 16.0f)},
                {UV, Uv(u0 * 16, v0 * 16)},
                {XYZ2, Xyz(0, 0)},
                {ST, St((8 - u0) / 16.0f, (8 - v0) / 16.0f)},
                {UV, Uv((8 - u0) * 16, (8 - v0) * 16)},
                {XYZ2, Xyz(8 * 16, 8 * 16)}});
          g.Send(gs);
          gs.flush();
          for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
              const uint32_t tx = flip & 1 ? 8 - x : x, ty = flip & 2 ? 8 - y : y;
              ASSERT_EQ(Px(gs, x, y), texel(tx, ty)) << "pixel " << x << "," << y << " texel " << tx << "," << ty;
            }
          }
        }
      }
    }
  }
}

TEST(GsTexture, TextureFunctionsWithStqAndUv) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  gs.memory().Write(kTexBp, 1, 0, 0, gm::PSMCT32, 100 | 200u << 8 | 40u << 16 | 0x60u << 24);
  const uint64_t tint = Rgba(64, 128, 255, 0x40, 2.0f), neutral = Rgba(128, 128, 128, 0x40, 2.0f);
  struct Case {
    uint32_t tfx;
    bool tcc;
    uint64_t colour;
    uint32_t want;
  } cases[] = {
      {0, true, tint, 50 | 200u << 8 | 79u << 16 | 0x30u << 24},    // modulate: T * C >> 7
      {0, false, tint, 50 | 200u << 8 | 79u << 16 | 0x40u << 24},
      {0, true, neutral, 100 | 200u << 8 | 40u << 16 | 0x30u << 24},  // 0x80 leaves the texel
      {1, true, tint, 100 | 200u << 8 | 40u << 16 | 0x60u << 24},   // decal
      {1, false, tint, 100 | 200u << 8 | 40u << 16 | 0x40u << 24},
      {2, true, tint, 114 | 255u << 8 | 143u << 16 | 0xA0u << 24},  // highlight: + Av, alpha At + Av
      {3, true, tint, 114 | 255u << 8 | 143u << 16 | 0x60u << 24},  // highlight2: alpha At
  };
  for (bool fst : {false, true}) {
    for (const Case& c : cases) {
      Clear(gs, 0);
      // STQ with Q = 2: S = T = 0.0625 * 2 puts the sample at texel (0.5, 0.5) of a 1x1;
      // UV: texel (0, 0) across the sprite.
      Gif g;
      g.Ad({{CLAMP_1, 1 | 1u << 2},
            {TEX1_1, 0},
            {TEX0_1, Tex0(kTexBp, 1, gm::PSMCT32, 0, 0, c.tcc, c.tfx)},
            {PRIM, Prim(6, false, true, false, false, fst)},
            {RGBAQ, c.colour},
            {ST, St(0.0f, 0.0f)},
            {UV, Uv(0, 0)},
            {XYZ2, Xyz(0, 0)},
            {ST, St(1.0f, 1.0f)},
            {UV, Uv(16, 16)},
            {XYZ2, Xyz(32, 32)}});
      g.Send(gs);
      EXPECT_EQ(Px(gs, 1, 1), c.want) << "tfx " << c.tfx << " tcc " << c.tcc << " fst " << fst;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Blending, tests, fog, masks

TEST(GsBlend, EquationsOnKnownColours) {
  // Cs = (200, 100, 50) with As 0x40; Cd = (40, 80, 120) with Ad 0x80; FIX 0x40.
  struct Case {
    uint32_t a, b, c, d;
    bool colclamp, pabe;
    uint32_t want_rgb;
  } cases[] = {
      {0, 1, 0, 1, true, false, 120 | 90u << 8 | 85u << 16},   // (Cs - Cd) * As + Cd
      {0, 2, 2, 1, true, false, 140 | 130u << 8 | 145u << 16}, // Cs * FIX + Cd
      {1, 0, 1, 2, true, false, 0 | 0u << 8 | 70u << 16},      // (Cd - Cs) * Ad
      {1, 0, 1, 2, false, false, 96 | 236u << 8 | 70u << 16},  // wrapped instead of clamped
      {0, 2, 0, 2, true, false, 100 | 50u << 8 | 25u << 16},   // Cs * As
      {2, 0, 2, 1, true, false, 0 | 30u << 8 | 95u << 16},     // Cd - Cs * FIX
      {0, 0, 0, 1, true, false, 40 | 80u << 8 | 120u << 16},   // A = B: D
      {3, 1, 3, 0, true, false, 180 | 60u << 8 | 0u << 16},    // Cs - Cd * FIX
      {0, 1, 0, 1, true, true, 200 | 100u << 8 | 50u << 16},   // PABE: As < 0x80 is not blended
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, Rgba(40, 80, 120, 0x80));
    Gif g;
    g.Ad({{ALPHA_1, Alpha(c.a, c.b, c.c, c.d, 0x40)}, {COLCLAMP, c.colclamp}, {PABE, c.pabe}});
    g.Send(gs);
    Sprite(gs, Prim(6, false, false, false, true), Rgba(200, 100, 50, 0x40), 0, 0, 32, 32);
    EXPECT_EQ(Px(gs, 1, 1), c.want_rgb | 0x40u << 24) << c.a << c.b << c.c << c.d;
  }
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Gif g;
  g.Ad({{FBA_1, 1}});
  g.Send(gs);
  Sprite(gs, Prim(6), Rgba(1, 2, 3, 0x40), 0, 0, 16, 16);
  EXPECT_EQ(Px(gs, 0, 0), 0xC0030201u);  // FBA sets alpha bit 7
}

TEST(GsTests, AlphaTestModes) {
  // Source alpha 0x40 against AREF 0x40 and 0x50.
  const bool pass40[8] = {false, true, false, true, true, true, false, false};
  const bool pass50[8] = {false, true, true, true, false, false, false, true};
  for (uint32_t atst = 0; atst < 8; ++atst) {
    for (uint32_t aref : {0x40u, 0x50u}) {
      GSInterface gs;
      ASSERT_TRUE(gs.init(nullptr, {}));
      Prepare(gs);
      Clear(gs, 0);
      Gif g;
      g.Ad({{TEST_1, TestReg(true, atst, aref, 0, false, false, true, 1)}});
      g.Send(gs);
      Sprite(gs, Prim(6), Rgba(1, 2, 3, 0x40), 0, 0, 16, 16);
      const bool want = aref == 0x40 ? pass40[atst] : pass50[atst];
      EXPECT_EQ(Px(gs, 0, 0) != 0, want) << "atst " << atst << " aref " << aref;
    }
  }
}

TEST(GsTests, AlphaFailModesChooseWhatIsWritten) {
  struct Case {
    uint32_t afail;
    uint32_t want_fb;
    uint32_t want_z;
  } cases[] = {
      {0, 0x11030201, 7},       // KEEP
      {1, 0x40326496, 7},       // FB_ONLY
      {2, 0x11030201, 0x1234},  // ZB_ONLY
      {3, 0x11326496, 7},       // RGB_ONLY: destination alpha stays
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, Rgba(1, 2, 3, 0x11));
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) gs.memory().Write(0x100 * 32, 1, x, y, gm::PSMZ32, 7);
    Gif g;
    g.Ad({{TEST_1, TestReg(true, 0, 0, c.afail, false, false, true, 1)}, {ZBUF_1, Zbuf(0x100, 0, false)}});
    g.Send(gs);
    Sprite(gs, Prim(6), Rgba(150, 100, 50, 0x40), 0, 0, 32, 32, 0x1234);
    EXPECT_EQ(Px(gs, 1, 1), c.want_fb) << "afail " << c.afail;
    EXPECT_EQ(gs.memory().Read(0x100 * 32, 1, 1, 1, gm::PSMZ32), c.want_z) << "afail " << c.afail;
  }
}

TEST(GsTests, DestinationAlphaTest) {
  for (uint32_t datm : {0u, 1u}) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, Rgba(0, 0, 0, 0x00));
    Sprite(gs, Prim(6), Rgba(0, 0, 0, 0x80), 0, 0, 16, 64);  // column 0 has alpha bit 7 set
    Gif g;
    g.Ad({{TEST_1, TestReg(false, 1, 0, 0, true, datm, true, 1)}});
    g.Send(gs);
    Sprite(gs, Prim(6), Rgba(9, 9, 9, 1), 0, 0, 32, 16);
    EXPECT_EQ(Px(gs, 0, 0) == 0x01090909u, datm == 1);
    EXPECT_EQ(Px(gs, 1, 0) == 0x01090909u, datm == 0);
  }
}

TEST(GsTests, DepthTestInEveryDepthFormat) {
  struct Case {
    uint32_t zpsm;
    uint32_t ztst;
    uint32_t stored, incoming;
    bool drawn;
    uint32_t want_z;  // depth after the draw
  } cases[] = {
      {gm::PSMZ32, 0, 1000, 2000, false, 1000},        // NEVER
      {gm::PSMZ32, 1, 1000, 10, true, 10},             // ALWAYS
      {gm::PSMZ32, 2, 1000, 1000, true, 1000},         // GEQUAL, equal passes
      {gm::PSMZ32, 2, 1000, 999, false, 1000},
      {gm::PSMZ32, 3, 1000, 1000, false, 1000},        // GREATER, equal fails
      {gm::PSMZ32, 3, 1000, 1001, true, 1001},
      {gm::PSMZ24, 2, 0xFFFFF0, 0x1FFFFFF, true, 0xFFFFFF},  // clamped to 24 bits
      {gm::PSMZ16, 3, 0x8000, 0x12345, true, 0xFFFF},
      {gm::PSMZ16S, 3, 0x8000, 0x7FFF, false, 0x8000},
  };
  for (const Case& c : cases) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs);
    Clear(gs, 0);
    gs.memory().Write(0x100 * 32, 1, 2, 2, c.zpsm, c.stored);
    Gif g;
    g.Ad({{TEST_1, TestReg(false, 1, 0, 0, false, false, true, c.ztst)}, {ZBUF_1, Zbuf(0x100, c.zpsm, false)}});
    g.Send(gs);
    Sprite(gs, Prim(6), Rgba(5, 5, 5, 5), 32, 32, 48, 48, c.incoming);
    EXPECT_EQ(Px(gs, 2, 2) != 0, c.drawn) << c.zpsm << " ztst " << c.ztst;
    EXPECT_EQ(gs.memory().Read(0x100 * 32, 1, 2, 2, c.zpsm), c.want_z) << c.zpsm << " ztst " << c.ztst;
  }
  // ZMSK keeps the depth buffer while the test still applies.
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Gif g;
  g.Ad({{TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}, {ZBUF_1, Zbuf(0x100, 0, true)}});
  g.Send(gs);
  Sprite(gs, Prim(6), Rgba(5, 5, 5, 5), 0, 0, 16, 16, 77);
  EXPECT_EQ(gs.memory().Read(0x100 * 32, 1, 0, 0, gm::PSMZ32), 0u);
}

TEST(GsShading, FogMixesTowardsFogColour) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Clear(gs, 0);
  Gif g;
  g.Ad({{FOGCOL, 10 | 20u << 8 | 30u << 16},
        {PRIM, Prim(6, false, false, true)},
        {RGBAQ, Rgba(200, 100, 50, 0x80)},
        {XYZF2, Xyz(0, 0) | uint64_t(0x40) << 56},
        {XYZF2, (16 * 4) | uint64_t(16 * 4) << 16 | uint64_t(0x40) << 56}});
  g.Send(gs);
  // (F * C + (255 - F) * FOGCOL) >> 8 with F = 0x40.
  EXPECT_EQ(Px(gs, 1, 1), 57u | 39u << 8 | 34u << 16 | 0x80u << 24);
}

TEST(GsMasks, ScissorFbmskAndScanmsk) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Clear(gs, Rgba(1, 2, 3, 4));
  Gif g;
  g.Ad({{FRAME_1, Frame(0, 1, 0, 0xFF00FF00)}});
  g.Send(gs);
  Sprite(gs, Prim(6), Rgba(200, 100, 50, 64), 0, 0, 64 * 16, 64 * 16);
  EXPECT_EQ(Px(gs, 5, 5), 200u | 2u << 8 | 50u << 16 | 4u << 24);
  // SCANMSK 2 leaves even rows alone.
  Gif s;
  s.Ad({{FRAME_1, Frame(0, 1, 0)}, {SCANMSK, 2}});
  s.Send(gs);
  Sprite(gs, Prim(6), Rgba(7, 7, 7, 7), 0, 0, 64 * 16, 64 * 16);
  EXPECT_EQ(Px(gs, 3, 4), 200u | 2u << 8 | 50u << 16 | 4u << 24);
  EXPECT_EQ(Px(gs, 3, 5), 0x07070707u);
}

TEST(GsFrame, SixteenBitFrameBuffersStoreAndBlendFiveBitChannels) {
  for (uint32_t psm : {gm::PSMCT16, gm::PSMCT16S}) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    Prepare(gs, 1, psm);
    Sprite(gs, Prim(6), Rgba(200, 100, 50, 0x80), 0, 0, 64 * 16, 64 * 16);
    EXPECT_EQ(Px(gs, 9, 9, psm), 25u | 12u << 5 | 6u << 10 | 1u << 15);
    // Blend Cs * FIX + Cd with FIX 0x80 onto Cd = (200 & ~7, 100 & ~7, 50 & ~7).
    Gif g;
    g.Ad({{ALPHA_1, Alpha(0, 2, 2, 1, 0x80)}});
    g.Send(gs);
    Sprite(gs, Prim(6, false, false, false, true), Rgba(16, 8, 8, 0), 0, 0, 64 * 16, 64 * 16);
    EXPECT_EQ(Px(gs, 9, 9, psm), 27u | 13u << 5 | 7u << 10);  // (216, 104, 56) >> 3, alpha bit from As 0
    // Dithering adds the DIMX entry before the colour is cut to 5 bits.
    Gif d;
    d.Ad({{DTHE, 1}, {DIMX, 0x3333333333333333ull}, {ALPHA_1, Alpha(0, 0, 0, 0)}});
    d.Send(gs);
    Sprite(gs, Prim(6), Rgba(7, 6, 4, 0x80), 0, 0, 64 * 16, 64 * 16);
    EXPECT_EQ(Px(gs, 9, 9, psm), 1u | 1u << 5 | 0u << 10 | 1u << 15);
  }
  // 24-bit frames keep the byte above the colour.
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs, 1, gm::PSMCT32);
  Clear(gs, Rgba(0, 0, 0, 0x5A));
  Prepare(gs, 1, gm::PSMCT24);
  Sprite(gs, Prim(6), Rgba(1, 2, 3, 0xFF), 0, 0, 16, 16);
  EXPECT_EQ(Px(gs, 0, 0), 0x5A030201u);
}

// A sprite reads the same texels whatever path draws it: the plain fast paths (vector and
// scalar) and the general one (here taken for an alpha test that always passes), also where
// its texture coordinates step by a fraction that no binary one holds exactly (512 texels
// over 300 pixels lands exactly on texels 128, 256 and 384 at columns 75, 150 and 225).
TEST(GsTexture, SpriteColumnsAreTheSameOnEveryPath) {
  struct Way {
    const char* name;
    bool vector, general;
  } ways[] = {{"vector fast", true, false}, {"scalar fast", false, false}, {"vector general", true, true},
              {"scalar general", false, true}};
  constexpr uint32_t kTex = 0x2000, kW = 300;
  std::vector<uint8_t> row(1024 * 4);
  for (uint32_t x = 0; x < 1024; ++x) {
    const uint32_t t = x | 0x80000000u;
    std::memcpy(&row[x * 4], &t, 4);
  }
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    gs.set_vector_pixels(w.vector);
    Prepare(gs, 8, gm::PSMCT32, 512, 4);
    Upload(gs, kTex, 16, gm::PSMCT32, 0, 0, 1024, 1, row);
    Gif g;
    g.Ad({{TEST_1, TestReg(w.general, 5, 0, 0, false, false, true, 1)},
          {TEX1_1, 0},
          {CLAMP_1, 1 | 1u << 2},
          {TEX0_1, Tex0(kTex, 16, gm::PSMCT32, 10, 0, true, 1)},
          {PRIM, Prim(6, false, true)},
          {RGBAQ, Rgba(128, 128, 128, 128)},
          {UV, Uv(0, 0)},
          {XYZ2, Xyz(0, 0)},
          {UV, Uv(512 * 16, 0)},
          {XYZ2, Xyz(kW * 16, 16)}});
    g.Send(gs);
    gs.flush();
    for (uint32_t x = 0; x < kW; ++x) {
      ASSERT_EQ(Px(gs, x, 0, gm::PSMCT32, 8) & 0x3FF, 512 * x / kW) << "column " << x;
    }
  }
}
