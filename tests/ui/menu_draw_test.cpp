// The menu list's drawing: the menu text's layout codes and inline icons, and the op
// renderers, read back from the draw list (real fonts, no GPU).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "peer/menu.h"
#include "ui/layout.h"
#include "ui/menu.h"
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"
#include "ui/text.h"
#include "ui/ui_fixture.h"

namespace {

using qvnpeer::MenuList;

// ---- DrawText, K = Kx = 1, line height 24 -----------------------------------------------

class MenuText : public uitest::UiFrame {
 protected:
  // Draws raw bytes at (100, 50); returns the pens the icon callback saw.
  std::vector<ImVec2> Draw(const std::string& bytes, float size = 22) {
    std::vector<ImVec2> pens;
    qvnui::menu::DrawText(list_, font_, bytes.data(), int(bytes.size()), ImVec2(100, 50), size, 24, 1.0f, 1.0f,
                          [&](int, ImVec2 p, float) {
                            pens.push_back(p);
                            return 0.0f;
                          });
    return pens;
  }
};

TEST_F(MenuText, ColourCodes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    unsigned colour;
  } cases[] = {
      {"\x01\x7F\x7F\x7F" "A"s, 0xFFFCEEE8u},
      {"\x01\x40\x80\x00" "A"s, 0xFF00FF80u},
      {"\x01\x7D\x7F\x7F" "A"s, 0xFFFCFCF8u},
      {"\x01\x40\x80\x00" "A\x01\x7E\x7E\x7E" "B"s, 0xFFFCEEE8u},  // back to the default
  };
  for (const Case& c : cases) {
    const int mark = Mark();
    Draw(c.bytes);
    EXPECT_GT(Since(mark).Count(c.colour), 0u) << std::hex << c.colour;
  }
}

TEST_F(MenuText, ACodeCutByTheEndIsText) {
  int mark = Mark();
  Draw("\x01" "AB");  // 0x01 with two bytes: plain bytes, decoding drops the 0x01
  const uitest::Added cut = Since(mark);
  mark = Mark();
  Draw("AB");
  const uitest::Added plain = Since(mark);
  EXPECT_GT(cut.Count(0xFFFCEEE8u), 0u);
  EXPECT_EQ(cut.v.size(), plain.v.size());
}

TEST_F(MenuText, TabsPositionsAndLines) {
  struct Case {
    std::string bytes;
    float x, y;
  } cases[] = {
      {"\x09\x02\x01", 164, 50},                          // from the margin
      {std::string("\x04\x80\xC0\x09\x02\x01"), 228, 50},  // from +64
      {std::string("\x04\x80\xBF\x09\x02\x01"), 164, 50},  // from +63
      {std::string("\x04\x7F\x1C\x02\x01"), 0, 50},        // v = -100
      {std::string("\x04\x80\xE4\x02\x01"), 200, 50},      // v = +100
      {std::string("\x05\x80\x30\x02\x01"), 100, 98},      // line y = origin + 48
      {std::string("\x05\x7F\x68\x02\x01"), 100, 26},      // line y = origin - 24
      {std::string("A\x0A\x02\x01"), 100, 74},             // new line
  };
  for (const Case& c : cases) {
    const std::vector<ImVec2> pens = Draw(c.bytes);
    ASSERT_EQ(pens.size(), 1u) << c.x;
    EXPECT_FLOAT_EQ(pens[0].x, c.x);
    EXPECT_FLOAT_EQ(pens[0].y, c.y);
  }
}

TEST_F(MenuText, WrapWidth) {
  const float aaaa = qvnui::RichTextWidth(font_, 22, "aaaa ");
  const float both = qvnui::RichTextWidth(font_, 22, "aaaa bbbb");
  const int w = int((aaaa + both) / 2);  // room for the first word only
  const std::string code = {'\x06', char(0x80 | (w >> 7)), char(0x80 | (w & 0x7F))};
  std::vector<ImVec2> pens = Draw(code + "aaaa bbbb\x02\x01");
  ASSERT_EQ(pens.size(), 1u);
  EXPECT_FLOAT_EQ(pens[0].y, 74) << "the second word starts a new line";
  pens = Draw(std::string("\x06\x80\x82") + "aaaaaaaa\x02\x01");
  ASSERT_EQ(pens.size(), 1u);
  EXPECT_FLOAT_EQ(pens[0].y, 50) << "a word at the margin never wraps";
}

TEST_F(MenuText, LinesAreCountedAndCutAtTheRightEdge) {
  const float aaaa = qvnui::RichTextWidth(font_, 22, "AAAA");
  const std::string bytes = "AAAA BBBB\x02\x01\x0A" "CC";
  std::vector<ImVec2> pens;
  auto icon = [&](int, ImVec2 p, float) {
    pens.push_back(p);
    return 10.0f;
  };
  // Whole: two lines, the icon after the first.
  int mark = Mark();
  EXPECT_EQ(qvnui::menu::DrawText(list_, font_, bytes.data(), int(bytes.size()), ImVec2(100, 50), 22, 24, 1.0f, 1.0f,
                                  icon),
            2);
  EXPECT_EQ(pens.size(), 1u);
  // Cut at 100 + AAAA and a little: the first line ends in an ellipsis within the edge, its
  // icon left out; the second line is whole.
  pens.clear();
  const float right = 100 + aaaa + qvnui::RichTextWidth(font_, 22, "\xE2\x80\xA6") + 1;
  mark = Mark();
  EXPECT_EQ(qvnui::menu::DrawText(list_, font_, bytes.data(), int(bytes.size()), ImVec2(100, 50), 22, 24, 1.0f, 1.0f,
                                  icon, right),
            2);
  const uitest::Added cut = Since(mark);
  EXPECT_TRUE(pens.empty());
  EXPECT_LE(uitest::Bounds(cut.Colour(0xFFFCEEE8u)).x1, right);
  const ImFontGlyph* dots = font_->FindGlyphNoFallback(0x2026);
  ASSERT_NE(dots, nullptr);
  int ellipses = 0;
  for (const ImDrawVert& v : cut.Colour(0xFFFCEEE8u)) ellipses += v.uv.x == dots->U0 && v.uv.y == dots->V0;
  EXPECT_EQ(ellipses, 1);
  float second_line = 0;
  for (const ImDrawVert& v : cut.Colour(0xFFFCEEE8u)) second_line = std::max(second_line, v.pos.y);
  EXPECT_GT(second_line, 74);
  // With no list, nothing is drawn and the lines are still counted, wraps included.
  const std::string wrapped = std::string("\x06\x80\x82") + "AAAA BBBB CCCC";
  mark = Mark();
  EXPECT_EQ(qvnui::menu::DrawText(nullptr, font_, wrapped.data(), int(wrapped.size()), ImVec2(100, 50), 22, 24, 1.0f,
                                  1.0f, nullptr),
            3);
  EXPECT_EQ(Since(mark).v.size(), 0u);
}

// ---- The list: icons and renderers through the geometry -----------------------------------

class MenuDrawing : public uitest::UiFrame {
 protected:
  void SetUp() override {
    uitest::UiFrame::SetUp();
    qvnui::LayoutResetForTest();
    qvnui::LayoutBegin(0, 0, 512 * 1.25f, 448);  // K = 1
  }
  // Builds the geometry of l and draws op i alone.
  uitest::Added Op(const MenuList& l, uint32_t i) {
    l.Fill(m_.get(), 1);
    qvnui::menu::BuildGeometry(*m_, &g_);
    c_.list = list_;
    c_.font = font_;
    c_.m = m_.get();
    c_.g = &g_;
    c_.k = qvnui::LayoutK();
    c_.kx = qvnui::LayoutKx();
    budget_ = qvnui::menu::kTextBudget;
    c_.text_budget = &budget_;
    const int mark = Mark();
    qvnui::menu::DrawOp(c_, i);
    return Since(mark);
  }
  ImVec2 MapOp(uint32_t i, float x, float y) { return qvnui::Map(x, y, g_.anchor[i]); }

  std::unique_ptr<GpuUiMenu> m_ = std::make_unique<GpuUiMenu>();
  qvnui::menu::Geometry g_;
  qvnui::menu::Ctx c_;
  size_t budget_ = 0;
};

TEST_F(MenuDrawing, InlineIcons) {
  MenuList l;
  l.Icon(0, 3, 0);                                              // 0: class 3, sub-id 0
  GpuUiMenuOp& a = l.Icon(1, 0, 0);                             // 1: battle sheet, ua 48
  a.tex0_lo = 0x3800;
  a.a = 48, a.b = 192, a.c = 24, a.d = 24;
  GpuUiMenuOp b = a;                                            // 2: ua 49
  b.icon = 2;
  b.a = 49;
  GpuUiMenuOp p = a;                                            // 3: ua 50: a picture
  p.icon = 3;
  p.a = 50;
  l.Ops().push_back(b);
  l.Ops().push_back(p);
  l.Text(10, 10, "x");
  Op(l, 4);
  EXPECT_EQ(qvnui::menu::IconButton(m_->ops[0]), 1) << "east";
  EXPECT_EQ(qvnui::menu::IconButton(m_->ops[1]), 3) << "north";
  EXPECT_EQ(qvnui::menu::IconButton(m_->ops[2]), 3);
  EXPECT_EQ(qvnui::menu::IconButton(m_->ops[3]), -1);
  const float S = 22;
  EXPECT_FLOAT_EQ(qvnui::menu::DrawIcon(c_, m_->ops[4], 0, ImVec2(0, 0), S), 1.32f * S);
  EXPECT_FLOAT_EQ(qvnui::menu::DrawIcon(c_, m_->ops[4], 2, ImVec2(0, 0), S), 1.32f * S);
  EXPECT_FLOAT_EQ(qvnui::menu::DrawIcon(c_, m_->ops[4], 7, ImVec2(0, 0), S), 20 * c_.kx) << "none";
  EXPECT_FLOAT_EQ(qvnui::menu::DrawIcon(c_, m_->ops[4], 3, ImVec2(0, 0), S), 2 * c_.kx + 16 * c_.kx) << "picture";
}

TEST_F(MenuDrawing, Numbers) {
  EXPECT_EQ(qvnui::menu::NumberText(7, 3), "007");
  EXPECT_EQ(qvnui::menu::NumberText(-5, 3), "---");
  EXPECT_EQ(qvnui::menu::NumberText(12345, 3), "12345");
  EXPECT_EQ(qvnui::menu::NumberText(1, 0), "1");
  EXPECT_EQ(qvnui::menu::NumberText(INT32_MIN, 40), "----------");

  MenuList l;
  l.Number(100, 100, 12345, 3, 0, 0x80808080);
  const uitest::Added a = Op(l, 0);
  const std::vector<ImDrawVert> main = a.Colour(0xFFE8F0ECu);
  ASSERT_FALSE(main.empty()) << "white becomes the number white";
  const uitest::Box box = uitest::Bounds(main);
  const ImVec2 b0 = MapOp(0, 100, 100), b1 = MapOp(0, 133, 116);
  EXPECT_GE(box.x0, b0.x - 0.5f);
  EXPECT_LE(box.x1, b1.x + 0.5f);

  MenuList grey;
  grey.Number(100, 100, 7, 3, 0, 0x80404040);
  EXPECT_GT(Op(grey, 0).Count(0xFF808080u), 0u);
}

TEST_F(MenuDrawing, Bars) {
  MenuList l;
  l.Bar(0, 100, 30, 10);
  l.Bar(0, 200, 300, 10);
  l.Bar(100, 300, 200, 4, 0x80000080, 0x80808080);  // gold theme
  const uitest::Box narrow = uitest::Bounds(Op(l, 0).v);
  EXPECT_FLOAT_EQ(narrow.x0, MapOp(0, 0, 100).x);
  const uitest::Box wide = uitest::Bounds(Op(l, 1).v);
  EXPECT_FLOAT_EQ(wide.x0, MapOp(1, 16, 200).x);
  const uitest::Added gold = Op(l, 2);
  EXPECT_EQ(gold.Count(0x59FFD676u), 2u) << "start alpha 89";
  EXPECT_EQ(gold.Count(0x00FFD676u) + gold.Count(0x00808080u) + gold.Count(0x00FFFFFFu), 2u) << "end alpha 0";

  MenuList cut;
  cut.Window(100, 100, 200, 200);
  cut.Text(110, 136, "Row");  // the window shrinks to y 170
  cut.Bar(110, 150, 100, 40);
  cut.Bar(110, 180, 100, 10);
  const uitest::Box cut_box = uitest::Bounds(Op(cut, 2).Colour(0x9EFFFFFFu));  // the gradient's start
  EXPECT_FLOAT_EQ(cut_box.y1, MapOp(2, 0, 170).y);
  EXPECT_TRUE(Op(cut, 3).v.empty());
}

TEST_F(MenuDrawing, WindowsLinesLabels) {
  MenuList l;
  l.Window(100, 100, 200, 100, 0);
  const uitest::Added w = Op(l, 0);
  ASSERT_FALSE(w.v.empty());
  EXPECT_EQ(w.Count(0x47FFD676u), w.v.size()) << "style 0: one outline";

  MenuList lines;
  lines.Line(100, 100, 200, 0, 0x80808080);
  lines.Line(100, 200, 200, 0, 0x80000080);
  const uitest::Added grey = Op(lines, 0);
  EXPECT_GT(grey.Count(0x7FEBB496u), 0u);
  EXPECT_GT(grey.Count(0x00EBB496u), 0u);
  const uitest::Added red = Op(lines, 1);
  ASSERT_FALSE(red.v.empty());
  EXPECT_EQ(red.Count(0xFF0000FFu) + red.Count(0x000000FFu), red.v.size());
  const uitest::Box rb = uitest::Bounds(red.v);
  EXPECT_NEAR(rb.y1 - rb.y0, 1.2f + 1.0f, 0.05f) << "1.2K and the antialiased fringe";

  MenuList labels;
  labels.Label(100, 100, std::string("HP\x03\x28MAX"));
  labels.Label(100, 200, std::string("HP\x03\x00MAX", 7));
  const float gap = uitest::Bounds(Op(labels, 0).v).x1 - uitest::Bounds(Op(labels, 1).v).x1;
  EXPECT_NEAR(gap, 40 * c_.kx, 1.0f) << "glyphs snap to whole pixels";
}

// ---- MenuDraw ---------------------------------------------------------------------------------

TEST_F(MenuDrawing, NothingWithoutAPictureHeight) {
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuResetForTest();
  qvnui::MenuInit(region.get());
  MenuList l;
  l.Text(10, 10, "\x09Tab");
  l.Number(10, 40, 5, 2);
  l.Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 9);
  ASSERT_TRUE(qvnui::MenuActive(9));
  int mark = Mark();
  qvnui::MenuDraw(list_, font_, 0, 0, 640, 0);
  EXPECT_TRUE(Since(mark).v.empty());
  mark = Mark();
  qvnui::MenuDraw(list_, font_, 0, 0, 640, 480);
  EXPECT_FALSE(Since(mark).v.empty());
  qvnui::MenuResetForTest();
}

// A window is shrunk to the lines its text takes when drawn: with the pass's fonts a text
// that wraps counts its wrapped lines, not only its line feeds.
TEST_F(MenuDrawing, WrappedTextsCountTheirLinesForTheShrink) {
  MenuList l;
  l.Window(40, 60, 200, 120);                                    // 0
  l.Text(48, 70, std::string("\x06\x80\x82") + "AAAA BBBB CCCC");  // 1: three lines at width 2
  l.Window(270, 60, 200, 120);                                   // 2
  l.Text(278, 70, "AAAA\nBBBB\nCCCC");                            // 3
  Op(l, 1);  // the geometry without the fonts: line feeds only
  EXPECT_EQ(g_.bottom[0], 104);
  EXPECT_EQ(g_.bottom[2], 152);
  qvnui::menu::BuildGeometry(*m_, &g_, &c_);
  EXPECT_EQ(g_.bottom[0], 152);
  EXPECT_EQ(g_.bottom[2], 152);
}

// A list of a thousand pause panels and a thousand title screens draws as one of each: the
// last in drawing order.
TEST_F(MenuDrawing, ManyPausePanelsAndTitleScreensDrawAsOne) {
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  auto* live = reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset);
  qvnui::MenuResetForTest();
  qvnui::MenuInit(region.get());
  auto vertices = [&](const MenuList& l) {
    l.Write(live, 9);
    EXPECT_TRUE(qvnui::MenuActive(9));
    const int mark = Mark();
    qvnui::MenuDraw(list_, font_, 0, 0, 640, 480);
    qvnui::MenuPauseDraw(list_, font_, 0, 0, 640, 480);
    return Since(mark).v.size();
  };
  MenuList many, one;
  for (int i = 0; i < 1024; i++) {
    many.Pause(uint32_t(i % 2));
    many.Title(uint32_t(i % 3), i % 5);
  }
  one.Pause(1);
  one.Title(2, 4);  // of the titles with the highest z (selected 4), the last: 1019
  const size_t drawn = vertices(one);
  EXPECT_GT(drawn, 0u);
  EXPECT_EQ(vertices(many), drawn);
  qvnui::MenuResetForTest();
}

// Overlapping texts could ask for 2048 x 32 KiB per frame: a pass works through a bounded
// number of text bytes, says so once, and skips the rest.
TEST_F(MenuDrawing, TextWorkIsBoundedPerPass) {
  std::unique_ptr<uint8_t[]> region(new uint8_t[kMenuListOffset + kMenuListSize]());
  qvnui::MenuResetForTest();
  qvnui::MenuInit(region.get());
  MenuList l;
  l.Pool().assign(kMenuPoolSize - 16, '\x19');  // decodes to nothing
  for (int i = 0; i < 2000; i++) {
    GpuUiMenuOp& t = l.Text(10, 10, "");
    t.word = 0;
    t.a = 0x7FF0;
  }
  l.Text(200, 200, "LAST");
  l.Number(10, 400, 1, 1);  // shows the list
  l.Write(reinterpret_cast<GpuUiMenu*>(region.get() + kMenuListOffset), 9);
  ASSERT_TRUE(qvnui::MenuActive(9));
  for (int pass = 0; pass < 2; pass++) {
    testing::internal::CaptureStderr();
    const int mark = Mark();
    qvnui::MenuDraw(list_, font_, 0, 0, 640, 480);
    const std::string log = testing::internal::GetCapturedStderr();
    const ImVec2 a = qvnui::Map(190, 195, qvnui::kAnchorCentre), b = qvnui::Map(280, 230, qvnui::kAnchorCentre);
    int in_last = 0;
    for (const ImDrawVert& v : Since(mark).v) in_last += v.pos.x > a.x && v.pos.x < b.x && v.pos.y > a.y && v.pos.y < b.y;
    EXPECT_EQ(in_last, 0) << "the text after the budget is skipped";
    EXPECT_EQ(log.find("text budget spent") != std::string::npos, pass == 0) << log;
  }
  qvnui::MenuResetForTest();
}

}  // namespace
