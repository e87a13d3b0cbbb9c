// The rebuilt UI's drawing through the overlay renderer, offscreen on a CPU Vulkan device
// with the validation layer on: panel colour, a prompt icon uploaded through the renderer
// and a vector glyph, read back as pixels.
#include <gtest/gtest.h>
#include <imgui/imgui.h>
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "fonts/fonts.h"
#include "overlay/render.h"
#include "offscreen.h"
#include "platform/vk/vulkan.h"
#include "peer/menu.h"
#include "channel/channel.h"
#include "ui/menu.h"
#include "ui/overlay_calls.h"
#include "ui/panel.h"
#include "ui/prompts.h"
#include "ui/text.h"
#include "overlay/ui_font.h"

using namespace Vulkan;
namespace fs = std::filesystem;

namespace {

// Render target size; also ImGui's display size, and the read-back buffer holds kW x kH RGBA8
// pixels, 4 bytes each.
constexpr uint32_t kW = 512, kH = 256;

struct Rgb {
  int r, g, b;
};

class UiPixels : public ::testing::Test {
 protected:
  // The offscreen device is opened once per suite with the validation layer; every test shares it
  // through `dev`.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, true)) << "no device, or VK_LAYER_KHRONOS_validation is not installed";
    dev = vk.dev;
  }
  static void TearDownTestSuite() {
    // The renderer is reset to no device before the offscreen device is closed, so it no longer
    // holds that device.
    qvnmenu::RenderInit(nullptr);
    qvntest::CloseOffscreen(vk);
    dev = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    // Only validation errors raised during this test count: TearDown compares against this
    // starting value.
    errors_ = Context::validation_error_count();
    qvncfg::ResetForTest();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kW, kH);
    io.DeltaTime = 1.0f / 60.0f;
    // With this flag ImGui keeps one draw list past 65,536 vertices by giving commands a vertex
    // offset, which the full-menu-list test relies on.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ASSERT_TRUE(qvnfont::Build(io.Fonts, 1.0f, 24, &fonts_));
    ASSERT_TRUE(qvnmenu::RenderInit(dev));
    qvnmenu::RenderFonts();
    target_ = dev->create_image(ImageCreateInfo::render_target(kW, kH, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(target_);
    // A fresh directory serves as APPDIR, so prompt icons are looked up under it; mkdtemp rewrites
    // the XXXXXX in place through data().
    std::string tmpl = (fs::temp_directory_path() / "qvnuipx-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    app_ = tmpl;
    setenv("APPDIR", app_.c_str(), 1);
    qvnui::PromptsResetForTest();
    qvnui::PromptsFrame(false);
  }
  void TearDown() override {
    ImGui::DestroyContext();
    // Waits for the device to go idle before the validation count is compared, so checks on
    // submitted work are included.
    dev->wait_idle();
    EXPECT_EQ(Context::validation_error_count(), errors_) << "the validation layer reported errors";
    qvnui::PromptsResetForTest();
    qvncfg::ResetForTest();
    unsetenv("APPDIR");
    std::error_code ec;
    fs::remove_all(app_, ec);
  }

  // One ImGui frame drawn into the background list by `build`, over black, read back.
  std::vector<uint8_t> Frame(const std::function<void(ImDrawList*)>& build) {
    ImGui::NewFrame();
    build(ImGui::GetBackgroundDrawList());
    ImGui::Render();
    CommandBufferHandle cmd = dev->request_command_buffer();
    // From UNDEFINED the old contents are discarded; the render pass clears the target anyway.
    cmd->image_barrier(*target_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = target_.get();
    rp.num_color_attachments = 1;
    rp.store_attachments = 1;
    rp.clear_attachments = 1;
    // Only alpha is set, so the clear colour is opaque black.
    rp.clear_color[0].float32[3] = 1.0f;
    cmd->begin_render_pass(rp);
    qvnmenu::RenderDraw(*cmd, ImGui::GetDrawData(), kW, kH);
    cmd->end_render_pass();
    BufferCreateInfo bi;
    bi.domain = BufferDomain::CachedHost;
    bi.size = VkDeviceSize(kW) * kH * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    BufferHandle buf = dev->create_buffer(bi);
    EXPECT_TRUE(buf);
    cmd->image_barrier(*target_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    cmd->copy_image_to_buffer(*buf, *target_, 0, {0, 0}, {kW, kH});
    // Makes the copy's writes visible to host reads once the fence has signalled.
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    Fence fence;
    dev->submit(cmd, &fence);
    fence->wait();
    dev->next_frame_context();
    const uint8_t* p = static_cast<const uint8_t*>(dev->map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT));
    return std::vector<uint8_t>(p, p + bi.size);
  }

  static Rgb At(const std::vector<uint8_t>& px, int x, int y) {
    // Row-major, 4 bytes per pixel in R, G, B, A order; alpha is ignored.
    const uint8_t* p = &px[(size_t(y) * kW + x) * 4];
    return {p[0], p[1], p[2]};
  }
  static void ExpectNear(Rgb got, Rgb want, int tol) {
    EXPECT_NEAR(got.r, want.r, tol);
    EXPECT_NEAR(got.g, want.g, tol);
    EXPECT_NEAR(got.b, want.b, tol);
  }

  static inline qvntest::Offscreen vk;
  static inline Device* dev = nullptr;
  qvnfont::Set fonts_;
  ImageHandle target_;
  fs::path app_;
  uint32_t errors_ = 0;
};

TEST_F(UiPixels, PanelCentreIsDarkBlue) {
  auto px = Frame([](ImDrawList* l) { qvnui::Panel(l, ImVec2(56, 28), ImVec2(456, 228), 1.0f, 1.0f, false, 0, 15); });
  ExpectNear(At(px, 256, 128), {19, 19, 50}, 8);
  // Outside the panel and its brackets nothing is drawn.
  ExpectNear(At(px, 10, 128), {0, 0, 0}, 0);
}

TEST_F(UiPixels, PromptIconShowsAtTheGlyphCentre) {
  const fs::path icon = app_ / "usr/share/qvn/prompts/xbox/default/south.png";
  fs::create_directories(icon.parent_path());
  // 0xFF0000FF stored little-endian gives bytes FF 00 00 FF: opaque red; the row stride is 8 x 4 =
  // 32.
  std::vector<uint32_t> red(64, 0xFF0000FF);
  ASSERT_TRUE(stbi_write_png(icon.c_str(), 8, 8, 4, red.data(), 32));
  qvncfg::Set("display.prompts", "xbox");
  float w = 0;
  auto px = Frame([&](ImDrawList* l) {
    w = qvnui::RichText(l, fonts_.ui[0], 40, 100, 50, 0xFFFFFFFF, "\xC3\x97", 1.0f);
  });
  // The prompt advances the pen by exactly the size given, 40.
  EXPECT_FLOAT_EQ(w, 40);
  // Pen 100 + 0.5 x 40 = 120 and y 50 + 0.55 x 40 = 72.
  ExpectNear(At(px, 120, 72), {255, 0, 0}, 2);  // centre (pen + 0.5 size, y + 0.55 size)
}

TEST_F(UiPixels, PlayStationCrossIsLightBlue) {
  qvncfg::Set("display.prompts", "playstation");
  auto px = Frame([&](ImDrawList* l) { qvnui::Glyph(l, fonts_.ui[0], 200, 100, 30, 0, false); });
  ExpectNear(At(px, 200, 100), {124, 178, 232}, 12);
  // The disc around it is the dark glyph ground.
  Rgb ground = At(px, 200 + 20, 100);
  EXPECT_LT(ground.r, 40);
  EXPECT_LT(ground.b, 60);
}

// A full menu list of 2048 texts of 20 characters passes 65,536 vertices many times over:
// the last text still shows (the list's vertex offsets are honoured).
TEST_F(UiPixels, TheLastTextOfAFullMenuListShows) {
  // Points the global UI fonts at this test's set before the menu list is drawn.
  for (int i = 0; i < 4; i++) qvnui::g_ui_font[i] = fonts_.ui[i];
  // Zero-initialised and large enough to reach the end of the menu list area.
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuResetForTest();
  qvnui::MenuInit(region.get());
  qvnpeer::MenuList l;
  // The pool holds 32 KiB: the first 2047 texts share their bytes.
  const GpuUiMenuOp first = l.Text(20, 20, "ABCDEFGHIJKLMNOPQRST");
  // Together with `first` and the text added after the loop, this makes 2048 texts; i % 8 varies y
  // over 20..27.
  for (int i = 1; i < 2047; i++) {
    GpuUiMenuOp op = first;
    op.y = 20 + i % 8;
    l.Ops().push_back(op);
  }
  l.Text(20, 300, std::string("\x01\x40\x80\x00", 4) + "MMMMMMMMMMMMMMMM");
  // Stamped with vblank 3, so MenuActive(3) finds the list fresh.
  l.Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 3);
  ASSERT_TRUE(qvnui::MenuActive(3));
  size_t vertices = 0;
  auto px = Frame([&](ImDrawList* list) {
    qvnui::MenuDraw(list, fonts_.ui[0], 0, 0, kW, kH);
    vertices = size_t(list->VtxBuffer.Size);
  });
  // Past four times the 16-bit index range, so any command whose vertex offset is ignored would
  // draw the wrong vertices.
  EXPECT_GT(vertices, 4u * 65536u);
  int green = 0;
  for (int y = 150; y < 200; y++)
    for (int x = 0; x < int(kW); x++) {
      const Rgb c = At(px, x, y);
      // Counts pixels near the green of the last text, scanning rows 150..199.
      green += std::abs(c.r - 128) <= 40 && c.g >= 215 && c.b <= 40;
    }
  EXPECT_GE(green, 10);
  // Clears the menu state so later tests do not see this list.
  qvnui::MenuResetForTest();
}

}  // namespace
