// The batch intake's pure pieces: payload sizes, the ADC rewrite, the camera inverse, the
// debug-shot list and the shot window; the composite's list of tiles near owned pixels and
// the device's pace for composites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gsmem/mirror.h"
#include "native/intake.h"
#include "native/live.h"

namespace {

using qvnnative::AdcList;
using qvnnative::AdcWords;
using qvnnative::Invert4;
using qvnnative::NearShot;
using qvnnative::ParseShots;
using qvnnative::StripBytes;
using qvnnative::StripBytesAdc;

TEST(NativeSizes, StripPayloadsIn64Bits) {
  EXPECT_EQ(StripBytes(4), 368u);
  EXPECT_EQ(StripBytesAdc(4), 372u);
  // In 32 bits these wrap to 208 and 176 bytes and would pass with that little payload.
  EXPECT_GT(StripBytes(0x05555556u), 208u);
  EXPECT_EQ(StripBytes(0x05555556u), 176ull + 48ull * 0x05555556ull);
  EXPECT_GT(StripBytes(0xFFFFFFFFu), 176u);
  EXPECT_EQ(StripBytesAdc(0xFFFFFFFFu), 176ull + 48ull * 0xFFFFFFFFull + 4ull * 0x8000000ull);
}

TEST(NativeSizes, AdcWordsPerCount) {
  const struct { uint32_t count; uint64_t words; } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {65, 3}};
  for (const auto& c : cases) EXPECT_EQ(AdcWords(c.count), c.words) << c.count;
}

std::vector<GpuNativeVertex> Numbered(int n) {
  std::vector<GpuNativeVertex> v(n);
  for (int i = 0; i < n; ++i) v[i].pos[0] = static_cast<float>(i);
  return v;
}

std::vector<int> Order(const std::vector<GpuNativeVertex>& v) {
  std::vector<int> r;
  for (const auto& x : v) r.push_back(static_cast<int>(x.pos[0]));
  return r;
}

TEST(NativeAdc, BitsRewriteTheStripAsAList) {
  const auto strip = Numbered(6);
  std::vector<GpuNativeVertex> out;
  uint32_t adc = (1u << 3) | (1u << 5);
  ASSERT_TRUE(AdcList(strip, &adc, &out));
  EXPECT_EQ(Order(out), (std::vector<int>{0, 1, 2, 2, 3, 4}));

  // Bits 0 and 1 start no triangle anyway: the strip stays.
  adc = 3;
  out.clear();
  EXPECT_FALSE(AdcList(strip, &adc, &out));
  EXPECT_TRUE(out.empty());

  // A bit in the second word: vertex 33 of 40.
  const auto long_strip = Numbered(40);
  uint32_t two[2] = {0, 1u << 1};
  ASSERT_TRUE(AdcList(long_strip, two, &out));
  EXPECT_EQ(out.size(), 3u * 37);
  for (size_t t = 0; t < out.size() / 3; ++t) EXPECT_NE(static_cast<int>(out[t * 3 + 2].pos[0]), 33);
}

void ExpectMatrix(const float* got, const float* want) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "entry " << i;
}

TEST(NativeCamera, InverseByGaussJordan) {
  const float m[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 1, 2, 3, 1};
  const float want[16] = {0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 0.125f, 0, -0.5f, -0.5f, -0.375f, 1};
  float inv[16];
  ASSERT_TRUE(Invert4(m, inv));
  ExpectMatrix(inv, want);

  // A zero on the diagonal needs a row swap: a permutation is its own transpose's inverse.
  const float p[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 4, 0};
  const float pinv[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0.25f, 0, 0, 0.5f, 0};
  ASSERT_TRUE(Invert4(p, inv));
  ExpectMatrix(inv, pinv);
}

TEST(NativeCamera, SingularAndNonFiniteAreRefused) {
  float inv[16] = {};
  const float zero[16] = {};
  EXPECT_FALSE(Invert4(zero, inv));
  const float rank3[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(Invert4(rank3, inv));
  float nan[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Invert4(nan, inv));
  float inf[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  inf[12] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(Invert4(inf, inv));
  const float small[16] = {1e-21f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(Invert4(small, inv));
  for (float f : inv) EXPECT_EQ(f, 0.0f);  // untouched
}

TEST(NativeShots, ListParsing) {
  const struct { const char* text; std::set<uint32_t> want; } cases[] = {
      {"100,200;300", {100, 200, 300}},
      {"100,x,300", {100}},
      {"0x10 020", {16}},
      {"5,5,0b11", {3, 5}},
      {"", {}},
      {"x", {}},
      {"7", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseShots(c.text), c.want) << c.text;
}

TEST(NativeShots, NearOnlyJustBeforeAShot) {
  const std::set<uint32_t> shots = {100};
  EXPECT_FALSE(NearShot(false, shots, 96));
  EXPECT_TRUE(NearShot(false, shots, 97));
  EXPECT_TRUE(NearShot(false, shots, 99));
  EXPECT_FALSE(NearShot(false, shots, 100));
  EXPECT_TRUE(NearShot(true, shots, 0));
  EXPECT_TRUE(NearShot(false, {0xFFFFFFFFu}, 0xFFFFFFFDu));  // no wrap at the top
  EXPECT_FALSE(NearShot(false, {}, 5));
}

}  // namespace

namespace {

// The PRIM (and so the context) a batch draws with, as the snapshot and the effects layer
// both take it: the tag's PRIM when PRE is set, else the register; PRMODECONT clear takes
// the attribute bits from PRMODE.
TEST(NativePrim, TagRegisterAndPrmode) {
  uint64_t* r = qvnnative::Regs();
  auto tag = [](bool pre, uint64_t prim, uint32_t out[4]) {
    const uint64_t lo = uint64_t{1} | uint64_t{pre} << 46 | (prim & 0x7FF) << 47;
    out[0] = static_cast<uint32_t>(lo);
    out[1] = static_cast<uint32_t>(lo >> 32);
    out[2] = out[3] = 0;
  };
  const struct {
    bool pre;
    uint64_t tag_prim, reg_prim, prmodecont, prmode, want;
  } cases[] = {
      {true, 0x214, 0x003, 1, 0x000, 0x214},   // the tag's, context 2
      {false, 0x214, 0x203, 1, 0x000, 0x203},  // the register's
      {true, 0x204, 0x003, 0, 0x010, 0x014},   // PRMODE's attributes, context bit included
      {false, 0x000, 0x206, 0, 0x258, 0x25E},
  };
  for (const auto& c : cases) {
    r[0x00] = c.reg_prim;
    r[0x1A] = c.prmodecont;
    r[0x1B] = c.prmode;
    uint32_t t[4];
    tag(c.pre, c.tag_prim, t);
    EXPECT_EQ(qvnnative::BatchPrim(t), c.want) << std::hex << c.tag_prim << " " << c.reg_prim;
  }
}

// Whether a composite may start once the last is done: a device of its own at once; a
// device that shares the processor after idling as long as the least of the recent
// composites took there (a first one slowed by program builds does not hold up the next).
TEST(NativePace, IdleAsLongAsTheLeastRecentComposite) {
  struct Case {
    const char* what;
    bool shares;
    double idle;
    std::vector<double> recent;
    bool allows;
  } cases[] = {
      {"nothing measured yet", true, 0, {}, true},
      {"one measured: the first may have met program builds", true, 0, {4000}, true},
      {"a device of its own, a long composite", false, 0, {250}, true},
      {"idle less than the composites took", true, 29.9, {30, 31}, false},
      {"idle as long as the least took", true, 30, {31, 30}, true},
      {"the least of the recent ones", true, 40, {4000, 150, 40, 90}, true},
      {"all recent ones longer", true, 39, {4000, 150, 40, 90}, false},
      {"only the last four count", true, 50, {150, 90, 60, 70, 10}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvnnative::PaceAllows(c.shares, c.idle, c.recent.data(), static_cast<uint32_t>(c.recent.size())),
              c.allows)
        << c.what;
  }
}

}  // namespace
