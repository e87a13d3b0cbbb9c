// The overlay renderer on a real (CPU) Vulkan device with the validation layer on: real
// ImGui draw data recorded into a 256 x 128 target cleared to blue, read back.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "offscreen.h"
#include "overlay/render.h"
#include "platform/vk/vulkan.h"

using namespace Vulkan;

namespace {

constexpr uint32_t kW = 256, kH = 128;

struct Rgba {
  int r, g, b, a;
};

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, true)) << "no device, or VK_LAYER_KHRONOS_validation is not installed";
    dev = vk.dev;
  }
  static void TearDownTestSuite() {
    qvnmenu::RenderInit(nullptr);  // releases the images before the device goes
    qvntest::CloseOffscreen(vk);
    dev = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    errors = Context::validation_error_count();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kW, kH);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
    target = dev->create_image(ImageCreateInfo::render_target(kW, kH, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(target);
  }
  void TearDown() override {
    qvnmenu::RenderFailBlocksForTest(false);
    ImGui::DestroyContext();
    dev->wait_idle();
    EXPECT_EQ(Context::validation_error_count(), errors) << "the validation layer reported errors";
  }

  // The renderer keeps its images and its id counter across RenderInit on one device:
  // each case starts from a renderer that holds no images (a null device drops them).
  static void InitBare() {
    qvnmenu::RenderInit(nullptr);
    ASSERT_TRUE(qvnmenu::RenderInit(dev));
  }
  static void Init() {
    InitBare();
    qvnmenu::RenderFonts();
  }

  // One ImGui frame built by `build`, recorded into the target after clearing it to blue
  // (unless `clear` is false), and read back.
  std::vector<uint8_t> Frame(const std::function<void()>& build, bool clear = true) {
    ImGui::NewFrame();
    build();
    ImGui::Render();
    return Record(ImGui::GetDrawData(), clear);
  }

  std::vector<uint8_t> Record(const ImDrawData* data, bool clear = true) {
    CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->image_barrier(*target, clear ? VK_IMAGE_LAYOUT_UNDEFINED : target->get_layout(),
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = target.get();
    rp.num_color_attachments = 1;
    rp.store_attachments = 1;
    if (clear) {
      rp.clear_attachments = 1;
      rp.clear_color[0].float32[2] = 1.0f;
      rp.clear_color[0].float32[3] = 1.0f;
    } else {
      rp.load_attachments = 1;
    }
    cmd->begin_render_pass(rp);
    qvnmenu::RenderDraw(*cmd, data, kW, kH);
    cmd->end_render_pass();

    BufferCreateInfo bi;
    bi.domain = BufferDomain::CachedHost;
    bi.size = VkDeviceSize(kW) * kH * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    BufferHandle buf = dev->create_buffer(bi);
    EXPECT_TRUE(buf);
    cmd->image_barrier(*target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    cmd->copy_image_to_buffer(*buf, *target, 0, {0, 0}, {kW, kH});
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    Fence fence;
    dev->submit(cmd, &fence);
    fence->wait();
    dev->next_frame_context();
    const uint8_t* p = static_cast<const uint8_t*>(dev->map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT));
    return std::vector<uint8_t>(p, p + bi.size);
  }

  static Rgba At(const std::vector<uint8_t>& px, int x, int y) {
    const uint8_t* p = &px[(size_t(y) * kW + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  static bool Near(Rgba a, Rgba b, int tol = 1) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
  }
  // Number of pixels that are not the clear colour.
  static int Touched(const std::vector<uint8_t>& px) {
    int n = 0;
    for (size_t i = 0; i < px.size(); i += 4) n += !(px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 255);
    return n;
  }

  static ImDrawList* Bg() { return ImGui::GetBackgroundDrawList(); }
  static ImDrawList* Fg() { return ImGui::GetForegroundDrawList(); }

  static inline qvntest::Offscreen vk;
  static inline Device* dev = nullptr;
  ImageHandle target;
  uint32_t errors = 0;
};

constexpr ImU32 kRedHalf = IM_COL32(255, 0, 0, 128);

#define EXPECT_PIXEL(px, x, y, R, G, B)                                                        \
  do {                                                                                         \
    const Rgba got_ = At(px, x, y);                                                            \
    EXPECT_TRUE(Near(got_, Rgba{R, G, B, 0})) << "at " << (x) << "," << (y) << ": " << got_.r  \
                                               << "," << got_.g << "," << got_.b;              \
  } while (0)

TEST_F(RenderTest, BlendsNormallyAndAdditivelyByMarker) {
  Init();
  auto px = Frame([] { Bg()->AddRectFilled(ImVec2(10, 10), ImVec2(50, 50), kRedHalf); });
  EXPECT_PIXEL(px, 30, 30, 128, 0, 127);
  EXPECT_PIXEL(px, 100, 30, 0, 0, 255);

  px = Frame([] {
    qvnmenu::BlendAdd(Bg());
    Bg()->AddRectFilled(ImVec2(10, 10), ImVec2(50, 50), kRedHalf);
    qvnmenu::BlendAlpha(Bg());
    Bg()->AddRectFilled(ImVec2(60, 10), ImVec2(100, 50), kRedHalf);
  });
  EXPECT_PIXEL(px, 30, 30, 128, 0, 255);
  EXPECT_PIXEL(px, 80, 30, 128, 0, 127);

  // Additive blending set at the end of one list holds in the next list; a new recording
  // starts normal again. The reset marker changes nothing.
  px = Frame([] {
    Bg()->AddRectFilled(ImVec2(200, 100), ImVec2(210, 110), kRedHalf);
    qvnmenu::BlendAdd(Bg());
    Fg()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    Fg()->AddRectFilled(ImVec2(10, 10), ImVec2(50, 50), kRedHalf);
  });
  ASSERT_EQ(2, ImGui::GetDrawData()->CmdListsCount);
  EXPECT_PIXEL(px, 30, 30, 128, 0, 255);
  px = Frame([] { Fg()->AddRectFilled(ImVec2(10, 10), ImVec2(50, 50), kRedHalf); });
  EXPECT_PIXEL(px, 30, 30, 128, 0, 127);
}

TEST_F(RenderTest, ClipRectanglesAreClampedOrSkipped) {
  Init();
  struct Case {
    const char* name;
    ImVec2 min, max;
    int touched;
  } cases[] = {
      {"past the target", ImVec2(-40, -30), ImVec2(kW + 70, kH + 50), int(kW * kH)},
      {"inside", ImVec2(16, 8), ImVec2(48, 40), 32 * 32},
      {"outside", ImVec2(kW + 10, 0), ImVec2(kW + 90, 40), 0},
      {"below", ImVec2(0, kH), ImVec2(kW, kH + 40), 0},
      {"zero width after clamping", ImVec2(-30, 0), ImVec2(0, 60), 0},
      {"inverted", ImVec2(50, 50), ImVec2(40, 60), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = Frame([&] {
      Bg()->PushClipRect(c.min, c.max, false);
      Bg()->AddRectFilled(ImVec2(-100, -100), ImVec2(kW + 100, kH + 100), IM_COL32(255, 255, 0, 255));
      Bg()->PopClipRect();
    });
    EXPECT_EQ(c.touched, Touched(px));
  }
}

TEST_F(RenderTest, TextureIdsResolveToTheirImagesOrTheFontAtlas) {
  Init();
  const uint32_t red = 0xFF0000FFu, green = 0xFF00FF00u;
  // Ids are handed out in increasing order and never reused, so an earlier case may have
  // spent some: a is the first one this case gets (2 in a fresh process).
  const uint64_t a = qvnmenu::RenderTexture(0, &red, 1, 1);
  EXPECT_GE(a, 2u);
  EXPECT_EQ(a + 1, qvnmenu::RenderTexture(0, &red, 1, 1));
  EXPECT_EQ(a, qvnmenu::RenderTexture(a, &green, 1, 1));  // replaces image a
  EXPECT_EQ(0u, qvnmenu::RenderTexture(0, &green, 0, 1));
  EXPECT_EQ(0u, qvnmenu::RenderTexture(0, &green, 1, 0));
  EXPECT_EQ(a + 2, qvnmenu::RenderTexture(0, &green, 1, 1));
  EXPECT_EQ(a + 1, qvnmenu::RenderTexture(a + 1, &green, 1, 1));

  auto rect = [](ImDrawList* l, uintptr_t id, float x) {
    l->PushTextureID(reinterpret_cast<ImTextureID>(id));
    l->AddRectFilled(ImVec2(x, 10), ImVec2(x + 20, 30), IM_COL32_WHITE);
    l->PopTextureID();
  };
  auto px = Frame([&] {
    rect(Bg(), uintptr_t(a + 1), 10);
    rect(Bg(), 0, 40);
    rect(Bg(), uintptr_t(a + 3), 70);  // never registered
    rect(Bg(), uintptr_t(a), 100);
    rect(Bg(), 1, 130);
  });
  EXPECT_PIXEL(px, 20, 20, 0, 255, 0);
  EXPECT_PIXEL(px, 50, 20, 255, 255, 255);
  EXPECT_PIXEL(px, 80, 20, 255, 255, 255);
  EXPECT_PIXEL(px, 110, 20, 0, 255, 0);
  EXPECT_PIXEL(px, 140, 20, 255, 255, 255);
}

// A recording that ended with an image bound must not make the next recording, whose list
// opens with a marker, skip binding that image and sample the atlas.
TEST_F(RenderTest, BoundImageDoesNotOutliveItsRecording) {
  Init();
  const uint32_t green = 0xFF00FF00u;
  const uint64_t id = qvnmenu::RenderTexture(0, &green, 1, 1);
  ASSERT_GE(id, 2u);
  auto rect = [id](ImDrawList* l) {
    l->PushTextureID(reinterpret_cast<ImTextureID>(uintptr_t(id)));
    l->AddRectFilled(ImVec2(10, 10), ImVec2(30, 30), IM_COL32_WHITE);
    l->PopTextureID();
  };
  auto px = Frame([&] { rect(Bg()); });
  EXPECT_PIXEL(px, 20, 20, 0, 255, 0);
  px = Frame([&] {
    qvnmenu::BlendAlpha(Bg());
    rect(Bg());
  });
  EXPECT_PIXEL(px, 20, 20, 0, 255, 0);
}

// Layers over layers (fills, a gradient, lines, an outline, a circle) drawn once into an
// image and back as one premultiplied quad look as the list drawn itself; the quad's
// alpha scales the whole picture; an image keeps its id when drawn again, at any size.
TEST_F(RenderTest, ALayerDrawnBackLooksAsItsListDrawnItself) {
  Init();
  auto shapes = [](ImDrawList* l) {
    l->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32(22, 5, 4, 120));
    l->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32(30, 30, 90, 60), IM_COL32(30, 30, 90, 60),
                               IM_COL32(0, 0, 10, 90), IM_COL32(0, 0, 10, 90));
    for (float y = 0; y < kH; y += 4) l->AddLine(ImVec2(0, y), ImVec2(kW, y), IM_COL32(0, 0, 0, 28), 1);
    for (float x = 7; x < kW; x += 24) l->AddLine(ImVec2(x, 0), ImVec2(x, kH), IM_COL32(110, 130, 220, 22), 1);
    l->AddRectFilled(ImVec2(40, 20), ImVec2(200, 100), IM_COL32(26, 25, 66, 232));
    l->AddRect(ImVec2(40, 20), ImVec2(200, 100), IM_COL32(150, 180, 235, 150), 0, 0, 1);
    l->AddCircleFilled(ImVec2(60, 90), 30, IM_COL32(250, 200, 40, 100));
  };
  uint64_t id = 0;
  auto layer = [&](ImVec2 size) {
    ImDrawList l(ImGui::GetDrawListSharedData());
    l._ResetForNewFrame();
    l.PushTextureID(ImGui::GetIO().Fonts->TexID);
    l.PushClipRect(ImVec2(0, 0), size);
    shapes(&l);
    return qvnmenu::RenderLayer(id, l, size, ImVec2(1, 1));
  };
  auto back = [&](int alpha, ImVec2 size = ImVec2(kW, kH)) {
    qvnmenu::BlendPremultiplied(Bg());
    Bg()->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(id)), ImVec2(0, 0), size, ImVec2(0, 0), ImVec2(1, 1),
                   IM_COL32(alpha, alpha, alpha, alpha));
    qvnmenu::BlendAlpha(Bg());
    Bg()->AddRectFilled(ImVec2(220, 110), ImVec2(240, 120), kRedHalf);  // normal blending again
  };

  const auto direct = Frame([&] {
    shapes(Bg());
    Bg()->AddRectFilled(ImVec2(220, 110), ImVec2(240, 120), kRedHalf);
  });
  const auto drawn = Frame([&] {
    id = layer(ImVec2(kW, kH));
    ASSERT_GE(id, 2u);
    back(255);
  });
  auto worst = [&](const std::vector<uint8_t>& px, int w, int h) {
    int n = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Rgba a = At(direct, x, y), b = At(px, x, y);
        n = std::max({n, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      }
    }
    return n;
  };
  EXPECT_LE(worst(drawn, kW, kH), 2);
  EXPECT_PIXEL(drawn, 230, 115, At(direct, 230, 115).r, At(direct, 230, 115).g, At(direct, 230, 115).b);

  // Half the quad's alpha: halfway between the picture below and the layer over it.
  const auto half = Frame([&] {
    EXPECT_EQ(id, layer(ImVec2(kW, kH)));
    back(128);
  });
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {120, 60}, {60, 90}, {250, 5}}) {
    const Rgba d = At(direct, x, y), h = At(half, x, y);
    EXPECT_NEAR(h.r, d.r / 2, 2) << x << "," << y;
    EXPECT_NEAR(h.g, d.g / 2, 2) << x << "," << y;
    EXPECT_NEAR(h.b, (d.b + 255) / 2, 2) << x << "," << y;
  }
  // Another size: the same id, an image of that size.
  const auto small = Frame([&] {
    EXPECT_EQ(id, layer(ImVec2(kW / 2, kH / 2)));
    back(255, ImVec2(kW / 2, kH / 2));
  });
  EXPECT_LE(worst(small, kW / 2, kH / 2), 2);
}

TEST_F(RenderTest, OtherCallbacksAreCalledWithTheirListAndCommand) {
  Init();
  static int calls;
  static const ImDrawList* seen;
  calls = 0;
  auto cb = [](const ImDrawList* list, const ImDrawCmd* cmd) {
    calls += cmd->UserCallbackData == &calls;
    seen = list;
  };
  auto px = Frame([&] {
    Bg()->AddRectFilled(ImVec2(10, 10), ImVec2(30, 30), IM_COL32(255, 0, 0, 255));
    Bg()->AddCallback(cb, &calls);
  });
  EXPECT_EQ(1, calls);
  EXPECT_EQ(Bg(), seen);
  EXPECT_PIXEL(px, 20, 20, 255, 0, 0);
}

// Over 65,536 vertices in one list: 16-bit indices with vertex offsets draw it whole.
TEST_F(RenderTest, ListOverSixteenBitsOfVerticesDrawsWhole) {
  Init();
  auto px = Frame([] {
    for (uint32_t y = 0; y < kH; y++)
      for (uint32_t x = 0; x < kW; x++)
        Bg()->AddRectFilled(ImVec2(float(x), float(y)), ImVec2(float(x + 1), float(y + 1)),
                            IM_COL32(255, 0, 0, 255));
  });
  ASSERT_GT(ImGui::GetDrawData()->TotalVtxCount, 65536);
  int red = 0;
  for (uint32_t y = 0; y < kH; y++)
    for (uint32_t x = 0; x < kW; x++) red += Near(At(px, x, y), Rgba{255, 0, 0, 0}, 0);
  EXPECT_EQ(int(kW * kH), red);
}

TEST_F(RenderTest, NothingIsRecordedWithoutVerticesFontOrMemory) {
  // No font image yet.
  InitBare();
  auto px = Frame([] { Bg()->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32_WHITE); });
  EXPECT_EQ(0, Touched(px));

  qvnmenu::RenderFonts();
  // Draw data holding a list but no vertices.
  ImDrawList empty(ImGui::GetDrawListSharedData());
  empty._ResetForNewFrame();
  ImDrawList* lists[] = {&empty};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.DisplaySize = ImVec2(kW, kH);
  data.FramebufferScale = ImVec2(1, 1);
  EXPECT_EQ(0, Touched(Record(&data)));
  EXPECT_EQ(0, Touched(Record(nullptr)));

  // The per-frame blocks cannot be had: nothing is drawn, the process goes on.
  qvnmenu::RenderFailBlocksForTest(true);
  px = Frame([] { Bg()->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32_WHITE); });
  EXPECT_EQ(0, Touched(px));
  qvnmenu::RenderFailBlocksForTest(false);
  px = Frame([] { Bg()->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32_WHITE); });
  EXPECT_EQ(int(kW * kH), Touched(px));
}

TEST(RenderNoDevice, TexturesNeedADevice) {
  const uint32_t px = 0xFFFFFFFFu;
  EXPECT_FALSE(qvnmenu::RenderInit(nullptr));
  EXPECT_EQ(0u, qvnmenu::RenderTexture(0, &px, 1, 1));
}

}  // namespace
