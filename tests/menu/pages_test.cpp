// The settings window in real ImGui frames on the CPU: the overlay's fonts, the host's
// page state, keys and pad keys scripted per frame, and the texts it draws read back from
// the draw lists.
#include <gtest/gtest.h>

#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "platform/sdl/sdl_input.h"
#include "tests/draw_text.h"
#include "tests/imgui_fonts.h"

using namespace qvnmenu;

namespace {

constexpr int kQ = 20, kE = 8, kEsc = 41, kEnter = 40, kSpace = 44, kBackspace = 42;
constexpr int kRight = 79, kLeft = 80, kDown = 81, kUp = 82;

double g_clock = 100;
double Clock() { return g_clock; }

std::vector<std::string> g_shots;
void Shot(const char* path) { g_shots.push_back(path); }

// The text was drawn (unclipped, in any of the atlas's fonts) in the last rendered frame:
// its glyph quads follow each other in some draw list.
bool Drawn(const char* text) { return !qvntest::FindText(text).empty(); }

// The text was drawn whole in the last rendered frame with every glyph inside rectangle
// (x0, y0)-(x1, y1).
bool DrawnInside(const char* text, float x0, float y0, float x1, float y1) {
  for (const qvntest::PlacedText& t : qvntest::FindText(text))
    if (qvntest::Inside(t.box, ImVec4(x0, y0, x1, y1), 0.0f)) return true;
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn_pages_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ini_ = dir_ + "/settings.ini";
    qvncfg::ResetForTest(ini_);
    qvninput::Init(nullptr, false);
    const qvnfont::Set fonts = qvntest::ImGuiWithFonts();
    g_head = fonts.head;
    g_small = fonts.small;
    GlueInit();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    RouteResetForTest();
    g_clock = 100;
    SetClockForTest(Clock);
    g_fade = 1;
    g_tab = 0;
    g_tab_req = -1;
    g_boot_values.clear();
    g_host = Host();
    g_shots.clear();
    SetOpen(true);
  }
  void TearDown() override {
    SetOpen(false);
    g_shared = nullptr;
    ImGui::DestroyContext();
    SetClockForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // One frame of the open menu: keys held by scancode, pad keys held, the mouse and its
  // left or right button.
  void Frame(std::initializer_list<int> keys = {}, std::initializer_list<int> pads = {},
             ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), int button = -1) {
    if (g_tab_req >= 0) {
      g_tab = g_tab_req;
      g_tab_req = -1;
      opt_focus_first();
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_;
    std::memset(io.KeysDown, 0, sizeof io.KeysDown);
    for (int k : keys) io.KeysDown[k] = true;
    const RouteSink sink = RealRouteSink();
    for (int k = 0; k < kPadKeyCount; k++) {
      bool down = false;
      for (int p : pads) down |= p == k;
      sink.nav_key(k, down);
    }
    NavStepForTest();
    io.MousePos = mouse;
    for (int b = 0; b < 5; b++) io.MouseDown[b] = b == button;
    g_clock += 1.0 / 60;
    ImGui::NewFrame();
    LayoutMenu(MenuScale(display_));
    ImGui::Render();
  }
  // A press and a release frame.
  void Press(std::initializer_list<int> keys, std::initializer_list<int> pads = {}) {
    Frame(keys, pads);
    Frame();
  }
  void Settle() {
    for (int i = 0; i < 3; i++) Frame();
  }
  void Tab(int tab) {
    g_tab_req = tab;
    Settle();
  }
  ImGuiID FooterId(const char* id) { return ImGui::FindWindowByName("##menu")->GetID(id); }

  std::string dir_, ini_;
  ImVec2 display_ = ImVec2(1280, 720);
};

// The full performance panel at 1024 x 896 with the counters of a long run: every value
// is drawn whole inside the panel (the native row's is the longest).
TEST(PerformancePanel, LongValuesFitThePanel) {
  const ImVec2 display(1024, 896);
  const float s = MenuScale(display);
  const qvnfont::Set fonts = qvntest::ImGuiWithFonts(s);
  g_small = fonts.small;
  ImGui::GetIO().DisplaySize = display;
  ImGui::GetIO().FontGlobalScale = 1.0f;
  const int overlay = g_overlay;
  const Stats st = g_st;
  g_overlay = 2;
  g_st = Stats();
  g_st.win_w = 1024;
  g_st.win_h = 896;
  g_st.src_w = g_st.scan_w = 512;
  g_st.src_h = g_st.scan_h = 448;
  g_st.present = "mailbox";
  g_st.ring_used = 123456;
  g_st.ring_size = 64u << 20;
  g_st.vsyncs = 123456;
  g_st.presents = 120000;
  g_st.native_presents = 117654;
  g_st.batches = 25;
  g_st.native = true;
  for (int frame = 0; frame < 2; frame++) {
    ImGui::NewFrame();
    PerfOverlay(ImGui::GetForegroundDrawList(), s);
    ImGui::Render();
  }
  const ImGuiWindow* w = ImGui::FindWindowByName("##perf");
  ASSERT_NE(w, nullptr);
  for (const char* text : {"25 batches/frame   frames native 117654 / VU1+GS 2346", "123456   presents 120000",
                           "QVN-GPU  PERFORMANCE"}) {
    const std::vector<qvntest::PlacedText> found = qvntest::FindText(text);
    ASSERT_FALSE(found.empty()) << text;
    for (const qvntest::PlacedText& t : found) {
      EXPECT_TRUE(qvntest::Inside(t.box, t.clip, 0.0f)) << text << " is cut at x " << t.clip.z << " (ends at "
                                                        << t.box.z << ")";
      EXPECT_LE(t.box.z, w->Pos.x + w->Size.x) << text;
      EXPECT_LE(t.box.z, display.x) << text;
    }
  }
  g_overlay = overlay;
  g_st = st;
  g_small = nullptr;
  ImGui::DestroyContext();
}

TEST(PagesTables, ChoiceLabelsMatchTheAllowedValues) {
  qvncfg::ResetForTest();
  int n = 0;
  const PageChoice* c = PageChoices(&n);
  ASSERT_EQ(n, 18);
  for (int i = 0; i < n; i++) {
    const qvncfg::Entry* row = qvncfg::Find(c[i].key);
    ASSERT_NE(row, nullptr) << c[i].key;
    ASSERT_NE(row->allowed, nullptr) << c[i].key;
    int values = 1;
    for (const char* p = row->allowed; *p; p++) values += *p == '|';
    EXPECT_EQ(values, c[i].count) << c[i].key << " allows " << row->allowed;
    for (int k = 0; k < c[i].count; k++) EXPECT_TRUE(c[i].labels[k] && c[i].labels[k][0]) << c[i].key;
  }
}

TEST(PagesTables, BindingRowsShowOnlyExactMasks) {
  const uint32_t both = qvninput::kCross | qvninput::kCircle;
  const std::vector<std::pair<int, uint32_t>> keys = {
      {4, both}, {7, qvninput::kCircle}, {9, qvninput::kCross}, {15, qvninput::kCircle}, {22, qvninput::kCircle}};
  const std::vector<std::pair<int, uint32_t>> pads = {
      {0, both}, {1, qvninput::kCircle}, {3, qvninput::kCircle}, {qvninput::kLT, 0}};
  std::vector<int> ks;
  int pad = 0;
  BindingsFor(qvninput::kCircle, keys, pads, &ks, &pad);
  EXPECT_EQ(ks, (std::vector<int>{7, 15, 22}));
  EXPECT_EQ(pad, 1);
  BindingsFor(qvninput::kCross, keys, pads, &ks, &pad);
  EXPECT_EQ(ks, (std::vector<int>{9}));
  EXPECT_EQ(pad, -1);
  BindingsFor(qvninput::kL2, keys, pads, &ks, &pad);
  EXPECT_TRUE(ks.empty());
}

TEST(PagesTables, ScreenshotFolder) {
  qvncfg::ResetForTest();
  const char* old = getenv("HOME");
  const std::string saved = old ? old : "";
  const long long t = 1700000000;
  char name[64];
  std::tm tm{};
  const std::time_t tt = t;
  localtime_r(&tt, &tm);
  std::strftime(name, sizeof name, "/qvn_%Y%m%d_%H%M%S.png", &tm);
  setenv("HOME", "/x", 1);
  EXPECT_EQ(ScreenshotPath(t), std::string("/x/Pictures/qvn") + name);
  setenv("HOME", "", 1);
  EXPECT_EQ(ScreenshotPath(t), std::string(".") + name);
  unsetenv("HOME");
  EXPECT_EQ(ScreenshotPath(t), std::string(".") + name);
  qvncfg::Set("game.screenshot_dir", "/shots");
  EXPECT_EQ(ScreenshotPath(t), std::string("/shots") + name);
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST_F(Pages, WindowSlidesInCentred) {
  g_fade = 0;
  Frame();
  ImGuiWindow* w = ImGui::FindWindowByName("##menu");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Size.x, 1000);
  EXPECT_EQ(w->Size.y, 600);
  EXPECT_EQ(w->Pos.x, 140);
  EXPECT_EQ(w->Pos.y, 71);
  g_fade = 1;
  Frame();
  EXPECT_EQ(w->Pos.x, 140);
  EXPECT_EQ(w->Pos.y, 60);
  EXPECT_TRUE(Drawn("QUORVANE BOOK ONE"));
  EXPECT_TRUE(Drawn("SYSTEM CONFIGURATION"));
  EXPECT_TRUE(Drawn("LB / RB  Q / E  tabs"));
}

// At the smallest window sizes the settings allow (1x: 512 x 448, and the 320 x 240
// minimum), every tab label, QUIT GAME and the key hint are drawn whole inside the window
// and the menu's panel, with the small text at least 9 pixels high.
TEST_F(Pages, SmallWindowsHoldEveryLabel) {
  const ImVec2 sizes[] = {{512, 448}, {320, 240}};
  for (const ImVec2 size : sizes) {
    SCOPED_TRACE(std::to_string(int(size.x)) + " x " + std::to_string(int(size.y)));
    const float s = MenuScale(size);
    ImGui::DestroyContext();
    const qvnfont::Set fonts = qvntest::ImGuiWithFonts(s);
    g_head = fonts.head;
    g_small = fonts.small;
    GlueInit();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::GetStyle().ScaleAllSizes(s);
    display_ = size;
    Settle();
    EXPECT_GE(g_small->FontSize, 9.0f);
    ImGuiWindow* w = ImGui::FindWindowByName("##menu");
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Pos.x, 0);
    EXPECT_GE(w->Pos.y, 0);
    EXPECT_LE(w->Pos.x + w->Size.x, size.x);
    EXPECT_LE(w->Pos.y + w->Size.y, size.y);
    const float x0 = w->Pos.x, y0 = w->Pos.y, x1 = w->Pos.x + w->Size.x, y1 = w->Pos.y + w->Size.y;
    for (const char* text : {"DISPLAY", "RENDERER", "GAME", "CONTROLS", "INFO", "DEBUG", "QUIT GAME", "CONTINUE"})
      EXPECT_TRUE(DrawnInside(text, x0, y0, x1, y1)) << text;
    EXPECT_TRUE(DrawnInside("LB / RB  Q / E  tabs      A / Enter  change      B / Esc  close", x0, y0, x1, y1) ||
                DrawnInside("Q / E  tabs   Enter  change   Esc  close", x0, y0, x1, y1))
        << "key hint";
    EXPECT_TRUE(DrawnInside("QUORVANE BOOK ONE", x0, y0, x1, y1));
  }
}

TEST_F(Pages, TabKeysWrapAndWaitForAnEdit) {
  Settle();
  Press({kQ});
  EXPECT_EQ(g_tab, 5);  // previous of DISPLAY: DEBUG
  Settle();
  Press({kE});
  Settle();
  EXPECT_EQ(g_tab, 0);
  Press({}, {kPadL1});
  Settle();
  EXPECT_EQ(g_tab, 5);
  Press({}, {kPadR1});
  Settle();
  EXPECT_EQ(g_tab, 0);

  // DEBUG: the screenshot folder is the second row; edit it, then L1 and Q do nothing.
  Tab(5);
  Press({kDown});
  Press({kSpace});
  Settle();
  ASSERT_TRUE(opt_editing());
  Press({}, {kPadL1});
  Press({kQ});
  EXPECT_EQ(g_tab_req, -1);
  EXPECT_EQ(g_tab, 5);
  // Esc ends the edit only: the menu stays open.
  Press({kEsc});
  Settle();
  EXPECT_FALSE(opt_editing());
  EXPECT_TRUE(IsOpen());
  // Enter on the untouched text stores nothing.
  const uint32_t before = qvncfg::Version();
  Press({kSpace});
  Settle();
  ASSERT_TRUE(opt_editing());
  Press({kEnter});
  Settle();
  EXPECT_FALSE(opt_editing());
  EXPECT_EQ(qvncfg::Version(), before);
  // Now the close key works.
  Press({kEsc});
  EXPECT_FALSE(IsOpen());
}

TEST_F(Pages, CrtStyleResetsItsTuningAndOffDisablesTheRows) {
  display_ = ImVec2(1280, 2000);  // every row of the page in view
  qvncfg::Set("display.crt", "trinitron");
  const char* tune[] = {"display.crt_scanlines", "display.crt_mask", "display.crt_halation", "display.crt_bloom",
                        "display.crt_curvature"};
  for (const char* k : tune) qvncfg::Set(k, "50");
  Settle();
  for (int i = 0; i < 12; i++) Press({kDown});  // past the preset row to "CRT filter"
  Press({kRight});
  ASSERT_EQ(qvncfg::Get("display.crt"), "pvm");
  for (const char* k : tune) EXPECT_EQ(qvncfg::Get(k), "-1") << k;
  EXPECT_FALSE(Drawn("Only with a CRT filter."));

  qvncfg::Set("display.crt", "off");
  qvncfg::Set("display.crt_strength", "40");
  Settle();
  EXPECT_TRUE(Drawn("Only with a CRT filter."));
  Press({kDown});  // to "CRT strength", disabled
  Press({kRight});
  Press({kSpace});
  EXPECT_EQ(qvncfg::Get("display.crt_strength"), "40");
  EXPECT_NE(DescShown().find("Only with a CRT filter."), std::string::npos) << DescShown();
  for (const char* k : tune) EXPECT_EQ(qvncfg::Get(k), "-1") << k;
}

TEST_F(Pages, DisableNotes) {
  display_ = ImVec2(1280, 2000);
  struct Case {
    int tab;
    std::vector<std::pair<const char*, const char*>> set;
    const char* shown;
    const char* hidden;
  } cases[] = {
      {1, {{"renderer.native", "1"}, {"renderer.shadows", "0"}}, "Only with real shadows.", nullptr},
      {1, {{"renderer.native", "0"}, {"renderer.shadows", "50"}}, "Only with real shadows.", nullptr},
      {1, {{"renderer.native", "1"}, {"renderer.shadows", "50"}}, nullptr, "Only with real shadows."},
      {3, {{"mouse.enabled", "0"}, {"mouse.field", "off"}}, "MOUSE CONTROL IS OFF", "WALKING IS OFF"},
      {3, {{"mouse.enabled", "1"}, {"mouse.field", "off"}}, "WALKING IS OFF", "MOUSE CONTROL IS OFF"},
      {2, {{"game.movies", "1"}, {"game.uncensored", "0"}}, "Uncensored is off.", "Movies are off."},
  };
  for (const Case& c : cases) {
    for (const auto& kv : c.set) qvncfg::Set(kv.first, kv.second);
    Tab(c.tab);
    if (c.shown) {
      EXPECT_TRUE(Drawn(c.shown)) << c.shown;
    }
    if (c.hidden) {
      EXPECT_FALSE(Drawn(c.hidden)) << c.hidden;
    }
  }
}

// The Info page names every debugging variable that is read, set or not, and says so in
// the settings file's description.
TEST_F(Pages, InfoNamesTheDebuggingVariables) {
  display_ = ImVec2(1280, 2000);
  Tab(4);
  EXPECT_TRUE(Drawn("DEBUGGING QVN_* ENVIRONMENT"));
  ASSERT_FALSE(qvncfg::DebugEnv().empty());
  for (const qvncfg::EnvVar& v : qvncfg::DebugEnv()) {
    EXPECT_TRUE(Drawn(v.name)) << v.name;
    EXPECT_TRUE(Drawn(v.what)) << v.what;
  }
  for (int i = 0; i < 5; i++) Press({kDown});  // "Settings file", the sixth row
  EXPECT_NE(DescShown().find("no other environment variable sets anything (the few read for debugging are listed below"), std::string::npos) << DescShown();
}

TEST_F(Pages, FooterFocus) {
  Tab(4);  // INFO: six rows
  for (int i = 0; i < 5; i++) Press({kDown});
  const ImGuiID last = GImGui->NavId;
  ASSERT_NE(last, 0u);
  Press({kDown});
  EXPECT_EQ(GImGui->NavId, FooterId("##continue"));
  Press({kDown});  // nothing below the footer
  EXPECT_EQ(GImGui->NavId, FooterId("##continue"));
  Press({kLeft});
  EXPECT_EQ(GImGui->NavId, FooterId("##quit"));
  Press({}, {kPadDpadRight});
  EXPECT_EQ(GImGui->NavId, FooterId("##continue"));
  Press({kRight});
  EXPECT_EQ(GImGui->NavId, FooterId("##restart"));
  Press({kUp});
  EXPECT_EQ(GImGui->NavId, last);
  // Activating CONTINUE closes the menu.
  Press({kDown});
  ASSERT_EQ(GImGui->NavId, FooterId("##continue"));
  Press({kSpace});
  EXPECT_FALSE(IsOpen());
}

TEST_F(Pages, RestartOfferAndRequest) {
  alignas(8) uint8_t record[sizeof(GpuSettings)] = {};
  g_shared = record;
  g_boot_values = {{"renderer.gs", "gpu"}};
  Settle();
  EXPECT_TRUE(Drawn("RESTART NOW"));
  EXPECT_FALSE(Drawn("RESTART NOW  *"));
  qvncfg::Set("renderer.gs", "soft");
  Frame();
  EXPECT_TRUE(Drawn("RESTART NOW  *"));
  qvncfg::Set("renderer.gs", "gpu");
  Frame();
  EXPECT_FALSE(Drawn("RESTART NOW  *"));
  qvncfg::Set("renderer.gs", "soft");
  display_ = ImVec2(1280, 2000);  // the note under the last row in view
  Tab(1);
  EXPECT_TRUE(Drawn("Renderer changes apply after a restart: use Restart now below."));

  // RESTART NOW: the file first, then the request; the menu stays open.
  for (int i = 0; i < 20; i++) Press({kDown});
  Press({kRight});
  ASSERT_EQ(GImGui->NavId, FooterId("##restart"));
  Press({kSpace});
  const GpuSettings& r = *reinterpret_cast<GpuSettings*>(record);
  EXPECT_EQ(r.restart_request, 1u);
  EXPECT_TRUE(IsOpen());
  EXPECT_NE(ReadFile(ini_).find("gs = soft"), std::string::npos) << ReadFile(ini_);
}

TEST_F(Pages, RestartWithoutASavedFileAsksNothing) {
  alignas(8) uint8_t record[sizeof(GpuSettings)] = {};
  g_shared = record;
  // The settings file's folder is a regular file: the save fails.
  std::ofstream(dir_ + "/blocker") << "x";
  qvncfg::ResetForTest(dir_ + "/blocker/settings.ini");
  qvncfg::Set("renderer.gs", "software");
  testing::internal::CaptureStderr();
  RestartNow();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("restart: settings not saved"), std::string::npos) << err;
  EXPECT_EQ(err.find("asking the game to restart"), std::string::npos) << err;
  EXPECT_EQ(reinterpret_cast<GpuSettings*>(record)->restart_request, 0u);
  EXPECT_TRUE(IsOpen());
}

// A failed save shows in the footer, above the buttons, with its reason, until a save
// succeeds.
TEST_F(Pages, FailedSaveShowsInTheFooterUntilASaveSucceeds) {
  std::ofstream(dir_ + "/blocker") << "x";  // the settings file's folder is a regular file
  qvncfg::ResetForTest(dir_ + "/blocker/settings.ini");
  qvncfg::Set("display.crt", "pvm");
  Settle();
  EXPECT_FALSE(Drawn("SETTINGS NOT SAVED"));
  EXPECT_FALSE(qvncfg::SaveNow());
  Frame();
  const std::vector<qvntest::PlacedText> line = qvntest::FindText("SETTINGS NOT SAVED");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(Drawn(std::strerror(ENOTDIR)));
  const std::vector<qvntest::PlacedText> button = qvntest::FindText("CONTINUE");
  ASSERT_FALSE(button.empty());
  EXPECT_LT(line[0].box.w, button[0].box.y) << "above the buttons";
  std::filesystem::remove(dir_ + "/blocker");
  EXPECT_TRUE(qvncfg::SaveNow());
  Frame();
  EXPECT_FALSE(Drawn("SETTINGS NOT SAVED"));
}

// A settings file that could not be read at start is never saved over: the footer names
// the file and the reason, once.
TEST_F(Pages, UnreadSettingsFileIsNamedInTheFooter) {
  const std::string folder = dir_ + "/settings.d";  // a folder where the file should be
  std::filesystem::create_directory(folder);
  const char* old = std::getenv("QVN_CONFIG");
  const std::string saved_env = old ? old : "";
  setenv("QVN_CONFIG", folder.c_str(), 1);
  qvncfg::ResetForTest();
  testing::internal::CaptureStderr();
  qvncfg::Load();
  qvncfg::Set("display.crt", "pvm");
  EXPECT_FALSE(qvncfg::SaveNow());
  testing::internal::GetCapturedStderr();
  if (old) setenv("QVN_CONFIG", saved_env.c_str(), 1); else unsetenv("QVN_CONFIG");
  display_ = ImVec2(1920, 1080);
  Settle();
  const std::string line = "SETTINGS NOT SAVED: " + folder + " is a folder, not a regular file";
  EXPECT_TRUE(Drawn(line.c_str())) << qvncfg::SaveError();
  EXPECT_EQ(qvntest::FindText(folder.c_str()).size(), 1u);
  EXPECT_FALSE(Drawn("not saving"));
  EXPECT_FALSE(Drawn("could not be read"));
}

TEST_F(Pages, ScreenshotButton) {
  g_host.shot = Shot;
  qvncfg::Set("game.screenshot_dir", dir_);
  Tab(4);
  Press({kDown});  // "Take screenshot"
  EXPECT_TRUE(Drawn("PNG"));
  Press({kSpace});
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_EQ(g_shots[0].rfind(dir_ + "/qvn_", 0), 0u) << g_shots[0];
  EXPECT_EQ(g_shots[0].substr(g_shots[0].size() - 4), ".png");
  EXPECT_TRUE(Drawn("SAVED"));
  g_clock += 3.9;
  Frame();
  EXPECT_TRUE(Drawn("SAVED"));
  g_clock += 0.2;
  Frame();
  EXPECT_FALSE(Drawn("SAVED"));
  EXPECT_TRUE(Drawn("PNG"));
}

TEST_F(Pages, BindingCellsClearAndCapture) {
  qvncfg::Raw("keyboard")["A"] = "cross+circle";
  qvninput::Init(nullptr, false);
  int a = 0;
  for (const auto& kb : qvninput::KeyBinds())
    if (std::string(qvnsdl::GetScancodeName(kb.first)) == "A") a = kb.first;
  ASSERT_NE(a, 0);
  std::vector<int> ks;
  int pad = 0;
  auto keys = qvninput::KeyBinds();
  auto pads = qvninput::PadBinds();
  BindingsFor(qvninput::kCircle, keys, pads, &ks, &pad);
  ASSERT_FALSE(ks.empty());
  EXPECT_EQ(std::count(ks.begin(), ks.end(), a), 0);
  const int circle_key1 = ks[0];
  BindingsFor(qvninput::kCross, keys, pads, &ks, &pad);
  EXPECT_EQ(std::count(ks.begin(), ks.end(), a), 0);

  display_ = ImVec2(1280, 2000);
  Tab(3);
  for (int i = 0; i < 9; i++) Press({kDown});  // past the nine rows to Circle's cells
  Press({kLeft});
  Press({kLeft});
  Press({kBackspace});  // clears KEY 1
  Settle();
  bool still = false;
  for (const auto& kb : qvninput::KeyBinds()) still |= kb.first == circle_key1;
  EXPECT_FALSE(still);
  EXPECT_EQ(qvncfg::Raw("keyboard")[qvninput::KeyName(circle_key1)], "NONE");
  EXPECT_EQ(qvncfg::Raw("keyboard")["A"], "CROSS+CIRCLE");

  // Activating the cell starts a key capture: the prompt shows, tab and close keys wait.
  display_ = ImVec2(1280, 720);
  Press({kSpace});
  EXPECT_EQ(g_cap, 1);
  EXPECT_EQ(g_cap_mask, qvninput::kCircle);
  Frame();
  EXPECT_TRUE(Drawn("PRESS A KEY"));
  EXPECT_TRUE(Drawn("Press the new key or button."));
  Press({kQ});
  Press({kE});
  Press({kEsc});
  Press({}, {kPadFaceRight});
  EXPECT_EQ(g_tab_req, -1);
  EXPECT_TRUE(IsOpen());
  CaptureEnd();  // Esc, as the routing sees it
  Frame();
  EXPECT_FALSE(Drawn("PRESS A KEY"));
  Frame({kE});
  EXPECT_EQ(g_tab_req, 4);
}

TEST_F(Pages, SmallDisplaysDrawEveryPage) {
  for (ImVec2 size : {ImVec2(320, 240), ImVec2(100, 80)}) {
    display_ = size;
    for (int t = 0; t < 6; t++) {
      Tab(t);
      Press({kDown});
      Press({kRight});
    }
    g_cap = 1;
    Frame();
    CaptureEnd();
    const ImGuiWindow* w = ImGui::FindWindowByName("##menu");
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Size.x, 1);
    EXPECT_LE(w->Size.x, size.x);
    EXPECT_LE(w->Size.y, size.y);
  }
}

}  // namespace
