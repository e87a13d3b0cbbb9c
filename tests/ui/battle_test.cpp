// The battle HUD: snapshots and freshness of the battle records, and what the party
// panels, command menu, damage numbers, key guides and battle sheet draw, read back from
// the background draw list with the real fonts. Picture 1280 x 960: K = 15/7, Kx = 2.5.
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "overlay/render.h"
#include "ui/anim.h"
#include "ui/art.h"
#include "ui/battle.h"
#include "ui/dialog.h"
#include "ui/keyguide.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/prompts.h"
#include "ui/text.h"
#include "ui_fixture.h"

// Every operator new of this test binary is counted: the HUD's paths must not allocate once
// warm.
namespace {
std::atomic<uint64_t> g_news{0};
}  // namespace
// Kept out of line: GCC would otherwise pair an inlined free with the matching new.
__attribute__((noinline)) void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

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
  // A writer in a tight loop keeps the word odd most of the time, so a frame's four tries may
  // all miss; run on until some copies were taken (bounded) so the check below means something.
  int accepted = 0;
  for (int frame = 0; frame < 20000 || (accepted < 100 && frame < 4000000); ++frame) {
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
  // A dimmed row registers nothing.
  Set(0, {Op(1, 20, 100, 5), Op(3, 40, 100, 0, 0, "Item")});
  EXPECT_EQ(HitAt(60, 110), std::make_pair(0, 0));
}

}  // namespace

// ---- Textured ops, the sheet's dim rows and footer, clicks, allocation ------------------

namespace {

// Texture uploads stand-in: every upload gets the next id.
uint64_t g_next_tex = 50;
uint64_t FakeUpload(uint64_t id, const uint32_t*, uint32_t w, uint32_t h) {
  if (!w || !h) return 0;
  return id ? id : g_next_tex++;
}

// A 16 x 16 PSMCT32 texture at block 0 of art set 5.
constexpr uint32_t kSet = 5;
constexpr uint64_t kTex0 = uint64_t{16} << 14 | uint64_t{4} << 26 | uint64_t{4} << 30;

class KeyGuideArt : public KeyGuide {
 protected:
  void SetUp() override {
    KeyGuide::SetUp();
    qvnui::ArtResetForTest();
    qvnui::ArtSetUploaderForTest(FakeUpload);
    std::vector<uint8_t> p(20 + 16 * 16 * 4, 0x40);
    const uint32_t head[5] = {0, 16, 16, 16, 16 * 16};
    std::memcpy(p.data(), head, 20);
    qvnui::ArtTexset(kSet, 1, p.data(), uint32_t(p.size()));
    uint32_t w = 0, h = 0;
    ASSERT_NE(qvnui::ArtTexture(kTex0, 0, &w, &h, kSet), 0u);
    ASSERT_EQ(w, 16u);
    list_->Flags &= ~(ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AntiAliasedLines);
  }
  void TearDown() override {
    qvnui::ArtResetForTest();
    qvnui::ArtSetUploaderForTest(nullptr);
    KeyGuide::TearDown();
  }
  static void Put16(GpuUiKgOp& op, size_t offset, int16_t a, int16_t b) {
    std::memcpy(reinterpret_cast<char*>(&op) + offset, &a, 2);
    std::memcpy(reinterpret_cast<char*>(&op) + offset + 2, &b, 2);
  }
};

TEST_F(KeyGuideArt, SpriteFlagsScaleAlphaAndBlendAdditively) {
  struct Case {
    int32_t flags, b;
    unsigned alpha;  // of the sprite's vertices (colour 0x80808080, fade 1); 0: none drawn
    bool additive;
  } cases[] = {{0x00, 64, 255, false}, {0x20, 64, 127, false}, {0x30, 64, 255, false}, {0x10, 64, 255, false},
               {0x20, 256, 255, false}, {0x20, -8, 0, false},  {0x28, 64, 127, true},  {0x0C, 64, 255, false},
               {0x08, 0, 255, true}};
  for (const Case& c : cases) {
    GpuUiKgOp s = Op(6, 100, 100, c.flags, c.b);
    s.tex0[0] = uint32_t(kTex0);
    s.tex0[1] = uint32_t(kTex0 >> 32);
    s.tw = s.th = 16;
    s.w = s.h = 32;
    s.colour = 0x80808080;
    std::memcpy(reinterpret_cast<char*>(&s) + 0x30, &kSet, 4);
    Set(1, {s});
    const int cm = list_->CmdBuffer.Size;
    Added a = Draw();
    EXPECT_EQ(Markers(cm - 1), c.additive ? (std::vector<int>{1, -1}) : std::vector<int>{}) << c.flags;
    ASSERT_EQ(a.v.size(), c.alpha ? 4u : 0u) << c.flags << " " << c.b;
    if (!c.alpha) continue;
    EXPECT_EQ(a.v[0].col >> 24, c.alpha) << c.flags << " " << c.b;
    EXPECT_EQ(a.v[0].col & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_NEAR(a.v[0].pos.x, 100 * kKx, 1e-3);
    EXPECT_NEAR(a.v[2].pos.y, 132 * kK, 1e-3);
  }
  // The sprite from texel (200, 160) is never drawn, texture or not.
  GpuUiKgOp s = Op(6, 100, 100);
  s.tex0[0] = uint32_t(kTex0);
  s.tex0[1] = uint32_t(kTex0 >> 32);
  s.tw = s.th = 8;
  s.w = s.h = 32;
  s.colour = 0x80808080;
  std::memcpy(reinterpret_cast<char*>(&s) + 0x30, &kSet, 4);
  Set(1, {s});
  EXPECT_EQ(Draw().v.size(), 4u);
  s.u = 200;
  s.v = 160;
  Set(1, {s});
  EXPECT_TRUE(Draw().v.empty());
}

TEST_F(KeyGuideArt, QuadCornersGoInOrderZeroOneThreeTwo) {
  GpuUiKgOp q = Op(16, 10, 20, 0, int32_t(kSet));
  q.tex0[0] = uint32_t(kTex0);
  q.tex0[1] = uint32_t(kTex0 >> 32);
  q.colour = 0x80808080;
  // Corner k at (gx[k], gy[k]) with texel (tu[k], tv[k]).
  const int16_t gx[4] = {10, 90, 20, 100}, gy[4] = {20, 30, 80, 90};
  const int16_t tu[4] = {0, 16, 1, 15}, tv[4] = {0, 2, 16, 14};
  q.u = tu[0];
  q.v = tv[0];
  Put16(q, 0x2C, gx[1], gy[1]);
  Put16(q, 0x20, tu[1], tv[1]);
  Put16(q, 0x30, gx[2], gy[2]);
  Put16(q, 0x24, tu[2], tv[2]);
  Put16(q, 0x34, gx[3], gy[3]);
  Put16(q, 0x0C, tu[3], tv[3]);
  q.text[12] = 0x20;  // flags: alpha from the next byte
  q.text[13] = 0x40;
  Set(1, {q});
  Added a = Draw();
  ASSERT_EQ(a.v.size(), 4u);
  const int order[4] = {0, 1, 3, 2};
  for (int i = 0; i < 4; ++i) {
    const int k = order[i];
    EXPECT_NEAR(a.v[i].pos.x, gx[k] * kKx, 1e-3) << i;
    EXPECT_NEAR(a.v[i].pos.y, gy[k] * kK, 1e-3) << i;
    EXPECT_FLOAT_EQ(a.v[i].uv.x, tu[k] / 16.0f) << i;
    EXPECT_FLOAT_EQ(a.v[i].uv.y, tv[k] / 16.0f) << i;
    EXPECT_EQ(a.v[i].col >> 24, 127u) << i;
  }
  // Another texture set holds nothing at that address: nothing drawn.
  q.b = int32_t(kSet + 1);
  Set(1, {q});
  EXPECT_TRUE(Draw().v.empty());
}

// One sheet row (button `button`, no text) and a footer; 150 game pixels wide.
std::vector<GpuUiKgOp> SheetOf(int32_t button) { return {Op(1, 20, 100, button), Op(5, 20, 200, 76, 175)}; }

TEST_F(KeyGuide, DimSheetRowsDrawTheirPanelAtThreeQuarters) {
  list_->Flags &= ~(ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AntiAliasedLines);
  const ImVec2 p0(8 * kKx, 102 * kK), p1(158 * kKx, 126 * kK);
  for (int32_t button : {1, 5, 8}) {
    Set(0, SheetOf(button));
    Added a = Draw();
    const int m = Mark();
    qvnui::Panel(list_, p0, p1, kK, button > 4 ? 0.75f : 1.0f, false, 0, 0);
    Added want = Since(m);
    ASSERT_GE(a.v.size(), want.v.size());
    for (size_t i = 0; i < want.v.size(); ++i) {
      ASSERT_EQ(a.v[i].col, want.v[i].col) << button << " vertex " << i;
      ASSERT_NEAR(a.v[i].pos.x, want.v[i].pos.x, 1e-3) << button << " vertex " << i;
      ASSERT_NEAR(a.v[i].pos.y, want.v[i].pos.y, 1e-3) << button << " vertex " << i;
    }
  }
}

// The footer's right shoulder glyph ends at F1.x - pad: as a drawn key tag, and as a
// prompt icon (0.76 of its 1.45 g size wide, centred 0.38 of it in).
TEST_F(KeyGuide, RightShoulderGlyphEndsPadInsideTheFooter) {
  list_->Flags &= ~(ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AntiAliasedLines);
  const float f0y = 196 * kK, f1y = 218 * kK, f1x = 158 * kKx, pad = 7 * kKx;
  const float g = f1y - f0y - 8 * kK;
  Set(0, SheetOf(1));
  // Without an icon: the right of the two key tags' fills.
  std::vector<ImDrawVert> tags;
  for (const ImDrawVert& v : Draw().Colour(0xE61E0C0C))
    if (v.pos.x > 80 * kKx) tags.push_back(v);
  ASSERT_FALSE(tags.empty());
  EXPECT_NEAR(Bounds(tags).x1, f1x - pad, 1e-3);
  EXPECT_NEAR(Bounds(tags).y1 - Bounds(tags).y0, g, 1e-3);

  // With icons.
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "qvnbattle-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = fs::path(tmpl) / "usr/share/qvn/prompts/xbox/default";
  fs::create_directories(dir);
  for (const char* b : {"lb", "rb"}) {
    std::vector<uint32_t> px(8 * 8, 0xFF00FF00u);
    ASSERT_TRUE(stbi_write_png((dir / (std::string(b) + ".png")).c_str(), 8, 8, 4, px.data(), 32));
  }
  setenv("APPDIR", tmpl.c_str(), 1);
  qvncfg::Set("display.prompts", "xbox");
  qvnui::PromptsResetForTest();
  qvnui::PromptsSetUploadForTest(FakeUpload);
  qvnui::PromptsFrame(false);
  const uint64_t rb = qvnui::PromptIcon(5);
  ASSERT_NE(rb, 0u);
  const int cm = list_->CmdBuffer.Size;
  Draw();
  std::vector<ImDrawVert> icon;
  for (int i = cm - 1; i < list_->CmdBuffer.Size; ++i) {
    const ImDrawCmd& c = list_->CmdBuffer[i];
    if (reinterpret_cast<uintptr_t>(c.TextureId) != rb) continue;
    for (unsigned k = 0; k < c.ElemCount; ++k) icon.push_back(list_->VtxBuffer[list_->IdxBuffer[c.IdxOffset + k]]);
  }
  ASSERT_FALSE(icon.empty());
  const float s = 1.45f * g;
  const float gx = f1x - pad - 0.76f * s;  // the glyph's start: its width before the end
  EXPECT_NEAR(0.5f * (Bounds(icon).x0 + Bounds(icon).x1), gx + 0.38f * s, 1e-2);
  EXPECT_NEAR(Bounds(icon).x1 - Bounds(icon).x0, s, 1e-2);
  fs::remove_all(tmpl);
}

TEST_F(BattleHits, AClickOnACommandRowIsAPress) {
  list_->Flags &= ~(ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AntiAliasedLines);
  Cmd().stamp = 1000;
  Cmd().selected = 0;
  for (int l = 0; l < 5; ++l) Cmd().entry[l] = GpuUiCommandEntry{uint32_t(l), 0, 1, 40, 200 + 30 * l};
  const unsigned pressed_fill = 0x3FFFD676;  // the row colour at a quarter alpha
  EXPECT_EQ(HitAt(100, 275), std::make_pair(2, 2));
  EXPECT_EQ(Ptr().presses[0], 0u);
  EXPECT_EQ(Draw().Count(pressed_fill), 0u);
  qvnui::PointerButton(qvnui::kPointerLeft, true);
  EXPECT_EQ(HitAt(100, 275), std::make_pair(2, 2));
  EXPECT_EQ(Ptr().presses[0], 1u);
  EXPECT_EQ(Ptr().held & 1u, 1u);
  bool pressed = false;
  EXPECT_TRUE(qvnui::PointerHovered(2, 2, &pressed));
  EXPECT_TRUE(pressed);
  // The pressed row draws its pressed fill over exactly its panel.
  Added a = Draw();
  ASSERT_EQ(a.Count(pressed_fill), 4u);
  EXPECT_NEAR(Bounds(a.Colour(pressed_fill)).y0, 266 * kK, 1e-3);
  EXPECT_NEAR(Bounds(a.Colour(pressed_fill)).x1, 178 * kKx, 1e-3);
  qvnui::PointerButton(qvnui::kPointerLeft, false);
  HitAt(100, 275);
  EXPECT_EQ(Ptr().releases[0], 1u);
  EXPECT_EQ(Draw().Count(pressed_fill), 0u);
}

// A full HUD (four party panels, the command menu, twelve damage numbers, the battle sheet
// and three guides of texts, numbers and panels), drawn frame after frame with the pointer
// exchange running: once warm, neither the probe nor the drawing allocates.
TEST_F(BattleHits, NoAllocationOnceWarm) {
  for (int i = 0; i < 4; ++i) {
    GpuUiPartyEntry& e = Party().entry[i];
    e = GpuUiPartyEntry{1000, uint32_t(i + 1), 10 + 120 * i, 340, i == 1, 25, 100, 40, 80, 3, 12, 30, 0};
  }
  Cmd().stamp = 1000;
  for (int l = 0; l < 5; ++l) Cmd().entry[l] = GpuUiCommandEntry{uint32_t(l + 2), 0, l != 3, 40, 150 + 30 * l};
  for (int i = 0; i < 12; ++i)
    Dmg().entry[i] = GpuUiDamageEntry{1000, uint32_t(100 + i), 40 * i, 200, -1234567 * i, i % 11, 6};
  Set(0, {Op(1, 20, 100, 1), Op(2, 20, 100, 0, 1), Op(3, 40, 100, 0, 0, "Attack"), Op(4, 200, 100, 5),
          Op(5, 210, 100, 18), Op(1, 20, 130, 6), Op(3, 40, 130, 0, 0, "\xA4\xA2\xA4\xA4 magic"),
          Op(5, 20, 230, 76, 175)});
  for (int g = 1; g < 4; ++g) {
    std::vector<GpuUiKgOp> ops;
    for (int r = 0; r < 8; ++r) {
      ops.push_back(Op(2, 300, 20 + 26 * r, 90, r % 3));
      ops.push_back(Op(1, 300, 20 + 26 * r, 1 + r % 8));
      ops.push_back(Op(3, 330, 20 + 26 * r, 0, 0, "Some longer help text"));
      ops.push_back(Op(4, 420, 20 + 26 * r, 1234, 4, r % 2 ? "2" : ""));
      ops.push_back(Op(10, 300, 44 + 26 * r, 0, 0));
      ops.push_back(Op(5, 300, 20 + 26 * r, r % 2 ? 18 : 36));
    }
    ops.push_back(Op(5, 300, 240, 76, 175));
    Set(g, ops);
  }
  auto frame = [&](int i) {
    qvnui::AnimFrame(100.0 + i / 60.0);
    qvnui::PointerBegin();
    qvnui::PointerMove(float(i % 40) * 30, 300);
    qvnui::PointerButton(qvnui::kPointerLeft, i % 3 == 0);
    ASSERT_TRUE(qvnui::BattleActive(1000));
    qvnui::BattleDraw(list_, font_, 0, 0, 1280, 960, 1000);
    g_clock += 1.0 / 60;
    qvnui::PointerEnd(nullptr, 0, 0, 1280, 960, false, false);
    list_->_ResetForNewFrame();
    list_->PushClipRectFullScreen();
    list_->PushTextureID(ImGui::GetIO().Fonts->TexID);
  };
  for (int i = 0; i < 60; ++i) frame(i);
  const size_t warm = list_->VtxBuffer.Capacity;
  const uint64_t before = g_news.load();
  for (int i = 60; i < 180; ++i) frame(i);
  EXPECT_EQ(g_news.load() - before, 0u);
  EXPECT_EQ(list_->VtxBuffer.Capacity, warm);
  // Without a fresh guide the probe reads the damage record too: still nothing.
  Guide(0).stamp = 0;
  Guide(1).stamp = Guide(2).stamp = Guide(3).stamp = 0;
  for (int i = 180; i < 200; ++i) frame(i);
  const uint64_t mid = g_news.load();
  for (int i = 200; i < 260; ++i) frame(i);
  EXPECT_EQ(g_news.load() - mid, 0u);
}

}  // namespace
