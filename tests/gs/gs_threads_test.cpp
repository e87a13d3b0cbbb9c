// The software GS's drawing threads: whatever the number of threads, local memory and the
// scan-out are the same, byte for byte, as with one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "gs/gs_random_stream.h"
#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
using qvngs::PrivRegisterState;
namespace gm = ps2host::gs;

namespace {

// Everything a run shows: the final 4 MiB, and every scan-out and FIFO read on the way.
struct Seen {
  std::vector<uint8_t> memory;
  std::vector<uint32_t> shown;  // scan-outs
  std::vector<uint32_t> fifo;   // local-to-host reads
  uint64_t queued = 0;  // primitives the drawing threads drew in bands
};

Seen Play(const std::vector<Step>& steps, uint32_t threads, const Gif* setup = nullptr, uint32_t rate = 1,
          bool textures = false) {
  GSInterface gs;
  qvngs::GSOptions opt;
  opt.super_sampling = rate;
  opt.super_sampled_textures = textures;
  EXPECT_TRUE(gs.init(nullptr, opt));
  gs.set_worker_threads(threads, false);
  Seen seen;
  Show512(gs);
  if (setup) {
    BusyTexture(gs);
    setup->Send(gs);
  }
  std::vector<uint8_t> fifo(2 * 16);
  for (const Step& st : steps) {
    gs.gif_transfer(st.path, st.gif.data(), st.gif.size());
    if (st.after == 1) {
      auto& priv = gs.get_priv_register_state();
      priv[PrivRegisterState::DISPFB1] = st.dispfb;
      priv[PrivRegisterState::DISPLAY1] = st.display;
      const auto out = gs.vsync({});
      seen.shown.push_back(out.width);
      seen.shown.push_back(out.height);
      if (out) seen.shown.insert(seen.shown.end(), out.pixels, out.pixels + size_t{out.width} * out.height);
    } else if (st.after == 2) {
      gs.read_transfer_fifo(fifo.data(), 2);
      for (size_t i = 0; i < fifo.size(); i += 4) {
        uint32_t v;
        std::memcpy(&v, &fifo[i], 4);
        seen.fifo.push_back(v);
      }
    }
  }
  Show512(gs);
  const auto out = gs.vsync({});
  if (out) seen.shown.insert(seen.shown.end(), out.pixels, out.pixels + size_t{out.width} * out.height);
  const auto* m = static_cast<const uint8_t*>(gs.map_vram_read(0, gm::kMemorySize));
  seen.memory.assign(m, m + gm::kMemorySize);
  seen.queued = gs.banded_primitives();
  return seen;
}

}  // namespace

TEST(GsThreads, RandomStreamsDrawTheSameWithAnyNumberOfThreads) {
  for (uint32_t seed : {11u, 12u}) {
    const std::vector<Step> steps = RandomStream(seed, 300);
    const Seen one = Play(steps, 1);
    // The stream must have drawn plenty for the comparison to mean anything.
    size_t lit = 0;
    for (uint8_t b : one.memory) lit += b != 0;
    EXPECT_GT(lit, 200000u) << seed;
    for (uint32_t threads : {2u, 4u, 7u}) {
      const Seen many = Play(steps, threads);
      EXPECT_TRUE(many.memory == one.memory) << "seed " << seed << ", " << threads << " threads";
      EXPECT_TRUE(many.shown == one.shown) << "seed " << seed << ", " << threads << " threads";
      EXPECT_TRUE(many.fifo == one.fifo) << "seed " << seed << ", " << threads << " threads";
      EXPECT_GT(many.queued, 40u) << "seed " << seed << ", " << threads << " threads";
    }
  }
}

TEST(GsThreads, BusyFrameDrawsTheSameWithAnyNumberOfThreads) {
  for (bool tint : {false, true}) {
    Gif setup, work;
    BusyFrame(setup, work, tint);
    std::vector<Step> steps(2);
    steps[0].gif.assign(work.data(), work.data() + work.size());
    steps[0].after = 1;
    steps[0].dispfb = 8u << 9;
    steps[0].display = 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
    steps[1] = steps[0];  // twice: the second frame draws over the first
    const Seen one = Play(steps, 1, &setup);
    EXPECT_EQ(one.queued, 0u);
    for (uint32_t threads : {2u, 4u, 7u}) {
      const Seen many = Play(steps, threads, &setup);
      EXPECT_EQ(many.queued, 2 * 2301u) << threads << " threads";
      EXPECT_TRUE(many.memory == one.memory) << threads << " threads";
      EXPECT_TRUE(many.shown == one.shown) << threads << " threads";
    }
  }
}

// Two GS instances fed from two threads at once (as the main GS and the ownership GS are)
// share the process's worker pool; each draws what it draws alone on one thread.
TEST(GsThreads, TwoInstancesOnTwoThreadsShareThePool) {
  const std::vector<Step> a = RandomStream(11, 90), b = RandomStream(12, 90);
  const Seen one_a = Play(a, 1), one_b = Play(b, 1);
  Seen many_a, many_b;
  std::thread other([&] { many_b = Play(b, 3); });
  many_a = Play(a, 4);
  other.join();
  EXPECT_TRUE(many_a.memory == one_a.memory);
  EXPECT_TRUE(many_a.shown == one_a.shown);
  EXPECT_TRUE(many_b.memory == one_b.memory);
  EXPECT_TRUE(many_b.shown == one_b.shown);
  EXPECT_GT(many_a.queued, 10u);
  EXPECT_GT(many_b.queued, 10u);
}

// Super-sampling: local memory is sample 0, which is what 1x draws, whatever the rate, with
// super-sampled textures or without, on one thread or several.
TEST(GsSuperSampling, LocalMemoryIsWhat1xDrawsAtEveryRate) {
  const std::vector<Step> steps = RandomStream(21, 150);
  const Seen one = Play(steps, 1);
  Gif setup, work;
  BusyFrame(setup, work, true);
  std::vector<Step> busy(1);
  busy[0].gif.assign(work.data(), work.data() + work.size());
  const Seen busy_one = Play(busy, 1, &setup);
  for (uint32_t rate : {2u, 4u, 8u, 16u}) {
    const Seen ss = Play(steps, rate == 4 ? 4 : 1, nullptr, rate, rate >= 8);
    EXPECT_TRUE(ss.memory == one.memory) << rate << "x";
    EXPECT_TRUE(ss.fifo == one.fifo) << rate << "x";
    if (rate == 2 || rate == 8) continue;
    const Seen busy_ss = Play(busy, 4, &setup, rate, rate == 4);
    EXPECT_TRUE(busy_ss.memory == busy_one.memory) << rate << "x";
  }
}

TEST(GsThreads, TextureDrawnByEarlierPrimitivesIsReadAfterThem) {
  // Render to texture: a frame at block 0x1000 is drawn, then read as a texture for a
  // sprite in the main frame; then the texture's own buffer is drawn with itself as the
  // texture. Each read must see everything drawn before it.
  for (uint32_t threads : {1u, 4u}) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    gs.set_worker_threads(threads, false);
    Gif g;
    g.Ad({{FRAME_1, Frame(0x1000 / 32, 1, 0)},
          {SCISSOR_1, Scissor(0, 63, 0, 63)},
          {XYOFFSET_1, 0},
          {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
          {ZBUF_1, Zbuf(0x100, 0, true)},
          {PRMODECONT, 1}});
    for (uint32_t k = 0; k < 64; ++k) {
      g.Ad({{PRIM, Prim(6)}, {RGBAQ, Rgba(k * 4, 255 - k * 4, 7, 128)}, {XYZ2, Xyz(0, k * 16)},
            {XYZ2, Xyz(64 * 16, (k + 1) * 16)}});
    }
    g.Ad({{FRAME_1, Frame(0, 8, 0)},
          {SCISSOR_1, Scissor(0, 511, 0, 447)},
          {TEX0_1, Tex0(0x1000, 1, 0, 6, 6, true, 1)},
          {PRIM, Prim(6, false, true)},
          {UV, Uv(0, 0)}, {XYZ2, Xyz(0, 0)}, {UV, Uv(64 * 16, 64 * 16)}, {XYZ2, Xyz(64 * 16, 64 * 16)}});
    // Feedback: the texture buffer draws row y from its own row y - 1, top to bottom, so
    // row 0 runs down the whole buffer.
    g.Ad({{FRAME_1, Frame(0x1000 / 32, 1, 0)},
          {SCISSOR_1, Scissor(0, 63, 0, 63)},
          {PRIM, Prim(6, false, true)},
          {UV, Uv(0, 0)}, {XYZ2, Xyz(0, 16)}, {UV, Uv(64 * 16, 63 * 16)}, {XYZ2, Xyz(64 * 16, 64 * 16)}});
    g.Send(gs);
    for (uint32_t y : {0u, 17u, 63u}) {
      EXPECT_EQ(gs.memory().Read(0, 8, 5, y, gm::PSMCT32), 0x8007FF00u - 0x400u * y + 4 * y) << y;
      EXPECT_EQ(gs.memory().Read(0x1000, 1, 9, y, gm::PSMCT32), 0x8007FF00u) << y;
    }
  }
}
