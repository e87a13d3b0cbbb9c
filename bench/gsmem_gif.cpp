// GIF stream parsing and mirror tracking throughput, next to a memcpy of the stream.
// QVN_BENCH_LIBS: qvn_gsmem
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gsmem/gif.h"
#include "gsmem/mirror.h"

namespace {

// Appends one 16-byte GIFtag to the end of b, with both boolean flags of EncodeTag false and the
// field after them 0; only NLOOP, FLG, NREG and the register descriptor vary.
void PutTag(std::vector<uint8_t>& b, uint32_t nloop, uint32_t flg, uint32_t nreg, uint64_t regs) {
  b.resize(b.size() + 16);
  qvngif::EncodeTag(&b[b.size() - 16], nloop, false, false, 0, flg, nreg, regs);
}
// Appends one quadword with lo in its first 8 bytes and hi in its last 8, copied in host byte
// order.
void PutQ(std::vector<uint8_t>& b, uint64_t lo, uint64_t hi) {
  b.resize(b.size() + 16);
  std::memcpy(&b[b.size() - 16], &lo, 8);
  std::memcpy(&b[b.size() - 8], &hi, 8);
}

// Draw traffic: PACKED sprites (ST, RGBAQ, XYZ2 x2) with an A+D state change now and then.
std::vector<uint8_t> DrawStream() {
  std::vector<uint8_t> b;
  for (int i = 0; i < 4096; ++i) {
    // Every 16th sprite is preceded by an A+D tag of NLOOP 2, whose two quadwords carry addresses
    // 0x06 and 0x42 in their high halves.
    if (i % 16 == 0) {
      PutTag(b, 2, qvngif::kPacked, 1, qvngif::kDescAD);
      PutQ(b, i, 0x06);
      PutQ(b, i, 0x42);
    }
    // Each sprite is one tag plus four quadwords, 80 bytes, so the stream is 4096 * 80 + 256 * 48
    // = 339968 bytes.
    PutTag(b, 1, qvngif::kPacked, 4, 0x5512);
    for (int k = 0; k < 4; ++k) PutQ(b, i * 4 + k, k);
  }
  return b;
}

// One 512 x 448 CT32 upload.
std::vector<uint8_t> UploadStream() {
  std::vector<uint8_t> b;
  PutTag(b, 4, qvngif::kPacked, 1, qvngif::kDescAD);
  PutQ(b, uint64_t{0x100} << 32 | uint64_t{8} << 48, 0x50);
  PutQ(b, 0, 0x51);
  PutQ(b, 512 | uint64_t{448} << 32, 0x52);
  PutQ(b, 0, 0x53);
  // 512 * 448 * 4 / 16 = 57344 quadwords of pixel data.
  const uint32_t qwords = 512 * 448 * 4 / 16;
  for (uint32_t i = 0; i < qwords; ++i) {
    // A new IMAGE tag opens every 16384 quadwords, and the last one takes the remainder: tags of
    // 16384 at i = 0, 16384 and 32768, then 57344 - 49152 = 8192 at i = 49152.
    if (i % 16384 == 0) PutTag(b, qwords - i < 16384 ? qwords - i : 16384, qvngif::kImage, 1, 0);  // NLOOP is 15 bits
    PutQ(b, i * 0x0001000100010001ull, ~uint64_t{i});
  }
  return b;
}

// Folds every callback into sum, which is passed to DoNotOptimize, so the parse cannot be
// optimised away.
struct CountSink : qvngif::Sink {
  uint64_t sum = 0;
  void OnPacked(uint32_t d, const uint8_t* q) { sum += d + qvngif::Lo(q); }
  void OnReg(uint32_t a, uint64_t v) { sum += a + v; }
  void OnImage(const uint8_t*, uint32_t n) { sum += n; }
};

void BM_FeedDraws(benchmark::State& state) {
  const std::vector<uint8_t> s = DrawStream();
  for (auto _ : state) {
    // A new Path and sink each iteration, so no parser state carries over from the previous pass.
    qvngif::Path p;
    CountSink sink;
    // Feed takes its length in quadwords, not bytes.
    qvngif::Feed(p, s.data(), s.size() / 16, sink);
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_FeedDraws);

void BM_TrackDraws(benchmark::State& state) {
  const std::vector<uint8_t> s = DrawStream();
  // Restarted only once before timing, so later iterations feed the same stream without a reset in
  // between.
  qvnnative::TrackRestart();
  for (auto _ : state) qvnnative::Track(1, s.data(), static_cast<uint32_t>(s.size()));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_TrackDraws);

void BM_TrackUpload(benchmark::State& state) {
  const std::vector<uint8_t> s = UploadStream();
  qvnnative::TrackRestart();
  for (auto _ : state) qvnnative::Track(1, s.data(), static_cast<uint32_t>(s.size()));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_TrackUpload);

void BM_MemcpyUpload(benchmark::State& state) {
  const std::vector<uint8_t> s = UploadStream();
  std::vector<uint8_t> d(s.size());
  for (auto _ : state) {
    std::memcpy(d.data(), s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_MemcpyUpload);

}  // namespace

BENCHMARK_MAIN();
