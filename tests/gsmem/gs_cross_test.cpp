// The mirror and the decoder against the software GS fed the same GIF stream.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gif_stream.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"
#include "platform/gs/gs_interface.h"

using namespace ps2host::gs;
using gsmem_test::PackPixels;
using gsmem_test::Stream;

namespace {

// Both receive the stream cut into random packets.
void Both(ParallelGS::GSInterface& gs, const Stream& s, std::mt19937& rng, uint32_t path = 1) {
  size_t at = 0;
  while (at < s.qwords()) {
    const size_t n = std::min<size_t>(s.qwords() - at, 1 + rng() % 40);
    gs.gif_transfer(path, &s.b[at * 16], n * 16);
    qvnnative::Track(path, &s.b[at * 16], static_cast<uint32_t>(n * 16));
    at += n;
  }
}

TEST(GsCross, MirrorBytesEqualTheSoftwareGsMemory) {
  ParallelGS::GSInterface gs;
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
    ParallelGS::GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    qvnnative::TrackRestart();
    Stream s;
    // Frame: CT32, 64 wide at block 0, no depth writes, whole-frame scissor.
    s.AD({{0x4C, uint64_t{1} << 16}, {0x4E, 0x100 | uint64_t{1} << 32}, {0x40, uint64_t{63} << 16 | uint64_t{63} << 48},
          {0x18, 0}, {0x47, uint64_t{1} << 16 | uint64_t{1} << 17}, {0x1A, 1}, {0x46, 1}});
    std::vector<uint32_t> texels(kSize * kSize);
    for (auto& t : texels) t = rng();
    s.StartUpload(c.psm, kTex, 1, 0, 0, kSize, kSize);
    s.Image(PackPixels(c.psm, texels));
    std::vector<uint32_t> clut(256);
    for (auto& e : clut) e = rng();
    s.StartUpload(c.cpsm, kClut, 1, 0, 0, 16, 16);
    s.Image(PackPixels(c.cpsm, clut));
    const uint64_t tex0 = Tex0(kTex, 1, c.psm, 5, 5, kClut, c.cpsm, c.csa);
    s.AD({{0x3B, texa}, {0x14, 0}, {0x08, 0}, {0x06, tex0},
          {0x00, 6 | 1 << 4 | 1 << 8},  // sprite, textured, UV coordinates
          {0x01, 0x80808080}, {0x03, 0}, {0x05, 0}, {0x03, (kSize * 16) | uint64_t{kSize * 16} << 16},
          {0x05, (kSize * 16) | uint64_t{kSize * 16} << 16}});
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

}  // namespace
