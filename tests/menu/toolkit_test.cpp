// The option-row toolkit: its pure tables, and rows in real ImGui frames on the CPU with
// the overlay's fonts and keys scripted per frame.
#include <gtest/gtest.h>

#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "tests/imgui_fonts.h"

using namespace qvnmenu;

namespace {

TEST(ToolkitTables, SliderSteps) {
  struct Case {
    int v, lo, hi, step, r;
    bool held;
    int want;
  } cases[] = {
      {7, 0, 100, 5, -1, false, 0},   {7, 0, 100, 5, 1, false, 10},  {7, 0, 100, 5, 2, false, 10},
      {100, 0, 100, 5, 2, false, 0},  {100, 0, 100, 5, 1, false, 100},
      {8000, 0, 32000, 500, 1, true, 10500},  // held over 0.8 s on a wide range: five steps
      {50, 0, 100, 1, 1, true, 55},           // 100 > 40 steps: five steps
      {50, 0, 100, 5, 1, true, 55},           // crt_strength: 20 steps, held still moves one
      {2, 1, 4, 1, 1, true, 3},               // a narrow range never jumps
      {-7, -10, 10, 5, -1, false, -10},       // remainder takes the sign of v
      // Values from the file near the int limits neither overflow nor leave the range.
      {INT_MAX, 0, 100, 5, 1, false, 100},    {INT_MAX, INT_MIN, INT_MAX, 7, 1, false, INT_MAX},
      {INT_MIN, INT_MIN, INT_MAX, 7, -1, false, INT_MIN}, {INT_MAX, 0, INT_MAX, 1, 2, false, 0},
      {5, 0, 10, 0, 1, false, 6},             // a zero step counts as 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(SliderNext(c.v, c.lo, c.hi, c.step, c.r, c.held), c.want)
        << c.v << " " << c.lo << ".." << c.hi << " step " << c.step << " r " << c.r;
}

TEST(ToolkitTables, SliderFractionStaysInTrack) {
  EXPECT_FLOAT_EQ(SliderFraction(50, 0, 100), 0.5f);
  EXPECT_FLOAT_EQ(SliderFraction(INT_MAX, 0, 100), 1.0f);
  EXPECT_FLOAT_EQ(SliderFraction(INT_MIN, 0, 100), 0.0f);
  EXPECT_FLOAT_EQ(SliderFraction(3, 4, 4), 0.0f);
  EXPECT_FLOAT_EQ(SliderFraction(INT_MAX, INT_MIN, INT_MAX), 1.0f);
}

TEST(ToolkitTables, EditTexts) {
  const std::string sixty(30, 'a');
  const std::string v = sixty + std::string(30, 'b');
  EXPECT_EQ(EditShown(v), "..." + v.substr(23));
  EXPECT_EQ(EditShown(v).size(), 40u);
  EXPECT_EQ(EditShown(""), "(empty)");
  EXPECT_EQ(EditShown(std::string(40, 'x')), std::string(40, 'x'));
  // Cuts fall on a character boundary: "é" is two bytes.
  std::string u = std::string(510, 'x') + "\xC3\xA9" + "y";
  EXPECT_EQ(CutUtf8(u, 511), std::string(510, 'x'));
  EXPECT_EQ(CutUtf8(u, 512), std::string(510, 'x') + "\xC3\xA9");
  std::string e = std::string(509, 'x') + "\xE2\x82\xAC";  // a three-byte euro sign at 509..511
  EXPECT_EQ(CutUtf8(e, 511), std::string(509, 'x'));
  EXPECT_EQ(CutUtf8("short", 511), "short");
}

TEST(ToolkitTables, BindColumns) {
  float cols[3], cw;
  BindColumns(100, 600, 1, cols, &cw);
  EXPECT_EQ(cw, 132);
  EXPECT_EQ(cols[0], 288);
  EXPECT_EQ(cols[1], 428);
  EXPECT_EQ(cols[2], 568);
}

TEST(ToolkitTables, AutoKinds) {
  qvncfg::ResetForTest();
  int lo = 0, hi = 0;
  EXPECT_EQ(AutoKind("mouse.enabled", &lo, &hi), 1);       // "0|1"
  EXPECT_EQ(AutoKind("display.aspect", &lo, &hi), 2);      // a list
  EXPECT_EQ(AutoKind("display.window_scale", &lo, &hi), 3);  // "1..4"
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 4);
  EXPECT_EQ(AutoKind("game.screenshot_dir", &lo, &hi), 4);  // free text
  EXPECT_EQ(AutoKind("no.such_key", &lo, &hi), 0);
}

TEST(ToolkitTables, Descriptions) {
  EXPECT_EQ(DescText("Help.", "display.aspect", nullptr),
            "Help.\n\nsettings.ini   [display] aspect\nreplaces   QVN_GPU_ASPECT (the environment is ignored)");
  EXPECT_EQ(DescText("Help.", "display.aspect", "Why."),
            "Help.\n\nWhy.\n\nsettings.ini   [display] aspect\nreplaces   QVN_GPU_ASPECT (the environment is ignored)");
  EXPECT_EQ(DescText(nullptr, nullptr, nullptr), "");
  const qvncfg::Entry* restart = nullptr;
  for (int i = 0; i < qvncfg::kRowCount && !restart; i++)
    if (!qvncfg::At(i)->live && !qvncfg::At(i)->env) restart = qvncfg::At(i);
  ASSERT_NE(restart, nullptr);
  EXPECT_NE(DescText("H", restart->key, nullptr).find("H\n\nApplies after a restart (Restart now, below).\n\n"),
            std::string::npos);
}

// Real ImGui frames: one window over the display holding one page.
class ToolkitFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest();
    qvntest::ImGuiWithFonts();
    GlueInit();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame: keys held down this frame by scancode, the mouse, then the page.
  void Frame(const std::function<void()>& body, std::initializer_list<int> keys = {}, ImVec2 mouse = {-1, -1},
             bool click = false) {
    ImGuiIO& io = ImGui::GetIO();
    std::memset(io.KeysDown, 0, sizeof io.KeysDown);
    for (int k : keys) io.KeysDown[k] = true;
    io.MousePos = mouse;
    io.MouseDown[0] = click;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##t", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    opt_begin("##page", 1);
    body();
    opt_end();
    ImGui::End();
    ImGui::Render();
  }
};

TEST_F(ToolkitFrames, ChoiceStepsAndCycles) {
  qvncfg::Set("display.aspect", "stretch");
  const char* labels[] = {"4:3", "16:9", "Stretch"};
  bool stored = false;
  auto page = [&] { stored |= opt_choice("display.aspect", "Aspect ratio", labels, "h"); };
  opt_focus_first();
  Frame(page);
  Frame(page);
  // Right on the last option stores nothing (no wrap-around).
  Frame(page, {79});
  EXPECT_FALSE(stored);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "stretch");
  // Left and right in one frame: right wins.
  Frame(page);
  qvncfg::Set("display.aspect", "4:3");
  Frame(page, {80, 79});
  EXPECT_TRUE(stored);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "16:9");
  // Activation (Space) cycles with wrap-around.
  qvncfg::Set("display.aspect", "stretch");
  Frame(page);
  Frame(page, {44});
  Frame(page);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "4:3");
}

TEST_F(ToolkitFrames, ChoiceHoldingAnUnknownValue) {
  qvncfg::Set("display.aspect", "weird");
  auto page = [&] { opt_choice("display.aspect", "Aspect ratio", nullptr, "h"); };
  opt_focus_first();
  Frame(page);
  Frame(page);
  Frame(page, {80});
  EXPECT_EQ(qvncfg::Get("display.aspect"), "4:3");  // any action stores the first option
}

TEST_F(ToolkitFrames, DisabledRowIgnoresStepsAndShowsItsReason) {
  auto page = [&] {
    opt_disable_next("Only with a CRT filter.");
    opt_slider("display.crt_strength", "Strength", 0, 100, 5, "%d", "Help.", nullptr);
  };
  opt_focus_first();
  Frame(page);
  Frame(page, {79});
  Frame(page);
  Frame(page, {80});
  EXPECT_EQ(qvncfg::Get("display.crt_strength"), "100");
  EXPECT_NE(DescShown().find("Help.\n\nOnly with a CRT filter."), std::string::npos) << DescShown();
}

TEST_F(ToolkitFrames, SliderKeysAndHoverBeatsFocus) {
  qvncfg::Set("display.crt_strength", "7");
  ImVec2 second;
  auto page = [&] {
    opt_slider("display.crt_strength", "Strength", 0, 100, 5, "%d", "First.", nullptr);
    opt_toggle("mouse.enabled", "Mouse control", "Second.");
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    second = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  };
  opt_focus_first();
  Frame(page);
  Frame(page);
  Frame(page, {80});
  EXPECT_EQ(qvncfg::Get("display.crt_strength"), "0");
  EXPECT_EQ(DescShown().rfind("First.", 0), 0u);
  // The mouse over the second row: its text wins over the focused first row.
  Frame(page, {}, second);
  Frame(page, {}, second);
  EXPECT_EQ(DescShown().rfind("Second.", 0), 0u) << DescShown();
}

TEST_F(ToolkitFrames, EditEnterOnUntouchedLongValueKeepsIt) {
  const std::string long_value = std::string(600, 'x');
  qvncfg::Set("game.screenshot_dir", long_value);
  auto page = [&] { opt_edit("game.screenshot_dir", "Folder", "h"); };
  opt_focus_first();
  Frame(page);
  Frame(page, {44});  // activation starts editing
  Frame(page);
  EXPECT_TRUE(opt_editing());
  Frame(page);
  Frame(page);
  ASSERT_TRUE(opt_editing());
  Frame(page, {40});  // Enter
  Frame(page);
  EXPECT_FALSE(opt_editing());
  EXPECT_EQ(qvncfg::Get("game.screenshot_dir"), long_value);
}

TEST_F(ToolkitFrames, EditEscapeCancels) {
  qvncfg::Set("game.screenshot_dir", "/a");
  auto page = [&] { opt_edit("game.screenshot_dir", "Folder", "h"); };
  opt_focus_first();
  Frame(page);
  Frame(page, {44});
  for (int i = 0; i < 3; i++) Frame(page);
  ASSERT_TRUE(opt_editing());
  ImGui::GetIO().AddInputCharacter('z');
  Frame(page);
  Frame(page, {41});  // Esc
  Frame(page);
  EXPECT_FALSE(opt_editing());
  EXPECT_EQ(qvncfg::Get("game.screenshot_dir"), "/a");
}

// Enter on a text the settings file would not give back stores nothing: the field stays
// open with the text and the description says why; once mended, the text is taken.
TEST_F(ToolkitFrames, EditKeepsRefusedTextOpenAndSaysWhy) {
  struct Case {
    const char* typed;
    const char* why;
  } cases[] = {
      {" /pics", "begins or ends with a blank"},
      {"/pics ", "begins or ends with a blank"},
      {"/home/u/My Games #2/mc", "a space followed by #"},
  };
  bool stored = false;
  auto page = [&] { stored |= opt_edit("game.screenshot_dir", "Folder", "h"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(qvncfg::Set("game.screenshot_dir", ""));
    const uint32_t version = qvncfg::Version();
    stored = false;
    opt_focus_first();
    Frame(page);
    Frame(page, {44});  // activation starts editing an empty field
    for (int i = 0; i < 3; i++) Frame(page);
    ASSERT_TRUE(opt_editing());
    for (const char* p = c.typed; *p; p++) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(*p));
    Frame(page);
    Frame(page, {40});  // Enter
    for (int i = 0; i < 4; i++) Frame(page);
    EXPECT_TRUE(opt_editing()) << "the field stays open";
    EXPECT_FALSE(stored);
    EXPECT_EQ(qvncfg::Version(), version);
    EXPECT_NE(DescShown().find("NOT TAKEN: "), std::string::npos) << DescShown();
    EXPECT_NE(DescShown().find(c.why), std::string::npos) << DescShown();

    // Mended in the same field: cleared and typed again, Enter takes it.
    for (size_t i = 0; i < std::strlen(c.typed); i++) {
      Frame(page, {42});  // Backspace
      Frame(page);
    }
    for (const char* p = "/pics#2"; *p; p++) ImGui::GetIO().AddInputCharacter(*p);
    Frame(page);
    Frame(page, {40});
    Frame(page);
    EXPECT_FALSE(opt_editing());
    EXPECT_TRUE(stored);
    EXPECT_EQ(qvncfg::Get("game.screenshot_dir"), "/pics#2");
    EXPECT_EQ(DescShown().find("NOT TAKEN"), std::string::npos) << DescShown();
  }
}

TEST_F(ToolkitFrames, BindingCellClearAndEmptyText) {
  const char* cells[3] = {"A", nullptr, ""};
  const bool on[3] = {true, true, true};
  int r = -1;
  auto page = [&] {
    opt_bind_header("KEY 1", "KEY 2", "GAMEPAD");
    r = opt_bind_row("CROSS", "Cross (cancel)", "help", cells, on);
  };
  opt_focus_first();
  Frame(page);
  Frame(page);
  EXPECT_EQ(r, -1);
  Frame(page, {42});  // Backspace on the focused KEY 1 cell
  EXPECT_EQ(r, 10);
}

TEST_F(ToolkitFrames, ArrowClicksStepAndTheValueCycles) {
  const char* labels[] = {"4:3", "16:9", "Stretch"};
  ImVec2 min, max;
  auto page = [&] {
    opt_choice("display.aspect", "Aspect ratio", labels, "h");
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  };
  auto click = [&](float x) {
    const ImVec2 at(x, (min.y + max.y) / 2);
    Frame(page, {}, at, true);
    Frame(page, {}, at, false);
  };
  // The arrows' places for the value shown now (s = 1).
  auto places = [&](float* left, float* value, float* right) {
    const float fs = ImGui::GetFontSize(), a = 0.36f * fs, gap = 0.5f * fs, R = max.x - 16;
    int idx = qvncfg::Get("display.aspect") == "4:3" ? 0 : qvncfg::Get("display.aspect") == "16:9" ? 1 : 2;
    const float tw = ImGui::CalcTextSize(labels[idx]).x, xv = R - a - gap, xl = xv - tw - gap - a;
    *left = xl + a / 2;
    *value = xv - tw / 2;
    *right = R - a / 2;
  };
  qvncfg::Set("display.aspect", "16:9");
  Frame(page);
  float l, v, r;
  places(&l, &v, &r);
  click(l);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "4:3");
  places(&l, &v, &r);
  click(l);  // steps never wrap
  EXPECT_EQ(qvncfg::Get("display.aspect"), "4:3");
  click(r);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "16:9");
  places(&l, &v, &r);
  click(v);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "stretch");
  places(&l, &v, &r);
  click(v);  // the value cycles with wrap-around
  EXPECT_EQ(qvncfg::Get("display.aspect"), "4:3");
}

TEST_F(ToolkitFrames, StepKeysNeedTheNavigationCursor) {
  qvncfg::Set("display.crt_strength", "50");
  ImVec2 slider;
  auto page = [&] {
    opt_slider("display.crt_strength", "Strength", 0, 100, 5, "%d", "First.", nullptr);
    slider = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                    (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  };
  Frame(page);
  // Only hovered, no navigation cursor on it: the arrow does nothing.
  Frame(page, {}, slider);
  Frame(page, {}, slider);
  Frame(page, {79}, slider);
  EXPECT_EQ(qvncfg::Get("display.crt_strength"), "50");
  EXPECT_EQ(DescShown().rfind("First.", 0), 0u);
}

TEST_F(ToolkitFrames, TheLastTextStaysAcrossPages) {
  ImVec2 mid;
  auto first = [&] {
    opt_toggle("mouse.enabled", "Mouse control", "Shown before.");
    mid = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                 (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
    opt_toggle("mouse.hover", "Point to select", "Other.");
  };
  Frame(first, {}, mid);
  Frame(first, {}, mid);
  ASSERT_EQ(DescShown().rfind("Shown before.", 0), 0u) << DescShown();
  // Another page, nothing hovered or focused on it: the panel keeps the text.
  auto second = [&] { opt_toggle("game.movies", "Play movies", "Never shown."); };
  Frame(second);
  Frame(second);
  EXPECT_EQ(DescShown().rfind("Shown before.", 0), 0u) << DescShown();
}

}  // namespace
