// The performance overlay per vblank: one overlay frame with the full panel (statistics of
// a full frame-time ring of 2048 values, the graph, the counters) at 1920 x 1080, menu
// closed, headless, CPU only (goal: under 0.5 ms); and the fps box alone.
// QVN_BENCH_LIBS: qvn_menu
#include <benchmark/benchmark.h>
#include <imgui/imgui.h>

#include <memory>
#include <vector>

#include "bench/menu_rig.h"
#include "cfg/cfg.h"
#include "menu/host.h"
#include "platform/vk/vulkan.h"

namespace {

using Rig = qvnbench::MenuRig;

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void Run(benchmark::State& state, const char* mode) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  qvncfg::Set("overlay.mode", mode);
  qvnmenu::Stats st;
  st.win_w = 1920;
  st.win_h = 1080;
  st.src_w = 512;
  st.src_h = 448;
  st.scan_w = 640;
  st.scan_h = 448;
  st.ring_used = st.ring_size = 0x4000000;
  st.native = true;
  st.rect[0] = 240;
  st.rect[2] = 1440;
  st.rect[3] = 1080;
  uint32_t n = 0;
  qvnmenu::Frame(++n, st);  // fonts
  // A full frame-time ring of varied values.
  qvnmenu::g_ft.assign(qvnmenu::kFrameRing, 16.6f);
  for (int i = 0; i < qvnmenu::kFrameRing; i++) qvnmenu::g_ft[i] = 14.0f + float((i * 7919) % 97) * 0.1f;
  for (auto _ : state) {
    qvnmenu::Frame(++n, st);
    // Frame appends the measured gap; keep the ring full and its contents varied.
    if (qvnmenu::g_ft.size() > size_t(qvnmenu::kFrameRing)) qvnmenu::g_ft.resize(qvnmenu::kFrameRing);
  }
  if (!qvnmenu::Visible()) state.SkipWithError("the overlay drew nothing");
  state.counters["frame_times"] = double(qvnmenu::g_ft.size());
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_PerfOverlayFull(benchmark::State& state) {
  Run(state, "full");
  state.SetLabel("Frame with the full panel, full ring (goal < 0.5 ms)");
}
BENCHMARK(BM_PerfOverlayFull)->Unit(benchmark::kMicrosecond);

void BM_PerfOverlayFps(benchmark::State& state) {
  Run(state, "fps");
  state.SetLabel("Frame with the fps box");
}
BENCHMARK(BM_PerfOverlayFps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
