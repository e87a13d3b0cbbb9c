// Picking over the composite: the pointer's target pixel, the ring offsets, the outline
// pass as a CPU model and on the device against it, the read-back queue's rules, and the
// read-back reaching the pointer exchange without a blocking wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "native/pick.h"
#include "native/live.h"
#include "offscreen.h"
#include "platform/vk/vulkan.h"
#include "channel/channel.h"
#include "ui/pointer.h"

namespace {

using qvnnative::OutlinePush;

// A 128 x 96 scene: a 40 x 40 square of id 5 at (16, 16), a 20 x 20 square of id 9 at
// (80, 30), black around, colour (128, 64, 0) inside both, alpha 0x80 everywhere.
constexpr uint32_t kW = 128, kH = 96;
struct Scene {
  std::vector<uint16_t> ids = std::vector<uint16_t>(kW * kH, 0);
  std::vector<uint32_t> colour = std::vector<uint32_t>(kW * kH, 0x80000000u);
  Scene() {
    Square(16, 16, 40, 5);
    Square(80, 30, 20, 9);
  }
  void Square(uint32_t x0, uint32_t y0, uint32_t n, uint16_t id) {
    for (uint32_t y = y0; y < y0 + n; y++)
      for (uint32_t x = x0; x < x0 + n; x++) {
        ids[y * kW + x] = id;
        colour[y * kW + x] = 0x80000000u | 64u << 8 | 128u;
      }
  }
};

struct Rgb {
  int r, g, b;
};
Rgb At(const std::vector<uint32_t>& c, uint32_t x, uint32_t y) {
  const uint32_t w = c[y * kW + x];
  return {int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF)};
}
::testing::AssertionResult Near(Rgb got, Rgb want) {
  if (std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << got.r << ", " << got.g << ", " << got.b << ") want (" << want.r
                                       << ", " << want.g << ", " << want.b << ")";
}

constexpr Rgb kBlack{0, 0, 0}, kInside{128, 64, 0}, kBright{151, 79, 8};
constexpr Rgb kSel10{220, 176, 88}, kSel07{154, 124, 62}, kSel035{77, 62, 31}, kHov10{100, 182, 217};

// The outline cases: push block and the pixels they must show.
struct Probe {
  uint32_t x, y;
  Rgb want;
};
struct Case {
  const char* name;
  int selected, hovered, radius;
  bool pointer_on_9;  // pointer at (90, 40)
  bool mask_9;        // bit 8: id 9 hoverable
  std::vector<Probe> probes;
};
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"selected 5, radius 2", 5, 0, 2, false, false,
       {{56, 30, kSel10}, {57, 30, kSel035}, {58, 30, kBlack}, {56, 56, kSel07}, {30, 30, kInside}, {15, 30, kSel10}}},
      {"selected 5, radius 4", 5, 0, 4, false, false,
       {{56, 30, kSel10}, {57, 30, kSel07}, {58, 30, kSel07}, {59, 30, kSel035}, {60, 30, kBlack}, {30, 30, kInside}}},
      {"pointer on 9, hoverable", 0, 0, 2, true, true, {{90, 40, kBright}, {100, 40, kHov10}, {79, 40, kHov10}}},
      {"pointer on 9, not hoverable, game hovers 5", 0, 5, 2, true, false,
       {{30, 30, kBright}, {56, 30, kHov10}, {90, 40, kInside}, {100, 40, kBlack}}},
      {"hovered = selected", 5, 5, 2, false, false, {{30, 30, kInside}, {56, 30, kSel10}}},
      {"pointer on 9 that is selected", 9, 0, 2, true, true, {{90, 40, kInside}, {100, 40, kSel10}}},
      {"radius 3", 5, 0, 3, false, false, {{56, 30, kSel10}, {30, 30, kInside}}},
  };
  return cases;
}
OutlinePush PushOf(const Case& c) {
  OutlinePush p;
  p.selected = c.selected;
  p.hovered = c.hovered;
  p.radius = c.radius;
  if (c.pointer_on_9) p.px = 90, p.py = 40;
  if (c.mask_9) p.mask[0] = 1u << 8;
  return p;
}

TEST(PickPure, PushBlockLayoutAndDefaults) {
  OutlinePush p;
  EXPECT_EQ(p.px, -1);
  EXPECT_EQ(p.py, -1);
  EXPECT_FLOAT_EQ(p.sel_color[3], 0.9f);
  EXPECT_FLOAT_EQ(p.hov_color[3], 0.85f);
}

TEST(PickPure, PointerPixel) {
  qvnnative::Region r;
  r.width = 512;
  r.height = 448;
  r.margin = 86;
  struct Row {
    int x, y;
    bool in;
    int px, py;
  } rows[] = {{-86, 0, true, 1, 1}, {597, 447, true, 1367, 895}, {598, 10, false, -1, -1},
              {0, 448, false, -1, -1}, {-87, 10, false, -1, -1},  {10, -1, false, -1, -1}};
  for (const Row& row : rows) {
    int32_t px = 0, py = 0;
    EXPECT_EQ(qvnnative::PointerPixel(row.x, row.y, r, 2, &px, &py), row.in) << row.x << "," << row.y;
    EXPECT_EQ(px, row.px) << row.x;
    EXPECT_EQ(py, row.py) << row.y;
  }
  r.margin = 0;
  int32_t px = 0, py = 0;
  EXPECT_TRUE(qvnnative::PointerPixel(0, 0, r, 1, &px, &py));
  EXPECT_EQ(px, 0);
  EXPECT_EQ(py, 0);
}

// The ring's offsets are the exact values rounded halves away from zero, for every radius
// the pass draws; at radius 3 the third of 60 degrees lies exactly on a half.
TEST(PickPure, RingOffsetsRoundExactHalvesAway) {
  for (int radius = 1; radius <= qvnnative::kOutlineMaxRadius; radius++) {
    qvnnative::RingStep ring[24];
    qvnnative::RingOffsets(radius, ring);
    for (int k = 0; k < 24; k++) {
      const double a = k * 15.0 * M_PI / 180.0;
      // cos and sin of the multiples of 30 and 90 degrees exactly, so that halves are halves.
      auto exact = [](double v) { return std::fabs(v - std::round(v * 2) / 2) < 1e-9 ? std::round(v * 2) / 2 : v; };
      const double c = exact(std::cos(a)), s = exact(std::sin(a));
      for (int j = 0; j < 3; j++) {  // a third, two thirds, all
        EXPECT_EQ(ring[k].x[j], std::round(c * radius * (j + 1) / 3.0)) << radius << " " << k << " " << j;
        EXPECT_EQ(ring[k].y[j], std::round(s * radius * (j + 1) / 3.0)) << radius << " " << k << " " << j;
      }
    }
  }
  qvnnative::RingStep ring[24];
  qvnnative::RingOffsets(3, ring);
  EXPECT_EQ(ring[4].x[0], 1);  // 3 cos 60 / 3 = 0.5
  EXPECT_EQ(ring[8].x[0], -1);
  EXPECT_EQ(ring[4].x[1], 1);  // 1.0
  EXPECT_EQ(ring[4].x[2], 2);  // 1.5
  EXPECT_EQ(qvnnative::RoundAway(-2.5f), -3.0f);
  EXPECT_EQ(qvnnative::RoundAway(0.49f), 0.0f);
}

TEST(PickPure, CpuModelCases) {
  for (const Case& c : Cases()) {
    Scene s;
    std::vector<uint32_t> out = s.colour;
    qvnnative::CpuOutline(s.ids.data(), kW, kH, PushOf(c), out.data());
    for (const Probe& p : c.probes) EXPECT_TRUE(Near(At(out, p.x, p.y), p.want)) << c.name << " at " << p.x << "," << p.y;
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i] >> 24, 0x80u) << c.name << ": alpha kept";
  }
  // An id beyond the mask's 256 under the pointer never hovers.
  Scene s;
  s.Square(0, 70, 10, 300);
  OutlinePush p;
  p.px = 5, p.py = 75;
  for (uint32_t& m : p.mask) m = ~0u;
  std::vector<uint32_t> out = s.colour;
  qvnnative::CpuOutline(s.ids.data(), kW, kH, p, out.data());
  EXPECT_EQ(out, s.colour);
}

// The read-back queue with an injected "signalled": read-backs that never complete keep at
// most 8 outstanding, the oldest dropped (not pooled) from the eighth on; completed ones
// report oldest first and their buffers go back to the pool.
TEST(PickPure, ReadbackQueue) {
  struct R {
    int buffer;
    int fence;
  };
  std::vector<R> picks;
  std::vector<int> pool, reported;
  int next_buffer = 1, next_fence = 1;
  bool signal = false;
  auto frame = [&] {
    if (picks.size() <= qvnnative::kPickMax - 1) {
      int b = next_buffer++;
      if (!pool.empty()) b = pool.back(), pool.pop_back(), next_buffer--;
      picks.push_back({b, 0});
    }
    qvnnative::AttachFence(picks, next_fence++);
    qvnnative::Collect(picks, pool, [&](R&) { return signal; }, [&](R& r) { reported.push_back(r.buffer); });
  };
  for (int v = 1; v <= 9; v++) {
    frame();
    EXPECT_LE(picks.size(), qvnnative::kPickMax) << "vblank " << v;
    EXPECT_EQ(picks.size(), v < 8 ? size_t(v) : size_t{7}) << "vblank " << v;
  }
  EXPECT_TRUE(pool.empty());
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(picks.front().buffer, 3);  // 1 and 2 dropped at vblanks 8 and 9, not pooled
  signal = true;
  frame();
  EXPECT_EQ(reported, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(picks.empty());
  EXPECT_EQ(pool.size(), 8u);
  // A submission without a fence leaves the read-back waiting.
  picks.push_back({100, 0});
  qvnnative::AttachFence(picks, 0);
  qvnnative::Collect(picks, pool, [&](R&) { return true; }, [&](R& r) { reported.push_back(r.buffer); });
  EXPECT_EQ(picks.size(), 1u);
}

class PickGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dev) return;
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    ctx = new Vulkan::Context(1);
    ASSERT_TRUE(ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev = new Vulkan::Device;
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    qvncfg::ResetForTest();
    qvnui::PointerResetForTest();
    qvnnative::PickResetForTest();
  }
  void TearDown() override {
    dev->wait_idle();
    qvnnative::PickResetForTest();
    qvnui::PointerResetForTest();
  }

  static Vulkan::ImageHandle Ids(const std::vector<uint16_t>& ids, uint32_t w = kW, uint32_t h = kH) {
    Vulkan::ImageCreateInfo ci;
    ci.width = w;
    ci.height = h;
    ci.format = VK_FORMAT_R16_UNORM;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.initial_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    Vulkan::ImageInitialData init{ids.data(), 0};
    return dev->create_image(ci, &init);
  }
  static Vulkan::ImageHandle Colour(const std::vector<uint32_t>& c, uint32_t w = kW, uint32_t h = kH) {
    Vulkan::ImageCreateInfo ci;
    ci.width = w;
    ci.height = h;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
    Vulkan::ImageInitialData init{c.data(), 0};
    return dev->create_image(ci, &init);
  }
  // The colour image's texels after the work submitted so far.
  static std::vector<uint32_t> Read(Vulkan::Image& img) { return qvntest::Readback32(*dev, img); }
  // The pass on the device against the model, every pixel within 1 per channel (the first
  // few misses reported); the device's picture.
  static std::vector<uint32_t> PassAgainstModel(const char* name, const std::vector<uint16_t>& ids,
                                                const std::vector<uint32_t>& colour, uint32_t w, uint32_t h,
                                                const OutlinePush& push) {
    const qvnnative::OutlinePasses passes = qvnnative::OutlinePrograms(*dev);
    Vulkan::ImageHandle id_img = Ids(ids, w, h), colour_img = Colour(colour, w, h);
    if (!passes || !id_img || !colour_img) {
      ADD_FAILURE() << name << ": programs or images";
      return {};
    }
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    qvnnative::RecordOutline(*cmd, passes, *id_img, *colour_img, push);
    dev->submit(cmd);
    std::vector<uint32_t> got = Read(*colour_img);
    std::vector<uint32_t> model = colour;
    qvnnative::CpuOutline(ids.data(), w, h, push, model.data());
    if (got.size() != model.size()) {
      ADD_FAILURE() << name << ": read back " << got.size() << " texels";
      return got;
    }
    int bad = 0;
    for (uint32_t y = 0; y < h && bad < 5; y++)
      for (uint32_t x = 0; x < w && bad < 5; x++) {
        const uint32_t g = got[y * w + x], m = model[y * w + x];
        const Rgb a{int(g & 0xFF), int(g >> 8 & 0xFF), int(g >> 16 & 0xFF)};
        const Rgb b{int(m & 0xFF), int(m >> 8 & 0xFF), int(m >> 16 & 0xFF)};
        if (!Near(a, b) || g >> 24 != m >> 24) {
          ADD_FAILURE() << name << " at " << x << "," << y << ": " << std::hex << g << " model " << m << std::dec;
          bad++;
        }
      }
    return got;
  }

  static inline Vulkan::Context* ctx = nullptr;
  static inline Vulkan::Device* dev = nullptr;
};

// The real pass against the CPU model, every pixel within 1 per channel.
TEST_F(PickGpu, PassMatchesTheModel) {
  Scene s;
  for (const Case& c : Cases()) {
    const std::vector<uint32_t> got = PassAgainstModel(c.name, s.ids, s.colour, kW, kH, PushOf(c));
    if (got.size() != size_t{kW} * kH) continue;
    for (const Probe& p : c.probes) EXPECT_TRUE(Near(At(got, p.x, p.y), p.want)) << c.name << " at " << p.x << "," << p.y;
  }
}

// A picture whose size is no multiple of the pass's 8 x 8 tiles, objects on its edges and
// corners and far from each other, every ring radius: rings reach across tiles, taps
// beyond the picture read its edge, tiles far from both ids stay as they were.
TEST_F(PickGpu, PassMatchesTheModelOnEdgesAndPartialTilesAtEveryRadius) {
  constexpr uint32_t w = 101, h = 67;
  std::vector<uint16_t> ids(w * h, 0);
  std::vector<uint32_t> colour(w * h);
  for (uint32_t i = 0; i < w * h; i++) colour[i] = 0x40000000u | (i * 2654435761u >> 8 & 0xFFFFFF);
  auto rect = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint16_t id) {
    for (uint32_t y = y0; y < y1; y++)
      for (uint32_t x = x0; x < x1; x++) ids[y * w + x] = id;
  };
  rect(0, 0, 7, 5, 3);        // top left corner
  rect(96, 20, 101, 31, 3);   // right edge, in the last partial tile column
  rect(40, 60, 43, 67, 7);    // bottom edge, in the last partial tile row
  rect(60, 30, 61, 31, 7);    // a single pixel
  rect(20, 30, 33, 42, 12);   // neither outlined
  for (int radius = 1; radius <= qvnnative::kOutlineMaxRadius; radius++) {
    OutlinePush push;
    push.selected = 3;
    push.radius = radius;
    push.px = 41, push.py = 63;  // over 7, hoverable
    push.mask[0] = 1u << 6;
    const std::string name = "radius " + std::to_string(radius);
    const std::vector<uint32_t> got = PassAgainstModel(name.c_str(), ids, colour, w, h, push);
    if (got.size() != size_t{w} * h) continue;
    EXPECT_NE(got[5 * w + 3], colour[5 * w + 3]) << name << ": just below the corner object";
    EXPECT_EQ(got[10 * w + 70], colour[10 * w + 70]) << name << ": far from both";
  }
}

// Through the composite's entry: the pointer over id 9 reaches the pointer exchange one or
// more submissions later, and nothing ever blocks on a fence to get it there. With the
// pointer off the picture and no ids, neither the pass nor a read-back is recorded.
TEST_F(PickGpu, PickReachesThePointerWithoutWaiting) {
  alignas(64) static uint8_t shm[kPointerOffset + sizeof(GpuUiPointer)];
  std::memset(shm, 0, sizeof shm);
  qvnui::PointerInit(shm);
  const GpuUiPointer& rec = *reinterpret_cast<const GpuUiPointer*>(shm + kPointerOffset);
  // A 512 x 448 picture at the window's origin: one window unit per game pixel.
  auto pointer_frame = [] { qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false); };

  Scene s;
  qvnnative::GpuTarget target;
  target.width = kW;
  target.height = kH;
  target.id = Ids(s.ids);
  ASSERT_TRUE(target.id);
  qvnnative::Region region;
  region.width = kW;
  region.height = kH;

  // Off the picture: nothing recorded.
  {
    Vulkan::ImageHandle colour = Colour(s.colour);
    qvnui::PointerMove(300, 300);  // game pixel (300, 300): outside a 128 x 96 region
    pointer_frame();
    EXPECT_FALSE(qvnnative::IdsWanted(region, 1)) << "no outline ids, the pointer off the picture";
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    EXPECT_FALSE(qvnnative::OutlineAndPick(*cmd, *colour, target, region, 1));
    Vulkan::Fence none;
    dev->submit(cmd);
    qvnnative::CollectPicks(none);
    EXPECT_EQ(qvnnative::PicksOutstanding(), 0u);
    EXPECT_EQ(Read(*colour), s.colour);
  }

  qvnui::PointerMove(90, 40);
  pointer_frame();
  EXPECT_TRUE(qvnnative::IdsWanted(region, 1)) << "the pointer over the picture";
  Vulkan::ImageHandle colour = Colour(s.colour);
  const uint64_t waits = Vulkan::FenceHolder::blocking_waits();
  int frames = 0;
  // Frames go on until the read-back lands (5000 frames, 10 s at least, only stop a
  // read-back that never does: a busy machine runs the CPU device's queue late).
  for (; frames < 5000 && rec.pick != 9; frames++) {
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    const bool want_fence = qvnnative::OutlineAndPick(*cmd, *colour, target, region, 1);
    Vulkan::Fence fence;
    dev->submit(cmd, want_fence ? &fence : nullptr);
    qvnnative::CollectPicks(fence);
    EXPECT_LE(qvnnative::PicksOutstanding(), qvnnative::kPickMax);
    pointer_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(rec.pick, 9);
  EXPECT_GE(frames, 1);
  EXPECT_EQ(Vulkan::FenceHolder::blocking_waits(), waits) << "a read-back waited on the GPU";
  EXPECT_LE(qvnnative::PickPoolSize() + qvnnative::PicksOutstanding(), qvnnative::kPickMax);
  // The pointer over 9 with no outline ids and an empty mask: a read-back but no pass.
  dev->wait_idle();
  EXPECT_EQ(Read(*colour), s.colour);
}

}  // namespace
