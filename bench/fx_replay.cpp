// The effects replay on the device (lavapipe here): a post phase of a full-screen 2x
// frame-read sprite, a 16-strip blur and 256 blended 32 x 32 sprites; a full-screen blended
// layer against a bare load/store pass over the picture; 1,000 overlapping sprites tiled
// against one dispatch each (debug.fx_batch 0); the processor's side of recording 32,768
// primitives; the owner plane of a 512 x 448 frame; an overlay frame's GS words and replay. GPU benchmarks time the submission
// until its fence signals (manual time).
// QVN_BENCH_LIBS: qvn_native qvn_cfg
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gif_stream.h"
#include "native/fx/fx.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

namespace {

using qvnfx::GpuPrim;

constexpr uint32_t kW = 512, kH = 448;

Vulkan::Device* Dev() {
  static Vulkan::Device* dev = [] {
    Vulkan::Device* d = nullptr;
    if (!Vulkan::Context::init_loader(nullptr, false)) return d;
    auto* ctx = new Vulkan::Context(1);
    if (!ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) return d;
    d = new Vulkan::Device;
    d->set_context(*ctx);
    d->init_frame_contexts(4);
    return d;
  }();
  return dev;
}

GpuPrim Sprite(float x0, float y0, float x1, float y1, uint32_t prim) {
  GpuPrim p{};
  p.kind = 6;
  p.prim = prim;
  p.v[0].x = x0, p.v[0].y = y0, p.v[1].x = x1, p.v[1].y = y1;
  p.scissor[2] = kW - 1, p.scissor[3] = kH - 1;
  p.tex_w = p.tex_h = 512;
  p.frame_w = 512, p.frame_h = 448;
  for (auto& c : p.rgba) c[0] = 200, c[1] = 100, c[2] = 50, c[3] = 64;
  const uint64_t alpha = 0 | 1u << 2 | 0u << 4 | 1u << 6;  // (Cs - Cd) As + Cd
  std::memcpy(p.alpha, &alpha, 8);
  return p;
}
GpuPrim FrameRead(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
  GpuPrim p = Sprite(x0, y0, x1, y1, 6 | 0x10 | 0x40 | 0x100);
  p.source = 2;
  p.tex0 = uint64_t(1) << 35;
  p.v[0].s = u0, p.v[0].t = v0, p.v[1].s = u1, p.v[1].t = v1;
  return p;
}

void Settings(const char* batch) {
  qvncfg::ResetForTest("/tmp/qvn_bench_fx_replay.ini");
  qvncfg::Set("debug.fx_batch", batch);
  qvnfx::ResetForTest();
  qvnfx::SetDeviceForTest(Dev());
}

void Record(const std::vector<GpuPrim>& prims) {
  qvnfx::PostFrame& r = qvnfx::g_post[0];
  r = qvnfx::PostFrame();
  r.complete = true;
  r.prims = prims;
  r.texs.resize(prims.size());
}

struct Pictures {
  Vulkan::ImageHandle colour, depth;
};
Pictures Make(Vulkan::Device& dev, uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t{w} * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u) | 0x80000000u;
  return {qvnfx::Storage(dev, w, h, VK_FORMAT_R8G8B8A8_UNORM, px.data()),
          qvnfx::Storage(dev, w, h, VK_FORMAT_R32_UINT, px.data())};
}

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs record() once per iteration, timing the submission until its fence signals; a first
// untimed run builds the programs the work needs.
template <class F>
void Timed(benchmark::State& state, Vulkan::Device& dev, F record) {
  // Frames until every program the replay asks for is built (a frame builds only a few),
  // so that no compile and no stand-in program falls into the timed frames.
  for (size_t built = SIZE_MAX; built != qvnfx::FxVariantsForTest();) {
    built = qvnfx::FxVariantsForTest();
    qvnfx::FxNewFrame();
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    record(*cmd);
    Vulkan::Fence fence;
    dev.submit(cmd, &fence);
    if (fence) fence->wait();
  }
  double cpu = 0;
  for (auto _ : state) {
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    record(*cmd);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpu();
    Vulkan::Fence fence;
    dev.submit(cmd, &fence);
    if (fence) fence->wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += ProcessCpu() - c0;
  }
  // On a processor device: the processor time of every thread of the process, which a
  // loaded machine stretches far less than the time to the fence.
  state.counters["proc_cpu_ms"] = benchmark::Counter(cpu * 1e3 / std::max<double>(1, double(state.iterations())));
}

// The post phase of a typical effect; argument: scale. Goal 16.7 ms at scale 1.
void BM_ReplayPhase(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  Settings("");
  const uint32_t scale = static_cast<uint32_t>(state.range(0));
  std::vector<GpuPrim> prims;
  prims.push_back(FrameRead(0, 0, kW, kH, 0, 0, kW / 2, kH / 2));
  for (int k = 0; k < 16; ++k)
    prims.push_back(FrameRead(32.0f * k, 0, 32.0f * k + 32, kH, 32.0f * k + 1, 0, 32.0f * k + 33, kH));
  std::mt19937 rng(3);
  for (int i = 0; i < 256; ++i) {
    const float x = float(rng() % (kW - 32)), y = float(rng() % (kH - 32));
    prims.push_back(Sprite(x, y, x + 32, y + 32, 6 | 0x40));
  }
  Record(prims);
  Pictures p = Make(*dev, scale * kW, scale * kH);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnfx::Replay(cmd, 0, scale, kW, kH, *p.colour, *p.depth, 0); });
}
BENCHMARK(BM_ReplayPhase)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One full-screen blended layer at scale 2; goal at most 4 times the bare pass below.
void BM_FullScreenLayer(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  Settings("");
  Record({Sprite(0, 0, kW, kH, 6 | 0x40)});
  Pictures p = Make(*dev, 2 * kW, 2 * kH);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnfx::Replay(cmd, 0, 2, kW, kH, *p.colour, *p.depth, 0); });
}
BENCHMARK(BM_FullScreenLayer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A bare pass that loads and stores every pixel of the picture (the circuit merge).
void BM_LoadStorePass(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  Settings("");
  qvngs::GSInterface gs;
  gs.init(nullptr, {});
  gs.get_priv_register_state()[qvngs::PrivRegisterState::PMODE] = 0x80A1;
  Pictures p = Make(*dev, 2 * kW, 2 * kH);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnfx::Pmode(cmd, gs, 2, kW, kH, *p.colour, *p.depth); });
}
BENCHMARK(BM_LoadStorePass)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// 1,000 overlapping 48 x 48 sprites at scale 1: tiled (argument 1) or one dispatch each
// with barriers between (0); goal: tiled at least 5 times faster.
void BM_OverlappingSprites(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  Settings(state.range(0) ? "" : "0");
  std::vector<GpuPrim> prims;
  std::mt19937 rng(5);
  for (int i = 0; i < 1000; ++i) {
    const float x = float(100 + rng() % 200), y = float(100 + rng() % 200);
    prims.push_back(Sprite(x, y, x + 48, y + 48, 6 | 0x40));
  }
  Record(prims);
  Pictures p = Make(*dev, kW, kH);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnfx::Replay(cmd, 0, 1, kW, kH, *p.colour, *p.depth, 0); });
}
BENCHMARK(BM_OverlappingSprites)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The processor's side of a 32,768-primitive record (batching, tile lists, uploads), the
// work recorded but not submitted; goal 2 ms.
void BM_ReplayCpu(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  Settings("");
  std::vector<GpuPrim> prims;
  std::mt19937 rng(9);
  for (int i = 0; i < 32768; ++i) {
    const float x = float(rng() % (kW - 8)), y = float(rng() % (kH - 8));
    prims.push_back(Sprite(x, y, x + 8, y + 8, 6 | 0x40));
  }
  Record(prims);
  Pictures p = Make(*dev, 2 * kW, 2 * kH);
  for (auto _ : state) {
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    qvnfx::Replay(*cmd, 0, 2, kW, kH, *p.colour, *p.depth, 0);
    state.PauseTiming();
    cmd.reset();  // dropped unsubmitted
    dev->next_frame_context();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplayCpu)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The owner plane of a 512 x 448 32-bit frame from the ownership GS's memory; goal 0.5 ms.
void BM_OwnerPlane(benchmark::State& state) {
  qvncfg::ResetForTest("/tmp/qvn_bench_fx_replay.ini");
  qvnfx::ResetForTest();
  static qvngs::GSInterface own;
  own.set_worker_threads(1);
  own.init(nullptr, {});
  uint32_t* mem = static_cast<uint32_t*>(own.map_vram_write(0, 0x400000));
  for (uint32_t i = 0; i < 0x100000; ++i) mem[i] = (i % 3) ? 0x805AE612u : i;
  own.end_vram_write(0, 0x400000);
  qvnfx::OwnAttachForTest(&own);
  std::vector<uint32_t> out;
  for (auto _ : state) {
    out.clear();
    qvnfx::OwnerPlane({0, 8, 0, 0x100, 0, kW, kH}, out);
    benchmark::DoNotOptimize(out.data());
  }
  qvnfx::OwnAttachForTest(nullptr);
}
BENCHMARK(BM_OwnerPlane)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// An overlay frame: the ownership GS's memory holds the marker on the left half and a
// picture on the right; a full-screen blended overlay was deferred over it, and a refused
// draw's box covers a band of 512 x 150 across both halves.
qvngs::GSInterface& OverlayFrame() {
  qvncfg::ResetForTest("/tmp/qvn_bench_fx_replay.ini");
  qvnfx::ResetForTest();
  qvnfx::SetDeviceForTest(Dev());
  static qvngs::GSInterface own;
  static bool made = false;
  if (!made) {
    own.set_worker_threads(1);
    own.init(nullptr, {});
    made = true;
  }
  uint32_t* mem = static_cast<uint32_t*>(own.map_vram_write(0, 0x400000));
  for (uint32_t i = 0; i < 0x100000; ++i) mem[i] = (i & 32) ? 0x805AE612u : 0x80000000u | (i * 2654435761u >> 8);
  own.end_vram_write(0, 0x400000);
  qvnfx::OwnAttachForTest(&own);
  qvnfx::PostFrame& post = qvnfx::g_post[0];
  post.frame = 3;
  post.complete = true;
  qvnfx::PostFrame& ov = qvnfx::g_ov[0];
  ov.frame = 3;
  ov.prims = {Sprite(0, 0, kW, kH, 6 | 0x40)};
  ov.texs.resize(1);
  qvnfx::g_ov_box[0] = {{0, 0, float(kW), float(kH)}};
  qvnfx::g_ov_veto[0] = {3, {{0, 100, float(kW), 250}}};
  return own;
}

// The GS words of an overlay frame: colours and depths under the overlay from the
// ownership GS, and the pixels the veto keeps; goal 1 ms.
void BM_OverlayColour(benchmark::State& state) {
  OverlayFrame();
  std::vector<uint32_t> io(2 * kW * kH);
  for (auto _ : state) {
    std::fill(io.begin(), io.end(), 0x80402010u);
    qvnfx::OverlayColour({0, 8, 0, 0x100, 0, kW, kH}, io);
    benchmark::DoNotOptimize(io.data());
  }
  qvnfx::OwnAttachForTest(nullptr);
}
BENCHMARK(BM_OverlayColour)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The overlay frame's replay at scale 2: the overlay record, then the kept pixels.
void BM_OverlayReplay(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  OverlayFrame();
  std::vector<uint32_t> io(2 * kW * kH, 0x80402010u);
  qvnfx::OverlayColour({0, 8, 0, 0x100, 0, kW, kH}, io);
  Pictures p = Make(*dev, 2 * kW, 2 * kH);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnfx::Replay(cmd, 0, 2, kW, kH, *p.colour, *p.depth, 0); });
  qvnfx::OwnAttachForTest(nullptr);
}
BENCHMARK(BM_OverlayReplay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The ownership GS drawing a frame's stream (2,000 Gouraud triangles with a depth test, 64
// sprites, two full-screen sprites) on 1, 2 or 4 drawing lanes: how many its owner thread
// should use. Second argument 1: helpers only while the machine has cores to spare (as the
// program runs); 0: helpers always.
void BM_OwnerGsFrame(benchmark::State& state) {
  gsmem_test::Stream s;
  s.AD({{0x4C, 8ull << 16}, {0x4E, 0x100}, {0x40, 511ull << 16 | 447ull << 48}, {0x47, 1ull << 16 | 2ull << 17},
        {0x18, 0}, {0x1A, 1}});
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const int32_t x = int32_t(rng() % 480) * 16, y = int32_t(rng() % 416) * 16;
    s.AD({{0x00, 0x0B}});
    for (int k = 0; k < 3; ++k) {
      const int32_t vx = x + int32_t(rng() % 32) * 16, vy = y + int32_t(rng() % 32) * 16;
      s.AD({{0x01, uint64_t(rng() & 0xFFFFFF) | 0x80000000ull | 0x3F800000ull << 32},
            {0x05, uint64_t(vx) | uint64_t(vy) << 16 | uint64_t(rng() & 0xFFFF) << 32}});
    }
  }
  for (int i = 0; i < 66; ++i) {
    const bool full = i >= 64;
    const int32_t x = full ? 0 : int32_t(rng() % 448) * 16, y = full ? 0 : int32_t(rng() % 384) * 16;
    const int32_t e = full ? 512 * 16 : 64 * 16, f = full ? 448 * 16 : 64 * 16;
    s.AD({{0x00, 0x46}, {0x42, 0x44}, {0x01, 0x40808080ull | 0x3F800000ull << 32}, {0x05, uint64_t(x) | uint64_t(y) << 16},
          {0x05, uint64_t(x + e) | uint64_t(y + f) << 16}});
  }
  qvngs::GSInterface gs;
  gs.set_worker_threads(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  gs.init(nullptr, {});
  for (auto _ : state) {
    gs.gif_transfer(2, s.b.data(), s.b.size());
    gs.flush();
  }
}
BENCHMARK(BM_OwnerGsFrame)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
