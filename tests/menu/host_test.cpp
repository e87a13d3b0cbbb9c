// The overlay host's frame driver on a lavapipe device without a window: a test clock, a
// fake host, fake rebuilt-UI calls, the settings store on a temporary file.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "draw_text.h"
#include "fonts/fonts.h"
#include "menu/host.h"
#include "overlay/render.h"
#include "overlay/ui_font.h"
#include "platform/sdl/sdl.h"
#include "platform/vk/vulkan.h"

using namespace Vulkan;

namespace {

// What the fake rebuilt UI does and saw.
struct FakeUi {
  bool dialog = false, skip = false, caption = false;
  uint32_t fade = 0;
  uint32_t dialog_colour = IM_COL32(200, 100, 0, 255);
  bool click = false;  // the next pointer exchange reports a click on the settings hint
  int pointer_end_calls = 0;
  bool pointer_end_list = false;
  float pointer_rect[4] = {};
  int caption_calls = 0;
};
FakeUi g_fake;

qvnmenu::UiCalls FakeCalls() {
  qvnmenu::UiCalls c = qvnmenu::RealUiCalls();
  c.dialog_active = [](uint32_t) { return g_fake.dialog; };
  c.battle_active = [](uint32_t) { return false; };
  c.menu_active = [](uint32_t) { return false; };
  c.skip_active = [] { return g_fake.skip; };
  c.caption_active = [] { return g_fake.caption; };
  c.dialog_draw = [](ImDrawList* l, ImFont*, float x, float y, float w, float h, double) {
    l->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), g_fake.dialog_colour);
  };
  c.screen_fade = [](uint32_t) { return g_fake.fade; };
  c.caption_draw = [](ImDrawList* l, ImFont*, float x, float y, float, float) {
    g_fake.caption_calls++;
    l->AddRectFilled(ImVec2(x, y), ImVec2(x + 4, y + 4), IM_COL32_WHITE);
  };
  c.pointer_end = [](ImDrawList* l, float x, float y, float w, float h, bool, bool) {
    g_fake.pointer_end_calls++;
    g_fake.pointer_end_list = l != nullptr;
    g_fake.pointer_rect[0] = x, g_fake.pointer_rect[1] = y, g_fake.pointer_rect[2] = w, g_fake.pointer_rect[3] = h;
    const bool click = g_fake.click;
    g_fake.click = false;
    return click;
  };
  return c;
}

double g_clock = 100.0;
double Clock() { return g_clock; }
int g_applies = 0;

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ctx) return;
    ASSERT_TRUE(Context::init_loader(nullptr, false));
    ctx = new Context(1);
    ASSERT_TRUE(ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev = new Device;
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
  }
  static void TearDownTestSuite() {
    qvnmenu::ResetForTest();
    qvnmenu::RenderInit(nullptr);
    delete dev;
    delete ctx;
    dev = nullptr;  // a suite derived from this one opens its own
    ctx = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    std::string tmpl = std::filesystem::temp_directory_path() / "qvnmenu-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    qvncfg::ResetForTest(dir + "/settings.ini");
    qvncfg::Set("display.ui", "rebuilt");
    qvncfg::SaveNow();
    g_fake = FakeUi();
    g_clock = 100.0;
    g_applies = 0;
    shared.assign(64, 0);
    qvnmenu::ResetForTest();
    qvnmenu::SetClockForTest(Clock);
    qvnmenu::Host host;
    host.apply = [] { g_applies++; };
    qvnmenu::Init(dev, nullptr, shared.data(), host);
    qvnmenu::SetUiCallsForTest(FakeCalls());
  }
  void TearDown() override {
    qvnmenu::ResetForTest();
    qvncfg::ResetForTest();
    std::filesystem::remove_all(dir);
  }

  // Headless stats: a self-timed display of w x h with the picture filling it.
  static qvnmenu::Stats Stats(uint32_t w, uint32_t h) {
    qvnmenu::Stats st;
    st.win_w = w;
    st.win_h = h;
    st.rect[0] = 0;
    st.rect[1] = 0;
    st.rect[2] = float(w);
    st.rect[3] = float(h);
    return st;
  }
  // One frame after step seconds; headless, each frame counts as a present.
  void Frame(uint32_t w = 640, uint32_t h = 480, double step = 1.0 / 60) {
    g_clock += step;
    qvnmenu::Stats st = Stats(w, h);
    st.presents = vsync;
    qvnmenu::Frame(vsync++, st);
  }
  void SetRequest(uint32_t v) { std::memcpy(&shared[qvnmenu::kOpenRequestOffset], &v, 4); }

  static inline Context* ctx = nullptr;
  static inline Device* dev = nullptr;
  std::string dir;
  std::vector<uint8_t> shared;
  uint32_t vsync = 1;
};

TEST_F(HostTest, FontsAreBuiltByTheFirstFrameAtTheDisplaysScale) {
  EXPECT_EQ(nullptr, qvnui::g_ui_font[0]);
  EXPECT_EQ(nullptr, qvnmenu::g_head);
  g_fake.skip = true;  // something to show, so frames run
  struct Case {
    uint32_t h;
    float body, head, small, ui;
  } cases[] = {{540, 15, 24, 11, 24}, {2160, 54, 88, 40, 96}, {540, 15, 24, 11, 24},
               // Below 600 pixels s stays put while the UI size follows the height.
               {590, 15, 24, 11, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    Frame(c.h * 16 / 9, c.h);
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_EQ(7, io.Fonts->Fonts.Size);
    EXPECT_EQ(c.body, io.Fonts->Fonts[0]->FontSize);
    EXPECT_EQ(c.body, ImGui::GetDrawData() ? ImGui::GetFontSize() : 0);
    EXPECT_EQ(c.head, qvnmenu::g_head->FontSize);
    EXPECT_EQ(c.small, qvnmenu::g_small->FontSize);
    for (ImFont* f : qvnui::g_ui_font) {
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(c.ui, f->FontSize);
    }
    EXPECT_FLOAT_EQ(1.0f, io.FontGlobalScale);
    EXPECT_FLOAT_EQ(std::floor(std::max(600.0f, float(c.h)) / 1080.0f * 12.0f), ImGui::GetStyle().FramePadding.x);
  }
}

TEST_F(HostTest, FrameTimesLeaveOutPausesAndWrap) {
  Frame();  // the first frame has no gap
  EXPECT_TRUE(qvnmenu::g_ft.empty());
  Frame(640, 480, 0.010);
  Frame(640, 480, 2.0);  // a pause: no frame time...
  Frame(640, 480, 0.020);
  ASSERT_EQ(2u, qvnmenu::g_ft.size());
  EXPECT_NEAR(10.0f, qvnmenu::g_ft[0], 0.01);
  EXPECT_NEAR(20.0f, qvnmenu::g_ft[1], 0.01);
  // ...but it counts for the FPS: 4 frames over 2.03 s (the first average starts at 0).
  g_clock = 1000.0;
  qvnmenu::ResetForTest();
  qvnmenu::SetClockForTest(Clock);
  qvnmenu::Init(dev, nullptr, nullptr, qvnmenu::Host());
  qvnmenu::SetUiCallsForTest(FakeCalls());
  Frame(640, 480, 0);       // starts the average at 1000.0
  Frame(640, 480, 0.1);
  Frame(640, 480, 2.5);     // pause
  EXPECT_NEAR(2 / 2.6, qvnmenu::g_fps_shown, 1e-3);  // two frames over 2.6 s since the start
  EXPECT_EQ(1u, qvnmenu::g_ft.size());

  for (int i = 0; i < 2048 + 5; i++) Frame(640, 480, 0.001 * (1 + i % 7));
  EXPECT_EQ(2048u, qvnmenu::g_ft.size());
  EXPECT_EQ((1 + 2048 + 5) % 2048, qvnmenu::g_ft_pos);
  // The newest value went to the slot before the write position.
  EXPECT_NEAR(1.0f * (1 + (2048 + 4) % 7), qvnmenu::g_ft[(qvnmenu::g_ft_pos + 2047) % 2048], 0.01);
}

// The FPS shows pictures presented a second, the vblanks a second beside it: a window that
// presents every third of 60 vblanks a second shows 20 pictures a second.
TEST_F(HostTest, FpsCountsPicturesPresentedBesideTheVblanks) {
  uint64_t presents = 0;
  for (int i = 0; i < 240; i++) {
    g_clock += 1.0 / 60;
    if (i % 3 == 0) presents++;
    qvnmenu::Stats st = Stats(640, 480);
    st.presents = presents;
    qvnmenu::Frame(vsync++, st);
  }
  EXPECT_NEAR(20.0, qvnmenu::g_fps_shown, 1.5);
  EXPECT_NEAR(60.0, qvnmenu::g_vps_shown, 2.5);
}

TEST_F(HostTest, SettingsChangeCallsApplyOnce) {
  Frame();
  EXPECT_EQ(0, g_applies);
  qvncfg::Set("display.aspect", "16:9");
  Frame();
  EXPECT_EQ(1, g_applies);
  Frame();
  Frame();
  EXPECT_EQ(1, g_applies);
}

TEST_F(HostTest, GameOpenRequestOpensOnlyOnAChangeWhileClosed) {
  SetRequest(7);
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());  // the first value is only remembered
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
  SetRequest(8);
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
  SetRequest(9);  // while open: remembered, nothing else
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
  qvnmenu::SetOpen(false);
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
  SetRequest(10);
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
}

TEST_F(HostTest, IdleFramesBuildNoImGuiFrame) {
  Frame(640, 480);
  EXPECT_EQ(0u, qvnmenu::ImGuiFramesForTest());
  EXPECT_FALSE(qvnmenu::Visible());
  EXPECT_EQ(1, g_fake.pointer_end_calls);  // the pointer exchange still runs, without a list
  EXPECT_FALSE(g_fake.pointer_end_list);
  EXPECT_FLOAT_EQ(640.0f, g_fake.pointer_rect[2]);

  g_fake.skip = true;
  Frame(0, 0);  // a display of no size stops before the frame
  EXPECT_EQ(0u, qvnmenu::ImGuiFramesForTest());
  EXPECT_FALSE(qvnmenu::Visible());
  Frame(640, 480);
  EXPECT_EQ(1u, qvnmenu::ImGuiFramesForTest());
  EXPECT_TRUE(qvnmenu::Visible());  // the caption's vertices
  EXPECT_TRUE(g_fake.pointer_end_list);
  g_fake.skip = false;
  Frame(640, 480);
  EXPECT_EQ(1u, qvnmenu::ImGuiFramesForTest());
  EXPECT_FALSE(qvnmenu::Visible());
  // A caption with nothing else on screen still gets its frame.
  g_fake.caption = true;
  const int calls = g_fake.caption_calls;
  Frame(640, 480);
  EXPECT_EQ(2u, qvnmenu::ImGuiFramesForTest());
  EXPECT_EQ(calls + 1, g_fake.caption_calls);
  EXPECT_TRUE(qvnmenu::Visible());
}

// The rebuilt UI's layers, not the caption drawn after them, are tinted by the fade.
TEST_F(HostTest, ScreenFadeTintsTheLayersOnly) {
  struct Case {
    uint32_t fade, colour;
    int r, g, b;
  } cases[] = {
      {IM_COL32(0, 0, 0, 64), IM_COL32(200, 100, 0, 255), 100, 50, 0},
      {IM_COL32(0, 0, 0, 0), IM_COL32(200, 100, 0, 255), 200, 100, 0},
      {IM_COL32(10, 20, 30, 128), IM_COL32(200, 100, 0, 255), 10, 20, 30},
      {IM_COL32(10, 20, 30, 200), IM_COL32(200, 100, 0, 90), 10, 20, 30},
  };
  g_fake.dialog = true;
  for (const Case& c : cases) {
    g_fake.fade = c.fade;
    g_fake.dialog_colour = c.colour;
    Frame(640, 480);
    const ImDrawData* dd = ImGui::GetDrawData();
    ASSERT_TRUE(dd && dd->CmdListsCount >= 1);
    const ImDrawList* bg = dd->CmdLists[0];
    ASSERT_GE(bg->VtxBuffer.Size, 8);
    const int caption = bg->VtxBuffer.Size - 4;  // the caption's rectangle comes last
    for (int i = 0; i < bg->VtxBuffer.Size; i++) {
      const ImU32 col = bg->VtxBuffer[i].col;
      if (i >= caption) {
        EXPECT_EQ(IM_COL32_WHITE, col) << i;
        continue;
      }
      EXPECT_EQ(c.r, int(col & 0xFF)) << i;
      EXPECT_EQ(c.g, int((col >> 8) & 0xFF)) << i;
      EXPECT_EQ(c.b, int((col >> 16) & 0xFF)) << i;
      EXPECT_EQ(c.colour >> 24, col >> 24) << i;  // alpha kept
    }
  }
}

TEST_F(HostTest, ClosingSavesADirtyStoreAtOnce) {
  qvnmenu::SetOpen(true);
  EXPECT_TRUE(qvnmenu::IsOpen());
  qvncfg::Set("display.aspect", "stretch");
  qvnmenu::SetOpen(false);
  std::ifstream f(dir + "/settings.ini");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("aspect = stretch")) << text.str();
}

// The ways of opening the menu from a frame or between frames, each opening it twice: the
// first open of the run and a later one.
class HostOpeners : public HostTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Opens the menu the case's way and runs the frame it opened in.
  void Open() {
    const std::string how = GetParam();
    if (how == "F1") {  // between frames, from the event pump
      qvnsdl::Event e;
      e.type = qvnsdl::EventType::KeyDown;
      e.key.scancode = qvnsdl::kScancodeF1;
      e.key.down = true;
      ASSERT_TRUE(qvnmenu::Event(e));
      Frame();
    } else if (how == "request") {  // the game's word, read inside the frame
      SetRequest(++request_);
      Frame();
    } else if (how == "click") {  // a click on the settings hint in a frame that draws
      g_fake.skip = true;          // (the skip panel is drawn in every display mode)
      g_fake.click = true;
      Frame();
    }
    ASSERT_TRUE(qvnmenu::IsOpen()) << how;
  }
  // Right held for one frame and released.
  void Right() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kScanRight] = true;
    Frame();
    io.KeysDown[kScanRight] = false;
    Frame();
  }
  static constexpr int kScanRight = 79;
  uint32_t request_ = 0;
};

// The first row of the page the menu opens on (the DISPLAY page's preset) has the focus
// once the menu shows, whichever way it opened: the first Right press steps the preset
// (from "Custom", as the rebuilt UI makes it, to "Original", then on to "Original + CRT").
TEST_P(HostOpeners, OpenFocusesThePagesFirstRow) {
  Frame();  // the game's first request word is only remembered
  ASSERT_EQ(qvncfg::Get("display.ui"), "rebuilt");
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_LT(qvnmenu::g_fade, 0.2f);  // fading in from nothing
  Frame();  // the frame after an open starts from released keys
  Right();
  EXPECT_EQ(qvncfg::Get("display.ui"), "original");
  EXPECT_EQ(qvncfg::Get("display.crt"), "off");

  qvnmenu::SetOpen(false);
  for (int i = 0; i < 30; i++) Frame();  // the fade of the last open long over
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_LT(qvnmenu::g_fade, 0.2f) << "not from where the last open left it";
  Frame();
  Right();
  EXPECT_EQ(qvncfg::Get("display.crt"), "consumer");
}

INSTANTIATE_TEST_SUITE_P(Ways, HostOpeners, ::testing::Values("F1", "request", "click"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(HostNoRenderer, LogsAndStaysInactive) {
  qvncfg::ResetForTest();
  qvnmenu::ResetForTest();
  std::vector<uint8_t> shared(64, 0);
  testing::internal::CaptureStderr();
  qvnmenu::Init(nullptr, nullptr, shared.data(), qvnmenu::Host());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("[qvn-gpu] menu: renderer set-up failed; the menu stays closed\n")) << log;
  EXPECT_NE(std::string::npos, log.find("[qvn-gpu] menu: ready: F1 / Esc or Back+Start opens, F10 overlay (off); "
                                        "settings ")) << log;
  qvnmenu::Stats st;
  st.win_w = 640;
  st.win_h = 480;
  for (uint32_t n = 1; n < 4; n++) {
    shared[qvnmenu::kOpenRequestOffset] = uint8_t(n);  // the game asks, nobody answers
    qvnmenu::Frame(n, st);
  }
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_FALSE(qvnmenu::Visible());
  EXPECT_TRUE(qvnmenu::g_ft.empty());
  qvnmenu::ResetForTest();
}

TEST_F(HostTest, StartValuesOfRestartKeysAndTheMemoryCardFolder) {
  // Every key that does not apply live, with its value at start.
  size_t rows = 0;
  for (int i = 0; qvncfg::At(i); i++) rows += !qvncfg::At(i)->live;
  ASSERT_EQ(rows, qvnmenu::g_boot_values.size());
  ASSERT_GT(rows, 0u);
  for (const auto& [key, value] : qvnmenu::g_boot_values) {
    ASSERT_NE(nullptr, qvncfg::Find(key.c_str()));
    EXPECT_FALSE(qvncfg::Find(key.c_str())->live) << key;
    EXPECT_EQ(qvncfg::Get(key.c_str()), value) << key;
  }
  const char* home = std::getenv("HOME");
  EXPECT_EQ(home && *home ? std::string(home) + "/.local/share/qvn/mc0" : std::string(), qvnmenu::g_mc_dir);
}

// What the frame built reaches the target through Draw.
TEST_F(HostTest, DrawRecordsTheFrameIntoTheTarget) {
  g_fake.dialog = true;
  g_fake.dialog_colour = IM_COL32(0, 255, 0, 255);
  Frame(64, 32);
  ASSERT_TRUE(qvnmenu::Visible());
  ImageHandle rt = dev->create_image(ImageCreateInfo::render_target(64, 32, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(rt);
  BufferCreateInfo bi;
  bi.domain = BufferDomain::CachedHost;
  bi.size = 64 * 32 * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  BufferHandle buf = dev->create_buffer(bi);
  CommandBufferHandle cmd = dev->request_command_buffer();
  cmd->image_barrier(*rt, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  RenderPassInfo rp;
  rp.color_attachments[0] = rt.get();
  rp.num_color_attachments = 1;
  rp.clear_attachments = 1;
  rp.store_attachments = 1;
  cmd->begin_render_pass(rp);
  qvnmenu::Draw(*cmd, 64, 32);
  cmd->end_render_pass();
  cmd->image_barrier(*rt, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  cmd->copy_image_to_buffer(*buf, *rt, 0, {0, 0}, {64, 32});
  cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Fence fence;
  dev->submit(cmd, &fence);
  fence->wait();
  const uint8_t* px = static_cast<const uint8_t*>(dev->map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT));
  const uint8_t* mid = px + (16 * 64 + 32) * 4;  // inside the dialog's rectangle, away from the caption
  EXPECT_EQ(0, mid[0]);
  EXPECT_EQ(255, mid[1]);
  EXPECT_EQ(0, mid[2]);
  dev->wait_idle();
}

TEST_F(HostTest, PanelBracketsReachPastThePanel) {
  g_fake.skip = true;
  Frame(1920, 1080);  // s = 1
  ImGui::NewFrame();
  ImDrawList* l = ImGui::GetForegroundDrawList();
  const int first = l->VtxBuffer.Size;
  qvnmenu::Panel(l, ImVec2(100, 100), ImVec2(300, 200), 1.0f, 1.0f, true);
  ImVec2 lo(1e9, 1e9), hi(-1e9, -1e9);
  for (int i = first; i < l->VtxBuffer.Size; i++) {
    lo = ImVec2(std::min(lo.x, l->VtxBuffer[i].pos.x), std::min(lo.y, l->VtxBuffer[i].pos.y));
    hi = ImVec2(std::max(hi.x, l->VtxBuffer[i].pos.x), std::max(hi.y, l->VtxBuffer[i].pos.y));
  }
  // Brackets around min - 4s .. max + 4s, 2s thick (plus ImGui's half-pixel offset and anti-aliasing fringe).
  EXPECT_NEAR(95.0f, lo.x, 2.0f);
  EXPECT_NEAR(95.0f, lo.y, 2.0f);
  EXPECT_NEAR(305.0f, hi.x, 2.0f);
  EXPECT_NEAR(205.0f, hi.y, 2.0f);
  ImGui::Render();
}

// The settings window at the sizes a window can have (the 1x window, the window minimum, a
// narrow tall one, a common one): its title, every tab label, the footer's buttons and the
// key hint (in its parts, wrapped or not) are drawn whole inside the display and inside
// the clip rectangle they were drawn with, none over another, every text at least 9 pixels.
TEST_F(HostTest, MenuFitsEveryWindowSize) {
  const char* tabs[] = {"DISPLAY", "RENDERER", "GAME", "CONTROLS", "INFO", "DEBUG"};
  const char* others[] = {"QUORVANE BOOK ONE", "SYSTEM CONFIGURATION", "CONTINUE", "RESTART NOW", "QUIT GAME",
                          "LB / RB  Q / E  tabs", "A / Enter  change", "B / Esc  close"};
  struct Case {
    uint32_t w, h;
  } cases[] = {{512, 448}, {320, 240}, {320, 900}, {1280, 720}};
  qvnmenu::SetOpen(true);
  for (const Case& c : cases) {
    for (int tab = 0; tab < 6; tab++) {
      SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", tab " << tab);
      qvnmenu::g_tab_req = tab;
      for (int i = 0; i < 12; i++) Frame(c.w, c.h);  // faded in and settled
      ASSERT_EQ(tab, qvnmenu::g_tab);
      EXPECT_GE(qvnmenu::g_small->FontSize, 9);
      EXPECT_GE(ImGui::GetFont()->FontSize, 9);
      const ImVec4 display(0, 0, float(c.w), float(c.h));
      std::vector<std::pair<std::string, ImVec4>> boxes;
      auto check = [&](const char* text, bool required) {
        const std::vector<qvntest::PlacedText> found = qvntest::FindText(text);
        if (required) {
          EXPECT_FALSE(found.empty()) << text << " not drawn whole";
        }
        for (const qvntest::PlacedText& t : found) {
          EXPECT_TRUE(qvntest::Inside(t.box, display)) << text << " runs off the window";
          EXPECT_TRUE(qvntest::Inside(t.box, t.clip)) << text << " is cut by its clip rectangle";
        }
        if (!found.empty()) boxes.emplace_back(text, found.front().box);
      };
      for (const char* t : tabs) check(t, true);
      // The screen's name may give way to the title on a narrow window, but only at 320.
      for (const char* t : others) check(t, std::strcmp(t, "SYSTEM CONFIGURATION") != 0 || c.w > 320);
      for (size_t a = 0; a < boxes.size(); a++)
        for (size_t b = a + 1; b < boxes.size(); b++) {
          if (boxes[a].first.find(boxes[b].first) != std::string::npos ||
              boxes[b].first.find(boxes[a].first) != std::string::npos)
            continue;  // GAME is found in QUIT GAME too
          EXPECT_FALSE(qvntest::Overlap(boxes[a].second, boxes[b].second))
              << boxes[a].first << " runs into " << boxes[b].first;
        }
    }
  }
}

}  // namespace
