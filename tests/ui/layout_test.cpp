// Layout mapping: the UI area for plain, "wide" and native-widescreen pictures, the
// anchors, the settings snapshot's cadence and AnchorFor's thresholds.
#include <gtest/gtest.h>

#include "cfg/cfg.h"
#include "ui/layout.h"

namespace {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    qvncfg::ResetForTest();
    qvnui::LayoutResetForTest();
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx_);
    qvncfg::ResetForTest();
  }
  static void Display(float w, float h) { ImGui::GetIO().DisplaySize = ImVec2(w, h); }
  ImGuiContext* ctx_ = nullptr;
};

TEST_F(LayoutTest, PlainPictureMapsTheGameFrame) {
  Display(1280, 960);
  qvnui::LayoutBegin(0, 0, 1280, 960);
  EXPECT_NEAR(qvnui::LayoutK(), 2.142857f, 1e-5);
  EXPECT_NEAR(qvnui::LayoutKx(), 2.5f, 1e-5);
  qvnui::LayoutRect a = qvnui::LayoutArea();
  EXPECT_FLOAT_EQ(a.min.x, 0);
  EXPECT_FLOAT_EQ(a.max.x, 1280);
  EXPECT_FLOAT_EQ(a.min.y, 0);
  EXPECT_FLOAT_EQ(a.max.y, 960);
  ImVec2 p = qvnui::Map(256, 224, qvnui::kAnchorCentre);
  EXPECT_FLOAT_EQ(p.x, 640);
  EXPECT_FLOAT_EQ(p.y, 480);
  // The picture's own top edge moves every y.
  qvnui::LayoutBegin(0, 30, 1280, 960);
  EXPECT_FLOAT_EQ(qvnui::Map(256, 224, qvnui::kAnchorCentre).y, 510);
  EXPECT_FLOAT_EQ(qvnui::Unmap(ImVec2(640, 510), qvnui::kAnchorCentre).y, 224);
}

struct AreaCase {
  const char* layout;
  const char* widescreen;
  const char* native;
  float display, x, w;
  float ux0, ux1;
};

TEST_F(LayoutTest, UiAreaForWideAndWidescreen) {
  const AreaCase cases[] = {
      // "wide": 72 game pixels more each side, never closer than 2 % of the display.
      {"wide", "0", "0", 2560, 560, 1440, 357.5f, 2202.5f},
      {"wide", "0", "0", 1600, 80, 1440, 32, 1568},
      // The margin is at least 8.
      {"wide", "0", "0", 300, 0, 300, 8, 292},
      // Native widescreen: 86 game pixels each side clamped to the display, "wide" or not.
      {"wide", "1", "1", 2560, 560, 1440, 318.125f, 2241.875f},
      {"game", "1", "1", 2560, 560, 1440, 318.125f, 2241.875f},
      {"game", "1", "1", 1920, 240, 1440, 0, 1920},
      // Widescreen without the native renderer is no widescreen: "wide" applies again.
      {"wide", "1", "0", 2560, 560, 1440, 357.5f, 2202.5f},
      {"game", "1", "0", 2560, 560, 1440, 560, 2000},
      // Anything but exactly "wide" keeps the game area.
      {"Wide", "0", "0", 2560, 560, 1440, 560, 2000},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " ws " + c.widescreen + " native " + c.native + " display " +
                 std::to_string(c.display));
    qvncfg::Set("display.ui_layout", c.layout);
    qvncfg::Set("display.widescreen", c.widescreen);
    qvncfg::Set("renderer.native", c.native);
    qvnui::LayoutResetForTest();
    Display(c.display, 1080);
    qvnui::LayoutBegin(c.x, 0, c.w, 1080);
    EXPECT_FLOAT_EQ(qvnui::LayoutKx(), 2.8125f);
    EXPECT_FLOAT_EQ(qvnui::LayoutArea().min.x, c.ux0);
    EXPECT_FLOAT_EQ(qvnui::LayoutArea().max.x, c.ux1);
  }
}

TEST_F(LayoutTest, AnchorsMapAndUnmap) {
  qvncfg::Set("display.ui_layout", "wide");
  Display(2560, 1080);
  qvnui::LayoutBegin(560, 0, 1440, 1080);
  // Split: right rule from 256 on, left below.
  EXPECT_FLOAT_EQ(qvnui::Map(400, 0, qvnui::kAnchorSplit).x, 1887.5f);
  EXPECT_FLOAT_EQ(qvnui::Map(400, 0, qvnui::kAnchorRight).x, 1887.5f);
  EXPECT_FLOAT_EQ(qvnui::Map(256, 0, qvnui::kAnchorSplit).x, qvnui::Map(256, 0, qvnui::kAnchorRight).x);
  EXPECT_FLOAT_EQ(qvnui::Map(255.9f, 0, qvnui::kAnchorSplit).x, qvnui::Map(255.9f, 0, qvnui::kAnchorLeft).x);
  EXPECT_FLOAT_EQ(qvnui::Map(0, 0, qvnui::kAnchorLeft).x, 357.5f);
  EXPECT_FLOAT_EQ(qvnui::Map(512, 0, qvnui::kAnchorRight).x, 2202.5f);
  EXPECT_FLOAT_EQ(qvnui::Map(256, 0, qvnui::kAnchorCentre).x, 1280);
  EXPECT_FLOAT_EQ(qvnui::Map(256, 0, 7).x, 1280);  // unknown anchors centre
  // Unmap with anchor 2 uses the left rule, so a right-mapped point comes back shifted.
  EXPECT_FLOAT_EQ(qvnui::Unmap(ImVec2(1887.5f, 0), qvnui::kAnchorSplit).x, 544);
  EXPECT_FLOAT_EQ(qvnui::Unmap(ImVec2(1887.5f, 0), qvnui::kAnchorRight).x, 400);
  for (int anchor : {-1, 0, 1}) {
    ImVec2 p = qvnui::Map(123.5f, 321.25f, anchor);
    ImVec2 g = qvnui::Unmap(p, anchor);
    EXPECT_NEAR(g.x, 123.5f, 1e-3) << anchor;
    EXPECT_NEAR(g.y, 321.25f, 1e-3) << anchor;
  }
}

TEST_F(LayoutTest, SettingsAreReadEveryThirtyCalls) {
  Display(2560, 1080);
  qvnui::LayoutBegin(560, 0, 1440, 1080);  // call 1 reads "game"
  EXPECT_FLOAT_EQ(qvnui::LayoutArea().min.x, 560);
  qvncfg::Set("display.ui_layout", "wide");
  for (int call = 2; call <= 30; ++call) {
    qvnui::LayoutBegin(560, 0, 1440, 1080);
    ASSERT_FLOAT_EQ(qvnui::LayoutArea().min.x, 560) << "call " << call;
  }
  qvnui::LayoutBegin(560, 0, 1440, 1080);  // call 31
  EXPECT_FLOAT_EQ(qvnui::LayoutArea().min.x, 357.5f);
}

TEST(AnchorFor, Thresholds) {
  struct Case {
    float x0, x1;
    int anchor;
  } const cases[] = {
      {0, 512, 2},   {0, 100, -1},  {4, 400, 0},   {300, 500, 1}, {100, 540, 2},
      {9, 448, 0},   {-40, 399, 0}, {20, 321, -1}, {20, 322, 0},
      {0, 341.33334f, 0},  // centre exactly one third (as f32): not below it
      {300, 382.66669f, 0},  // centre exactly two thirds (as f32): not above it
      {300, 382.66672f, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(qvnui::AnchorFor(c.x0, c.x1), c.anchor) << c.x0 << ".." << c.x1;
}

}  // namespace
