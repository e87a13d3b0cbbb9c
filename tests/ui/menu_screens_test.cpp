// The menu list's title screen, pause panel and sprites, read back from the draw list (real
// fonts, no GPU), with the pointer's answers taken from its record.
#include <gtest/gtest.h>
#include <imgui/imgui_internal.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "cfg/cfg.h"
#include "ui/alpha.h"
#include "ui/art.h"
#include "ui/menu_internal.h"
#include "overlay/ui_font.h"
#include "screens_fixture.h"

namespace {

using qvnui::menu::Recognise;
using qvnui::menu::Sprite;
using qvnui::menu::SpriteShape;
using uitest::Added;
using uitest::Bounds;
using uitest::Box;

// Horizontal scale put into the context as kx. Expected horizontal sizes in game units are
// multiplied by it: the title panel's 52-unit padding becomes 52 × 448/384 ≈ 60.67 pixels, and the
// stroke offsets and shoulder gap scale the same way.
constexpr float kKx = 448.0f / 384.0f;

// Fills a menu::Ctx from the shared screens fixture's draw list and font. Each drawing function
// can then be called directly and its vertices read back with Mark and Since.
class MenuScreen : public uitest::Screens {
 protected:
  void SetUp() override {
    // The base set-up runs first because c_ is filled from its list_ and font_.
    Screens::SetUp();
    c_.list = list_;
    c_.font = font_;
    c_.k = 1;
    c_.kx = kKx;
    // A fixed time keeps the sparkle field's animation at a known state; only
    // SparkleFieldAndItsMotion moves it forward.
    c_.t = 0;
  }
  // Turns game coordinates into screen coordinates with the centre anchor, which the title and
  // pause tests use. The sprite tests use L with the left anchor instead.
  ImVec2 M(float x, float y) const { return qvnui::Map(x, y, qvnui::kAnchorCentre); }
  // The pointer at game point (x, y) and one pointer frame: what the game is told.
  void PointAt(float x, float y) {
    const ImVec2 p = M(x, y);
    // This only moves the pointer. The tests then call PointerFrame, draw, and call PointerFrame
    // again before reading Rec(), so the hit set during drawing is in the record.
    qvnui::PointerMove(p.x, p.y);
  }
  qvnui::menu::Ctx c_;
};

// ---- Title screen -----------------------------------------------------------------------

class Title : public MenuScreen {
 protected:
  // Every upload is answered with id 77, so textured commands for the image and the logo can be
  // counted by that one id.
  void SetUp() override {
    MenuScreen::SetUp();
    qvnui::ArtResetForTest();
    qvnui::ArtSetUploaderForTest([](uint64_t, const uint32_t*, uint32_t, uint32_t) -> uint64_t { return 77; });
    qvnui::menu::TitleResetForTest();
    // The old XDG_CONFIG_HOME is saved so TearDown can restore or unset it. The fresh mkdtemp
    // folder means the title_logo.png lookup sees only what Logo writes.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_xdg_ = old != nullptr;
    if (old) xdg_ = old;
    char tmpl[] = "/tmp/qvn-title-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    cfg_ = tmpl;
    setenv("XDG_CONFIG_HOME", cfg_.c_str(), 1);
  }
  // Pending art jobs are waited for before the art state is reset, the uploader removed and the
  // temporary folder deleted.
  void TearDown() override {
    qvnui::ArtJobsWaitForTest();
    qvnui::ArtResetForTest();
    qvnui::ArtSetUploaderForTest(nullptr);
    if (had_xdg_) setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(cfg_);
    MenuScreen::TearDown();
  }
  // The game's image 1 (uploaded as id 77) and a title_logo override of w x h (id 77 too;
  // told apart by their texture coordinates).
  void Image() {
    // A 16 × 16 opaque image whose byte count is the pixel count times 4. After the jobs finish
    // and ArtFrame runs, image 1 must have a nonzero handle.
    std::vector<uint32_t> px(16 * 16, 0xFF336699u);
    qvnui::ArtImageSet(1, 16, 16, px.data(), uint32_t(px.size() * 4));
    qvnui::ArtJobsWaitForTest();
    qvnui::ArtFrame();
    ASSERT_NE(qvnui::ArtImage(1), 0u);
  }
  void Logo(int w, int h) {
    std::filesystem::create_directories(cfg_ + "/qvn/art");
    // A plain white RGBA image, so the logo quad can be found by its 0xFFFFFFFF vertex colour.
    std::vector<uint32_t> px(size_t(w) * h, 0xFFFFFFFFu);
    ASSERT_TRUE(stbi_write_png((cfg_ + "/qvn/art/title_logo.png").c_str(), w, h, 4, px.data(), w * 4));
  }
  Added Draw(uint32_t variant, int32_t selected, int32_t fade = 0) {
    GpuUiMenuOp op{};
    op.kind = MenuTitle;
    // The selected row index goes in z and the variant in word. The fade level is stored in colour
    // as its unsigned bit pattern, so -64 arrives as 0xFFFFFFC0.
    op.z = selected;
    op.word = variant;
    op.colour = uint32_t(fade);
    const int mark = Mark();
    qvnui::menu::TitleDraw(c_, op);
    return Since(mark);
  }
  static std::vector<ImDrawVert> Panel(const Added& a, float alpha) {
    // Collects the vertices of the panel's two fill colours. Each colour's alpha is derived from
    // its own base (226 and 236) and the given alpha, so a wrong fade level finds no vertices.
    std::vector<ImDrawVert> v = a.Colour(qvnui::WithAlpha(0x4C1E1Eu, qvnui::AlphaByte(226, alpha)));
    const std::vector<ImDrawVert> b = a.Colour(qvnui::WithAlpha(0x220B0Bu, qvnui::AlphaByte(236, alpha)));
    v.insert(v.end(), b.begin(), b.end());
    return v;
  }
  std::string cfg_, xdg_;
  bool had_xdg_ = false;
};

// Variant 0xFFFFFFFF gives three entries and every other variant gives four. In variant 1, item 3
// answers with id 2, so items and ids are checked separately.
TEST_F(Title, EntriesPanelAndRowHits) {
  struct Case {
    uint32_t variant;
    std::vector<int> items, ids;
    float bottom;
  } cases[] = {{0xFFFFFFFFu, {0, 1, 4}, {0, 1, 4}, 346},
               {1, {0, 1, 3, 4}, {0, 1, 2, 4}, 364},
               {0, {0, 1, 2, 4}, {0, 1, 2, 4}, 364},
               {7, {0, 1, 2, 4}, {0, 1, 2, 4}, 364}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    qvnui::menu::TitleEntry e[4];
    // TitleEntries writes at most four entries into e and returns how many it wrote.
    const int n = qvnui::menu::TitleEntries(c.variant, e);
    ASSERT_EQ(n, int(c.items.size()));
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(e[i].item, c.items[i]);
      EXPECT_EQ(e[i].id, c.ids[i]);
    }
    const Box b = Bounds(Panel(Draw(c.variant, 0), 0.92f));
    // The panel top is fixed at 282. Each extra row adds 18 to the bottom: 346 for three entries
    // and 364 for four, the same 18-unit pitch the hit probes step by.
    EXPECT_NEAR(b.y0, 282, 1e-3f);
    EXPECT_NEAR(b.y1, c.bottom, 1e-3f);
    // Each row answers with its id under the pointer.
    for (int i = 0; i < n; i++) {
      // Aims at row i's middle, 8 units below its top at 288 + 18i. Group 1 is the title menu's
      // hit group.
      PointAt(256, 288 + 18 * i + 8);
      PointerFrame(true);
      Draw(c.variant, 0);
      PointerFrame(true);
      EXPECT_EQ(Rec().hit_group, 1);
      EXPECT_EQ(Rec().hit_id, c.ids[i]);
    }
  }
  // The widest entry sets the half width: "Uninstall from HDD" widens the panel.
  const Box three = Bounds(Panel(Draw(0xFFFFFFFFu, 0), 0.92f));
  const Box four = Bounds(Panel(Draw(1, 0), 0.92f));
  // Each label is measured at size 17. The panel's width is the widest label plus the scaled
  // padding.
  const float widest = std::max({W(17, "New Game"), W(17, "Continue"), W(17, "Settings")});
  EXPECT_NEAR(three.x1 - three.x0, widest + 52 * kKx, 1e-2f);
  EXPECT_NEAR(four.x1 - four.x0, W(17, "Uninstall from HDD") + 52 * kKx, 1e-2f);
}

TEST_F(Title, FadeLevelSetsPanelAndRowAlpha) {
  struct Case {
    int32_t fade;
    float panel, row;
  } cases[] = {{0, 0.92f, 1}, {64, 0.46f, 0.5f}, {128, 0, 0}, {300, 0, 0}, {-64, 0.92f, 1}, {INT_MIN, 0.92f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fade);
    EXPECT_FLOAT_EQ(qvnui::menu::TitleFadeAlpha(c.fade) * 0.92f, c.panel);
    const Added a = Draw(0xFFFFFFFFu, 0, c.fade);
    if (c.row == 0) {
      // At zero row alpha, no vertex of the whole draw may carry any alpha.
      for (const ImDrawVert& v : a.v) EXPECT_EQ(v.col >> 24, 0u);
      continue;
    }
    EXPECT_FALSE(Panel(a, c.panel).empty());
    // The unselected entries' text at the row alpha, the selected one's in the light colour.
    EXPECT_GT(a.Count(qvnui::Fade(0xFFCDA296u, c.row)), 0u);
    EXPECT_GT(a.Count(qvnui::Fade(0xFFFCEEE8u, c.row)), 0u);
  }
}

TEST_F(Title, BackgroundSparklesAndLogoNeedImageOne) {
  // No image 1: the panel and rows only, and the sparkle field is not made yet.
  int cmds = CmdMark();
  Added a = Draw(0xFFFFFFFFu, 1);
  EXPECT_FALSE(Panel(a, 0.92f).empty());
  EXPECT_EQ(Textured(cmds, 77), 0);
  EXPECT_FALSE(qvnui::menu::TitleSparklesMadeForTest());

  Image();
  cmds = CmdMark();
  a = Draw(0xFFFFFFFFu, 1);
  EXPECT_GE(Textured(cmds, 77), 1);
  EXPECT_TRUE(qvnui::menu::TitleSparklesMadeForTest());
  ASSERT_GE(a.v.size(), 4u);  // the whole image over the frame
  // The first quad is the background. It covers the frame from game y 0 to 448 and spans the
  // texture's full v range from 0 to 1.
  EXPECT_EQ(a.v[0].pos.x, M(0, 0).x);
  EXPECT_EQ(a.v[2].pos.y, M(0, 448).y);
  EXPECT_EQ(a.v[0].uv.y, 0.0f);
  EXPECT_EQ(a.v[2].uv.y, 1.0f);

  // With a 344 x 100 override: one texel row of the background, the logo at its height.
  Logo(344, 100);
  // Art is reset and image 1 is set again after the logo file is written.
  qvnui::ArtResetForTest();
  Image();
  a = Draw(0xFFFFFFFFu, 1);
  ASSERT_GE(a.v.size(), 4u);
  // With the override present, all four background vertices share one v, so one texel row is
  // stretched over the frame.
  for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(a.v[i].uv.y, 0.60714287f);
  const ImDrawVert* logo = nullptr;
  // The logo is the first white quad after the background whose first vertex has uv (0, 0) and
  // whose third vertex has v = 1.
  for (size_t i = 4; i + 2 < a.v.size(); i++)
    if (a.v[i].col == 0xFFFFFFFFu && a.v[i].uv.x == 0 && a.v[i].uv.y == 0 && a.v[i + 2].uv.y == 1) {
      logo = &a.v[i];
      break;
    }
  ASSERT_NE(logo, nullptr);
  // The logo keeps the file's proportions. It spans game x 84 to 428 (344 wide), and its height
  // 192.3333 − 75.6667 = 116.6667 is 100 × kKx.
  EXPECT_NEAR(logo[0].pos.x, M(84, 75.6667f).x, 1e-3f);
  EXPECT_NEAR(logo[0].pos.y, 75.6667f, 1e-3f);
  EXPECT_NEAR(logo[2].pos.x, M(428, 0).x, 1e-3f);
  EXPECT_NEAR(logo[2].pos.y, 192.3333f, 1e-3f);
  // The title line with its mark, and the notice.
  EXPECT_FALSE(uitest::GlyphQuads(a, font_, 0xAE).empty());
  EXPECT_GT(a.Count(qvnui::WithAlpha(0x695046u, 230)), 0u);
  EXPECT_GT(a.Count(qvnui::WithAlpha(0x82695Fu, 220)), 0u);
}

TEST_F(Title, SparkleFieldAndItsMotion) {
  qvnui::menu::Sparkle s[qvnui::menu::kSparkles];
  qvnui::menu::MakeSparkles(s);
  // MakeSparkles is deterministic: the first two sparkles always get these positions, speeds and
  // phases.
  const double want[2][4] = {{24.548, 81.083, 14.148, 3.230}, {102.853, 241.187, 6.032, 6.180}};
  for (int i = 0; i < 2; i++) {
    EXPECT_NEAR(s[i].x, want[i][0], 1e-3);
    EXPECT_NEAR(s[i].y, want[i][1], 1e-3);
    EXPECT_NEAR(s[i].speed, want[i][2], 1e-3);
    EXPECT_NEAR(s[i].phase, want[i][3], 1e-3);
  }
  int near_edge = 0, lit = 0;
  for (const auto& p : s) {
    // Counts sparkles within 120 units of the left or right edge of the 512-wide field. The next
    // lines recompute the halo alpha: w runs 0 to 1 with the phase, and g rises from 0 at 120
    // units to 1 at 60. For example, e = 90 and sin(phase) = 0 give 30 × 0.5 × 0.5 = 7.5, which
    // truncates to 7, so the sparkle is lit.
    const double e = std::min(p.x, 512 - p.x);
    if (e > 120) continue;
    near_edge++;
    const double w = 0.5 * std::sin(p.phase) + 0.5, g = std::min((120 - e) / 60, 1.0);
    if (unsigned(30 * w * g) > 0) lit++;
  }
  EXPECT_EQ(near_edge, 79);

  Image();
  // At t = 0 every sparkle near an edge with a visible halo draws one (10-segment circle).
  auto halos = [](const Added& a) {
    std::vector<ImDrawVert> v;
    for (const ImDrawVert& x : a.v)
      if ((x.col & 0xFFFFFFu) == 0xFFD2AAu && (x.col >> 24) != 0) v.push_back(x);
    return v;
  };
  // One probe circle in the halo colour measures how many vertices a 10-segment filled circle
  // adds, so the check below does not depend on the draw list's tessellation.
  const int probe = Mark();
  list_->AddCircleFilled(ImVec2(50, 50), 3, 0xFFFFD2AAu, 10);
  const size_t per_circle = halos(Since(probe)).size();
  Added a = Draw(0xFFFFFFFFu, 0);
  EXPECT_EQ(halos(a).size(), size_t(lit) * per_circle);

  // Ninety-seven days after boot, one frame later the sparkles have moved.
  c_.t = 97.0 * 86400;
  const ImVec2 before = uitest::Centroid(halos(Draw(0xFFFFFFFFu, 0)));
  c_.t += 1.0 / 60;
  const ImVec2 after = uitest::Centroid(halos(Draw(0xFFFFFFFFu, 0)));
  EXPECT_GT(std::fabs(after.x - before.x) + std::fabs(after.y - before.y), 1e-3f);
}

// ---- Pause panel ------------------------------------------------------------------------

class Pause : public MenuScreen {
 protected:
  // The pause variant travels in word, as it does for the title.
  Added Draw(uint32_t variant) {
    GpuUiMenuOp op{};
    op.kind = MenuPause;
    op.word = variant;
    const int mark = Mark();
    qvnui::menu::PauseDraw(c_, op);
    return Since(mark);
  }
  // Every code point of label drawn at the key-label size (0.78 x 15K).
  bool LabelDrawn(const Added& a, const char* label) {
    // 0.78 × 15 = 11.7 pixels. Each UTF-8 code point must have its own glyph in font_, with no
    // fallback, and at least one drawn rectangle whose height is that glyph's height scaled to
    // 11.7.
    const float size = 0.78f * 15;
    for (const char* p = label; *p;) {
      unsigned cp = 0;
      p += ImTextCharFromUtf8(&cp, p, nullptr);
      const ImFontGlyph* g = font_->FindGlyphNoFallback(ImWchar(cp));
      if (!g) return false;
      bool found = false;
      for (const Box& b : uitest::GlyphRects(a, font_, cp))
        if (std::fabs((b.y1 - b.y0) - (g->Y1 - g->Y0) * size / font_->FontSize) < 1e-3f) found = true;
      if (!found) return false;
    }
    return true;
  }
};

// Rows sit 22 units apart from 230 and are probed 9 units down. In variant 0 the first row answers
// with group 3, id 2048 and the second with group 0, id 0. In variant 1 they answer with group 3,
// ids 16 and 2048. Keyboard prompts show key names whatever the layout.
TEST_F(Pause, LabelsAndHitCodes) {
  struct Case {
    const char* prompts;
    const char* layout;
    uint32_t variant;
    const char* labels[2];
    int group[2], id[2];
  } cases[] = {
      {"keyboard", "nintendo", 0, {"ENTER", "BKSP"}, {3, 0}, {2048, 0}},
      {"keyboard", "", 1, {"I", "ENTER"}, {3, 3}, {16, 2048}},
      {"playstation", "xbox", 0, {"OPTIONS", "SHARE"}, {3, 0}, {2048, 0}},
      {"playstation", "xbox", 1, {"\xE2\x96\xB3", "OPTIONS"}, {3, 3}, {16, 2048}},
      {"nintendo", "xbox", 0, {"+", "\xE2\x88\x92"}, {3, 0}, {2048, 0}},
      {"nintendo", "playstation", 1, {"X", "+"}, {3, 3}, {16, 2048}},
      {"xbox", "playstation", 0, {"MENU", "VIEW"}, {3, 0}, {2048, 0}},
      {"xbox", "", 1, {"Y", "MENU"}, {3, 3}, {16, 2048}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prompts) + " " + c.layout + " " + std::to_string(c.variant));
    ASSERT_TRUE(qvncfg::Set("display.prompts", c.prompts));
    ASSERT_TRUE(qvncfg::Set("gamepad.layout", c.layout));
    for (int i = 0; i < 2; i++) {
      PointAt(300, 230 + 22 * i + 9);
      PointerFrame(true);
      const Added a = Draw(c.variant);
      EXPECT_TRUE(LabelDrawn(a, c.labels[i])) << c.labels[i];
      PointerFrame(true);
      EXPECT_EQ(Rec().hit_group, c.group[i]);
      EXPECT_EQ(Rec().hit_id, c.id[i]);
    }
  }
  // The hit code for index 2 is 32.
  EXPECT_EQ(qvnui::menu::PauseHitCode(2), 32);
}

TEST_F(Pause, SettingsRowClickOpensTheSettings) {
  // The second row of variant 0 answers with group 0 (see the table above). A press there is kept
  // by the UI: PointerFrame returns true and the game's press count stays 0.
  PointAt(300, 252 + 9);
  PointerFrame(true);
  Draw(0);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_TRUE(PointerFrame(true));
  EXPECT_EQ(Rec().presses[0], 0u);
  // Pressed, then hovered once released: the row's outline at full and at 0.55.
  EXPECT_GT(Draw(0).Count(0xFFFFD676u), 0u);
  qvnui::PointerButton(qvnui::kPointerLeft, false);
  PointerFrame(true);
  EXPECT_GT(Draw(0).Count(0x8CFFD676u), 0u);
  // The same click on the Resume row goes to the game.
  PointAt(300, 230 + 9);
  PointerFrame(true);
  Draw(0);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  // On the Resume row the same press goes through: PointerFrame returns false, the press is
  // counted and the hit id is 2048.
  EXPECT_FALSE(PointerFrame(true));
  EXPECT_EQ(Rec().presses[0], 1u);
  EXPECT_EQ(Rec().hit_id, 2048);
}

TEST_F(Pause, PromptIconsUnlessKeyboard) {
  IconFolder();
  for (const char* family : {"xbox", "keyboard"}) {
    Icon(family, "start", 9);
    Icon(family, "back", 8);
  }
  ASSERT_TRUE(qvncfg::Set("display.prompts", "xbox"));
  int cmds = CmdMark();
  Added a = Draw(0);
  // With xbox prompts, each of the two prompt icons is drawn as exactly one textured command, and
  // the MENU text is not drawn.
  EXPECT_EQ(Textured(cmds, 209), 1);
  EXPECT_EQ(Textured(cmds, 208), 1);
  EXPECT_FALSE(LabelDrawn(a, "MENU"));
  // The icon is 22K square, centred on the icon point of its row.
  ASSERT_TRUE(qvncfg::Set("display.prompts", "keyboard"));
  cmds = CmdMark();
  a = Draw(0);
  EXPECT_EQ(Textured(cmds, 209), 0);
  EXPECT_TRUE(LabelDrawn(a, "ENTER"));
  EXPECT_TRUE(LabelDrawn(a, "BKSP"));
}

// Every layout and prompt setting, auto included, must give labels for buttons 9, 8 and 3 whose
// every code point is in all three fonts. A missing glyph would otherwise fall back silently.
TEST_F(Pause, KeyLabelsAreInTheFonts) {
  for (const char* layout : {"playstation", "nintendo", "xbox"})
    for (const char* prompts : {"xbox", "playstation", "nintendo", "keyboard", "auto"}) {
      ASSERT_TRUE(qvncfg::Set("gamepad.layout", layout));
      ASSERT_TRUE(qvncfg::Set("display.prompts", prompts));
      for (int button : {9, 8, 3})
        for (const char* p = qvnui::PromptLabel(button); *p;) {
          unsigned cp = 0;
          p += ImTextCharFromUtf8(&cp, p, nullptr);
          for (ImFont* f : {font_, qvnui::g_ui_font[1], uitest::Fonts().body})
            EXPECT_NE(f->FindGlyphNoFallback(ImWchar(cp)), nullptr) << std::hex << cp;
        }
    }
}

// ---- Sprites ------------------------------------------------------------------------------

GpuUiMenuOp SpriteOp(int x, int y, int w, int h, int ua, int va, int ub, int vb, uint8_t cls = 0, uint8_t sub = 0,
                     uint32_t tbp = 0x1000, uint32_t colour = 0x80808080u) {
  GpuUiMenuOp op{};
  op.kind = MenuSprite;
  // The texture rectangle ua, va, ub, vb is carried in a, b, c and d, narrowed to int16_t like the
  // size. tex0_lo is the texture base, which defaults to 0x1000. The battle sheet is 0x3800.
  op.x = x, op.y = y, op.w = int16_t(w), op.h = int16_t(h);
  op.a = int16_t(ua), op.b = int16_t(va), op.c = int16_t(ub), op.d = int16_t(vb);
  op.cls = cls, op.sub = sub;
  op.tex0_lo = tbp;
  op.colour = colour;
  return op;
}

TEST(SpriteRecognition, Table) {
  // On this texture base, a rectangle that matches a button rectangle is recognised as a Button
  // with sheet set. Small offsets of one to two texels still match, ua 48 gives button 3 and ua 0
  // gives button 1. ua 50, or a v outside the button area, falls back to Plain.
  const uint32_t kSheet = 0x3800;
  struct Case {
    const char* what;
    GpuUiMenuOp op;
    SpriteShape shape;
    int button = -1, side = 0;
    char ch = 0;
    bool sheet = false;
  };
  auto hidden = SpriteOp(10, 10, 16, 16, 48, 192, 24, 24, 0, 0, kSheet);
  hidden.hidden = 1;
  // The same shoulder op as "shoulder 12", but with colour alpha 0x3F instead of 0x80. The table
  // expects None for it.
  auto faded = SpriteOp(10, 10, 20, 10, 0, 0, 29, 20, 2, 12, 0x1000, 0x3F808080u);
  Case cases[] = {
      {"hidden", hidden, SpriteShape::None},
      {"sheet ua 48", SpriteOp(10, 10, 16, 16, 48, 192, 24, 24, 0, 0, kSheet), SpriteShape::Button, 3, 0, 0, true},
      {"sheet ua 49", SpriteOp(10, 10, 16, 16, 49, 190, 23, 26, 0, 0, kSheet), SpriteShape::Button, 3, 0, 0, true},
      {"sheet ua 0", SpriteOp(10, 10, 16, 16, 0, 194, 26, 23, 0, 0, kSheet), SpriteShape::Button, 1, 0, 0, true},
      {"sheet ua 50: rule S", SpriteOp(10, 10, 16, 16, 50, 192, 24, 24, 0, 0, kSheet), SpriteShape::Plain},
      {"sheet, no button rect", SpriteOp(10, 10, 16, 16, 48, 100, 24, 24, 0, 0, kSheet), SpriteShape::Plain},
      {"class 3 sub 3", SpriteOp(10, 10, 16, 16, 0, 0, 24, 24, 3, 3), SpriteShape::Button, 0},
      {"class 3 sub 4: rule P", SpriteOp(10, 10, 16, 16, 64, 0xA0, 16, 16, 3, 4), SpriteShape::Cursor},
      {"class 3 sheet ua 50: rule G", SpriteOp(10, 10, 16, 16, 50, 192, 24, 24, 3, 1, kSheet), SpriteShape::Button, 2},
      {"shoulder 12", SpriteOp(10, 10, 20, 10, 0, 0, 29, 20, 2, 12), SpriteShape::Shoulder, -1, 1},
      {"shoulder 13", SpriteOp(10, 10, 20, 10, 0, 0, 29, 20, 2, 13), SpriteShape::Shoulder, -1, 0},
      {"shoulder 20", SpriteOp(10, 10, 20, 10, 0, 0, 29, 20, 2, 20), SpriteShape::Shoulder, -1, 0},
      {"shoulder faded", faded, SpriteShape::None},
      {"class 2 vb 21: rule P", SpriteOp(10, 10, 100, 1, 0, 0, 29, 21, 2, 12), SpriteShape::HDivider},
      {"class 2 other: rule T", SpriteOp(10, 10, 16, 16, 48, 192, 24, 24, 2, 1, kSheet), SpriteShape::Button, 3, 0, 0,
       true},
      {"ua 64 100x1", SpriteOp(10, 10, 100, 1, 64, 0x10, 16, 16), SpriteShape::HDivider},
      {"ua 64 8x1 va A0", SpriteOp(10, 10, 8, 1, 64, 0xA0, 16, 16), SpriteShape::Cursor},
      {"ua 64 8x1 va 10", SpriteOp(10, 10, 8, 1, 64, 0x10, 16, 16), SpriteShape::Plain},
      {"ua 64 2x20", SpriteOp(10, 10, 2, 20, 64, 0x10, 16, 16), SpriteShape::VDivider},
      {"ua 0 va B0 10x2", SpriteOp(10, 10, 10, 2, 0, 0xB0, 16, 16), SpriteShape::Cursor},
      {"ua 0 va C0 20x2", SpriteOp(10, 10, 20, 2, 0, 0xC0, 16, 16), SpriteShape::HDivider},
      {"ua 0 va B0 2x20", SpriteOp(10, 10, 2, 20, 0, 0xB0, 16, 16), SpriteShape::VDivider},
      {"ua 0 va B0 10x10", SpriteOp(10, 10, 10, 10, 0, 0xB0, 16, 16), SpriteShape::Cursor},
      {"ub 16 vb 8: stroke", SpriteOp(10, 10, 12, 2, 5, 5, 16, 8), SpriteShape::HDivider},
      {"stroke 11 wide", SpriteOp(10, 10, 11, 2, 5, 5, 40, 8), SpriteShape::Plain},
      {"stroke 2x12", SpriteOp(10, 10, 2, 12, 5, 5, 40, 8), SpriteShape::VDivider},
      {"stroke 2x11", SpriteOp(10, 10, 2, 11, 5, 5, 40, 8), SpriteShape::Plain},
      {"highlight", SpriteOp(10, 10, 200, 24, 512, 186, 165, 24), SpriteShape::Highlight},
      {"class 8 sub 2", SpriteOp(10, 10, 8, 16, 0, 0, 8, 16, 8, 2), SpriteShape::Separator, -1, 0, ':'},
      {"class 8 sub 3", SpriteOp(10, 10, 8, 16, 0, 0, 8, 16, 8, 3), SpriteShape::Separator, -1, 0, '/'},
      {"class 8 sheet", SpriteOp(10, 10, 16, 16, 24, 192, 24, 24, 8, 1, kSheet), SpriteShape::Button, 2, 0, 0, true},
      {"class 12 sub 1", SpriteOp(10, 10, 100, 20, 0, 0, 8, 8, 12, 1), SpriteShape::Glow},
      {"class 12 sub 2", SpriteOp(10, 10, 100, 20, 0, 0, 8, 8, 12, 2), SpriteShape::Stroke},
      {"class 12 sub 3: rule T", SpriteOp(10, 10, 100, 20, 0, 0, 8, 8, 12, 3), SpriteShape::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sprite s = Recognise(c.op);
    EXPECT_EQ(int(s.shape), int(c.shape));
    // The button index is checked only for Button shapes. Every other shape must report -1.
    EXPECT_EQ(s.button, c.shape == SpriteShape::Button ? c.button : -1);
    EXPECT_EQ(s.side, c.side);
    EXPECT_EQ(s.ch, c.ch);
    EXPECT_EQ(s.sheet, c.sheet);
  }
}

class SpriteShapes : public MenuScreen {
 protected:
  // Sprites default to the left anchor, and L maps expected points the same way.
  Added Draw(const GpuUiMenuOp& op, int anchor = qvnui::kAnchorLeft) {
    const int mark = Mark();
    qvnui::menu::SpriteDraw(c_, op, anchor);
    return Since(mark);
  }
  ImVec2 L(float x, float y) const { return qvnui::Map(x, y, qvnui::kAnchorLeft); }
};

TEST_F(SpriteShapes, CursorGlowOnlyWhileVisible) {
  // At colour alpha 0x30 the cursor draws nothing at all.
  EXPECT_TRUE(Draw(SpriteOp(100, 100, 8, 1, 64, 0xA0, 16, 16, 0, 0, 0x1000, 0x30808080u)).v.empty());
  const Added a = Draw(SpriteOp(100, 100, 8, 1, 64, 0xA0, 16, 16, 0, 0, 0x1000, 0x80808080u));
  const Box b = Bounds(a.Colour(0x0AFFD676u));
  // The glow is centred on the sprite's middle, (100 + 8/2, 100 + 1/2) = (104, 100.5). Its outer
  // circle reaches 17 pixels each way.
  const ImVec2 c = L(104, 100.5f);
  EXPECT_NEAR(b.x0, c.x - 17, 0.6f);  // the widest of the three circles, 17K
  EXPECT_NEAR(b.x1, c.x + 17, 0.6f);
  EXPECT_NEAR(0.5f * (b.y0 + b.y1), c.y, 1e-3f);
}

TEST_F(SpriteShapes, Dividers) {
  // Horizontal: clear ends ramping over 12 % to the solid middle.
  Added a = Draw(SpriteOp(100, 100, 100, 1, 64, 0x10, 16, 16));
  // The solid part starts 12 % of the mapped length in from each clear end. For 100 game units
  // this is 0.12 × len at both sides.
  Box solid = Bounds(a.Colour(0x8CEBB496u)), clear = Bounds(a.Colour(0x00EBB496u));
  const float x0 = L(100, 0).x, x1 = L(200, 0).x, len = x1 - x0;
  EXPECT_NEAR(clear.x0, x0, 1e-3f);
  EXPECT_NEAR(clear.x1, x1, 1e-3f);
  EXPECT_NEAR(solid.x0, x0 + 0.12f * len, 1e-3f);
  EXPECT_NEAR(solid.x1, x1 - 0.12f * len, 1e-3f);
  EXPECT_NEAR(solid.y1 - solid.y0, 1, 1e-3f);  // max(0.9K, 1)
  // Vertical: opaque at the top, clear at the bottom.
  a = Draw(SpriteOp(100, 100, 2, 20, 64, 0x10, 16, 16));
  solid = Bounds(a.Colour(0x8CEBB496u));
  clear = Bounds(a.Colour(0x00EBB496u));
  // The solid colour sits only at the top edge, y = 100. The clear colour reaches the bottom at y
  // + h = 120.
  EXPECT_NEAR(solid.y0, 100, 1e-3f);
  EXPECT_NEAR(solid.y1, 100, 1e-3f);
  EXPECT_NEAR(clear.y1, 120, 1e-3f);
  // Game sums never overflow: a divider at the far right of the i32 range still runs right.
  a = Draw(SpriteOp(INT32_MAX - 50, 100, 100, 1, 64, 0x10, 16, 16));
  ASSERT_FALSE(a.v.empty());
  EXPECT_GT(Bounds(a.v).x0, 2e9f);
}

TEST_F(SpriteShapes, HighlightGlowStrokeAndSeparator) {
  Added a = Draw(SpriteOp(100, 100, 200, 24, 512, 186, 165, 24));
  // The left strip is 2.5 pixels wide and runs from 2 below the top to 2 above the bottom of the
  // 24-unit-high sprite (102 to 122).
  Box strip = Bounds(a.Colour(0xFFFFA0BEu));
  EXPECT_NEAR(strip.x0, L(100, 0).x, 1e-3f);
  EXPECT_NEAR(strip.x1 - strip.x0, 2.5f, 1e-3f);
  EXPECT_NEAR(strip.y0, 102, 1e-3f);
  EXPECT_NEAR(strip.y1, 122, 1e-3f);
  EXPECT_GT(a.Count(0x7FBE5C78u), 0u);  // the bar's gradient from 127 ...
  EXPECT_GT(a.Count(0x28BE5C78u), 0u);  // ... to 40
  EXPECT_GT(a.Count(0x72FFA0BEu), 0u);  // the bottom line

  a = Draw(SpriteOp(100, 100, 100, 20, 0, 0, 8, 8, 12, 1));
  // The glow line is 1.5 pixels thick and centred at y + h/2 = 110, with a fainter 0x26 layer
  // around it.
  const Box glow = Bounds(a.Colour(0xBFFFD676u));
  EXPECT_NEAR(glow.y1 - glow.y0, 1.5f, 1e-3f);
  EXPECT_NEAR(0.5f * (glow.y0 + glow.y1), 110, 1e-3f);
  EXPECT_GT(a.Count(0x26FFD676u), 0u);

  a = Draw(SpriteOp(100, 100, 100, 20, 0, 0, 8, 8, 12, 2));
  const Box stroke = Bounds(a.Colour(0xB2FFD676u));
  // The stroke lies between 3 and 6 scaled units from the sprite's left edge and runs the full
  // height of 20.
  EXPECT_NEAR(stroke.x0, L(100, 0).x + 3 * kKx, 1e-3f);
  EXPECT_NEAR(stroke.x1, L(100, 0).x + 6 * kKx, 1e-3f);
  EXPECT_NEAR(stroke.y1 - stroke.y0, 20, 1e-3f);

  // ":" in the label font, at 30.4K when over 14 high and 24.7K otherwise.
  ImFont* label = qvnui::g_ui_font[2];
  // Heights 16 and 14 fall on both sides of the "over 14 high" rule, so both glyph sizes are
  // checked.
  for (int h : {16, 14}) {
    a = Draw(SpriteOp(100, 100, 8, int16_t(h), 0, 0, 8, 16, 8, 2));
    const std::vector<Box> r = uitest::GlyphRects(a, label, ':');
    ASSERT_FALSE(r.empty());
    const ImFontGlyph* g = label->FindGlyphNoFallback(':');
    const float size = h > 14 ? 30.4f : 24.7f;
    EXPECT_NEAR(r.back().y1 - r.back().y0, (g->Y1 - g->Y0) * size / label->FontSize, 1e-3f);
    EXPECT_GT(a.Count(0xFFCDA296u), 0u);
  }
}

TEST_F(SpriteShapes, ShoulderArrowSideAndButtonGlyph) {
  const float s = 13, arrow = 4.5f, gap = 3 * kKx;
  // The prompt's total width is the 0.7 × 13 = 9.1 button disc, plus "RB" measured at 0.78 × 13 =
  // 10.14, plus the gap, plus the 4.5 arrow. It is centred on the sprite's middle, (110, 105).
  const float total = 0.7f * s + font_->CalcTextSizeA(0.78f * s, 1e9f, 0, "RB").x + gap + arrow;
  const ImVec2 c = L(110, 105);
  // Right (sub 12): the arrow ends the prompt; left (sub 13): it starts it.
  Box tri = Bounds(Draw(SpriteOp(100, 100, 20, 10, 0, 0, 29, 20, 2, 12)).Colour(0xFFFFD676u));
  // (Anti-aliasing insets the opaque vertices by up to 0.71 at the tip.)
  EXPECT_NEAR(tri.x1, c.x + 0.5f * total, 0.75f);
  EXPECT_NEAR(tri.x1 - tri.x0, arrow, 1.25f);
  tri = Bounds(Draw(SpriteOp(100, 100, 20, 10, 0, 0, 29, 20, 2, 13)).Colour(0xFFFFD676u));
  EXPECT_NEAR(tri.x0, c.x - 0.5f * total, 0.75f);
  EXPECT_NEAR(tri.x1 - tri.x0, arrow, 1.25f);

  // A battle-sheet button: the north glyph of radius 0.46 min(hK, wKx) (a pad's disc),
  // logged when asked.
  ASSERT_TRUE(qvncfg::Set("display.prompts", "xbox"));
  c_.log = true;
  testing::internal::CaptureStderr();
  const Added a = Draw(SpriteOp(100, 100, 16, 16, 48, 192, 24, 24, 0, 0, 0x3800));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui] battle-sheet button 2 -> prompt\n");
  const Box disc = Bounds(a.Colour(0xE61E0C0Cu));
  // 2 × 0.46 × 16 = 14.72 across, which is 13.72 after the half-pixel inset each side. The disc is
  // centred at x = 100 + 16/2 = 108.
  EXPECT_NEAR(disc.x1 - disc.x0, 2 * 0.46f * 16 - 1, 0.1f);  // inset half a pixel each side
  EXPECT_NEAR(0.5f * (disc.x0 + disc.x1), L(108, 0).x, 0.05f);
  c_.log = false;
  // With logging off, the same sprite must write nothing to stderr.
  testing::internal::CaptureStderr();
  Draw(SpriteOp(100, 100, 16, 16, 48, 192, 24, 24, 0, 0, 0x3800));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
