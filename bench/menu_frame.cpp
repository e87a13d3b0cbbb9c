// The open settings menu per vblank at 1024 x 896 (a window of scale 2), headless, against
// the 16.7 ms vblank: one overlay Frame (ImGui's layout and draw lists, CPU), its recording,
// and the frame drawn by the device (submitted and waited for), per tab. Counters: the
// whole process's CPU time per frame (cpu_ms: the device's threads draw), the overlay
// Frame's own time (imgui_ms) and the vertices drawn.
// QVN_BENCH_LIBS: qvn_menu
#include <benchmark/benchmark.h>
#include <imgui/imgui.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/menu_rig.h"
#include "cfg/cfg.h"
#include "menu/host.h"
#include "platform/vk/vulkan.h"

namespace {

constexpr uint32_t kW = 1024, kH = 896;

double ProcessCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rig : qvnbench::MenuRig {
  Vulkan::ImageHandle target;
  Rig() {
    if (!ok) return;
    target = dev->create_image(Vulkan::ImageCreateInfo::render_target(kW, kH, VK_FORMAT_B8G8R8A8_UNORM));
    ok = bool(target);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

qvnmenu::Stats Stats() {
  qvnmenu::Stats st;
  st.win_w = kW;
  st.win_h = kH;
  st.src_w = st.scan_w = 512;
  st.src_h = st.scan_h = 448;
  st.rect[1] = 64;
  st.rect[2] = 1024;
  st.rect[3] = 768;
  return st;
}

// The picture and the overlay over it, as a present draws them.
void Draw(Rig& r) {
  Vulkan::CommandBufferHandle cmd = r.dev->request_command_buffer();
  cmd->image_barrier(*r.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
  Vulkan::RenderPassInfo rp;
  rp.color_attachments[0] = r.target.get();
  rp.num_color_attachments = 1;
  rp.clear_attachments = 1;
  rp.store_attachments = 1;
  rp.clear_color[0].float32[0] = 0.3f;
  cmd->begin_render_pass(rp);
  qvnmenu::Draw(*cmd, kW, kH);
  cmd->end_render_pass();
  Vulkan::Fence fence;
  r.dev->submit(cmd, &fence);
  if (fence) fence->wait();
  r.dev->next_frame_context();
}

void BM_MenuFrame(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const qvnmenu::Stats st = Stats();
  qvnmenu::g_tab_req = static_cast<int>(state.range(0));
  qvnmenu::SetOpen(true);
  static uint32_t n = 0;
  for (int i = 0; i < 20 || qvnmenu::g_fade < 1; i++) {  // fonts, focus, programs, the fade-in over
    qvnmenu::Frame(++n, st);
    Draw(r);
  }
  double imgui = 0;
  const double c0 = ProcessCpu();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qvnmenu::Frame(++n, st);
    imgui += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Draw(r);
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = (ProcessCpu() - c0) * 1e3 / frames;
  state.counters["imgui_ms"] = imgui / frames;
  const ImDrawData* dd = ImGui::GetDrawData();
  state.counters["vertices"] = dd ? dd->TotalVtxCount : 0;
  if (qvnmenu::g_tab != state.range(0) || !qvnmenu::IsOpen()) state.SkipWithError("the menu is not open on the tab");
  qvnmenu::SetOpen(false);
}
BENCHMARK(BM_MenuFrame)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
