// The preset row in real ImGui frames, the gamepad button labels, and the end of a binding
// capture on the real bindings.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <cstring>
#include <functional>
#include <string>

#include "cfg/cfg.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "tests/imgui_fonts.h"

using namespace qvnmenu;

namespace {

// Key indices into io.KeysDown, which Frame sets for the frame that lists them.
constexpr int kSpace = 44, kRight = 79, kLeft = 80;

// Each case starts from reset settings and a fresh ImGui context; focus is requested before the
// two empty frames in SetUp, so a later key reaches the preset row without any setup frame of its
// own.
class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest();
    qvntest::ImGuiWithFonts();
    GlueInit();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    opt_focus_first();
    Frame();
    Frame();
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // KeysDown is cleared first, so a key is held only during the frame that names it; the frame
  // draws just the preset row inside an option block.
  void Frame(std::initializer_list<int> keys = {}) {
    ImGuiIO& io = ImGui::GetIO();
    std::memset(io.KeysDown, 0, sizeof io.KeysDown);
    for (int k : keys) io.KeysDown[k] = true;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##t", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    opt_begin("##display", 1);
    PresetRow(1);
    opt_end();
    ImGui::End();
    ImGui::Render();
  }
  // One key press; the number of settings stored by it.
  uint32_t Press(int key) {
    // Settings stored are counted as the rise in qvncfg::Version over the frame holding the key,
    // and the empty frame after it releases the key so the next Press is a fresh press.
    const uint32_t v = qvncfg::Version();
    Frame({key});
    const uint32_t sets = qvncfg::Version() - v;
    Frame();
    return sets;
  }
};

TEST_F(Presets, TheRowFollowsAndSetsThePresets) {
  EXPECT_EQ(PresetCurrent(), 0);  // the defaults are "Original"
  // From Original, Space stores 13 settings and selects preset 1.
  EXPECT_EQ(Press(kSpace), 13u);
  EXPECT_EQ(PresetCurrent(), 1);
  EXPECT_EQ(qvncfg::Get("display.crt"), "consumer");
  EXPECT_EQ(qvncfg::Get("display.crt_strength"), "100");

  EXPECT_EQ(Press(kRight), 12u);  // Sharp
  ASSERT_EQ(PresetCurrent(), 2);
  uint32_t all = 0, last = 0;
  // Four Right presses go from preset 2 to 6, storing 45 settings in all and 11 on the last step.
  for (int i = 0; i < 4; i++) all += last = Press(kRight);
  EXPECT_EQ(last, 11u);
  EXPECT_EQ(all, 45u);
  EXPECT_EQ(PresetCurrent(), 6);  // Enhanced, whatever Sharp left in the two keys it does not name
  EXPECT_EQ(qvncfg::Get("renderer.ssaa_textures"), "1");

  // Any setting away from the preset shows Custom; back, the preset again.
  qvncfg::Set("display.filter", "nearest");
  // -1 is the value PresetCurrent reports for Custom.
  EXPECT_EQ(PresetCurrent(), -1);
  qvncfg::Set("display.filter", "linear");
  EXPECT_EQ(PresetCurrent(), 6);
}

TEST_F(Presets, FromCustomEveryActionLandsOnOriginal) {
  // Custom is set again before each key, so each of the three actions is tried from Custom.
  for (int key : {kRight, kLeft, kSpace}) {
    qvncfg::Set("display.filter", "nearest");
    ASSERT_EQ(PresetCurrent(), -1);
    // From Custom each key stores 12 settings and selects preset 0.
    EXPECT_EQ(Press(key), 12u) << key;
    EXPECT_EQ(PresetCurrent(), 0) << key;
  }
}

TEST_F(Presets, TheLastPresetStopsStepsAndWraps) {
  qvncfg::Set("display.filter", "nearest");
  Press(kSpace);
  // Space from Custom lands on 0; seven Right presses then reach the last preset, 7.
  for (int i = 0; i < 7; i++) Press(kRight);
  ASSERT_EQ(PresetCurrent(), 7);
  // Right on the last preset stores nothing and stays there; Space instead wraps to 0 and stores
  // 12.
  EXPECT_EQ(Press(kRight), 0u);
  EXPECT_EQ(PresetCurrent(), 7);
  EXPECT_EQ(Press(kSpace), 12u);
  EXPECT_EQ(PresetCurrent(), 0);
}

TEST(PresetHelp, NamesEveryPreset) {
  const std::string h = PresetHelp();
  // rfind at position 0 checks only that the help text starts with this intro and the first
  // preset's line.
  EXPECT_EQ(h.rfind("A whole look in one step, from the PS2 as it was to the most modern:\nOriginal: The PS2's own "
                    "picture and 2D, unchanged.",
                    0),
            0u)
      << h;
  const std::string tail = "\nChanging any setting below shows Custom.";
  ASSERT_GE(h.size(), tail.size());
  EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
  EXPECT_NE(h.find("\nWidescreen: Enhanced, in native 16:9 with the UI at the picture's edges."), std::string::npos);
}

// The label depends on the layout setting: the test expects "PlayStation" with capitals not to act
// as "playstation", button 15 to fall back to qvninput::PadButtonName, and -1 or 99 to give "?".
TEST(PadLabels, Families) {
  qvncfg::ResetForTest();
  struct Case {
    const char* layout;
    int button;
    std::string label;
  } cases[] = {
      {"nintendo", 0, "B"},         {"nintendo", 26, "ZL"},     {"playstation", 4, "Share"},
      {"playstation", 6, "Options"}, {"playstation", 10, "R1"},  {"xbox", 9, "LB"},
      {"PlayStation", 0, "A"},       {"xbox", 5, "Guide"},       {"nintendo", 5, "Guide"},
      {"xbox", 7, "L-stick press"},  {"playstation", 7, "L-stick press"},
      {"xbox", 15, qvninput::PadButtonName(15)}, {"xbox", -1, "?"}, {"xbox", 99, "?"},
  };
  for (const Case& c : cases) {
    qvncfg::Set("gamepad.layout", c.layout);
    EXPECT_EQ(PadLabel(c.button), c.label) << c.layout << " " << c.button;
  }
}

class Capture : public ::testing::Test {
 protected:
  // Each case binds from the reset settings; TearDown ends a capture a failed assertion may have
  // left open.
  void SetUp() override {
    qvncfg::ResetForTest();
    qvninput::Init(nullptr, false);
  }
  void TearDown() override { CaptureEnd(); }
  // KeyMask and PadMask scan the current binds and return 0 when the key or button has none.
  static uint32_t KeyMask(int sc) {
    for (const auto& kb : qvninput::KeyBinds())
      if (kb.first == sc) return kb.second;
    return 0;
  }
  static uint32_t PadMask(int b) {
    for (const auto& pb : qvninput::PadBinds())
      if (pb.first == b) return pb.second;
    return 0;
  }
};

TEST_F(Capture, AKeyReplacesTheCellsKey) {
  const int l = qvninput::KeyFromName("L"), k = qvninput::KeyFromName("K");
  ASSERT_GT(l, 0);
  ASSERT_GT(k, 0);
  qvninput::SetKeyBind(l, qvninput::kCircle);
  qvninput::SetKeyBind(k, qvninput::kCross);
  testing::internal::CaptureStderr();
  CaptureStart(1, qvninput::kCircle, l);
  FinishCapture(0);  // a key without a name: still capturing
  EXPECT_EQ(g_cap, 1);
  // K had CROSS; capturing it for CIRCLE moves CIRCLE off L onto K, logs the bind to stderr and
  // writes the keyboard section.
  FinishCapture(k);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_cap, 0);
  EXPECT_EQ(KeyMask(l), 0u);
  EXPECT_EQ(KeyMask(k), qvninput::kCircle);
  EXPECT_NE(err.find("menu: bind: key K -> CIRCLE"), std::string::npos) << err;
  qvncfg::Section& kb = qvncfg::Raw("keyboard");
  EXPECT_EQ(kb["K"], "CIRCLE");
  // L may either be dropped from the section or stored as NONE.
  EXPECT_TRUE(kb.count("L") == 0 || kb["L"] == "NONE") << kb["L"];
}

TEST_F(Capture, AGamepadButtonTakesTheActionFromEveryOther) {
  // L2 is the left trigger by default: the right shoulder takes it.
  CaptureStart(2, qvninput::kL2, -1);
  FinishCapture(10);
  EXPECT_EQ(g_cap, 0);
  EXPECT_EQ(PadMask(qvninput::kLT), 0u);
  EXPECT_EQ(PadMask(10), qvninput::kL2);
  qvncfg::Section& gp = qvncfg::Raw("gamepad");
  EXPECT_EQ(gp["lefttrigger"], "NONE");
  EXPECT_EQ(gp["rightshoulder"], "L2");

  // CROSS to east: south (CROSS alone) is cleared, a button on CROSS+CIRCLE is kept.
  const uint32_t both = qvninput::kCross | qvninput::kCircle;
  // Button 3 holds two actions at once; it must survive the capture below.
  qvninput::SetPadBind(3, both);
  const uint32_t south = PadMask(0);
  ASSERT_EQ(south, qvninput::kCross);
  CaptureStart(2, qvninput::kCross, 0);
  FinishCapture(1);
  EXPECT_EQ(PadMask(0), 0u);
  EXPECT_EQ(PadMask(1), qvninput::kCross);
  // Only a button bound to CROSS alone was cleared; the two-action bind on 3 keeps its mask.
  EXPECT_EQ(PadMask(3), both);
}

}  // namespace
