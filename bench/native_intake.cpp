// Batch intake: one game vblank of 2,000 textured 48-vertex strip batches whose texture is
// already decoded (every snapshot hits the cache), filed and then closed by the native
// vblank. Goal: under 4 ms per vblank (a quarter of the 16.7 ms frame).
// QVN_BENCH_LIBS: qvn_native qvn_platform_gs qvn_peer
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "offscreen.h"
#include "native/native.h"
#include "native/store.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "platform/gs/gs_interface.h"

namespace {

constexpr uint32_t kBatches = 2000;
constexpr uint32_t kVerts = 48;

struct World {
  qvntest::Offscreen vk;
  qvngs::GSInterface gs;
  bool ok = false;

  World() {
    qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
    qvncfg::Set("renderer.native", "1");
    if (!qvntest::OpenOffscreen(vk, false)) return;
    qvngs::GSOptions opt;
    if (!gs.init(vk.dev, opt) || !qvnnative::Init(vk.dev)) return;
    // A 64 x 64 texture and a context, through the renderer's GIF entry.
    std::vector<uint32_t> tex(64 * 64);
    for (uint32_t i = 0; i < tex.size(); ++i) tex[i] = 0x80000000u | i * 2654435761u >> 8;
    qvnpeer::GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, 0, 0x100, 0, 512, 448);
    g.Upload(0x2000, 1, 0, 0, 0, 64, 64, tex.data(), tex.size() * 4);
    g.Regs({{qvnpeer::TEX0_1, 0x2000 | 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34},
            {qvnpeer::TEXA, 0x80ull << 32 | 0x80}});
    qvnnative::Gif(2, reinterpret_cast<const uint8_t*>(g.q.data()), g.Bytes(), gs);
    ok = true;
  }
};

void BM_VblankOfBatches(benchmark::State& state) {
  static World w;
  if (!w.ok) {
    state.SkipWithError("no Vulkan device or native renderer");
    return;
  }
  std::vector<qvnpeer::NVert> v(kVerts);
  for (uint32_t i = 0; i < kVerts; ++i) {
    v[i].x = static_cast<float>(i / 2 * 8);
    v[i].y = static_cast<float>(i % 2 * 8);
    v[i].z = 100;
    v[i].u = static_cast<float>(i % 4) * 0.25f;
    v[i].v = static_cast<float>(i % 2);
  }
  const std::vector<uint8_t> payload =
      qvnpeer::StripPayload(qvnpeer::IdentityBatch(qvnpeer::kTriStrip | 1 << 4), v);
  const uint32_t size = static_cast<uint32_t>(payload.size());
  uint32_t vsync = 1;
  for (uint32_t i = 0; i < kBatches; ++i) qvnnative::Batch(kBatchStrip, kVerts, payload.data(), size);  // decode once
  qvnnative::Vsync(vsync++, w.gs, false);
  const uint64_t decodes = qvnnative::TexDecodes();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatches; ++i) qvnnative::Batch(kBatchStrip, kVerts, payload.data(), size);
    qvnnative::Vsync(vsync++, w.gs, false);
  }
  if (qvnnative::TexDecodes() != decodes) state.SkipWithError("the texture was decoded again");
  // Real milliseconds per vblank (the goal is 4).
  state.counters["ms_per_vblank"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e3,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * kBatches);
}
BENCHMARK(BM_VblankOfBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
