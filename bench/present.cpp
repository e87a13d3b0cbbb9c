// Picture output per vblank on the device: the blit of a 512 x 448 scan-out into a
// 1024 x 896 target (plain, and from a 4x super-sampled 2048 x 1792 source through the
// halving chain) and the CRT pass, each submitted and waited for, in ms against the
// 16.7 ms vblank (the Time column, per frame). Also the screenshot write (blit, read-back, PNG) at 597 x 448.
// QVN_BENCH_LIBS: qvn_shell
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "shell/present.h"
#include "shell/renderer.h"

namespace {

struct Rig {
  std::unique_ptr<Renderer> r;
  bool ok = false;
  Rig() {
    if (!Vulkan::Context::init_loader(nullptr, false)) return;
    r = std::make_unique<Renderer>();
    r->ctx = std::make_unique<Vulkan::Context>(1u);
    if (!r->ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) return;
    r->own_device = std::make_unique<Vulkan::Device>();
    r->own_device->set_context(*r->ctx);
    r->own_device->init_frame_contexts(4);
    r->device = r->own_device.get();
    r->InitCrt();
    ok = r->crt_program != nullptr;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

Vulkan::ImageHandle Picture(Vulkan::Device& dev, uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t{w} * h);
  for (uint32_t i = 0; i < px.size(); ++i) px[i] = (i * 2654435761u) | 0xFF000000u;
  return qvnpresent::UploadScanout(dev, px.data(), w, h);
}

Vulkan::ImageHandle Target(Vulkan::Device& dev, uint32_t w, uint32_t h) {
  Vulkan::ImageCreateInfo info;
  info.width = w;
  info.height = h;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  return dev.create_image(info);
}

// One frame into a 1024 x 896 target: blit (or CRT copy) and, with crt, the CRT pass.
void Frame(Renderer& r, Vulkan::Image& src, Vulkan::Image& target, bool crt) {
  Vulkan::Device& dev = *r.device;
  qvngs::ScanoutResult scan;
  scan.image = &src;
  scan.width = src.get_width();
  scan.height = src.get_height();
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  cmd->image_barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
  r.BlitGame(*cmd, target, scan, crt);
  if (crt && r.crt_source) {
    cmd->image_barrier(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = &target;
    rp.num_color_attachments = 1;
    rp.load_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    const qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor("consumer"), r.crt_lines,
                                                             r.crt_cols, r.crt_view[2], r.crt_view[3], 100, true);
    qvnpresent::DrawCrt(*cmd, r.crt_program, *r.crt_source, r.crt_view, push);
    cmd->end_render_pass();
  }
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  fence->wait();
}

void BM_Present(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint32_t sw = static_cast<uint32_t>(state.range(0)), sh = sw * 7 / 8;
  const bool crt = state.range(1) != 0;
  Vulkan::ImageHandle src = Picture(*rig.r->device, sw, sh);
  Vulkan::ImageHandle target = Target(*rig.r->device, 1024, 896);
  for (auto _ : state) Frame(*rig.r, *src, *target, crt);
}
BENCHMARK(BM_Present)->Args({512, 0})->Args({2048, 0})->Args({512, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Screenshot(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  Vulkan::ImageHandle src = Picture(*rig.r->device, 512, 448);
  qvngs::ScanoutResult scan;
  scan.image = src.get();
  scan.width = 512;
  scan.height = 448;
  const std::string path = "/tmp/qvn_bench_shot_" + std::to_string(getpid()) + ".png";
  rig.r->aspect = "4:3";
  for (auto _ : state) rig.r->WritePngOf(scan, path, 0, 0, false);
  unlink(path.c_str());
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
