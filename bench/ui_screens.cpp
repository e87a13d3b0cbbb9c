// The menu list's own screens against the 16.7 ms vblank: one title-screen frame with the
// game's image, the sparkles, a replacement logo and its title lines (budget 0.3 ms), and
// 2048 sprites that all become vector shapes (prompts, cursors, dividers, highlight bars,
// separators, accent strokes; budget 4 ms); and a frame of a full list of 2048 pause-panel
// ops or 2048 title-screen ops, the list's redraw and the pointer's frame around it
// (budget 20 ms each; the vertices counter is what the overlay renderer then draws).
// QVN_BENCH_LIBS: qvn_ui qvn_fonts qvn_cfg qvn_peer
#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <memory>

#include "imgui_fonts.h"
#include "peer/menu.h"
#include "ui/art.h"
#include "ui/layout.h"
#include "ui/menu.h"
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"
#include "ui/pointer.h"

namespace {

struct Frame {
  qvnfont::Set fonts;
  ImDrawList* list = nullptr;
  qvnui::menu::Ctx c;
  Frame() {
    fonts = qvntest::ImGuiWithFonts(1.0f, 48);
    ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
    ImGui::NewFrame();
    list = new ImDrawList(ImGui::GetDrawListSharedData());
    qvnui::LayoutBegin(240, 0, 1440, 1080);
    c.list = list;
    c.font = fonts.ui[0];
    c.k = qvnui::LayoutK();
    c.kx = qvnui::LayoutKx();
  }
  ~Frame() {
    delete list;
    ImGui::EndFrame();
    ImGui::DestroyContext();
  }
  void Reset() {
    list->_ResetForNewFrame();
    list->Flags |= ImDrawListFlags_AllowVtxOffset;
    list->PushClipRectFullScreen();
    list->PushTextureID(ImGui::GetIO().Fonts->TexID);
  }
};

void BM_TitleFrame(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qvn-bench-title";
  std::filesystem::create_directories(dir + "/qvn/art");
  std::vector<uint32_t> logo(344 * 100, 0xFFFFFFFFu);
  stbi_write_png((dir + "/qvn/art/title_logo.png").c_str(), 344, 100, 4, logo.data(), 344 * 4);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  qvnui::ArtResetForTest();
  qvnui::ArtSetUploaderForTest([](uint64_t, const uint32_t*, uint32_t, uint32_t) -> uint64_t { return 9; });
  std::vector<uint32_t> px(64 * 56, 0xFF804020u);
  qvnui::ArtImageSet(1, 64, 56, px.data(), uint32_t(px.size() * 4));
  qvnui::ArtJobsWaitForTest();
  qvnui::ArtFrame();
  Frame f;
  GpuUiMenuOp op{};
  op.kind = MenuTitle;
  op.word = 1;
  op.z = 1;
  double t = 1000;
  for (auto _ : state) {
    f.Reset();
    f.c.t = t;
    t += 1.0 / 60;
    qvnui::menu::TitleDraw(f.c, op);
    benchmark::DoNotOptimize(f.list->VtxBuffer.Data);
  }
  state.counters["vertices"] = double(f.list->VtxBuffer.Size);
  state.counters["budget_us"] = 300;
  qvnui::ArtResetForTest();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TitleFrame)->Unit(benchmark::kMicrosecond);

void BM_VectorSprites(benchmark::State& state) {
  Frame f;
  std::vector<GpuUiMenuOp> ops;
  for (int i = 0; i < 2048; i++) {
    GpuUiMenuOp op{};
    op.kind = MenuSprite;
    op.x = (i * 37) % 480;
    op.y = (i * 53) % 420;
    op.colour = 0x80808080u;
    op.c = 16, op.d = 16;
    switch (i % 8) {
      case 0: op.w = 100, op.h = 1, op.a = 64; break;                                   // horizontal divider
      case 1: op.w = 2, op.h = 40, op.a = 64; break;                                    // vertical divider
      case 2: op.w = 200, op.h = 24, op.a = 512, op.b = 186, op.c = 165, op.d = 24; break;  // highlight bar
      case 3: op.w = 16, op.h = 16, op.cls = 3, op.sub = uint8_t(i % 4); break;         // face prompt
      case 4: op.w = 20, op.h = 10, op.c = 29, op.d = 20, op.cls = 2, op.sub = 12; break;  // shoulder prompt
      case 5: op.w = 8, op.h = 16, op.cls = 8, op.sub = 2; break;                       // separator
      case 6: op.w = 100, op.h = 20, op.cls = 12, op.sub = 1; break;                    // accent glow
      default: op.w = 100, op.h = 20, op.cls = 12, op.sub = 2; break;                   // accent stroke
    }
    ops.push_back(op);
  }
  for (auto _ : state) {
    f.Reset();
    for (const GpuUiMenuOp& op : ops) qvnui::menu::SpriteDraw(f.c, op, qvnui::kAnchorCentre);
    benchmark::DoNotOptimize(f.list->VtxBuffer.Data);
  }
  state.counters["vertices"] = double(f.list->VtxBuffer.Size);
  state.counters["budget_us"] = 4000;
}
BENCHMARK(BM_VectorSprites)->Unit(benchmark::kMicrosecond);

// Arg: 0 pause-panel ops (both variants), 1 title-screen ops (every variant and selection).
void BM_ScreenOpsFrame(benchmark::State& state) {
  Frame f;
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuInit(region.get());
  qvnpeer::MenuList l;
  for (int i = 0; i < 2048; i++) {
    if (state.range(0) == 0)
      l.Pause(uint32_t(i % 2));
    else
      l.Title(uint32_t(i % 3), i % 5, i % 64);
  }
  l.Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 5);
  const bool shown = qvnui::MenuActive(5);
  for (auto _ : state) {
    f.Reset();
    qvnui::PointerBegin();
    qvnui::MenuDraw(f.list, f.fonts.ui[0], 240, 0, 1440, 1080);
    qvnui::MenuPauseDraw(f.list, f.fonts.ui[0], 240, 0, 1440, 1080);
    qvnui::PointerEnd(f.list, 240, 0, 1440, 1080, true, false);
    benchmark::DoNotOptimize(f.list->VtxBuffer.Data);
  }
  state.counters["shown"] = shown ? 1 : 0;
  state.counters["vertices"] = double(f.list->VtxBuffer.Size);
  state.counters["budget_us"] = 20000;
  qvnui::MenuResetForTest();
}
BENCHMARK(BM_ScreenOpsFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
