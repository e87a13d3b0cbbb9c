// A real window's swapchain through the layer (needs an X display, e.g. xvfb-run),
// with the Khronos validation layer on: clear, present, resize, present again.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstdlib>
#include <cstring>

#include "platform/vk/vulkan.h"
#include "shaders/qvn_vk_test_spv.h"

using namespace Vulkan;

namespace {

// The smallest platform: an SDL window, its surface and its size.
class TestPlatform : public WSIPlatform {
 public:
  // Width and height are the drawable size in pixels, which can differ from the window size;
  // resize_to reads them again the same way.
  explicit TestPlatform(SDL_Window *w) : window(w) { SDL_Vulkan_GetDrawableSize(w, &width, &height); }
  VkSurfaceKHR create_surface(VkInstance instance, VkPhysicalDevice) override {
    VkSurfaceKHR s = VK_NULL_HANDLE;
    // On failure the handle SDL may have written is ignored and VK_NULL_HANDLE is returned.
    if (!SDL_Vulkan_CreateSurface(window, instance, &s)) return VK_NULL_HANDLE;
    return s;
  }
  std::vector<const char *> get_instance_extensions() override {
    unsigned n = 0;
    // The first call only counts the extensions into n, and the second fills a vector of exactly
    // that size.
    SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr);
    std::vector<const char *> ext(n);
    SDL_Vulkan_GetInstanceExtensions(window, &n, ext.data());
    return ext;
  }
  uint32_t get_surface_width() override { return uint32_t(width); }
  uint32_t get_surface_height() override { return uint32_t(height); }
  // The window is never reported closed, so the WSI keeps running for the whole test.
  bool alive(WSI &) override { return true; }
  void poll_input() override { SDL_PumpEvents(); }
  void poll_input_async(InputHandler *) override { poll_input(); }

  // The events are pumped before the drawable size is read so that SDL has applied the new size;
  // request_resize then flags the platform, and the test checks that the next begin_frame clears
  // the flag.
  void resize_to(int w, int h) {
    SDL_SetWindowSize(window, w, h);
    SDL_PumpEvents();
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    request_resize();
  }

  SDL_Window *window;
  int width = 0, height = 0;
};

// Clears the swapchain image, optionally draws a full-screen triangle of draw_color
// over it in a render pass that keeps the clear, copies its top-left pixel into
// pixel and presents.
BufferHandle buf_right;

// Call this between begin_frame and end_frame. When draw_color is given, pixel must hold two
// words: pixel[1] receives the top-right pixel.
void ClearAndPresent(WSI &wsi, const VkClearColorValue &color, uint32_t *pixel,
                     const float *draw_color = nullptr) {
  Device &dev = wsi.get_device();
  Image *img = dev.get_swapchain_image();
  ASSERT_NE(img, nullptr);
  BufferCreateInfo bi;
  // A host-cached buffer lets the CPU map and read the copied pixel once the fence has signalled.
  bi.domain = BufferDomain::CachedHost;
  // Four bytes hold one pixel of the 8-bit UNORM backbuffer that the test selects.
  bi.size = 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  BufferHandle buf = dev.create_buffer(bi);
  ASSERT_TRUE(buf);
  CommandBufferHandle cmd = dev.request_command_buffer();
  // Starting from UNDEFINED discards the old contents, which is harmless because the clear
  // overwrites the whole image.
  cmd->image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkClearValue v;
  v.color = color;
  cmd->clear_image(*img, v);
  // The frame is drawn by two submissions; the present must wait for both.
  dev.submit(cmd);
  cmd = dev.request_command_buffer();
  if (draw_color) {
    ResourceLayout vl, fl;
    fl.output_mask = 1;
    // The 16 bytes are the four floats of draw_color pushed below.
    fl.push_constant_size = 16;
    Program *prog = dev.request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_color_frag,
                                        kSpv_color_frag_size, &vl, &fl);
    ASSERT_NE(prog, nullptr);
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = img;
    rp.num_color_attachments = 1;
    // Bit 0 loads and stores attachment 0, so the draw lands on top of the clear instead of
    // replacing it.
    rp.load_attachments = rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    cmd->set_opaque_state();
    cmd->set_depth_test(false, false);
    cmd->set_program(prog);
    // Only the right half: the top-left pixel keeps the clear colour.
    cmd->set_scissor({{int32_t(img->get_width() / 2), 0}, {img->get_width() / 2, img->get_height()}});
    cmd->push_constants(draw_color, 0, 16);
    cmd->draw(3);
    cmd->end_render_pass();
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    BufferCreateInfo bi2 = bi;
    bi2.size = 8;
    BufferHandle right = dev.create_buffer(bi2);
    ASSERT_TRUE(right);
    // The copy reads (width - 1, 0), which lies inside the scissored half, so it holds draw_color.
    cmd->copy_image_to_buffer(*right, *img, 0, {int32_t(img->get_width() - 1), 0}, {1, 1});
    buf_right = right;
  } else {
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
  }
  // Both branches leave the image in TRANSFER_SRC_OPTIMAL, which this copy and the next barrier
  // rely on.
  cmd->copy_image_to_buffer(*buf, *img, 0, {0, 0}, {1, 1});
  // The copy's write must be visible to host reads, or the memcpy after the fence could see stale
  // bytes.
  cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  cmd->image_barrier(*img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                     VK_PIPELINE_STAGE_2_COPY_BIT, 0, VK_PIPELINE_STAGE_2_NONE, 0);
  Fence fence;
  dev.submit(cmd, &fence);
  ASSERT_TRUE(fence);
  // Presenting happens before the CPU waits, and the fence wait then ensures the copy finished
  // before the buffers are mapped.
  EXPECT_TRUE(wsi.end_frame());
  fence->wait();
  memcpy(pixel, dev.map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT), 4);
  if (buf_right) memcpy(pixel + 1, dev.map_host_buffer(*buf_right, MEMORY_ACCESS_READ_BIT), 4);
  // Resetting it means a later call without draw_color writes only pixel[0].
  buf_right = nullptr;
}

TEST(WsiTest, WindowSwapchainClearsPresentsAndResizes) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ASSERT_TRUE(Context::init_loader(nullptr, false));
  ASSERT_TRUE(Context::validation_available()) << "VK_LAYER_KHRONOS_validation is not installed";
  Context::set_validation(true);
  // The count is taken as a baseline so that the final check counts only errors raised by this
  // test.
  const uint32_t errors = Context::validation_error_count();

  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window *window = SDL_CreateWindow("qvn-gpu wsi test", 0, 0, 320, 240, SDL_WINDOW_VULKAN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  {
    TestPlatform platform(window);
    WSI wsi;
    wsi.set_platform(&platform);
    wsi.set_backbuffer_format(WSI::BackbufferFormat::UNORM);
    // Transfer usage is needed because ClearAndPresent clears the swapchain image and copies from
    // it.
    wsi.set_extra_usage_flags(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    wsi.set_present_mode(WSI::PresentMode::UnlockedNoTearing);
    ASSERT_TRUE(wsi.init_context_from_platform(1, Context::SystemHandles{}, 0x640, 0));
    ASSERT_TRUE(wsi.init_device());
    ASSERT_TRUE(wsi.init_surface_swapchain());
    EXPECT_EQ(wsi.get_width(), 320u);
    EXPECT_EQ(wsi.get_height(), 240u);
    // A swapchain just made at the platform's size leaves no resize pending.
    EXPECT_FALSE(platform.should_resize());
    EXPECT_EQ(platform.get_swapchain_width(), 320u);

    const VkClearColorValue red = {{1.0f, 0.0f, 0.0f, 1.0f}};
    ASSERT_TRUE(wsi.begin_frame());
    uint32_t px = 0;
    ClearAndPresent(wsi, red, &px);
    // A failed ASSERT inside the helper only returns from the helper, so the test stops here.
    ASSERT_FALSE(HasFatalFailure());
    const bool bgr = wsi.get_format() == VK_FORMAT_B8G8R8A8_UNORM;
    // Red read as a little-endian word: RGBA bytes FF 00 00 FF give 0xFF0000FF, and BGRA bytes 00
    // 00 FF FF give 0xFFFF0000.
    EXPECT_EQ(px, bgr ? 0xFFFF0000u : 0xFF0000FFu) << "format " << wsi.get_format();

    // The platform asks for a resize; the next frame recreates the swapchain.
    platform.resize_to(400, 300);
    ASSERT_TRUE(platform.should_resize());
    ASSERT_TRUE(wsi.begin_frame());
    EXPECT_FALSE(platform.should_resize());
    EXPECT_EQ(wsi.get_width(), 400u);
    EXPECT_EQ(wsi.get_height(), 300u);
    // This frame also draws into the swapchain image in a render pass.
    const VkClearColorValue blue = {{0.0f, 0.0f, 1.0f, 1.0f}};
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    uint32_t two[2] = {};
    ClearAndPresent(wsi, blue, two, green);
    // Blue swaps the two cases: RGBA bytes 00 00 FF FF give 0xFFFF0000, and BGRA bytes give
    // 0xFF0000FF.
    EXPECT_EQ(two[0], bgr ? 0xFF0000FFu : 0xFFFF0000u);
    // Green sits in byte 1 in both orders, so the word is 0xFF00FF00 either way.
    EXPECT_EQ(two[1], 0xFF00FF00u);

    // A frame that draws nothing still presents, and a mode change recreates the
    // swapchain with a mode the surface has.
    ASSERT_TRUE(wsi.begin_frame());
    EXPECT_TRUE(wsi.end_frame());
    EXPECT_TRUE(wsi.set_present_mode(WSI::PresentMode::SyncToVBlank));
    // SyncToVBlank is expected to select FIFO.
    EXPECT_EQ(wsi.get_active_present_mode(), VK_PRESENT_MODE_FIFO_KHR);
    ASSERT_TRUE(wsi.begin_frame());
    EXPECT_TRUE(wsi.end_frame());
    // The device goes idle before the scope closes, so no work is in flight when the WSI is
    // destroyed.
    wsi.get_device().wait_idle();
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
  // Only errors added since the baseline fail the test.
  EXPECT_EQ(Context::validation_error_count(), errors) << "the validation layer reported errors";
}

}  // namespace
