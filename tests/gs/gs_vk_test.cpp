// The software GS's scan-out on a Vulkan device: the image holds the CPU picture, in the
// layout the caller asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

using qvngs::GSInterface;
using qvngs::PrivRegisterState;
namespace gm = ps2host::gs;

TEST(GsVulkan, ScanoutImageMatchesThePixels) {
  ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
  Vulkan::Context ctx(1);
  ASSERT_TRUE(ctx.init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
  Vulkan::Device dev;
  dev.set_context(ctx);
  dev.init_frame_contexts(4);
  {
    GSInterface gs;
    ASSERT_TRUE(gs.init(&dev, {}));
    for (uint32_t y = 0; y < 48; ++y)
      for (uint32_t x = 0; x < 64; ++x) gs.memory().Write(0, 1, x, y, gm::PSMCT32, x * 4 | y << 10 | 0x550000);
    PrivRegisterState& priv = gs.get_priv_register_state();
    priv[PrivRegisterState::PMODE] = 0xFF21;
    priv[PrivRegisterState::DISPFB1] = 1u << 9;
    priv[PrivRegisterState::DISPLAY1] = uint64_t(63) << 32 | uint64_t(47) << 44;
    qvngs::VSyncInfo info;
    info.dst_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const auto out = gs.vsync(info);
    ASSERT_TRUE(out);
    ASSERT_NE(out.image, nullptr);
    EXPECT_EQ(out.image->get_width(), 64u);
    EXPECT_EQ(out.image->get_height(), 48u);
    EXPECT_EQ(out.image->get_layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);

    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::CachedHost;
    bi.size = 64 * 48 * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    Vulkan::BufferHandle buf = dev.create_buffer(bi);
    ASSERT_TRUE(buf);
    auto cmd = dev.request_command_buffer();
    cmd->copy_image_to_buffer(*buf, *out.image, 0, {0, 0}, {64, 48});
    cmd->barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    Vulkan::Fence fence;
    dev.submit(cmd, &fence);
    fence->wait();
    const void* mapped = dev.map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::memcmp(mapped, out.pixels, 64 * 48 * 4), 0);
    EXPECT_EQ(out.pixels[5 * 64 + 7], (7u * 4 | 5u << 10 | 0x550000) | 0xFF000000u);
    dev.unmap_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);

    priv[PrivRegisterState::PMODE] = 0;
    EXPECT_EQ(gs.vsync(info).image, nullptr);
  }
  dev.wait_idle();
}

namespace {

// The image's pixels, read back through a host buffer.
std::vector<uint32_t> ReadBack(Vulkan::Device& dev, Vulkan::Image& img) {
  const uint32_t w = img.get_width(), h = img.get_height();
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::CachedHost;
  bi.size = VkDeviceSize{w} * h * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle buf = dev.create_buffer(bi);
  if (!buf) return {};
  auto cmd = dev.request_command_buffer();
  cmd->copy_image_to_buffer(*buf, img, 0, {0, 0}, {w, h});
  cmd->barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  fence->wait();
  const auto* p = static_cast<const uint32_t*>(dev.map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT));
  std::vector<uint32_t> out(p, p + size_t{w} * h);
  dev.unmap_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
  return out;
}

}  // namespace

// New pictures go into a ring of images (one per frame context of the device, at least
// three) made once for their size; an unchanged vblank hands out the same image without an
// upload; every image holds its picture.
TEST(GsVulkan, ScanoutImagesComeFromARingKeptAcrossVblanks) {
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
    PrivRegisterState& priv = gs.get_priv_register_state();
    priv[PrivRegisterState::PMODE] = 0xFF21;
    priv[PrivRegisterState::DISPFB1] = 1u << 9;
    priv[PrivRegisterState::DISPLAY1] = uint64_t(63) << 32 | uint64_t(47) << 44;
    qvngs::VSyncInfo info;
    info.dst_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    std::set<uint64_t> images;  // by serial: a new image always has a new one
    size_t live = 0;
    uint64_t blocking = 0;
    for (uint32_t frame = 0; frame < 8; ++frame) {
      gs.memory().Write(0, 1, frame, 5, gm::PSMCT32, 0x10203 * (frame + 1));
      const uint64_t waits = Vulkan::FenceHolder::blocking_waits();
      const auto out = gs.vsync(info);
      // With the frame contexts advanced every vblank, reusing an image never waits.
      blocking += Vulkan::FenceHolder::blocking_waits() - waits;
      ASSERT_NE(out.image, nullptr);
      images.insert(out.image->get_serial());
      EXPECT_EQ(out.image->get_layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      if (frame % 3 == 2) {
        const auto back = ReadBack(dev, *out.image);
        ASSERT_EQ(back.size(), 64u * 48u);
        EXPECT_EQ(std::memcmp(back.data(), out.pixels, back.size() * 4), 0) << frame;
        EXPECT_EQ(back[5 * 64 + frame], (0x10203 * (frame + 1)) | 0xFF000000u);
      }
      // The same picture again: same image and pixels, nothing composed or uploaded.
      const uint64_t scans = gs.scanouts();
      const auto again = gs.vsync(info);
      EXPECT_EQ(again.image, out.image);
      EXPECT_EQ(again.pixels, out.pixels);
      EXPECT_EQ(gs.scanouts(), scans);
      dev.next_frame_context();
    }
    EXPECT_EQ(images.size(), 4u);
    EXPECT_EQ(blocking, 0u);
    dev.wait_idle();
    live = dev.live_resource_count();
    // A user that left the image in another layout gets it back in the one asked for.
    {
      const auto out = gs.vsync(info);
      auto cmd = dev.request_command_buffer();
      cmd->image_barrier(*out.image, out.image->get_layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_MEMORY_READ_BIT);
      dev.submit(cmd);
      const auto again = gs.vsync(info);
      EXPECT_EQ(again.image, out.image);
      EXPECT_EQ(again.image->get_layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    }
    // Another size: images of that size, no more of them than before.
    priv[PrivRegisterState::DISPLAY1] = uint64_t(31) << 32 | uint64_t(15) << 44;
    for (uint32_t frame = 0; frame < 4; ++frame) {
      gs.memory().Write(0, 1, frame, 1, gm::PSMCT32, 0xABCDEF + frame);
      const auto out = gs.vsync(info);
      ASSERT_NE(out.image, nullptr);
      EXPECT_EQ(out.image->get_width(), 32u);
      EXPECT_EQ(out.image->get_height(), 16u);
      dev.next_frame_context();
    }
    dev.wait_idle();
    EXPECT_LE(dev.live_resource_count(), live);
    const auto out = gs.vsync(info);
    const auto back = ReadBack(dev, *out.image);
    ASSERT_EQ(back.size(), 32u * 16u);
    EXPECT_EQ(std::memcmp(back.data(), out.pixels, back.size() * 4), 0);
  }
  dev.wait_idle();
}
