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

// memcpy of the same bytes along the same path: packet-sized pieces into a buffer as large
// as the ring, one after the other.
double MemcpySeconds(size_t bytes, const std::vector<uint64_t>& piece) {
  const size_t chunk = piece.size() * 8;
  static std::vector<uint8_t> dst(kRingSize);
  auto t0 = std::chrono::steady_clock::now();
  size_t at = 0;
  for (size_t done = 0; done < bytes; done += chunk) {
    if (at + chunk > dst.size()) at = 0;
    std::memcpy(dst.data() + at, piece.data(), chunk);
    at += chunk;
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
  MemcpySeconds(bytes_per_iter, ups[0]);  // touch the destination once
  double mem_s = MemcpySeconds(total, ups[0]);
  state.counters["memcpy_GBps"] = total / mem_s / 1e9;
  state.counters["ring_GBps"] = total / ring_s / 1e9;
  state.counters["vs_memcpy"] = mem_s / ring_s;
}
BENCHMARK(BM_RingIntoGs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The channel alone: the same bytes as native batch payloads of an unknown kind, which
// the loop hands on and nobody reads; shows what the ring costs apart from the GS.
void BM_RingTransport(benchmark::State& state) {
  qvnpeer::Peer* p = StartedPeer();
  if (!p) {
    state.SkipWithError("qvn-gpu did not start");
    return;
  }
  const int packets = 64;
  std::vector<uint64_t> piece = UploadPacket(0);
  const uint32_t size = uint32_t(piece.size() * 8);
  std::vector<uint8_t> none;
  double ring_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < packets; i++) p->Send(MsgBatch, 0xFFFF, 0, piece.data(), size);
    p->FifoRead(0, &none);
    ring_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const size_t total = size_t(packets) * size * size_t(state.iterations());
  state.SetBytesProcessed(int64_t(total));
  MemcpySeconds(size_t(packets) * size, piece);
  double mem_s = MemcpySeconds(total, piece);
  state.counters["memcpy_GBps"] = total / mem_s / 1e9;
  state.counters["ring_GBps"] = total / ring_s / 1e9;
  state.counters["vs_memcpy"] = mem_s / ring_s;
}
BENCHMARK(BM_RingTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
