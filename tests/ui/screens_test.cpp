// The skip panel, the caption and the settings hint, read back from the draw list (real
// fonts, no GPU) with the pointer record's game half written by the test.
#include <gtest/gtest.h>

#include <imgui/imgui_internal.h>

#include <cmath>

#include "cfg/cfg.h"
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"
#include "ui/skip.h"
#include "overlay/ui_font.h"
#include "screens_fixture.h"

namespace {

using uitest::Added;
using uitest::Bounds;
using uitest::GlyphQuads;

constexpr float kKx = 448.0f / 384.0f;

class Skip : public uitest::Screens {
 protected:
  void SetUp() override {
    Screens::SetUp();
    qvnui::SkipResetForTest();
  }
  // One overlay frame as the host runs it: the probe, the pointer registration, the panel
  // (when offered), the pointer's end. Returns what the panel drew.
  Added Frame(uint32_t skip) {
    Game(skip);
    PointerFrame();
    const int mark = Mark();
    if (qvnui::SkipActive()) qvnui::SkipDraw(list_, font_, 0, 0, 640, 448);
    return Since(mark);
  }
  float Vis() const { return qvnui::SkipVisibilityForTest(); }
};

TEST_F(Skip, FadesToHalfWhenOfferedAndToFullWhileHeld) {
  for (int i = 0; i < 5; i++) Frame(0x100);
  EXPECT_NEAR(Vis(), 5.0f / 12, 1e-5f);
  Frame(0x100);
  EXPECT_NEAR(Vis(), 0.5f, 1e-5f);  // 0.1 s
  for (int i = 0; i < 30; i++) Frame(0x100);
  EXPECT_NEAR(Vis(), 0.5f, 1e-5f);
  for (int i = 0; i < 5; i++) Frame(0x101);
  EXPECT_LT(Vis(), 0.99f);
  Frame(0x101);
  EXPECT_NEAR(Vis(), 1.0f, 1e-5f);  // 0.1 s later
  EXPECT_TRUE(Frame(0x000).v.empty());  // withdrawn: nothing, and the fade starts over
  EXPECT_EQ(Vis(), 0.0f);
  EXPECT_FALSE(qvnui::SkipActive());
  EXPECT_FALSE(Frame(0x300).v.empty());  // emphasis alone also aims at full
  EXPECT_NEAR(Vis(), 1.0f / 12, 1e-5f);
  for (int i = 0; i < 11; i++) Frame(0x200 | 0x100);
  EXPECT_NEAR(Vis(), 1.0f, 1e-5f);
}

TEST_F(Skip, ProgressFillsItsShareOfThePanel) {
  const float panel_w = 120 * kKx;
  const ImVec2 p0 = qvnui::Map(380, 414, qvnui::kAnchorRight);
  struct Case {
    uint32_t progress;
    float share;
  } cases[] = {{128, 128.0f / 255}, {255, 1.0f}, {1, 1.0f / 255}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    qvnui::SkipResetForTest();
    for (int i = 0; i < 12; i++) Frame(0x300 | c.progress);
    ASSERT_NEAR(Vis(), 1.0f, 1e-5f);
    const Added a = Frame(0x300 | c.progress);
    const auto fill = a.Colour(0x4CFFD676u), bar = a.Colour(0xFFFFD676u);
    if (c.share == 0) {
      EXPECT_TRUE(fill.empty());
      EXPECT_TRUE(bar.empty());
      continue;
    }
    const uitest::Box f = Bounds(fill), b = Bounds(bar);
    EXPECT_NEAR((f.x1 - f.x0) / panel_w, c.share, 1e-4f);
    EXPECT_NEAR(f.x0, p0.x, 1e-3f);
    EXPECT_NEAR(f.y1 - f.y0, 22.0f, 1e-3f);
    EXPECT_NEAR(b.x1 - b.x0, f.x1 - f.x0, 1e-3f);
    EXPECT_NEAR(b.y1 - b.y0, 2.0f, 1e-3f);  // 2K along the bottom
    EXPECT_NEAR(b.y1, f.y1, 1e-3f);
  }
  EXPECT_NEAR(128.0f / 255, 0.50196f, 1e-5f);
}

TEST_F(Skip, MovesAboveAnOpaqueAreaRegisteredBeforeIt) {
  // The panel's gradient (top and bottom colours at full visibility).
  auto panel = [](const Added& a) {
    std::vector<ImDrawVert> v = a.Colour(0xE24C1E1Eu), bottom = a.Colour(0xEC220B0Bu);
    v.insert(v.end(), bottom.begin(), bottom.end());
    return Bounds(v);
  };
  for (int i = 0; i < 12; i++) Frame(0x301);
  uitest::Box b = panel(Frame(0x301));
  EXPECT_NEAR(b.y0, 414, 1e-3f);
  EXPECT_NEAR(b.y1, 436, 1e-3f);
  // A battle panel over the lower right, registered earlier in the frame.
  Game(0x301);
  PointerFrame();
  qvnui::PointerBlock(qvnui::Map(300, 380, qvnui::kAnchorRight), qvnui::Map(512, 448, qvnui::kAnchorRight));
  const int mark = Mark();
  ASSERT_TRUE(qvnui::SkipActive());
  qvnui::SkipDraw(list_, font_, 0, 0, 640, 448);
  b = panel(Since(mark));
  EXPECT_NEAR(b.y1, 380 - 6, 1e-3f);  // 6K above it, the same height
  EXPECT_NEAR(b.y1 - b.y0, 22, 1e-3f);
}

TEST_F(Skip, KeyLabelOrNorthIcon) {
  struct Case {
    const char* prompts;
    const char* layout;
    unsigned cp;
  } cases[] = {{"keyboard", "playstation", 'I'},
               {"playstation", "xbox", 0x25B3},
               {"nintendo", "xbox", 'X'},
               {"xbox", "playstation", 'Y'}};
  ImFont* bold = qvnui::g_ui_font[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    ASSERT_TRUE(qvncfg::Set("display.prompts", c.prompts));
    ASSERT_TRUE(qvncfg::Set("gamepad.layout", c.layout));
    const Added a = Frame(0x100);
    EXPECT_EQ(GlyphQuads(a, bold, c.cp).size(), 1u);
    EXPECT_FALSE(GlyphQuads(a, bold, 'H').empty());  // "Hold to skip"
  }
  // With the north icon: drawn at 20K in place of the label.
  IconFolder();
  Icon("nintendo", "north", 3);
  ASSERT_TRUE(qvncfg::Set("display.prompts", "nintendo"));
  const int cmds = CmdMark();
  const Added a = Frame(0x100);
  EXPECT_TRUE(GlyphQuads(a, bold, 'X').empty());
  EXPECT_EQ(Textured(cmds, 203), 1);
}

// ---- Caption ----------------------------------------------------------------------------

class Caption : public uitest::Screens {
 protected:
  Added Draw(const std::string& text) {
    Game(0, text);
    PointerFrame();
    const int mark = Mark();
    qvnui::CaptionDraw(list_, font_, 0, 0, 640, 448);
    return Since(mark);
  }
};

TEST_F(Caption, LinesCentredAndStepped) {
  ImFont* bold = qvnui::g_ui_font[1];
  const float s = 17, scale = s / bold->FontSize;
  const ImFontGlyph* g = bold->FindGlyphNoFallback('A');
  ASSERT_NE(g, nullptr);
  const float cx = qvnui::Map(256, 0, qvnui::kAnchorCentre).x;
  // Text is placed on whole pixels.
  const float left = std::floor(cx - 0.5f * bold->CalcTextSizeA(s, 1e9f, 0, "A").x) + g->X0 * scale;
  struct Case {
    const char* text;
    std::vector<int> lines;  // line numbers of the A's
  } cases[] = {{"A\nA", {0, 1}}, {"A\n\nA", {0, 2}}, {"A\n", {0}}, {"\n", {}}, {"", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Added a = Draw(c.text);
    EXPECT_EQ(qvnui::CaptionActive(), *c.text != 0);
    if (c.lines.empty()) {
      EXPECT_TRUE(a.v.empty());
      continue;
    }
    const std::vector<ImVec2> q = GlyphQuads(a, bold, 'A', 0xFFFCEEE8u);
    ASSERT_EQ(q.size(), 2 * c.lines.size());  // each line twice
    for (size_t i = 0; i < q.size(); i++) {
      EXPECT_NEAR(q[i].x, left, 1e-3f);
      EXPECT_NEAR(q[i].y, std::floor(14 + 1.3f * s * float(c.lines[i / 2])) + g->Y0 * scale, 1e-3f);
    }
  }
}

// ---- Settings hint ------------------------------------------------------------------------

class Hint : public uitest::Screens {
 protected:
  Added Draw(float alpha = 1.0f) {
    const int mark = Mark();
    qvnui::menu::SettingsHint(list_, font_, alpha, 300, 480, 100);
    return Since(mark);
  }
};

TEST_F(Hint, RowRegistersTheSettingsClick) {
  const ImVec2 p0 = qvnui::Map(300, 100, qvnui::kAnchorRight), p1 = qvnui::Map(480, 122, qvnui::kAnchorRight);
  Added a = Draw();
  const uitest::Box strip = Bounds(a.Colour(0xFFFFD676u));
  EXPECT_NEAR(strip.x0, p0.x, 1e-3f);
  EXPECT_NEAR(strip.x1, p0.x + 3, 1e-3f);
  EXPECT_NEAR(strip.y1 - strip.y0, 22, 1e-3f);
  // The pointer over it: hovered next frame (outline at 0.55), a click opens the settings.
  qvnui::PointerMove(0.5f * (p0.x + p1.x), 0.5f * (p0.y + p1.y));
  EXPECT_FALSE(PointerFrame(true));
  a = Draw();
  EXPECT_GT(a.Count(0x8CFFD676u), 0u);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_TRUE(PointerFrame(true));
  EXPECT_EQ(Rec().presses[0], 0u);  // swallowed: the game never sees it
  // Half alpha halves the strip.
  EXPECT_GT(Draw(0.5f).Count(0x7FFFD676u), 0u);
}

TEST_F(Hint, BackKeyLabelOrIcon) {
  struct Case {
    const char* prompts;
    const char* layout;
    const char* label;
  } cases[] = {{"keyboard", "nintendo", "BKSP"},
               {"nintendo", "xbox", "\xE2\x88\x92"},
               {"playstation", "xbox", "SHARE"},
               {"xbox", "nintendo", "VIEW"}};
  ImFont* bold = qvnui::g_ui_font[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(qvncfg::Set("display.prompts", c.prompts));
    ASSERT_TRUE(qvncfg::Set("gamepad.layout", c.layout));
    EXPECT_STREQ(qvnui::PromptLabel(8), c.label);
    const Added a = Draw();
    unsigned cp = 0;
    const char* end = c.label + std::strlen(c.label);
    ImTextCharFromUtf8(&cp, c.label, end);
    EXPECT_FALSE(GlyphQuads(a, bold, cp).empty());
  }
  // Icons for the back button: used unless the family is the keyboard's.
  IconFolder();
  Icon("xbox", "back", 8);
  Icon("keyboard", "back", 8);
  const int cmds = CmdMark();
  ASSERT_TRUE(qvncfg::Set("display.prompts", "xbox"));
  Draw();
  EXPECT_EQ(Textured(cmds, 208), 1);
  ASSERT_TRUE(qvncfg::Set("display.prompts", "keyboard"));
  const int cmds2 = CmdMark();
  const Added a = Draw();
  EXPECT_EQ(Textured(cmds2, 208), 0);
  EXPECT_FALSE(GlyphQuads(a, bold, 'B').empty());
}

}  // namespace
