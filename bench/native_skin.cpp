// Skinned models on the processor: one vblank's messages (40 skinned draws of 1,500
// vertices with their palettes) placed and flushed into the arena (goal 1 ms); the shadow
// pass's set-up over 32 characters (goal 0.2 ms); pruning 20,480 history entries (goal
// 0.5 ms). The arena and the palette ring live in plain host memory, as the device's
// mappings would be.
// QVN_BENCH_LIBS: qvn_native qvn_peer
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "native/shadow.h"
#include "native/skin/internal.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "peer/native.h"

namespace {

void Setup() {
  qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
  qvnskin::ResetForTest();
  qvnskin::UseHostMemoryForTest();
}

// The arena's and the palette ring's pages touched once, as a device mapping's would be
// after its first lap (else the first lap's page faults are timed).
void TouchArena() {
  static bool done = false;
  if (!done) {
    std::memset(const_cast<uint8_t*>(qvnskin::ArenaBytes()), 0, qvnskin::kArenaBytes);
    std::memset(const_cast<uint8_t*>(qvnskin::PaletteBytes()), 0, qvnskin::kPaletteRingBytes);
  }
  done = true;
}

void BM_MessagesAndFlush(benchmark::State& state) {
  Setup();
  TouchArena();
  const uint32_t n = 1500;
  std::vector<std::vector<uint8_t>> draws;
  for (uint32_t k = 0; k < 40; ++k) draws.push_back(qvnpeer::SkinPayload(0x2890, n, qvnpeer::kTriStrip, 1, k + 1));
  const std::vector<uint8_t> pal = qvnpeer::PalettePayload();
  uint32_t frame = 1;
  for (auto _ : state) {
    ++frame;
    for (auto& d : draws) {
      std::memcpy(d.data() + 16, &frame, 4);
      qvnskin::Message(kBatchPalette, 0, pal.data(), uint32_t(pal.size()));
      benchmark::DoNotOptimize(qvnskin::Message(kBatchSkinned, n, d.data(), uint32_t(d.size())));
    }
    qvnskin::FlushStage();
  }
  state.counters["with_history"] = double(qvnskin::Stats().with_history);
}
BENCHMARK(BM_MessagesAndFlush)->Unit(benchmark::kMillisecond);

void BM_ShadowSetup32(benchmark::State& state) {
  auto cam = std::make_shared<qvnnative::Camera>();
  for (int i = 0; i < 4; ++i) cam->matrix[i * 5] = cam->inverse[i * 5] = 1.0f;
  cam->has_inverse = true;
  std::vector<qvnnative::Stored> stored(32);
  std::vector<const qvnnative::Stored*> list;
  for (int k = 0; k < 32; ++k) {
    auto d = std::make_shared<qvnskin::Draw>();
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(k), 0, float(k % 5), 1};
    std::memcpy(d->header + 32, m, sizeof m);
    const float one = 1.0f;
    std::memcpy(d->header + 144, &one, 4);
    for (int c = 0; c < 3; ++c) std::memcpy(d->header + 192 + 4 * c, &one, 4);
    stored[k].draw = std::move(d);
    stored[k].cam = cam;
    list.push_back(&stored[k]);
  }
  qvnnative::ShadowSettings set;
  for (auto _ : state) benchmark::DoNotOptimize(qvnnative::SetupShadow(list, set));
}
BENCHMARK(BM_ShadowSetup32)->Unit(benchmark::kMicrosecond);

void BM_Eviction20480(benchmark::State& state) {
  Setup();
  GpuNativeBatch b{};
  GpuNativeVertex v[3] = {};
  for (auto _ : state) {
    state.PauseTiming();
    Setup();
    for (uint32_t k = 0; k < 16384; ++k) {
      b.key_lo = k;
      b.frame = 1;
      qvnskin::Set0Prev(b, reinterpret_cast<const uint8_t*>(v), 3, nullptr, nullptr);
    }
    const auto p = qvnpeer::SkinPayload(0x1458, 3, qvnpeer::kTriStrip, 1, 0);
    std::vector<uint8_t> q = p;
    for (uint32_t k = 0; k < 4096; ++k) {
      std::memcpy(q.data() + 12, &k, 4);
      qvnskin::Message(kBatchLit, 3, q.data(), uint32_t(q.size()));
    }
    state.ResumeTiming();
    qvnskin::Vsync(600 + 120 * 2);  // every entry is older than 120 vblanks
  }
}
BENCHMARK(BM_Eviction20480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
