// The per-vblank composite's CPU time with the mouse pointer over the picture against off
// it. Over the picture every vblank also copies the id under the pointer into a readback
// buffer and collects the readbacks whose fences signalled; nothing of it may wait for
// the GPU (waits must stay 0).
//
// One iteration is one vblank as the headless loop runs it: the game's batches for the
// vblank (a new object-9 quad under the pointer and 8 other strips, so that every vblank
// composites), qvnnative::Vsync, the pointer frame, then the next frame context, which
// waits for the frame four back and releases its resources. The store keeps one vblank
// of batches per frame buffer and the device's images, buffers and memory objects stay
// level, so our side holds nothing from vblank to vblank; the resident set's growth over
// the run is reported (rss_growth_mib) to keep it so. No outline is asked for (selected,
// hovered and the hoverable mask are 0), so the differences are the readback and the id
// target, which the redraw makes only for a pointer over the picture (or an outline).
//
// Figures, per vblank: Time is the main thread's CPU time inside Vsync (Live's own work);
// CPU is the process's CPU time over the whole vblank, lavapipe's threads included (they
// run the composite); live_wall_ms the wall time inside Vsync; waits the blocking fence
// waits inside Vsync over the run (must be 0); pick the id the pointer record holds at the
// end (9 over the object, -1 off the picture). Fixed iteration counts: run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to compare the two
// under the same load.
//
// Both take the internal scale and widescreen (0 or 1) as arguments; host_bytes is what the
// process wrote into host-visible device memory per vblank (one composite each): the GS
// words, the batches' vertices and blocks, the picks' buffers.
//
// BM_LiveHost times the same vblanks with the device idle at the start of each (the host
// side alone, see there).
//
// BM_LivePasses runs the same vblanks (pointer over the picture) with the stage profiler on
// and gives each pass of the composite its GPU milliseconds per composite (counters named
// after the passes, "gpu_ms" their sum); its CPU figure includes the cost of the
// timestamps (on lavapipe each one waits for the work before it).
// QVN_BENCH_LIBS: qvn_native qvn_ui qvn_platform_gs qvn_peer
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "native/live.h"
#include "native/native.h"
#include "offscreen.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"
#include "ui/pointer.h"

namespace {

using P = qvngs::PrivRegisterState;

constexpr int kWarmup = 24;      // vblanks before timing: programs, pools, the first picks
constexpr int kIterations = 120;  // vblanks timed per run

double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct World {
  qvntest::Offscreen vk;
  qvngs::GSInterface gs;
  alignas(64) uint8_t shm[kPointerOffset + sizeof(GpuUiPointer)] = {};
  uint32_t vsync = 0;
  bool ok = false;

  World() {
    qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
    qvncfg::Set("renderer.native", "1");
    qvncfg::Set("renderer.native_scale", "2");
    if (!qvntest::OpenOffscreen(vk, false)) return;
    qvngs::GSOptions opt;
    if (!gs.init(vk.dev, opt) || !qvnnative::Init(vk.dev)) return;
    qvnnative::PaceForTest(false);  // a composite every vblank: what one costs is measured here
    qvnui::PointerInit(shm);
    // Circuit 1 shows FBP 0, 512 pixels wide; a 512 x 448 context with its depth buffer.
    gs.get_priv_register_state()[P::PMODE] = 1;
    gs.get_priv_register_state()[P::DISPFB1] = 8 << 9;
    qvnpeer::GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
    g.Rect(0, 0, 512, 448, qvnpeer::GifPacket::Rgba(0, 0, 200));
    qvnnative::Gif(2, reinterpret_cast<const uint8_t*>(g.q.data()), static_cast<uint32_t>(g.q.size() * 8), gs);
    ok = true;
  }

  static void Quad(float x0, float y0, float x1, float y1, float z, uint32_t frame, uint32_t key) {
    std::vector<qvnpeer::NVert> v = {{x0, y0, z}, {x1, y0, z}, {x0, y1, z}, {x1, y1, z}};
    for (auto& a : v) a.r = 200, a.g = 60, a.b = 20;
    GpuNativeBatch head = qvnpeer::IdentityBatch(qvnpeer::kTriStrip);
    head.frame = frame;
    head.key_lo = key;
    const auto payload = qvnpeer::StripPayload(head, v);
    qvnnative::Batch(kBatchStrip, 4, payload.data(), static_cast<uint32_t>(payload.size()));
  }

    // The internal scale and widescreen for the vblanks that follow (the next composite is
  // made with them).
  void Settings(int64_t scale, int64_t wide) {
    qvncfg::Set("renderer.native_scale", std::to_string(scale));
    qvncfg::Set("display.widescreen", wide ? "1" : "0");
    qvnnative::Apply(gs);
  }

  // One vblank of the loop; returns the main thread's CPU seconds and the wall seconds
  // inside Vsync, and counts its blocking fence waits. quiet: the device has finished
  // the earlier vblanks' work before Vsync starts.
  void Vblank(double* cpu, double* wall, uint64_t* waits, bool quiet = false) {
    ++vsync;
    // 8 small objects, then object 9 covering a tenth of the picture (162 x 141 at
    // (175, 150)), the pointer at its middle.
    for (uint32_t k = 0; k < 8; ++k) {
      qvnnative::Batch(kBatchObject, 10 + k, nullptr, 0);
      const float x = float(k) * 60 + 8, y = 8;
      Quad(x, y, x + 20, y + 20, 500, vsync, 100 + k);
    }
    qvnnative::Batch(kBatchObject, 9, nullptr, 0);
    Quad(175, 150, 337, 291, 1000, vsync, 1);
    if (quiet) vk.dev->wait_idle();
    const uint64_t w0 = Vulkan::FenceHolder::blocking_waits();
    const double c0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    qvnnative::Vsync(vsync, gs, true);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    *waits += Vulkan::FenceHolder::blocking_waits() - w0;
    // The overlay frame's pointer exchange, with the picture at the window's origin.
    qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false);
    vk.dev->next_frame_context();
  }
};

// Made once and never destroyed: the device and the renderer's state end with the process.
World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_LivePointer(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no Vulkan device or no native renderer");
  const bool inside = state.range(0) != 0;
  w.Settings(state.range(1), state.range(2));
  if (inside)
    qvnui::PointerMove(256, 220);  // over object 9
  else
    qvnui::PointerLeave();
  qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false);
  double cpu = 0, wall = 0;
  uint64_t waits = 0;
  for (int i = 0; i < kWarmup; ++i) w.Vblank(&cpu, &wall, &waits);
  const double rss0 = ResidentMiB();
  double wall_sum = 0;
  waits = 0;
  const uint64_t bytes0 = Vulkan::Device::host_write_bytes();
  for (auto _ : state) {
    w.Vblank(&cpu, &wall, &waits);
    state.SetIterationTime(cpu);
    wall_sum += wall;
  }
  state.counters["host_bytes"] = static_cast<double>(Vulkan::Device::host_write_bytes() - bytes0) /
                                 static_cast<double>(state.iterations());
  const auto* rec = reinterpret_cast<const GpuUiPointer*>(w.shm + kPointerOffset);
  state.counters["live_wall_ms"] = benchmark::Counter(wall_sum * 1e3 / static_cast<double>(state.iterations()));
  state.counters["waits"] = static_cast<double>(waits);
  state.counters["pick"] = static_cast<double>(rec->pick);
  state.counters["rss_growth_mib"] = ResidentMiB() - rss0;
  if (waits) state.SkipWithError("a vblank waited on the GPU");
}
BENCHMARK(BM_LivePointer)
    ->ArgNames({"inside", "scale", "wide"})
    ->Args({0, 2, 0})
    ->Args({1, 2, 0})
    ->Args({1, 2, 1})
    ->Args({1, 4, 0})
    ->Args({1, 4, 1})
    ->Args({1, 8, 0})
    ->Args({1, 8, 1})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The host side of a composite alone: as BM_LivePointer (pointer over the picture), but
// every vblank starts once the device has finished the earlier ones. On a CPU device the
// device's passes otherwise run on the same cores while the main thread works and slow it
// down through the shared caches; a GPU of its own does not. Time is the main thread's CPU
// time inside Vsync, host_bytes as above.
void BM_LiveHost(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no Vulkan device or no native renderer");
  w.Settings(state.range(0), state.range(1));
  qvnui::PointerMove(256, 220);
  qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false);
  double cpu = 0, wall = 0;
  uint64_t waits = 0;
  for (int i = 0; i < kWarmup; ++i) w.Vblank(&cpu, &wall, &waits, true);
  const uint64_t bytes0 = Vulkan::Device::host_write_bytes();
  waits = 0;
  for (auto _ : state) {
    w.Vblank(&cpu, &wall, &waits, true);
    state.SetIterationTime(cpu);
  }
  state.counters["host_bytes"] = static_cast<double>(Vulkan::Device::host_write_bytes() - bytes0) /
                                 static_cast<double>(state.iterations());
  state.counters["waits"] = static_cast<double>(waits);
  if (waits) state.SkipWithError("a vblank waited on the GPU");
}
BENCHMARK(BM_LiveHost)
    ->ArgNames({"scale", "wide"})
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LivePasses(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no Vulkan device or no native renderer");
  w.Settings(state.range(0), state.range(1));
  qvncfg::Set("debug.gpu_prof", "1");
  qvnprof::Init();
  qvnui::PointerMove(256, 220);
  qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false);
  double cpu = 0, wall = 0;
  uint64_t waits = 0;
  for (int i = 0; i < kWarmup; ++i) w.Vblank(&cpu, &wall, &waits);
  w.vk.dev->wait_idle();
  qvnnative::ProfGpu();
  double ms0[qvnnative::kLivePasses];
  uint64_t n0 = 0;
  qvnnative::LivePassTimes(ms0, &n0);
  const uint64_t bytes0 = Vulkan::Device::host_write_bytes();
  for (auto _ : state) {
    w.Vblank(&cpu, &wall, &waits);
    state.SetIterationTime(cpu);
  }
  state.counters["host_bytes"] = static_cast<double>(Vulkan::Device::host_write_bytes() - bytes0) /
                                 static_cast<double>(state.iterations());
  w.vk.dev->wait_idle();
  qvnnative::ProfGpu();
  double ms[qvnnative::kLivePasses];
  uint64_t n = 0;
  qvnnative::LivePassTimes(ms, &n);
  qvncfg::Set("debug.gpu_prof", "");
  qvnprof::Init();
  if (n <= n0) return state.SkipWithError("no composite was timed (no timestamps on this device?)");
  const double k = static_cast<double>(n - n0);
  double sum = 0;
  for (int i = 0; i < qvnnative::kLivePasses; ++i) {
    const double v = (ms[i] - ms0[i]) / k;
    state.counters[qvnnative::kLivePassName[i]] = v;
    sum += v;
  }
  state.counters["gpu_ms"] = sum;
}
BENCHMARK(BM_LivePasses)
    ->ArgNames({"scale", "wide"})
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
