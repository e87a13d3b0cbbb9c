#include "gsmem/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gif_stream.h"

using namespace ps2host::gs;
using gsmem_test::PackPixels;
using gsmem_test::Stream;

namespace {

void Send(const Stream& s, uint32_t path = 1) {
  qvnnative::Track(path, s.b.data(), static_cast<uint32_t>(s.b.size()));
}

uint32_t ModeMask(uint32_t psm) {
  switch (psm) {
    case PSMCT32: case PSMZ32: return 0xFFFFFFFF;
    case PSMCT24: case PSMZ24: return 0xFFFFFF;
    case PSMT8: case PSMT8H: return 0xFF;
    case PSMT4: case PSMT4HL: case PSMT4HH: return 0xF;
    default: return 0xFFFF;
  }
}

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override { qvnnative::TrackRestart(); }
};

// Uploads through IMAGE data land where per-pixel writes put them, however the stream is cut.
TEST_F(Mirror, UploadRoundTrip) {
  struct Case {
    uint32_t psm, bp, bw, x, y, w, h;
  };
  const Case cases[] = {
      {PSMCT32, 0x200, 4, 3, 5, 70, 9},    {PSMCT24, 0x300, 2, 1, 2, 5, 7},  // 15-byte rows
      {PSMCT16, 0x400, 3, 7, 0, 33, 5},    {PSMCT16S, 0x480, 1, 0, 3, 17, 3},
      {PSMT8, 0x500, 2, 9, 4, 50, 6},      {PSMT4, 0x600, 2, 1, 1, 37, 5},
      {PSMT8H, 0x700, 1, 2, 2, 9, 9},      {PSMT4HL, 0x700, 1, 2, 2, 11, 3},
      {PSMT4HH, 0x700, 1, 2, 2, 13, 3},    {PSMZ32, 0x800, 1, 0, 0, 16, 4},
      {PSMZ24, 0x900, 1, 5, 0, 7, 3},      {PSMZ16, 0xA00, 1, 0, 0, 40, 2},
      {PSMZ16S, 0xB00, 1, 3, 3, 20, 2},    {PSMCT32, 0xC00, 2, 2040, 10, 16, 3},  // crosses x = 2048
      {PSMCT32, 0xD00, 1, 0, 0, 3000, 2},  {PSMCT24, 0x1000, 1, 2000, 0, 100, 1},
      {PSMT4, 0x3FF0, 1, 0, 0, 64, 64},    // base near the top of memory
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    for (int mode = 0; mode < 3; ++mode) {
      std::vector<uint32_t> v(c.w * c.h);
      for (auto& p : v) p = rng();
      Stream s;
      s.StartUpload(c.psm, c.bp, c.bw, c.x, c.y, c.w, c.h);
      s.Image(PackPixels(c.psm, v), mode == 2 ? 3 : 0x7FFF);
      if (mode == 0) {
        Send(s);
      } else {
        // Cut into random packets; mode 2 also offers IMAGE runs through the run hook.
        size_t at = 0;
        qvnnative::PathParse* path = qvnnative::TrackPath(1);
        while (at < s.qwords()) {
          size_t n = std::min<size_t>(s.qwords() - at, 1 + rng() % 7);
          if (mode == 2 && n >= 2 && qvnnative::TrackImage(path, &s.b[at * 16], static_cast<uint32_t>(n)) == n) {
            at += n;
            continue;
          }
          qvnnative::Track(1, &s.b[at * 16], static_cast<uint32_t>(n * 16));
          at += n;
        }
      }
      EXPECT_FALSE(qvnnative::XferOpen());
      Memory want = qvnnative::MirrorMemory();
      for (uint32_t i = 0; i < v.size(); ++i)
        want.Write(c.bp, c.bw, (c.x + i % c.w) & 2047, (c.y + i / c.w) & 2047, c.psm, v[i]);
      const uint8_t* got = qvnnative::MirrorData();
      ASSERT_EQ(std::memcmp(got, want.data(), Memory::size()), 0) << "psm " << c.psm << " mode " << mode;
      // Spot check through the addressing directly.
      const uint32_t last = static_cast<uint32_t>(v.size() - 1);
      if (c.w <= 2048 && c.x + c.w <= 2048) {
        EXPECT_EQ(qvnnative::MirrorMemory().Read(c.bp, c.bw, c.x + last % c.w, c.y + last / c.w, c.psm),
                  v[last] & ModeMask(c.psm));
      }
    }
  }
}

TEST_F(Mirror, RegisterParsing) {
  uint64_t* reg = qvnnative::Regs();
  {  // PRE honoured for PACKED only.
    Stream s;
    s.Tag(0, qvngif::kPacked, 1, 0x6, true, false, 0x155);
    Send(s);
    EXPECT_EQ(reg[0], 0x155u);
    Stream r;
    r.Tag(0, qvngif::kReglist, 1, 0x6, true, false, 0x0AA);
    Send(r);
    EXPECT_EQ(reg[0], 0x155u);
  }
  {  // PACKED PRIM keeps 11 bits; CLAMP stored; RGBAQ/XYZ2 ignored; NREG 0 means 16.
    Stream s;
    s.Tag(1, qvngif::kPacked, 0, 0x8000000000000510ull);  // d0 0 (PRIM), d1 1, d2 5, d3 0 ... d15 8
    for (uint64_t i = 0; i < 16; ++i) s.Q(0xFFFFF000 + i, 0);
    Send(s);
    EXPECT_EQ(reg[0x00], 0x7FFu & (0xFFFFF000 + 14));  // the last PRIM descriptor (index 14)
    EXPECT_EQ(reg[0x08], 0xFFFFF000u + 15);
    EXPECT_NE(reg[0x01], 0xFFFFF001u);
  }
  {  // NLOOP 0 then a tag; a REGLIST with an odd count leaves the padding unapplied.
    reg[0x09] = 0x1234;
    Stream s;
    s.Tag(0, qvngif::kReglist, 2, 0x98);
    s.Tag(3, qvngif::kReglist, 1, 0x8);
    s.Q(1, 2);
    s.Q(3, 0xBAD);
    s.Tag(1, qvngif::kReglist, 1, 0x9);  // then the next tag is read as a tag
    s.Q(0x99, 0xBAD);
    Send(s);
    EXPECT_EQ(reg[0x08], 3u);
    EXPECT_EQ(reg[0x09], 0x99u);
  }
  {  // A tag split across packets.
    Stream s;
    s.AD({{0x47, 0x1111}, {0x48, 0x2222}, {0x42, 0x3333}});
    Send(s);  // warm
    Stream t;
    t.AD({{0x47, 0xAAAA}, {0x48, 0xBBBB}, {0x42, 0xCCCC}});
    qvnnative::Track(2, t.b.data(), 32);
    EXPECT_EQ(reg[0x47], 0xAAAAu);
    EXPECT_EQ(reg[0x48], 0x2222u);
    qvnnative::Track(2, t.b.data() + 32, 32);
    EXPECT_EQ(reg[0x48], 0xBBBBu);
    EXPECT_EQ(reg[0x42], 0xCCCCu);
  }
  {  // TEX2 replaces PSM and the CLUT fields of the same context's TEX0 only.
    Stream s;
    s.AD({{0x07, 0xFFFFFFFFFFFFFFFFull}, {0x17, 0x0000000000000000ull}});
    Send(s);
    EXPECT_EQ(reg[0x07], 0x1FFC0FFFFFull);
    EXPECT_EQ(reg[0x17], 0u);
    s.b.clear();
    s.AD({{0x06, 0}, {0x16, 0xFFFFFFFFFFFFFFFFull}});
    Send(s);
    EXPECT_EQ(reg[0x06], 0xFFFFFFE003F00000ull);
  }
}

std::vector<uint32_t> g_snaps;
std::vector<std::pair<uint32_t, uint64_t>> g_snap_texs;
const uint8_t* g_snap_mem = nullptr;

TEST_F(Mirror, ArtMarks) {
  qvnnative::SetArtHooks([](uint32_t n) { g_snaps.push_back(n); },
                         [](uint32_t set, uint64_t tex0, const uint8_t* m) {
                           g_snap_texs.push_back({set, tex0});
                           g_snap_mem = m;
                         });
  uint64_t* reg = qvnnative::Regs();
  reg[0x3F] = 0;
  Stream s;
  s.AD({{0x06, 0x123456789ull},
        {0x3F, 0x51564E4D00000017ull},
        {0x3F, 0x51564E4D00000242ull},
        {0x3F, 0x51564E4C00000017ull}});
  Send(s);
  qvnnative::SetArtHooks(nullptr, nullptr);
  EXPECT_EQ(g_snaps, std::vector<uint32_t>{0x17});
  ASSERT_EQ(g_snap_texs.size(), 1u);
  EXPECT_EQ(g_snap_texs[0].first, 0x5B000042u);
  EXPECT_EQ(g_snap_texs[0].second, 0x123456789ull);
  EXPECT_EQ(g_snap_mem, qvnnative::MirrorMemory().data());
  EXPECT_EQ(reg[0x3F], 0x51564E4C00000017ull);
}

TEST_F(Mirror, TransferStartsAndPageStamps) {
  struct Case {
    uint32_t w, h, xdir;
    bool open;
  };
  const Case cases[] = {{8, 8, 0, true}, {0, 8, 0, false}, {8, 0, 0, false}, {8, 8, 1, false}, {8, 8, 2, false}};
  for (const Case& c : cases) {
    const uint32_t gen = qvnnative::MirrorGen();
    const uint32_t page_before = qvnnative::PageGen(0x1400 >> 5);
    Stream s;
    s.StartUpload(PSMCT32, 0x1400, 1, 0, 0, c.w, c.h, c.xdir);
    Send(s);
    EXPECT_EQ(qvnnative::XferOpen(), c.open) << c.w << "x" << c.h << " dir " << c.xdir;
    EXPECT_EQ(qvnnative::MirrorGen(), gen + (c.open ? 1 : 0));
    EXPECT_EQ(qvnnative::PageGen(0x1400 >> 5), c.open ? gen + 1 : page_before);
  }
  // Pages stamped: the 8 x 8 rectangle lies in page 0xA0 alone; the pages around it keep
  // their generations.
  const uint32_t g = qvnnative::PageGen(0xA0);
  EXPECT_LT(qvnnative::PageGen(0x9F), g);
  EXPECT_LT(qvnnative::PageGen(0xA1), g);
  // A rectangle wider than its buffer stamps every page its pixels reach.
  Stream s;
  std::vector<uint32_t> v(300 * 40, 7);
  s.StartUpload(PSMCT32, 0x2000, 1, 100, 10, 300, 40);
  s.Image(PackPixels(PSMCT32, v));
  Send(s);
  const uint32_t gen = qvnnative::MirrorGen();
  for (uint32_t y = 10; y < 50; ++y) {
    for (uint32_t x = 100; x < 400; ++x) {
      uint32_t nib;
      const uint32_t page = Memory::Address(0x2000, 1, x, y, PSMCT32, &nib) / 8192;
      ASSERT_EQ(qvnnative::PageGen(page), gen) << x << "," << y;
    }
  }
}

TEST_F(Mirror, FlushPoints) {
  // Image pixels buffered mid-row reach memory at a skipped PACKED tag's qword.
  Memory& mem = qvnnative::MirrorMemory();
  Stream s;
  s.StartUpload(PSMCT32, 0x2800, 1, 0, 0, 64, 1);
  s.Image(PackPixels(PSMCT32, std::vector<uint32_t>(64, 0xCAFEF00D)));
  Stream head;
  head.b.assign(s.b.begin(), s.b.begin() + 5 * 16);  // the transfer set-up only
  Send(head);
  qvnnative::PathParse* p = qvnnative::TrackPath(1);
  qvnnative::GifQword(*p, &s.b[5 * 16]);  // IMAGE tag
  qvnnative::GifQword(*p, &s.b[6 * 16]);  // four pixels, buffered
  EXPECT_EQ(mem.Read(0x2800, 1, 0, 0, PSMCT32), 0u);
  Stream skip;
  skip.Tag(1, qvngif::kPacked, 2, 0x51);  // RGBAQ, XYZ2: nothing tracked
  skip.Q(0, 0);
  skip.Q(0, 0);
  const uint64_t* reg = qvnnative::Regs();
  const uint64_t r1 = reg[1], r5 = reg[5];
  qvnnative::TrackQword(qvnnative::TrackPath(3), &skip.b[0]);
  qvnnative::TrackQword(qvnnative::TrackPath(3), &skip.b[16]);
  EXPECT_EQ(mem.Read(0x2800, 1, 3, 0, PSMCT32), 0xCAFEF00Du);
  EXPECT_EQ(reg[1], r1);
  EXPECT_EQ(reg[5], r5);
  // The run hook declines runs it cannot take whole.
  EXPECT_EQ(qvnnative::TrackImage(p, &s.b[7 * 16], 100), 0u);
  EXPECT_EQ(qvnnative::TrackImage(qvnnative::TrackPath(3), &s.b[7 * 16], 2), 0u);  // path 3 is in PACKED
  EXPECT_EQ(qvnnative::TrackImage(p, &s.b[7 * 16], 15), 15u);
  EXPECT_FALSE(qvnnative::XferOpen());
  qvnnative::XferFlush();
  EXPECT_EQ(mem.Read(0x2800, 1, 63, 0, PSMCT32), 0xCAFEF00Du);
}

TEST_F(Mirror, RestartDropsAHalfReadTag) {
  Stream s;
  s.Tag(5, qvngif::kPacked, 1, qvngif::kDescAD);
  s.Q(0x77, 0x47);
  Send(s, 0);
  qvnnative::TrackRestart();
  Stream t;
  t.AD({{0x47, 0x88}});
  Send(t, 0);
  EXPECT_EQ(qvnnative::Regs()[0x47], 0x88u);
  EXPECT_EQ(qvnnative::TrackPath(0)->left, 0u);
}

TEST_F(Mirror, HwregDataIsMirrored) {
  Stream s;
  s.StartUpload(PSMCT32, 0x2C00, 1, 0, 0, 4, 1);
  s.AD({{0x54, 0x2222222211111111ull}, {0x54, 0x4444444433333333ull}});
  Send(s);
  const Memory& mem = qvnnative::MirrorMemory();
  EXPECT_EQ(mem.Read(0x2C00, 1, 0, 0, PSMCT32), 0x11111111u);
  EXPECT_EQ(mem.Read(0x2C00, 1, 3, 0, PSMCT32), 0x44444444u);
  EXPECT_FALSE(qvnnative::XferOpen());
}

// The pages a transfer stamps are exactly those its pixels are written to, for every
// arrangement, a base block anywhere in its page, rectangles wider than their buffer and
// coordinates running on past 2047.
TEST(MirrorPages, TransferPagesAreThoseItsPixelsLieIn) {
  struct Case {
    uint32_t psm, bp, bw, x, y, w, h;
  };
  const Case cases[] = {
      {PSMCT32, 0, 1, 0, 0, 16, 16},          {PSMCT32, 498 * 32 + 30, 1, 0, 0, 16, 16},
      {PSMCT32, 498 * 32, 1, 0, 0, 64, 64},   {PSMCT32, 492 * 32, 8, 0, 0, 512, 32},
      {PSMCT32, 492 * 32 + 1, 8, 0, 0, 512, 1}, {PSMCT32, 100 * 32, 8, 300, 40, 100, 70},
      {PSMCT32, 7, 0, 5, 3, 70, 40},          {PSMCT32, 0x2000, 1, 100, 10, 300, 40},  // wider than its buffer
      {PSMCT24, 33, 2, 1, 2, 5, 7},           {PSMZ32, 64 * 32 + 17, 4, 60, 30, 9, 9},
      {PSMZ24, 5, 1, 0, 0, 64, 32},           {PSMT8H, 0x700, 1, 2, 2, 9, 9},
      {PSMT4HH, 0x701, 1, 2, 2, 13, 3},       {PSMCT16, 0x400, 3, 7, 0, 33, 5},
      {PSMCT16S, 0x481, 1, 0, 3, 64, 64},     {PSMZ16, 0x20, 2, 16, 8, 16, 8},
      {PSMZ16S, 0x3F, 1, 0, 0, 65, 65},       {PSMT8, 0x500, 2, 9, 4, 50, 6},
      {PSMT8, 0x510, 4, 0, 0, 256, 128},      {PSMT4, 0x600, 2, 1, 1, 37, 5},
      {PSMT4, 0x3FF0, 1, 0, 0, 64, 64},       {PSMT4, 0x605, 4, 100, 100, 200, 150},
      {PSMCT32, 0xC00, 2, 2040, 10, 16, 3},   {PSMCT32, 0xD00, 1, 0, 2045, 8, 6},  // x, then y past 2047
      {PSMCT32, 0x10, 63, 0, 0, 3000, 2},     {PSMCT16, 0x11, 10, 1000, 1000, 2048, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "psm " << c.psm << " bp " << c.bp << " bw " << c.bw << " at " << c.x << ","
                                    << c.y << " " << c.w << " x " << c.h);
    qvnnative::PageSet want;
    uint32_t nib;
    const uint32_t cols = std::min(c.w, 2048u), rows = std::min(c.h, 2048u);
    for (uint32_t j = 0; j < rows; ++j)
      for (uint32_t i = 0; i < cols; ++i)
        want.set(Memory::Address(c.bp, c.bw, (c.x + i) & 0x7FF, (c.y + j) & 0x7FF, c.psm, &nib) >> 13);
    qvnnative::PageSet got;
    EXPECT_EQ(qvnnative::TransferPages(c.bp, c.bw, c.psm, c.x, c.y, c.w, c.h, &got), want.count());
    EXPECT_EQ(got, want);
  }
}

// A render target at page 500 keeps its generation when the game uploads next to it: a
// palette one or two pages before, a texture over the two pages before it, a one-row strip
// eight pages wide ending just before it, or a palette after it.
TEST_F(Mirror, AnUploadNextToAPageLeavesItsGeneration) {
  struct Case {
    const char* what;
    uint32_t psm, bp, bw, w, h;
    uint32_t first, last;  // the pages it writes
  };
  const Case cases[] = {
      {"palette one page before", PSMCT32, 499 * 32, 1, 16, 16, 499, 499},
      {"palette two pages before", PSMCT32, 498 * 32, 1, 16, 16, 498, 498},
      {"palette at the end of the page before", PSMCT32, 499 * 32 + 28, 1, 16, 16, 499, 499},
      {"64 x 64 texture two pages before", PSMCT32, 498 * 32, 1, 64, 64, 498, 499},
      {"one-row strip of pages 492 to 499", PSMCT32, 492 * 32, 8, 512, 32, 492, 499},
      {"one-row strip of pages 484 to 491", PSMCT32, 484 * 32, 8, 512, 32, 484, 491},
      {"palette after", PSMCT32, 502 * 32, 1, 16, 16, 502, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t target = qvnnative::PageGen(500), next = qvnnative::PageGen(501);
    Stream s;
    s.StartUpload(c.psm, c.bp, c.bw, 0, 0, c.w, c.h);
    s.Image(PackPixels(c.psm, std::vector<uint32_t>(size_t{c.w} * c.h, 0x80112233)));
    Send(s);
    EXPECT_EQ(qvnnative::PageGen(500), target);
    EXPECT_EQ(qvnnative::PageGen(501), next);
    const uint32_t gen = qvnnative::MirrorGen();
    for (uint32_t p = c.first; p <= c.last; ++p) EXPECT_EQ(qvnnative::PageGen(p), gen) << "page " << p;
    EXPECT_NE(qvnnative::PageGen(c.first - 1), gen);
    EXPECT_NE(qvnnative::PageGen(c.last + 1), gen);
  }
}

TEST(MirrorPages, PageRange) {
  struct Case {
    uint32_t bp, bw, psm, h, first, count;
  };
  const Case cases[] = {
      {0, 10, PSMCT32, 448, 0, 151},  {0x40, 0, PSMCT32, 32, 2, 3},  {0, 4, PSMT8, 64, 0, 5},  {0, 3, PSMT8, 64, 0, 3},
      {0, 4, PSMT4, 128, 0, 5},      {0, 1, PSMCT16, 64, 0, 3},     {0, 63, PSMCT32, 2048, 0, 512},
  };
  for (const Case& c : cases) {
    uint32_t first = 99, count = 99;
    EXPECT_EQ(qvnnative::PageRange(c.bp, c.bw, c.psm, c.h, &first, &count), c.count);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
