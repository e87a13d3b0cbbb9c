// The mirror and the decoder against the software GS fed the same GIF stream.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gif_stream.h"
#include "gsmem/clut.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"
#include "platform/gs/gs_interface.h"

using namespace ps2host::gs;
using gsmem_test::PackPixels;
using gsmem_test::Stream;

namespace {

// Both receive the stream cut into random packets.
void Both(qvngs::GSInterface& gs, const Stream& s, std::mt19937& rng, uint32_t path = 1) {
  size_t at = 0;
  while (at < s.qwords()) {
    const size_t n = std::min<size_t>(s.qwords() - at, 1 + rng() % 40);
    gs.gif_transfer(path, &s.b[at * 16], n * 16);
    qvnnative::Track(path, &s.b[at * 16], static_cast<uint32_t>(n * 16));
    at += n;
  }
}

TEST(GsCross, MirrorBytesEqualTheSoftwareGsMemory) {
  qvngs::GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  qvnnative::TrackRestart();
  std::mt19937 rng(17);
  const uint32_t modes[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H,
                            PSMT4HL, PSMT4HH, PSMZ32,  PSMZ24,  PSMZ16,  PSMZ16S};
  for (int i = 0; i < 60; ++i) {
    const uint32_t psm = modes[i % 13];
    const uint32_t w = 1 + rng() % 150, h = 1 + rng() % 40;
    const uint32_t x = (i % 9 == 0) ? 2048 - w / 2 : rng() % 600, y = rng() % 500;
    std::vector<uint32_t> v(w * h);
    for (auto& p : v) p = rng();
    Stream s;
    s.StartUpload(psm, rng() & 0x3FFF, rng() % 12, x, y, w, h);
    s.Image(PackPixels(psm, v), 1 + rng() % 64);
    // Register traffic between uploads, on another path now and then.
    s.AD({{0x06, rng()}, {0x47, rng()}});
    s.Tag(1, qvngif::kReglist, 3, 0x876);
    s.Q(rng(), rng());
    s.Q(rng(), rng());
    Both(gs, s, rng, (i % 4 == 3) ? 2 : 1);
  }
  gs.flush();
  const uint8_t* gs_mem = static_cast<const uint8_t*>(gs.map_vram_read(0, kMemorySize));
  const uint8_t* mirror = qvnnative::MirrorData();
  size_t first_diff = kMemorySize, nonzero = 0;
  for (size_t b = 0; b < kMemorySize; ++b) nonzero += mirror[b] != 0;
  EXPECT_GT(nonzero, 100000u);
  for (size_t b = 0; b < kMemorySize; ++b) {
    if (gs_mem[b] != mirror[b]) {
      first_diff = b;
      break;
    }
  }
  EXPECT_EQ(first_diff, kMemorySize) << "first differing byte";
}

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp, uint32_t cpsm,
              uint32_t csa) {
  return uint64_t{tbp} | uint64_t{tbw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30 |
         uint64_t{1} << 34 /* TCC */ | uint64_t{1} << 35 /* DECAL */ | uint64_t{cbp} << 37 |
         uint64_t{cpsm} << 51 | uint64_t{csa} << 56 | uint64_t{1} << 61 /* CLD 1 */;
}

// Frame: CT32, 64 wide at block 0, no depth writes, whole-frame scissor.
void FrameSetup(Stream& s) {
  s.AD({{0x4C, uint64_t{1} << 16}, {0x4E, 0x100 | uint64_t{1} << 32}, {0x40, uint64_t{63} << 16 | uint64_t{63} << 48},
        {0x18, 0}, {0x47, uint64_t{1} << 16 | uint64_t{1} << 17}, {0x1A, 1}, {0x46, 1}});
}

// A size x size sprite at the frame's origin showing the texture 1:1 (nearest, DECAL).
void DrawTexture(Stream& s, uint64_t tex0, uint64_t texa, uint32_t size) {
  s.AD({{0x3B, texa}, {0x14, 0}, {0x08, 0}, {0x06, tex0},
        {0x00, 6 | 1 << 4 | 1 << 8},  // sprite, textured, UV coordinates
        {0x01, 0x80808080}, {0x03, 0}, {0x05, 0}, {0x03, (size * 16) | uint64_t{size * 16} << 16},
        {0x05, (size * 16) | uint64_t{size * 16} << 16}});
}

// One packet, whole, to both on the given path.
void SendBoth(qvngs::GSInterface& gs, const Stream& s, uint32_t path) {
  gs.gif_transfer(path, s.b.data(), s.b.size());
  qvnnative::Track(path, s.b.data(), static_cast<uint32_t>(s.b.size()));
}

// The mirror's decode of a texture against what the GS drew of it at the frame's origin.
void ExpectDecodeEqualsDrawn(qvngs::GSInterface& gs, uint64_t tex0, uint64_t texa, uint32_t size) {
  gs.flush();
  uint32_t w, h;
  const std::vector<uint32_t> mirror = qvnnative::DecodeMirrorTexture(tex0, texa, &w, &h);
  ASSERT_EQ(w, size);
  ASSERT_EQ(h, size);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      ASSERT_EQ(mirror[y * size + x], gs.memory().Read(0, 1, x, y, PSMCT32)) << "at " << x << "," << y;
    }
  }
}

// A texture drawn 1:1 with nearest sampling and DECAL shows its texels unchanged, so the frame
// holds what the GS samples: the decoder must give the same words.
TEST(GsCross, DecoderMatchesNearestSampling) {
  struct Case {
    uint32_t psm, cpsm, csa;
  };
  const Case cases[] = {
      {PSMCT32, 0, 0},        {PSMCT24, 0, 0},        {PSMCT16, 0, 0},  {PSMCT16S, 0, 0},
      {PSMT8, PSMCT32, 0},    {PSMT8, PSMCT16, 0},    {PSMT4, PSMCT32, 0}, {PSMT4, PSMCT16, 5},
      {PSMT4, PSMCT32, 3},    {PSMT8H, PSMCT32, 0},   {PSMT4HL, PSMCT16, 2}, {PSMT4HH, PSMCT32, 1},
  };
  const uint64_t texa = 0x40 | uint64_t{0x90} << 32;
  const uint32_t kTex = 0x1000, kClut = 0x2000, kSize = 32;
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    qvngs::GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    qvnnative::TrackRestart();
    Stream s;
    FrameSetup(s);
    std::vector<uint32_t> texels(kSize * kSize);
    for (auto& t : texels) t = rng();
    s.StartUpload(c.psm, kTex, 1, 0, 0, kSize, kSize);
    s.Image(PackPixels(c.psm, texels));
    std::vector<uint32_t> clut(256);
    for (auto& e : clut) e = rng();
    s.StartUpload(c.cpsm, kClut, 1, 0, 0, 16, 16);
    s.Image(PackPixels(c.cpsm, clut));
    const uint64_t tex0 = Tex0(kTex, 1, c.psm, 5, 5, kClut, c.cpsm, c.csa);
    DrawTexture(s, tex0, texa, kSize);
    Both(gs, s, rng);
    gs.flush();
    uint32_t w, h;
    const std::vector<uint32_t> mirror = qvnnative::DecodeMirrorTexture(tex0, texa, &w, &h);
    ASSERT_EQ(w, kSize);
    ASSERT_EQ(h, kSize);
    std::vector<uint32_t> vram;
    if (c.csa == 0) {
      const uint8_t* mem = static_cast<const uint8_t*>(gs.map_vram_read(0, kMemorySize));
      vram = qvnnative::DecodeVramTexture(mem, tex0, texa, &w, &h);
    }
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        const uint32_t drawn = gs.memory().Read(0, 1, x, y, PSMCT32);
        ASSERT_EQ(mirror[y * kSize + x], drawn) << "psm " << c.psm << " cpsm " << c.cpsm << " at " << x << "," << y;
        if (!vram.empty()) {
          ASSERT_EQ(vram[y * kSize + x], drawn) << "psm " << c.psm << " at " << x << "," << y;
        }
      }
    }
  }
}

// Half of a 256-colour palette on path 3, a TEX0 that loads it on path 1 while the upload is
// open, the rest on path 3, the same TEX0 again: the GS then holds the whole palette, and so
// must the mirror.
TEST(GsCross, PaletteLoadedDuringItsUploadIsLoadedWholeAfterIt) {
  qvngs::GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  qvnnative::TrackRestart();
  const uint32_t kTex = 0x1000, kClut = 0x2000;
  std::mt19937 rng(29);
  Stream setup;
  FrameSetup(setup);
  std::vector<uint32_t> index(16 * 16);
  for (uint32_t i = 0; i < index.size(); ++i) index[i] = i;
  setup.StartUpload(PSMT8, kTex, 1, 0, 0, 16, 16);
  setup.Image(PackPixels(PSMT8, index));
  SendBoth(gs, setup, 1);
  std::vector<uint32_t> clut(256);
  for (auto& e : clut) e = rng() | 1;
  const std::vector<uint8_t> bytes = PackPixels(PSMCT32, clut);
  const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + bytes.size() / 2);
  const std::vector<uint8_t> rest(bytes.begin() + bytes.size() / 2, bytes.end());
  const uint64_t tex0 = Tex0(kTex, 1, PSMT8, 4, 4, kClut, PSMCT32, 0);
  Stream head, load, tail, draw;
  head.StartUpload(PSMCT32, kClut, 1, 0, 0, 16, 16);
  head.Image(first);
  load.AD({{0x06, tex0}});
  tail.Image(rest);
  DrawTexture(draw, tex0, 0, 16);
  SendBoth(gs, head, 3);
  SendBoth(gs, load, 1);
  ASSERT_TRUE(qvnnative::XferOpen());
  SendBoth(gs, tail, 3);
  ASSERT_FALSE(qvnnative::XferOpen());
  SendBoth(gs, draw, 1);  // loads the palette again with the same TEX0, then draws
  ExpectDecodeEqualsDrawn(gs, tex0, 0, 16);
}

// A texture read while its upload is open, then the rest of the upload, or more of it and a
// TRXDIR that cuts it short: its generation rises and its hash follows the new content, so a
// cache of decodes keyed by them decodes it afresh, as the GS now draws it.
TEST(GsCross, TextureReadDuringItsUploadIsDecodedAfreshAfterIt) {
  struct Case {
    const char* name;
    uint32_t more_rows;
    bool cut;
  };
  const Case cases[] = {{"completed", 16, false}, {"cut short", 8, true}};
  const uint32_t kTex = 0x1000, kSize = 32;
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvngs::GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    qvnnative::TrackRestart();
    std::vector<uint32_t> before(kSize * kSize), after(kSize * kSize);
    for (auto& t : before) t = rng();
    for (auto& t : after) t = rng();
    Stream setup;
    FrameSetup(setup);
    setup.StartUpload(PSMCT32, kTex, 1, 0, 0, kSize, kSize);
    setup.Image(PackPixels(PSMCT32, before));
    SendBoth(gs, setup, 1);
    auto rows = [&](uint32_t from, uint32_t n) {
      return PackPixels(PSMCT32,
                        std::vector<uint32_t>(after.begin() + from * kSize, after.begin() + (from + n) * kSize));
    };
    const uint64_t tex0 = Tex0(kTex, 1, PSMCT32, 5, 5, 0, 0, 0);
    Stream head, tail, draw;
    head.StartUpload(PSMCT32, kTex, 1, 0, 0, kSize, kSize);
    head.Image(rows(0, 16));
    tail.Image(rows(16, c.more_rows));
    if (c.cut) tail.StartUpload(PSMCT32, 0x3000, 1, 0, 0, 0, 0);
    DrawTexture(draw, tex0, 0, kSize);
    SendBoth(gs, head, 3);
    ASSERT_TRUE(qvnnative::XferOpen());
    const uint32_t gen = qvnnative::TextureGen(tex0);
    const uint64_t hash = qvnnative::TextureHash(tex0);
    SendBoth(gs, tail, 3);
    ASSERT_FALSE(qvnnative::XferOpen());
    EXPECT_GT(qvnnative::TextureGen(tex0), gen);
    EXPECT_NE(qvnnative::TextureHash(tex0), hash);
    SendBoth(gs, draw, 1);
    ExpectDecodeEqualsDrawn(gs, tex0, 0, kSize);
  }
}

}  // namespace
