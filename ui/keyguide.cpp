/*
 * Redraws the game's key-guide display lists with ImGui in two ways. KgDraw copies a guide's ops,
 * clamps them with KgClamp, shrinks row panels to their text with KgFit, then draws each op by
 * type with the fade and spring of its animation state. KeyGuideRows instead groups the ops into
 * rows, one per type-1 button op, and draws them as a sheet with one common panel width, cost
 * columns and a Change/Boost footer. Both call LayoutBegin first, so every Map in them uses that
 * picture's mapping. They reuse the file-level buffers g_text, g_fit and g_rows and the scratch
 * list g_measure, so calls must not overlap.
 */
#include "ui/keyguide.h"

#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "overlay/render.h"
#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/anim.h"
#include "ui/art.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/ps2.h"
#include "ui/text.h"

namespace qvnui {
namespace {

// Indexed by (button - 1) % 4; the values are the positions Glyph takes.
constexpr int kPos[4] = {2, 3, 0, 1};                    // square, triangle, cross, circle
constexpr int kBtnMask[4] = {0x80, 0x10, 0x40, 0x20};    // their PS2 pad bits
// Indexed by a panel op's b, always clamped to 0..2 first.
constexpr unsigned kAccent[3] = {0xFFFFAA76u, 0xFFAA60FFu, 0xFF96DC6Eu};
// Pointer group shared by every PointerHit and PointerHovered call here.
constexpr int kGroup = 3;
constexpr unsigned kText = 0xFFE8F0ECu;
constexpr unsigned kBright = 0xFFFCEEE8u;
constexpr unsigned kMuted = 0xFFCDA296u;
constexpr unsigned kDimText = 0xFF8C6A64u;
constexpr unsigned kGold = 0xFFFFD676u;
constexpr unsigned kFrame = 0xEBB496u;

float F(int64_t v) { return static_cast<float>(v); }

// The op's text up to its NUL or the end of its field.
void OpText(const GpuUiKgOp& op, std::string* out) {
  // One byte longer than the field, so a text that fills the whole field still ends in a NUL
  // before Decode reads it.
  char buf[sizeof op.text + 1];
  std::memcpy(buf, op.text, sizeof op.text);
  buf[sizeof op.text] = 0;
  Decode(buf, sizeof buf, out);
}

// Reads fields by byte offset with memcpy, so the offset needs no alignment. Type-16 ops keep
// their extra corner and UV coordinates at such offsets.
int16_t I16(const GpuUiKgOp& op, size_t offset) {
  int16_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&op) + offset, sizeof v);
  return v;
}
uint32_t U32(const GpuUiKgOp& op, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&op) + offset, sizeof v);
  return v;
}
uint8_t U8(const GpuUiKgOp& op, size_t offset) { return reinterpret_cast<const uint8_t*>(&op)[offset]; }
// tex0[0] is the low word and tex0[1] the high word.
uint64_t Tex0(const GpuUiKgOp& op) { return op.tex0[0] | (static_cast<uint64_t>(op.tex0[1]) << 32); }

// An op is in a panel when its y is 0 to 23 below the panel's top and its x is from the panel's
// left edge up to, but not including, left + 2 * a (a is a half width). The right edge is computed
// in 64 bits. Example: x 100 and a 60 take x from 100 to 219.
bool InPanel(const GpuUiKgOp& panel, const GpuUiKgOp& op) {
  return panel.y <= op.y && op.y <= panel.y + 23 && panel.x <= op.x &&
         static_cast<int64_t>(op.x) < static_cast<int64_t>(panel.x) + 2 * static_cast<int64_t>(panel.a);
}

// The huge wrap width keeps the text on one line, so only its width counts.
float Width(ImFont* font, float size, const char* b, const char* e) {
  return font->CalcTextSizeA(size, 1e30f, 0.0f, b, e).x;
}

// KgTextWidth adapter; ctx must be an ImFont.
float LfWidth(const char* utf8, float size, void* ctx) {
  return Width(static_cast<ImFont*>(ctx), size, utf8, utf8 + std::strlen(utf8));
}

// A key guide's letter spacing, in sizes.
constexpr float kSpacing = 0.02f;

// The width Spaced takes for a text at kSpacing.
float SpacedWidth(ImFont* font, float size, const char* s) {
  // Matches Spaced's pen advance: every character, the last included, adds kSpacing * size.
  // Example: "AB" at size 20 gets 0.8 on top of the glyph widths.
  float w = 0;
  for (const char* p = s; *p;) {
    const size_t len = Utf8Len(p);
    w += Width(font, size, p, p + len) + kSpacing * size;
    p += len;
  }
  return w;
}

// Text drawn one character at a time, each followed by `spacing`; returns the end pen.
float Spaced(ImDrawList* list, ImFont* font, float size, float pen, float top, unsigned colour, const std::string& s,
             float spacing, float alpha) {
  // One character of up to four bytes plus its NUL.
  char ch[5];
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8Len(s.c_str() + i);
    std::memcpy(ch, s.data() + i, len);
    ch[len] = 0;
    OutlineText(list, font, size, ImVec2(pen, top), colour, ch, alpha);
    pen += Width(font, size, ch, ch + len) + spacing;
    i += len;
  }
  return pen;
}

// Opaque at the left edge (scaled by alpha) and fading to transparent at the right; the colours go
// upper-left, upper-right, lower-right, lower-left.
void Gradient(ImDrawList* list, ImVec2 p0, ImVec2 p1, unsigned c, float alpha) {
  const unsigned l = WithAlpha(c, AlphaByte(255.0f, alpha)), r = WithAlpha(c, 0);
  list->AddRectFilledMultiColor(p0, p1, l, r, r, l);
}

// The scratch list the right shoulder glyph is measured in.
ImDrawList* g_measure = nullptr;

// Draws the glyph into a scratch list only to learn its width, so the right shoulder glyph can be
// placed by its right edge. The list is created once and then reset on every call. It gets the
// current shared data and the font atlas texture before drawing.
float MeasureShoulder(ImFont* font, float height, int side) {
  if (!g_measure) g_measure = new ImDrawList(ImGui::GetDrawListSharedData());
  g_measure->_Data = ImGui::GetDrawListSharedData();
  g_measure->_ResetForNewFrame();
  g_measure->PushClipRectFullScreen();
  g_measure->PushTextureID(font->ContainerAtlas->TexID);
  return ShoulderGlyph(g_measure, font, 0.0f, 0.0f, height, side);
}

// Decoding buffers, reused: no allocation once they have grown.
std::string g_text;  // the drawing code's
std::string g_fit;   // the row fitting's

}  // namespace

// A row panel's a is a half width, so it is clamped to 0..limit rather than symmetrically. w and h
// go through int32 and back to int16.
void KgClamp(GpuUiKgOp* ops, int n) {
  const auto c16 = [](int16_t v) { return static_cast<int16_t>(ClampGame(v)); };
  for (int i = 0; i < n; ++i) {
    GpuUiKgOp& op = ops[i];
    op.x = ClampGame(op.x);
    op.y = ClampGame(op.y);
    op.w = c16(op.w);
    op.h = c16(op.h);
    if (op.type == 2) op.a = std::clamp(op.a, 0, kGameCoordLimit);
  }
}

// For each panel, only the first text op inside it and before the next panel counts. Its width
// plus 0.14 * size per byte is turned into game pixels, 36 is added and the sum is halved.
// Example: tw 120, 10 bytes, k 1, kx 4/3 gives (120 + 33.6) / 1.333 + 36 = 151.2, so the half
// width is 76, bounded to 44..old half. An old half of 100 then shifts every op in the row band at
// or right of the old edge left by 48.
void KgFit(GpuUiKgOp* ops, int n, float k, float kx, KgTextWidth width, void* ctx) {
  if (!(k > 0.0f) || !(kx > 0.0f) || !width) return;
  std::string& t = g_fit;
  // The last op cannot be a panel with a text after it.
  for (int i = 0; i + 1 < n; ++i) {
    GpuUiKgOp& panel = ops[i];
    if (panel.type != 2) continue;
    for (int j = i + 1; j < n && ops[j].type != 2; ++j) {
      GpuUiKgOp& text = ops[j];
      if (text.type != 3 || !InPanel(panel, text)) continue;
      OpText(text, &t);
      const float size = 24.0f * k;
      const float tw = width(t.c_str(), size, ctx);
      const double need =
          std::ceil(((static_cast<double>(tw) + static_cast<double>(t.size()) * 0.14 * size) / kx + 36.0) / 2.0);
      const int64_t old_half = panel.a;
      // fmax/fmin drop a NaN width; the result never exceeds the old half width.
      const int64_t half = static_cast<int64_t>(std::fmin(std::fmax(need, 44.0), static_cast<double>(old_half)));
      // The text is pinned 2 px inside the panel's left edge.
      text.x = panel.x + 2;
      const int64_t shift = 2 * (old_half - half);
      if (shift > 0) {
        const int64_t edge = static_cast<int64_t>(panel.x) + 2 * old_half;
        for (int m = 0; m < n; ++m) {
          GpuUiKgOp& op = ops[m];
          // The row band reaches 2 px above the panel's top; the panel itself never moves.
          if (m == i || op.y < panel.y - 2 || op.y > panel.y + 23 || op.x < edge) continue;
          op.x = static_cast<int32_t>(op.x - shift);
        }
      }
      panel.a = static_cast<int32_t>(half);
      break;
    }
  }
}

void KgDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, const GpuUiKeyGuide& guide,
            uint64_t key) {
  if (!list || !font) return;
  LayoutBegin(x, y, w, h);
  const float K = LayoutK(), Kx = LayoutKx();
  if (!(K > 0.0f) || !(Kx > 0.0f)) return;
  ImFont* lf = g_ui_font[2] ? g_ui_font[2] : font;
  ImFont* nf = g_ui_font[3] ? g_ui_font[3] : font;

  // A local copy: clamping and fitting never change the caller's guide, and at most kKgOps ops are
  // used.
  GpuUiKgOp ops[kKgOps];
  const int n = static_cast<int>(std::min<uint32_t>(guide.count, kKgOps));
  std::memcpy(ops, guide.op, sizeof(GpuUiKgOp) * static_cast<size_t>(n));
  KgClamp(ops, n);
  KgFit(ops, n, K, Kx, LfWidth, lf);

  // Bits 32..47 of the key hold the guide index; guide 1 is always anchored left.
  const bool left = ((key >> 32) & 0xFFFF) == 1;
  AnimState& st = Anim(key, 0.0f, 0.0f);
  const float f = FadeIn(st);
  // The spring's x offset shifts every op of the guide.
  const float sx = Spring(st, 0.0f, 0.0f).x;

  for (int i = 0; i < n; ++i) {
    const GpuUiKgOp& op = ops[i];
    // Other guides choose an anchor per op from the span x..x+146.
    const int anchor = left ? kAnchorLeft : AnchorFor(F(op.x), F(op.x) + 146.0f);
    const float X = F(op.x) + sx, Y = F(op.y);
    const auto M = [&](float gx, float gy) { return Map(gx, gy, anchor); };
    switch (op.type) {
      case 1: {
        // Buttons 1..4 are active and get a 146 by 24 hit area. 5..8 draw the same glyphs dimmed
        // and take no clicks; every glyph is also dimmed while f is below 0.5. The glyph grows
        // from 0.7 to 1.0 of its size as f rises. Example: a 6 gives b 1, position kPos[1] = 3,
        // dimmed.
        if (op.a < 1 || op.a > 8) break;
        const int b = (op.a - 1) % 4;
        const ImVec2 c = M(X + 11, Y + 12);
        Glyph(list, font, c.x, c.y, (0.3f * f + 0.7f) * 9.5f * K, kPos[b], op.a >= 5 || f < 0.5f);
        if (op.a <= 4) PointerHit(M(X, Y), M(X + 146, Y + 24), kGroup, kBtnMask[b]);
        break;
      }
      case 2: {
        // Panel from y + 1 to y + 23 and 2a wide, with a 40 Kx accent gradient and a solid 3 Kx
        // stripe at its left.
        const ImVec2 p0 = M(X, Y + 1), p1 = M(X + 2.0f * F(op.a), Y + 23);
        Panel(list, p0, p1, K, f, false, 0, kCornersAll);
        const unsigned c = kAccent[std::clamp(op.b, 0, 2)];
        Gradient(list, p0, ImVec2(p0.x + 40 * Kx, p1.y), c, 0.22f * f);
        list->AddRectFilled(p0, ImVec2(p0.x + 3 * Kx, p1.y), WithAlpha(c, AlphaByte(255.0f, f)));
        break;
      }
      case 3: {
        OpText(op, &g_text);
        // Searches back for the nearest earlier panel holding this text. Without one, the pen
        // starts from x - 2 and the size is not fitted.
        const GpuUiKgOp* panel = nullptr;
        for (int j = i - 1; j >= 0 && !panel; --j)
          if (ops[j].type == 2 && InPanel(ops[j], op)) panel = &ops[j];
        const float x0 = panel ? F(panel->x) : F(op.x) - 2;
        const float pen = M(x0, Y).x + 12 * Kx;
        float size = 24 * K;
        // A row's text ends 4 Kx inside its panel.
        if (panel) size = FitText(lf, size, M(x0 + 2.0f * F(panel->a), Y).x - 4 * Kx - pen, &g_text, SpacedWidth);
        const float top = CapCentreY(lf, size, M(X, Y + 12).y);
        Spaced(list, lf, size, pen, top, kText, g_text, kSpacing * size, f);
        break;
      }
      case 4: {
        // A text starting with '2' means 1..6 digits at size 20. Otherwise 1..3 digits are at size
        // 13 and 4..6 at size 20. Numbers are zero-padded to d digits; b 2 and a 7 give "07".
        int d = op.b;
        float size, yoff;
        if (op.text[0] == '2') {
          d = std::clamp(d, 1, 6);
          size = 20 * K;
          yoff = 16;
        } else {
          d = d <= 3 ? std::max(d, 1) : std::min(d, 6);
          size = (d <= 3 ? 13 : 20) * K;
          yoff = 11;
        }
        char txt[16];
        std::snprintf(txt, sizeof txt, "%0*d", d, op.a);
        float yb = Y + yoff;
        // A type-6 sprite 1 to 89 px to the right and within 11 px vertically sets the baseline to
        // its bottom minus 1. The text top goes 0.86 of the size above the baseline.
        for (int j = 0; j < n; ++j) {
          const GpuUiKgOp& s = ops[j];
          if (s.type == 6 && op.x < s.x && s.x <= op.x + 89 && std::abs(s.y - op.y) <= 11) {
            yb = F(s.y) + F(s.h) - 1;
            break;
          }
        }
        OutlineText(list, nf, size, ImVec2(M(X, 0).x, M(0, yb).y - 0.86f * size), kBright, txt, f);
        break;
      }
      case 5: {
        // a 18 and 36 are the EP and AP labels. a 76 with b 175 is the Change/Boost footer, whose
        // right glyph ends at X + 178 with "Boost" 4 Kx left of it.
        if (op.a == 18 || op.a == 36) {
          list->AddText(font, 10 * K, M(X, Y), kMuted, op.a == 18 ? "EP" : "AP");
        } else if (op.a == 76 && op.b == 175) {
          const float cy = M(X, Y + 5).y, lx = M(X, Y).x, g = 13 * K, ts = 11 * K;
          const float wl = ShoulderGlyph(list, font, lx, cy, g, 0);
          list->AddText(font, ts, ImVec2(lx + wl + 4 * Kx, cy - 6.5f * K), kMuted, "Change");
          const float rx = M(X + 178, Y).x;
          const float gx = rx - MeasureShoulder(font, g, 1);
          ShoulderGlyph(list, font, gx, cy, g, 1);
          const float bw = Width(font, ts, "Boost", nullptr);
          list->AddText(font, ts, ImVec2(gx - 4 * Kx - bw, cy - 6.5f * K), kMuted, "Boost");
        }
        break;
      }
      case 6: {
        // Sprites at u 200, v 160 are never drawn. A 40 by 80 texel sprite drawn 40 wide gets a
        // frame 1 px outside it.
        if (op.u == 200 && op.v == 160) break;
        const ImVec2 p0 = M(X, Y), p1 = M(X + F(op.w), Y + F(op.h));
        const uint32_t set = U32(op, 0x30);
        if (op.tw == 40 && op.th == 80 && op.w == 40) {
          ArtSprite(list, Tex0(op), 0, op.u, op.v, op.tw, op.th, p0, p1, op.colour, f, false, set);
          list->AddRect(ImVec2(p0.x - 1, p0.y - 1), ImVec2(p1.x + 1, p1.y + 1),
                        WithAlpha(kFrame, AlphaByte(255.0f, 0.8f * f)), 0.0f, 0, K);
          break;
        }
        // Flags 0x20 in bits 4..5 scale alpha by b / 128; 0x08 in bits 2..3 draws additively, and
        // alpha blending is restored afterwards.
        const float alpha = f * ((op.a & 0x30) == 0x20 ? static_cast<float>(op.b) / 128.0f : 1.0f);
        const bool add = (op.a & 0x0C) == 0x08;
        if (add) qvnmenu::BlendAdd(list);
        ArtSprite(list, Tex0(op), 0, op.u, op.v, op.tw, op.th, p0, p1, op.colour, alpha, false, set);
        if (add) qvnmenu::BlendAlpha(list);
        break;
      }
      case 10:
        list->AddLine(M(X, Y), M(X + F(op.w), Y + F(op.h)), Ps2(op.colour, f), 1.2f * K);
        break;
      case 16: {
        uint32_t tw = 0, th = 0;
        const uint64_t tex = ArtTexture(Tex0(op), 0, &tw, &th, static_cast<uint32_t>(op.b));
        // Nothing is drawn without a texture or with a zero size, which also keeps the divisions
        // below finite.
        if (!tex || tw == 0 || th == 0) break;
        const float iw = 1.0f / F(tw), ih = 1.0f / F(th);
        // The first corner is the op's x, y; the other three come from int16 pairs at 0x2C..0x36.
        // UVs are texel coordinates divided by the texture size.
        const ImVec2 c[4] = {M(X, Y), M(I16(op, 0x2C), I16(op, 0x2E)), M(I16(op, 0x30), I16(op, 0x32)),
                             M(I16(op, 0x34), I16(op, 0x36))};
        const ImVec2 uv[4] = {ImVec2(op.u * iw, op.v * ih), ImVec2(op.tw * iw, op.th * ih),
                              ImVec2(op.w * iw, op.h * ih), ImVec2(I16(op, 0x0C) * iw, I16(op, 0x0E) * ih)};
        const uint8_t flags = U8(op, 0x38);
        // Bytes 0x38 and 0x39 hold the same blend flags and alpha as a type-6 op's a and b.
        const float alpha = f * ((flags & 0x30) == 0x20 ? static_cast<float>(U8(op, 0x39)) / 128.0f : 1.0f);
        const bool add = (flags & 0x0C) == 0x08;
        if (add) qvnmenu::BlendAdd(list);
        // The third and fourth stored corners are passed swapped, with their UVs swapped the same
        // way.
        list->AddImageQuad(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex)), c[0], c[1], c[3], c[2], uv[0],
                           uv[1], uv[3], uv[2], Ps2(op.colour, alpha));
        if (add) qvnmenu::BlendAlpha(list);
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// Pointers in extra point into KeyGuideRows' local ops copy and are used only during that call.
struct SheetRow {
  int32_t y;
  int32_t button;
  int style;
  char text[128];  // upper-cased, UTF-8
  int extras;
  const GpuUiKgOp* extra[kKgOps];
};

// At most kKgOps rows, since each needs its own type-1 op.
SheetRow g_rows[kKgOps];

// Copies UTF-8 into a fixed buffer, cut at a character boundary, a..z upper-cased.
void Upper(const std::string& s, char* out, size_t cap) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8Len(s.c_str() + i);
    if (i + len >= cap) break;
    for (size_t k = 0; k < len; ++k) {
      const char c = s[i + k];
      out[i + k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    i += len;
  }
  out[i] = 0;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx).
size_t Chars(const char* s) {
  size_t n = 0;
  for (; *s; ++s)
    if ((static_cast<unsigned char>(*s) & 0xC0) != 0x80) ++n;
  return n;
}

void RightText(ImDrawList* list, ImFont* font, float size, float right, float top, unsigned colour, const char* s,
               float alpha) {
  OutlineText(list, font, size, ImVec2(right - Width(font, size, s, nullptr), top), colour, s, alpha);
}

}  // namespace

void KeyGuideRows(ImDrawList* list, ImFont* font, float x, float y, float w, float h, const GpuUiKeyGuide& guide) {
  if (!list || !font || guide.count == 0) return;
  LayoutBegin(x, y, w, h);
  const float K = LayoutK(), Kx = LayoutKx();
  if (!(K > 0.0f) || !(Kx > 0.0f)) return;
  ImFont* lf = g_ui_font[2] ? g_ui_font[2] : font;
  // Unlike KgDraw, the number font falls back to the label font.
  ImFont* nf = g_ui_font[3] ? g_ui_font[3] : lf;

  GpuUiKgOp ops[kKgOps];
  const int n = static_cast<int>(std::min<uint32_t>(guide.count, kKgOps));
  std::memcpy(ops, guide.op, sizeof(GpuUiKgOp) * static_cast<size_t>(n));
  KgClamp(ops, n);

  // Ops before the first button op are ignored. A panel sets the style only on its row's y and
  // before any text or extra. Only the first text counts. The last footer op found wins.
  int rows = 0;
  const GpuUiKgOp* footer = nullptr;
  for (int i = 0; i < n; ++i) {
    const GpuUiKgOp& op = ops[i];
    if (op.type == 5 && op.a == 76 && op.b == 175) footer = &op;
    if (op.type == 1) {
      SheetRow& r = g_rows[rows++];
      r.y = op.y;
      r.button = op.a;
      r.style = 0;
      r.text[0] = 0;
      r.extras = 0;
      continue;
    }
    if (rows == 0) continue;
    SheetRow& r = g_rows[rows - 1];
    if (op.type == 2 && op.y == r.y && r.text[0] == 0 && r.extras == 0) {
      r.style = std::clamp(op.b, 0, 2);
    } else if (op.type == 3 && r.text[0] == 0) {
      OpText(op, &g_text);
      Upper(g_text, r.text, sizeof r.text);
    } else if (op.type == 4 || (op.type == 5 && op.v == 174)) {
      r.extra[r.extras++] = &op;
    }
  }
  if (rows == 0) return;

  // The text runs at 26 K with 0.05 * size between characters (no trailing gap) and is converted
  // to game pixels. PW = 34 + need + 14, at least 150, with need capped at 8192. Example: tw 200,
  // 10 chars, K 1, Kx 4/3 gives (200 + 11.7) / 1.333 = 158.8, so PW is 206.8.
  const float ts = 26 * K;
  double need = 0;
  for (int i = 0; i < rows; ++i) {
    const SheetRow& r = g_rows[i];
    const float tw = Width(lf, ts, r.text, nullptr);
    const size_t chars = Chars(r.text);
    const double n_px = chars ? ((static_cast<double>(chars) - 1) * 0.05 * ts + tw) / Kx : tw / Kx;
    need = std::max(need, n_px);
  }
  const float PW = static_cast<float>(std::max(150.0, 34.0 + std::min(need, 8192.0) + 14.0));
  const auto M = [](float gx, float gy) { return Map(gx, gy, kAnchorLeft); };

  for (int ri = 0; ri < rows; ++ri) {
    const SheetRow& r = g_rows[ri];
    // Each row has its own animation key (0x4B52... plus its index), so rows fade and spring
    // independently.
    AnimState& st = Anim(0x4B52000000000000ull + static_cast<uint64_t>(ri), -18.0f, 0.0f);
    const float f = FadeIn(st);
    const float X0 = 8 + Spring(st, 0.0f, 0.0f).x, Y0 = F(r.y) + 2, R = X0 + PW;
    const float E = r.extras ? 116.0f : 0.0f;
    const ImVec2 p0 = M(X0, Y0), p1 = M(R + E, Y0 + 24);
    // Buttons 5 and up are drawn dimmed and take no clicks.
    const bool dim = r.button > 4;
    Panel(list, p0, p1, K, dim ? 0.75f * f : f, false, 0, 0);
    const unsigned c = kAccent[r.style];
    Gradient(list, p0, M(X0 + 40, Y0 + 24), c, 0.2f * f);
    list->AddRectFilled(p0, M(X0 + 3, Y0 + 24), WithAlpha(c, AlphaByte(255.0f, f)));
    if (r.button >= 1 && r.button <= 4) {
      const int b = r.button - 1;
      PointerHit(p0, p1, kGroup, kBtnMask[b]);
      bool pressed = false;
      const bool hovered = PointerHovered(kGroup, kBtnMask[b], &pressed);
      RowState(list, ImVec2(p0.x + 3 * K, p0.y), p1, K, f, false, hovered, pressed, kGold);
    }
    if (r.button > 0) {
      const ImVec2 gc = M(X0 + 17, Y0 + 12);
      Glyph(list, font, gc.x, gc.y, 10 * K, kPos[(r.button - 1) % 4], false);
    }
    if (r.text[0]) {
      g_text.assign(r.text);
      Spaced(list, lf, ts, M(X0 + 34, 0).x, CapCentreY(lf, ts, M(0, Y0 + 12).y), dim ? kDimText : kText, g_text,
             0.05f * ts, f);
    }
    if (r.extras == 0) continue;
    list->AddLine(M(R, Y0 + 3), M(R, Y0 + 21), WithAlpha(kFrame, AlphaByte(255.0f, 0.4f * f)), 1.0f);
    // Takes the a of up to three number extras. With only two, they move to slots 1 and 2 and slot
    // 0 stays empty. Example: 3 and 12 give no EP number, "03" before AP and "12" last.
    int cost[3] = {-1, -1, -1}, taken = 0;
    for (int e = 0; e < r.extras && taken < 3; ++e)
      if (r.extra[e]->type == 4) cost[taken++] = r.extra[e]->a;
    if (taken == 2) {
      cost[2] = cost[1];
      cost[1] = cost[0];
      cost[0] = -1;
    }
    const float NS = 20 * K, ls = 13 * K;
    // Each text top is placed asc * size above one shared baseline, so the 20 K numbers and the 13
    // K labels line up.
    const float asc = nf->Ascent / nf->FontSize;
    const float bl = M(0, Y0 + 12).y + 0.35f * NS;
    char txt[16];
    if (cost[0] >= 0) {
      std::snprintf(txt, sizeof txt, "%0*d", 2, cost[0]);
      RightText(list, nf, NS, M(R + 26, 0).x, bl - asc * NS, kText, txt, f);
    }
    OutlineText(list, nf, ls, ImVec2(M(R + 40, 0).x, bl - asc * ls), 0xFFF0EC6Eu, "EP", f);
    if (cost[1] >= 0) {
      std::snprintf(txt, sizeof txt, "%0*d", 2, cost[1]);
      RightText(list, nf, NS, M(R + 72, 0).x, bl - asc * NS, kText, txt, f);
    }
    OutlineText(list, nf, ls, ImVec2(M(R + 84, 0).x, bl - asc * ls), 0xFFFFA05Au, "AP", f);
    if (cost[2] >= 0) {
      std::snprintf(txt, sizeof txt, "%0*d", 1, cost[2]);
      RightText(list, nf, NS, M(R + 108, 0).x, bl - asc * NS, kText, txt, f);
    }
  }

  if (!footer) return;
  const float Y = F(footer->y);
  // A footer panel PW wide from y - 4 to y + 18, split in two halves: the left (pad bit 0x04) is
  // Change and the right (0x08) is Boost. A hovered half is tinted, more strongly while pressed.
  const ImVec2 f0 = M(8, Y - 4), f1 = M(8 + PW, Y + 18);
  Panel(list, f0, f1, K, 0.85f, false, 0, 0);
  const float mid = (f0.x + f1.x) * 0.5f;
  const ImVec2 half[2][2] = {{f0, ImVec2(mid, f1.y)}, {ImVec2(mid, f0.y), f1}};
  const int ids[2] = {0x04, 0x08};
  for (int s = 0; s < 2; ++s) {
    bool pressed = false;
    if (PointerHovered(kGroup, ids[s], &pressed))
      list->AddRectFilled(half[s][0], half[s][1], pressed ? 0x3FFFD676u : 0x1CFFD676u);
  }
  const float cy = (f0.y + f1.y) * 0.5f, g = f1.y - f0.y - 8 * K, pad = 7 * Kx, gap = 6 * Kx, ls = 17 * K;
  const float wl = ShoulderGlyph(list, font, f0.x + pad, cy, g, 0);
  const ImVec2 cs = lf->CalcTextSizeA(ls, 1e30f, 0.0f, "CHANGE");
  OutlineText(list, lf, ls, ImVec2(f0.x + pad + wl + gap, cy - cs.y * 0.5f), kBright, "CHANGE", 1.0f);
  const float wr = MeasureShoulder(font, g, 1);
  const float gx = f1.x - pad - wr;
  ShoulderGlyph(list, font, gx, cy, g, 1);
  const ImVec2 bs = lf->CalcTextSizeA(ls, 1e30f, 0.0f, "BOOST");
  OutlineText(list, lf, ls, ImVec2(gx - gap - bs.x, cy - bs.y * 0.5f), kBright, "BOOST", 1.0f);
  PointerHit(half[0][0], half[0][1], kGroup, 0x04);
  PointerHit(half[1][0], half[1][1], kGroup, 0x08);
}

}  // namespace qvnui
