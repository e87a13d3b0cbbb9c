// The menu list's geometry pass: order, clips, shrunk windows, title bars, the bottom bar,
// anchors and groups, brackets, bar cuts and the settings hint's place.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <numeric>
#include <random>

#include "peer/menu.h"
#include "ui/layout.h"
#include "ui/menu_internal.h"
#include "ui/panel.h"

namespace {

using qvnpeer::MenuList;
using qvnui::menu::Geometry;

struct Built {
  std::unique_ptr<GpuUiMenu> m = std::make_unique<GpuUiMenu>();
  Geometry g;
  // Position of op index i in the drawing order, -1 when it has no item.
  int Pos(uint32_t i) const {
    for (size_t k = 0; k < g.items.size(); k++)
      if (g.items[k].index == i) return int(k);
    return -1;
  }
  const qvnui::menu::Item& ItemOf(uint32_t i) const { return g.items[size_t(Pos(i))]; }
};

Built Build(const MenuList& l) {
  Built b;
  l.Fill(b.m.get(), 1);
  qvnui::menu::BuildGeometry(*b.m, &b.g);
  return b;
}

TEST(MenuGeometry, ClipsApplyToTheOpsAfterThem) {
  MenuList l;
  l.Number(0, 0, 1, 1);    // 0: before any clip
  l.Clip(10, 20, 100, 50);  // 1
  l.Number(0, 0, 1, 1);    // 2
  l.Clip(0, 0, 0, 50);      // 3: w 0 ends clipping
  l.Number(0, 0, 1, 1);    // 4
  const Built b = Build(l);
  EXPECT_EQ(b.Pos(1), -1);
  EXPECT_EQ(b.Pos(3), -1);
  EXPECT_FALSE(b.ItemOf(0).clip.x1 > b.ItemOf(0).clip.x0);
  const auto& c = b.ItemOf(2).clip;
  EXPECT_EQ(c.x0, 10);
  EXPECT_EQ(c.y0, 20);
  EXPECT_EQ(c.x1, 110);
  EXPECT_EQ(c.y1, 70);
  EXPECT_FALSE(b.ItemOf(4).clip.x1 > b.ItemOf(4).clip.x0);
}

TEST(MenuGeometry, StableOrderByZWithTextsLast) {
  MenuList l;
  l.Text(0, 0, "A", 0, 5);         // 0
  l.Window(0, 0, 10, 10, 1, 0, 5);  // 1
  l.Number(0, 0, 1, 1, 0, 0, 2);    // 2
  l.Bar(0, 0, 10, 10, 0, 0, 5);     // 3
  l.Text(0, 0, "B", 0, 5);          // 4
  const Built b = Build(l);
  ASSERT_EQ(b.g.items.size(), 5u);
  const uint32_t want[] = {2, 1, 3, 0, 4};
  for (size_t k = 0; k < 5; k++) EXPECT_EQ(b.g.items[k].index, want[k]) << k;
}

TEST(MenuGeometry, WindowsShrinkToTheirContent) {
  struct Case {
    const char* what;
    int content_y;       // content op y relative to the window's
    int kind;            // 3 text of 1 line, 4 number
    int32_t new_bottom;  // relative to the window's y, 0 unchanged
  } cases[] = {
      {"text ending at +60", 36, 3, 70},   // 36 + 24 = 60 -> 70
      {"content ends 34 above the bottom", 142, 3, 0},  // 142 + 24 = 166 = 200 - 34
      {"a number near the top", 4, 4, 40},  // 4 + 16 = 20 -> max(30, 40)
  };
  for (const Case& c : cases) {
    MenuList l;
    l.Window(50, 100, 300, 200);
    if (c.kind == 3)
      l.Text(60, 100 + c.content_y, "Row");
    else
      l.Number(60, 100 + c.content_y, 5, 2);
    const Built b = Build(l);
    EXPECT_EQ(b.g.bottom[0], c.new_bottom ? 100 + c.new_bottom : 0) << c.what;
  }
  // Lines count the line feeds; content below the window's z or outside it does not count.
  MenuList l;
  l.Window(50, 100, 300, 200, 1, 0x80202020, 3);
  l.Text(60, 110, "One\nTwo\nThree", 0, 3);  // bottom 110 + 72 = 182
  l.Number(60, 250, 1, 1, 0, 0x80808080, 2);  // lower z
  l.Number(400, 250, 1, 1, 0, 0x80808080, 3);  // outside
  EXPECT_EQ(Build(l).g.bottom[0], 192);
  // Game values near the i32 limits: sums in 64 bits.
  MenuList far;
  far.Window(INT32_MAX - 50, INT32_MAX - 300, 100, 200);
  far.Number(INT32_MAX, INT32_MAX - 296, 1, 1);
  EXPECT_EQ(far.Ops().size(), 2u);
  EXPECT_EQ(Build(far).g.bottom[0], INT32_MAX - 260);
}

TEST(MenuGeometry, TitleBarsWidenOverTheirGauges) {
  MenuList l;
  l.Window(20, 8, 120, 20);      // 0: a title bar from x 20 to 140
  l.Bar(130, 10, 390, 6);        // 1: gauge from 130 to 520
  l.Window(20, 40, 120, 20);     // 2: too low
  l.Window(20, 8, 119, 20);      // 3: too narrow
  const Built b = Build(l);
  EXPECT_EQ(b.g.right[0], 496);
  EXPECT_EQ(b.g.right[2], 0);
  EXPECT_EQ(b.g.right[3], 0);
}

TEST(MenuGeometry, LooseOpsGroupForTheirAnchor) {
  struct Case {
    int x2;
    int a1, a2;
  } cases[] = {{370, qvnui::kAnchorRight, qvnui::kAnchorRight}, {380, qvnui::kAnchorCentre, qvnui::kAnchorRight}};
  for (const Case& c : cases) {
    MenuList l;
    l.Number(300, 100, 1, 1);
    l.Number(c.x2, 100, 1, 1);
    const Built b = Build(l);
    EXPECT_EQ(b.g.anchor[0], c.a1) << c.x2;
    EXPECT_EQ(b.g.anchor[1], c.a2) << c.x2;
  }
  // Ops in a window take the smallest window holding them.
  MenuList w;
  w.Window(0, 0, 512, 448, 0);   // whole screen
  w.Window(20, 50, 100, 100, 0);  // left
  w.Number(30, 60, 1, 1);
  w.Number(400, 60, 1, 1);
  const Built b = Build(w);
  EXPECT_EQ(b.g.anchor[2], qvnui::AnchorFor(20, 120));
  EXPECT_EQ(b.g.anchor[3], qvnui::AnchorFor(0, 512));
}

// The sweep that groups loose ops agrees with testing every pair.
TEST(MenuGeometry, GroupingMatchesAllPairs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; round++) {
    MenuList l;
    const int n = 60 + int(rng() % 140);
    for (int i = 0; i < n; i++) {
      const int x = int(rng() % 560) - 20, y = int(rng() % 60);
      if (rng() % 3)
        l.Number(x, y, 1, 1);
      else
        l.Bar(x, y, int16_t(rng() % 120) - 10, 4);
    }
    const Built b = Build(l);
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int a) {
      while (parent[a] != a) a = parent[a];
      return a;
    };
    const auto& ops = l.Ops();
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++) {
        const int64_t si = qvnui::menu::Span(ops[i]), sj = qvnui::menu::Span(ops[j]);
        if (std::llabs(int64_t(ops[i].y) - ops[j].y) <= 10 && ops[i].x <= ops[j].x + sj + 16 &&
            ops[j].x <= ops[i].x + si + 16)
          parent[find(i)] = find(j);
      }
    std::vector<int64_t> lo(n, INT64_MAX), hi(n, INT64_MIN);
    for (int i = 0; i < n; i++) {
      lo[find(i)] = std::min<int64_t>(lo[find(i)], ops[i].x);
      hi[find(i)] = std::max<int64_t>(hi[find(i)], ops[i].x + qvnui::menu::Span(ops[i]));
    }
    for (int i = 0; i < n; i++)
      ASSERT_EQ(b.g.anchor[i], qvnui::AnchorFor(float(lo[find(i)]), float(hi[find(i)]))) << round << " op " << i;
  }
}

TEST(MenuGeometry, TheBottomBarHidesAndCuts) {
  MenuList l;
  l.Window(40, 360, 440, 60, 1, 0x80202020, 5);  // 0: the bottom bar
  l.Number(100, 400, 1, 1, 0, 0x80808080, 0);    // 1: under it, lower z: hidden
  l.Title(0, 0);                                  // 2: at y 0: drawn normally
  GpuUiMenuOp& p = l.Pause(0, 0);                 // 3: under the bar: drawn anyway
  p.y = 380;
  l.Number(100, 400, 1, 1, 0, 0x80808080, 6);    // 4: higher z: drawn
  l.Bar(100, 340, 50, 30, 0x80808080, 0x80808080, 0);  // 5: 340..370: clipped at 356
  l.Clip(0, 0, 500, 400);
  l.Bar(100, 340, 50, 30, 0x80808080, 0x80808080, 0);  // 7: its own clip cut at 356
  const Built b = Build(l);
  EXPECT_TRUE(b.g.has_bar);
  EXPECT_EQ(b.g.bar_y, 360);
  EXPECT_FALSE(b.ItemOf(1).drawn);
  EXPECT_TRUE(b.ItemOf(2).drawn);
  EXPECT_TRUE(b.ItemOf(3).drawn);
  EXPECT_TRUE(b.ItemOf(4).drawn);
  const auto& c5 = b.ItemOf(5).draw_clip;
  EXPECT_TRUE(b.ItemOf(5).drawn);
  EXPECT_EQ(c5.x0, -512);
  EXPECT_EQ(c5.y1, 356);
  EXPECT_EQ(b.ItemOf(7).draw_clip.y1, 356);
  EXPECT_EQ(b.ItemOf(7).draw_clip.x1, 500);

  // A small window reaching into the bar hides what lies in it (z at most the bar's).
  MenuList s;
  s.Window(40, 360, 440, 60, 1, 0x80202020, 5);
  s.Window(60, 200, 200, 170, 1, 0x80202020, 0);
  s.Number(100, 250, 1, 1, 0, 0x80808080, 0);
  s.Number(100, 250, 1, 1, 0, 0x80808080, 6);
  const Built sb = Build(s);
  EXPECT_FALSE(sb.ItemOf(1).drawn);
  EXPECT_FALSE(sb.ItemOf(2).drawn);
  EXPECT_TRUE(sb.ItemOf(3).drawn);
}

// Of several pause panels, and of several title screens, only the one drawn last is drawn.
TEST(MenuGeometry, OnePausePanelAndOneTitleScreen) {
  MenuList l;
  l.Pause(0, 0);     // 0
  l.Pause(1, 4);     // 1: the highest z: drawn last
  l.Title(1, 3);     // 2: selected 3 is its z
  l.Pause(0, 4);     // 3: z 4 and after 1 in the list: drawn last
  l.Title(0, 3);     // 4: after 2: drawn last
  l.Title(0, 1);     // 5
  l.Number(0, 0, 1, 1, 0, 0x80808080, 9);  // 6: other kinds as before
  l.Number(0, 0, 1, 1, 0, 0x80808080, 9);  // 7
  const Built b = Build(l);
  const bool drawn[] = {false, false, false, true, true, false, true, true};
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(b.ItemOf(i).drawn, drawn[i]) << i;

  // One under the bottom bar is not drawn: the last one that is drawn wins.
  MenuList bar;
  bar.Window(40, 360, 440, 60, 1, 0x80202020, 5);  // 0: the bottom bar
  bar.Title(0, 0);                                  // 1: drawn
  bar.Title(0, 0).y = 380;                          // 2: under the bar, lower z: hidden
  const Built bb = Build(bar);
  EXPECT_TRUE(bb.ItemOf(1).drawn);
  EXPECT_FALSE(bb.ItemOf(2).drawn);
}

TEST(MenuGeometry, BracketsAndBarCuts) {
  MenuList l;
  l.Window(100, 100, 200, 200, 1, 0x80202020, 1);  // 0
  l.Bar(90, 96, 40, 10, 0x80808080, 0x80808080, 2);  // 1: over its top-left corner, higher z
  l.Window(320, 320, 100, 100, 1, 0x80202020, 3);    // 2
  l.Bar(310, 316, 40, 10, 0x80808080, 0x80808080, 0);  // 3: over 2's top-left, lower z
  l.Text(110, 130, "Row");                           // z 0: not window 0's content
  const Built b = Build(l);
  EXPECT_EQ(b.g.corners[0], qvnui::kCornersAll & ~qvnui::kCornerTopLeft);
  EXPECT_EQ(b.g.corners[2], qvnui::kCornersAll);
  EXPECT_EQ(b.g.bottom[0], 0) << "the text's z is below window 0's";
  MenuList c;
  c.Window(100, 100, 200, 200);
  c.Text(110, 136, "Row");  // bottom 160 -> 170
  c.Bar(110, 150, 100, 40);  // 2
  c.Bar(110, 180, 100, 10);  // 3
  c.Bar(400, 150, 50, 10);   // 4: outside
  const Built cb = Build(c);
  EXPECT_EQ(cb.g.bottom[0], 170);
  EXPECT_EQ(cb.g.cut[2], 170);
  EXPECT_EQ(cb.g.cut[3], 170);
  EXPECT_EQ(cb.g.cut[4], INT32_MAX);
}

TEST(MenuGeometry, SettingsHintPlace) {
  MenuList l;
  l.Text(20, 20, "Game Options");
  l.Bar(260, 100, 200, 20);
  l.Bar(260, 60, 300, 20);  // a higher bottom loses
  Built b = Build(l);
  EXPECT_TRUE(b.g.hint);
  EXPECT_EQ(b.g.hint_left, 260);
  EXPECT_EQ(b.g.hint_right, 460);
  EXPECT_EQ(b.g.hint_y, 129);

  MenuList paused = l;
  paused.Pause();
  EXPECT_FALSE(Build(paused).g.hint);

  MenuList other;
  other.Text(20, 20, "Game Opt");
  other.Bar(260, 100, 200, 20);
  EXPECT_FALSE(Build(other).g.hint);

  MenuList nul;  // the search stops at the first NUL byte
  nul.Text(20, 20, std::string("Menu\0Game Options", 17));
  nul.Bar(260, 100, 200, 20);
  EXPECT_FALSE(Build(nul).g.hint);

  // With a bottom bar, the chosen bar must end more than 34 above it.
  for (int bar_y : {340, 360}) {
    MenuList barred;
    barred.Text(20, 20, "Game Options");
    barred.Bar(260, 300, 200, 20);
    barred.Window(40, bar_y, 440, 60);
    const Built bb = Build(barred);
    EXPECT_EQ(bb.g.hint, bar_y == 360) << bar_y;
    if (bb.g.hint) {
      EXPECT_EQ(bb.g.hint_y, 329);
    }
  }
}

TEST(MenuGeometry, SettingsHintKeepsRoomInTheWindowItJoins) {
  // An options window of rows with sliders, shrunk to its rows (content to y 134, so to
  // 144): the hint under the lowest slider (137 to 159) makes it end 10 below the hint.
  MenuList l;
  l.Window(260, 40, 240, 250);  // 0
  l.Text(270, 50, "Game Options");
  l.Text(270, 110, "Speed");
  l.Bar(340, 110, 140, 18);  // 3
  Built b = Build(l);
  ASSERT_TRUE(b.g.hint);
  EXPECT_EQ(b.g.hint_y, 137);
  EXPECT_EQ(b.g.bottom[0], 137 + qvnui::menu::kHintHeight + 10);
  EXPECT_EQ(b.g.cut[3], 137 + qvnui::menu::kHintHeight + 10);
  // Never past the window's own bottom: a window the hint needs whole keeps its height.
  MenuList tall = l;
  tall.Ops()[0].h = 129;  // 40 to 169: shrunk to 144 by its rows, back to 169 for the hint
  b = Build(tall);
  ASSERT_TRUE(b.g.hint);
  EXPECT_EQ(b.g.bottom[0], 0);
  // A shrunk window the hint lies outside of is left alone, as is one with room for it.
  MenuList apart = l;
  apart.Ops()[0].x = 20;
  apart.Ops()[0].w = 200;
  apart.Ops()[1].x = 30;
  apart.Ops()[2].x = 30;
  b = Build(apart);
  ASSERT_TRUE(b.g.hint);
  EXPECT_EQ(b.g.bottom[0], 144);
  MenuList roomy = l;
  roomy.Text(270, 160, "Voices");  // content to 184: shrunk to 194, below the hint
  b = Build(roomy);
  ASSERT_TRUE(b.g.hint);
  EXPECT_EQ(b.g.bottom[0], 194);
}

TEST(MenuGeometry, InlineIconTable) {
  MenuList l;
  l.Icon(2, 3, 0);  // 0
  l.Icon(2, 3, 1);  // 1: a later definition of the same index
  l.Icon(255, 3, 2);  // 2
  const Built b = Build(l);
  EXPECT_EQ(b.g.icon[2], 0);
  EXPECT_EQ(b.g.icon[255], 2);
  EXPECT_EQ(b.g.icon[1], -1);
}

}  // namespace
