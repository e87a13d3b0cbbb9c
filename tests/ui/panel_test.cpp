// Panels, row highlights, the PS2 colour rule and the animation store, read back from the
// draw list. The pointer registration is observed through the pointer's free-space query.
#include <cmath>
#include <limits>

#include "ui/anim.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/ps2.h"
#include "ui_fixture.h"

namespace {

using uitest::Added;
using uitest::Bounds;

constexpr unsigned kHatch = 0x07FFAA96;  // hatch at alpha 1

class PanelDraw : public uitest::UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    qvnui::PointerBegin();
  }
  // Vertices of one thickness-1 line (ImGui's textured anti-aliased line).
  int LineVerts() {
    int m = Mark();
    list_->AddLine(ImVec2(0, 0), ImVec2(10, 10), kHatch, 1.0f);
    int n = list_->VtxBuffer.Size - m;
    return n;
  }
};

TEST(Ps2, Colours) {
  struct Case {
    unsigned in;
    float alpha;
    unsigned out;
  } const cases[] = {
      {0x80808080, 1.0f, 0xFFFFFFFF}, {0x40201008, 0.5f, 0x40402010}, {0xFF81C0FF, 1.0f, 0xFFFFFFFF},
      {0x80808080, -0.5f, 0x00FFFFFF}, {0x80808080, 3.0f, 0xFFFFFFFF}, {0x7F000000, 1.0f, 0xFE000000},
      {0x80102030, std::nanf(""), 0x00204060},
  };
  for (const Case& c : cases) EXPECT_EQ(qvnui::Ps2(c.in, c.alpha), c.out) << std::hex << c.in << " " << c.alpha;
}

TEST_F(PanelDraw, RegistersWithThePointerAboveAlphaPointTwo) {
  // A box overlapping the panel rises until its bottom lies on the panel's top edge.
  qvnui::Panel(list_, ImVec2(10, 10), ImVec2(50, 50), 1, 0.2f, false, 0, 15);
  EXPECT_EQ(qvnui::PointerFreeAbove(ImVec2(20, 50), ImVec2(30, 65), 0), 50);
  qvnui::Panel(list_, ImVec2(10, 20), ImVec2(50, 60), 1, 0.21f, false, 0, 15);
  EXPECT_EQ(qvnui::PointerFreeAbove(ImVec2(20, 50), ImVec2(30, 65), 0), 5);   // top edge 20
  EXPECT_EQ(qvnui::PointerFreeAbove(ImVec2(49, 50), ImVec2(60, 65), 0), 5);   // right edge 50
  EXPECT_EQ(qvnui::PointerFreeAbove(ImVec2(50, 50), ImVec2(60, 65), 0), 50);
}

TEST_F(PanelDraw, LayersAndBrackets) {
  struct Case {
    float w, h, k;
    bool accent;
    float length;
  } const cases[] = {{40, 100, 1, false, 8}, {200, 20, 1, false, 6}, {400, 200, 2, true, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const ImVec2 p0(100, 100), p1(100 + c.w, 100 + c.h);
    int m = Mark();
    qvnui::Panel(list_, p0, p1, c.k, 1.0f, c.accent, 0, qvnui::kCornerTopLeft);
    Added a = Since(m);
    // Gradient 0xE24C1E1E at the top, 0xEC220B0B at the bottom.
    EXPECT_EQ(a.Count(0xE24C1E1E), 2u);
    EXPECT_EQ(a.Count(0xEC220B0B), 2u);
    EXPECT_EQ(Bounds(a.Colour(0xEC220B0B)).y0, p1.y);
    // Sheen down to min(0.4 h, 10k).
    EXPECT_EQ(a.Count(0x1AFFC8AA), 2u);
    EXPECT_FLOAT_EQ(Bounds(a.Colour(0x00FFC8AA)).y0, p0.y + std::min(0.4f * c.h, 10 * c.k));
    // One corner's brackets: 2k outside the panel, arms of min(0.3 min(w, h), 8k).
    const unsigned bracket = c.accent ? 0xFFFFD676 : 0xD2EBB496;
    uitest::Box b = Bounds(a.Colour(bracket));
    const float q = 2 * c.k;
    if (c.accent) {  // the accent border shares the colour: look at the top-left corner only
      std::vector<ImDrawVert> corner;
      for (const ImDrawVert& v : a.Colour(bracket))
        if (v.pos.x < p0.x - q + 0.5f * 1.3f * c.k + 0.01f || v.pos.y < p0.y - q + 0.5f * 1.3f * c.k + 0.01f)
          corner.push_back(v);
      b = Bounds(corner);
    }
    // (ImGui draws lines half a pixel down and right; the inner edge of a 1.3k line lies
    // 0.65k - 0.5 from its middle.)
    EXPECT_NEAR(b.x1, p0.x - q + c.length + 0.5f, 0.01);
    EXPECT_NEAR(b.y1, p0.y - q + c.length + 0.5f, 0.01);
    EXPECT_NEAR(b.x0, p0.x - q + 0.5f - (0.65f * c.k - 0.5f), 0.01);
    if (!c.accent) {
      EXPECT_GT(a.Count(0x96EBB496), 0u);  // plain border
    }
  }
  // Fill laid over the gradient with its alpha scaled; all four corners give eight arms.
  int m = Mark();
  qvnui::Panel(list_, ImVec2(0, 0), ImVec2(100, 100), 1, 0.5f, false, 0x80112233, qvnui::kCornersAll);
  Added a = Since(m);
  EXPECT_EQ(a.Count(0x40112233), 4u);
  uitest::Box all = Bounds(a.Colour(0x69EBB496));  // brackets at trunc(210 x 0.5)
  EXPECT_NEAR(all.x0, -2 + 0.5f - 0.15f, 0.01);
  EXPECT_NEAR(all.x1, 102 + 0.5f + 0.15f, 0.01);
  EXPECT_NEAR(all.y0, -2 + 0.5f - 0.15f, 0.01);
  EXPECT_NEAR(all.y1, 102 + 0.5f + 0.15f, 0.01);
}

TEST_F(PanelDraw, HatchLinesFollowTheStep) {
  const int per = LineVerts();
  ASSERT_GT(per, 0);
  // 400 x 200 at k = 1: lines from t = p0.x - 200 every 7 while t < p1.x.
  const ImVec2 p0(100, 100), p1(500, 300);
  int m = Mark();
  qvnui::Panel(list_, p0, p1, 1, 1.0f, false, 0, 0);
  std::vector<ImDrawVert> hatch = Since(m).Colour(kHatch);
  const int lines = static_cast<int>(std::ceil(600.0 / 7.0));
  ASSERT_EQ(static_cast<int>(hatch.size()), lines * per);
  // Every line lies on x + y = t + p1.y for its own t, 45 degrees up to the right.
  for (int i = 0; i < lines; ++i) {
    const float t = p0.x - 200 + 7.0f * i;
    const ImVec2 c = uitest::Centroid({hatch.begin() + i * per, hatch.begin() + (i + 1) * per});
    EXPECT_NEAR(c.x + c.y, t + p1.y + 1.0f, 0.01) << i;  // ImGui's half-pixel shift
  }
  // Clipped to the panel: nothing of the hatch reaches past it by more than its width.
  uitest::Box b = Bounds(hatch);
  EXPECT_GT(b.x0, p0.x - 3);
  EXPECT_LT(b.x1, p1.x + 3);
  EXPECT_GT(b.y0, p0.y - 3);
  EXPECT_LT(b.y1, p1.y + 3);
}

TEST_F(PanelDraw, HugeAndBrokenPanelsStayBounded) {
  const int per = LineVerts();
  // Sizes that game records can give: the hatch only draws the lines inside the clip
  // rectangle (the display here), so the work stays that of a window-sized panel.
  list_->PushClipRect(ImVec2(0, 0), ImVec2(1280, 960));
  int m = Mark();
  qvnui::Panel(list_, ImVec2(-1e9f, -1e9f), ImVec2(1e9f, 1e9f), 1, 1.0f, false, 0, 15);
  std::vector<ImDrawVert> hatch = Since(m).Colour(kHatch);
  const int visible = static_cast<int>(hatch.size()) / per;
  EXPECT_NEAR(visible, (1280 + 960) / 7, 3);
  uitest::Box b = Bounds(hatch);
  EXPECT_GT(b.x0, -3);
  EXPECT_LT(b.x1, 1283);
  // Far off screen: no hatch at all.
  m = Mark();
  qvnui::Panel(list_, ImVec2(5e6f, 5e6f), ImVec2(6e6f, 6e6f), 1, 1.0f, false, 0, 15);
  EXPECT_EQ(Since(m).Count(kHatch), 0u);
  // Far too large for the float step to move t (t + 7 == t): still ends, still bounded.
  m = Mark();
  qvnui::Panel(list_, ImVec2(-3e38f, 0), ImVec2(3e38f, 500), 1, 1.0f, false, 0, 15);
  EXPECT_LE(Since(m).Count(kHatch), static_cast<size_t>((1280 + 960) / 7 + 3) * per);
  list_->PopClipRect();
  // No hatch unless 7k is positive and finite.
  for (float k : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity(), -0.0f}) {
    m = Mark();
    qvnui::Panel(list_, ImVec2(10, 10), ImVec2(400, 300), k, 1.0f, false, 0, 0);
    EXPECT_EQ(Since(m).Count(kHatch), 0u) << k;
  }
  // Non-finite corners draw no hatch either.
  m = Mark();
  qvnui::Panel(list_, ImVec2(std::nanf(""), 0), ImVec2(100, 100), 1, 1.0f, false, 0, 0);
  EXPECT_EQ(Since(m).Count(kHatch), 0u);
}

TEST_F(PanelDraw, AlphaSaturates) {
  auto colours = [&](float alpha) {
    int m = Mark();
    qvnui::Panel(list_, ImVec2(10, 10), ImVec2(200, 100), 1, alpha, false, 0xFF336699, 15);
    qvnui::Panel(list_, ImVec2(10, 10), ImVec2(200, 100), 1, alpha, true, 0, 15);
    qvnui::RowState(list_, ImVec2(10, 10), ImVec2(200, 40), 1, alpha, true, true, true, 0xFF76D6FF);
    qvnui::RowState(list_, ImVec2(10, 10), ImVec2(200, 40), 1, alpha, false, true, false, 0xFF76D6FF);
    std::vector<unsigned> out;
    for (const ImDrawVert& v : Since(m).v) out.push_back(v.col);
    return out;
  };
  const std::vector<unsigned> full = colours(1.0f);
  EXPECT_EQ(colours(1.5f), full);
  EXPECT_EQ(colours(1e9f), full);
  for (unsigned c : colours(-2.0f)) EXPECT_EQ(c >> 24, 0u);
}

TEST_F(PanelDraw, RowStates) {
  const ImVec2 p0(10, 20), p1(210, 50);
  const unsigned c = 0xFF76D6FF;
  int m = Mark();
  qvnui::RowState(list_, p0, p1, 2, 1.0f, false, false, false, c);
  EXPECT_EQ(Since(m).v.size(), 0u);

  // Hovered alone: the gradient (28/255 at the left, nothing at 0.6 w), the outline at
  // 0.55 and a bar 2k wide at 0.63.
  m = Mark();
  qvnui::RowState(list_, p0, p1, 2, 1.0f, false, true, false, c);
  Added a = Since(m);
  EXPECT_EQ(a.Count(0x1C76D6FF), 2u);
  uitest::Box fade = Bounds(a.Colour(0x0076D6FF));
  EXPECT_FLOAT_EQ(fade.x0, p0.x + 0.6f * 200);
  EXPECT_GT(a.Count(0x8C76D6FF), 0u);  // trunc(255 x 0.55) = 140
  uitest::Box bar = Bounds(a.Colour(0xA076D6FF));  // trunc(255 x 0.63) = 160
  EXPECT_FLOAT_EQ(bar.x0, p0.x);
  EXPECT_FLOAT_EQ(bar.x1, p0.x + 4);
  EXPECT_EQ(a.Count(0x5A964C3C), 0u);

  // Selected: the selection fill, a brighter gradient (46/255), the outline at 0.9 and a
  // 3k bar at full colour.
  m = Mark();
  qvnui::RowState(list_, p0, p1, 2, 1.0f, true, false, false, c);
  a = Since(m);
  EXPECT_EQ(a.Count(0x5A964C3C), 4u);
  EXPECT_EQ(a.Count(0x2E76D6FF), 2u);
  EXPECT_GT(a.Count(0xE576D6FF), 0u);
  EXPECT_FLOAT_EQ(Bounds(a.Colour(0xFF76D6FF)).x1, p0.x + 6);

  // Pressed (at alpha 0.5): the pressed fill at 0.25 alpha, the outline at alpha.
  m = Mark();
  qvnui::RowState(list_, p0, p1, 2, 0.5f, false, false, true, c);
  a = Since(m);
  EXPECT_EQ(a.Count(0x1F76D6FF), 4u);  // trunc(255 x 0.125)
  EXPECT_GT(a.Count(0x7F76D6FF), 0u);
  EXPECT_EQ(a.Count(0x0E76D6FF), 2u);  // gradient trunc(255 x 28/255 x 0.5)
}

TEST(AnimStore, RestartsAfterAQuarterSecondAndForgetsAfterGc) {
  qvnui::AnimFrame(100.0);
  EXPECT_EQ(qvnui::AnimNow(), 100.0);
  qvnui::AnimState& s = qvnui::Anim(1, 3, 4);
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.born, 100.0);
  EXPECT_EQ(s.pos.x, 3);
  EXPECT_EQ(qvnui::FadeIn(s), 1.0f);
  EXPECT_EQ(qvnui::Tween(s, 0.75f), 0.75f);
  ImVec2 p = qvnui::Spring(s, 9, 10);
  EXPECT_EQ(p.x, 9);
  EXPECT_EQ(s.pos.y, 10);
  // 0.2 s later: the same element, born kept, position kept.
  qvnui::AnimFrame(100.2);
  qvnui::AnimState& s2 = qvnui::Anim(1, 0, 0);
  EXPECT_EQ(&s2, &s);
  EXPECT_EQ(s2.born, 100.0);
  EXPECT_EQ(s2.last, 100.2);
  EXPECT_EQ(s2.pos.x, 9);
  // Exactly 0.25 s idle still continues; more restarts at the new offset.
  qvnui::AnimFrame(100.45);
  EXPECT_EQ(qvnui::Anim(1, 0, 0).born, 100.0);
  qvnui::AnimFrame(100.75);
  qvnui::AnimState& s3 = qvnui::Anim(1, 5, 6);
  EXPECT_EQ(s3.born, 100.75);
  EXPECT_EQ(s3.pos.x, 5);
  // GC: states idle for more than the age go, the others stay.
  qvnui::AnimGc(-1.0);  // forget what other tests left
  qvnui::AnimFrame(200.0);
  qvnui::Anim(1, 0, 0);
  qvnui::AnimFrame(200.5);
  qvnui::Anim(2, 0, 0);
  qvnui::AnimFrame(202.0);
  qvnui::Anim(3, 0, 0);
  EXPECT_EQ(qvnui::AnimCountForTest(), 3u);
  qvnui::AnimFrame(202.5);
  qvnui::AnimGc(2.0);  // key 1 idle 2.5 s goes; key 2 idle exactly 2 s stays
  EXPECT_EQ(qvnui::AnimCountForTest(), 2u);
  qvnui::AnimState& again = qvnui::Anim(1, 7, 8);
  EXPECT_EQ(again.born, 202.5);
  EXPECT_EQ(again.pos.y, 8);
  EXPECT_EQ(qvnui::AnimCountForTest(), 3u);
}

}  // namespace
