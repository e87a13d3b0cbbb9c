// Software GS host-to-local transfers alone: GIF IMAGE bytes per second into local memory
// for each transfer width, one 256 x 256 rectangle per packet (the same bytes the ring
// throughput benchmark sends through the message loop), next to memcpy of the packet.
// QVN_BENCH_LIBS: qvn_platform_gs
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
namespace gm = ps2host::gs;

namespace {

void BM_Upload(benchmark::State& state) {
  const uint32_t psm = static_cast<uint32_t>(state.range(0));
  const uint32_t bits = psm == gm::PSMCT32 ? 32 : psm == gm::PSMCT24 ? 24 : psm == gm::PSMCT16 ? 16
                        : psm == gm::PSMT8 ? 8 : 4;
  const uint32_t w = 256, h = 256;
  std::vector<uint8_t> px(w * h * bits / 8);
  std::mt19937 rng(1);
  for (uint8_t& b : px) b = static_cast<uint8_t>(rng());
  std::vector<Gif> packets(4);
  for (uint32_t i = 0; i < 4; ++i) {
    packets[i].Ad({{BITBLTBUF, Bitblt(0, 0, 0, i * 0x400, 4, psm)},
                   {TRXPOS, Trxpos(0, 0, 0, 0)},
                   {TRXREG, Trxreg(w, h)},
                   {TRXDIR, 0}});
    packets[i].Image(px);
  }
  GSInterface gs;
  if (!gs.init(nullptr, {})) {
    state.SkipWithError("init failed");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    packets[i++ & 3].Send(gs);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_Upload)->ArgName("psm")->Arg(gm::PSMCT32)->Arg(gm::PSMCT24)->Arg(gm::PSMCT16)->Arg(gm::PSMT8)
    ->Arg(gm::PSMT4);

void BM_MemcpyPacket(benchmark::State& state) {
  std::vector<uint8_t> src(256 * 256 * 4, 1), dst(src.size() * 4);
  uint32_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst.data() + (i++ & 3) * src.size(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyPacket);

}  // namespace

BENCHMARK_MAIN();
