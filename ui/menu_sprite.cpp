// The menu list's sprites: most are the game's own texture pieces drawn through the texture
// cache; the few the rebuilt look replaces (button prompts, the cursor's glow, thin
// dividers, the highlight bar, separator characters, accent strokes) are recognised by their
// texel rectangle, texture address and class bytes and drawn as vector shapes.
#include <imgui/imgui.h>

#include <algorithm>
#include <cstdio>

#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/art.h"
#include "ui/layout.h"
#include "ui/menu_internal.h"
#include "ui/text.h"

namespace qvnui::menu {
namespace {

constexpr unsigned kAccent = 0xFFD676u;
constexpr unsigned kDivider = 0xEBB496u;

// Only Recognise calls this, and only for class 2. The d == 20 check and the top byte of the
// colour there decide further.
bool Shoulder(const GpuUiMenuOp& op) { return op.sub >= 9 && op.sub <= 22 && op.c == 29; }
// Only these six values give side 1, which puts the arrow on the right in SpriteDraw. Sub 20 and
// the odd subs in 9..22 give side 0.
bool PointsRight(uint8_t sub) {
  return sub == 10 || sub == 12 || sub == 14 || sub == 16 || sub == 18 || sub == 22;
}

// A sprite that carries only its shape: button -1, side 0, no character, no sheet flag.
Sprite Make(SpriteShape shape) { return Sprite{shape, -1, 0, 0, false}; }

// Judges by on-screen size alone. An op taller than 2 is a VDivider when narrower than 3 and
// taller than 11, else Plain; a lower one is an HDivider from width 12. For example, 1x40 gives
// VDivider, 40x1 gives HDivider and 10x1 stays Plain.
Sprite StrokeTest(const GpuUiMenuOp& op) {
  if (op.h > 2) return Make(op.w < 3 && op.h > 11 ? SpriteShape::VDivider : SpriteShape::Plain);
  return Make(op.w >= 12 ? SpriteShape::HDivider : SpriteShape::Plain);
}

// Exactly one texel rectangle becomes the highlight bar; any other goes to the size test.
Sprite RuleS(const GpuUiMenuOp& op) {
  if (op.a == 512 && op.b == 186 && op.c == 165 && op.d == 24) return Make(SpriteShape::Highlight);
  return StrokeTest(op);
}

// Only texel cells with c = 16 get the cell tests; d other than 16 goes to the size test. At
// column 0, rows 0xB0 or 0xC0, whatever is not a divider becomes Cursor, where StrokeTest would
// give Plain.
Sprite RuleP(const GpuUiMenuOp& op) {
  if (op.c != 16) return RuleS(op);
  if (op.d != 16) return StrokeTest(op);
  if (op.a == 64) {
    if (op.h < 3 && op.w > 11) return Make(SpriteShape::HDivider);
    if (op.h >= 3 && op.w < 3 && op.h > 11) return Make(SpriteShape::VDivider);
    return Make(op.b == 0xA0 || op.b == 0xB0 ? SpriteShape::Cursor : SpriteShape::Plain);
  }
  if (op.a == 0 && (op.b == 0xB0 || op.b == 0xC0)) {
    if (op.h > 2) return Make(op.w < 3 && op.h > 11 ? SpriteShape::VDivider : SpriteShape::Cursor);
    return Make(op.w > 11 ? SpriteShape::HDivider : SpriteShape::Cursor);
  }
  return StrokeTest(op);
}

// sheet marks faces found by RuleB, which SpriteDraw may log.
Sprite Face(int button, bool sheet) { return Sprite{SpriteShape::Button, button, 0, 0, sheet}; }

// Subs 0..3 index kPad directly, without the sheet flag.
Sprite RuleG(const GpuUiMenuOp& op) {
  if (op.sub <= 3) return Face(kPad[op.sub], false);
  return RuleP(op);
}

// Columns 0..95 with a % 24 of 0 or 1 index kPad by a / 24. For example, a = 49 gives 49 % 24 = 1
// and index 2; a = 50 falls through.
Sprite RuleB(const GpuUiMenuOp& op) {
  if (op.a >= 0 && op.a <= 95 && op.a % 24 <= 1) return Face(kPad[op.a / 24], true);
  return op.cls == 3 ? RuleG(op) : RuleS(op);
}

// When the op passes AddressMatch, ButtonRect chooses between RuleB and RuleS; otherwise RuleP
// decides.
Sprite RuleT(const GpuUiMenuOp& op) {
  if (AddressMatch(op)) return ButtonRect(op) ? RuleB(op) : RuleS(op);
  return RuleP(op);
}

}  // namespace

// The hidden flag wins over every class. The default branch differs from RuleT: a matched address
// outside ButtonRect goes to RuleG for class 3.
Sprite Recognise(const GpuUiMenuOp& op) {
  if (op.hidden == 1) return Make(SpriteShape::None);
  switch (op.cls) {
    case 2:
      if (Shoulder(op)) {
        if (op.d != 20) return RuleP(op);
        // Shoulder sprites whose colour has a top byte of 63 or below draw nothing.
        if ((op.colour >> 24) <= 63) return Make(SpriteShape::None);
        return Sprite{SpriteShape::Shoulder, -1, PointsRight(op.sub) ? 1 : 0, 0, false};
      }
      return RuleT(op);
    case 12:
      if (op.sub == 1) return Make(SpriteShape::Glow);
      if (op.sub == 2) return Make(SpriteShape::Stroke);
      return RuleT(op);
    case 8:
      // Class 8 subs 2 and 3 become the characters ':' and '/'.
      if (op.sub == 2 || op.sub == 3) return Sprite{SpriteShape::Separator, -1, 0, op.sub == 2 ? ':' : '/', false};
      if (AddressMatch(op)) return ButtonRect(op) ? RuleB(op) : RuleS(op);
      return RuleP(op);
    default:
      if (AddressMatch(op)) {
        if (ButtonRect(op)) return RuleB(op);
        return op.cls == 3 ? RuleG(op) : RuleS(op);
      }
      return op.cls == 3 ? RuleG(op) : RuleP(op);
  }
}

// Recognises the op again on every call and maps the corners of its game rectangle through Map
// with the caller's anchor.
void SpriteDraw(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  const Sprite s = Recognise(op);
  if (s.shape == SpriteShape::None) return;
  ImDrawList* list = c.list;
  const float k = c.k, kx = c.kx;
  // Game coordinates summed in double: the op's fields are whatever the game wrote.
  const double x = op.x, y = op.y, w = op.w, h = op.h;
  const auto M = [anchor](double gx, double gy) { return Map(float(gx), float(gy), anchor); };
  const ImVec2 p0 = M(x, y), p1 = M(x + w, y + h);
  const ImVec2 ctr = M(x + w / 2, y + h / 2);
  auto plain = [&] {
    ArtSprite(list, Tex0(op), 0, op.a, op.b, op.c, op.d, p0, p1, op.colour, 1.0f, false, op.word);
  };
  switch (s.shape) {
    case SpriteShape::None: return;
    case SpriteShape::Plain: plain(); return;
    case SpriteShape::Cursor:
      // The same top-byte cut-off as shoulders applies. Three rings of alpha 10 stack, so the
      // middle gets three layers, and the texture piece is drawn over them.
      if ((op.colour >> 24) <= 63) return;
      for (float r : {17.0f, 13.0f, 9.0f}) list->AddCircleFilled(ctr, r * k, WithAlpha(kAccent, 10), 24);
      plain();
      return;
    case SpriteShape::HDivider: {
      // The thickness never drops below one window pixel: at k = 0.8, 0.72 becomes 1.
      const float t = std::max(0.9f * k, 1.0f);
      // e fades 12% in at each end. A divider 100 pixels wide has a 12 pixel fade, 76 solid pixels
      // and another 12 pixel fade.
      const float x0 = p0.x, x1 = M(x + w, y).x, e = 0.12f * (x1 - x0);
      const unsigned solid = WithAlpha(kDivider, 140), clear = WithAlpha(kDivider, 0);
      list->AddRectFilledMultiColor(ImVec2(x0, p0.y), ImVec2(x0 + e, p0.y + t), clear, solid, solid, clear);
      list->AddRectFilled(ImVec2(x0 + e, p0.y), ImVec2(x1 - e, p0.y + t), solid);
      list->AddRectFilledMultiColor(ImVec2(x1 - e, p0.y), ImVec2(x1, p0.y + t), solid, clear, clear, solid);
      return;
    }
    case SpriteShape::VDivider: {
      const float t = std::max(0.9f * k, 1.0f);
      const unsigned top = WithAlpha(kDivider, 140), bottom = WithAlpha(kDivider, 0);
      // Fades from alpha 140 at the top to clear at the bottom.
      list->AddRectFilledMultiColor(p0, ImVec2(p0.x + t, M(x, y + h).y), top, top, bottom, bottom);
      return;
    }
    case SpriteShape::Highlight: {
      // Inset 2 game pixels top and bottom. The bar fades from left to right, gets a sheen over
      // its upper 45%, a solid bar 2.5k wide on the left and a line along its bottom.
      const ImVec2 q0 = M(x, y + 2), q1 = M(x + w, y + h - 2);
      const unsigned l = WithAlpha(0xBE5C78u, 127), r = WithAlpha(0xBE5C78u, 40);
      list->AddRectFilledMultiColor(q0, q1, l, r, r, l);
      const float sheen = q0.y + 0.45f * (q1.y - q0.y);
      list->AddRectFilledMultiColor(q0, ImVec2(q1.x, sheen), WithAlpha(0xFFFFFFu, 20), WithAlpha(0xFFFFFFu, 4),
                                    WithAlpha(0xFFFFFFu, 0), WithAlpha(0xFFFFFFu, 0));
      list->AddRectFilled(q0, ImVec2(q0.x + 2.5f * k, q1.y), WithAlpha(0xFFA0BEu, 255));
      list->AddLine(ImVec2(q0.x, q1.y), q1, WithAlpha(0xFFA0BEu, 114), 1.0f);
      return;
    }
    case SpriteShape::Separator: {
      ImFont* font = g_ui_font[2] ? g_ui_font[2] : c.font;
      // The FontSize check also guards the division by FontSize below.
      if (!font || !(font->FontSize > 0)) return;
      // Ops taller than 14 get the larger character.
      const float size = (op.h > 14 ? 30.4f : 24.7f) * k;
      const char text[2] = {s.ch, 0};
      const ImVec2 at = M(x + w / 2, y + h);
      const float tw = font->CalcTextSizeA(size, 1e9f, 0.0f, text).x;
      // The character is centred on the rectangle's bottom middle, with its ascent ending 1.5k
      // above that bottom.
      const float top = at.y - 1.5f * k - font->Ascent / font->FontSize * size;
      OutlineText(list, font, size, ImVec2(at.x - 0.5f * tw, top), 0xFFCDA296u, text, 1.0f);
      return;
    }
    case SpriteShape::Glow: {
      const float mid = 0.5f * (p0.y + p1.y), half = 0.75f * k;
      const unsigned l = WithAlpha(kAccent, 191), r = WithAlpha(kAccent, 38);
      list->AddRectFilledMultiColor(ImVec2(p0.x, mid - half), ImVec2(p1.x, mid + half), l, r, r, l);
      return;
    }
    case SpriteShape::Stroke:
      list->AddRectFilled(ImVec2(p0.x + 3 * kx, p0.y), ImVec2(p0.x + 6 * kx, p1.y), WithAlpha(kAccent, 178));
      return;
    case SpriteShape::Button:
      // The glyph is 46% of the smaller scaled side. For example, h = w = 16 with k = kx = 2 gives
      // 14.72.
      Glyph(list, c.font, ctr.x, ctr.y, 0.46f * std::min(float(h) * k, float(w) * kx), s.button, false);
      if (s.sheet && c.log) {
        char line[64];
        std::snprintf(line, sizeof line, "[ui] battle-sheet button %d -> prompt\n", op.a / 24);
        std::fputs(line, stderr);
      }
      return;
    case SpriteShape::Shoulder: {
      // The total width is the glyph (0.7 size), the label width measured as "RB" at 0.78 size,
      // the gap and the arrow, all centred on ctr. Without a font the label width is 0.
      const float size = 13 * k, a = 4.5f * k, g = 3 * kx;
      const float tw = c.font ? c.font->CalcTextSizeA(0.78f * size, 1e9f, 0.0f, "RB").x : 0.0f;
      const float total = 0.7f * size + tw + g + a;
      const float L = ctr.x - 0.5f * total, R = L + total, cy = ctr.y;
      const unsigned col = WithAlpha(kAccent, 255);
      if (s.side == 0) {
        list->AddTriangleFilled(ImVec2(L, cy), ImVec2(L + a, cy - a), ImVec2(L + a, cy + a), col);
        ShoulderGlyph(list, c.font, L + a + g, cy, size, 0);
      } else {
        ShoulderGlyph(list, c.font, L, cy, size, 1);
        list->AddTriangleFilled(ImVec2(R, cy), ImVec2(R - a, cy - a), ImVec2(R - a, cy + a), col);
      }
      return;
    }
  }
}

}  // namespace qvnui::menu
