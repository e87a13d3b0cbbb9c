// Skinned models on the processor: one vblank's messages (40 skinned draws of 1,500
// vertices with their palettes) placed and flushed into the arena (goal 1 ms); the shadow
// pass's set-up over 32 characters (goal 0.2 ms); pruning 20,480 history entries (goal
// 0.5 ms). The arena and the palette ring live in plain host memory, as the device's
// mappings would be.
//
// On the device (lavapipe), each piece timed from its submission to its fence, all pieces
// in turn within every iteration so that their ratios come from one run: a 512 x 448 frame
// with a floor and 32 skinned characters of 1,500 vertices (four bones each) seen by a
// tilted camera. Goals: the whole shadow pass at most 1.3 times its darkening dispatch at
// scale 1; that dispatch at most 2 times the composite pass and the motion resolve at most
// as long as the composite pass; the skinned redraw at most 1.5 times the same triangles
// drawn as set-0 batches, and at most 2 times with per-pixel lighting.
// QVN_BENCH_LIBS: qvn_native qvn_peer
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "native/composite.h"
#include "native/gpu.h"
#include "native/intake.h"
#include "native/live.h"
#include "native/native.h"
#include "native/shadow.h"
#include "native/skin/internal.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "offscreen.h"
#include "peer/native.h"

namespace {

void Setup() {
  qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
  qvnskin::ResetForTest();
  qvnskin::UseHostMemoryForTest();
}

// The arena's and the palette ring's pages touched once, as a device mapping's would be
// after its first lap (else the first lap's page faults are timed).
void TouchArena() {
  static bool done = false;
  if (!done) {
    std::memset(const_cast<uint8_t*>(qvnskin::ArenaBytes()), 0, qvnskin::kArenaBytes);
    std::memset(const_cast<uint8_t*>(qvnskin::PaletteBytes()), 0, qvnskin::kPaletteRingBytes);
  }
  done = true;
}

void BM_MessagesAndFlush(benchmark::State& state) {
  Setup();
  TouchArena();
  const uint32_t n = 1500;
  std::vector<std::vector<uint8_t>> draws;
  for (uint32_t k = 0; k < 40; ++k) draws.push_back(qvnpeer::SkinPayload(0x2890, n, qvnpeer::kTriStrip, 1, k + 1));
  const std::vector<uint8_t> pal = qvnpeer::PalettePayload();
  uint32_t frame = 1;
  for (auto _ : state) {
    ++frame;
    for (auto& d : draws) {
      std::memcpy(d.data() + 16, &frame, 4);
      qvnskin::Message(kBatchPalette, 0, pal.data(), uint32_t(pal.size()));
      benchmark::DoNotOptimize(qvnskin::Message(kBatchSkinned, n, d.data(), uint32_t(d.size())));
    }
    qvnskin::FlushStage();
  }
  state.counters["with_history"] = double(qvnskin::Stats().with_history);
}
BENCHMARK(BM_MessagesAndFlush)->Unit(benchmark::kMillisecond);

void BM_ShadowSetup32(benchmark::State& state) {
  auto cam = std::make_shared<qvnnative::Camera>();
  for (int i = 0; i < 4; ++i) cam->matrix[i * 5] = cam->inverse[i * 5] = 1.0f;
  cam->has_inverse = true;
  std::vector<qvnnative::Stored> stored(32);
  std::vector<const qvnnative::Stored*> list;
  for (int k = 0; k < 32; ++k) {
    auto d = std::make_shared<qvnskin::Draw>();
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(k), 0, float(k % 5), 1};
    std::memcpy(d->header + 32, m, sizeof m);
    const float one = 1.0f;
    std::memcpy(d->header + 144, &one, 4);
    for (int c = 0; c < 3; ++c) std::memcpy(d->header + 192 + 4 * c, &one, 4);
    stored[k].draw = std::move(d);
    stored[k].cam = cam;
    list.push_back(&stored[k]);
  }
  qvnnative::ShadowSettings set;
  for (auto _ : state) benchmark::DoNotOptimize(qvnnative::SetupShadow(list, set));
}
BENCHMARK(BM_ShadowSetup32)->Unit(benchmark::kMicrosecond);

void BM_Eviction20480(benchmark::State& state) {
  Setup();
  GpuNativeBatch b{};
  GpuNativeVertex v[3] = {};
  for (auto _ : state) {
    state.PauseTiming();
    Setup();
    for (uint32_t k = 0; k < 16384; ++k) {
      b.key_lo = k;
      b.frame = 1;
      qvnskin::Set0Prev(b, reinterpret_cast<const uint8_t*>(v), 3, nullptr, nullptr);
    }
    const auto p = qvnpeer::SkinPayload(0x1458, 3, qvnpeer::kTriStrip, 1, 0);
    std::vector<uint8_t> q = p;
    for (uint32_t k = 0; k < 4096; ++k) {
      std::memcpy(q.data() + 12, &k, 4);
      qvnskin::Message(kBatchLit, 3, q.data(), uint32_t(q.size()));
    }
    state.ResumeTiming();
    qvnskin::Vsync(600 + 120 * 2);  // every entry is older than 120 vblanks
  }
}
BENCHMARK(BM_Eviction20480)->Unit(benchmark::kMicrosecond);


// ---- On the device ----

constexpr uint32_t kFrameW = 512, kFrameH = 448;
constexpr int kChars = 32;
constexpr uint32_t kRows = 30, kColumns = 25;  // a character: 30 rows of 25 vertex pairs
constexpr uint32_t kCharVerts = kRows * kColumns * 2;
static_assert(kCharVerts == 1500);

template <typename T>
void Put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

// World to clip: orthographic, tilted 40 degrees towards the viewer; 10 GS pixels per
// world unit, nearer points deeper (GEQUAL).
const float kCamScale[4] = {100, 100, 1e6f, 0}, kCamOffset[4] = {256, 224, 8e6f, 0};

std::shared_ptr<const qvnnative::Camera> Tilted() {
  const float c = std::cos(0.6981317f), s = std::sin(0.6981317f);
  auto cam = std::make_shared<qvnnative::Camera>();
  const float m[16] = {0.1f, 0, 0, 0, 0, -0.1f * s, 0.01f * c, 0, 0, 0.1f * c, 0.01f * s, 0, 0, 0, 0, 1};
  std::memcpy(cam->matrix, m, sizeof m);
  std::memcpy(cam->viewport_scale, kCamScale, 16);
  std::memcpy(cam->viewport_offset, kCamOffset, 16);
  cam->has_inverse = qvnnative::Invert4(cam->matrix, cam->inverse);
  return cam;
}

// A 512 x 448 frame, 24-bit depth tested GEQUAL.
void FrameRegs(qvnnative::Stored& s) {
  s.reg[qvnnative::kRegPrim] = qvnpeer::kTriStrip;
  s.reg[qvnnative::kRegFrame] = uint64_t{kFrameW / 64} << 16;
  s.reg[qvnnative::kRegZbuf] = 0x100 | uint64_t{1} << 24;
  s.reg[qvnnative::kRegScissor] = uint64_t{kFrameW - 1} << 16 | uint64_t{kFrameH - 1} << 48;
  s.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{2} << 17;
}

// A character's vertices in its own space: a body of revolution 8 units tall, each row a
// strip of vertex pairs; ADC bits keep rows from joining.
struct Body {
  std::vector<GpuNativeVertex> strip;
  std::vector<float> normals;  // three per vertex
  std::vector<uint32_t> adc;
};
Body MakeBody() {
  Body b;
  b.adc.assign((kCharVerts + 31) / 32, 0);
  for (uint32_t r = 0; r < kRows; ++r)
    for (uint32_t k = 0; k < kColumns; ++k)
      for (uint32_t e = 0; e < 2; ++e) {
        const float h = 8.0f * float(r + e) / float(kRows);
        const float rad = 1.2f + 0.5f * std::sin(h * 0.8f);
        const float a = 6.2831853f * float(k) / float(kColumns - 1);
        GpuNativeVertex v{};
        v.pos[0] = rad * std::cos(a);
        v.pos[1] = h;
        v.pos[2] = rad * std::sin(a);
        for (float& c : v.colour) c = 128.0f;
        b.strip.push_back(v);
        b.normals.insert(b.normals.end(), {std::cos(a), 0.0f, std::sin(a)});
      }
  for (uint32_t r = 1; r < kRows; ++r)
    for (uint32_t i : {r * kColumns * 2, r * kColumns * 2 + 1}) b.adc[i / 32] |= 1u << (i % 32);
  return b;
}

// The object-to-clip matrix of a character standing at (x, 0, z).
void ObjectToClip(const qvnnative::Camera& cam, float x, float z, float out[16]) {
  const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, z, 1};
  qvnnative::Mul4(t, cam.matrix, out);
}

// A skinned character (mode 0, four bones of the identity palette at a quarter each), lit
// by a key light from above, a fill light along x and an ambient term.
std::shared_ptr<const qvnskin::Draw> SkinnedCharacter(const Body& body, const float m[16], uint32_t key) {
  std::vector<uint8_t> p = qvnpeer::SkinPayload(0x5F0, kCharVerts, qvnpeer::kTriStrip, 1, key);
  uint8_t* h = p.data();
  std::memcpy(h + 32, m, 64);
  std::memcpy(h + 96, kCamScale, 16);
  std::memcpy(h + 112, kCamOffset, 16);
  Put(h, 128 + 16, 1.0f);  // light 0 along +y
  Put(h, 128 + 4, 1.0f);   // light 1 along +x
  for (int c = 0; c < 3; ++c) {
    Put(h, 192 + 4 * c, 1.0f);
    Put(h, 208 + 4 * c, 0.5f);
    Put(h, 240 + 4 * c, 0.3f);
  }
  for (int c = 0; c < 4; ++c) Put(h, 256 + 4 * c, 1.0f);
  for (uint32_t i = 0; i < kCharVerts; ++i) {
    uint8_t* v = h + kSkinHeaderSize + size_t{i} * kSkinVertexSize;
    std::memcpy(v, body.strip[i].pos, 12);
    std::memcpy(v + 16, &body.normals[3 * i], 12);
    for (uint32_t j = 0; j < 4; ++j) {
      Put(v, 48 + 4 * j, 732u + 4 * j);
      Put(v, 64 + 4 * j, 0.25f);
    }
  }
  std::memcpy(h + kSkinHeaderSize + size_t{kCharVerts} * kSkinVertexSize, body.adc.data(), 4 * body.adc.size());
  return qvnskin::Message(kBatchSkinned, kCharVerts, p.data(), uint32_t(p.size()));
}

struct Scene {
  qvntest::Offscreen vk;
  Vulkan::Device* dev = nullptr;
  std::shared_ptr<const qvnnative::Camera> cam;
  std::vector<qvnnative::Stored> frame;     // the floor and the characters, per-vertex lighting
  std::vector<qvnnative::Stored> skinned;   // the characters alone
  std::vector<qvnnative::Stored> perpixel;  // the same with per-pixel lighting
  std::vector<qvnnative::Stored> set0;      // the same triangles as set-0 batches
  bool ok = false;
};

std::vector<const qvnnative::Stored*> List(const std::vector<qvnnative::Stored>& v) {
  std::vector<const qvnnative::Stored*> out;
  for (const auto& s : v) out.push_back(&s);
  return out;
}

Scene& World() {
  static Scene w;
  static bool tried = false;
  if (tried) return w;
  tried = true;
  qvncfg::ResetForTest("/nonexistent/qvn-bench/settings.ini");
  qvncfg::Set("renderer.native", "1");
  qvnnative::ControlResetForTest();
  qvnskin::ResetForTest();
  if (!qvntest::OpenOffscreen(w.vk, false) || !qvnnative::Init(w.vk.dev) || !qvnnative::ShadowReady()) return w;
  w.dev = w.vk.dev;
  w.cam = Tilted();
  const Body body = MakeBody();
  qvnskin::Message(kBatchPalette, 0, qvnpeer::PalettePayload().data(), kPaletteBytes);

  // The floor: y 0 over the whole frame.
  qvnnative::Stored floor;
  std::memcpy(floor.batch.matrix, w.cam->matrix, 64);
  std::memcpy(floor.batch.viewport_scale, kCamScale, 16);
  std::memcpy(floor.batch.viewport_offset, kCamOffset, 16);
  for (float& c : floor.batch.colour_scale) c = 1.0f;
  for (int i = 0; i < 4; ++i) {
    GpuNativeVertex v{};
    v.pos[0] = i % 2 ? 26.0f : -26.0f;
    v.pos[2] = i / 2 ? 30.0f : -30.0f;
    v.colour[0] = 200;
    v.colour[1] = 100;
    v.colour[2] = 50;
    v.colour[3] = 128;
    floor.verts.push_back(v);
  }
  floor.cam = w.cam;
  FrameRegs(floor);
  w.frame.push_back(std::move(floor));

  for (const char* lighting : {"ps2", "perpixel"}) {
    qvncfg::Set("renderer.lighting", lighting);
    for (int k = 0; k < kChars; ++k) {
      float m[16];
      ObjectToClip(*w.cam, -21.0f + 6.0f * float(k % 8), -18.0f + 12.0f * float(k / 8), m);
      qvnnative::Stored s;
      s.draw = SkinnedCharacter(body, m, uint32_t(k + 1));
      s.cam = w.cam;
      FrameRegs(s);
      if (!s.draw) return w;
      if (lighting[0] == 'p' && lighting[1] == 's') {
        qvnnative::Stored t;
        t.draw = s.draw;
        t.cam = w.cam;
        FrameRegs(t);
        w.frame.push_back(std::move(t));
        // The same triangles as a set-0 list.
        qvnnative::Stored z;
        std::memcpy(z.batch.matrix, m, 64);
        std::memcpy(z.batch.viewport_scale, kCamScale, 16);
        std::memcpy(z.batch.viewport_offset, kCamOffset, 16);
        for (float& c : z.batch.colour_scale) c = 1.0f;
        if (!qvnnative::AdcList(body.strip, body.adc.data(), &z.verts)) return w;
        z.list = true;
        z.cam = w.cam;
        FrameRegs(z);
        w.set0.push_back(std::move(z));
        w.skinned.push_back(std::move(s));
      } else {
        w.perpixel.push_back(std::move(s));
      }
    }
  }
  qvncfg::Set("renderer.lighting", "ps2");
  w.ok = true;
  return w;
}

// Submits cmd and waits for its fence: the seconds from submission to the signal.
double Run(Vulkan::Device& dev, Vulkan::CommandBufferHandle& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  if (fence) fence->wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The redraw of a list at a scale, fence-timed.
double TimeRedraw(Scene& w, const std::vector<const qvnnative::Stored*>& list, int scale) {
  const qvnnative::Region r = qvnnative::MakeRegion(*list.front());
  Vulkan::CommandBufferHandle cmd = w.dev->request_command_buffer();
  qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, list, r, scale);
  if (!t) return 0.0;
  return Run(*w.dev, cmd);
}

// Redraws: the characters as set-0 batches, skinned, and skinned with per-pixel lighting.
// Argument: scale.
void BM_RedrawRatios(benchmark::State& state) {
  Scene& w = World();
  if (!w.ok) return state.SkipWithError("no Vulkan device or no native renderer");
  const int scale = int(state.range(0));
  const auto set0 = List(w.set0), skinned = List(w.skinned), perpixel = List(w.perpixel);
  double t0 = 0, ts = 0, tp = 0;
  for (auto _ : state) {
    t0 += TimeRedraw(w, set0, scale);
    const double s = TimeRedraw(w, skinned, scale);
    ts += s;
    tp += TimeRedraw(w, perpixel, scale);
    state.SetIterationTime(s);  // an iteration's time: the skinned redraw's
  }
  const double n = double(state.iterations());
  state.counters["set0_ms"] = 1e3 * t0 / n;
  state.counters["skinned_ms"] = 1e3 * ts / n;
  state.counters["perpixel_ms"] = 1e3 * tp / n;
  state.counters["skinned_x"] = ts / t0;    // goal <= 1.5
  state.counters["perpixel_x"] = tp / t0;   // goal <= 2
}
BENCHMARK(BM_RedrawRatios)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The composite's compute passes over the frame's redraw: the composite pass, the motion
// resolve, the shadow pass's darkening dispatch alone and the whole shadow pass (map and
// dispatch). Argument: scale.
void BM_CompositeRatios(benchmark::State& state) {
  Scene& w = World();
  if (!w.ok) return state.SkipWithError("no Vulkan device or no native renderer");
  const uint32_t scale = uint32_t(state.range(0));
  const auto list = List(w.frame);
  const qvnnative::Region region = qvnnative::MakeRegion(w.frame.front());
  // The GS picture: the same scene at 1x (colour, depth in GS units), no owner plane, so
  // the composite shows the native pixels as in a game.
  Vulkan::CommandBufferHandle cmd = w.dev->request_command_buffer();
  qvnnative::GpuTarget gs1 = qvnnative::RenderGpu(*cmd, list, region, 1);
  if (!gs1) return state.SkipWithError("no redraw");
  Run(*w.dev, cmd);
  std::vector<uint32_t> words = qvntest::Readback32(*w.dev, *gs1.colour);
  const std::vector<uint8_t> z = qvntest::Readback(*w.dev, *gs1.depth, 4);
  const size_t plane = size_t{kFrameW} * kFrameH;
  if (words.size() != plane || z.size() != 4 * plane) return state.SkipWithError("no read-back");
  words.resize(3 * plane, 0);
  for (size_t i = 0; i < plane; ++i) {
    float d;
    std::memcpy(&d, &z[4 * i], 4);
    words[plane + i] = uint32_t(d / region.depth_scale);
  }
  cmd = w.dev->request_command_buffer();
  qvnnative::GpuTarget native = qvnnative::RenderGpu(*cmd, list, region, int(scale));
  qvnnative::GpuTarget native1 = scale > 1 ? qvnnative::RenderGpu(*cmd, list, region, 1) : native;
  if (!native || !native1) return state.SkipWithError("no redraw");
  Run(*w.dev, cmd);
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::Host;
  bi.size = words.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle gs = w.dev->create_buffer(bi, words.data());
  Vulkan::ImageHandle colour, depth;
  if (!gs || !qvnnative::CreateCompositeImages(*w.dev, native.width, native.height, &colour, &depth))
    return state.SkipWithError("no composite images");
  qvnnative::CompPush push;
  push.width = kFrameW;
  push.height = kFrameH;
  push.scale = scale;
  push.depth_factor = 1.0f / region.depth_scale;
  qvnskin::MvInputs mv;
  mv.composite = colour.get();
  mv.native_colour = native.colour.get();
  mv.native_depth = native.depth.get();
  mv.raw_motion = native.motion;
  mv.gs_words = gs.get();
  mv.scale = scale;
  mv.depth_factor = push.depth_factor;
  mv.width = kFrameW;
  const qvnnative::ShadowSetup setup = qvnnative::SetupShadow(list, qvnnative::ShadowSettings{});
  if (!setup.ok) return state.SkipWithError("no shadow set-up");
  auto composite = [&](Vulkan::CommandBuffer& c) {
    qvnnative::RecordComposite(c, qvnnative::CompositeProgram(), *native.colour, *native.depth, *native1.colour,
                               *native1.depth, *gs, push, *colour, *depth);
  };
  auto timed = [&](auto record) {
    Vulkan::CommandBufferHandle c = w.dev->request_command_buffer();
    record(*c);
    return Run(*w.dev, c);
  };
  // The map, once, for the dispatch alone.
  timed([&](Vulkan::CommandBuffer& c) {
    composite(c);
    qvnnative::ShadowPass(c, list, region, *native.depth, *colour, *depth, 50);
  });
  double tc = 0, tm = 0, tk = 0, tp = 0;
  for (auto _ : state) {
    tc += timed(composite);
    tm += timed([&](Vulkan::CommandBuffer& c) { qvnskin::ResolveMv(c, mv); });
    const double k = timed([&](Vulkan::CommandBuffer& c) {
      qvnnative::ShadowDispatch(c, setup, region, *native.depth, *colour, *depth, 50, 50, 90);
    });
    tk += k;
    tp += timed([&](Vulkan::CommandBuffer& c) {
      qvnnative::ShadowPass(c, list, region, *native.depth, *colour, *depth, 50);
    });
    state.SetIterationTime(k);  // an iteration's time: the darkening dispatch's
  }
  const double n = double(state.iterations());
  state.counters["comp_ms"] = 1e3 * tc / n;
  state.counters["mv_ms"] = 1e3 * tm / n;
  state.counters["kshadow_ms"] = 1e3 * tk / n;
  state.counters["shadowpass_ms"] = 1e3 * tp / n;
  state.counters["pass_x"] = tp / tk;      // goal <= 1.3 at scale 1
  state.counters["kshadow_x"] = tk / tc;   // goal <= 2
  state.counters["mv_x"] = tm / tc;        // goal <= 1
}
BENCHMARK(BM_CompositeRatios)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
