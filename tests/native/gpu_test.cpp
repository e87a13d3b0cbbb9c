// The native redraw and the composite on a real (CPU) Vulkan device.
#include <gtest/gtest.h>

#include "native/programs.h"
#include "platform/vk/vulkan.h"

namespace {

class NativeGpu : public ::testing::Test {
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
  void SetUp() override { ASSERT_NE(dev, nullptr); }
  void TearDown() override { dev->wait_idle(); }
  static inline Vulkan::Context* ctx = nullptr;
  static inline Vulkan::Device* dev = nullptr;
};

TEST_F(NativeGpu, ProgramsBuild) {
  Vulkan::Program* draw = qvnnative::DrawProgram(*dev);
  ASSERT_NE(draw, nullptr);
  EXPECT_FALSE(draw->is_compute());
  EXPECT_EQ(draw->get_combined_layout().output_mask, 7u);
  Vulkan::Program* comp = qvnnative::CompProgram(*dev);
  ASSERT_NE(comp, nullptr);
  EXPECT_TRUE(comp->is_compute());
  EXPECT_EQ(comp->get_combined_layout().push_constant_size, qvnnative::kCompPushSize);
}

}  // namespace
