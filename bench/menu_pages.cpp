// The settings window per vblank: one overlay Frame with the menu open on the DEBUG page
// (85 rows) at 1920 x 1080, headless, CPU only (goal: under 2 ms).
// QVN_BENCH_LIBS: qvn_menu
#include <benchmark/benchmark.h>
#include <imgui/imgui.h>

#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "platform/vk/vulkan.h"

namespace {

void BM_MenuDebugPage(benchmark::State& state) {
  // Sets up the loader, the device and four frame contexts, the same steps as the MenuRig
  // constructor.
  if (!Vulkan::Context::init_loader(nullptr, false)) {
    state.SkipWithError("no Vulkan loader");
    return;
  }
  auto ctx = std::make_unique<Vulkan::Context>(1u);
  if (!ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  auto dev = std::make_unique<Vulkan::Device>();
  dev->set_context(*ctx);
  dev->init_frame_contexts(4);
  // The buffer handed to Init stays alive until ResetForTest at the end.
  std::vector<uint8_t> shared(64);
  qvncfg::ResetForTest();
  qvnmenu::Init(dev.get(), nullptr, shared.data(), qvnmenu::Host());
  if (!qvnmenu::Ready()) {
    state.SkipWithError("the overlay is not ready");
    return;
  }
  qvnmenu::Stats st;
  st.win_w = 1920;
  st.win_h = 1080;
  st.src_w = st.scan_w = 512;
  st.src_h = st.scan_h = 448;
  st.rect[0] = 343;
  st.rect[2] = 1234;
  st.rect[3] = 1080;
  // Requests tab 5; after timing, g_tab confirms that the page was actually shown.
  qvnmenu::g_tab_req = 5;
  qvnmenu::SetOpen(true);
  uint32_t n = 0;
  // Ten untimed frames come first, so that only steady-state frames are timed.
  for (int i = 0; i < 10; i++) qvnmenu::Frame(++n, st);  // fonts, fade-in, focus
  for (auto _ : state) qvnmenu::Frame(++n, st);
  if (qvnmenu::g_tab != 5 || !qvnmenu::IsOpen()) state.SkipWithError("the menu is not open on DEBUG");
  // The vertex count comes from the last timed frame's draw data, or 0 if there is none.
  state.counters["vertices"] = ImGui::GetDrawData() ? ImGui::GetDrawData()->TotalVtxCount : 0;
  qvnmenu::SetOpen(false);
  // Tears down the overlay before dev and then ctx are destroyed at scope exit.
  qvnmenu::ResetForTest();
}
BENCHMARK(BM_MenuDebugPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
