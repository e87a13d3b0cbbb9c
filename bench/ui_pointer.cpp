// One pointer frame (PointerBegin, 200 hit areas and 50 opaque blocks registered,
// PointerEnd with the record exchange) against the 50 us goal.
// QVN_BENCH_LIBS: qvn_ui
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "ui/pointer.h"

namespace {

void BM_PointerFrame(benchmark::State& state) {
  qvncfg::ResetForTest("/nonexistent/settings.ini");
  static uint8_t region[kPointerOffset + sizeof(GpuUiPointer)];
  qvnui::PointerInit(region);
  qvnui::PointerMove(300, 300);
  for (auto _ : state) {
    qvnui::PointerBegin();
    for (int i = 0; i < 200; i++) {
      const float x = static_cast<float>((i * 37) % 600), y = static_cast<float>((i * 53) % 400);
      qvnui::PointerHit(ImVec2(x, y), ImVec2(x + 40, y + 20), 2, i);
    }
    for (int i = 0; i < 50; i++) {
      const float x = static_cast<float>((i * 71) % 600), y = static_cast<float>((i * 29) % 400);
      qvnui::PointerBlock(ImVec2(x, y), ImVec2(x + 60, y + 60));
    }
    benchmark::DoNotOptimize(qvnui::PointerEnd(nullptr, 0, 32, 512, 384, false, false));
  }
  qvnui::PointerInit(nullptr);
}
BENCHMARK(BM_PointerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
