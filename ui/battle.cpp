/*
 * Draws the battle HUD from per-frame snapshots of the shared battle records. BattleActive
 * refreshes the party, command and key-guide snapshots and reports whether any record is fresh. It
 * refreshes the damage snapshot only when no key guide is fresh. BattleDraw then draws damage
 * numbers, key guides, the command menu and the party panels from these snapshots alone, so
 * BattleActive must run earlier in the frame for BattleDraw to show current data. A read that
 * never comes out consistent leaves the previous snapshot in place.
 */
#include "ui/battle.h"

#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "channel/seqword.h"
#include "overlay/render.h"
#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/anim.h"
#include "ui/dialog.h"
#include "ui/keyguide.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/text.h"

namespace qvnui {
namespace {

// Try count passed to every sequence read here; when all tries fail, the snapshot keeps its
// previous contents.
constexpr int kTries = 4;
// Base animation key of the key guides; guide i uses this plus i shifted left by 32, so each guide
// has its own state.
constexpr uint64_t kGuideKey = 0x4B47000000000000ull;
// Base animation key of the menu as a whole; row l uses this plus 0x100 plus l.
constexpr uint64_t kMenuKey = 0xC0DE000000000000ull;
constexpr unsigned kGold = 0xFFD676u;
constexpr unsigned kValue = 0xFFE8F0ECu;
constexpr unsigned kMuted = 0xFFCDA296u;
constexpr unsigned kDisabled = 0xFF8C6A64u;
// Indexed by a command entry's label; labels 3 and 4 share their text and are told apart by the
// triangle Command draws after them.
constexpr const char* kLabel[7] = {"Zeral", "Item", "Move", "C.D.F.U.", "C.D.F.U.", "Guard", "Double"};

// Last consistent copies, all zero until the first successful read; the drawers read only these.
GpuUiParty g_bsnap{};
GpuUiCommand g_csnap{};
GpuUiDamage g_dmsnap{};
GpuUiKeyGuide g_ksnap[kKeyGuideCount]{};
// Copies being validated.
GpuUiParty g_bscratch{};
GpuUiCommand g_cscratch{};
GpuUiDamage g_dmscratch{};
GpuUiKeyGuide g_kscratch{};

// A game coordinate passed through ClampGame, as a float for Map.
float C(int32_t v) { return static_cast<float>(ClampGame(v)); }

template <class T>
void Snap(const void* rec, T* scratch, T* snap) {
  const auto* r = static_cast<const T*>(rec);
  if (qvnshm::SeqRead(r->seq, r, scratch, sizeof(T), kTries)) *snap = *scratch;
}

// The guide's count is read once per try; only the stamp, the count and that many ops are
// copied.
void SnapGuide(const GpuUiKeyGuide* rec, GpuUiKeyGuide* snap) {
  // Set again on every try, so after a successful read it holds the count of the copy that
  // validated.
  uint32_t n = 0;
  const bool ok = qvnshm::SeqReadWith(rec->seq, kTries, [&] {
    // Clamped to kKgOps so the copy never runs past the op array, whatever count the record holds.
    n = std::min(qvnshm::Load(rec->count, std::memory_order_relaxed), kKgOps);
    g_kscratch.stamp = qvnshm::Load(rec->stamp, std::memory_order_relaxed);
    qvnshm::SeqCopy(rec->op, g_kscratch.op, sizeof(GpuUiKgOp) * n);
  });
  if (!ok) return;
  snap->stamp = g_kscratch.stamp;
  snap->count = n;
  // Ops past n keep whatever an earlier snapshot left there; count tells readers how many are
  // current.
  std::memcpy(snap->op, g_kscratch.op, sizeof(GpuUiKgOp) * n);
}

// For each fresh entry, age is the time since its animation state was born. The number pops from
// 1.55x to 1x over 0.18 s: at age 0.09, q is 0.5 and pop is 1.1375. Opacity f ramps in over 0.06 s
// and is scaled by life/6, so life 3 gives half opacity. Kinds 2 and 4 are drawn green, kinds 3, 9
// and 10 yellow, and the rest blue-white.
void Damage(ImDrawList* list, ImFont* font, float K, uint32_t vblank) {
  for (const GpuUiDamageEntry& e : g_dmsnap.entry) {
    if (!BattleFresh(e.stamp, vblank)) continue;
    AnimState& st = Anim(static_cast<uint64_t>(e.id ^ 0xD3610000u), 0.0f, 0.0f);
    const float age = static_cast<float>(AnimNow() - st.born);
    const float q = 1.0f - age / 0.18f;
    const float pop = age < 0.18f ? 1.0f + 0.55f * q * q : 1.0f;
    const float f = std::min(age / 0.06f, 1.0f) * std::clamp(static_cast<float>(e.life) / 6.0f, 0.0f, 1.0f);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%d", e.value);
    const float size = 38.0f * K * pop;
    const ImVec2 ts = font->CalcTextSizeA(size, 1e30f, 0.0f, txt);
    const ImVec2 c = Map(C(e.x), C(e.y) + 4.0f, kAnchorCentre);
    const ImVec2 p(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f);
    unsigned main = 0xECF8FFu, glow = 0x3C96FFu;
    if (e.kind == 2 || e.kind == 4) {
      main = 0xCDFFC8u;
      glow = 0x78E63Cu;
    } else if (e.kind == 3 || e.kind == 9 || e.kind == 10) {
      main = 0xFFF5CDu;
      glow = 0xFFC83Cu;
    }
    qvnmenu::BlendAdd(list);
    // Three additive glow discs with radii 0.89, 0.71 and 0.53 of the text height, each at 7% of
    // f.
    for (int n = 3; n >= 1; --n)
      list->AddCircleFilled(c, (0.35f + 0.18f * static_cast<float>(n)) * ts.y,
                            WithAlpha(glow, AlphaByte(255.0f, 0.07f * f)), 24);
    qvnmenu::BlendAlpha(list);
    const float o = std::max(0.075f * size, 1.5f);
    const unsigned oc = WithAlpha(0x18080Au, AlphaByte(220.0f, f));
    // Eight dark copies at 45-degree steps around the text form the outline, then a glow-coloured
    // copy 0.6 of the offset lower, then the text itself.
    for (int i = 0; i < 8; ++i) {
      const float t = static_cast<float>(i) * 0.785398f;
      list->AddText(font, size, ImVec2(p.x + o * std::cos(t), p.y + o * std::sin(t)), oc, txt);
    }
    list->AddText(font, size, ImVec2(p.x, p.y + 0.6f * o), WithAlpha(glow, AlphaByte(255.0f, 0.9f * f)), txt);
    list->AddText(font, size, p, WithAlpha(main, AlphaByte(255.0f, f)), txt);
  }
}

// Draws all five rows. Each row's fade is multiplied by the menu's fade, and unselected rows get
// 0.92 of it. The pointer hit area starts left of the panel to cover the diamond marker.
void Command(ImDrawList* list, ImFont* font, float K) {
  const float ma = FadeIn(Anim(kMenuKey, 0.0f, 0.0f));
  const auto M = [](float gx, float gy) { return Map(gx, gy, kAnchorLeft); };
  for (int l = 0; l < 5; ++l) {
    const GpuUiCommandEntry& e = g_csnap.entry[l];
    const float X = C(e.x), Y = C(e.y);
    const bool sel = g_csnap.selected == l;
    const float ra = FadeIn(Anim(kMenuKey + 0x100 + static_cast<uint64_t>(l), 0.0f, 0.0f)) * ma;
    const ImVec2 p0 = M(X + 20, Y + 6), p1 = M(X + 138, Y + 27);
    PointerHit(M(X, Y + 4), M(X + 138, Y + 29), 2, l);
    Panel(list, p0, p1, K, sel ? ra : 0.92f * ra, false, 0, kCornersAll);
    bool pressed = false;
    const bool hovered = PointerHovered(2, l, &pressed);
    // The hover highlight is suppressed on the selected row, and the row tint turns to kDisabled
    // for disabled entries.
    RowState(list, p0, p1, K, ra, sel, hovered && !sel, pressed, e.enabled ? 0xFFFFD676u : kDisabled);

    const ImVec2 c = M(X + 10, Y + 18);
    const float d = 3.6f * K;
    list->AddQuadFilled(ImVec2(c.x, c.y - d), ImVec2(c.x + d, c.y), ImVec2(c.x, c.y + d), ImVec2(c.x - d, c.y),
                        sel ? WithAlpha(kGold, AlphaByte(255.0f, ra)) : WithAlpha(0xEBB496u, AlphaByte(70.0f, ra)));

    // Labels of 7 or more show "?" rather than reading past the table.
    const char* label = e.label < 7 ? kLabel[e.label] : "?";
    const float size = 13 * K;
    const ImVec2 lp = M(X + 32 + (sel ? 2.0f : 0.0f), Y + 11);
    // Disabled wins over selected.
    const unsigned col = !e.enabled ? kDisabled : sel ? 0xFFFCEEE8u : kMuted;
    HaloText(list, font, size, lp, col, label, ra);
    if (e.label == 3 || e.label == 4) {
      const float tw = font->CalcTextSizeA(size, 1e30f, 0.0f, label).x;
      const float x0 = lp.x + tw + 5 * K, x1 = x0 + 6 * K, xm = x0 + 3 * K, my = lp.y + size / 2;
      const unsigned ac = WithAlpha(col, AlphaByte(255.0f, ra));
      // Label 3 puts the base below the apex, so its triangle points up; label 4 points down.
      const float s = e.label == 3 ? 1.0f : -1.0f;
      list->AddTriangleFilled(ImVec2(x0, my + s * 3 * K), ImVec2(x1, my + s * 3 * K), ImVec2(xm, my - s * 3 * K), ac);
    }
  }
}

// The middle of the glyph c at this size, relative to the top of the text; fallback without it.
float GlyphMiddle(ImFont* font, float size, ImWchar c, float fallback) {
  const ImFontGlyph* g = font->FindGlyphNoFallback(c);
  // Glyph Y0 and Y1 are at the font's own FontSize, so they are scaled to the requested size.
  return g ? (g->Y0 + g->Y1) * 0.5f * size / font->FontSize : fallback;
}

// Each fresh entry gets a panel whose anchor AnchorFor picks from its horizontal extent
// X+16..X+162; the spring's y offset is added to Y. The four rows are 16 game pixels apart. Text
// of every size is placed at baseline minus ascent times size, so values, labels and maxima share
// one baseline.
void Party(ImDrawList* list, ImFont* font, float K, float Kx, uint32_t vblank) {
  ImFont* nf = g_ui_font[3] ? g_ui_font[3] : font;
  const float asc = nf->Ascent / nf->FontSize;
  const float ls = 19 * K, vs = 30 * K, ms = 16 * K, bs = 24 * K;
  char txt[16];
  for (const GpuUiPartyEntry& e : g_bsnap.entry) {
    if (!BattleFresh(e.stamp, vblank)) continue;
    AnimState& st = Anim(static_cast<uint64_t>(e.id ^ 0xBA770000u), 0.0f, -14.0f);
    const float a = FadeIn(st);
    const float X = C(e.x), Y = C(e.y) + Spring(st, 0.0f, 0.0f).y;
    const int A = AnchorFor(X + 16, X + 162);
    const auto M = [A](float gx, float gy) { return Map(gx, gy, A); };
    const ImVec2 p0 = M(X + 58, Y - 5), p1 = M(X + 162, Y + 64);
    Panel(list, p0, p1, K, a, e.highlight != 0, 0, kCornersAll);
    if (e.highlight) {
      // Pulse alpha swings between 0 and 0.25 of the panel fade.
      const float pulse = static_cast<float>(0.5 * std::sin(3.2 * AnimNow()) + 0.5) * 0.25f * a;
      list->AddRect(ImVec2(p0.x - 3 * K, p0.y - 3 * K), ImVec2(p1.x + 3 * K, p1.y + 3 * K),
                    WithAlpha(kGold, AlphaByte(255.0f, pulse)), 0.0f, 0, 2 * K);
    }
    const float rows[4] = {4.5f, 20.5f, 36.5f, 52.5f};
    float b[4], cy[4];
    for (int r = 0; r < 4; ++r) {
      const float ry = M(0, Y + rows[r]).y;
      b[r] = ry + 0.35f * ls;
      const ImFontGlyph* g = nf->FindGlyphNoFallback('H');
      // cy is the middle of an 'H' on that row, used to centre the AP triangles and the BG bar;
      // without the glyph it falls back to the row's top.
      cy[r] = g ? b[r] - asc * ls + (g->Y0 + g->Y1) * 0.5f * ls / nf->FontSize : ry;
    }
    const float lx = M(X + 65, 0).x;
    const char* labels[4] = {"HP", "EP", "AP", "BG"};
    for (int r = 0; r < 4; ++r)
      OutlineText(list, nf, ls, ImVec2(lx, b[r] - asc * ls), r < 2 ? 0xFFF0EC6Eu : 0xFFFFA05Au, labels[r], a);

    // Warns when flagged, or when HP is at most a quarter of max: HP 250 of 1000 warns. The 64-bit
    // product keeps 4*hp from overflowing.
    const bool warn = e.warn != 0 || (e.hp_max > 0 && 4 * static_cast<int64_t>(e.hp) <= e.hp_max);
    const int32_t value[2] = {e.hp, e.ep}, max[2] = {e.hp_max, e.ep_max};
    for (int r = 0; r < 2; ++r) {
      std::snprintf(txt, sizeof txt, "%d", value[r]);
      const float vw = nf->CalcTextSizeA(vs, 1e30f, 0.0f, txt).x;
      OutlineText(list, nf, vs, ImVec2(M(X + 131, 0).x - vw, b[r] - asc * vs),
                  r == 0 && warn ? 0xFF62C4F4u : kValue, txt, a);
      std::snprintf(txt, sizeof txt, "/%d", max[r]);
      OutlineText(list, nf, ms, ImVec2(M(X + 133, 0).x, b[r] - asc * ms), kMuted, txt, a);
    }

    // Six AP triangles, lit for each index below ap.
    for (int i = 0; i < 6; ++i) {
      const float px = M(X + 85 + static_cast<float>(i) * 10.1f, 0).x;
      list->AddTriangleFilled(ImVec2(px, cy[2] - 4.5f * K), ImVec2(px + 6.5f * Kx, cy[2]),
                              ImVec2(px, cy[2] + 4.5f * K), i < e.ap ? 0xFFFFD676u : 0x2DFFD676u);
    }

    const float x0 = M(X + 85, 0).x, x1 = M(X + 142, 0).x;
    list->AddRectFilled(ImVec2(x0, cy[3] - 2 * K), ImVec2(x1, cy[3] + 2 * K), 0x328020FFu, 2 * K);
    // Negative gauges count as empty, and 60 or more as full: a gauge of 30 fills half the bar.
    const float fill = std::min(static_cast<float>(std::max(e.bg_gauge, 0)) / 60.0f, 1.0f);
    if (fill > 0.0f)
      list->AddRectFilled(ImVec2(x0, cy[3] - 2 * K), ImVec2(x0 + fill * (x1 - x0), cy[3] + 2 * K), 0xE6963CFFu, 2 * K);

    std::snprintf(txt, sizeof txt, "%d", e.bg_value);
    const float bw = nf->CalcTextSizeA(bs, 1e30f, 0.0f, txt).x;
    // Right-aligned at X+156 and centred vertically on the bar by the middle of the '0' glyph.
    OutlineText(list, nf, bs, ImVec2(M(X + 156, 0).x - bw, cy[3] - GlyphMiddle(nf, bs, '0', 12 * K)), kValue, txt, a);
  }
}

}  // namespace

// A stamp of 0 marks a record never written. The difference wraps before the signed test: with
// vblank 2 and stamp 0xFFFFFFFF, d is 3 and the record is still fresh.
bool BattleFresh(uint32_t stamp, uint32_t vblank) {
  if (stamp == 0) return false;
  const auto d = static_cast<int32_t>(vblank - stamp);
  return d >= -2000 && d <= 3;
}

bool BattleActive(uint32_t vblank) {
  // A null party record means Init had no shared region, and every record address is null with it.
  if (!PartyRecord()) return false;
  Snap(PartyRecord(), &g_bscratch, &g_bsnap);
  Snap(CommandRecord(), &g_cscratch, &g_csnap);
  bool guide = false;
  for (int i = 0; i < static_cast<int>(kKeyGuideCount); ++i) {
    SnapGuide(static_cast<const GpuUiKeyGuide*>(KeyGuideRecord(i)), &g_ksnap[i]);
    guide = guide || BattleFresh(g_ksnap[i].stamp, vblank);
  }
  // A fresh key guide returns here, before the damage snapshot is refreshed.
  if (guide) return true;
  Snap(DamageRecord(), &g_dmscratch, &g_dmsnap);
  for (const GpuUiDamageEntry& e : g_dmsnap.entry)
    if (BattleFresh(e.stamp, vblank)) return true;
  if (BattleFresh(g_csnap.stamp, vblank)) return true;
  for (const GpuUiPartyEntry& e : g_bsnap.entry)
    if (BattleFresh(e.stamp, vblank)) return true;
  return false;
}

// Draw order puts damage numbers underneath, then the guides, then the command menu, with the
// party panels on top. Guide 0 uses KeyGuideRows; the rest use KgDraw with their own animation
// keys.
void BattleDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, uint32_t vblank) {
  if (!list || !font) return;
  LayoutBegin(x, y, w, h);
  const float K = LayoutK(), Kx = LayoutKx();
  Damage(list, font, K, vblank);
  if (BattleFresh(g_ksnap[0].stamp, vblank)) KeyGuideRows(list, font, x, y, w, h, g_ksnap[0]);
  for (int i = 1; i < static_cast<int>(kKeyGuideCount); ++i)
    if (BattleFresh(g_ksnap[i].stamp, vblank))
      KgDraw(list, font, x, y, w, h, g_ksnap[i], kGuideKey + (static_cast<uint64_t>(i) << 32));
  if (BattleFresh(g_csnap.stamp, vblank)) Command(list, font, K);
  Party(list, font, K, Kx, vblank);
}

const GpuUiParty& BattlePartyForTest() { return g_bsnap; }
const GpuUiCommand& BattleCommandForTest() { return g_csnap; }
const GpuUiDamage& BattleDamageForTest() { return g_dmsnap; }
// The index is masked to its low two bits.
const GpuUiKeyGuide& BattleKeyGuideForTest(int i) { return g_ksnap[i & 3]; }
// Only the snapshots are cleared; the scratch copies are left as they are.
void BattleResetForTest() {
  g_bsnap = GpuUiParty{};
  g_csnap = GpuUiCommand{};
  g_dmsnap = GpuUiDamage{};
  for (GpuUiKeyGuide& k : g_ksnap) k = GpuUiKeyGuide{};
}

}  // namespace qvnui
