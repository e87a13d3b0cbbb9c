// Rebuilt-UI art: the upscaler per output pixel (goal: at most 15 ns on one thread, so a
// 256 x 256 texture at 2x takes 4 ms, a quarter of the vblank), an art mark over an
// unchanged region (goal: at most 0.1 ms) and an art frame with 16 jobs still running
// (goal: at most 20 us).
// QVN_BENCH_LIBS: qvn_ui
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gsmem/mirror.h"
#include "ui/art.h"

namespace {

void BM_Upscale(benchmark::State& st) {
  const uint32_t side = static_cast<uint32_t>(st.range(0)), s = static_cast<uint32_t>(st.range(1));
  std::vector<uint32_t> src(size_t{side} * side);
  std::mt19937 rng(1);
  for (uint32_t& p : src) p = rng();
  for (auto _ : st) benchmark::DoNotOptimize(qvnui::Upscale(src.data(), side, side, s, false));
  const double out = double(side) * side * s * s;
  st.counters["ns_per_px"] = benchmark::Counter(out * double(st.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Upscale)->Args({256, 2})->Args({256, 4})->Unit(benchmark::kMillisecond);

void BM_RegionSnapshotUnchanged(benchmark::State& st) {
  qvnui::ArtResetForTest();
  uint8_t* m = qvnnative::MirrorMemory().data();
  std::mt19937 rng(2);
  for (uint32_t i = 0x3C0000; i < 0x400000; ++i) m[i] = static_cast<uint8_t>(rng());
  qvnui::ArtSnapshot(1);
  for (auto _ : st) qvnui::ArtSnapshot(1);
  st.SetLabel("goal 0.1 ms");
}
BENCHMARK(BM_RegionSnapshotUnchanged)->Unit(benchmark::kMicrosecond);

uint64_t NoUpload(uint64_t id, const uint32_t*, uint32_t, uint32_t) { return id ? id : 2; }

void BM_ArtFrameWithRunningJobs(benchmark::State& st) {
  qvnui::ArtResetForTest();
  qvnui::ArtSetUploaderForTest(NoUpload);
  qvnui::ArtJobsGateForTest(true);
  std::vector<uint32_t> px(64 * 64);
  for (uint32_t id = 0; id < 16; ++id) {
    px[0] = id;
    qvnui::ArtImageSet(id, 64, 64, px.data(), static_cast<uint32_t>(px.size() * 4));
  }
  for (auto _ : st) qvnui::ArtFrame();
  st.SetLabel("goal 20 us");
  qvnui::ArtJobsGateForTest(false);
  qvnui::ArtJobsWaitForTest();
  qvnui::ArtResetForTest();
}
BENCHMARK(BM_ArtFrameWithRunningJobs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
