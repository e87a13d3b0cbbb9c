// The debug shots' arithmetic: the CPU composite must make the composite pass's choices,
// the difference buckets and paintings, box downsampling, the live-image measuring rule
// and the list parsing.
#include "native/intake.h"
#include "native/shot_math.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace qvnnative;

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 0x80) { return r | g << 8 | b << 16 | a << 24; }

// One GS pixel under a target at scale s (region 1 x 1, no margin unless given).
struct Scene {
  uint32_t w = 1, h = 1, m = 0, s = 1;
  std::vector<uint32_t> gs, gsd, owner, nat, nat1;
  std::vector<float> natd, nat1d;
  CompInput In(int thr = 12, bool with_owner = false) {
    CompInput in;
    in.width = w;
    in.height = h;
    in.margin = m;
    in.scale = s;
    in.gs_colour = gs.data();
    in.gs_depth = gsd.data();
    in.owner = with_owner ? owner.data() : nullptr;
    in.native = nat.data();
    in.native_depth = natd.data();
    in.native1x = nat1.data();
    in.native1x_depth = nat1d.data();
    in.depth_factor = 1.0f;
    in.threshold = thr;
    return in;
  }
  // Every GS pixel g/gd; every native sample n/nd, at 1x too.
  static Scene Flat(uint32_t s, uint32_t g, uint32_t gd, uint32_t n, float nd, uint32_t n1, float n1d) {
    Scene sc;
    sc.s = s;
    sc.gs = {g};
    sc.gsd = {gd};
    sc.owner = {0};
    sc.nat.assign(s * s, n);
    sc.natd.assign(s * s, nd);
    sc.nat1 = {n1};
    sc.nat1d = {n1d};
    return sc;
  }
};

TEST(ShotComposite, FollowsTheCompositePassRule) {
  const uint32_t gs = Rgb(100, 100, 100, 0x40);
  const uint32_t native = Rgb(10, 200, 30, 0x11);
  struct Case {
    const char* what;
    int thr;
    uint32_t gd;
    float nd;
    uint32_t n1;  // 1x native colour
    float n1d;
    int plane;  // 0 none, 1 present and clear, 2 set
    bool takes;
  } cases[] = {
      {"1x difference 12 at threshold 12", 12, 1000, 1000, Rgb(112, 100, 100), 1000, 0, true},
      {"1x difference 13", 12, 1000, 1000, Rgb(100, 87, 100), 1000, 0, false},
      {"threshold 0, difference 1", 0, 1000, 1000, Rgb(100, 101, 100), 1000, 0, false},
      {"threshold 0, same colour", 0, 1000, 1000, gs, 1000, 0, true},
      {"depth within 0.0002 of the GS", 12, 1000000, 999850, gs, 1, 0, true},
      {"depth beyond 0.0002 of the GS", 12, 1000000, 999750, gs, 1, 0, false},
      {"small depths allow 64", 12, 1000, 937, gs, 1, 0, true},
      {"small depths allow 64, not 65", 12, 1000, 935, gs, 1, 0, false},
      {"native not drawn", 12, 0, 0, gs, 1, 0, false},
      {"1x native depth 0", 12, 0, 5, gs, 0, 0, false},
      {"plane set, colour far off", 12, 1000000, 5, Rgb(0, 0, 0), 0, 2, true},
      {"plane set, native farther", 12, 1000000, 1, Rgb(0, 0, 0), 1, 2, true},
      {"plane clear, colour and depth fine", 12, 1000, 1000, gs, 1000, 1, false},
  };
  for (uint32_t s : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(s));
      Scene sc = Scene::Flat(s, gs, c.gd, native, c.nd, c.n1, c.n1d);
      sc.owner[0] = c.plane == 2 ? 1 : 0;
      std::vector<uint32_t> out;
      CompStats st;
      CpuComposite(sc.In(c.thr, c.plane != 0), out, &st);
      ASSERT_EQ(out.size(), size_t{s} * s);
      for (uint32_t o : out) EXPECT_EQ(o, c.takes ? (native & 0xFFFFFF) | (gs & kOpaque) : gs);
      EXPECT_EQ(st.covered, c.nd > 0 ? s * s : 0u);
      EXPECT_EQ(st.taken, c.takes ? s * s : 0u);
    }
  }
}

TEST(ShotComposite, PlaneNeighboursAndFillFromUnownedPixels) {
  // 5 x 1 region at scale 1, plane set on pixels 1 and 2.
  Scene sc;
  sc.w = 5;
  sc.gs = {Rgb(1, 1, 1), Rgb(2, 2, 2), Rgb(3, 3, 3), Rgb(4, 4, 4), Rgb(5, 5, 5)};
  sc.gsd = {1000, 1000, 1000, 1000, 1000};
  sc.owner = {0, 1, 1, 0, 0};
  const uint32_t n = Rgb(200, 0, 0);
  sc.nat = {n, 0, 0, n, n};
  sc.natd = {1000, 0, 0, 1000, 500};  // 3 passes the depth test, 4 does not
  sc.nat1 = sc.nat;
  sc.nat1d = sc.natd;
  std::vector<uint32_t> out;
  CpuComposite(sc.In(12, true), out, nullptr);
  EXPECT_EQ(out[0], (n & 0xFFFFFF) | (sc.gs[0] & kOpaque));  // next to an owned pixel, passes
  EXPECT_EQ(out[1], sc.gs[0]);  // owned, native empty: the nearest unowned pixel is 0
  EXPECT_EQ(out[2], sc.gs[3]);  // nearest unowned: 3
  EXPECT_EQ(out[3], (n & 0xFFFFFF) | (sc.gs[3] & kOpaque));
  EXPECT_EQ(out[4], sc.gs[4]);  // no owned neighbour, and no plane of its own

  // Ties go to the first found (dy, then dx, from -2): pixel 1 of 0,1,2 with 1 owned.
  Scene t;
  t.w = 3;
  t.gs = {Rgb(1, 1, 1), Rgb(2, 2, 2), Rgb(3, 3, 3)};
  t.gsd = {0, 0, 0};
  t.owner = {0, 1, 0};
  t.nat = {0, 0, 0};
  t.natd = {0, 0, 0};
  t.nat1 = t.nat;
  t.nat1d = t.natd;
  CpuComposite(t.In(12, true), out, nullptr);
  EXPECT_EQ(out[1], t.gs[0]);
  // At scale 2 the sample nearest the right neighbour's centre takes the right one.
  t.s = 2;
  t.nat.assign(6 * 2, 0);
  t.natd.assign(6 * 2, 0);
  CpuComposite(t.In(12, true), out, nullptr);
  EXPECT_EQ(out[2], t.gs[0]);
  EXPECT_EQ(out[3], t.gs[2]);
  // All owned within two: the GS colour itself.
  t.s = 1;
  t.owner = {1, 1, 1};
  t.nat.assign(3, 0);
  t.natd.assign(3, 0);
  CpuComposite(t.In(12, true), out, nullptr);
  EXPECT_EQ(out[1], t.gs[1]);
}

TEST(ShotComposite, MarginsShowNativeOrBlack) {
  Scene sc;
  sc.w = 2;
  sc.m = 1;
  sc.gs = {Rgb(9, 9, 9, 0x11), Rgb(9, 9, 9, 0x22)};
  sc.gsd = {0, 0};
  const uint32_t n = Rgb(50, 60, 70, 0x99);
  sc.nat = {n, n, n, 0};
  sc.natd = {1, 1, 1, 0};
  sc.nat1 = {n, n, n, 0};
  sc.nat1d = {1, 1, 1, 0};
  std::vector<uint32_t> out;
  CompStats st;
  CpuComposite(sc.In(255), out, &st);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (n & 0xFFFFFF) | 0x11000000u);
  EXPECT_EQ(out[3], 0x22000000u);
  EXPECT_EQ(st.covered, 3u);
  EXPECT_EQ(st.taken, 3u);
}

TEST(ShotDiff, PaintingAndBuckets) {
  EXPECT_EQ(DiffPaint(0), Rgb(0, 64, 0, 255));
  EXPECT_EQ(DiffPaint(3), Rgb(24, 24, 24, 255));
  EXPECT_EQ(DiffPaint(32), Rgb(255, 255, 255, 255));
  EXPECT_EQ(DiffPaint(200), Rgb(255, 255, 255, 255));
  EXPECT_EQ(Quarter(Rgb(255, 8, 3, 0x80)), Rgb(63, 2, 0, 255));
  EXPECT_EQ(ColourDiff(Rgb(10, 20, 30, 0), Rgb(13, 11, 30, 255)), 9u);
  DiffBuckets b;
  for (uint32_t d : {0u, 2u, 3u, 8u, 9u, 1u, 255u}) b.Add(d);
  EXPECT_EQ(b.exact, 1u);
  EXPECT_EQ(b.le2, 2u);
  EXPECT_EQ(b.le8, 2u);
  EXPECT_EQ(b.gt8, 2u);

  // Region 3 x 1 with a margin of 1: covered exact, covered off by 3 on another surface,
  // uncovered.
  const std::vector<uint32_t> gs = {Rgb(10, 10, 10), Rgb(20, 20, 20), Rgb(40, 80, 120)};
  const std::vector<uint32_t> gsd = {1000, 5000, 7};
  const std::vector<uint32_t> nat = {0, Rgb(10, 10, 10), Rgb(23, 20, 20), 0, 0};
  const std::vector<float> natd = {0, 1000, 1000, 0, 0};
  const std::vector<uint32_t> comp = {0, Rgb(10, 10, 10), Rgb(20, 20, 20), Rgb(40, 80, 130), 0};
  std::vector<uint32_t> paint;
  DiffResult r = Diff1x(3, 1, 1, gs.data(), gsd.data(), comp.data(), nat.data(), natd.data(), 1.0f, paint);
  EXPECT_EQ(r.whole.exact, 2u);
  EXPECT_EQ(r.whole.gt8, 1u);
  EXPECT_EQ(r.covered.exact, 1u);
  EXPECT_EQ(r.covered.le8, 1u);
  EXPECT_EQ(r.surface.exact, 1u);
  EXPECT_EQ(r.surface.le8, 0u);
  ASSERT_EQ(paint.size(), 3u);
  EXPECT_EQ(paint[0], DiffPaint(0));
  EXPECT_EQ(paint[1], DiffPaint(3));
  EXPECT_EQ(paint[2], Rgb(10, 20, 30, 255));
}

TEST(ShotDiff, OwnershipPicture) {
  const std::vector<uint32_t> gs = {Rgb(40, 80, 120), Rgb(255, 255, 255), Rgb(7, 7, 7)};
  const std::vector<uint32_t> owner = {0, 0, 0x10};
  std::vector<uint32_t> out;
  OwnerPaint(gs.data(), owner.data(), 3, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{Rgb(10, 20, 30, 255), Rgb(63, 63, 63, 255), 0xFFFFFFFFu}));
  EXPECT_EQ(OwnedCount(owner.data(), 3), 1u);
}

TEST(ShotBox, RoundsToNearest) {
  // 0,1,2,3 average 1.5 and round to 2; the second pixel starts at sample x 2.
  const std::vector<uint32_t> src = {Rgb(0, 4, 0), Rgb(1, 4, 0), Rgb(9, 9, 9), Rgb(9, 9, 9),
                                     Rgb(2, 4, 0), Rgb(3, 5, 255), Rgb(9, 9, 9), Rgb(7, 9, 9)};
  std::vector<uint32_t> out;
  BoxDown(src.data(), 4, 2, 0, 2, 1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Rgb(2, 4, 64, 255));
  EXPECT_EQ(out[1], Rgb(9, 9, 9, 255));  // (9+9+9+7+2)/4 = 9
  BoxDown(src.data(), 4, 2, 2, 1, 1, out);
  EXPECT_EQ(out[0], Rgb(9, 9, 9, 255));
  BoxDown(src.data(), 4, 1, 1, 2, 2, out);
  EXPECT_EQ(out[2], Rgb(3, 5, 255, 255));
}

TEST(ShotLive, ComparesOnlyThePictureOfTheRegion) {
  LivePlan p = PlanLive(1368, 896, 512, 448, 86, 2);
  EXPECT_TRUE(p.measures);
  EXPECT_TRUE(p.wide);
  EXPECT_EQ(p.w1, 684u);
  EXPECT_EQ(p.m, 86u);
  EXPECT_EQ(p.x0, 172u);
  p = PlanLive(1024, 896, 512, 448, 0, 2);
  EXPECT_TRUE(p.measures);
  EXPECT_FALSE(p.wide);
  EXPECT_EQ(p.x0, 0u);
  // A held composite of another scale, margin or height is not compared.
  EXPECT_FALSE(PlanLive(1368, 896, 512, 448, 86, 3).measures);
  EXPECT_FALSE(PlanLive(1368, 896, 512, 448, 0, 2).measures);
  EXPECT_FALSE(PlanLive(1024, 896, 512, 448, 86, 2).measures);
  EXPECT_FALSE(PlanLive(1024, 890, 512, 448, 0, 2).measures);
  EXPECT_FALSE(PlanLive(1024, 896, 512, 448, 0, 0).measures);
}

TEST(ShotLists, ParseWithCaps) {
  struct Case {
    const char* text;
    std::set<uint32_t> want;
  } cases[] = {
      {"100,0x200;300", {100, 300, 512}},
      {"100,100", {100}},
      {"010 7", {7, 8}},
      {"", {}},
      {"5,x,6", {5}},
      {"4294967296,3", {3}},
      {"-4,9", {}},
  };
  for (const Case& c : cases) {
    size_t ignored = 99;
    EXPECT_EQ(ParseShots(c.text, &ignored), c.want) << c.text;
    EXPECT_EQ(ignored, 0u);
  }
  EXPECT_TRUE(ParseShots(nullptr, nullptr).empty());
  std::string many;
  for (int i = 100; i > 0; --i) many += std::to_string(i) + ",";
  size_t ignored = 0;
  const std::set<uint32_t> got = ParseShots(many.c_str(), &ignored);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(ignored, 36u);
  EXPECT_EQ(*got.begin(), 37u);  // the first 64 of the text: 100 down to 37
  EXPECT_EQ(*got.rbegin(), 100u);

  EXPECT_EQ(ParseDumpTex("0x2000a0,2000A0;1234", nullptr), (std::vector<uint64_t>{0x2000a0, 0x1234}));
  std::string tex;
  for (int i = 0; i < 40; ++i) tex += std::to_string(i + 1) + " ";
  std::vector<uint64_t> t = ParseDumpTex(tex.c_str(), &ignored);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(ignored, 8u);
  EXPECT_EQ(t[9], 0x10u);
}

}  // namespace
