// The battle HUD's per-frame work at 1920 x 1080 against the 16.7 ms vblank: the probe
// (every record copied under its sequence word; goal 20 us), a typical HUD (four party
// panels, the command menu, six damage numbers, the battle sheet; goal 0.5 ms) and three
// key guides of 64 text ops each (goal 2 ms).
// QVN_BENCH_LIBS: qvn_ui qvn_fonts qvn_cfg
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "imgui_fonts.h"
#include "ui/anim.h"
#include "ui/battle.h"
#include "ui/dialog.h"
#include "ui/pointer.h"

namespace {

// Stands in for the shared region handed to qvnui::Init: 32 KiB zeroed, held as 32-bit words so
// the base is 4-byte aligned, with each accessor casting a fixed offset into it as a record.
struct Region {
  std::vector<uint32_t> shm = std::vector<uint32_t>(0x8000 / 4, 0);
  uint8_t* Base() { return reinterpret_cast<uint8_t*>(shm.data()); }
  GpuUiParty& Party() { return *reinterpret_cast<GpuUiParty*>(Base() + kPartyOffset); }
  GpuUiCommand& Cmd() { return *reinterpret_cast<GpuUiCommand*>(Base() + kCommandOffset); }
  GpuUiDamage& Dmg() { return *reinterpret_cast<GpuUiDamage*>(Base() + kDamageOffset); }
  // Guide i starts i * kKeyGuideSize bytes after kKeyGuideOffset; i is not checked against the
  // region's end.
  GpuUiKeyGuide& Guide(int i) {
    return *reinterpret_cast<GpuUiKeyGuide*>(Base() + kKeyGuideOffset + i * kKeyGuideSize);
  }
};

// The op is value-initialised, so fields not set here stay zero; snprintf cuts the text to fit
// op.text and always ends it with a terminator.
GpuUiKgOp Op(int32_t type, int32_t x, int32_t y, int32_t a, int32_t b, const char* text) {
  GpuUiKgOp op{};
  op.type = type;
  op.x = x;
  op.y = y;
  op.a = a;
  op.b = b;
  std::snprintf(op.text, sizeof op.text, "%s", text);
  return op;
}

// Every record is stamped 1000, the same stamp that Run passes to BattleActive and BattleDraw, so
// all of them count as fresh.
void TypicalHud(Region& r) {
  for (int i = 0; i < 4; ++i)
    r.Party().entry[i] = GpuUiPartyEntry{1000, uint32_t(i + 1), 20 + 120 * i, 360, i == 1, 900, 1200, 40, 90, 3, 12, 30, i == 3};
  r.Cmd().stamp = 1000;
  r.Cmd().selected = 2;
  for (int l = 0; l < 5; ++l) r.Cmd().entry[l] = GpuUiCommandEntry{uint32_t(l), 0, l != 4, 30, 180 + 30 * l};
  for (int i = 0; i < 6; ++i) r.Dmg().entry[i] = GpuUiDamageEntry{1000, uint32_t(i + 1), 100 + 50 * i, 150, 1234 * i, i, 6};
  GpuUiKeyGuide& g = r.Guide(0);
  g.stamp = 1000;
  const GpuUiKgOp ops[] = {Op(1, 20, 100, 1, 0, ""),         Op(3, 40, 100, 0, 0, "Attack"),
                           Op(4, 200, 100, 5, 2, ""),         Op(1, 20, 130, 2, 0, ""),
                           Op(3, 40, 130, 0, 0, "Magic"),     Op(4, 200, 130, 3, 2, ""),
                           Op(4, 230, 130, 2, 1, ""),         Op(1, 20, 160, 3, 0, ""),
                           Op(3, 40, 160, 0, 0, "Defend"),    Op(5, 20, 200, 76, 175, "")};
  // The count comes from the array's size (ten ops), so it stays right if ops are added or
  // removed.
  g.count = sizeof ops / sizeof ops[0];
  std::memcpy(g.op, ops, sizeof ops);
}

// Each run builds its own ImGui context, fonts and Region. Init runs before setup, so setup writes
// into the region the UI already reads. Each iteration advances the animation clock by 1/60 s and
// probes freshness. With draw set, it also redraws the HUD into the reset list, clipped to the
// full screen with the font texture bound.
template <class Setup>
void Run(benchmark::State& state, Setup setup, double budget_us, bool draw) {
  qvnfont::Set fonts = qvntest::ImGuiWithFonts(1.0f, 32);
  ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
  ImGui::NewFrame();
  Region r;
  qvnui::Init(r.shm.data());
  qvnui::BattleResetForTest();
  setup(r);
  ImDrawList list(ImGui::GetDrawListSharedData());
  size_t vertices = 0;
  double t = 0;
  for (auto _ : state) {
    qvnui::AnimFrame(t += 1.0 / 60);
    if (!qvnui::BattleActive(1000)) state.SkipWithError("nothing fresh");
    if (draw) {
      list._ResetForNewFrame();
      list.PushClipRectFullScreen();
      list.PushTextureID(ImGui::GetIO().Fonts->TexID);
      qvnui::PointerBegin();
      qvnui::BattleDraw(&list, fonts.ui[0], 240, 0, 1440, 1080, 1000);
      // This sums vertices over all iterations and divides by the iteration count at the end to
      // give a per-frame mean; it stays zero when draw is false.
      vertices += static_cast<size_t>(list.VtxBuffer.Size);
      benchmark::DoNotOptimize(list.VtxBuffer.Data);
    }
  }
  state.counters["vertices"] = static_cast<double>(vertices) / static_cast<double>(state.iterations());
  state.counters["budget_us"] = budget_us;
  // Init(nullptr) detaches the UI from the region before r is destroyed on return.
  qvnui::Init(nullptr);
  qvnui::BattleResetForTest();
  ImGui::EndFrame();
  ImGui::DestroyContext();
}

void BM_BattleActive(benchmark::State& state) {
  Run(state, [](Region& r) {
    TypicalHud(r);
    r.Guide(0).stamp = 0;  // the damage record is copied too
    // All four guides claim 64 ops; guides 1 to 3 keep the region's zeroed stamps and ops.
    for (int i = 0; i < 4; ++i) r.Guide(i).count = 64;
  }, 20, false);
}
BENCHMARK(BM_BattleActive)->Unit(benchmark::kMicrosecond);

void BM_TypicalHud(benchmark::State& state) { Run(state, TypicalHud, 500, true); }
BENCHMARK(BM_TypicalHud)->Unit(benchmark::kMicrosecond);

void BM_ThreeGuidesOf64Texts(benchmark::State& state) {
  Run(state, [](Region& r) {
    for (int i = 1; i < 4; ++i) {
      GpuUiKeyGuide& g = r.Guide(i);
      g.stamp = 1000;
      g.count = 64;
      // The ops form four columns 120 px apart, stepping down 6 px each: k = 63 gives x = 20 + 360
      // = 380 and y = 20 + 378 = 398. Guide 0 stays zeroed.
      for (int k = 0; k < 64; ++k) g.op[k] = Op(3, 20 + 120 * (k % 4), 20 + 6 * k, 0, 0, "Press to confirm!!");
    }
  }, 2000, true);
}
BENCHMARK(BM_ThreeGuidesOf64Texts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
