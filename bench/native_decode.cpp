// The composite's decode of the GS frame buffer: 512 x 448 colour and depth planes from
// a 4 MiB memory image on the row pool, per vblank (goal: under 1 ms).
// QVN_BENCH_LIBS: qvn_native
#include <benchmark/benchmark.h>

#include <vector>

#include "native/gpu.h"
#include "native/gs_read.h"

namespace {

void BM_DecodeGs(benchmark::State& state) {
  std::vector<uint8_t> mem(0x400000);
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  qvnnative::Region r;
  r.fbp = 0;
  r.fbw = 8;
  r.psm = static_cast<uint32_t>(state.range(0));
  r.zbp = 0x118;
  r.zpsm = static_cast<uint32_t>(state.range(1));
  r.width = 512;
  r.height = 448;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    qvnnative::DecodeGs(mem.data(), r, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 512 * 448);
}
// CT32 + Z24 (the game's frame), CT16 + Z16.
BENCHMARK(BM_DecodeGs)->Args({0, 1})->Args({2, 2})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
