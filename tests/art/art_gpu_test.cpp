// Art sprites through the real overlay renderer on lavapipe: a region-snapshot texture
// drawn large shows its colours at its decoded size and again once its 2x image landed.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gs_memory.h"
#include "gsmem/mirror.h"
#include "offscreen.h"
#include "overlay/render.h"
#include "platform/vk/vulkan.h"
#include "ui/art.h"

using namespace Vulkan;
namespace gs = ps2host::gs;

namespace {

// The sprite is drawn from (16,16) to (80,80) on this 96 x 96 target, so each texel of the 8 x 8
// texture covers 8 x 8 pixels and the edge pixels stay uncovered.
constexpr uint32_t kW = 96, kH = 96;

// One offscreen device is shared by the whole suite; each test renders through Frame into its own
// target_ and reads the pixels back.
class ArtGpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, false));
    dev = vk.dev;
  }
  // The overlay renderer is reset while the device still exists, before the offscreen device is
  // closed.
  static void TearDownTestSuite() {
    qvnmenu::RenderInit(nullptr);
    qvntest::CloseOffscreen(vk);
    dev = nullptr;
  }

  // Builds one ImGui frame (ArtFrame first, then the sprite), renders it cleared into target_,
  // copies the image into a host buffer and waits on the fence, returning kW * kH * 4 RGBA bytes.
  std::vector<uint8_t> Frame() {
    ImGui::NewFrame();
    qvnui::ArtFrame();
    qvnui::ArtSprite(ImGui::GetBackgroundDrawList(), tex0_, 0, 0, 0, 8, 8, ImVec2(16, 16), ImVec2(80, 80), 0x80808080,
                     1.f, false, set_);
    ImGui::Render();
    CommandBufferHandle cmd = dev->request_command_buffer();
    // The old layout is given as undefined, so earlier contents are discarded; the render pass
    // clears the target anyway.
    cmd->image_barrier(*target_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = target_.get();
    rp.num_color_attachments = 1;
    rp.store_attachments = 1;
    rp.clear_attachments = 1;
    cmd->begin_render_pass(rp);
    qvnmenu::RenderDraw(*cmd, ImGui::GetDrawData(), kW, kH);
    cmd->end_render_pass();
    BufferCreateInfo bi;
    bi.domain = BufferDomain::CachedHost;
    bi.size = VkDeviceSize(kW) * kH * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    BufferHandle buf = dev->create_buffer(bi);
    cmd->image_barrier(*target_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    cmd->copy_image_to_buffer(*buf, *target_, 0, {0, 0}, {kW, kH});
    // This barrier makes the copy visible to the host read of the mapped buffer below.
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    Fence fence;
    dev->submit(cmd, &fence);
    fence->wait();
    // Advanced only after the fence wait, so this frame's work has finished.
    dev->next_frame_context();
    const uint8_t* p = static_cast<const uint8_t*>(dev->map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT));
    return std::vector<uint8_t>(p, p + bi.size);
  }

  // With R8G8B8A8 bytes read as a little-endian word, red sits in the low byte: 0xFF0000FF is
  // opaque red.
  static uint32_t At(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) {
    uint32_t v;
    std::memcpy(&v, &px[(size_t{y} * kW + x) * 4], 4);
    return v;
  }

  // Every channel within tol: the 2x image is sharpened, so next to a border the flat
  // colours ring a little.
  static bool Near(uint32_t a, uint32_t b, int tol) {
    // Compares each of the four bytes separately, shifting by 0, 8, 16 and 24.
    for (int c = 0; c < 32; c += 8)
      if (std::abs(int((a >> c) & 0xFF) - int((b >> c) & 0xFF)) > tol) return false;
    return true;
  }

  static inline qvntest::Offscreen vk;
  static inline Device* dev = nullptr;
  ImageHandle target_;
  uint64_t tex0_ = 0;
  uint32_t set_ = 0;
};

TEST_F(ArtGpuTest, QuadrantsShowBeforeAndAfterTheirSharpImage) {
  ASSERT_TRUE(qvnmenu::RenderInit(dev));
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kW, kH);
  io.DeltaTime = 1.0f / 60.0f;
  io.Fonts->AddFontDefault();
  io.Fonts->Build();
  qvnmenu::RenderFonts();
  target_ = dev->create_image(ImageCreateInfo::render_target(kW, kH, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(target_);

  // An 8 x 8 texture of four flat quadrants in the mirror's top 256 KiB, snapshotted.
  qvnui::ArtResetForTest();
  const uint32_t colours[4] = {0x800000FF, 0x8000FF00, 0x80FF0000, 0x8000FFFF};  // red, green, blue, yellow
  gs::Memory& mirror = qvnnative::MirrorMemory();
  // Index (y / 4) * 2 + x / 4 picks the quadrant: for x = 5, y = 2 it is 0 * 2 + 1 = 1, green (top
  // right).
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) mirror.Write(0x3C00, 1, x, y, gs::PSMCT32, colours[(y / 4) * 2 + x / 4]);
  qvnui::ArtSnapshot(7);
  // The low bits of the set match the 7 passed to ArtSnapshot above.
  set_ = 0x5A000007;
  tex0_ = uint64_t{0x3C00} | uint64_t{1} << 14 | uint64_t{3} << 26 | uint64_t{3} << 30;

  // The written words carry alpha 0x80, while the read-back pixels are expected with alpha 0xFF.
  const uint32_t want[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF00FFFF};
  // Points given as {x, y}: the halves of the sprite span 16..48 and 48..80, so 32 and 64 are the
  // quadrant centres, in the same order as colours.
  const uint32_t centres[4][2] = {{32, 32}, {64, 32}, {32, 64}, {64, 64}};
  std::vector<uint8_t> before = Frame();
  uint32_t w = 0, h = 0;
  ASSERT_NE(qvnui::ArtTexture(tex0_, 0, &w, &h, set_), 0u);
  EXPECT_EQ(w, 8u);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(At(before, centres[q][0], centres[q][1]), want[q]) << "before, quadrant " << q;

  // Waits for the 2x image job, so the next Frame's ArtFrame can pick it up.
  qvnui::ArtJobsWaitForTest();
  std::vector<uint8_t> after = Frame();  // its art frame lands the 2x image
  for (int q = 0; q < 4; ++q) EXPECT_TRUE(Near(At(after, centres[q][0], centres[q][1]), want[q], 3))
        << "after, quadrant " << q << std::hex << ": " << At(after, centres[q][0], centres[q][1]);
  // The sharper image changes the picture near the quadrants' borders, not its size.
  EXPECT_NE(before, after);
  // Both points lie outside the sprite, so they keep the cleared value 0.
  EXPECT_EQ(At(after, 8, 8), 0u);
  EXPECT_EQ(At(after, 88, 88), 0u);

  ImGui::DestroyContext();
  qvnui::ArtResetForTest();
  dev->wait_idle();
}

}  // namespace
