// Ring throughput: GIF payload bytes per second from the game-side peer through the
// message loop of the real qvn-gpu into the software GS (upload-only packets, so nothing
// is drawn), next to memcpy of the same bytes in the same run. Goal: at least 30% of memcpy.
// QVN_BENCH_LIBS: qvn_peer
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "peer/gif.h"
#include "peer/peer.h"

namespace {

qvnpeer::Peer* StartedPeer() {
  static std::unique_ptr<qvnpeer::Peer> p;
  if (!p) {
    p = std::make_unique<qvnpeer::Peer>();
    if (!p->StartReady()) p.reset();
  }
  return p.get();
}

// One upload of a 256 x 256 CT32 block: 256 KiB of image data.
std::vector<uint64_t> UploadPacket(uint32_t block) {
  std::vector<uint8_t> px(256 * 256 * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 31 + block);
  qvnpeer::GifPacket g;
  g.Upload(block, 4, 0, 0, 0, 256, 256, px.data(), px.size());
  return g.q;
}

double MemcpySeconds(size_t bytes, size_t chunk) {
  std::vector<uint8_t> src(chunk, 1), dst(chunk);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t done = 0; done < bytes; done += chunk) {
    std::memcpy(dst.data(), src.data(), chunk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RingIntoGs(benchmark::State& state) {
  qvnpeer::Peer* p = StartedPeer();
  if (!p) {
    state.SkipWithError("qvn-gpu did not start");
    return;
  }
  const int packets = 64;  // 16 MiB of pixels per iteration
  std::vector<std::vector<uint64_t>> ups;
  for (int i = 0; i < 4; i++) ups.push_back(UploadPacket(uint32_t(i) * 0x400));
  const size_t bytes_per_iter = size_t(packets) * ups[0].size() * 8;
  std::vector<uint8_t> none;
  double ring_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < packets; i++) p->Gif(3, ups[i & 3]);
    p->FifoRead(0, &none);  // every packet before it has been handled
    ring_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const size_t total = bytes_per_iter * size_t(state.iterations());
  state.SetBytesProcessed(int64_t(total));
  double mem_s = MemcpySeconds(total, ups[0].size() * 8);
  state.counters["memcpy_GBps"] = total / mem_s / 1e9;
  state.counters["ring_GBps"] = total / ring_s / 1e9;
  state.counters["vs_memcpy"] = mem_s / ring_s;
}
BENCHMARK(BM_RingIntoGs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
