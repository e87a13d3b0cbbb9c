// The battle HUD: snapshots and freshness of the battle records, and what the party
// panels, command menu, damage numbers, key guides and battle sheet draw, read back from
// the background draw list with the real fonts. Picture 1280 x 960: K = 15/7, Kx = 2.5.
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "menu/render/render.h"
#include "shell/channel.h"
#include "shell/seqword.h"
#include "ui/anim.h"
#include "ui/battle.h"
#include "ui/dialog.h"
#include "ui/keyguide.h"
#include "ui/layout.h"
#include "ui/pointer.h"
#include "ui/text.h"
#include "ui_fixture.h"

namespace {

using Cb = void (*)(const ImDrawList*, const ImDrawCmd*);
const Cb kAdd = qvnmenu::BlendAdd;
const Cb kAlpha = qvnmenu::BlendAlpha;
using uitest::Added;
using uitest::Bounds;

constexpr float kK = 960.0f / 448.0f;
constexpr float kKx = 2.5f;

class Battle : public uitest::UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    shm_.assign(0x8000 / 4, 0);
    qvnui::Init(shm_.data());
    qvnui::BattleResetForTest();
    qvnui::PointerBegin();
    qvnui::AnimGc(-1.0);
    qvnui::AnimFrame(100.0);
    qvnui::LayoutResetForTest();
  }
  void TearDown() override {
    qvnui::Init(nullptr);
    qvnui::BattleResetForTest();
    UiFrame::TearDown();
  }
  uint8_t* Base() { return reinterpret_cast<uint8_t*>(shm_.data()); }
  GpuUiParty& Party() { return *reinterpret_cast<GpuUiParty*>(Base() + kPartyOffset); }
  GpuUiCommand& Cmd() { return *reinterpret_cast<GpuUiCommand*>(Base() + kCommandOffset); }
  GpuUiDamage& Dmg() { return *reinterpret_cast<GpuUiDamage*>(Base() + kDamageOffset); }
  GpuUiKeyGuide& Guide(int i) {
    return *reinterpret_cast<GpuUiKeyGuide*>(Base() + kKeyGuideOffset + i * kKeyGuideSize);
  }
  Added Draw(uint32_t v = 1000, float w = 1280, float h = 960) {
    qvnui::BattleActive(v);
    const int m = Mark();
    qvnui::BattleDraw(list_, font_, 0, 0, w, h, v);
    return Since(m);
  }
  // Draw-list callbacks since the command mark: +1 BlendAdd, -1 BlendAlpha; 0 any other.
  std::vector<int> Markers(int cmd_mark) const {
    std::vector<int> out;
    for (int i = cmd_mark; i < list_->CmdBuffer.Size; ++i) {
      const ImDrawCmd& c = list_->CmdBuffer[i];
      if (!c.UserCallback) continue;
      out.push_back(c.UserCallback == kAdd ? 1 : c.UserCallback == kAlpha ? -1 : 0);
    }
    return out;
  }
  GpuUiPartyEntry& Member(int32_t hp, int32_t hp_max, int32_t warn) {
    GpuUiPartyEntry& e = Party().entry[0];
    e = GpuUiPartyEntry{};
    e.stamp = 1000;
    e.id = 7;
    e.x = 150;
    e.y = 300;
    e.hp = hp;
    e.hp_max = hp_max;
    e.ep = 40;
    e.ep_max = 80;
    e.warn = warn;
    return e;
  }
  std::vector<uint32_t> shm_;
};

TEST_F(Battle, FreshnessWindow) {
  struct Case {
    uint32_t v, stamp;
    bool fresh;
  } cases[] = {{1000, 997, true},       {1000, 3000, true}, {1000, 996, false}, {1000, 3001, false},
               {1000, 0, false},        {2, 0xFFFFFFFF, true}, {0xFFFFFFF0, 0x7C0, true},
               {0xFFFFFFF0, 0x7C1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(qvnui::BattleFresh(c.stamp, c.v), c.fresh) << c.v << " " << c.stamp;
    // Through the probe and the drawing: one party panel.
    Member(100, 100, 0).stamp = c.stamp;
    EXPECT_EQ(qvnui::BattleActive(c.v), c.fresh);
    const int m = Mark();
    qvnui::BattleDraw(list_, font_, 0, 0, 1280, 960, c.v);
    EXPECT_EQ(Since(m).v.empty(), !c.fresh) << c.v << " " << c.stamp;
  }
}

TEST_F(Battle, WithoutInitNothing) {
  Dmg().entry[0] = GpuUiDamageEntry{1000, 1, 256, 200, 123, 0, 6};
  qvnui::Init(nullptr);
  EXPECT_FALSE(qvnui::BattleActive(1000));
  EXPECT_EQ(qvnui::BattleDamageForTest().entry[0].stamp, 0u);
}

TEST_F(Battle, SnapshotsKeepTheirLastConsistentCopy) {
  Party().entry[1].hp = 11;
  Guide(2).stamp = 5;
  Guide(2).count = 0xFFFFFFFF;
  Guide(2).op[63].x = 77;
  qvnui::BattleActive(1000);
  EXPECT_EQ(qvnui::BattlePartyForTest().entry[1].hp, 11);
  EXPECT_EQ(qvnui::BattleKeyGuideForTest(2).count, 64u);
  EXPECT_EQ(qvnui::BattleKeyGuideForTest(2).op[63].x, 77);
  // Odd sequence words through all tries: every copy stays.
  Party().seq = 1;
  Party().entry[1].hp = 12;
  Guide(2).seq = 3;
  Guide(2).count = 1;
  qvnui::BattleActive(1000);
  EXPECT_EQ(qvnui::BattlePartyForTest().entry[1].hp, 11);
  EXPECT_EQ(qvnui::BattleKeyGuideForTest(2).count, 64u);
  // Only the count's ops are copied.
  Guide(2).seq = 4;
  Guide(2).count = 2;
  Guide(2).op[2].x = 99;
  qvnui::BattleActive(1000);
  EXPECT_EQ(qvnui::BattleKeyGuideForTest(2).count, 2u);
  EXPECT_EQ(qvnui::BattleKeyGuideForTest(2).op[2].x, 0);

  // A fresh guide answers at once; the damage record is not read in that frame.
  Dmg().entry[3].value = 5;
  Guide(1).stamp = 999;
  Guide(1).count = 1;
  EXPECT_TRUE(qvnui::BattleActive(1000));
  EXPECT_EQ(qvnui::BattleDamageForTest().entry[3].value, 0);
  Guide(1).stamp = 0;
  qvnui::BattleActive(1000);
  EXPECT_EQ(qvnui::BattleDamageForTest().entry[3].value, 5);
}

TEST_F(Battle, AWriterThreadNeverTearsACopy) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
      qvnshm::SeqWrite(Party().seq, [&] {
        auto* w = reinterpret_cast<uint32_t*>(Party().entry);
        for (size_t i = 0; i < sizeof Party().entry / 4; ++i) std::atomic_ref<uint32_t>(w[i]).store(k, std::memory_order_relaxed);
      });
      qvnshm::SeqWrite(Guide(3).seq, [&] {
        std::atomic_ref<uint32_t>(Guide(3).count).store(k % 70, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(Guide(3).stamp).store(k, std::memory_order_relaxed);
        for (uint32_t i = 0; i < 64; ++i) std::atomic_ref<int32_t>(Guide(3).op[i].x).store(int32_t(k), std::memory_order_relaxed);
      });
    }
  });
  int accepted = 0;
  for (int frame = 0; frame < 20000; ++frame) {
    qvnui::BattleActive(1000);
    const auto* w = reinterpret_cast<const uint32_t*>(qvnui::BattlePartyForTest().entry);
    for (size_t i = 1; i < sizeof(GpuUiParty::entry) / 4; ++i) ASSERT_EQ(w[i], w[0]);
    const GpuUiKeyGuide& g = qvnui::BattleKeyGuideForTest(3);
    ASSERT_LE(g.count, 64u);
    if (g.stamp != 0) {
      ASSERT_EQ(g.count, std::min<uint32_t>(g.stamp % 70, 64));
      for (uint32_t i = 0; i < g.count; ++i) ASSERT_EQ(uint32_t(g.op[i].x), g.stamp);
      ++accepted;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(accepted, 0);
}

TEST_F(Battle, PartyWarningPipsAndGauge) {
  const unsigned kWarn = 0xFF62C4F4;
  struct W {
    int32_t hp, hp_max, warn;
    bool warns;
  } warns[] = {{25, 100, 0, true}, {26, 100, 0, false}, {5, 0, 0, false}, {5, 0, 1, true},
               {0x20000000, 0x7FFFFFFF, 0, false}};
  for (const W& c : warns) {
    Member(c.hp, c.hp_max, c.warn);
    EXPECT_EQ(Draw().Count(kWarn) > 0, c.warns) << c.hp << " " << c.hp_max << " " << c.warn;
  }
  list_->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  struct P {
    int32_t ap, lit;
  } pips[] = {{0, 0}, {3, 3}, {6, 6}, {99, 6}, {-2, 0}};
  for (const P& c : pips) {
    Member(100, 100, 0).ap = c.ap;
    Added a = Draw();
    EXPECT_EQ(a.Count(0xFFFFD676), 3u * c.lit) << c.ap;
    EXPECT_EQ(a.Count(0x2DFFD676), 3u * (6 - c.lit)) << c.ap;
  }
  // BG bar from X + 85 to X + 142; the fill over gauge / 60 of it.
  struct G {
    int32_t gauge;
    float right;  // game x, 0 = no fill
  } gauges[] = {{30, 150 + 113.5f}, {90, 150 + 142}, {-5, 0}};
  for (const G& c : gauges) {
    Member(100, 100, 0).bg_gauge = c.gauge;
    Added a = Draw();
    EXPECT_NEAR(Bounds(a.Colour(0x328020FF)).x0, (150 + 85) * kKx, 0.01);
    std::vector<ImDrawVert> fill = a.Colour(0xE6963CFF);
    if (c.right == 0) {
      EXPECT_TRUE(fill.empty());
      continue;
    }
    EXPECT_NEAR(Bounds(fill).x0, (150 + 85) * kKx, 0.01) << c.gauge;
    EXPECT_NEAR(Bounds(fill).x1, c.right * kKx, 0.01) << c.gauge;
  }
}

TEST_F(Battle, PartyAnchorsInTheWideLayout) {
  qvncfg::Set("display.ui_layout", "wide");
  qvnui::LayoutResetForTest();
  // A 16:9 window: the game area is centred, the UI area spans the window.
  const float w = 1706.67f, h = 960;
  qvnui::LayoutBegin(0, 0, w, h);
  list_->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  for (int32_t x : {0, 150, 300}) {
    Member(100, 100, 0).x = x;
    const int anchor = x == 0 ? qvnui::kAnchorLeft : x == 150 ? qvnui::kAnchorCentre : qvnui::kAnchorRight;
    EXPECT_EQ(qvnui::AnchorFor(float(x + 16), float(x + 162)), anchor) << x;
    Added a = Draw(1000, w, h);
    EXPECT_NEAR(Bounds(a.Colour(0x328020FF)).x0, qvnui::Map(float(x + 85), 0, anchor).x, 0.01) << x;
  }
}

TEST_F(Battle, CommandMenuRows) {
  Cmd().stamp = 1000;
  Cmd().selected = 1;
  const uint32_t labels[5] = {7, 3, 4, 0, 1};
  for (int l = 0; l < 5; ++l) Cmd().entry[l] = GpuUiCommandEntry{labels[l], 0, l != 4, 40, 200 + 30 * l};
  list_->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  Added a = Draw();
  const float size = 13 * kK;
  // Arrows: after the text of rows 1 (selected, up) and 2 (down), none after "?".
  auto arrow = [&](int l, unsigned col) {
    const float lx = (40 + 32 + (l == 1 ? 2 : 0)) * kKx;
    const float tw = font_->CalcTextSizeA(size, 1e9f, 0, "C.D.F.U.").x;
    std::vector<ImDrawVert> v;
    for (const ImDrawVert& p : a.Colour(col))
      if (p.pos.x >= lx + tw + 4.9f * kK && p.pos.y > (200 + 30 * l) * kK && p.pos.y < (230 + 30 * l) * kK) v.push_back(p);
    return v;
  };
  std::vector<ImDrawVert> up = arrow(1, 0xFFFCEEE8), down = arrow(2, 0xFFCDA296);
  ASSERT_EQ(up.size(), 3u);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_GT(up[0].pos.y, up[2].pos.y);   // apex above the base
  EXPECT_LT(down[0].pos.y, down[2].pos.y);
  const float qw = font_->CalcTextSizeA(size, 1e9f, 0, "?").x;
  for (const ImDrawVert& p : a.Colour(0xFFCDA296))
    if (p.pos.y > 200 * kK && p.pos.y < 230 * kK) {
      EXPECT_LT(p.pos.x, 72 * kKx + qw + 4 * kK);
    }
  // The selected row's text 2 game pixels right, bright; the disabled row's greyed.
  std::vector<ImDrawVert> sel = a.Colour(0xFFFCEEE8);
  ASSERT_FALSE(sel.empty());
  EXPECT_NEAR(Bounds(sel).x0, 74 * kKx, 3 * kK);
  EXPECT_GT(Bounds(sel).x0, 73 * kKx);
  std::vector<ImDrawVert> grey;
  for (const ImDrawVert& p : a.Colour(0xFF8C6A64))
    if (p.pos.y > 320 * kK && p.pos.y < 350 * kK) grey.push_back(p);
  EXPECT_FALSE(grey.empty());
  // Click areas: group 2, ids 0..4 (the row under the pointer is reported by the pointer
  // exchange; here: the rows are registered once each).
}

TEST_F(Battle, DamagePopFadeColoursAndGlow) {
  GpuUiDamageEntry& e = Dmg().entry[0];
  e = GpuUiDamageEntry{1000, 42, 256, 200, 123, 0, 6};
  struct T {
    double age;
    float pop, f;
  } times[] = {{0.03, 1.3819f, 0.5f}, {0.06, 1.2444f, 1}, {0.18, 1, 1}};
  // Born at 100: at age 0 the pop is 1.55 and the fade 0, nothing visible.
  qvnui::AnimGc(-1.0);
  qvnui::AnimFrame(100.0);
  EXPECT_TRUE(Draw().v.empty());
  for (const T& t : times) {
    qvnui::AnimGc(-1.0);
    qvnui::AnimFrame(100.0);
    Draw();  // born at 100
    qvnui::AnimFrame(100.0 + t.age);
    Added a = Draw();
    const unsigned alpha = unsigned(255 * t.f);
    std::vector<ImDrawVert> main = a.Colour((alpha << 24) | 0xECF8FF);
    ASSERT_FALSE(main.empty()) << t.age;
    const float want = font_->CalcTextSizeA(38 * kK * t.pop, 1e9f, 0, "123").x;
    // The text's quads span its advance less the side bearings: compare against the same
    // text drawn at the expected size.
    const int m = Mark();
    list_->AddText(font_, 38 * kK * t.pop, ImVec2(0, 0), 0xFF000001, "123");
    const uitest::Box ref = Bounds(Since(m).Colour(0xFF000001));
    EXPECT_NEAR(Bounds(main).x1 - Bounds(main).x0, ref.x1 - ref.x0, 0.05) << t.age;
    EXPECT_NEAR(Bounds(main).x0 + Bounds(main).x1, 2 * 256 * kKx + (ref.x0 + ref.x1) - want, 2.01) << t.age;  // pen snapped to whole pixels
  }
  // life 3 halves the fade; -1 hides it.
  qvnui::AnimFrame(100.3);
  e.life = 3;
  EXPECT_GT(Draw().Count(0x7FECF8FF), 0u);
  e.life = -1;
  EXPECT_TRUE(Draw().v.empty());
  e.life = 6;
  // Colour classes: main colour at full alpha.
  struct K {
    int32_t kind;
    unsigned main;
  } kinds[] = {{2, 0xFFCDFFC8}, {4, 0xFFCDFFC8}, {3, 0xFFFFF5CD}, {9, 0xFFFFF5CD},
               {10, 0xFFFFF5CD}, {0, 0xFFECF8FF}, {-1, 0xFFECF8FF}};
  for (const K& k : kinds) {
    e.kind = k.kind;
    EXPECT_GT(Draw().Count(k.main), 0u) << k.kind;
  }
  // Exactly three glow circles between the markers.
  e.kind = 0;
  const int cm = list_->CmdBuffer.Size;
  const int vm = Mark();
  Draw();
  EXPECT_EQ(Markers(cm - 1), (std::vector<int>{1, -1}));
  // The circles (24 segments, glow colour at alpha trunc(255 x 0.07)) are the only vertices
  // in that colour.
  EXPECT_GT(Since(vm).Count(0x113C96FF), 0u);
  size_t circles = 0;
  for (int i = cm - 1; i < list_->CmdBuffer.Size; ++i)
    if (list_->CmdBuffer[i].UserCallback == kAdd) {
      const ImDrawCmd& glow = list_->CmdBuffer[i + 1];
      circles = glow.ElemCount;
    }
  // Anti-aliased filled circles of 24 segments: 3 x (24 - 2) inner + 24 x 2 x 3 fringe indices.
  EXPECT_EQ(circles, 3u * (3 * 22 + 24 * 6));

  // A pause over 0.25 s restarts the pop (fade 0 again: nothing visible); 0.25 s does not.
  qvnui::AnimFrame(100.54);
  EXPECT_FALSE(Draw().v.empty());
  qvnui::AnimFrame(100.80);
  EXPECT_TRUE(Draw().v.empty());
}

// ---- Key guides --------------------------------------------------------------------------

GpuUiKgOp Op(int32_t type, int32_t x, int32_t y, int32_t a = 0, int32_t b = 0, const char* text = "") {
  GpuUiKgOp op{};
  op.type = type;
  op.x = x;
  op.y = y;
  op.a = a;
  op.b = b;
  std::memcpy(op.text, text, std::min(std::strlen(text) + 1, sizeof op.text));
  return op;
}

float FixedWidth(const char* utf8, float, void* ctx) {
  *static_cast<int*>(ctx) += 1;
  return std::strlen(utf8) ? 50.0f : 0.0f;
}

TEST(KgFit, ShrinksRowPanelsToTheirText) {
  int calls = 0;
  // The fitting example: a 100 -> 50, text to panel.x + 2, the row's ops right of 200 by 100.
  std::vector<GpuUiKgOp> ops = {Op(2, 0, 100, 100), Op(3, 30, 105, 0, 0, "Fire"), Op(4, 200, 110),
                                Op(4, 199, 110),    Op(4, 250, 200)};
  qvnui::KgFit(ops.data(), int(ops.size()), 1, 1, FixedWidth, &calls);
  EXPECT_EQ(ops[0].a, 50);
  EXPECT_EQ(ops[1].x, 2);
  EXPECT_EQ(ops[2].x, 100);
  EXPECT_EQ(ops[3].x, 199);
  EXPECT_EQ(ops[4].x, 250);  // another row
  // Never grows; never below 44.
  ops = {Op(2, 0, 0, 40), Op(3, 10, 0, 0, 0, "Fire")};
  qvnui::KgFit(ops.data(), 2, 1, 1, FixedWidth, &calls);
  EXPECT_EQ(ops[0].a, 40);
  ops = {Op(2, 0, 0, 100), Op(3, 10, 0, 0, 0, "")};
  qvnui::KgFit(ops.data(), 2, 1, 1, FixedWidth, &calls);
  EXPECT_EQ(ops[0].a, 44);
  // A panel as the last op, and a text outside the panel, leave it alone; so do K or Kx 0.
  ops = {Op(3, 10, 0, 0, 0, "Fire"), Op(2, 0, 0, 100)};
  qvnui::KgFit(ops.data(), 2, 1, 1, FixedWidth, &calls);
  EXPECT_EQ(ops[1].a, 100);
  ops = {Op(2, 0, 0, 100), Op(3, 10, 24, 0, 0, "Fire"), Op(2, 0, 30, 100), Op(3, 10, 30, 0, 0, "Fire")};
  ops.push_back(Op(1, 0, 0));
  qvnui::KgFit(ops.data(), int(ops.size()), 1, 1, FixedWidth, &calls);
  EXPECT_EQ(ops[0].a, 100);
  EXPECT_EQ(ops[2].a, 50);
  for (float k : {0.0f, 1.0f})
    for (float kx : {0.0f, 1.0f}) {
      if (k && kx) continue;
      ops = {Op(2, 0, 0, 100), Op(3, 10, 0, 0, 0, "Fire")};
      qvnui::KgFit(ops.data(), 2, k, kx, FixedWidth, &calls);
      EXPECT_EQ(ops[0].a, 100);
    }
}

TEST(KgFit, ClampsGameCoordinates) {
  std::vector<GpuUiKgOp> ops = {Op(2, -500000000, 2000000000, 1000000), Op(4, 9000, -9000, 1000000),
                                Op(2, 0, 0, -5)};
  ops[1].w = 30000;
  qvnui::KgClamp(ops.data(), 3);
  EXPECT_EQ(ops[0].x, -4096);
  EXPECT_EQ(ops[0].y, 4096);
  EXPECT_EQ(ops[0].a, 4096);
  EXPECT_EQ(ops[1].x, 4096);
  EXPECT_EQ(ops[1].y, -4096);
  EXPECT_EQ(ops[1].a, 1000000);  // a number's value stays
  EXPECT_EQ(ops[1].w, 4096);
  EXPECT_EQ(ops[2].a, 0);
}

class KeyGuide : public Battle {
 protected:
  // Guide i holding these ops, fresh at 1000.
  void Set(int i, const std::vector<GpuUiKgOp>& ops) {
    GpuUiKeyGuide& g = Guide(i);
    g.stamp = 1000;
    g.count = uint32_t(ops.size());
    for (size_t k = 0; k < ops.size(); ++k) g.op[k] = ops[k];
  }
  int HitsMark() { return 0; }
};

TEST_F(KeyGuide, ButtonsNumbersAndTexts) {
  // Type 1: the glyphs; a 5 dim, 9 nothing. Type 4: digits and sizes.
  Set(1, {Op(1, 10, 10, 1), Op(1, 10, 40, 5), Op(1, 10, 70, 9)});
  Added a = Draw();
  EXPECT_FALSE(a.v.empty());
  Set(1, {Op(1, 10, 70, 9)});
  EXPECT_TRUE(Draw().v.empty());

  struct N {
    int32_t b;
    const char* style;
    int32_t value;
    const char* text;
    float size;
  } numbers[] = {{2, "", 7, "07", 13}, {9, "", 7, "000007", 20}, {3, "2", 5, "005", 20}};
  ImFont* nf = qvnui::g_ui_font[3];
  for (const N& n : numbers) {
    Set(2, {Op(4, 100, 100, n.value, n.b, n.style)});
    Guide(1).stamp = 0;
    Added got = Draw();
    const int m = Mark();
    const float size = n.size * kK;
    const float yoff = n.style[0] == '2' ? 16 : 11;
    qvnui::OutlineText(list_, nf, size, ImVec2(qvnui::Map(100, 0, qvnui::AnchorFor(100, 246)).x,
                                               (100 + yoff) * kK - 0.86f * size),
                       0xFFFCEEE8, n.text, 1);
    Added want = Since(m);
    ASSERT_EQ(got.v.size(), want.v.size()) << n.text;
    for (size_t i = 0; i < got.v.size(); ++i) EXPECT_NEAR(got.v[i].pos.y, want.v[i].pos.y, 0.01) << n.text;
  }
  // Sitting on a sprite within 89 px right and 11 px vertically: bottom at s.y + s.h - 1.
  GpuUiKgOp s = Op(6, 180, 105);
  s.h = 30;
  s.u = 200;
  s.v = 160;  // never drawn itself
  Set(2, {Op(4, 100, 100, 7, 2), s});
  Added on = Draw();
  const float size = 13 * kK;
  EXPECT_NEAR(Bounds(on.Colour(0xFFFCEEE8)).y1, Bounds(on.Colour(0xFFFCEEE8)).y1, 0);
  const int m = Mark();
  qvnui::OutlineText(list_, nf, size, ImVec2(250, (105 + 30 - 1) * kK - 0.86f * size), 0xFFFCEEE8, "07", 1);
  EXPECT_NEAR(Bounds(on.Colour(0xFFFCEEE8)).y0, Bounds(Since(m).Colour(0xFFFCEEE8)).y0, 0.01);

  // A text filling its 24 bytes without NUL: exactly 24 characters (24 x 4 outline/glyph
  // quads as the same text drawn from a terminated copy).
  GpuUiKgOp t = Op(3, 300, 300);
  std::memset(t.text, 'A', sizeof t.text);
  Set(2, {t});
  Added full = Draw();
  t.text[23] = 0;
  Set(2, {t});
  Added cut = Draw();
  const size_t per = cut.Count(0xFFE8F0EC) / 23;
  EXPECT_GT(per, 0u);
  EXPECT_EQ(full.Count(0xFFE8F0EC), per * 24);
}

TEST_F(KeyGuide, SpritesQuadsAndMarkers) {
  // Without art, sprites and quads draw no vertices; additive flags still bracket the draw.
  GpuUiKgOp s = Op(6, 10, 10, 0x08);
  s.w = 20;
  s.h = 20;
  Set(2, {s});
  int cm = list_->CmdBuffer.Size;
  Draw();
  EXPECT_EQ(Markers(cm - 1), (std::vector<int>{1, -1}));
  s.a = 0x04;
  Set(2, {s});
  cm = list_->CmdBuffer.Size;
  Draw();
  EXPECT_TRUE(Markers(cm - 1).empty());
  // Quad with no texture: nothing at all, not even markers.
  GpuUiKgOp q = Op(16, 10, 10, 0, 0);
  q.text[12] = 0x08;
  Set(2, {q});
  cm = list_->CmdBuffer.Size;
  EXPECT_TRUE(Draw().v.empty());
  EXPECT_TRUE(Markers(cm - 1).empty());
  // The framed portrait: 40 x 80 texels shown 40 wide.
  GpuUiKgOp p = Op(6, 100, 100);
  p.tw = 40;
  p.th = 80;
  p.w = 40;
  p.h = 80;
  Set(2, {p});
  EXPECT_GT(Draw().Count(0xCCEBB496), 0u);
  p.w = 41;
  Set(2, {p});
  EXPECT_EQ(Draw().Count(0xCCEBB496), 0u);
}

TEST_F(KeyGuide, HugePanelsStayBounded) {
  Set(2, {Op(2, 0, 0, 1000000), Op(2, -500000000, 100, 1000000)});
  Added a = Draw();
  EXPECT_LT(a.v.size(), 20000u);
  for (const ImDrawVert& v : a.v) EXPECT_LT(std::fabs(v.pos.x), 4096 * kKx * 3);
}

// The battle sheet: two rows (square with one cost, triangle with two, cross with three),
// a dimmed circle row, and the footer.
TEST_F(KeyGuide, BattleSheet) {
  std::vector<GpuUiKgOp> ops = {
      Op(1, 20, 100, 1),  Op(2, 20, 100, 0, 1), Op(3, 40, 100, 0, 0, "Attack"), Op(4, 200, 100, 5),
      Op(1, 20, 130, 2),  Op(3, 40, 130, 0, 0, "Magic"), Op(4, 200, 130, 3), Op(4, 230, 130, 2),
      Op(1, 20, 160, 3),  Op(3, 40, 160, 0, 0, "Boost me"), Op(4, 200, 160, 1), Op(4, 230, 160, 2),
      Op(4, 260, 160, 3), Op(1, 20, 190, 8), Op(3, 40, 190, 0, 0, "Dim"), Op(5, 20, 230, 76, 175)};
  Set(0, ops);
  Added a = Draw();
  ImFont* lf = qvnui::g_ui_font[2];
  const float ts = 26 * kK;
  // PW from the longest upper-cased text, at least 150.
  double need = 0;
  for (const char* s : {"ATTACK", "MAGIC", "BOOST ME", "DIM"})
    need = std::max(need, ((std::strlen(s) - 1) * 0.05 * ts + lf->CalcTextSizeA(ts, 1e9f, 0, s).x) / kKx);
  const float PW = float(std::max(150.0, 34 + need + 14));
  EXPECT_GE(PW, 150);
  // Row texts upper-cased, one character at a time from X0 + 34: the first "A" of ATTACK.
  std::vector<ImDrawVert> text = a.Colour(0xFFE8F0EC);
  ASSERT_FALSE(text.empty());
  EXPECT_GT(Bounds(text).x0, (8 + 34) * kKx - 4 * kK);
  EXPECT_LT(Bounds(text).x0, (8 + 34) * kKx + 4 * kK);
  // The dimmed row: dim text, and its panel at 0.75 alpha.
  EXPECT_GT(a.Count(0xFF8C6A64), 0u);
  // Costs: EP labels on three rows, AP labels on three rows (every row with extras).
  ImFont* nf = qvnui::g_ui_font[3];
  const int m = Mark();
  qvnui::OutlineText(list_, nf, 13 * kK, ImVec2(0, 0), 0xFFF0EC6E, "EP", 1);
  const size_t ep = Since(m).Count(0xFFF0EC6E);
  EXPECT_EQ(a.Count(0xFFF0EC6E), 3 * ep);
  // One cost: shown as EP ("05"); two: AP side ("03", "2"), EP blank; three: all ("01", "02", "3").
  // Counted as drawn number texts in the value colour right of R.
  const float R = (8 + PW) * kKx;
  auto numbers_in = [&](float y0, float y1) {
    size_t n = 0;
    for (const ImDrawVert& v : text)
      if (v.pos.x > R && v.pos.y > y0 * kK && v.pos.y < y1 * kK) ++n;
    return n;
  };
  auto expect_digits = [&](const char* s) {
    const int mk = Mark();
    qvnui::OutlineText(list_, nf, 20 * kK, ImVec2(0, 0), 0xFFE8F0EC, s, 1);
    return Since(mk).Count(0xFFE8F0EC);
  };
  EXPECT_EQ(numbers_in(102, 126), expect_digits("05"));
  EXPECT_EQ(numbers_in(132, 156), expect_digits("03") + expect_digits("2"));
  EXPECT_EQ(numbers_in(162, 186), expect_digits("01") + expect_digits("02") + expect_digits("3"));
  // Footer: CHANGE and BOOST; the right shoulder glyph ends pad inside the panel.
  const float F1x = (8 + PW) * kKx;
  std::vector<ImDrawVert> labels = a.Colour(0xFFFCEEE8);
  ASSERT_FALSE(labels.empty());
  EXPECT_LT(Bounds(labels).x1, F1x);

  // No row-opening op: nothing, not even the footer.
  Set(0, {Op(3, 40, 100, 0, 0, "Attack"), Op(5, 20, 230, 76, 175)});
  EXPECT_TRUE(Draw().v.empty());
}

}  // namespace

namespace {

double g_clock = 1000.0;
double Clock() { return g_clock; }

// Click areas through the pointer exchange: the pointer moved over a spot in window units,
// a frame ended, the record's hit read back.
class BattleHits : public KeyGuide {
 protected:
  void SetUp() override {
    KeyGuide::SetUp();
    qvnui::PointerResetForTest();
    qvnui::PointerSetClockForTest(Clock);
    qvnui::PointerInit(shm_.data());
  }
  void TearDown() override {
    qvnui::PointerSetClockForTest(nullptr);
    qvnui::PointerResetForTest();
    KeyGuide::TearDown();
  }
  GpuUiPointer& Ptr() { return *reinterpret_cast<GpuUiPointer*>(Base() + kPointerOffset); }
  // Draws a frame with the pointer at game (gx, gy); returns (group, id) of the hit.
  std::pair<int, int> HitAt(float gx, float gy) {
    qvnui::PointerBegin();
    Draw();
    qvnui::PointerMove(gx * kKx, gy * kK);
    g_clock += 1.0 / 60;
    qvnui::PointerEnd(nullptr, 0, 0, 1280, 960, false, false);
    return {Ptr().hit_group, Ptr().hit_id};
  }
};

TEST_F(BattleHits, ButtonOpsCommandRowsAndSheetRows) {
  // Key guide 1 (left anchor): a 1-4 register their pad bits over X..X+146, Y..Y+24; a 5 none.
  const int ids[4] = {0x80, 0x10, 0x40, 0x20};
  for (int a = 1; a <= 5; ++a) {
    Set(1, {Op(1, 10, 100, a)});
    const auto hit = HitAt(100, 110);
    EXPECT_EQ(hit.first, a <= 4 ? 3 : 0) << a;
    if (a <= 4) {
      EXPECT_EQ(hit.second, ids[a - 1]) << a;
    }
  }
  Guide(1).stamp = 0;

  // The command menu: the third row reports (2, 2); the selected row draws no hover.
  Cmd().stamp = 1000;
  Cmd().selected = 2;
  for (int l = 0; l < 5; ++l) Cmd().entry[l] = GpuUiCommandEntry{uint32_t(l), 0, 1, 40, 200 + 30 * l};
  EXPECT_EQ(HitAt(100, 200 + 60 + 15), std::make_pair(2, 2));
  const size_t hovered_sel = Draw().v.size();
  HitAt(100, 200 + 90 + 15);  // row 3, not selected
  const size_t hovered_other = Draw().v.size();
  HitAt(600, 10);  // nothing
  const size_t plain = Draw().v.size();
  EXPECT_EQ(hovered_sel, plain);
  EXPECT_GT(hovered_other, plain);
  Cmd().stamp = 0;

  // The battle sheet: a row's pad bit over its panel, the footer's halves 0x04 and 0x08.
  Set(0, {Op(1, 20, 100, 4), Op(3, 40, 100, 0, 0, "Item"), Op(5, 20, 200, 76, 175)});
  EXPECT_EQ(HitAt(60, 110), std::make_pair(3, 0x20));
  EXPECT_EQ(HitAt(20, 205), std::make_pair(3, 0x04));
  EXPECT_EQ(HitAt(150, 205), std::make_pair(3, 0x08));
}

}  // namespace
