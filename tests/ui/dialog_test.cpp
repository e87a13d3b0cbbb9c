// The dialog box: when the record counts as showing, and what the box draws, read back
// from the background draw list with the real fonts.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "ui/dialog.h"
#include "ui/pointer.h"
#include "ui/text.h"
#include "ui_fixture.h"

namespace {

using uitest::Added;
using uitest::Bounds;

constexpr unsigned kText = 0xFFFCEEE8;
constexpr unsigned kArrow = 0xFFFFD676;
constexpr unsigned kBracket = 0xD2EBB496;
constexpr unsigned kPanelTop = 0xE24C1E1E;
constexpr unsigned kPanelBottom = 0xEC220B0B;
constexpr unsigned kPlateUpperLeft = 0xF5703230;
constexpr unsigned kPlateLowerLeft = 0xF5501E1E;
// Line sizes for pictures 960 and 896 high: 50.27 and 46.92.
constexpr float kSize = 25.5f * (960.0f / 448.0f) * 0.92f;
constexpr float kSize2 = 25.5f * 2.0f * 0.92f;
static_assert(kSize > 50.265f && kSize < 50.275f && kSize2 > 46.915f && kSize2 < 46.925f);

class Dialog : public uitest::UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    shm_.assign(0x8000 / 4, 0);
    qvnui::Init(shm_.data());
    qvnui::DialogResetForTest();
    qvnui::PointerBegin();
    Reset();
  }
  void TearDown() override {
    qvnui::Init(nullptr);
    qvnui::DialogResetForTest();
    UiFrame::TearDown();
  }
  GpuUiDialog& Rec() { return *reinterpret_cast<GpuUiDialog*>(reinterpret_cast<uint8_t*>(shm_.data()) + kDialogOffset); }
  // The record: X 48, Y 320, W 416, H 80, lines "Hello", "", "World", state 8.
  void Reset() {
    GpuUiDialog& d = Rec();
    d = GpuUiDialog{};
    d.stamp = 1000;
    d.x = 48;
    d.y = 320;
    d.w = 416;
    d.h = 80;
    d.state = 8;
    d.line_count = 3;
    std::strcpy(d.line[0], "Hello");
    std::strcpy(d.line[2], "World");
  }
  // The probe at vblank 1000, then the box over (0, 0, w, h) at time t.
  Added Draw(float w = 1280, float h = 960, double t = 0.0) {
    EXPECT_TRUE(qvnui::DialogActive(1000));
    const int m = Mark();
    qvnui::DialogDraw(list_, font_, 0, 0, w, h, t);
    return Since(m);
  }
  // The vertices of the lines drawn as the box must draw them: RichText in the bold font
  // at `size`, its capitals centred on each y.
  std::vector<ImDrawVert> ExpectedLines(float size, float left, std::vector<std::pair<const char*, float>> lines) {
    ImFont* f = qvnui::g_ui_font[1];
    const int m = Mark();
    for (auto& [text, cy] : lines) qvnui::RichText(list_, f, size, left, qvnui::CapCentreY(f, size, cy), kText, text, 1);
    return Since(m).Colour(kText);
  }
  static void ExpectSame(const std::vector<ImDrawVert>& got, const std::vector<ImDrawVert>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].pos.x, want[i].pos.x, 0.01) << i;
      EXPECT_NEAR(got[i].pos.y, want[i].pos.y, 0.01) << i;
    }
  }
  // The brackets at the corner of the box nearest (x, y).
  static uitest::Box Corner(const Added& a, float cx, float cy, bool left, bool upper) {
    std::vector<ImDrawVert> v;
    for (const ImDrawVert& p : a.Colour(kBracket))
      if ((p.pos.x < cx) == left && (p.pos.y < cy) == upper) v.push_back(p);
    return Bounds(v);
  }

  std::vector<uint32_t> shm_;
};

TEST_F(Dialog, TheBoxOfTheRecord) {
  list_->Flags &= ~ImDrawListFlags_AntiAliasedFill;  // the arrow's corners exactly
  Added a = Draw();
  const float K = 960.0f / 448.0f;
  // P1 (80, 737.14), P2 (1170, 930).
  uitest::Box panel = Bounds(a.Colour(kPanelTop));
  EXPECT_NEAR(panel.x0, 80, 0.01);
  EXPECT_NEAR(panel.y0, 737.14, 0.01);
  EXPECT_NEAR(panel.x1, 1170, 0.01);
  EXPECT_NEAR(Bounds(a.Colour(kPanelBottom)).y1, 930.0, 0.01);
  // Lines at size 50.27 from x 135, capitals centred on 780 and 887.14; the empty middle
  // line keeps its slot.
  ExpectSame(a.Colour(kText), ExpectedLines(kSize, 135, {{"Hello", 780.0f}, {"World", 887.14f}}));
  // Brackets on all four corners of the box grown by 2K, arms of 8K = 17.14.
  const float L = 17.14f, q0x = 80 - 2 * K, q0y = 737.14f - 2 * K, q1x = 1170 + 2 * K, q1y = 930 + 2 * K;
  uitest::Box tl = Corner(a, 625, 833, true, true), br = Corner(a, 625, 833, false, false);
  EXPECT_NEAR(tl.x1, q0x + L + 0.5f, 0.02);
  EXPECT_NEAR(tl.y1, q0y + L + 0.5f, 0.02);
  EXPECT_NEAR(br.x0, q1x - L + 0.5f, 0.02);
  EXPECT_NEAR(br.y0, q1y - L + 0.5f, 0.02);
  EXPECT_GT(Corner(a, 625, 833, false, true).x1, 0);
  EXPECT_GT(Corner(a, 625, 833, true, false).x1, 0);
  // Inner frame 2K inside the box at alpha 36.
  EXPECT_GT(a.Count(0x24EBB496), 0u);
  // The arrow, pointing down at the bottom right.
  std::vector<ImDrawVert> arrow = a.Colour(kArrow);
  ASSERT_EQ(arrow.size(), 3u);
  const ImVec2 want[3] = {{1090, 882.43f}, {1120, 882.43f}, {1105, 900.43f}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(arrow[i].pos.x, want[i].x, 0.01);
    EXPECT_NEAR(arrow[i].pos.y, want[i].y, 0.01);
  }
  // It bobs by 2.5K at the top of the sine.
  std::vector<ImDrawVert> up = Draw(1280, 960, M_PI / 10).Colour(kArrow);
  ASSERT_EQ(up.size(), 3u);
  EXPECT_NEAR(up[2].pos.y, 900.43f + 2.5f * K, 0.01);
  // Other states draw none.
  for (int state : {7, 0, 9, 16, 18}) {
    Rec().state = state;
    EXPECT_EQ(Draw().Count(kArrow), 0u) << state;
  }
  for (int state : {11, 17}) {
    Rec().state = state;
    EXPECT_GT(Draw().Count(kArrow), 0u) << state;
  }
}

TEST_F(Dialog, TheNamePlate) {
  std::strcpy(Rec().name, "Aluna");
  Rec().state = 7;  // no arrow: the accent bar has its colour
  Added a = Draw();
  const float K = 960.0f / 448.0f;
  // No bracket at the top left; the other three stay.
  EXPECT_EQ(Corner(a, 625, 833, true, true).x1, -1e30f);
  EXPECT_GT(Corner(a, 625, 833, false, true).x1, 0);
  EXPECT_GT(Corner(a, 625, 833, true, false).x1, 0);
  EXPECT_GT(Corner(a, 625, 833, false, false).x1, 0);
  // The plate from x 105.71, top 690, base 739.29, as wide as the name and 20K.
  uitest::Box ul = Bounds(a.Colour(kPlateUpperLeft)), ll = Bounds(a.Colour(kPlateLowerLeft));
  EXPECT_NEAR(ul.x0, 105.71, 0.01);
  EXPECT_NEAR(ul.y0, 690.0, 0.01);
  EXPECT_NEAR(ll.y1, 739.29, 0.01);
  const float right = Bounds(a.Colour(0xF55A2422)).x1;
  EXPECT_NEAR(right, 105.71f + W(16 * K, "Aluna") + 20 * K, 0.01);
  // The accent bar (opaque gold) from the plate's left edge, 28K long.
  uitest::Box bar = Bounds(a.Colour(kArrow));
  EXPECT_NEAR(bar.x0, 105.71, 0.01);
  EXPECT_NEAR(bar.x1, 105.71 + 28 * K, 0.03);
  // The name in the text colour inside the plate, above the lines.
  std::vector<ImDrawVert> name;
  for (const ImDrawVert& v : a.Colour(kText))
    if (v.pos.y < 739.29f) name.push_back(v);
  ASSERT_FALSE(name.empty());
  EXPECT_GE(Bounds(name).x0, 105.71f + 10 * K - 2);
  EXPECT_LE(Bounds(name).x1, right);
  EXPECT_GE(Bounds(name).y0, 690.0f);
  // Without a name: no plate.
  Rec().name[0] = 0;
  EXPECT_EQ(Draw().Count(kPlateUpperLeft), 0u);
}

TEST_F(Dialog, BottomEdgeAndSizes) {
  // Y + H + 34 = 474 puts the bottom at game y 442.
  Rec().y = 380;
  Rec().h = 60;
  EXPECT_NEAR(Bounds(Draw().Colour(kPanelBottom)).y1, 947.14, 0.01);
  // A picture 896 high (K = 2): size 46.92, lines 50 apart around the middle.
  Reset();
  Added a = Draw(1024, 896);
  uitest::Box panel = Bounds(a.Colour(kPanelTop));
  const float top = panel.y0, bottom = Bounds(a.Colour(kPanelBottom)).y1;
  EXPECT_NEAR(top, 344 * 2, 0.01);
  EXPECT_NEAR(bottom, 434 * 2, 0.01);
  const float mid = (top + bottom) / 2;
  ExpectSame(a.Colour(kText), ExpectedLines(kSize2, panel.x0 + 22 * 2, {{"Hello", mid - 50}, {"World", mid + 50}}));
}

TEST_F(Dialog, TheBoxHoldsItsLinesInsideTheFrame) {
  // K = 2 (picture 896 high). The box is at least 82 high (its three line slots) and lies
  // inside the frame: a text area low in the frame or too short moves or lengthens it.
  struct Case {
    int y, h;
    float top, bottom;  // game y
  } const cases[] = {{320, 80, 344, 434},  // the usual box, as it was
                     {420, 20, 360, 442},  // low: moved up to end at 442
                     {100, 10, 124, 206},  // short: lengthened
                     {-50, 72, 0, 82}};    // above the frame: moved down into it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    Reset();
    Rec().y = c.y;
    Rec().h = c.h;
    std::strcpy(Rec().line[1], "Middle");
    const Added a = Draw(1024, 896);
    const float top = Bounds(a.Colour(kPanelTop)).y0, bottom = Bounds(a.Colour(kPanelBottom)).y1;
    EXPECT_NEAR(top, c.top * 2, 0.01);
    EXPECT_NEAR(bottom, c.bottom * 2, 0.01);
    const uitest::Box text = Bounds(a.Colour(kText));
    EXPECT_GT(text.y0, top);
    EXPECT_LT(text.y1, bottom);
  }
}

TEST_F(Dialog, Freshness) {
  struct Case {
    uint32_t vblank, stamp;
    bool shown;
  } const cases[] = {
      {1000, 997, true},        {1000, 996, false},       {1000, 1120, true}, {1000, 1121, false},
      {1000, 1000, true},       {1000, 0, false},         {0, 0, false},      {2, 0xFFFFFFFF, true},
      {0xFFFFFFF0, 0x68, true}, {0xFFFFFFF0, 0x69, false},
  };
  for (const Case& c : cases) {
    Rec().stamp = c.stamp;
    EXPECT_EQ(qvnui::DialogActive(c.vblank), c.shown) << c.vblank << " " << c.stamp;
  }
}

TEST_F(Dialog, WhatHidesTheBox) {
  struct Case {
    const char* what;
    int32_t w;
    uint32_t line_count;
    const char* lines[3];
    bool shown;
  } const cases[] = {
      {"the record", 416, 3, {"Hello", "", "World"}, true},
      {"width 0", 0, 3, {"Hello", "", "World"}, false},
      {"width -5", -5, 3, {"Hello", "", "World"}, false},
      {"no lines", 416, 0, {"Hello", "", "World"}, false},
      {"lines that decode empty", 416, 3, {"\x19\x05", "\n", ""}, false},
      {"third line beyond the count", 416, 2, {"", "", "World"}, false},
      {"third line alone", 416, 3, {"", "", "World"}, true},
      {"count above three", 416, 0xFFFFFFFF, {"", "", "World"}, true},
      {"count far above", 416, 0x80000000, {"", "", "World"}, true},
  };
  for (const Case& c : cases) {
    Reset();
    Rec().w = c.w;
    Rec().line_count = c.line_count;
    for (int i = 0; i < 3; ++i) std::strcpy(Rec().line[i], c.lines[i]);
    EXPECT_EQ(qvnui::DialogActive(1000), c.shown) << c.what;
  }
  // Before Init nothing shows, whatever the record holds.
  Reset();
  qvnui::Init(nullptr);
  EXPECT_FALSE(qvnui::DialogActive(1000));
}

TEST_F(Dialog, AWriterThatNeverFinishesKeepsTheLastCopy) {
  ASSERT_TRUE(qvnui::DialogActive(1000));
  // The game is always in the middle of a write: stamp and text are torn, never used.
  Rec().seq = 1;
  Rec().stamp = 0;
  std::strcpy(Rec().line[0], "Torn");
  EXPECT_TRUE(qvnui::DialogActive(1000));
  const int m = Mark();
  qvnui::DialogDraw(list_, font_, 0, 0, 1280, 960, 0);
  const std::vector<ImDrawVert> drawn = Since(m).Colour(kText);
  ExpectSame(drawn, ExpectedLines(kSize, 135, {{"Hello", 780.0f}, {"World", 887.14f}}));
  // Once it finishes, the new copy counts.
  Rec().seq = 2;
  EXPECT_FALSE(qvnui::DialogActive(1000));
}

TEST_F(Dialog, FullFieldsAreReadWithinTheRecord) {
  // The record ends where readable memory ends; every text fills its field with no NUL.
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GE(page, static_cast<long>(kDialogOffset + sizeof(GpuUiDialog)));
  auto* mem = static_cast<uint8_t*>(mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  uint8_t* base = mem + page - kDialogOffset - sizeof(GpuUiDialog);
  auto& d = *reinterpret_cast<GpuUiDialog*>(base + kDialogOffset);
  d = Rec();
  std::memset(d.name, 'A', sizeof d.name);
  for (auto& l : d.line) std::memset(l, 'B', sizeof l);
  qvnui::Init(base);
  Added a = Draw();
  const float K = 960.0f / 448.0f;
  EXPECT_NEAR(Bounds(a.Colour(0xF55A2422)).x1, 105.71f + W(16 * K, std::string(64, 'A').c_str()) + 20 * K, 0.05);
  // Three full lines of 192 characters: far too wide for the box, each is shrunk to the
  // fitting floor and cut with an ellipsis inside it (the third before the advance arrow).
  std::vector<ImDrawVert> text;
  for (const ImDrawVert& v : a.Colour(kText))
    if (v.pos.y > 740) text.push_back(v);  // below the name
  ImFont* bold = qvnui::g_ui_font[1];
  const ImFontGlyph* b = bold->FindGlyphNoFallback('B');
  const ImFontGlyph* dots = bold->FindGlyphNoFallback(0x2026);
  ASSERT_TRUE(b && dots);
  int bs = 0, ellipses = 0;
  for (size_t i = 0; i + 3 < text.size(); i += 4) {
    if (text[i].uv.x == dots->U0 && text[i].uv.y == dots->V0) ellipses++;
    if (text[i].uv.x != b->U0 || text[i].uv.y != b->V0) continue;
    bs++;
    EXPECT_NEAR(text[i + 2].pos.y - text[i].pos.y, (b->Y1 - b->Y0) * qvnui::kFitFloor * kSize / bold->FontSize,
                0.01);
  }
  EXPECT_EQ(ellipses, 3);
  EXPECT_GT(bs, 3 * 10);
  EXPECT_LT(bs, 3 * 192);
  EXPECT_GE(Bounds(text).x0, 135);
  EXPECT_LE(Bounds(text).x1, 1170 - 6 * K);
  qvnui::Init(nullptr);
  munmap(mem, page * 2);
}

TEST_F(Dialog, HugeGameValuesStayBounded) {
  Rec().x = 0x7FFFFFF0;
  Rec().w = 0x7FFFFFFF;
  Rec().h = 0x7FFFFFFF;
  Rec().line_count = 1;
  list_->PushClipRect(ImVec2(0, 0), ImVec2(1280, 960));
  Added a = Draw();
  EXPECT_GT(a.v.size(), 0u);
  EXPECT_LT(a.v.size(), 10000u);
  // Clamped to 4096 game pixels: the box starts far right of the window and ends at 442.
  uitest::Box panel = Bounds(a.Colour(kPanelTop));
  EXPECT_NEAR(panel.x0, (4096 - 16 - 256) * 2.5f + 640, 0.5);
  EXPECT_NEAR(Bounds(a.Colour(kPanelBottom)).y1, 442 * 960.0f / 448.0f, 0.01);
  Rec().x = Rec().y = -0x7FFFFFFF;
  a = Draw();
  EXPECT_LT(a.v.size(), 10000u);
  list_->PopClipRect();
}

}  // namespace
