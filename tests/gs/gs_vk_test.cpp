// The software GS's scan-out on a Vulkan device: the image holds the CPU picture, in the
// layout the caller asked for.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

using ParallelGS::GSInterface;
using ParallelGS::PrivRegisterState;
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
    ParallelGS::VSyncInfo info;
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
