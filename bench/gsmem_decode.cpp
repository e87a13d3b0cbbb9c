// Texture decode throughput per storage mode, next to a memcpy of the decoded size.
// QVN_BENCH_LIBS: qvn_gsmem
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gsmem/decode.h"
#include "gsmem/gs_memory.h"

using namespace ps2host::gs;

namespace {

constexpr uint32_t kLog = 9;  // 512 x 512 texels
constexpr uint32_t kTexels = 1u << (2 * kLog);

void BM_Decode(benchmark::State& state) {
  const uint32_t psm = static_cast<uint32_t>(state.range(0));
  Memory mem;
  for (uint32_t i = 0; i < Memory::size(); ++i) mem.data()[i] = static_cast<uint8_t>(i * 131);
  const uint64_t tex0 = uint64_t{0x100} | uint64_t{8} << 14 | uint64_t{psm} << 20 | uint64_t{kLog} << 26 |
                        uint64_t{kLog} << 30 | uint64_t{0x3000} << 37;
  uint32_t w, h;
  for (auto _ : state) {
    std::vector<uint32_t> out = qvnnative::DecodeVramTexture(mem.data(), tex0, 0x8000000080, &w, &h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTexels);
  state.SetBytesProcessed(state.iterations() * kTexels * 4);
}
BENCHMARK(BM_Decode)->Arg(PSMCT32)->Arg(PSMCT16)->Arg(PSMT8)->Arg(PSMT4);

// memcpy into a fresh vector of the decoded size, as the decoder returns one.
void BM_MemcpyOutput(benchmark::State& state) {
  std::vector<uint32_t> src(kTexels, 1);
  for (auto _ : state) {
    std::vector<uint32_t> dst(kTexels);
    std::memcpy(dst.data(), src.data(), kTexels * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kTexels);
  state.SetBytesProcessed(state.iterations() * kTexels * 4);
}
BENCHMARK(BM_MemcpyOutput);

}  // namespace

BENCHMARK_MAIN();
