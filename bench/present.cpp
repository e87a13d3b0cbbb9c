// Picture output per vblank on the device, each frame submitted and waited for, in ms
// against the 16.7 ms vblank (the Time column, per frame) and in CPU time of the whole
// process per frame (cpu_ms: the device's threads do most of the work):
// - the blit of a 512 x 448 scan-out into a 1024 x 896 target (plain, and from a 4x
//   super-sampled 2048 x 1792 source through the halving chain);
// - the CRT pass over a 512 x 448 scan-out in a window of scale 2 and 3 (1024 x 896,
//   1536 x 1344), each of the five styles, interlace on as by default;
// - the CRT's first frame on a new device with the driver's shader cache off (what a first
//   start pays before the CRT can show), in s;
// - the screenshot write (blit, read-back, PNG) at 597 x 448.
// QVN_BENCH_LIBS: qvn_shell
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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
    ok = r->crt_programs.ok();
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

// One frame into the target: blit (or CRT copy) and, with crt, the CRT pass in the given style.
void Frame(Renderer& r, Vulkan::Image& src, Vulkan::Image& target, const char* crt) {
  Vulkan::Device& dev = *r.device;
  qvngs::ScanoutResult scan;
  scan.image = &src;
  scan.width = src.get_width();
  scan.height = src.get_height();
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  cmd->image_barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
  r.BlitGame(*cmd, target, scan, crt != nullptr);
  const qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor(crt ? crt : ""), r.crt_lines,
                                                           r.crt_cols, r.crt_view[2], r.crt_view[3], 100, true);
  if (crt && r.crt_source &&
      qvnpresent::CrtPrepare(*cmd, r.crt_programs, *r.crt_source, push, &r.crt_images)) {
    cmd->image_barrier(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = &target;
    rp.num_color_attachments = 1;
    rp.load_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    qvnpresent::DrawCrt(*cmd, r.crt_programs, *r.crt_source, r.crt_images, r.crt_view, push);
    cmd->end_render_pass();
  }
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  fence->wait();
}

double ProcessCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs frames for the benchmark's iterations; the device's threads do most of the work,
// so besides the time per frame it reports the whole process's CPU time per frame, which
// a busy machine changes far less.
void Frames(benchmark::State& state, Renderer& r, Vulkan::Image& src, Vulkan::Image& target, const char* crt) {
  Frame(r, src, target, crt);  // programs and images made before the clock runs
  const double c0 = ProcessCpu();
  for (auto _ : state) Frame(r, src, target, crt);
  state.counters["cpu_ms"] =
      benchmark::Counter((ProcessCpu() - c0) * 1e3 / static_cast<double>(state.iterations()));
}

void BM_Present(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint32_t sw = static_cast<uint32_t>(state.range(0)), sh = sw * 7 / 8;
  Vulkan::ImageHandle src = Picture(*rig.r->device, sw, sh);
  Vulkan::ImageHandle target = Target(*rig.r->device, 1024, 896);
  Frames(state, *rig.r, *src, *target, nullptr);
}
BENCHMARK(BM_Present)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kStyles[] = {"scanlines", "trinitron", "consumer", "shadow", "pvm"};

// The CRT pass in a window of the given scale (512 x 448 times it, the 4:3 picture inside)
// over a 512 x 448 scan-out, interlace on as by default, per style.
void BM_Crt(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint32_t scale = static_cast<uint32_t>(state.range(0));
  const char* style = kStyles[state.range(1)];
  Vulkan::ImageHandle src = Picture(*rig.r->device, 512, 448);
  Vulkan::ImageHandle target = Target(*rig.r->device, 512 * scale, 448 * scale);
  Frames(state, *rig.r, *src, *target, style);
  state.SetLabel(style);
}
BENCHMARK(BM_Crt)
    ->ArgsProduct({{2, 3}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The CRT's first frame on a new device, as at a first start: the driver's on-disk shader
// cache off, so that its compiles are paid as on a machine that never ran them (window
// scale 2, "trinitron").
void BM_CrtFirstFrame(benchmark::State& state) {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // read when a device is made
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    if (!rig->ok) {
      state.SkipWithError("no Vulkan device");
      break;
    }
    Vulkan::ImageHandle src = Picture(*rig->r->device, 512, 448);
    Vulkan::ImageHandle target = Target(*rig->r->device, 1024, 896);
    state.ResumeTiming();
    Frame(*rig->r, *src, *target, "trinitron");
    state.PauseTiming();
    src.reset();
    target.reset();
    rig.reset();
    state.ResumeTiming();
  }
  unsetenv("MESA_SHADER_CACHE_DISABLE");
}
BENCHMARK(BM_CrtFirstFrame)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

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
