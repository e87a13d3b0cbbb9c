// The software GS's scan-out allocates nothing once warm: neither a vblank that composes a
// changed picture (every display mode, super-sampled too) nor one that gives the last
// picture again. Every operator new of this test binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

namespace {
std::atomic<uint64_t> g_news{0};
}  // namespace
// Kept out of line: GCC would otherwise pair an inlined free with the matching new.
__attribute__((noinline)) void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace gstest;
using qvngs::GSInterface;
using qvngs::PrivRegisterState;

TEST(GsScanoutAlloc, NoAllocationPerVblankOnceWarm) {
  struct Mode {
    uint64_t pmode, dispfb1, display1, dispfb2, display2;
    uint32_t rate;
    bool hires;
  };
  const uint64_t d512 = 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
  const Mode modes[] = {
      {0xFF21, 8u << 9, d512, 0, 0, 1, false},                                 // circuit 1 alone
      {0x8023, 8u << 9, d512, 0x100 | 8u << 9 | 2u << 15, d512 | 40, 1, false},  // blended over CT16
      {0x00A1, 8u << 9 | 1u << 15, d512, 0, 0, 1, false},                      // CT24 over the background
      {0xFF21, 8u << 9, d512, 0, 0, 4, false},                                 // super-sampled mean
      {0xFF21, 8u << 9, d512, 0, 0, 4, true},                                  // high-resolution
  };
  for (uint32_t threads : {1u, 4u}) {
    for (const Mode& md : modes) {
      GSInterface gs;
      qvngs::GSOptions opt;
      opt.super_sampling = md.rate;
      ASSERT_TRUE(gs.init(nullptr, opt));
      gs.set_worker_threads(threads, false);
      Prepare(gs, 8, 0, 512, 448);
      PrivRegisterState& priv = gs.get_priv_register_state();
      priv[PrivRegisterState::PMODE] = md.pmode;
      priv[PrivRegisterState::DISPFB1] = md.dispfb1;
      priv[PrivRegisterState::DISPLAY1] = md.display1;
      priv[PrivRegisterState::DISPFB2] = md.dispfb2;
      priv[PrivRegisterState::DISPLAY2] = md.display2;
      qvngs::VSyncInfo info;
      info.high_resolution_scanout = md.hires;
      uint64_t news = 0;
      const uint64_t scans0 = gs.scanouts();
      for (uint32_t frame = 0; frame < 12; ++frame) {
        // A changed picture, then the same one again.
        Sprite(gs, Prim(6), Rgba(frame * 20, 90, 200 - frame, 128), frame * 16 * 16, 16 * 16, (frame + 3) * 16 * 16,
               100 * 16);
        const uint64_t before = g_news.load();
        const auto a = gs.vsync(info);
        const auto b = gs.vsync(info);
        if (frame >= 2) news += g_news.load() - before;
        ASSERT_TRUE(a);
        ASSERT_EQ(a.pixels, b.pixels);
      }
      EXPECT_EQ(gs.scanouts() - scans0, 12u);
      EXPECT_EQ(news, 0u) << "pmode " << md.pmode << " rate " << md.rate << " threads " << threads;
    }
  }
}

// On a device: an unchanged vblank allocates nothing (no upload, no command buffer); a
// changed one writes the next image of the ring, whose buffers were made once.
TEST(GsScanoutAlloc, UnchangedVblankOnADeviceAllocatesNothing) {
  ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
  Vulkan::Context ctx(1);
  ASSERT_TRUE(ctx.init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
  Vulkan::Device dev;
  dev.set_context(ctx);
  dev.init_frame_contexts(4);
  {
    GSInterface gs;
    ASSERT_TRUE(gs.init(&dev, {}));
    gs.set_worker_threads(1);
    Prepare(gs, 8, 0, 512, 448);
    Show512(gs);
    qvngs::VSyncInfo info;
    uint64_t unchanged = 0, changed = 0;
    for (uint32_t frame = 0; frame < 12; ++frame) {
      Sprite(gs, Prim(6), Rgba(frame * 20, 90, 9, 128), frame * 16 * 16, 16 * 16, (frame + 3) * 16 * 16, 100 * 16);
      uint64_t before = g_news.load();
      const auto a = gs.vsync(info);
      if (frame >= 4) changed += g_news.load() - before;
      ASSERT_NE(a.image, nullptr);
      for (int k = 0; k < 3; ++k) {
        before = g_news.load();
        const auto b = gs.vsync(info);
        if (frame >= 4) unchanged += g_news.load() - before;
        ASSERT_EQ(b.image, a.image);
      }
      dev.next_frame_context();
    }
    EXPECT_EQ(unchanged, 0u);
    // What the Vulkan layer allocates for the upload's command buffer and fence.
    std::printf("allocations per changed vblank on the device: %.1f\n", changed / 8.0);
  }
  dev.wait_idle();
}
