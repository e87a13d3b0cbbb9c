// The sprite catalogue's cost on the GIF stream: with logging off every packet returns at
// once; with it on, a busy frame of PACKED textured sprites whose sprites are all
// catalogued already (the steady state) is parsed at stream speed.
// QVN_BENCH_LIBS: qvn_ui qvn_cfg
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gif.h"
#include "ui/glyph.h"

namespace {

void PutTag(std::vector<uint8_t>& b, uint32_t nloop, bool pre, uint32_t prim, uint32_t nreg, uint64_t regs) {
  b.resize(b.size() + 16);
  qvngif::EncodeTag(&b[b.size() - 16], nloop, false, pre, prim, qvngif::kPacked, nreg, regs);
}
void PutQ(std::vector<uint8_t>& b, uint64_t lo, uint64_t hi) {
  b.resize(b.size() + 16);
  std::memcpy(&b[b.size() - 16], &lo, 8);
  std::memcpy(&b[b.size() - 8], &hi, 8);
}

// About 1 MiB of text drawing: runs of 8 sprites (RGBAQ, UV, XYZ2, UV, XYZ2 each) under
// one PACKED tag with PRE, a TEX0 change through A+D now and then; 256 distinct glyphs.
std::vector<uint8_t> BusyFrame() {
  std::vector<uint8_t> b;
  int glyph = 0;
  while (b.size() < (1u << 20)) {
    PutTag(b, 1, false, 0, 1, qvngif::kDescAD);
    PutQ(b, 0x2000 | uint64_t(1) << 14 | uint64_t(6) << 26 | uint64_t(6) << 30 | uint64_t(1) << 34, 0x06);
    PutTag(b, 8, true, 0x116, 5, 0x53531);
    for (int k = 0; k < 8; ++k, glyph = (glyph + 1) % 256) {
      const uint64_t u = (glyph % 16) * 4 * 16, v = (glyph / 16) * 4 * 16;
      const uint64_t x = (k * 20 + 100) * 16, y = 200 * 16;
      PutQ(b, 0x80 | uint64_t(0x80) << 32, 0x80 | uint64_t(0x80) << 32);
      PutQ(b, u | v << 32, 0);
      PutQ(b, x | y << 32, 0);
      PutQ(b, (u + 96) | (v + 128) << 32, 0);
      PutQ(b, (x + 160) | (y + 240) << 32, 0);
    }
  }
  return b;
}


void BM_FeedOff(benchmark::State& state) {
  qvncfg::Set("debug.glyph_log", "0");
  qvnglyph::Init();
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qvnglyph::Feed(3, packet.data(), static_cast<uint32_t>(packet.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FeedOff)->Arg(16)->Arg(1 << 20);

void BM_FeedOnCatalogued(benchmark::State& state) {
  char tmpl[] = "/tmp/qvn_glyph_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = std::string(tmpl) + "/glyphs";
  qvncfg::Set("debug.glyph_log", "1");
  qvncfg::Set("debug.glyph_dir", dir);
  qvnglyph::Init();
  qvnglyph::SetGs(nullptr);
  const std::vector<uint8_t> frame = BusyFrame();
  qvnglyph::Feed(3, frame.data(), static_cast<uint32_t>(frame.size()));  // catalogues all
  for (auto _ : state) {
    qvnglyph::Feed(3, frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
  qvncfg::Set("debug.glyph_log", "0");
  qvnglyph::Init();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_FeedOnCatalogued)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
