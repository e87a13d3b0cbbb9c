// The menu list's own screens: the title screen, the pause panel and the settings hint
// beside the game's options screen.
#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>

#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/art.h"
#include "ui/layout.h"
#include "ui/menu_internal.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/prompts.h"
#include "ui/text.h"

namespace qvnui::menu {
namespace {

constexpr unsigned kTextColour = 0xFFFCEEE8u;
constexpr unsigned kRowColour = 0xFFFFD676u;

// Falls back to the caller's font when g_ui_font[1] is not loaded, so SettingsHint returns early
// only when neither font exists.
ImFont* Bold(ImFont* fallback) { return g_ui_font[1] ? g_ui_font[1] : fallback; }

// Positions here are in a 512 by 448 layout (C(0,0) to C(512,448) spans the title background),
// mapped with the centre anchor.
ImVec2 C(double x, double y) { return Map(float(x), float(y), kAnchorCentre); }

// A null font gives width 0, so the layout maths still runs and simply collapses text widths.
float Width(ImFont* font, float size, const char* text) {
  return font ? font->CalcTextSizeA(size, 1e9f, 0.0f, text).x : 0.0f;
}

// ---- Title screen --------------------------------------------------------------------------

constexpr const char* kItem[5] = {"New Game", "Continue", "Install to HDD", "Uninstall from HDD", "Settings"};

// The title line in its three pieces (the mark at a smaller size) and the notice beneath.
constexpr const char* kTitleWord = "QUORVANE";
constexpr const char* kTitleMark = "\xC2\xAE";  // U+00AE
constexpr const char* kTitleRest = " BOOK ONE";
constexpr const char* kNotice = "PC edition. The original game disc is required to play.";

// Built once by the first Sparkles call and reused every frame after, so positions stay fixed
// while only time moves them.
Sparkle g_sparkles[kSparkles];
bool g_sparkles_made = false;

// Each sparkle drifts right and wraps every 512 units; e is its distance to the nearer side edge,
// and only sparkles within 120 of an edge are drawn. g fades them in from the 120 mark to full
// strength at 60, e.g. x=400 gives e=112 and g≈0.13, while x=500 gives e=12 and g=1. w twinkles
// between 0 and 1, so the radius runs from 0.6k to 1.4k.
void Sparkles(const Ctx& c) {
  if (!g_sparkles_made) {
    MakeSparkles(g_sparkles);
    g_sparkles_made = true;
  }
  const double t = c.t;
  for (const Sparkle& s : g_sparkles) {
    const double x = std::fmod(t * s.speed + s.x, 512.0);
    const double e = std::min(x, 512.0 - x);
    if (e > 120) continue;
    const double w = 0.5 * std::sin(2.2 * t + s.phase) + 0.5;
    const double g = std::min((120.0 - e) / 60.0, 1.0);
    const float r = float((0.8 * w + 0.6) * c.k);
    const ImVec2 at = C(x, s.y);
    c.list->AddCircleFilled(at, 2.4f * r, WithAlpha(0xFFD2AAu, unsigned(30 * w * g)), 10);
    c.list->AddCircleFilled(at, r, WithAlpha(0xFFF5EBu, unsigned(220 * w * g)), 8);
  }
}

// The three pieces share one top edge, one line above y=412, and are centred together on x=256;
// the smaller mark therefore sits raised. The notice is centred just below that point.
void TitleLines(const Ctx& c) {
  ImFont* font = c.font;
  if (!font) return;
  const float size = 9.5f * c.k, mark = 0.55f * size;
  const float w0 = Width(font, size, kTitleWord), w1 = Width(font, mark, kTitleMark), w2 = Width(font, size, kTitleRest);
  const ImVec2 p = C(256, 412);
  const float line = font->CalcTextSizeA(size, 1e9f, 0.0f, kTitleWord).y;
  float x = p.x - 0.5f * (w0 + w1 + w2);
  const float top = p.y - line;
  const unsigned title = WithAlpha(0x695046u, 230);
  c.list->AddText(font, size, ImVec2(x, top), title, kTitleWord);
  x += w0;
  c.list->AddText(font, mark, ImVec2(x, top), title, kTitleMark);
  x += w1;
  c.list->AddText(font, size, ImVec2(x, top), title, kTitleRest);
  const float ns = 9 * c.k;
  c.list->AddText(font, ns, ImVec2(p.x - 0.5f * Width(font, ns, kNotice), p.y + 3 * c.k), WithAlpha(0x82695Fu, 220),
                  kNotice);
}

// ---- Pause panel ---------------------------------------------------------------------------

struct PauseRow {
  const char* text;
  int button;  // its prompt button
};
constexpr PauseRow kResume{"Resume", 9};
constexpr PauseRow kSettings{"Settings", 8};
constexpr PauseRow kSkip{"Skip scene", 3};

}  // namespace

// A xorshift generator with a fixed seed gives the same sparkles on every run. Each value uses the
// low 24 bits scaled to [0,1], so x falls in 0..512, y in 0..448, speed in 4..18 and phase in
// 0..6.28.
void MakeSparkles(Sparkle out[kSparkles]) {
  uint32_t state = 0x9E3779B9u;
  auto value = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return double(state & 0xFFFFFFu) / 16777215.0;
  };
  for (int i = 0; i < kSparkles; ++i) {
    out[i].x = value() * 512;
    out[i].y = value() * 448;
    out[i].speed = value() * 14 + 4;
    out[i].phase = value() * 6.28;
  }
}

// Fade 0 or below gives 1 (fully shown), 64 gives 0.5, and 128 or more gives 0.
float TitleFadeAlpha(int32_t fade) { return 1.0f - std::clamp(float(fade) / 128.0f, 0.0f, 1.0f); }

// Each entry pairs an index into kItem with the id the rows answer to. Variant 0xFFFFFFFF yields
// three entries: New Game, Continue and Settings. Any other value inserts one HDD entry,
// "Uninstall from HDD" for variant 1 and "Install to HDD" otherwise.
int TitleEntries(uint32_t variant, TitleEntry out[4]) {
  out[0] = {0, 0};
  out[1] = {1, 1};
  if (variant == 0xFFFFFFFFu) {
    out[2] = {4, 4};
    return 3;
  }
  out[2] = {variant == 1 ? 3 : 2, 2};  // the HDD entry answers as id 2 either way
  out[3] = {4, 4};
  return 4;
}

void TitleDraw(const Ctx& c, const GpuUiMenuOp& op) {
  ImDrawList* list = c.list;
  const float k = c.k, kx = c.kx;
  uint32_t lw = 0, lh = 0;
  const uint64_t logo = ArtOverride("title_logo", &lw, &lh);
  // The logo override counts only with a nonzero handle and nonzero size; otherwise no logo or
  // title lines are drawn.
  const bool replaced = logo != 0 && lw != 0 && lh != 0;
  const uint64_t image = ArtImage(1);
  if (image) {
    const float v = replaced ? 0.60714287f : 0.0f;
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(image)), C(0, 0), C(512, 448), ImVec2(0, v),
                   ImVec2(1, replaced ? v : 1.0f), 0xFFFFFFFFu);
    Sparkles(c);
    if (replaced) {
      // The logo spans 344 layout units (84 to 428) at its own aspect ratio, corrected by kx/k,
      // and is centred in a 200-unit band starting at y=34. For example, with lw=688, lh=200 and
      // kx=k, height is 100 and top is 84.
      const double height = double(kx) / k * (double(lh) * 344.0 / lw);
      const double top = 34 + std::max((200 - height) / 2, 0.0);
      list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(logo)), C(84, top), C(428, top + height),
                     ImVec2(0, 0), ImVec2(1, 1), 0xFFFFFFFFu);
      TitleLines(c);
    }
  }

  TitleEntry entries[4];
  const int n = TitleEntries(op.word, entries);
  const float size = 17 * k;
  float mw = 0;
  for (int i = 0; i < n; ++i) mw = std::max(mw, Width(c.font, size, kItem[entries[i].item]));
  // The panel's half-width is half the widest label, converted to layout units, plus a 26-unit
  // margin on each side.
  const double hw = mw * 0.5 / kx + 26;
  // The fade level is signed: below 0 the screen is fully shown.
  const float a = TitleFadeAlpha(static_cast<int32_t>(op.colour));
  // Rows are 18 units tall starting at y=288. The panel runs from 282 to 292+18n, which leaves 6
  // units of padding on each side.
  Panel(list, C(256 - hw, 282), C(256 + hw, n * 18 + 292), k, 0.92f * a, false, 0, kCornersAll);
  for (int i = 0; i < n; ++i) {
    const int id = entries[i].id;
    const char* text = kItem[entries[i].item];
    const double y = 288 + 18 * i;
    const ImVec2 p0 = C(256 - hw + 4, y - 1), p1 = C(256 + hw - 4, y + 17);
    PointerHit(p0, p1, kHitTitleRow, id);
    bool pressed = false;
    const bool hovered = PointerHovered(kHitTitleRow, id, &pressed);
    // The selection comes from op.z, compared with the entry id. A selected row never shows the
    // hover state as well.
    const bool selected = id == op.z;
    RowState(list, p0, p1, k, a, selected, hovered && !selected, pressed, kRowColour);
    const ImVec2 mid = C(256, y + 8);
    const float tw = Width(c.font, size, text);
    HaloText(list, c.font, size, ImVec2(mid.x - 0.5f * tw, CapCentreY(c.font, size, mid.y)),
             selected ? kTextColour : 0xFFCDA296u, text, a);
  }
}

void PauseDraw(const Ctx& c, const GpuUiMenuOp& op) {
  ImDrawList* list = c.list;
  ImFont* font = c.font;
  const float k = c.k;
  Panel(list, C(168, 168), C(344, 280), k, 1.0f, false, 0, kCornersAll);
  const float ts = 20 * k;
  const ImVec2 head = C(256, 194);
  HaloText(list, font, ts, ImVec2(head.x - 0.5f * Width(font, ts, "PAUSED"), CapCentreY(font, ts, head.y)),
           kTextColour, "PAUSED", 1.0f);
  list->AddLine(C(184, 212), C(328, 212), WithAlpha(0xFFD676u, 153), 1.0f);

  const bool keyboard = PromptFamily() == 3;
  // Word 1 gives Skip scene then Resume; any other word gives Resume then Settings.
  const PauseRow rows[2] = {op.word == 1 ? kSkip : kResume, op.word == 1 ? kResume : kSettings};
  for (int i = 0; i < 2; ++i) {
    const PauseRow& r = rows[i];
    const double y = 230 + 22 * i;
    const ImVec2 ctr = C(214, y + 9), p0 = C(176, y - 1), p1 = C(336, y + 19);
    bool pressed = false, hovered;
    // The Settings row (button 8) registers through the settings hit path. The other rows register
    // a button row keyed by PauseHitCode.
    if (r.button == 8) {
      PointerSettings(p0, p1);
      hovered = PointerHovered(kHitSettings, 0, &pressed);
    } else {
      const int code = PauseHitCode(r.button);
      PointerHit(p0, p1, kHitButtonRow, code);
      hovered = PointerHovered(kHitButtonRow, code, &pressed);
    }
    RowState(list, p0, p1, k, 1.0f, false, hovered, pressed, kRowColour);
    // A text key tag replaces the button glyph when the prompt family is 3 or when PromptDraw
    // draws nothing.
    if (keyboard || !PromptDraw(list, r.button, ctr, 22 * k, 1.0f)) {
      const float h = 15 * k;
      const char* label = PromptLabel(r.button);
      KeyTag(list, font, ctr.x - 0.5f * (0.7f * h + Width(font, 0.78f * h, label)), ctr.y, h, label, 1.0f);
    }
    const float s = 13 * k;
    HaloText(list, font, s, ImVec2(C(234, 0).x, CapCentreY(font, s, ctr.y)), kTextColour, r.text, 1.0f);
  }
}

// Button 9 maps to 2048, button 3 to 16, and every other button to 32.
int PauseHitCode(int button) { return button == 9 ? 2048 : button == 3 ? 16 : 32; }

// Clearing the flag makes the next Sparkles call rebuild the sparkle table.
void TitleResetForTest() { g_sparkles_made = false; }
bool TitleSparklesMadeForTest() { return g_sparkles_made; }

// Coordinates are right-anchored layout units, and the hint is kHintHeight tall. A 3k-wide stripe
// in kRowColour marks its left edge.
void SettingsHint(ImDrawList* list, ImFont* font, float alpha, float left, float right, float y) {
  ImFont* bold = Bold(font);
  if (!list || !bold) return;
  const float k = LayoutK(), kx = LayoutKx();
  const ImVec2 p0 = Map(left, y, kAnchorRight), p1 = Map(right, y + kHintHeight, kAnchorRight);
  Panel(list, p0, p1, k, alpha, false, 0, 0);
  PointerSettings(p0, p1);
  bool pressed = false;
  const bool hovered = PointerHovered(kHitSettings, 0, &pressed);
  RowState(list, p0, p1, k, alpha, false, hovered, pressed, kRowColour);
  list->AddRectFilled(p0, ImVec2(p0.x + 3 * k, p1.y), WithAlpha(kRowColour, AlphaByte(255.0f, alpha)));

  const float s = 17 * k, cy = 0.5f * (p0.y + p1.y);
  const float x0 = Map(left + 46, 0, kAnchorRight).x;
  // The label's offset assumes a prompt glyph 1.4s wide. When a key tag is drawn instead, the
  // width KeyTag returns is used so the label follows the tag.
  float bw = 1.4f * s;
  if (PromptFamily() == 3 || !PromptDraw(list, 8, ImVec2(x0 + 0.7f * s, cy), 1.4f * s, alpha))
    bw = KeyTag(list, bold, x0, cy, 0.95f * s, PromptLabel(8), alpha);
  HaloText(list, bold, s, ImVec2(x0 + bw + 8 * kx, CapCentreY(bold, s, cy)), kTextColour, "Settings", alpha);
}

}  // namespace qvnui::menu
