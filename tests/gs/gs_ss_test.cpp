// Super-sampling in the software GS: what the resolved and high-resolution scan-outs show,
// live rate changes, and super-sampled textures.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

GSInterface* Make(uint32_t rate, bool textures = false, uint32_t threads = 1) {
  auto* gs = new GSInterface();
  qvngs::GSOptions opt;
  opt.super_sampling = rate;
  opt.super_sampled_textures = textures;
  EXPECT_TRUE(gs->init(nullptr, opt));
  gs->set_worker_threads(threads, false);
  Prepare(*gs, 8, 0, 512, 448);
  Show512(*gs);
  return gs;
}

std::vector<uint32_t> Shown(GSInterface& gs, bool hires = false, uint32_t* w = nullptr, uint32_t* h = nullptr) {
  qvngs::VSyncInfo info;
  info.high_resolution_scanout = hires;
  const auto out = gs.vsync(info);
  if (w) *w = out.width;
  if (h) *h = out.height;
  return std::vector<uint32_t>(out.pixels, out.pixels + size_t{out.width} * out.height);
}

// Flat sprites on whole pixels, and a white triangle with a long diagonal edge on black.
void Sprites(GSInterface& gs) {
  for (uint32_t k = 0; k < 12; ++k) {
    Sprite(gs, Prim(6), Rgba(20 * k, 255 - 20 * k, 7 * k, 128), (k * 37) * 16, (k * 29) * 16, (k * 37 + 60) * 16,
           (k * 29 + 45) * 16);
  }
}
void Diagonal(GSInterface& gs, uint32_t colour = 255) {
  Gif g;
  g.Ad({{PRIM, Prim(3)}, {RGBAQ, Rgba(colour, colour, colour, 128)}, {XYZ2, Xyz(20 * 16, 10 * 16)},
        {XYZ2, Xyz(300 * 16 + 5, 10 * 16)}, {XYZ2, Xyz(20 * 16, 400 * 16 + 3)}});
  g.Send(gs);
}

}  // namespace

TEST(GsSuperSampling, SpritesOnWholePixelsResolveToThe1xPicture) {
  std::unique_ptr<GSInterface> one(Make(1));
  Sprites(*one);
  const auto want = Shown(*one);
  for (uint32_t rate : {2u, 4u, 8u, 16u}) {
    std::unique_ptr<GSInterface> ss(Make(rate, false, 4));
    Sprites(*ss);
    EXPECT_TRUE(Shown(*ss) == want) << rate << "x";
  }
}

TEST(GsSuperSampling, DiagonalEdgesTakeCoverageFractions) {
  for (uint32_t rate : {1u, 2u, 4u, 8u, 16u}) {
    std::unique_ptr<GSInterface> gs(Make(rate));
    Diagonal(*gs);
    const auto px = Shown(*gs);
    std::set<uint32_t> levels;
    for (uint32_t v : px) {
      const uint32_t r = v & 255;
      levels.insert(r);
      // Every value is k of rate samples covered.
      bool fraction = false;
      for (uint32_t k = 0; k <= rate; ++k) fraction |= r == (k * 255 + rate / 2) / rate;
      ASSERT_TRUE(fraction) << rate << "x: " << r;
    }
    // 1x is all or nothing; every rate shows all its in-between levels along the edge.
    EXPECT_EQ(levels.size(), rate + 1) << rate << "x";
  }
}

TEST(GsSuperSampling, HighResolutionScanoutShowsTheSamplesWhereTheyLie) {
  struct Case {
    uint32_t rate;
    bool hires;
    uint32_t w, h;
  } cases[] = {{2, true, 512, 448},    {4, false, 512, 448},  {4, true, 1024, 896},
               {8, true, 2048, 896}, {16, true, 2048, 1792}, {1, true, 512, 448}};
  for (const Case& c : cases) {
    std::unique_ptr<GSInterface> gs(Make(c.rate));
    // A sprite whose left edge is half a pixel into column 10 and top edge a quarter pixel
    // into row 5: samples right of or below those lines are covered.
    Sprite(*gs, Prim(6), Rgba(255, 255, 255, 128), 10 * 16 + 8, 5 * 16 + 4, 40 * 16, 30 * 16);
    uint32_t w = 0, h = 0;
    const auto px = Shown(*gs, c.hires, &w, &h);
    EXPECT_EQ(w, c.w) << c.rate << "x";
    EXPECT_EQ(h, c.h) << c.rate << "x";
    if (w == 512) continue;
    const uint32_t gx = w / 512, gy = h / 448;
    for (uint32_t i = 0; i < gx; ++i) {
      // Column 10 + i / gx is covered from i / gx >= 1/2 on.
      const bool lit = i * 2 >= gx;
      EXPECT_EQ(px[size_t{20 * gy} * w + 10 * gx + i] & 255, lit ? 255u : 0u) << c.rate << "x column " << i;
    }
    for (uint32_t j = 0; j < gy; ++j) {
      const bool lit = j * 4 >= gy;
      EXPECT_EQ(px[size_t{5 * gy + j} * w + 20 * gx] & 255, lit ? 255u : 0u) << c.rate << "x row " << j;
    }
  }
}

TEST(GsSuperSampling, RateChangesLeaveNoStaleSamples) {
  // As the menu does it: a settings change, then the per-vblank re-apply between frames.
  std::unique_ptr<GSInterface> one(Make(1));
  Diagonal(*one);
  Sprite(*one, Prim(6), Rgba(0, 200, 0, 128), 0, 0, 200 * 16, 200 * 16);
  const auto want = Shown(*one);

  std::unique_ptr<GSInterface> gs(Make(4, false, 4));
  Diagonal(*gs);  // drawn at 4x: its edge has in-between samples
  gs->flush();
  gs->set_super_sampling_rate(1, true, false);
  Sprite(*gs, Prim(6), Rgba(0, 200, 0, 128), 0, 0, 200 * 16, 200 * 16);
  EXPECT_EQ(gs->super_sampling_rate(), 1u);
  EXPECT_TRUE(Shown(*gs) == want);
  // Back at 4x the samples start from what 1x drew, in-between edge levels included.
  gs->set_super_sampling_rate(4, true, false);
  EXPECT_TRUE(Shown(*gs) == want);
  // 16x after 4x likewise.
  gs->set_super_sampling_rate(16, true, true);
  EXPECT_TRUE(Shown(*gs) == want);
}

TEST(GsSuperSampling, RateChangeWithATransferOpenAndPrimitivesQueued) {
  // The GS does not rely on its caller flushing first: primitives still queued are drawn at
  // the old rate, and an open upload goes on into every sample.
  std::vector<uint8_t> tex(64 * 32 * 4);
  for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint8_t>(i * 7 + 1);
  auto run = [&](GSInterface& gs, bool change) {
    Diagonal(gs, 180);
    Gif up;
    up.Ad({{BITBLTBUF, Bitblt(0, 0, 0, 0, 8, 0)}, {TRXPOS, Trxpos(0, 0, 300, 100)}, {TRXREG, Trxreg(64, 32)},
           {TRXDIR, 0}});
    up.Image(std::vector<uint8_t>(tex.begin(), tex.begin() + tex.size() / 2));
    up.Send(gs);
    if (change) gs.set_super_sampling_rate(4, true, false);
    Gif rest;
    rest.Image(std::vector<uint8_t>(tex.begin() + tex.size() / 2, tex.end()));
    rest.Send(gs);
    Sprite(gs, Prim(6), Rgba(9, 9, 9, 128), 320 * 16, 120 * 16, 330 * 16, 125 * 16);
  };
  std::unique_ptr<GSInterface> one(Make(1));
  run(*one, false);
  std::unique_ptr<GSInterface> gs(Make(1, false, 4));
  run(*gs, true);
  EXPECT_EQ(gs->super_sampling_rate(), 4u);
  EXPECT_EQ(std::memcmp(gs->memory().data(), one->memory().data(), gm::kMemorySize), 0);
  // The diagonal went in at 1x, before the change: all samples agree with sample 0, and so
  // does the upload, which every sample received whole.
  EXPECT_TRUE(Shown(*gs) == Shown(*one));
}

TEST(GsSuperSampling, SuperSampledTexturesReadTheMatchingSample) {
  // The diagonal is drawn at 4x into a buffer at block 0x1000, then that buffer is drawn 1:1
  // as a texture into the displayed frame. With super-sampled textures every sample copies
  // its own sample, so the edge keeps its in-between levels; without, every sample copies
  // sample 0, all or nothing.
  for (bool textures : {false, true}) {
    std::unique_ptr<GSInterface> gs(Make(4, textures));
    Gif g;
    g.Ad({{FRAME_1, Frame(0x1000 / 32, 8, 0)}});
    g.Send(*gs);
    Diagonal(*gs);
    Gif copy;
    copy.Ad({{FRAME_1, Frame(0, 8, 0)},
             {TEX0_1, Tex0(0x1000, 8, 0, 9, 9, true, 1)},
             {PRIM, Prim(6, false, true)},
             {UV, Uv(0, 0)}, {XYZ2, Xyz(0, 0)}, {UV, Uv(512 * 16, 448 * 16)}, {XYZ2, Xyz(512 * 16, 448 * 16)}});
    copy.Send(*gs);
    std::set<uint32_t> levels;
    for (uint32_t v : Shown(*gs)) levels.insert(v & 255);
    EXPECT_EQ(levels.size(), textures ? 5u : 2u) << textures;
  }
}
