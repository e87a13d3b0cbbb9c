// The game menu list's redraw: the geometry pass over a full list of 2048 ops in several
// layouts (budget 2 ms, including 2048 loose ops on one row and 1024 windows holding one
// op each), and MenuDraw into a draw list for a 600-op shop list (budget 2 ms) and a full
// list of 2048 ops (budget 8 ms, half a vblank); MenuActive over 2048 texts that each
// span a 32 KiB pool decoding to nothing (control bytes, control pairs, dropped pairs;
// budget 1 ms a call).
// QVN_BENCH_LIBS: qvn_ui qvn_fonts qvn_cfg qvn_peer
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "imgui_fonts.h"
#include "peer/menu.h"
#include "ui/layout.h"
#include "ui/menu.h"
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"

namespace {

using qvnpeer::MenuList;

MenuList Layout(int which) {
  MenuList l;
  switch (which) {
    case 0:  // 2048 loose numbers on one row
      for (int i = 0; i < 2048; i++) l.Number(i % 512, 100 + i % 7, i, 3);
      break;
    case 1:  // 1024 windows each holding one op
      for (int i = 0; i < 1024; i++) {
        const int x = (i % 32) * 16, y = (i / 32) * 14;
        l.Window(x, y, 14, 12, 1, 0x80202020, 0);
        l.Number(x + 1, y + 2, i, 2);
      }
      break;
    case 2:  // a few big windows holding rows of texts, numbers and bars
      for (int w = 0; w < 8; w++) l.Window(16 + (w % 2) * 240, 20 + (w / 2) * 100, 230, 96);
      for (int i = 0; l.Ops().size() < 2048; i++) {
        const int x = 20 + (i % 2) * 240, y = 24 + (i / 2) % 400;
        if (i % 3 == 0) l.Text(x, y, "Potion of Healing");
        else if (i % 3 == 1) l.Number(x + 180, y, i, 3);
        else l.Bar(x, y + 10, 200, 4);
      }
      break;
    default:  // loose ops scattered over the frame
      for (int i = 0; i < 2048; i++) l.Bar((i * 37) % 512, (i * 53) % 448, int16_t(20 + i % 90), 6);
      break;
  }
  return l;
}

void BM_MenuGeometry(benchmark::State& state) {
  const MenuList l = Layout(int(state.range(0)));
  auto m = std::make_unique<GpuUiMenu>();
  l.Fill(m.get(), 1);
  qvnui::menu::Geometry g;
  for (auto _ : state) {
    qvnui::menu::BuildGeometry(*m, &g);
    benchmark::DoNotOptimize(g.items.data());
  }
  state.counters["ops"] = double(m->count);
  state.counters["budget_us"] = 2000;
}
BENCHMARK(BM_MenuGeometry)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

// A shop: a title bar, two windows, 40 rows of item name, price and stock, cursor, gauges
// and labels; repeated with other values up to n ops.
MenuList Shop(size_t n) {
  MenuList l;
  l.Window(16, 8, 200, 24);
  l.Label(24, 12, "SHOP");
  l.Window(16, 40, 300, 320);
  l.Window(324, 40, 172, 320);
  l.Window(16, 368, 480, 60);
  l.Text(24, 376, "Buy the selected item? \x02\x01 to confirm.");
  l.Icon(0, 3, 0);
  for (int i = 0; l.Ops().size() < n; i++) {
    const int y = 48 + (i % 40) * 7;
    l.Text(24, y, "Ether of the Quiet Vale", 200);
    l.Number(240, y, 120 + i, 5, 0x10);
    l.Number(300, y, i % 99, 2, 1);
    if (i % 10 == 0) l.Op(MenuCursorRow, 20, y, 1).w = 290;
    if (i % 5 == 0) l.Bar(330, y, 150, 4, 0x80000080, 0x80000000);
  }
  return l;
}

void BM_MenuDraw(benchmark::State& state) {
  qvnfont::Set fonts = qvntest::ImGuiWithFonts(1.0f, 24);
  ImGui::GetIO().DisplaySize = ImVec2(1280, 960);
  ImGui::NewFrame();
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuInit(region.get());
  Shop(size_t(state.range(0))).Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 5);
  qvnui::MenuActive(5);
  ImDrawList list(ImGui::GetDrawListSharedData());
  size_t vertices = 0;
  for (auto _ : state) {
    list._ResetForNewFrame();
    list.Flags |= ImDrawListFlags_AllowVtxOffset;  // as the overlay's renderer allows
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    qvnui::MenuDraw(&list, fonts.ui[0], 0, 0, 1280, 960);
    vertices += size_t(list.VtxBuffer.Size);
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["vertices"] = double(vertices) / double(state.iterations());
  state.counters["budget_us"] = state.range(0) <= 600 ? 2000 : 8000;
  ImGui::EndFrame();
  ImGui::DestroyContext();
  qvnui::MenuResetForTest();
}
BENCHMARK(BM_MenuDraw)->Arg(600)->Arg(2048)->Unit(benchmark::kMicrosecond);

// Arg: the pool's bytes, 0 control bytes, 1 control pairs (0x19 and its argument), 2 pairs
// of a lead byte the decoder drops.
void BM_MenuActiveBlankTexts(benchmark::State& state) {
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuInit(region.get());
  MenuList l;
  const char* pair = state.range(0) == 0 ? "\x01\x02" : state.range(0) == 1 ? "\x19\x05" : "\x80\x41";
  for (size_t i = 0; i < kMenuPoolSize; i += 2) l.Pool().append(pair, 2);
  for (int i = 0; i < 2048; i++) {
    GpuUiMenuOp& t = l.Text(0, 0, "");
    t.word = 0;
    t.a = 32767;
  }
  l.Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 5);
  bool shown = false;
  for (auto _ : state) benchmark::DoNotOptimize(shown = qvnui::MenuActive(5));
  state.counters["shown"] = shown ? 1 : 0;
  state.counters["budget_us"] = 1000;
  qvnui::MenuResetForTest();
}
BENCHMARK(BM_MenuActiveBlankTexts)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
