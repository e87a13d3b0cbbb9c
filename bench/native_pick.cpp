// The outline pass against the composite pass on the device (lavapipe here), at scale 2 of
// a 512 x 448 frame (1024 x 896), with a selected object covering a tenth of the picture:
// each iteration records one pass, submits it and waits for it. Time is the wall time to
// the fence; CPU is the process's CPU time, which on lavapipe is the pass's own work and
// holds steadier than the wall time on a busy machine.
// QVN_BENCH_LIBS: qvn_native
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "native/composite.h"
#include "native/pick.h"
#include "native/programs.h"
#include "offscreen.h"
#include "platform/vk/vulkan.h"

namespace {

constexpr uint32_t kW = 1024, kH = 896;

Vulkan::Device* Dev() {
  static qvntest::Offscreen vk;
  return qvntest::OpenOffscreen(vk, false) ? vk.dev : nullptr;
}

Vulkan::ImageHandle Sampled(Vulkan::Device& dev, VkFormat f, const void* data) {
  return qvntest::UploadImage(dev, kW, kH, f, data);
}

// Runs record() once per iteration, timing the submission until its fence signals.
template <class Record>
void Timed(benchmark::State& state, Vulkan::Device& dev, Record record) {
  for (auto _ : state) {
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    record(*cmd);
    const auto t0 = std::chrono::steady_clock::now();
    Vulkan::Fence fence;
    dev.submit(cmd, &fence);
    if (fence) fence->wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_OutlinePass(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  // A selected square of a tenth of the picture (324 x 283), a few other objects around.
  std::vector<uint16_t> ids(size_t{kW} * kH, 0);
  for (uint32_t y = 300; y < 583; y++)
    for (uint32_t x = 350; x < 674; x++) ids[size_t{y} * kW + x] = 5;
  for (uint32_t y = 50; y < 200; y++)
    for (uint32_t x = 50; x < 200; x++) ids[size_t{y} * kW + x] = 9;
  Vulkan::ImageHandle id = Sampled(*dev, VK_FORMAT_R16_UNORM, ids.data());
  Vulkan::ImageHandle colour, depth;
  if (!id || !qvnnative::CreateCompositeImages(*dev, kW, kH, &colour, &depth))
    return state.SkipWithError("images");
  const qvnnative::OutlinePasses prog = qvnnative::OutlinePrograms(*dev);
  if (!prog) return state.SkipWithError("programs");
  qvnnative::OutlinePush push;
  push.selected = 5;
  push.radius = 2;
  {
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->image_barrier(*colour, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    dev->submit(cmd);
  }
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) { qvnnative::RecordOutline(cmd, prog, *id, *colour, push); });
}
BENCHMARK(BM_OutlinePass)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_CompositePass(benchmark::State& state) {
  Vulkan::Device* dev = Dev();
  if (!dev) return state.SkipWithError("no Vulkan device");
  std::vector<uint32_t> rgba(size_t{kW} * kH, 0xFF4080C0u);
  std::vector<float> depth(size_t{kW} * kH, 0.5f);
  Vulkan::ImageHandle n = Sampled(*dev, VK_FORMAT_R8G8B8A8_UNORM, rgba.data());
  Vulkan::ImageHandle nd = Sampled(*dev, VK_FORMAT_D32_SFLOAT, depth.data());
  Vulkan::ImageInitialData i1{rgba.data(), 0}, d1{depth.data(), 0};
  Vulkan::ImageHandle n1 = dev->create_image(Vulkan::ImageCreateInfo::immutable_2d_image(kW / 2, kH / 2, VK_FORMAT_R8G8B8A8_UNORM), &i1);
  Vulkan::ImageHandle nd1 = dev->create_image(Vulkan::ImageCreateInfo::immutable_2d_image(kW / 2, kH / 2, VK_FORMAT_D32_SFLOAT), &d1);
  std::vector<uint32_t> words(size_t{kW / 2} * (kH / 2) * 3, 0x01020304u);
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::Device;
  bi.size = words.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle buf = dev->create_buffer(bi, words.data());
  Vulkan::ImageHandle colour, cdepth;
  if (!n || !nd || !n1 || !nd1 || !buf || !qvnnative::CreateCompositeImages(*dev, kW, kH, &colour, &cdepth))
    return state.SkipWithError("images");
  qvnnative::CompPush push;
  push.width = kW / 2;
  push.height = kH / 2;
  push.scale = 2;
  push.threshold = 12;
  push.depth_factor = 1.0f;
  Vulkan::Program* comp = qvnnative::CompProgram(*dev);
  Timed(state, *dev, [&](Vulkan::CommandBuffer& cmd) {
    qvnnative::RecordComposite(cmd, comp, *n, *nd, *n1, *nd1, *buf, push, *colour, *cdepth);
  });
}
BENCHMARK(BM_CompositePass)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
