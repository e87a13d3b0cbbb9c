// The native redraw's recording: RenderGpu over 2,000 textured 48-vertex batches of a
// 512 x 448 frame at scale 2 (eight shared textures, a blend or depth-test change now and
// then, a few batches masked or scissored), the targets made and the command buffer
// recorded but not submitted. CPU time; the goal is under 3 ms.
// QVN_BENCH_LIBS: qvn_native qvn_peer
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "native/gpu.h"
#include "native/intake.h"
#include "native/native.h"
#include "native/store.h"
#include "offscreen.h"
#include "peer/gif.h"
#include "peer/native.h"

namespace {

constexpr uint32_t kBatches = 2000;
constexpr uint32_t kVerts = 48;

struct World {
  qvntest::Offscreen vk;
  Vulkan::Device* dev = nullptr;
  std::vector<qvnnative::Stored> batches;
  std::vector<const qvnnative::Stored*> list;
  bool ok = false;

  World() {
    qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
    qvncfg::Set("renderer.native", "1");
    if (!qvntest::OpenOffscreen(vk, false)) return;
    dev = vk.dev;
    if (!qvnnative::Init(dev)) return;

    std::vector<std::shared_ptr<const qvnnative::Tex>> tex;
    for (uint32_t k = 0; k < 8; ++k) {
      auto t = std::make_shared<qvnnative::Tex>();
      t->width = t->height = 64;
      t->texels.assign(64 * 64, 0x80402010u + k);
      tex.push_back(std::move(t));
    }
    batches.resize(kBatches);
    for (uint32_t i = 0; i < kBatches; ++i) {
      qvnnative::Stored& s = batches[i];
      s.batch = qvnpeer::IdentityBatch(qvnpeer::kTriStrip | 1 << 4);
      const float x = float(i * 37 % 480), y = float(i * 53 % 416);
      s.verts.resize(kVerts);
      for (uint32_t k = 0; k < kVerts; ++k) {
        GpuNativeVertex& v = s.verts[k];
        v.pos[0] = x + 2.0f * float(k / 2);
        v.pos[1] = y + 16.0f * float(k % 2);
        v.pos[2] = 1000.0f + float(i);
        v.u = float(k / 2) / 24.0f;
        v.v = float(k % 2);
        v.colour[0] = v.colour[1] = v.colour[2] = v.colour[3] = 128.0f;
      }
      s.tex = tex[i / 50 % tex.size()];
      s.reg[qvnnative::kRegPrim] = qvnpeer::kTriStrip | 1 << 4 | (i % 16 < 4 ? 1 << 6 : 0);
      s.reg[qvnnative::kRegTex0] = uint64_t{1} << 34;
      s.reg[qvnnative::kRegAlpha] = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // Cs over Cd by As
      s.reg[qvnnative::kRegFrame] = uint64_t{8} << 16 | (i % 100 == 7 ? uint64_t{0xFF} << 32 : 0);
      s.reg[qvnnative::kRegZbuf] = 0x100 | uint64_t{1} << 24;
      s.reg[qvnnative::kRegScissor] = uint64_t{(i % 200 == 3) ? 255u : 511u} << 16 | uint64_t{447} << 48;
      s.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{i % 32 < 8 ? 1u : 2u} << 17;
      s.obj = int32_t(i / 10);
    }
    for (const qvnnative::Stored& s : batches) list.push_back(&s);
    // Once ahead: the textures' uploads and the pipelines of every state are made.
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, list, qvnnative::MakeRegion(batches.front()), 2);
    dev->submit(cmd);
    dev->wait_idle();
    ok = bool(t);
  }
  ~World() {
    qvnnative::ControlResetForTest();  // the uploaded textures go before the device
    qvntest::CloseOffscreen(vk);
  }
};

void BM_RenderGpu2000Batches(benchmark::State& state) {
  static World w;
  if (!w.ok) {
    state.SkipWithError("no Vulkan device or native renderer");
    return;
  }
  const qvnnative::Region region = qvnnative::MakeRegion(w.batches.front());
  for (auto _ : state) {
    Vulkan::CommandBufferHandle cmd = w.dev->request_command_buffer();
    qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, w.list, region, 2);
    benchmark::DoNotOptimize(t.width);
    state.PauseTiming();
    cmd.reset();  // recorded, never submitted: the CPU side is what is measured
    t = {};
    w.dev->next_frame_context();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RenderGpu2000Batches)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
