#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gif_stream.h"
#include "gsmem/clut.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"

using namespace ps2host::gs;
using gsmem_test::PackPixels;
using gsmem_test::Stream;

namespace {

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp = 0,
              uint32_t cpsm = 0, uint32_t csa = 0, uint32_t cld = 0) {
  return uint64_t{tbp} | uint64_t{tbw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30 |
         uint64_t{cbp} << 37 | uint64_t{cpsm} << 51 | uint64_t{csa} << 56 | uint64_t{cld} << 61;
}

// Pixel position of colour k in a 16 x 16 (256 colours) or 8 x 2 (16 colours) CLUT image:
// entries 8-15 and 16-23 of every 32 trade places.
void ClutPos(uint32_t k, bool full, uint32_t* x, uint32_t* y) {
  if (!full) {
    *x = k % 8, *y = k / 8;
    return;
  }
  const uint32_t group = k % 32;
  const uint32_t swapped = group >= 8 && group < 16 ? group + 8 : group >= 16 && group < 24 ? group - 8 : group;
  const uint32_t m = k - group + swapped;
  *x = m % 16, *y = m / 16;
}

// Uploads a palette into the mirror through the GIF tracker.
void UploadClut(uint32_t cbp, uint32_t cpsm, const std::vector<uint32_t>& colours) {
  const bool full = colours.size() == 256;
  const uint32_t w = full ? 16 : 8, h = full ? 16 : 2;
  std::vector<uint32_t> img(w * h);
  for (uint32_t k = 0; k < colours.size(); ++k) {
    uint32_t x, y;
    ClutPos(k, full, &x, &y);
    img[y * w + x] = colours[k];
  }
  Stream s;
  s.StartUpload(cpsm, cbp, 1, 0, 0, w, h);
  s.Image(PackPixels(cpsm, img));
  qvnnative::Track(2, s.b.data(), static_cast<uint32_t>(s.b.size()));
}

std::vector<uint32_t> Colours(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> c(n);
  for (uint32_t i = 0; i < n; ++i) c[i] = seed * 0x01000193u + i * 0x00010203u + 1;
  return c;
}

// Must run first: nothing has loaded a CLUT yet in this process.
TEST(Clut, HashBeforeAnyLoadIsOne) { EXPECT_EQ(qvnnative::ClutHash(), 1u); }

TEST(Clut, LoadRules) {
  const uint32_t kA = 0x3000, kB = 0x3020;
  UploadClut(kA, PSMCT32, std::vector<uint32_t>(256, 0xAAAA));
  UploadClut(kB, PSMCT32, std::vector<uint32_t>(256, 0xBBBB));
  const qvnnative::Clut& c = qvnnative::CurrentClut();
  qvnnative::ClutLoad(Tex0(0, 1, PSMT8, 4, 4, kA, PSMCT32, 0, 1));
  ASSERT_EQ(c.entries[0], 0xAAAA);
  struct Step {
    uint32_t psm, cbp, cld;
    uint16_t entry;  // entries[0] afterwards
    uint32_t cbp0, cbp1;
  };
  const uint32_t none = 0xFFFFFFFF;
  const Step steps[] = {
      {PSMT8, kB, 0, 0xAAAA, none, none}, {PSMCT32, kB, 1, 0xAAAA, none, none},
      {PSMT8, kB, 1, 0xBBBB, none, none}, {PSMT8, kA, 2, 0xAAAA, kA, none},
      {PSMT8, kB, 3, 0xBBBB, kA, kB},     {PSMT8, kA, 4, 0xBBBB, kA, kB},
      {PSMT8, kB, 4, 0xBBBB, kB, kB},     {PSMT8, kA, 5, 0xAAAA, kB, kA},
      {PSMT8, kA, 5, 0xAAAA, kB, kA},     {PSMT8, kB, 6, 0xAAAA, kB, kA},
      {PSMT4HH, kB, 1, 0xBBBB, kB, kA},
  };
  for (const Step& s : steps) {
    qvnnative::ClutLoad(Tex0(0, 1, s.psm, 4, 4, s.cbp, PSMCT32, 0, s.cld));
    EXPECT_EQ(c.entries[0], s.entry) << "cld " << s.cld << " cbp " << s.cbp;
    EXPECT_EQ(c.cbp0, s.cbp0) << "cld " << s.cld;
    EXPECT_EQ(c.cbp1, s.cbp1) << "cld " << s.cld;
  }
  // CLD 4 with CBP equal to cbp0 loads nothing even when another palette was loaded since.
  qvnnative::ClutLoad(Tex0(0, 1, PSMT8, 4, 4, kA, PSMCT32, 0, 1));
  qvnnative::ClutLoad(Tex0(0, 1, PSMT8, 4, 4, kB, PSMCT32, 0, 4));
  EXPECT_EQ(c.entries[0], 0xAAAA);
}

TEST(Clut, PaletteLayout) {
  const qvnnative::Clut& c = qvnnative::CurrentClut();
  // 256 colours in CT32 fill all 512 entries, in swizzled order.
  const std::vector<uint32_t> p = Colours(256, 7);
  UploadClut(0x3100, PSMCT32, p);
  qvnnative::ClutLoad(Tex0(0, 1, PSMT8, 4, 4, 0x3100, PSMCT32, 0, 1));
  for (uint32_t k = 0; k < 256; ++k) {
    ASSERT_EQ(c.entries[k], p[k] & 0xFFFF) << k;
    ASSERT_EQ(c.entries[256 + k], p[k] >> 16) << k;
  }
  // Spot check the swizzle against the memory directly: colour 8 is pixel (0, 1).
  EXPECT_EQ(qvnnative::MirrorMemory().Read(0x3100, 1, 0, 1, PSMCT32), p[8]);
  EXPECT_EQ(qvnnative::MirrorMemory().Read(0x3100, 1, 8, 0, PSMCT32), p[16]);
  const uint64_t h1 = qvnnative::ClutHash();
  EXPECT_EQ(h1 & 1, 1u);
  // 16 colours in CT16 with CSA 17 fill entries 272-287 only.
  std::vector<uint16_t> before(c.entries, c.entries + 512);
  const std::vector<uint32_t> q = Colours(16, 9);
  UploadClut(0x3140, PSMCT16, q);
  qvnnative::ClutLoad(Tex0(0, 1, PSMT4, 4, 4, 0x3140, PSMCT16, 17, 1));
  for (uint32_t i = 0; i < 512; ++i) {
    if (i >= 272 && i < 288) ASSERT_EQ(c.entries[i], q[i - 272] & 0xFFFF) << i;
    else ASSERT_EQ(c.entries[i], before[i]) << i;
  }
  EXPECT_NE(qvnnative::ClutHash(), h1);
  // CSA takes 4 bits for a 32-bit palette: CSA 17 means 1, entries 16-31 and 272-287.
  const std::vector<uint32_t> r = Colours(16, 11);
  UploadClut(0x3160, PSMCT32, r);
  qvnnative::ClutLoad(Tex0(0, 1, PSMT4, 4, 4, 0x3160, PSMCT32, 17, 1));
  EXPECT_EQ(c.entries[16], r[0] & 0xFFFF);
  EXPECT_EQ(c.entries[272 + 15], r[15] >> 16);
}

TEST(Clut, CacheFollowsGenerations) {
  const qvnnative::Clut& c = qvnnative::CurrentClut();
  UploadClut(0x3200, PSMCT16, Colours(16, 1));
  const uint64_t t = Tex0(0, 1, PSMT4, 4, 4, 0x3200, PSMCT16, 0, 1);
  qvnnative::ClutLoad(t);
  const uint16_t first = c.entries[0];
  const uint64_t hash = qvnnative::ClutHash();
  // Bytes changed behind the mirror's back (no generation): the old palette stays, also
  // for another CSA, which is served from the cache slot.
  uint32_t nib;
  uint8_t* mem = qvnnative::MirrorMemory().data();
  mem[Memory::Address(0x3200, 1, 0, 0, PSMCT16, &nib)] ^= 0xFF;
  qvnnative::ClutLoad(t);
  EXPECT_EQ(c.entries[0], first);
  EXPECT_EQ(qvnnative::ClutHash(), hash);
  qvnnative::ClutLoad(Tex0(0, 1, PSMT4, 4, 4, 0x3200, PSMCT16, 1, 1));
  EXPECT_EQ(c.entries[16], first);
  // A new generation reloads.
  qvnnative::MirrorRenewAll();
  qvnnative::ClutLoad(t);
  EXPECT_EQ(c.entries[0], first ^ 0xFF);
  // An open transfer forces a fresh read even with no new generation since.
  Stream s;
  s.StartUpload(PSMCT32, 0x3800, 1, 0, 0, 8, 8);
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
  ASSERT_TRUE(qvnnative::XferOpen());
  qvnnative::ClutLoad(t);
  mem[Memory::Address(0x3200, 1, 0, 0, PSMCT16, &nib)] ^= 0x0F;
  qvnnative::ClutLoad(t);
  EXPECT_EQ(c.entries[0], first ^ 0xF0);
  s.b.clear();
  s.StartUpload(PSMCT32, 0x3800, 1, 0, 0, 8, 8, 1);  // closes it
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
}

TEST(Clut, PageHashesAndGenerations) {
  // All-zero pages hash alike.
  EXPECT_EQ(qvnnative::PageHash(440), qvnnative::PageHash(441));
  const uint64_t zero = qvnnative::PageHash(442);
  Stream s;
  s.StartUpload(PSMCT32, 442 * 32, 1, 0, 0, 8, 1);
  s.Image(PackPixels(PSMCT32, std::vector<uint32_t>(8, 5)));
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
  const uint64_t h = qvnnative::PageHash(442);
  EXPECT_NE(h, zero);
  // Recomputed only on a new generation.
  qvnnative::MirrorMemory().data()[442 * 8192 + 100] = 9;
  EXPECT_EQ(qvnnative::PageHash(442), h);
  EXPECT_EQ(qvnnative::PageHash(442 + 512), h);
  // Texture hashes follow their pages; a texture of no pages would be the seed.
  const uint64_t tex = Tex0(442 * 32, 1, PSMCT32, 3, 3);
  const uint64_t th = qvnnative::TextureHash(tex);
  EXPECT_EQ(th, qvnnative::TextureHash(tex));
  EXPECT_NE(th, qvnnative::TextureHash(Tex0(440 * 32, 1, PSMCT32, 3, 3)));
  // TextureGen rises when a CLUT page is re-uploaded, even for a CT32 texture.
  const uint64_t t32 = Tex0(0x3A00, 1, PSMCT32, 3, 3, 0x3C00);
  const uint32_t g = qvnnative::TextureGen(t32);
  UploadClut(0x3C00 + 32, PSMCT32, Colours(16, 3));  // the second CLUT page
  EXPECT_GT(qvnnative::TextureGen(t32), g);
  EXPECT_EQ(qvnnative::TextureGen(t32), qvnnative::MirrorGen());
}

// Textures wider than their buffers read on into the pages of the buffer's later rows: the
// range that TextureHash and TextureGen cover must hold every page the decoder reads.
TEST(Clut, TexturePagesHoldEveryTexelOfWideTextures) {
  const uint32_t modes[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H, PSMT4HL, PSMT4HH};
  std::mt19937 rng(57);
  uint32_t escaped = 0;
  for (int i = 0; i < 345; ++i) {
    const uint32_t psm = modes[rng() % 9];
    const uint32_t tbw = rng() % 16, bw = tbw ? tbw : 1;
    uint32_t tw = 0;
    while ((1u << tw) <= bw * 64) ++tw;  // wider than the buffer
    tw += rng() % (11 - tw);
    const uint32_t th = rng() % (15 - tw);
    const uint32_t tbp = rng() & 0x3FFF;
    const uint64_t tex0 = Tex0(tbp, tbw, psm, tw, th);
    uint32_t first = 0, count = 0;
    ASSERT_EQ(qvnnative::TexturePages(tex0, &first, &count), count);
    bool out = false;
    for (uint32_t y = 0; y < (1u << th) && !out; ++y) {
      for (uint32_t x = 0; x < (1u << tw) && !out; ++x) {
        uint32_t nib;
        const uint32_t page = Memory::Address(tbp, bw, x, y, psm, &nib) >> 13;
        out = ((page - first) & 511) >= count;
      }
    }
    escaped += out;
  }
  EXPECT_EQ(escaped, 0u) << "of 345 textures read pages outside their range";
  // Through the mirror: texel (1000, 0) of a 1024-wide texture over a 64-pixel buffer is
  // pixel (40, 0) of page 15 of the buffer; uploaded there, it moves the texture's
  // generation and hash.
  const uint64_t wide = Tex0(0x2A00, 1, PSMCT32, 10, 0);
  const uint32_t gen = qvnnative::TextureGen(wide);
  const uint64_t hash = qvnnative::TextureHash(wide);
  uint32_t nib;
  ASSERT_EQ(Memory::Address(0x2A00, 1, 1000, 0, PSMCT32, &nib),
            Memory::Address(0x2A00 + 15 * 32, 1, 40, 0, PSMCT32, &nib));
  Stream s;
  s.StartUpload(PSMCT32, 0x2A00 + 15 * 32, 1, 40, 0, 1, 1);
  s.Image(PackPixels(PSMCT32, {0x12345678}));
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
  EXPECT_GT(qvnnative::TextureGen(wide), gen);
  EXPECT_EQ(qvnnative::TextureGen(wide), qvnnative::MirrorGen());
  EXPECT_NE(qvnnative::TextureHash(wide), hash);
}

TEST(Decode, ColourExpansion) {
  struct Case {
    bool is16;
    uint32_t c;
    bool aem;
    uint32_t want;
  };
  const uint64_t texa0 = 0x0000005000000040ull;  // TA0 0x40, TA1 0x50
  const Case cases[] = {
      {true, 0x8000, false, 0x50000000}, {true, 0x0000, false, 0x40000000}, {true, 0x0000, true, 0},
      {true, 0x7FFF, false, 0x40F8F8F8}, {true, 0x801F, true, 0x500000F8},  {true, 0x03E0, false, 0x4000F800},
      {false, 0, true, 0},               {false, 0, false, 0x40000000},     {false, 0xFF123456, true, 0x40123456},
  };
  for (const Case& c : cases) {
    const uint64_t texa = texa0 | (c.aem ? 0x8000 : 0);
    EXPECT_EQ(c.is16 ? qvnnative::Expand16(c.c, texa) : qvnnative::Expand24(c.c, texa), c.want)
        << std::hex << c.c << " aem " << c.aem;
  }
}

TEST(Decode, WriteThenDecodeEveryMode) {
  const uint64_t texa = 0x0000008000000020ull;
  const uint32_t modes[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H, PSMT4HL, PSMT4HH};
  std::mt19937 rng(2);
  for (uint32_t psm : modes) {
    Memory mem;
    const uint32_t tbp = 0x1000, tbw = 3, cbp = 0x3000, tw = 7, th = 5;  // 128 x 32 over 192-pixel rows
    const bool pal = psm == PSMT8 || psm == PSMT8H || psm == PSMT4 || psm == PSMT4HL || psm == PSMT4HH;
    const bool full = psm == PSMT8 || psm == PSMT8H;
    std::vector<uint32_t> colours = Colours(full ? 256 : 16, psm);
    if (pal) {
      for (uint32_t k = 0; k < colours.size(); ++k) {
        uint32_t x, y;
        ClutPos(k, full, &x, &y);
        mem.Write(cbp, 1, x, y, PSMCT32, colours[k]);
      }
    }
    std::vector<uint32_t> want(128 * 32);
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 128; ++x) {
        const uint32_t v = rng();
        mem.Write(tbp, tbw, x, y, psm, v);
        uint32_t& o = want[y * 128 + x];
        switch (psm) {
          case PSMCT32: o = v; break;
          case PSMCT24: o = (v & 0xFFFFFF) | 0x20000000; break;
          case PSMCT16: case PSMCT16S:
            o = ((v & 31) << 3) | (((v >> 5) & 31) << 11) | (((v >> 10) & 31) << 19) | ((v & 0x8000) ? 0x80000000u : 0x20000000u);
            break;
          default: o = colours[full ? v & 0xFF : v & 0xF]; break;
        }
      }
    }
    uint32_t w = 0, h = 0;
    const std::vector<uint32_t> got =
        qvnnative::DecodeVramTexture(mem.data(), Tex0(tbp, tbw, psm, tw, th, cbp, PSMCT32), texa, &w, &h);
    ASSERT_EQ(w, 128u);
    ASSERT_EQ(h, 32u);
    ASSERT_EQ(got, want) << "psm " << psm;
  }
}

TEST(Decode, PaletteSourcesAndSizes) {
  Memory mem;
  // T4 with CSA 3 and a CT16 palette: CLUT entries 48-63 when given, else the first 16
  // palette pixels at CBP.
  std::vector<uint16_t> clut(512);
  for (uint32_t i = 0; i < 512; ++i) clut[i] = static_cast<uint16_t>(0x8000 | i);
  for (uint32_t k = 0; k < 16; ++k) mem.Write(0x2000, 1, k % 8, k / 8, PSMCT16, 0x8000 | (k << 10));
  for (uint32_t x = 0; x < 16; ++x) mem.Write(0, 1, x, 0, PSMT4, x);
  const uint64_t tex0 = Tex0(0, 1, PSMT4, 4, 0, 0x2000, PSMCT16, 3);
  const uint64_t texa = 0x0000008000000000ull;
  uint32_t w, h;
  const auto with = qvnnative::DecodeTexture(mem.data(), tex0, texa, &w, &h, clut.data());
  const auto without = qvnnative::DecodeVramTexture(mem.data(), tex0, texa, &w, &h);
  ASSERT_EQ(with.size(), 16u);
  for (uint32_t x = 0; x < 16; ++x) {
    EXPECT_EQ(with[x], qvnnative::Expand16(0x8000 | (48 + x), texa)) << x;
    EXPECT_EQ(without[x], qvnnative::Expand16(0x8000 | (x << 10), texa)) << x;
  }
  // Depth modes give the fill colour; TW 11 is clamped to 1024.
  const auto depth = qvnnative::DecodeVramTexture(mem.data(), Tex0(0, 1, PSMZ32, 11, 0), 0, &w, &h);
  EXPECT_EQ(w, 1024u);
  EXPECT_EQ(h, 1u);
  ASSERT_EQ(depth.size(), 1024u);
  for (uint32_t v : depth) ASSERT_EQ(v, 0xFF00FF80u);
}

// The whole road: palette and texels uploaded through the tracker, TEX0 loading the CLUT.
TEST(Decode, MirrorTextureUsesTheTrackedClut) {
  const std::vector<uint32_t> colours = Colours(256, 42);
  UploadClut(0x3400, PSMCT32, colours);
  std::vector<uint32_t> idx(64 * 16);
  for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = (i * 37) & 0xFF;
  Stream s;
  s.StartUpload(PSMT8, 0x2400, 2, 0, 0, 64, 16);
  s.Image(PackPixels(PSMT8, idx));
  const uint64_t tex0 = Tex0(0x2400, 2, PSMT8, 6, 4, 0x3400, PSMCT32, 0, 1);
  s.AD({{0x06, tex0}});
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
  uint32_t w, h;
  const auto got = qvnnative::DecodeMirrorTexture(tex0, 0, &w, &h);
  ASSERT_EQ(got.size(), idx.size());
  for (uint32_t i = 0; i < idx.size(); ++i) ASSERT_EQ(got[i], colours[idx[i]]) << i;
}

}  // namespace
