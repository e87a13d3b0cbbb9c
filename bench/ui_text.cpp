// The rebuilt UI's per-frame text and panel work: decoding a game line and drawing a
// dialog's worth of text over a window-sized panel, against their frame budgets (a
// 192-byte EUC-JP line under 5 us; three 60-character rich-text lines and a full-window
// panel under 0.1 ms).
// QVN_BENCH_LIBS: qvn_ui qvn_fonts qvn_cfg
#include <benchmark/benchmark.h>

#include <string>

#include "imgui_fonts.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/text.h"

namespace {

// 96 EUC-JP pairs: hiragana, katakana, kanji and full-width letters.
std::string EucLine() {
  std::string s;
  for (int i = 0; i < 96; ++i) {
    const int row = i % 4 == 0 ? 0xA4 : i % 4 == 1 ? 0xA5 : i % 4 == 2 ? 0xB0 + i % 16 : 0xA3;
    const int col = i % 4 == 3 ? 0xC1 + i % 26 : 0xA1 + (i * 7) % 80;
    s += static_cast<char>(row);
    s += static_cast<char>(col);
  }
  return s;
}

void BM_DecodeEucLine(benchmark::State& state) {
  const std::string line = EucLine();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = qvnui::Decode(line.c_str());
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["utf8_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["budget_us"] = 5;
}
BENCHMARK(BM_DecodeEucLine)->Unit(benchmark::kMicrosecond);

void BM_DialogTextOverPanel(benchmark::State& state) {
  qvnfont::Set fonts = qvntest::ImGuiWithFonts(1.0f, 24);
  ImGui::GetIO().DisplaySize = ImVec2(1280, 960);
  ImGui::NewFrame();
  qvnui::LayoutBegin(0, 0, 1280, 960);
  const float k = qvnui::LayoutK();
  // Three decoded lines of 60 characters, two with button symbols.
  const char* lines[3] = {
      "Press \xC3\x97 to talk to the merchant who waits by the north gate.",
      "The road to Quorvane is long; rest at the inn before you go.",
      "Hold \xE2\x97\x8B to run; \xE2\x96\xB3 opens the party menu and the world map now.",
  };
  ImDrawList list(ImGui::GetDrawListSharedData());
  size_t vertices = 0;
  for (auto _ : state) {
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    qvnui::Panel(&list, ImVec2(0, 0), ImVec2(1280, 960), k, 0.95f, false, 0, qvnui::kCornersAll);
    for (int i = 0; i < 3; ++i)
      qvnui::RichText(&list, fonts.ui[0], 24 * k / 2, 40, 700 + 40.0f * i, 0xFFFCEEE8, lines[i], 1.0f);
    vertices += static_cast<size_t>(list.VtxBuffer.Size);
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["vertices"] = static_cast<double>(vertices) / static_cast<double>(state.iterations());
  state.counters["budget_us"] = 100;
  ImGui::EndFrame();
  ImGui::DestroyContext();
}
BENCHMARK(BM_DialogTextOverPanel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
