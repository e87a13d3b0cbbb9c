// Software GS drawing speed: fills, Gouraud triangles, bilinear-textured and blended
// sprites in Mpixel/s, and one busy frame in ms on one thread and on several, at 1x and at
// 4x super-sampling (goals: at most 3 ms on one thread; with 4 workers at most 1.5 ms and
// 2.5 times faster; at 4x with 4 workers at most 8 ms).
//
// Each lane draws a fixed share of the frame's rows, so a frame takes as long as its slowest
// lane: on a machine whose cores are not equally fast (a virtual machine sharing some of its
// host's cores, big and little cores), pin the run to cores of one speed (taskset) to measure
// the lanes themselves. Running the one-thread case on each core in turn shows which are slow.
// QVN_BENCH_LIBS: qvn_platform_gs
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

void Frame512(Gif& g) {
  g.Ad({{FRAME_1, Frame(0, 8, 0)},
        {SCISSOR_1, Scissor(0, 511, 0, 447)},
        {XYOFFSET_1, 0},
        {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
        {ZBUF_1, Zbuf(0x80, 0, true)},
        {PRMODECONT, 1},
        {COLCLAMP, 1},
        {TEXA, 0x80 | uint64_t(0x80) << 32},
        {CLAMP_1, 0}});
}

// A 64 x 64 CT32 texture at block 0x2000 and a 64 x 64 T8 texture at 0x2800 with its
// CLUT at 0x3000, on pages of their own as a game keeps them: the frame takes pages 0..111
// and the depth buffer (Frame512) pages 128..239.
void Textures(GSInterface& gs) {
  std::mt19937 rng(1);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      gs.memory().Write(0x2000, 1, x, y, gm::PSMCT32, rng());
      gs.memory().Write(0x2800, 2, x, y, gm::PSMT8, rng());
    }
  }
  for (uint32_t i = 0; i < 256; ++i) gs.memory().Write(0x3000, 1, i % 16, i / 16, gm::PSMCT32, rng());
}

uint64_t TexCt32(bool tcc = true) { return Tex0(0x2000, 1, gm::PSMCT32, 6, 6, tcc, 0); }
uint64_t TexT8() { return Tex0(0x2800, 2, gm::PSMT8, 6, 6, true, 0, 0x3000, gm::PSMCT32, 0, 0, 1); }

// First argument: drawing threads; a second argument of 0 draws with the scalar pixel
// pipeline, else (or without one) the vector one.
void Run(benchmark::State& state, const Gif& setup, const Gif& work, double pixels) {
  GSInterface gs;
  gs.init(nullptr, {});
  gs.set_worker_threads(static_cast<uint32_t>(state.range(0)));
  gs.set_vector_pixels(state.range(1) != 0);
  Textures(gs);
  setup.Send(gs);
  for (auto _ : state) {
    work.Send(gs);
    gs.flush();
  }
  state.counters["Mpix/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FlatSpriteFill(benchmark::State& state) {
  Gif setup, work;
  Frame512(setup);
  work.Ad({{PRIM, Prim(6)}, {RGBAQ, Rgba(10, 20, 30, 128)}, {XYZ2, Xyz(0, 0)}, {XYZ2, Xyz(512 * 16, 448 * 16)}});
  Run(state, setup, work, 512.0 * 448);
}

void BM_GouraudTriangles(benchmark::State& state) {
  Gif setup, work;
  Frame512(setup);
  work.Ad({{PRIM, Prim(3, true)}});
  std::mt19937 rng(2);
  for (int i = 0; i < 200; ++i) {
    const uint32_t x = rng() % 440, y = rng() % 380;
    work.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz(x * 16, y * 16)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz((x + 64) * 16, y * 16 + 5)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz(x * 16 + 3, (y + 64) * 16)}});
  }
  Run(state, setup, work, 200.0 * 64 * 64 / 2);
}

void TexturedSprites(benchmark::State& state, uint64_t tex0, bool bilinear, bool blend) {
  Gif setup, work;
  Frame512(setup);
  setup.Ad({{TEX1_1, bilinear ? 1u << 5 : 0u}, {TEX0_1, tex0}, {ALPHA_1, Alpha(0, 1, 0, 1)}});
  work.Ad({{PRIM, Prim(6, false, !!tex0, false, blend)}, {RGBAQ, Rgba(128, 128, 128, 100)}});
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t x = (i * 37) % 440, y = (i * 53) % 380;
    work.Ad({{UV, Uv(8, 8)}, {XYZ2, Xyz(x * 16, y * 16)}, {UV, Uv(64 * 16 - 8, 64 * 16 - 8)},
             {XYZ2, Xyz((x + 64) * 16, (y + 64) * 16)}});
  }
  Run(state, setup, work, 40.0 * 64 * 64);
}

// 3-D scene pieces: Gouraud, perspective-textured (STQ, nearest), depth-tested and
// depth-written triangles.
void BM_DepthTexturedTriangles(benchmark::State& state) {
  Gif setup, work;
  Frame512(setup);
  setup.Ad({{TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2)},
            {ZBUF_1, Zbuf(0x80, 0, false)},
            {TEX1_1, 0},
            {TEX0_1, TexCt32()}});
  work.Ad({{PRIM, Prim(3, true, true, false, false, false)}});
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    const uint32_t x = rng() % 440, y = rng() % 380, z = rng();
    work.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128, 1.0f)}, {ST, St(0.0f, 0.0f)},
             {XYZ2, Xyz(x * 16, y * 16, z)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128, 2.0f)}, {ST, St(2.0f, 0.0f)},
             {XYZ2, Xyz((x + 64) * 16, y * 16 + 5, z + 1000)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128, 1.5f)}, {ST, St(0.0f, 1.5f)},
             {XYZ2, Xyz(x * 16 + 3, (y + 64) * 16, z - 1000)}});
  }
  Run(state, setup, work, 200.0 * 64 * 64 / 2);
}

// Full-screen blended Gouraud triangles: large primitives, where rows go to the workers.
void BM_FullScreenBlend(benchmark::State& state) {
  Gif setup, work;
  Frame512(setup);
  setup.Ad({{ALPHA_1, Alpha(0, 1, 0, 1)}});
  work.Ad({{PRIM, Prim(4, true, false, false, true)},
           {RGBAQ, Rgba(255, 0, 0, 100)}, {XYZ2, Xyz(0, 0)},
           {RGBAQ, Rgba(0, 255, 0, 60)}, {XYZ2, Xyz(512 * 16, 0)},
           {RGBAQ, Rgba(0, 0, 255, 120)}, {XYZ2, Xyz(0, 448 * 16)},
           {RGBAQ, Rgba(90, 90, 90, 30)}, {XYZ2, Xyz(512 * 16, 448 * 16)}});
  Run(state, setup, work, 512.0 * 448);
}

void BM_BilinearSpritesCt32(benchmark::State& state) { TexturedSprites(state, TexCt32(), true, false); }
void BM_BilinearSpritesT8Clut(benchmark::State& state) { TexturedSprites(state, TexT8(), true, false); }
void BM_AlphaBlendedSprites(benchmark::State& state) { TexturedSprites(state, 0, false, true); }

// The busy frame (see gs_test_util.h), modulated by the neutral colour 0x80 (second argument
// 0) or by a tint (1). First argument: drawing threads; third: super-sampling rate; a fourth
// argument of 0 draws with the scalar pixel pipeline (the reference), else the vector one.
void BM_BusyFrame(benchmark::State& state) {
  Gif setup, work;
  BusyFrame(setup, work, state.range(1) != 0);
  GSInterface gs;
  qvngs::GSOptions opt;
  opt.super_sampling = static_cast<uint32_t>(state.range(2));  // third argument: the rate
  gs.init(nullptr, opt);
  // Helpers always, whatever the load: the lanes' own speed (BM_BusyFrameScaling/1 shows the
  // program's load-following).
  gs.set_worker_threads(static_cast<uint32_t>(state.range(0)), false);
  gs.set_vector_pixels(state.range(3) != 0);
  BusyTexture(gs);
  setup.Send(gs);
  for (auto _ : state) {
    work.Send(gs);
    gs.flush();
  }
  state.counters["ms"] = benchmark::Counter(1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  state.counters["of_vblank"] = benchmark::Counter(0.0167, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FlatSpriteFill)->Args({1, 1})->Args({4, 1})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GouraudTriangles)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DepthTexturedTriangles)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScreenBlend)->Args({1, 1})->Args({2, 1})->Args({4, 1})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BilinearSpritesCt32)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BilinearSpritesT8Clut)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlphaBlendedSprites)->Args({1, 0})->Args({1, 1})->Args({4, 1})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusyFrame)
    ->Args({1, 0, 1, 0})
    ->Args({1, 0, 1, 1})
    ->Args({1, 1, 1, 1})
    ->Args({2, 0, 1, 1})
    ->Args({4, 0, 1, 1})
    ->Args({7, 0, 1, 1})
    ->Args({4, 0, 4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {
// One lane against 2, 4 and 7 on the same busy frame, frame by frame in turn so that every
// count sees the same machine: the median and the best frame of each (the best shows the
// speed with the cores to itself on a loaded machine), each count's speed-up over one lane
// by both, and the process's processor time per frame (all threads). Argument 1: helpers
// only while the machine has cores to spare (as the program runs); 0: helpers always.
double ProcessSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_BusyFrameScaling(benchmark::State& state) {
  constexpr uint32_t kLanes[] = {1, 2, 4, 7};
  constexpr size_t kCounts = std::size(kLanes);
  Gif setup, work;
  BusyFrame(setup, work, false);
  GSInterface gs[kCounts];
  for (size_t i = 0; i < kCounts; ++i) {
    gs[i].init(nullptr, {});
    gs[i].set_worker_threads(kLanes[i], state.range(0) != 0);
    BusyTexture(gs[i]);
    setup.Send(gs[i]);
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> times[kCounts];
  double cpu[kCounts] = {};
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < kCounts; ++k) {
      const size_t i = (turn + k) % kCounts;
      const double p0 = ProcessSeconds();
      const auto t0 = Clock::now();
      work.Send(gs[i]);
      gs[i].flush();
      times[i].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      cpu[i] += ProcessSeconds() - p0;
    }
    ++turn;
  }
  double median[kCounts], best[kCounts];
  for (size_t i = 0; i < kCounts; ++i) {
    std::vector<double>& t = times[i];
    std::sort(t.begin(), t.end());
    median[i] = t.empty() ? 0 : t[t.size() / 2];
    best[i] = t.empty() ? 0 : t.front();
  }
  const double n = static_cast<double>(state.iterations());
  for (size_t i = 0; i < kCounts; ++i) {
    const std::string l = std::to_string(kLanes[i]);
    state.counters["ms_" + l] = median[i] * 1e3;
    state.counters["best_ms_" + l] = best[i] * 1e3;
    state.counters["cpu_ms_" + l] = cpu[i] / n * 1e3;
    if (i == 0) continue;
    state.counters["speedup_" + l] = median[i] > 0 ? median[0] / median[i] : 0;
    state.counters["best_speedup_" + l] = best[i] > 0 ? best[0] / best[i] : 0;
  }
}
}  // namespace
BENCHMARK(BM_BusyFrameScaling)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {
// The feedback write's copy: a 512 x 448 CT32 frame to another buffer, every vblank.
void BM_LocalCopyFrame(benchmark::State& state) {
  GSInterface gs;
  gs.init(nullptr, {});
  Gif copy;
  copy.Ad({{BITBLTBUF, Bitblt(0, 8, 0, 0x2000, 8, 0)}, {TRXPOS, 0}, {TRXREG, Trxreg(512, 448)}, {TRXDIR, 2}});
  for (auto _ : state) copy.Send(gs);
  state.counters["ms"] = benchmark::Counter(1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
}  // namespace
BENCHMARK(BM_LocalCopyFrame)->Unit(benchmark::kMillisecond);

namespace {
// The CPU side of a vblank's scan-out: a 512 x 448 CT32 frame through circuit 1, composed
// at every vblank (BGCOLOR changes each time, which the picture does not show). Argument
// 0: the pixel-by-pixel reference; 1: rows through the page tables (goal: at most 0.15 ms
// and at least 8 times faster than the reference).
void ShowBenchFrame(GSInterface& gs) {
  std::mt19937 rng(5);
  auto* m = static_cast<uint32_t*>(gs.map_vram_write(0, gm::kMemorySize));
  for (uint32_t i = 0; i < gm::kMemorySize / 4; ++i) m[i] = rng();
  gs.end_vram_write(0, gm::kMemorySize);
  auto& priv = gs.get_priv_register_state();
  priv[qvngs::PrivRegisterState::PMODE] = 0xFF21;
  priv[qvngs::PrivRegisterState::DISPFB1] = 8u << 9;
  priv[qvngs::PrivRegisterState::DISPLAY1] = 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
}

void BM_Scanout(benchmark::State& state) {
  GSInterface gs;
  gs.init(nullptr, {});
  gs.set_reference_scanout(state.range(0) == 0);
  ShowBenchFrame(gs);
  auto& bg = gs.get_priv_register_state()[qvngs::PrivRegisterState::BGCOLOR];
  for (auto _ : state) {
    ++bg;
    benchmark::DoNotOptimize(gs.vsync({}).pixels);
  }
  state.counters["ms"] = benchmark::Counter(1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// A vblank on which neither the display registers nor the shown pages changed (a one-pixel
// draw elsewhere in between, on the calling thread): the picture is given again without
// composing it.
void BM_ScanoutUnchanged(benchmark::State& state) {
  GSInterface gs;
  gs.init(nullptr, {});
  gs.set_worker_threads(1);
  ShowBenchFrame(gs);
  Gif elsewhere;
  elsewhere.Ad({{FRAME_1, Frame(300, 1, 0)}, {SCISSOR_1, Scissor(0, 63, 0, 31)}, {XYOFFSET_1, 0},
                {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}, {ZBUF_1, Zbuf(0x100, 0, true)},
                {PRIM, Prim(6)}, {RGBAQ, Rgba(1, 2, 3, 4)}, {XYZ2, Xyz(0, 0)}, {XYZ2, Xyz(16, 16)}});
  gs.vsync({});
  const uint64_t scans = gs.scanouts();
  for (auto _ : state) {
    elsewhere.Send(gs);
    benchmark::DoNotOptimize(gs.vsync({}).pixels);
  }
  if (gs.scanouts() != scans) state.SkipWithError("the unchanged picture was composed again");
  state.counters["us"] = benchmark::Counter(1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
}  // namespace
BENCHMARK(BM_Scanout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanoutUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
