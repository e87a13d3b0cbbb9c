// A generator of well-formed random GIF streams for the software GS tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "gs/gs_test_util.h"

namespace gstest {

// One step of a stream: GIF bytes for a path, then maybe a scan-out or a FIFO read.
struct Step {
  std::vector<uint8_t> gif;
  uint32_t path = 1;
  int after = 0;  // 0 nothing, 1 vsync with new display registers, 2 FIFO read
  uint64_t dispfb = 0, display = 0;
};

inline uint32_t Pick(std::mt19937& rng, std::initializer_list<uint32_t> from) {
  return *(from.begin() + rng() % from.size());
}

// Well-formed random drawing that moves frame, depth and texture buffers around and onto
// each other (textures read where primitives draw, depth sharing pages with the frame),
// every primitive kind with random attributes, transfers in every direction, mixed with
// the robustness test's raw noise.
inline std::vector<Step> RandomStream(uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  std::vector<Step> out;
  auto base = [&] { return Pick(rng, {0u, 0u, 8u, 16u, 40u, 0x80u, static_cast<uint32_t>(rng() % 512)}); };
  auto coord = [&](uint32_t range) { return rng() % (range * 16); };
  for (int i = 0; i < steps; ++i) {
    Step st;
    Gif g;
    const uint32_t kind = rng() % 20;
    if (kind == 0) {
      // Raw noise, as the robustness test makes it.
      const size_t qwords = rng() % 24;
      st.gif.resize(qwords * 16);
      for (uint8_t& b : st.gif) b = static_cast<uint8_t>(rng());
      for (size_t q = 0; q + 16 <= st.gif.size(); q += 16) {
        if (rng() % 3 == 0) {
          st.gif[q + 1] &= 0x80;
          st.gif[q] &= 7;
        }
      }
      st.path = 2 + rng() % 2;  // path 1 carries the drawing; noise may leave a path mid-packet
      out.push_back(std::move(st));
      continue;
    }
    if (kind <= 4) {
      // State changes.
      const uint32_t fbp = base();
      g.Ad({{FRAME_1, Frame(fbp, Pick(rng, {8, 8, 4, 1, 10, 0}), Pick(rng, {0, 0, 1, 2, 10, 0x30, 0x32}),
                            rng() % 4 == 0 ? rng() : 0)},
            {ZBUF_1, Zbuf(rng() % 4 == 0 ? fbp + Pick(rng, {0, 1, 2, 4}) : (rng() % 4 == 0 ? base() : fbp + 0x70),
                          rng() % 4 == 3 ? 10 : rng() % 3, rng() % 2)},
            {TEST_1, TestReg(rng() % 4 == 0, rng() % 8, rng() & 255, rng() % 4, rng() % 8 == 0, rng() % 2, true,
                             Pick(rng, {1, 1, 2, 3, 3, 0}))},
            {ALPHA_1, Alpha(rng() % 3, rng() % 3, rng() % 3, rng() % 3, rng() & 255)},
            {TEX0_1, Tex0(rng() % 2 ? fbp * 32 + Pick(rng, {0, 0, 32, 256}) : rng() % 0x4000, Pick(rng, {1, 2, 8}),
                          Pick(rng, {0, 1, 2, 10, 19, 20, 27, 36, 44, 0x30}), 3 + rng() % 5, 3 + rng() % 5, rng() % 2,
                          rng() % 4, rng() % 0x4000, Pick(rng, {0, 2}), rng() % 2, rng() % 32, rng() % 6)},
            {TEX1_1, rng() % 2 ? 1u << 5 : 0u},
            {CLAMP_1, uint64_t(rng()) << 32 | rng()},
            {SCISSOR_1, Scissor(rng() % 64, 200 + rng() % (rng() % 5 ? 312 : 500), rng() % 64, 150 + rng() % 400)},
            {XYOFFSET_1, rng() % 4 == 0 ? uint64_t(rng() % 256) | uint64_t(rng() % 256) << 32 : 0},
            {DTHE, rng() % 2},
            {DIMX, uint64_t(rng()) << 32 | rng()},
            {COLCLAMP, rng() % 2},
            {PABE, rng() % 2},
            {FBA_1, rng() % 2},
            {FOGCOL, rng()},
            {TEXA, uint64_t(rng())},
            {SCANMSK, rng() % 8 == 0 ? 2 + rng() % 2 : 0}});
    } else if (kind <= 16) {
      // Primitives, from single pixels to the whole frame.
      const uint32_t type = rng() % 8;
      const bool big = rng() % 4 == 0;
      const uint32_t range = big ? 600 : 40;
      const uint32_t ox = rng() % 500, oy = rng() % 420;
      g.Ad({{PRIM, Prim(type, rng() % 2, rng() % 2, rng() % 2, rng() % 2, rng() % 2)}});
      const uint32_t n = 1 + rng() % 6;
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t x = big ? coord(range) : ox * 16 + coord(range), y = big ? coord(range) : oy * 16 + coord(range);
        g.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, rng() & 255, 0.25f + (rng() % 100) / 25.0f)},
              {ST, St((rng() % 200) / 50.0f - 1.0f, (rng() % 200) / 50.0f - 1.0f)},
              {UV, Uv(rng() % 8192, rng() % 8192)},
              {FOG, uint64_t(rng() & 255) << 56},
              {rng() % 2 ? XYZ2 : XYZF2, Xyz(x, y, rng())}});
      }
    } else if (kind == 17) {
      // Host to local.
      const uint32_t psm = Pick(rng, {0, 1, 2, 19, 20, 0x30});
      const uint32_t w = 1 + rng() % 64, h = 1 + rng() % 32;
      std::vector<uint8_t> bytes(w * h * 4);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, rng() % 0x4000, 1 + rng() % 8, psm)},
            {TRXPOS, Trxpos(0, 0, rng() % 512, rng() % 448)},
            {TRXREG, Trxreg(w, h)},
            {TRXDIR, 0}});
      g.Image(bytes);
    } else if (kind == 18) {
      // Local to local, overlapping now and then.
      g.Ad({{BITBLTBUF, Bitblt(base() * 32, 8, Pick(rng, {0, 2}), base() * 32, 8, Pick(rng, {0, 2}))},
            {TRXPOS, Trxpos(rng() % 400, rng() % 400, rng() % 400, rng() % 400, rng() % 4)},
            {TRXREG, Trxreg(1 + rng() % 128, 1 + rng() % 64)},
            {TRXDIR, 2}});
    } else {
      // Local to host, read back through the FIFO.
      g.Ad({{BITBLTBUF, Bitblt(base() * 32, 8, 0, 0, 0, 0)},
            {TRXPOS, Trxpos(rng() % 500, rng() % 440, 0, 0)},
            {TRXREG, Trxreg(8, 4)},
            {TRXDIR, 1}});
      st.after = 2;
    }
    if (st.after == 0 && rng() % 10 == 0) {
      st.after = 1;
      st.dispfb = uint64_t(base()) | uint64_t(Pick(rng, {8, 4, 10})) << 9 | uint64_t(Pick(rng, {0, 1, 2})) << 15;
      st.display = uint64_t(Pick(rng, {3, 4})) << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
    }
    st.gif.assign(g.data(), g.data() + g.size());
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace gstest
