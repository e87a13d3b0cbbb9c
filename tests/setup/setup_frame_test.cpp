// The setup screen's frames through the overlay host, headless on lavapipe (1280 x 720):
// its texts, Enter on CHOOSE with a fake zenity, the buttons' looks (draw data and the
// picture drawn offscreen), Enter on CONTINUE saving [game] iso.
#include <gtest/gtest.h>
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "menu/setup.h"
#include "offscreen.h"
#include "overlay/render.h"
#include "platform/sdl/sdl.h"
#include "platform/vk/vulkan.h"
#include "setup/disc_fixture.h"

using namespace Vulkan;

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kW = 1280, kH = 720;
constexpr int kReturn = 40, kEscape = 41, kRight = 79, kLeft = 80, kO = 18;

// A filled, axis-aligned quad of one colour found in the draw data.
struct Quad {
  float x0, y0, x1, y1;
  uint32_t col;
};

// The three buttons' fills (left to right): one-colour quads 44s high and wide enough.
std::vector<Quad> ButtonFills(float s) {
  std::vector<Quad> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  const float bh = std::round(44 * s);
  for (int l = 0; l < dd->CmdListsCount; l++) {
    const ImDrawList* list = dd->CmdLists[l];
    const auto& v = list->VtxBuffer;
    for (int i = 0; i + 3 < v.Size; i++) {
      if (v[i].col != v[i + 1].col || v[i].col != v[i + 2].col || v[i].col != v[i + 3].col) continue;
      // PrimRect: a, (b.x, a.y), b, (a.x, b.y)
      const ImVec2 a = v[i].pos, b = v[i + 2].pos;
      if (v[i + 1].pos.x != b.x || v[i + 1].pos.y != a.y || v[i + 3].pos.x != a.x || v[i + 3].pos.y != b.y) continue;
      if (std::abs((b.y - a.y) - bh) > 0.01f || b.x - a.x < 100 * s) continue;
      out.push_back({a.x, a.y, b.x, b.y, v[i].col});
      i += 3;
    }
  }
  std::sort(out.begin(), out.end(), [](const Quad& p, const Quad& q) { return p.x0 < q.x0; });
  return out;
}

// Any vertex of colour col within 2 units of (x, y).
bool VertexNear(float x, float y, uint32_t col) {
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; l < dd->CmdListsCount; l++) {
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == col && std::abs(v.pos.x - x) <= 2 && std::abs(v.pos.y - y) <= 2) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SetupFrameTest : public ::testing::Test {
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
    dev = nullptr;
    ctx = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    for (const char* name : {"PATH", "HOME", "XDG_CURRENT_DESKTOP"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string tmpl = fs::temp_directory_path() / "qvnsetupframe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/bin");
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    iso_ = dir_ + "/ok.iso";
    discfix::Image img = discfix::Build(discfix::Spec());
    {
      std::ofstream f(iso_, std::ios::binary);
      for (const auto& [at, bytes] : img.chunks) {
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      }
    }
    fs::resize_file(iso_, img.size);
    std::ofstream z(dir_ + "/bin/zenity");
    z << "#!/bin/sh\nprintf '%s\\n' '" << iso_ << "'\n";
    z.close();
    ASSERT_EQ(chmod((dir_ + "/bin/zenity").c_str(), 0755), 0);

    qvncfg::ResetForTest(dir_ + "/settings.ini");
    qvnmenu::ResetForTest();
    qvnmenu::Init(dev, nullptr, nullptr, qvnmenu::Host());
    ASSERT_TRUE(qvnmenu::Ready());
    target_ = dev->create_image(ImageCreateInfo::render_target(kW, kH, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(target_);
  }
  void TearDown() override {
    qvnmenu::SetupClose();
    target_.reset();
    dev->wait_idle();
    qvnmenu::ResetForTest();
    qvncfg::ResetForTest();
    for (auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Frame() {
    qvnmenu::Stats st;
    st.win_w = kW;
    st.win_h = kH;
    qvnmenu::Frame(n_++, st);
  }
  // Headless, the event filter takes the key for the screen but has no window to feed
  // ImGui from; the key goes into ImGui's input as the glue would put it.
  static void Key(int scancode, bool down) {
    qvnsdl::Event e;
    e.type = down ? qvnsdl::EventType::KeyDown : qvnsdl::EventType::KeyUp;
    e.key.scancode = scancode;
    e.key.down = down;
    EXPECT_TRUE(qvnmenu::Event(e));  // the screen takes every key
    ImGui::GetIO().KeysDown[scancode] = down;
  }
  // Down for a few frames, then up for a few (ImGui's navigation acts a frame later).
  void Press(int scancode) {
    Key(scancode, true);
    for (int i = 0; i < 2; i++) Frame();
    Key(scancode, false);
    for (int i = 0; i < 2; i++) Frame();
  }

  // The last frame drawn into the offscreen target; the pixel at (x, y) as RGB.
  std::vector<uint8_t> Picture() {
    CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->image_barrier(*target_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = target_.get();
    rp.num_color_attachments = 1;
    rp.store_attachments = 1;
    rp.clear_attachments = 1;
    cmd->begin_render_pass(rp);
    qvnmenu::Draw(*cmd, kW, kH);
    cmd->end_render_pass();
    dev->submit(cmd);
    std::vector<uint8_t> px = qvntest::Readback(*dev, *target_, 4);
    EXPECT_EQ(px.size(), size_t(kW) * kH * 4);
    dev->next_frame_context();
    return px;
  }
  static int Blue(const std::vector<uint8_t>& px, int x, int y) { return px[(size_t(y) * kW + x) * 4 + 2]; }

  static inline Context* ctx = nullptr;
  static inline Device* dev = nullptr;
  ImageHandle target_;
  uint32_t n_ = 1;
  std::string dir_, iso_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// At the window's 1x size (512 x 448) the screen's buttons and its key hint are drawn whole
// inside the window and the screen's panel.
TEST_F(SetupFrameTest, HintAndButtonsFitTheSmallestWindow) {
  qvnmenu::SetupBegin(1, "", "/g");
  for (int i = 0; i < 3; i++) {
    qvnmenu::Stats st;
    st.win_w = 512;
    st.win_h = 448;
    qvnmenu::Frame(n_++, st);
  }
  ImGuiWindow* w = ImGui::FindWindowByName("##setup");
  ASSERT_NE(w, nullptr);
  EXPECT_GE(w->Pos.x, 0);
  EXPECT_GE(w->Pos.y, 0);
  EXPECT_LE(w->Pos.x + w->Size.x, 512);
  EXPECT_LE(w->Pos.y + w->Size.y, 448);
  // The glyph quads of a text, in order, all inside the panel.
  auto inside = [&](const char* text) {
    const ImDrawData* dd = ImGui::GetDrawData();
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      std::vector<ImVec2> uv;
      for (const char* p = text; *p; ++p) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(static_cast<unsigned char>(*p)));
        if (g && g->Visible) uv.push_back(ImVec2(g->U0, g->V0));
      }
      for (int l = 0; l < dd->CmdListsCount; l++) {
        const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 4 * int(uv.size()) <= v.Size; i++) {
          bool all = true;
          for (size_t k = 0; k < uv.size() && all; k++) all = v[i + 4 * k].uv.x == uv[k].x && v[i + 4 * k].uv.y == uv[k].y;
          for (int k = 0; k < 4 * int(uv.size()) && all; k++) {
            const ImVec2 q = v[i + k].pos;
            all = q.x >= w->Pos.x && q.y >= w->Pos.y && q.x <= w->Pos.x + w->Size.x && q.y <= w->Pos.y + w->Size.y;
          }
          if (all) return true;
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(inside("CONTINUE"));
  EXPECT_TRUE(inside("QUIT"));
  EXPECT_TRUE(inside("A / Enter  select      Ctrl+O  choose") || inside("Enter  select   Ctrl+O  choose"));
}

TEST_F(SetupFrameTest, EnterChoosesThenContinues) {
  const float s = 720.0f / 1080.0f;
  qvnmenu::SetupBegin(1, "", "/g");
  Frame();
  EXPECT_TRUE(qvnmenu::Visible());
  EXPECT_EQ(*qvnmenu::SetupPeek().message, "No disc image found");
  EXPECT_EQ(*qvnmenu::SetupPeek().detail, "No .iso file in /g.");
  Frame();  // the focus request lands on CHOOSE

  // CHOOSE (300s wide) focused, CONTINUE disabled, QUIT plain.
  std::vector<Quad> b = ButtonFills(s);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NEAR(b[0].x1 - b[0].x0, std::round(300 * s), 0.01);
  EXPECT_NEAR(b[1].x1 - b[1].x0, std::round(190 * s), 0.01);
  EXPECT_EQ(b[0].col, 0xC8964C3Cu);
  EXPECT_EQ(b[1].col, 0xC82C0E0Eu);
  EXPECT_EQ(b[2].col, 0xC82C0E0Eu);
  // Corner brackets 3 units outside, arms 7s: the ends of the top-left and bottom-right
  // arms along the edges (the neighbours' brackets lie 8s away).
  auto brackets = [&](const Quad& q) {
    return VertexNear(q.x0 - 3 + 7 * s, q.y0 - 3, 0xFFFFD676) && VertexNear(q.x1 + 3 - 7 * s, q.y1 + 3, 0xFFFFD676);
  };
  EXPECT_TRUE(brackets(b[0]));
  EXPECT_FALSE(brackets(b[1]));
  const Quad cont = b[1];
  const int px = int(cont.x0) + 4, py = int(cont.y0) + 4;  // inside CONTINUE, off its label
  const int blue_disabled = Blue(Picture(), px, py);

  // A second press of CHOOSE while the chooser shows must not start another one.
  Press(kReturn);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (qvnmenu::SetupPeek().status != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << *qvnmenu::SetupPeek().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Frame();
  }
  EXPECT_EQ(*qvnmenu::SetupPeek().message, "Found: ok.iso (600 KB)");
  Frame();
  Frame();

  // The pass moved the focus to CONTINUE: the focused fill with its brackets.
  b = ButtonFills(s);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].col, 0xC82C0E0Eu);
  EXPECT_EQ(b[1].col, 0xC8964C3Cu);
  EXPECT_TRUE(brackets(b[1]));
  EXPECT_FALSE(brackets(b[0]));
  const int blue_focused = Blue(Picture(), px, py);

  // Focus on QUIT: CONTINUE shows the primary fill.
  Press(kRight);
  b = ButtonFills(s);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].col, 0xDC5A281Au);
  EXPECT_EQ(b[2].col, 0xC8964C3Cu);
  EXPECT_FALSE(brackets(b[1]));
  EXPECT_TRUE(brackets(b[2]));
  const int blue_primary = Blue(Picture(), px, py);
  // Drawn offscreen the three looks differ as their fills do (blue 0x2C, 0x96, 0x5A).
  EXPECT_LT(blue_disabled + 20, blue_primary);
  EXPECT_LT(blue_primary + 20, blue_focused);

  Press(kLeft);
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);
  Press(kReturn);
  EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
  EXPECT_EQ(path, iso_);
  EXPECT_TRUE(qvnmenu::SetupSaved());
  EXPECT_NE(ReadFile(dir_ + "/settings.ini").find("iso = " + iso_ + "\n"), std::string::npos);
}

TEST_F(SetupFrameTest, WaitingLineAndDrops) {
  std::ofstream z(dir_ + "/bin/zenity");
  z << "#!/bin/sh\necho start >> '" << dir_ << "/runs'\nexec /bin/sleep 30\n";
  z.close();
  qvnmenu::SetupBegin(1, "", "");
  Frame();
  Frame();
  // Ctrl+O opens the chooser as CHOOSE does; O alone does nothing.
  Press(kO);
  EXPECT_FALSE(qvnmenu::SetupPeek().pending);
  ImGui::GetIO().KeyCtrl = true;
  Press(kO);
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_TRUE(qvnmenu::SetupPeek().pending);
  for (int i = 0; i < 2000 && ReadFile(dir_ + "/runs").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Pressing CHOOSE now starts no second chooser (it is disabled).
  Press(kReturn);
  EXPECT_STREQ(qvnmenu::SetupStatusLine(), "Waiting for the file dialog\xE2\x80\xA6");
  // While the chooser shows CHOOSE is disabled; a file dropped on the window still counts.
  std::vector<Quad> b = ButtonFills(720.0f / 1080.0f);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].col, 0xC82C0E0Eu);
  qvnsdl::Event drop;
  drop.type = qvnsdl::EventType::DropFile;
  drop.text = iso_;
  EXPECT_TRUE(qvnmenu::Event(drop));
  EXPECT_EQ(qvnmenu::SetupPeek().status, 0);
  qvnmenu::SetupQuit();
  Frame();
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), -1);
  EXPECT_FALSE(qvnmenu::SetupPeek().pending);
  EXPECT_EQ(ReadFile(dir_ + "/runs"), "start\n");
}

// Enter presses the button the screen gave the focus: CONTINUE for a valid image, whether
// it was remembered (the window's own first focus must not move it to CHOOSE) or dropped,
// and also after Escape (which leaves the focus where it was); CHOOSE while there is none.
TEST_F(SetupFrameTest, EnterPressesTheFocusedButton) {
  struct Case {
    const char* name;
    int reason;         // SetupBegin's
    const char* image;  // the image it names: "" none, "ok" the valid one, "gone" a missing one
    bool drop;          // the valid image dropped on the screen once it shows
    bool escape;        // Escape before Enter
    bool chosen;        // Enter continues with the valid image (else it opens the chooser)
  } cases[] = {
      {"valid remembered image", 2, "ok", false, false, true},
      {"valid remembered image, Escape", 2, "ok", false, true, true},
      {"dropped valid image, Escape", 1, "", true, true, true},
      {"missing remembered image", 2, "gone", false, false, false},
      {"no image, Escape", 1, "", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window each time: ImGui focuses a window of its own accord when it appears.
    qvnmenu::ResetForTest();
    qvnmenu::Init(dev, nullptr, nullptr, qvnmenu::Host());
    const std::string what = c.image;
    testing::internal::CaptureStderr();
    qvnmenu::SetupBegin(c.reason, what == "ok" ? iso_ : what == "gone" ? dir_ + "/gone.iso" : "", "");
    Frame();
    Frame();
    if (c.drop) {
      qvnsdl::Event drop;
      drop.type = qvnsdl::EventType::DropFile;
      drop.text = iso_;
      EXPECT_TRUE(qvnmenu::Event(drop));
      Frame();
    }
    if (c.escape) Press(kEscape);
    Press(kReturn);
    const std::string log = testing::internal::GetCapturedStderr();
    std::string path;
    EXPECT_EQ(qvnmenu::SetupResult(&path), c.chosen ? 1 : 0);
    EXPECT_EQ(path, c.chosen ? iso_ : "");
    EXPECT_EQ(log.find("setup: file dialog") != std::string::npos, !c.chosen) << log;
    qvnmenu::SetupClose();
  }
}

}  // namespace
