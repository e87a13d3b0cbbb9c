// The vector pixel pipeline against the scalar one: after the same drawing, local memory
// is the same byte for byte, in every texture, texture-function, blending, depth and
// frame-buffer mode, and on random streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_random_stream.h"
#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

// What a case fixes; -1 leaves a field to the random generator.
struct Mode {
  int tex_psm = -1, tfx = -1, blend = -1, zpsm = -1, ztst = -1, frame_psm = -1, atst = -1, filter = -1,
      mmin = -1;
  bool plain = false;  // a 32-bit frame without tests, masks, depth, dithering or fog
  bool depth = false;  // with plain: depth tested and written, fog and the alpha test as the dice say
};

// Registers for one case: frame at page 0 (512 pixels across), depth at page 0x70, the
// texture at block 0x2800 and its CLUT at 0x3800, none of them sharing a page.
Gif Scene(const Mode& md, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int fixed, std::initializer_list<uint32_t> from) {
    return fixed >= 0 ? static_cast<uint32_t>(fixed) : Pick(rng, from);
  };
  const uint32_t tex_psm = pick(md.tex_psm, {0, 1, 2, 10, 19, 20, 27, 36, 44, 0x30, 0x31, 0x32, 0x3A});
  const uint32_t tfx = pick(md.tfx, {0, 1, 2, 3});
  const uint32_t blend = md.blend >= 0 ? static_cast<uint32_t>(md.blend) : rng() % 81;
  const uint32_t zpsm = pick(md.zpsm, {0, 1, 2, 10});
  const uint32_t ztst = pick(md.ztst, {0, 1, 2, 3});
  const uint32_t fpsm = pick(md.frame_psm, {0, 1, 2, 10, 0x30, 0x31, 0x32, 0x3A});
  const uint32_t atst = pick(md.atst, {0, 1, 2, 3, 4, 5, 6, 7});
  const uint32_t filter = pick(md.filter, {0, 1});
  const uint32_t mmin = pick(md.mmin, {0, 1, 0, 1, 2, 3, 4, 5});
  const uint32_t fbmsk = rng() % 3 == 0 && !md.plain ? rng() : 0;
  const bool no_depth = md.plain && !md.depth;
  const bool tests = !md.plain || md.depth;
  Gif g;
  g.Ad({{FRAME_1, Frame(0, 8, md.plain ? (md.depth ? Pick(rng, {0, 0x30}) : 0) : fpsm, fbmsk)},
        {ZBUF_1, Zbuf(0x70, zpsm, no_depth || rng() % 3 == 0)},
        {TEST_1, !tests ? TestReg(false, 1, 0, 0, false, false, true, 1)
                        : TestReg(md.atst >= 0 || (!md.plain && rng() % 2), atst, rng() & 255, rng() % 4,
                                  !md.plain && rng() % 4 == 0, rng() % 2, md.ztst >= 0 || rng() % 2, ztst)},
        {ALPHA_1, Alpha(blend % 3, blend / 3 % 3, blend / 9 % 3, blend / 27 % 3, rng() & 255)},
        {TEX0_1, Tex0(0x2800, 2, tex_psm, 5 + rng() % 3, 5 + rng() % 3, rng() % 2, tfx, 0x3800,
                      md.plain ? 0 : Pick(rng, {0, 2, 10}), 0, rng() % 32, 1)},
        {TEX1_1, uint64_t(rng() % 2) | uint64_t(rng() % 4) << 2 | uint64_t(filter) << 5 | uint64_t(mmin) << 6 |
                     uint64_t(rng() % 4) << 19 | uint64_t(rng() % 4096) << 32 | uint64_t(rng() % 2) << 9},
        {0x34, 0x2900 | uint64_t(1) << 14 | uint64_t(0x2940) << 20 | uint64_t(1) << 34 | uint64_t(0x2950) << 40 |
                   uint64_t(1) << 54},  // MIPTBP1_1
        {CLAMP_1, rng() % (md.plain ? 2 : 4) | (rng() % (md.plain ? 2 : 4)) << 2 | uint64_t(rng() % 64) << 4 |
                      uint64_t(rng() % 64) << 14 |
                      uint64_t(rng() % 64) << 24 | uint64_t(rng() % 64) << 34},
        {SCISSOR_1, Scissor(rng() % 32, 300 + rng() % 212, rng() % 32, 200 + rng() % 248)},
        {XYOFFSET_1, 0},
        {DTHE, md.plain ? 0 : rng() % 2},
        {DIMX, uint64_t(rng()) << 32 | rng()},
        {COLCLAMP, rng() % 2},
        {PABE, rng() % 2},
        {FBA_1, rng() % 2},
        {FOGCOL, rng()},
        {TEXA, uint64_t(rng()) & 0xFF000080FFull},
        {PRMODECONT, 1}});
  // Sprites, triangles (a strip and a fan), a line and a point; textured unless the case
  // is about something else and the dice say no.
  const bool force_tex = md.tex_psm >= 0 || md.tfx >= 0 || md.filter >= 0 || md.mmin >= 0;
  for (uint32_t type : {6u, 6u, 3u, 4u, 5u, 1u, 0u}) {
    const bool tme = force_tex || rng() % 3 != 0;
    g.Ad({{PRIM, Prim(type, rng() % 2, tme, (!md.plain || md.depth) && rng() % 3 == 0, rng() % 2,
                      (md.plain && type == 6) || rng() % 2)}});
    const uint32_t ox = rng() % 400, oy = rng() % 340;
    for (int k = 0; k < 4; ++k) {
      const float q = 0.2f + (rng() % 100) / 20.0f;
      g.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, rng() & 255, q)},
            {ST, St(q * ((rng() % 300) / 100.0f - 1.0f), q * ((rng() % 300) / 100.0f - 1.0f))},
            {UV, Uv(rng() % 4096, rng() % 4096)},
            {FOG, uint64_t(rng() & 255) << 56},
            {XYZ2, Xyz((ox + rng() % 100) * 16 + rng() % 16, (oy + rng() % 100) * 16 + rng() % 16, rng())}});
    }
  }
  return g;
}

// Random local memory to draw over (textures, CLUTs, depth and colour), made once.
const std::vector<uint8_t>& Noise() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(gm::Memory::size());
    std::mt19937 rng(99);
    for (size_t i = 0; i < b.size(); i += 4) {
      const uint32_t v = rng();
      std::memcpy(&b[i], &v, 4);
    }
    return b;
  }();
  return bytes;
}

// Draws the case over the random memory; the instance is kept from case to case (fresh 4 MiB
// memories cost more than the drawing).
const uint8_t* Draw(GSInterface& gs, const Gif& g) {
  uint8_t* m = gs.memory().data();
  std::memcpy(m, Noise().data(), gm::Memory::size());
  g.Send(gs);
  gs.flush();
  return m;
}

// Where two memories first differ, for the failure message.
std::string FirstDifference(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < gm::Memory::size(); ++i) {
    if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
  }
  return "equal";
}

}  // namespace

TEST(GsVectorPixels, EveryModeGivesTheScalarPipelinesBytes) {
  std::vector<std::pair<std::string, Mode>> cases;
  for (int psm : {0, 1, 2, 10, 19, 20, 27, 36, 44, 0x30, 0x31, 0x32, 0x3A}) {
    Mode m;
    m.tex_psm = psm;
    cases.push_back({"texture mode " + std::to_string(psm), m});
  }
  for (int tfx = 0; tfx < 4; ++tfx) {
    Mode m;
    m.tfx = tfx;
    cases.push_back({"texture function " + std::to_string(tfx), m});
  }
  for (int f = 0; f < 2; ++f) {
    for (int mmin = 0; mmin < 6; ++mmin) {
      Mode m;
      m.filter = f;
      m.mmin = mmin;
      cases.push_back({"filter " + std::to_string(f) + " MMIN " + std::to_string(mmin), m});
    }
  }
  for (int blend = 0; blend < 81; ++blend) {
    Mode m;
    m.blend = blend;
    cases.push_back({"blend " + std::to_string(blend), m});
  }
  for (int zpsm : {0, 1, 2, 10}) {
    for (int ztst = 0; ztst < 4; ++ztst) {
      Mode m;
      m.zpsm = zpsm;
      m.ztst = ztst;
      cases.push_back({"depth mode " + std::to_string(zpsm) + " test " + std::to_string(ztst), m});
    }
  }
  for (int psm : {0, 1, 2, 10, 0x30, 0x31, 0x32, 0x3A}) {
    Mode m;
    m.frame_psm = psm;
    cases.push_back({"frame mode " + std::to_string(psm), m});
  }
  for (int psm : {0, 19, 1, 2}) {
    for (int tfx = 0; tfx < 4; ++tfx) {
      Mode m;
      m.plain = true;
      m.tex_psm = psm;
      m.tfx = tfx;
      m.filter = 0;
      m.mmin = 0;
      cases.push_back({"plain frame, texture mode " + std::to_string(psm) + " function " + std::to_string(tfx), m});
    }
  }
  for (int blend = 0; blend < 81; blend += 4) {
    Mode m;
    m.plain = true;
    m.blend = blend;
    cases.push_back({"plain frame, blend " + std::to_string(blend), m});
  }
  for (int atst = 0; atst < 8; ++atst) {
    Mode m;
    m.atst = atst;
    cases.push_back({"alpha test " + std::to_string(atst), m});
  }
  // Plain frames with a depth buffer, where triangle rows go from their planes to memory in
  // one pass.
  auto depth_case = [&](std::string what, Mode m) {
    m.plain = m.depth = true;
    cases.push_back({"plain frame with depth, " + what, m});
  };
  for (int zpsm : {0, 1, 2, 10}) {
    for (int ztst = 0; ztst < 4; ++ztst) {
      Mode m;
      m.zpsm = zpsm;
      m.ztst = ztst;
      depth_case("depth mode " + std::to_string(zpsm) + " test " + std::to_string(ztst), m);
    }
  }
  for (int psm : {0, 1, 2, 10, 19, 20, 27, 36, 44}) {
    for (int filter = 0; filter < 2; ++filter) {
      Mode m;
      m.tex_psm = psm;
      m.filter = filter;
      m.mmin = filter;
      depth_case("texture mode " + std::to_string(psm) + " filter " + std::to_string(filter), m);
    }
  }
  for (int tfx = 0; tfx < 4; ++tfx) {
    Mode m;
    m.tfx = tfx;
    depth_case("texture function " + std::to_string(tfx), m);
  }
  for (int atst = 0; atst < 8; ++atst) {
    Mode m;
    m.atst = atst;
    depth_case("alpha test " + std::to_string(atst), m);
  }
  for (int blend = 0; blend < 81; blend += 5) {
    Mode m;
    m.blend = blend;
    depth_case("blend " + std::to_string(blend), m);
  }
  GSInterface scalar_gs, vector_gs;
  for (GSInterface* gs : {&scalar_gs, &vector_gs}) {
    gs->set_worker_threads(1);
    ASSERT_TRUE(gs->init(nullptr, {}));
  }
  scalar_gs.set_vector_pixels(false);
  uint32_t seed = 1;
  for (const auto& [what, mode] : cases) {
    for (int rep = 0; rep < 3; ++rep, ++seed) {
      const Gif g = Scene(mode, seed);
      const uint8_t* scalar = Draw(scalar_gs, g);
      const uint8_t* vector = Draw(vector_gs, g);
      ASSERT_EQ(std::memcmp(scalar, vector, gm::Memory::size()), 0)
          << what << " seed " << seed << ": " << FirstDifference(scalar, vector);
    }
  }
}

TEST(GsVectorPixels, RandomStreamsGiveTheScalarPipelinesBytes) {
  // Streams that also put textures where primitives draw and depth beside colour.
  for (uint32_t seed : {11u, 12u, 13u}) {
    const auto steps = RandomStream(seed, 400);
    std::vector<uint8_t> out[2];
    for (int vector = 0; vector < 2; ++vector) {
      GSInterface gs;
      gs.set_worker_threads(1);
      ASSERT_TRUE(gs.init(nullptr, {}));
      gs.set_vector_pixels(vector != 0);
      for (const Step& st : steps) gs.gif_transfer(st.path, st.gif.data(), st.gif.size());
      gs.flush();
      out[vector].assign(gs.memory().data(), gs.memory().data() + gm::Memory::size());
    }
    ASSERT_TRUE(out[0] == out[1]) << "seed " << seed << ": " << FirstDifference(out[0].data(), out[1].data());
  }
}

// Large triangles and slivers (vertices across the whole frame, one vertex a sixteenth of a
// pixel off the line through the others, depth over the whole 32-bit range) and sprites
// wider than a span, textured in a mode with a CLUT of each kind and in 32 bits, nearest
// and bilinear: the triangle rows, planes and sprite rows of both pipelines agree.
TEST(GsVectorPixels, LargeAndSliverPrimitivesGiveTheScalarPipelinesBytes) {
  GSInterface scalar_gs, vector_gs;
  for (GSInterface* gs : {&scalar_gs, &vector_gs}) {
    gs->set_worker_threads(1);
    ASSERT_TRUE(gs->init(nullptr, {}));
  }
  scalar_gs.set_vector_pixels(false);
  for (uint32_t seed = 100; seed < 124; ++seed) {
    std::mt19937 rng(seed);
    const bool plain = seed % 2 == 0;
    Gif g;
    g.Ad({{FRAME_1, Frame(0, 8, plain ? 0 : Pick(rng, {0, 1, 2}))},
          {ZBUF_1, Zbuf(0x70, Pick(rng, {0, 1, 2}), false)},
          {TEST_1, TestReg(false, 1, 0, 0, false, false, true, Pick(rng, {1, 2, 3}))},
          {ALPHA_1, Alpha(0, 1, 0, 1)},
          {TEX0_1, Tex0(0x2800, 2, Pick(rng, {0, 19, 20, 2}), 7, 7, rng() % 2, rng() % 4, 0x3800,
                        Pick(rng, {0, 2}), 0, rng() % 32, 1)},
          {TEX1_1, uint64_t(rng() % 2) << 5},
          {CLAMP_1, rng() % 4 | (rng() % 4) << 2 | uint64_t(rng() % 128) << 4 | uint64_t(rng() % 128) << 14 |
                        uint64_t(rng() % 128) << 24 | uint64_t(rng() % 128) << 34},
          {SCISSOR_1, Scissor(0, 511, 0, 447)},
          {XYOFFSET_1, 0},
          {FOGCOL, rng()},
          {TEXA, 0x80 | uint64_t(0x80) << 32},
          {PRMODECONT, 1}});
    for (int k = 0; k < 12; ++k) {
      const bool sprite = k % 3 == 2;
      g.Ad({{PRIM, Prim(sprite ? 6 : 3, rng() % 2, rng() % 4 != 0, rng() % 3 == 0, rng() % 3 == 0, rng() % 2)}});
      uint32_t x[3], y[3];
      for (int v = 0; v < 3; ++v) x[v] = rng() % (512 * 16), y[v] = rng() % (448 * 16);
      if (k % 3 == 1) {  // a sliver: the third vertex beside the middle of the first two
        x[2] = (x[0] + x[1]) / 2 + 1;
        y[2] = (y[0] + y[1]) / 2;
      }
      for (int v = 0; v < (sprite ? 2 : 3); ++v) {
        const float q = 0.3f + (rng() % 100) / 25.0f;
        g.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, rng() & 255, q)},
              {ST, St(q * (rng() % 400) / 100.0f, q * (rng() % 400) / 100.0f)},
              {UV, Uv(rng() % 4096, rng() % 4096)},
              {FOG, uint64_t(rng() & 255) << 56},
              {XYZ2, Xyz(x[v], y[v], v == 0 ? 0u : (v == 1 ? 0xFFFFFFFFu : rng()))}});
      }
    }
    const uint8_t* scalar = Draw(scalar_gs, g);
    const uint8_t* vector = Draw(vector_gs, g);
    ASSERT_EQ(std::memcmp(scalar, vector, gm::Memory::size()), 0)
        << "seed " << seed << ": " << FirstDifference(scalar, vector);
  }
}
