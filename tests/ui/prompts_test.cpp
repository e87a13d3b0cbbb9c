// Button prompts: the family choice, the icon files under the prompt folder (styles,
// fallbacks, the PlayStation pad's missing back and start, cached failures, refused
// sizes and styles), the folder search and drawing with its tint. Texture uploads go
// through a recording stand-in so no GPU is needed.
#include <stb/stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sdl/sdl.h"
#include "ui/prompts.h"
#include "ui/text.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Upload {
  uint32_t w, h, first;
};
std::vector<Upload> g_uploads;

uint64_t FakeUpload(uint64_t, const uint32_t* rgba, uint32_t w, uint32_t h) {
  g_uploads.push_back({w, h, rgba[0]});
  return 100 + g_uploads.size();
}

void WritePng(const fs::path& path, int w, int h, uint32_t rgba) {
  fs::create_directories(path.parent_path());
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, rgba);
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) << path;
}

constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;

class Prompts : public uitest::UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "qvnprompts-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    app_ = tmpl;
    setenv("APPDIR", app_.c_str(), 1);
    dir_ = app_ / "usr/share/qvn/prompts";
    g_uploads.clear();
    qvnui::PromptsSetUploadForTest(FakeUpload);
  }
  void TearDown() override {
    UiFrame::TearDown();
    std::error_code ec;
    fs::remove_all(app_, ec);
  }
  fs::path Icon(const char* family, const char* style, const char* button) const {
    return dir_ / family / style / (std::string(button) + ".png");
  }
  fs::path app_, dir_;
};

TEST_F(Prompts, FamilyChoice) {
  struct Case {
    const char* prompts;
    const char* layout;
    bool pad;
    int family;
  } const cases[] = {
      {"xbox", "nintendo", false, 0},     {"playstation", "xbox", false, 1}, {"nintendo", "xbox", true, 2},
      {"keyboard", "playstation", true, 3}, {"auto", "xbox", false, 3},      {"Xbox", "xbox", false, 3},
      {"auto", "nintendo", true, 2},      {"auto", "playstation", true, 1},  {"auto", "xbox", true, 0},
      {"auto", "Nintendo", true, 0},      {"", "nintendo", true, 2},          {"bogus", "", true, 0},
  };
  for (const Case& c : cases) {
    qvncfg::Set("display.prompts", c.prompts);
    qvncfg::Set("gamepad.layout", c.layout);
    qvnui::PromptsFrame(c.pad);
    EXPECT_EQ(qvnui::PromptFamily(), c.family) << c.prompts << " / " << c.layout << " pad " << c.pad;
  }
}

TEST_F(Prompts, IconsStylesAndFallbacks) {
  WritePng(Icon("xbox", "default", "south"), 8, 8, kRed);
  WritePng(Icon("xbox", "light", "south"), 8, 8, kGreen);
  WritePng(Icon("xbox", "default", "east"), 4, 4, kBlue);
  WritePng(Icon("playstation", "default", "back"), 8, 8, kRed);
  WritePng(Icon("playstation", "default", "start"), 8, 8, kRed);
  WritePng(Icon("playstation", "retro", "start"), 8, 8, kRed);
  WritePng(Icon("playstation", "default", "lb"), 8, 8, kGreen);
  qvncfg::Set("display.prompts", "xbox");

  const uint64_t south = qvnui::PromptIcon(0);
  ASSERT_NE(south, 0u);
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].w, 8u);
  EXPECT_EQ(g_uploads[0].first, kRed);
  EXPECT_EQ(qvnui::PromptIcon(0), south);  // loaded once
  EXPECT_EQ(g_uploads.size(), 1u);

  // Each style is its own icon; a missing one falls back to "default".
  qvncfg::Set("display.prompt_style", "light");
  const uint64_t light = qvnui::PromptIcon(0);
  EXPECT_NE(light, south);
  EXPECT_EQ(g_uploads.back().first, kGreen);
  qvncfg::Set("display.prompt_style", "retro");
  EXPECT_EQ(qvnui::PromptIcon(0), south);
  EXPECT_EQ(qvnui::PromptIcon(1), qvnui::PromptIcon(1));
  EXPECT_NE(qvnui::PromptIcon(1), 0u);
  // "drawn": no icons at all; an empty style is "default".
  qvncfg::Set("display.prompt_style", "drawn");
  EXPECT_EQ(qvnui::PromptIcon(0), 0u);
  qvncfg::Set("display.prompt_style", "");
  EXPECT_EQ(qvnui::PromptIcon(0), south);
  // A style outside the allowed list is "default"; it never becomes part of a path.
  WritePng(dir_ / "xbox" / "../../prompts/xbox/default" / "south.png", 8, 8, kRed);
  qvncfg::Set("display.prompt_style", "../../prompts/xbox/default");
  EXPECT_EQ(qvnui::PromptIcon(0), south);
  qvncfg::Set("display.prompt_style", "Light");
  EXPECT_EQ(qvnui::PromptIcon(0), south);

  // Buttons outside 0..9 have no icon.
  qvncfg::Set("display.prompt_style", "default");
  EXPECT_EQ(qvnui::PromptIcon(10), 0u);
  EXPECT_EQ(qvnui::PromptIcon(-1), 0u);
  EXPECT_EQ(qvnui::PromptIcon(2), 0u);  // no file

  // The PlayStation pad has no back or start icons, files or not, in any style.
  qvncfg::Set("display.prompts", "playstation");
  for (const char* style : {"default", "retro"}) {
    qvncfg::Set("display.prompt_style", style);
    EXPECT_EQ(qvnui::PromptIcon(8), 0u) << style;
    EXPECT_EQ(qvnui::PromptIcon(9), 0u) << style;
    EXPECT_NE(qvnui::PromptIcon(4), 0u) << style;
  }
}

TEST_F(Prompts, FailuresAreCachedForTheProcess) {
  qvncfg::Set("display.prompts", "nintendo");
  EXPECT_EQ(qvnui::PromptIcon(3), 0u);
  WritePng(Icon("nintendo", "default", "north"), 8, 8, kRed);
  EXPECT_EQ(qvnui::PromptIcon(3), 0u);  // added after the failed load: unseen
  EXPECT_TRUE(g_uploads.empty());
  // A file that does not decode is a failure too.
  fs::create_directories(dir_ / "nintendo/default");
  FILE* f = fopen((dir_ / "nintendo/default/west.png").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("not a png", f);
  fclose(f);
  EXPECT_EQ(qvnui::PromptIcon(2), 0u);
  EXPECT_TRUE(g_uploads.empty());
}

TEST_F(Prompts, OversizedIconsAreRefused) {
  qvncfg::Set("display.prompts", "keyboard");
  WritePng(Icon("keyboard", "default", "south"), 1025, 2, kRed);
  WritePng(Icon("keyboard", "default", "east"), 2, 1025, kRed);
  WritePng(Icon("keyboard", "default", "west"), 1024, 3, kBlue);
  WritePng(Icon("keyboard", "default", "north"), 3, 1024, kBlue);
  EXPECT_EQ(qvnui::PromptIcon(0), 0u);
  EXPECT_EQ(qvnui::PromptIcon(1), 0u);
  EXPECT_TRUE(g_uploads.empty());
  EXPECT_NE(qvnui::PromptIcon(2), 0u);
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].w, 1024u);
  EXPECT_EQ(g_uploads[0].h, 3u);
  EXPECT_NE(qvnui::PromptIcon(3), 0u);
}

TEST_F(Prompts, FolderSearch) {
  // APPDIR wins and is not checked: a set APPDIR without icons means no icons, even when
  // the program's own folder has some.
  const fs::path base = qvnsdl::GetBasePath();
  ASSERT_FALSE(base.empty());
  const fs::path mine = base / "prompts";
  const fs::path share = base / "share";
  ASSERT_FALSE(fs::exists(mine));
  ASSERT_FALSE(fs::exists(share));
  WritePng(mine / "xbox/default/south.png", 8, 8, kRed);
  WritePng(share / "qvn/prompts/xbox/default/south.png", 8, 8, kGreen);
  qvncfg::Set("display.prompts", "xbox");
  EXPECT_EQ(qvnui::PromptIcon(0), 0u);
  // Without APPDIR the base-path candidates are tried in order, the first that exists wins.
  qvnui::PromptsResetForTest();
  unsetenv("APPDIR");
  EXPECT_NE(qvnui::PromptIcon(0), 0u);
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].first, kGreen);
  fs::remove_all(share);
  qvnui::PromptsResetForTest();
  setenv("APPDIR", "", 1);  // empty counts as unset
  EXPECT_NE(qvnui::PromptIcon(0), 0u);
  EXPECT_EQ(g_uploads.back().first, kRed);
  fs::remove_all(mine);
}

TEST_F(Prompts, DrawTintAndPlace) {
  WritePng(Icon("xbox", "default", "south"), 8, 8, kRed);
  WritePng(Icon("xbox", "default", "rb"), 8, 8, kRed);
  qvncfg::Set("display.prompts", "xbox");
  const uint64_t id = qvnui::PromptIcon(0);
  ASSERT_NE(id, 0u);
  struct Case {
    float alpha;
    unsigned tint;
  } const cases[] = {{1.5f, 0xFFFFFFFF}, {1.0f, 0xFFFFFFFF}, {0.5f, 0x7FFFFFFF}, {0.0f, 0x00FFFFFF},
                     {-0.2f, 0x00FFFFFF}};
  for (const Case& c : cases) {
    int m = Mark();
    EXPECT_TRUE(qvnui::PromptDraw(list_, 0, ImVec2(50, 60), 20, c.alpha));
    uitest::Added a = Since(m);
    if (c.tint >> 24 == 0) {  // ImGui drops what is fully transparent
      EXPECT_EQ(a.v.size(), 0u);
      continue;
    }
    ASSERT_EQ(a.v.size(), 4u);
    for (const ImDrawVert& v : a.v) EXPECT_EQ(v.col, c.tint) << c.alpha;
    uitest::Box b = uitest::Bounds(a.v);
    EXPECT_FLOAT_EQ(b.x0, 40);
    EXPECT_FLOAT_EQ(b.y1, 70);
  }
  bool textured = false;
  for (const ImDrawCmd& cmd : list_->CmdBuffer)
    textured |= reinterpret_cast<uintptr_t>(cmd.TextureId) == id && cmd.ElemCount >= 6;
  EXPECT_TRUE(textured);
  int m = Mark();
  EXPECT_FALSE(qvnui::PromptDraw(list_, 1, ImVec2(50, 60), 20, 1.0f));
  EXPECT_EQ(Since(m).v.size(), 0u);

  // Glyphs take the icon when there is one: size 2.3 r on the glyph's centre, nothing else.
  m = Mark();
  qvnui::RichText(list_, font_, 20, 100, 40, 0xFFFFFFFF, "\xC3\x97", 1.0f);
  uitest::Added g = Since(m);
  ASSERT_EQ(g.v.size(), 4u);
  uitest::Box b = uitest::Bounds(g.v);
  EXPECT_NEAR(0.5f * (b.x0 + b.x1), 110, 1e-4);
  EXPECT_NEAR(0.5f * (b.y0 + b.y1), 51, 1e-4);
  EXPECT_NEAR(b.x1 - b.x0, 2.3f * 0.42f * 20, 1e-4);
  // Dim glyphs draw it at alpha 0.4.
  m = Mark();
  qvnui::Glyph(list_, font_, 0, 0, 10, 0, true);
  EXPECT_EQ(Since(m).v[0].col, 0x66FFFFFFu);
  // Shoulder: an icon of 1.45 h centred 0.38 of it in, 0.76 of it wide.
  m = Mark();
  EXPECT_FLOAT_EQ(qvnui::ShoulderGlyph(list_, font_, 10, 100, 20, 1), 0.76f * 29);
  b = uitest::Bounds(Since(m).v);
  EXPECT_NEAR(0.5f * (b.x0 + b.x1), 10 + 0.38f * 29, 1e-4);
  EXPECT_NEAR(b.x1 - b.x0, 29, 1e-4);
}

TEST_F(Prompts, IconsAndGlyphsFollowThePromptFamily) {
  // Where the family has no icon for a button (or the style is "drawn"), the vector glyph
  // is the same family's: never gamepad.layout's while the prompts setting names another.
  WritePng(Icon("playstation", "default", "south"), 8, 8, kRed);
  struct Case {
    const char* prompts;
    const char* layout;
    bool pad;
    const char* style;
    int button;
    bool icon;
    unsigned mark;  // a colour only the expected family's glyph has (0: the keyboard's key)
  } const cases[] = {
      {"playstation", "xbox", false, "default", 0, true, 0},
      {"playstation", "xbox", false, "default", 1, false, 0xFF6E60E8},   // circle, not Xbox B
      {"playstation", "xbox", false, "drawn", 0, false, 0xFFE8B27C},     // cross, not the icon
      {"auto", "xbox", true, "drawn", 0, false, 0xFF54C46E},             // the pad's layout
      {"auto", "nintendo", true, "default", 3, false, 0xFFF4ECEC},
      {"auto", "playstation", false, "default", 0, false, 0},            // no pad: the keyboard
      {"keyboard", "nintendo", true, "drawn", 2, false, 0},
      {"nintendo", "playstation", false, "default", 0, false, 0xFFF4ECEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prompts) + " " + c.layout + (c.pad ? " pad " : " no pad ") + c.style + " " +
                 std::to_string(c.button));
    qvncfg::Set("display.prompts", c.prompts);
    qvncfg::Set("gamepad.layout", c.layout);
    qvncfg::Set("display.prompt_style", c.style);
    qvnui::PromptsFrame(c.pad);
    const int m = Mark();
    qvnui::Glyph(list_, font_, 30, 30, 10, c.button, false);
    const uitest::Added a = Since(m);
    if (c.icon) {
      EXPECT_EQ(a.v.size(), 4u);
      continue;
    }
    EXPECT_NE(a.v.size(), 4u);
    for (unsigned other : {0xFF54C46Eu, 0xFF404CE8u, 0xFFE88C40u, 0xFF32C4F4u, 0xFFE8B27Cu, 0xFF6E60E8u,
                           0xFFCE8CD6u, 0xFFA8CC50u, 0xFFF4ECECu})
      if (other != c.mark) {
        EXPECT_EQ(a.Count(other), 0u) << std::hex << other;
      }
    if (c.mark) {
      EXPECT_GT(a.Count(c.mark), 0u);
    } else {
      EXPECT_GT(a.Count(0xA0EBB496), 0u);  // a key label's outline
      EXPECT_GT(a.Count(0xFFFCEEE8), 0u);
    }
  }
}

}  // namespace
