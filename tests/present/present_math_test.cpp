/*
 * Table-driven checks of the pure arithmetic behind presentation, run with no device. They cover
 * where the picture lands in a window, how a large source is halved, when nearest filtering is
 * used, how big a screenshot is, and how CRT styles and overrides turn into the byte layouts the
 * shaders read. Each case is compared field by field, so a change in rounding or clamping shows up
 * as a named case under SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "shell/present.h"

using namespace qvnpresent;

// x, y, w and h are the picture area and draw_x, draw_w the horizontal span actually drawn. In the
// widescreen cases, rect stays on the 4:3 area (241, 1437) whether or not the margin widens the
// drawn span.
struct PlaceCase {
  const char* what;
  PlaceIn in;
  int32_t x, y, w, h;
  int32_t draw_x, draw_w;
  float rect[4];
};

TEST(Placement, Table) {
  // When the integer factor falls below 1 it keeps the fit: 400/448 < 1, so the width is 400*4/3 =
  // 533 at (640-533)/2 = 53. For 16:9 in 1000x1000 the height is 1000*9/16 = 562, placed at y
  // (1000-562)/2 = 219.
  const PlaceCase cases[] = {
      {"4:3 in 1024x896 is limited by the width", {1024, 896, 448, "4:3"}, 0, 64, 1024, 768, 0, 1024, {0, 64, 1024, 768}},
      {"integer 1400x1000 with 448 lines", {1400, 1000, 448, "4:3", true}, 103, 52, 1194, 896, 103, 1194, {103, 52, 1194, 896}},
      {"integer factor below 1 keeps the fit", {640, 400, 448, "4:3", true}, 53, 0, 533, 400, 53, 533, {53, 0, 533, 400}},
      {"stretch fills the target", {800, 300, 448, "stretch", true}, 0, 0, 800, 300, 0, 800, {0, 0, 800, 300}},
      {"16:9 letterboxed", {1000, 1000, 448, "16:9"}, 0, 219, 1000, 562, 0, 1000, {0, 219, 1000, 562}},
      {"unknown aspect text is 4:3", {1024, 768, 448, "5:4"}, 0, 0, 1024, 768, 0, 1024, {0, 0, 1024, 768}},
      {"zero target is taken as 1x1", {0, 0, 448, "4:3"}, 0, 0, 1, 1, 0, 1, {0, 0, 1, 1}},
      // 2736:1536 in 1920x1080: w = 1080*2736/1536 = 1923 > 1920 -> h = 1077.
      {"widescreen without margin is pillarboxed", {1920, 1080, 448, "4:3", false, true, false},
       0, 1, 1920, 1077, 241, 1437, {241, 1, 1437, 1077}},
      {"widescreen with margin fills the width", {1920, 1080, 448, "4:3", false, true, true},
       0, 1, 1920, 1077, 0, 1920, {241, 1, 1437, 1077}},
      {"widescreen overrides stretch", {1920, 1080, 448, "stretch", false, true, true},
       0, 1, 1920, 1077, 0, 1920, {241, 1, 1437, 1077}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Placement p = Place(c.in);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.draw_x, c.draw_x);
    EXPECT_EQ(p.draw_w, c.draw_w);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(p.rect[i], c.rect[i]) << i;
  }
}

// A step is added only while both halved sides stay at or above the target. Examples: 4096x3584
// toward 1024x768 stops after 1024x896, because 448 < 768. 1024x896 toward 513 adds nothing,
// because 512 < 513. 3x3 halves to 1x1.
TEST(DownscaleChain, Table) {
  struct Case {
    uint32_t sw, sh;
    int32_t w, h;
    std::vector<Size> chain;
  } cases[] = {
      {4096, 3584, 1024, 768, {{2048, 1792}, {1024, 896}}},
      {512, 448, 1024, 768, {}},
      {1024, 896, 512, 448, {{512, 448}}},
      {1024, 896, 513, 448, {}},           // both directions must halve
      {4096, 448, 1024, 224, {{2048, 224}}},
      {3, 3, 1, 1, {{1, 1}}},
      {8, 8, 0, 0, {}},                    // an empty picture never loops
      {0xFFFFFFFF, 0xFFFFFFFF, 1, 1, {}},  // the longest chain: 31 halvings (filled in below)
  };
  // Fills the last case with 31 steps, 0x7FFFFFFF down to 1, each the previous value halved with
  // integer division.
  for (uint32_t v = 0xFFFFFFFF / 2; v >= 1; v /= 2) cases[std::size(cases) - 1].chain.push_back({v, v});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    const Chain got = DownscaleChain(c.sw, c.sh, c.w, c.h);
    // Only the first n entries of the step array count.
    EXPECT_EQ(std::vector<Size>(got.step, got.step + got.n), c.chain);
  }
}

TEST(Filter, NearestOnlyWhenNotShrinking) {
  // True only with the flag set and the first size at least the second on both axes. One short row
  // or column, or a clear flag, gives false.
  EXPECT_TRUE(UseNearest(true, 1024, 896, 512, 448));
  EXPECT_TRUE(UseNearest(true, 512, 448, 512, 448));
  EXPECT_FALSE(UseNearest(true, 511, 896, 512, 448));
  EXPECT_FALSE(UseNearest(true, 1024, 447, 512, 448));
  EXPECT_FALSE(UseNearest(false, 1024, 896, 512, 448));
}

TEST(ShotSize, Table) {
  struct Case {
    const char* what;
    ShotIn in;
    bool ok;
    Size size;
  } cases[] = {
      {"4:3 from 640x448", {640, 448, 0, 0, "4:3"}, true, {597, 448}},
      {"16:9 from 512x448", {512, 448, 0, 0, "16:9"}, true, {796, 448}},
      {"stretch keeps the source", {640, 448, 0, 0, "stretch"}, true, {640, 448}},
      {"stretch with widescreen keeps the source", {1368, 448, 0, 0, "stretch", false, true}, true, {1368, 448}},
      {"widescreen 2736:1536", {1368, 448, 0, 0, "4:3", false, true}, true, {798, 448}},
      {"requested size wins", {640, 448, 1920, 1080, "stretch"}, true, {1920, 1080}},
      {"one requested side zero derives", {640, 448, 1920, 0, "4:3"}, true, {597, 448}},
      {"width capped at the device limit", {512, 15000, 0, 0, "16:9", false, false, 16384}, true, {16384, 15000}},
      {"integer cap keeps whole multiples", {512, 6000, 0, 0, "16:9", true, false, 16384}, true, {10666, 6000}},
      {"height beyond the device fails", {512, 20000, 0, 0, "4:3", false, false, 16384}, false, {}},
      {"requested side beyond the device fails", {512, 448, 70000, 448, "4:3"}, false, {}},
      {"no source height fails", {512, 0, 0, 0, "4:3"}, false, {}},
      {"huge base computed without overflow", {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, "16:9"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at {1, 1}. Failing cases expect a zero Size, so ShotSize must overwrite the output on
    // failure too.
    Size s{1, 1};
    EXPECT_EQ(ShotSize(c.in, &s), c.ok);
    // Worked sizes: 448*4/3 = 597, 448*16/9 = 796 and 448*2736/1536 = 798. Capping: 15000*16/9 is
    // above 16384, so the width is clamped, while 6000*16/9 = 10666 fits.
    EXPECT_EQ(s, c.size);
  }
}

// Override fields are scanlines, mask, halation, bloom and curvature. -1 keeps the style's value
// and other values are percents: mask 100 becomes 1.0, and curvature 40 becomes 0.1 through a
// factor of 0.0025. Unknown or differently cased names fall back to scanlines.
TEST(Crt, StyleAndOverrideTable) {
  struct Case {
    const char* name;
    CrtOverrides o;
    CrtStyle want;
  } cases[] = {
      {"scanlines", {}, {0.55f, 0, 0, 0.10f, 0, 0.35f, 0}},
      {"trinitron", {}, {0.5f, 0.4f, 0.15f, 0.15f, 0.03f, 0.6f, 1}},
      {"consumer", {}, {0.35f, 0.4f, 0.25f, 0.25f, 0.06f, 1.1f, 2}},
      {"shadow", {}, {0.4f, 0.5f, 0.2f, 0.2f, 0.08f, 0.8f, 3}},
      {"pvm", {}, {0.75f, 0.3f, 0.05f, 0.05f, 0, 0.3f, 4}},
      {"Trinitron", {}, {0.55f, 0, 0, 0.10f, 0, 0.35f, 0}},  // exact texts only
      {"pvm", {0, 100, 50, 20, 40}, {0, 1.0f, 0.5f, 0.2f, 0.1f, 0.3f, 4}},
      {"shadow", {-1, 0, -1, -1, 0}, {0.4f, 0, 0.2f, 0.2f, 0, 0.8f, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrtStyle s = ApplyOverrides(CrtStyleFor(c.name), c.o);
    EXPECT_FLOAT_EQ(s.scanlines, c.want.scanlines);
    EXPECT_FLOAT_EQ(s.mask, c.want.mask);
    EXPECT_FLOAT_EQ(s.halation, c.want.halation);
    EXPECT_FLOAT_EQ(s.bloom, c.want.bloom);
    EXPECT_FLOAT_EQ(s.curvature, c.want.curvature);
    EXPECT_FLOAT_EQ(s.param, c.want.param);
    EXPECT_EQ(s.index, c.want.index);
  }
  // Only the empty text and the exact lowercase "off" turn the effect off.
  EXPECT_FALSE(CrtWanted(""));
  EXPECT_FALSE(CrtWanted("off"));
  EXPECT_TRUE(CrtWanted("Off"));
  EXPECT_TRUE(CrtWanted("anything"));
}

TEST(Crt, PushBlock) {
  struct Case {
    int strength;
    float pushed;
  } cases[] = {{150, 1.0f}, {-5, 0.0f}, {40, 0.4f}};
  for (const Case& c : cases) {
    CrtPush p = MakeCrtPush(CrtStyleFor("consumer"), 448, 512, 1024, 768, c.strength, true);
    EXPECT_FLOAT_EQ(p.strength, c.pushed) << c.strength;
  }
  CrtPush p = MakeCrtPush(CrtStyleFor("consumer"), 448, 597, 1024, 768, 100, true);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  auto f = [&](int off) {
    float v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  auto i = [&](int off) {
    int32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  // Byte offsets that the shader block depends on: lines, columns and view size as floats at 0 to
  // 12, scanlines at 16, curvature at 32, param at 36, strength at 40, then the style index and
  // the interlace flag as int32 at 44 and 48.
  EXPECT_EQ(f(0), 448.0f);
  EXPECT_EQ(f(4), 597.0f);
  EXPECT_EQ(f(8), 1024.0f);
  EXPECT_EQ(f(12), 768.0f);
  EXPECT_FLOAT_EQ(f(16), 0.35f);
  EXPECT_FLOAT_EQ(f(32), 0.06f);
  EXPECT_FLOAT_EQ(f(36), 1.1f);
  EXPECT_FLOAT_EQ(f(40), 1.0f);
  EXPECT_EQ(i(44), 2);
  EXPECT_EQ(i(48), 1);
  EXPECT_EQ(ApplyOverrides(CrtStyleFor("pvm"), {-1, -1, -1, -1, 40}).curvature, 40 * 0.0025f);
  // Columns are scaled by lines over height: 1368*448/896 = 684. The result never falls below 1,
  // even when 1*1/4096 rounds to 0.
  EXPECT_EQ(CrtCols(640, 448, 448), 640);
  EXPECT_EQ(CrtCols(1368, 896, 448), 684);
  EXPECT_EQ(CrtCols(1, 4096, 1), 1);
}

// The passes' block: the beam-row image holds every beam row a pixel of the tube reads
// (rows floor(y) and floor(y) + 1 of y = t * beam lines - 0.5 for t in 0..1, one texel row
// further down), the beam's taps weigh as the Gaussian of the style's width and sum to 1,
// and the glow image has half the source's resolution.
TEST(Crt, PassBlock) {
  struct Case {
    int lines;
    bool interlace;
  } cases[] = {{448, false}, {448, true}, {447, true}, {224, false}, {1, false}, {1, true}, {3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << (c.interlace ? " interlaced" : ""));
    CrtPush push = MakeCrtPush(CrtStyleFor("trinitron"), c.lines, 512, 1024, 768, 100, c.interlace);
    const CrtPassPush pp = MakeCrtPassPush(push);
    EXPECT_EQ(pp.rows, static_cast<float>(CrtBeamRows(push.lines, c.interlace)));
    const double beam = c.interlace ? c.lines * 0.5 : c.lines;
    int lowest = 1 << 30, highest = -1;
    // Samples t at 4097 points. r+1 and r+2 are the two rows read, moved one texel row down, and
    // they must span exactly rows 0 to rows-1.
    for (int k = 0; k <= 4096; ++k) {
      const double r = std::floor(k / 4096.0 * beam - 0.5);
      lowest = std::min(lowest, static_cast<int>(r) + 1);
      highest = std::max(highest, static_cast<int>(r) + 2);
    }
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest + 1, static_cast<int>(pp.rows));  // no row too few, none to spare
  }
  for (const char* style : {"scanlines", "consumer", "pvm"}) {
    const CrtPush push = MakeCrtPush(CrtStyleFor(style), 448, 512, 1024, 768, 100, true);
    const CrtPassPush pp = MakeCrtPassPush(push);
    // Width floored at 0.05 before the taps are compared.
    const double sigma = std::max(static_cast<double>(push.param), 0.05);
    // Taps are symmetric around the centre, so the centre tap plus twice each side tap must sum to
    // 1.
    EXPECT_NEAR(pp.w[0] + 2 * (pp.w[1] + pp.w[2] + pp.w[3]), 1.0, 1e-6) << style;
    // Tap i sits i/2 apart from the centre, hence 0.25*i*i in the exponent.
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(pp.w[i] / pp.w[0], std::exp(-0.25 * i * i / (2 * sigma * sigma)), 1e-6);
  }
  const CrtPassPush odd = MakeCrtPassPush(MakeCrtPush(CrtStyleFor("pvm"), 447, 597, 10, 10, 100, false));
  // Halves round up: (597+1)/2 = 299 and (447+1)/2 = 224, and a 1x1 source keeps a 1x1 glow.
  EXPECT_EQ(odd.glow_w, 299.0f);
  EXPECT_EQ(odd.glow_h, 224.0f);
  EXPECT_EQ(CrtGlowSize(1, 1), (Size{1, 1}));
}

TEST(NativeCrop, Table) {
  // Worked crops: at scale 2, origin 448 becomes y 896 and width 1024. An origin of (8, 4) with
  // scale 0, taken as 1, leaves 512-8 = 504 by 448-4 = 444. An origin at or past the image edge
  // fails.
  struct Case {
    const char* what;
    uint32_t scan_w, scan_h, lw, lh, dbx, dby, margin, scale;
    bool ok;
    Crop want;
  } cases[] = {
      {"whole frame at 1x", 512, 448, 512, 448, 0, 0, 0, 1, true, {0, 0, 512, 448, 448}},
      {"second buffer at 2x", 512, 448, 512, 896, 0, 448, 0, 2, true, {0, 896, 1024, 896, 448}},
      {"widescreen margins", 512, 448, 684, 448, 0, 0, 86, 1, true, {0, 0, 684, 448, 448}},
      {"scan-out wider than the image", 640, 448, 512, 448, 0, 0, 0, 1, true, {0, 0, 512, 448, 448}},
      {"origin beyond the image", 512, 448, 512, 448, 600, 0, 0, 4, false, {}},
      {"origin beyond the image height", 512, 448, 512, 448, 0, 2000, 0, 1, false, {}},
      {"origin at the edge", 512, 448, 512, 448, 512, 0, 0, 1, false, {}},
      {"scale 0 taken as 1", 512, 448, 512, 448, 8, 4, 0, 0, true, {8, 4, 504, 444, 444}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crop got;
    EXPECT_EQ(NativeCrop(c.scan_w, c.scan_h, c.lw, c.lh, c.dbx, c.dby, c.margin, c.scale, &got), c.ok);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
    EXPECT_EQ(got.lines, c.want.lines);
  }
}
