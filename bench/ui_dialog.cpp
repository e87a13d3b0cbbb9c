// The dialog box's per-frame work at 1920 x 1080: the probe (snapshot, freshness, first
// line decoded) and the drawing of a full record (63-byte name, three 191-byte lines of
// mixed ASCII, EUC-JP and button symbols), against its budget of 0.3 ms.
// QVN_BENCH_LIBS: qvn_ui qvn_fonts qvn_cfg
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "imgui_fonts.h"
#include "ui/dialog.h"
#include "ui/pointer.h"

namespace {

// n bytes of game text: words of ASCII, EUC-JP pairs and now and then the cross symbol.
std::string Mixed(size_t n, int seed) {
  std::string s;
  for (int i = seed; s.size() < n; ++i) {
    if (i % 9 == 0 && s.size() + 2 <= n) {
      s += "\xA1\xDF";
    } else if (i % 3 == 0 && s.size() + 2 <= n) {
      s += static_cast<char>(0xA4 + (i % 2));
      s += static_cast<char>(0xA2 + (i * 7) % 80);
    } else {
      s += static_cast<char>(i % 7 == 0 ? ' ' : 'a' + i % 26);
    }
  }
  return s;
}

void BM_DialogFrame(benchmark::State& state) {
  qvnfont::Set fonts = qvntest::ImGuiWithFonts(1.0f, 32);
  ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
  ImGui::NewFrame();
  std::vector<uint32_t> shm(0x2000 / 4, 0);
  qvnui::Init(shm.data());
  auto& d = *reinterpret_cast<GpuUiDialog*>(reinterpret_cast<uint8_t*>(shm.data()) + kDialogOffset);
  d.stamp = 1000;
  d.x = 48;
  d.y = 320;
  d.w = 416;
  d.h = 80;
  d.state = 8;
  d.line_count = 3;
  const std::string name = Mixed(63, 1);
  std::memcpy(d.name, name.c_str(), name.size() + 1);
  for (int i = 0; i < 3; ++i) {
    const std::string line = Mixed(191, 5 + i);
    std::memcpy(d.line[i], line.c_str(), line.size() + 1);
  }
  ImDrawList list(ImGui::GetDrawListSharedData());
  size_t vertices = 0;
  double t = 0;
  for (auto _ : state) {
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    qvnui::PointerBegin();
    if (!qvnui::DialogActive(1000)) state.SkipWithError("the record does not show");
    qvnui::DialogDraw(&list, fonts.ui[0], 240, 0, 1440, 1080, t += 1.0 / 60);
    vertices += static_cast<size_t>(list.VtxBuffer.Size);
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["vertices"] = static_cast<double>(vertices) / static_cast<double>(state.iterations());
  state.counters["budget_us"] = 300;
  qvnui::Init(nullptr);
  ImGui::EndFrame();
  ImGui::DestroyContext();
}
BENCHMARK(BM_DialogFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
