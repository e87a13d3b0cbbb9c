// The overlay per vblank: recording a busy frame (40,000 vertices in 300 draw commands,
// some on a second texture, some additive) into a command buffer, CPU only (goal: under
// 1 ms); the same frame recorded, submitted and waited for on the device at 1920 x 1080,
// against the 16.7 ms vblank; and an idle overlay frame (menu closed, nothing shown; goal:
// under 10 us).
// QVN_BENCH_LIBS: qvn_menu
#include <benchmark/benchmark.h>
#include <imgui/imgui.h>

#include <memory>
#include <vector>

#include "bench/menu_rig.h"
#include "cfg/cfg.h"
#include "menu/menu.h"
#include "overlay/render.h"
#include "platform/vk/vulkan.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

struct Rig : qvnbench::MenuRig {
  Vulkan::ImageHandle target;
  Rig() {
    if (!ok) return;
    target = dev->create_image(Vulkan::ImageCreateInfo::render_target(kW, kH, VK_FORMAT_R8G8B8A8_UNORM));
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kW, kH);
    io.DeltaTime = 1.0f / 60;
    io.Fonts->AddFontDefault();
    qvnmenu::RenderFonts();
    const uint32_t px[4] = {0xFF00FF00u, 0xFFFF0000u, 0xFF0000FFu, 0xFFFFFFFFu};
    const uint64_t tex = qvnmenu::RenderTexture(0, px, 2, 2);
    // 10,000 rectangles (40,000 vertices) in 300 commands: the clip rectangle changes
    // every 34 rectangles, every third run uses the image, every fifth blends additively.
    ImGui::NewFrame();
    ImDrawList* l = ImGui::GetBackgroundDrawList();
    for (int c = 0; c < 300; c++) {
      const float x = float(c % 20) * 96, y = float(c / 20) * 72;
      l->PushClipRect(ImVec2(x, y), ImVec2(x + 96, y + 72), false);
      const bool image = c % 3 == 0, add = c % 5 == 0;
      if (image) l->PushTextureID(reinterpret_cast<ImTextureID>(uintptr_t(tex)));
      if (add) qvnmenu::BlendAdd(l);
      for (int i = 0; i < 34 && c * 34 + i < 10000; i++)
        l->AddRectFilled(ImVec2(x + float(i % 6) * 16, y + float(i / 6) * 12),
                         ImVec2(x + float(i % 6) * 16 + 14, y + float(i / 6) * 12 + 10), IM_COL32(200, 120, 40, 160));
      if (add) qvnmenu::BlendAlpha(l);
      if (image) l->PopTextureID();
      l->PopClipRect();
    }
    ImGui::Render();
    ok = target && ImGui::GetDrawData()->TotalVtxCount >= 40000;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void Begin(Vulkan::CommandBuffer& cmd, Rig& r) {
  cmd.image_barrier(*r.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
  Vulkan::RenderPassInfo rp;
  rp.color_attachments[0] = r.target.get();
  rp.num_color_attachments = 1;
  rp.clear_attachments = 1;
  rp.store_attachments = 1;
  cmd.begin_render_pass(rp);
}

void BM_OverlayRecord(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const ImDrawData* dd = ImGui::GetDrawData();
  for (auto _ : state) {
    Vulkan::CommandBufferHandle cmd = r.dev->request_command_buffer();
    Begin(*cmd, r);
    qvnmenu::RenderDraw(*cmd, dd, kW, kH);
    state.PauseTiming();
    cmd->end_render_pass();
    r.dev->submit(cmd);
    r.dev->next_frame_context();
    state.ResumeTiming();
  }
  state.counters["vertices"] = dd->TotalVtxCount;
  state.SetLabel("RenderDraw only, CPU (goal < 1 ms)");
}
BENCHMARK(BM_OverlayRecord)->Unit(benchmark::kMillisecond);

void BM_OverlayRun1080p(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const ImDrawData* dd = ImGui::GetDrawData();
  auto frame = [&] {
    Vulkan::CommandBufferHandle cmd = r.dev->request_command_buffer();
    Begin(*cmd, r);
    qvnmenu::RenderDraw(*cmd, dd, kW, kH);
    cmd->end_render_pass();
    Vulkan::Fence fence;
    r.dev->submit(cmd, &fence);
    if (fence) fence->wait();
    r.dev->next_frame_context();
  };
  frame();  // the pipelines are built on first use
  for (auto _ : state) frame();
  state.SetLabel("recorded, submitted, waited (vblank 16.7 ms)");
}
BENCHMARK(BM_OverlayRun1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_OverlayIdleFrame(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  qvnmenu::Stats st;  // headless, picture 512 x 448
  st.rect[2] = 512;
  st.rect[3] = 448;
  uint32_t n = 0;
  for (auto _ : state) qvnmenu::Frame(++n, st);
  if (qvnmenu::Visible()) state.SkipWithError("the idle frame drew something");
  state.SetLabel("menu closed, nothing shown (goal < 10 us)");
}
BENCHMARK(BM_OverlayIdleFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
