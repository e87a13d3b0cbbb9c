// The menu list's redraw: the pass over the geometry, the menu text drawing with its layout
// codes and inline icons, and the renderers of the op kinds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg/cfg.h"
#include "overlay/render.h"
#include "overlay/ui_font.h"
#include "ui/anim.h"
#include "ui/art.h"
#include "ui/layout.h"
#include "ui/menu.h"
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"
#include "ui/panel.h"
#include "ui/ps2.h"
#include "ui/text.h"

namespace qvnui::menu {
namespace {

// Opaque only where the top byte is set; kAccent, kDivider and kWhite carry no alpha and get one
// through Rgb.
constexpr unsigned kTextColour = 0xFFFCEEE8u;
constexpr unsigned kAccent = 0xFFD676u;   // panel accent
constexpr unsigned kDivider = 0xEBB496u;  // divider lines
constexpr unsigned kWhite = 0xFFFFFFu;

// Replaces the top byte with alpha clamped to 255, keeping the low 24 bits: Rgb(kAccent, 160)
// gives 0xA0FFD676, and Rgb(kAccent, 300) is opaque.
unsigned Rgb(unsigned c, unsigned alpha) { return (c & 0xFFFFFFu) | (std::min(alpha, 255u) << 24); }
// The op colour doubled (PS2 rule) at full opacity factor.
unsigned Converted(uint32_t c) { return Ps2(c, 1.0f); }

// A font slot that is still null falls back to the pass's font; DrawNumber and DrawLabel still
// check for null, since the fallback may be null too.
ImFont* Font(int which, ImFont* fallback) { return g_ui_font[which] ? g_ui_font[which] : fallback; }

// Code bytes and their argument counts.
int Args(unsigned char b) {
  // The number of argument bytes after each code byte; -1 marks a plain byte. 0x03 is not a code
  // here: only DrawLabel splits on it.
  switch (b) {
    case 0x01: return 3;
    case 0x02: return 1;
    case 0x04:
    case 0x05:
    case 0x06: return 2;
    default: return -1;
  }
}

// A 14-bit code argument, and the same read as signed.
int U14(unsigned char a, unsigned char b) { return (a & 0x7F) * 128 + (b & 0x7F); }
// Two 7-bit halves, high bits dropped, read as two's complement over 14 bits: U14(0x7F,0x7F) =
// 16383 gives -1, U14(0x40,0) = 8192 gives -8192, so the range is -8192..8191.
int V14(unsigned char a, unsigned char b) {
  const int u = U14(a, b);
  return u >= 8192 ? u - 16384 : u;
}

// Caps the inline-icon log at 40 lines for the whole process.
int g_icon_logged = 0;
// Shared with MenuDraw, which logs the geometry pass's overflow through the same flag and re-arms
// it after a pass that kept budget to spare.
bool g_budget_logged = false;

// Charges a text to the pass's budget; false (logged once per run of spent passes) when
// it does not fit.
bool Charge(const Ctx& c, size_t bytes) {
  // A null budget means no limit.
  if (!c.text_budget) return true;
  // On overflow the budget is zeroed, so every later text of the pass fails too: with 100 left, a
  // 150-byte text fails and a following 10-byte text fails as well.
  if (bytes > *c.text_budget) {
    if (!g_budget_logged) {
      g_budget_logged = true;
      std::fputs("[ui] menu list: text budget spent, remaining texts skipped\n", stderr);
    }
    *c.text_budget = 0;
    return false;
  }
  *c.text_budget -= bytes;
  return true;
}

}  // namespace

// ---- Menu text drawing --------------------------------------------------------------------

int DrawText(ImDrawList* list, ImFont* font, const char* text, int len, ImVec2 origin, float size,
             float line_height, float alpha, float kx_over_k, const IconFn& icon, float right) {
  // Line feeds, tabs and the 0x04 code all measure from this left edge.
  const float margin = origin.x;
  // wrap 0 means no word wrapping; only the 0x06 code sets it.
  float pen = origin.x, line = origin.y, wrap = 0;
  unsigned colour = kTextColour;
  int lines = 1;
  bool cut = false;  // the line was cut at `right`: the rest of it is not drawn
  // run gathers raw bytes between codes; shown is its decoded form, drawn as one piece or word by
  // word.
  std::string run, shown;
  auto newline = [&] {
    pen = margin;
    line += line_height;
    lines++;
    cut = false;
  };
  // Draws a decoded piece at the pen (only measures it without a list); returns its width.
  auto put = [&](const std::string& piece) {
    return list ? RichText(list, font, size, pen, line, colour, piece.c_str(), alpha)
                : RichTextWidth(font, size, piece.c_str());
  };
  auto flush = [&] {
    if (run.empty()) return;
    shown = Decode(run.data(), run.size());
    run.clear();
    // After a cut, text up to the next line feed is still consumed but not drawn.
    if (cut) return;
    // Written as !(wrap > 0) so a NaN width also takes the unwrapped path; only this path cuts at
    // `right`.
    if (!(wrap > 0)) {
      if (right < kNoRight && pen + RichTextWidth(font, size, shown.c_str()) > right) {
        CutToFit(font, size, right - pen, &shown);
        cut = true;
      }
      pen += put(shown);
      return;
    }
    // Each word keeps its trailing spaces: "ab  cd" splits into "ab  " and "cd". A word at the
    // line start never breaks, so an overlong word runs past the wrap width.
    size_t i = 0;
    std::string word;
    while (i < shown.size()) {
      size_t j = shown.find(' ', i);
      j = j == std::string::npos ? shown.size() : shown.find_first_not_of(' ', j);
      if (j == std::string::npos) j = shown.size();
      word.assign(shown, i, j - i);
      // The 0.3 * size slack lets a word overhang the wrap edge slightly, mostly by its trailing
      // spaces, before it moves to the next line.
      if (pen > margin && pen + RichTextWidth(font, size, word.c_str()) - 0.3f * size > margin + wrap) newline();
      pen += put(word);
      i = j;
    }
  };
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < len; i++) {
    const unsigned char b = t[i];
    // Pending text is flushed first so it is drawn on the line it belongs to.
    if (b == 0x0A) {
      flush();
      newline();
      continue;
    }
    if (b == 0x09) {
      flush();
      // Tab stops every 64 game units scaled by line_height / 24. At d = 64 a pen 0 past the
      // margin moves to 64, and a pen already at 64 moves to 128, because of the +1.
      const float d = 64 * line_height / 24;
      if (d > 0) pen = margin + d * std::ceil((pen - margin + 1) / d);
      continue;
    }
    const int n = Args(b);
    if (n < 0 || i + n >= len) {  // not a code, or its arguments pass the end: plain bytes
      run += static_cast<char>(b);
      continue;
    }
    // Flushed before the code so the earlier text keeps the colour, pen and wrap that were in
    // force for it.
    flush();
    const unsigned char a0 = t[i + 1], a1 = n > 1 ? t[i + 2] : 0, a2 = n > 2 ? t[i + 3] : 0;
    switch (b) {
      case 0x01:
        // If any component is below 126 the colour is set; if all three are 126 or more it is
        // reset. ch maps 0..127 to (c/2)*4 (100 gives 200, 127 gives 252) and 128 or more to 255.
        // a0 lands in the low byte, a2 in the third.
        if (a0 < 126 || a1 < 126 || a2 < 126) {
          auto ch = [](unsigned c) { return c >= 128 ? 255u : (c / 2) * 4; };
          colour = 0xFF000000u | (ch(a2) << 16) | (ch(a1) << 8) | ch(a0);
        } else {
          colour = kTextColour;
        }
        break;
      case 0x02:
        // The index is a0 - 1, so a zero byte becomes -1, for which DrawIcon advances a blank 20 *
        // kx. Icons after a cut are skipped.
        if (icon && !cut) pen += icon(int(a0) - 1, ImVec2(pen, line), size);
        break;
      // With line_height = 24 * K, as the callers pass it, this is margin + Kx * v: an absolute x
      // in game pixels.
      case 0x04: pen = margin + kx_over_k * float(V14(a0, a1)) * line_height / 24; break;
      // An absolute y from the origin; it moves the pen but does not add to the returned line
      // count.
      case 0x05: line = origin.y + float(V14(a0, a1)) * line_height / 24; break;
      case 0x06: wrap = kx_over_k * float(U14(a0, a1)) * line_height / 24; break;
    }
    i += n;
  }
  flush();
  // One plus the line feeds and the wraps.
  return lines;
}

int IconButton(const GpuUiMenuOp& op) {
  // Either the cls 3 table with sub 0..3, or a battle-sheet button rectangle whose a lies in 0..95
  // with a % 24 of 0 or 1: a = 49 gives kPad[2] = 3, while a = 50 gives -1.
  if (op.cls == 3 && op.sub <= 3) return kPad[op.sub];
  if (ButtonRect(op) && op.a >= 0 && op.a <= 95 && op.a % 24 <= 1) return kPad[op.a / 24];
  return -1;
}

float DrawIcon(const Ctx& c, const GpuUiMenuOp& text_op, int index, ImVec2 p, float size) {
  // c.g->icon holds the first hidden sprite per index (ResetGeometry); a missing one still
  // advances the pen so the text keeps its spacing.
  if (index < 0 || index > 255 || c.g->icon[index] < 0) return 20 * c.kx;
  const GpuUiMenuOp& op = c.m->ops[c.g->icon[index]];
  const int button = IconButton(op);
  if (button >= 0) {
    // A glyph is scaled from the text size: l = 0.55 * size and the advance is 1.32 * size, so
    // 29.04 at size 22.
    const float l = 0.55f * size;
    if (c.list) Glyph(c.list, c.font, p.x + l + 0.08f * size, p.y + l, l, button, false);
    return 2 * l + 0.22f * size;
  }
  const float w = op.w, h = op.h;
  // Measuring returns the same advance as drawing, so TextLines wraps exactly as DrawTextOp does.
  if (!c.list) return 2 * c.kx + w * c.kx;
  // The sprite is centred 0.55 * size below the line top, its width scaled by Kx and its height by
  // K.
  ArtSprite(c.list, Tex0(op), 0, op.a, op.b, op.c, op.d, ImVec2(p.x + c.kx, p.y + 0.55f * size - h * c.k / 2),
            ImVec2(p.x + c.kx + w * c.kx, p.y + 0.55f * size + h * c.k / 2), op.colour, 1.0f, false, op.word);
  // Only with debug.ui_log on, and at most 40 times; snprintf truncates a line longer than the
  // buffer.
  if (c.log && g_icon_logged < 40) {
    g_icon_logged++;
    const std::string_view raw = MenuOpText(*c.m, text_op);
    char line[1024];
    std::snprintf(line, sizeof line, "[ui] inline icon table %d index %d uv %d,%d %dx%d tbp %04x in '%s'\n", op.cls,
                  op.sub, op.a, op.b, op.c, op.d, op.tex0_lo & 0x3FFFu, Decode(raw.data(), raw.size()).c_str());
    std::fputs(line, stderr);
  }
  return 2 * c.kx + w * c.kx;
}

// ---- Op renderers ---------------------------------------------------------------------------

std::string NumberText(int32_t value, int digits) {
  // The value is padded to at least n digits but never cut: (7, 3) gives "007", (12345, 3) gives
  // "12345" and (-5, 2) gives "--".
  const int n = std::clamp(digits, 1, 10);
  if (value < 0) return std::string(size_t(n), '-');
  char text[32];
  std::snprintf(text, sizeof text, "%0*d", n, value);
  return text;
}

namespace {

ImVec2 M(float x, float y, int a) { return Map(x, y, a); }

// Raw text bytes without layout codes, for measuring one line.
std::string StripCodes(std::string_view line) {
  // Matches DrawText's codes except 0x06, which FitTextOp never passes here. A code whose
  // arguments run past the end stays as plain bytes, as in DrawText.
  std::string out;
  for (size_t i = 0; i < line.size(); i++) {
    const unsigned char b = static_cast<unsigned char>(line[i]);
    int n = -1;
    if (b == 0x01) n = 3;
    else if (b == 0x02) n = 1;
    else if (b == 0x04 || b == 0x05) n = 2;
    if (n > 0 && i + n < line.size()) {
      i += n;
      continue;
    }
    out += static_cast<char>(b);
  }
  return out;
}

// How a text op is laid out: its font and size, and the right edge (window x) its lines
// are cut at, kNoRight for none. A text with a fit width shrinks until its widest line
// fits that width, to no less than kFitFloor of its size; lines still too wide are cut.
struct TextFit {
  ImFont* font;
  float size;
  float right;
};
TextFit FitTextOp(const Ctx& c, const GpuUiMenuOp& op, std::string_view raw, ImVec2 origin) {
  // Font slot 1 at 22 K with no cut; a width of 8 or less, or a text that sets its own wrap width,
  // keeps this.
  TextFit fit{Font(1, c.font), 22 * c.k, kNoRight};
  if (op.w <= 8 || raw.find('\x06') != std::string_view::npos) return fit;
  float widest = 0;
  size_t i = 0;
  // The <= makes a trailing line feed yield a final empty line. Each line is measured with its
  // codes stripped, after decoding.
  while (i <= raw.size()) {
    size_t j = raw.find('\n', i);
    if (j == std::string_view::npos) j = raw.size();
    const std::string plain = StripCodes(raw.substr(i, j - i));
    widest = std::max(widest, RichTextWidth(fit.font, fit.size, Decode(plain.data(), plain.size()).c_str()));
    i = j + 1;
  }
  // The op width in game pixels times Kx, plus 8% slack.
  const float limit = float(op.w) * c.kx * 1.08f;
  if (!(widest > limit)) return fit;
  // If the widest line is 300 and the limit 200, scale is 0.667; the size never shrinks below
  // kFitFloor, and only when scale falls under that floor is a right edge set for DrawText to cut
  // at.
  const float scale = limit / widest;
  fit.size *= std::max(kFitFloor, scale);
  if (scale < kFitFloor) fit.right = origin.x + limit;
  return fit;
}

// 2 game pixels lower; the sum is taken in 64 bits so a y of INT32_MAX does not overflow.
ImVec2 TextOrigin(const GpuUiMenuOp& op, int anchor) { return M(float(op.x), float(int64_t(op.y) + 2), anchor); }

void DrawTextOp(const Ctx& c, uint32_t index, int anchor) {
  const GpuUiMenuOp& op = c.m->ops[index];
  const std::string_view raw = MenuOpText(*c.m, op);
  // The whole raw size is charged before drawing; an empty text costs nothing.
  if (raw.empty() || !Charge(c, raw.size())) return;
  const ImVec2 origin = TextOrigin(op, anchor);
  const TextFit fit = FitTextOp(c, op, raw, origin);
  Ctx cc = c;
  cc.font = fit.font;
  // The icon callback gets a copy of the context carrying the fitted font; the line count returned
  // is not needed here.
  DrawText(c.list, fit.font, raw.data(), int(raw.size()), origin, fit.size, 24 * c.k, 1.0f, c.kx / c.k,
           [&cc, &op](int i, ImVec2 p, float s) { return DrawIcon(cc, op, i, p, s); }, fit.right);
}

void DrawNumber(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  // Style 1 or above 2 uses small 10x13 cells, 0 and 2 use 11x16. Bit 0x10 right-aligns: with 3
  // small digits x moves 30 left.
  const int n = std::clamp<int>(op.a, 1, 10);
  const int style = op.b & 0xF;
  const bool small = style == 1 || style > 2;
  const float cw = small ? 10 : 11, ch = small ? 13 : 16;
  double x = op.x;
  if (op.b & 0x10) x -= n * cw;
  const std::string str = NumberText(static_cast<int32_t>(op.word), n);
  const char* text = str.c_str();
  const size_t len = str.size();
  if (len == 0) return;
  ImFont* font = Font(3, c.font);
  if (!font) return;
  const float S = c.k * ch * 1.9f;
  const ImVec2 b0 = M(float(x), float(op.y), anchor), b1 = M(float(x + n * cw), float(double(op.y) + ch), anchor);
  const float bw = b1.x - b0.x;
  if (!(bw > 0)) return;
  float m = 0;
  // The pitch comes from the widest digit at size S; dashes share that pitch.
  for (char d = '0'; d <= '9'; d++) {
    const char s[2] = {d, 0};
    m = std::max(m, font->CalcTextSizeA(S, 1e9f, 0, s).x);
  }
  if (!(m > 0)) return;
  const float L = float(len);
  // len can exceed n when the value has more digits; the size then shrinks until len widest digits
  // fit 1.02 times the box.
  const float S2 = m * L > 1.02f * bw ? 1.02f * bw / (m * L) * S : S;
  unsigned col = Rgb(Converted(op.colour), 255);
  if ((col & 0xFF) > 224 && ((col >> 8) & 0xFF) > 224) col = 0xFFE8F0ECu;
  // Each character is centred in a cell of pitch p, and the row of cells is centred in the box;
  // the baseline sits 1.5 K above the box bottom.
  const float p = std::min(S2 / S * m * 1.06f, bw / L);
  float cell = b0.x + (bw - L * p) / 2;
  const float top = b1.y - 1.5f * c.k - font->Ascent / font->FontSize * S2;
  for (size_t i = 0; i < len; i++, cell += p) {
    const char s[2] = {text[i], 0};
    const float w = font->CalcTextSizeA(S2, 1e9f, 0, s).x;
    OutlineText(c.list, font, S2, ImVec2(cell + 0.5f * (p - w), top), col, s, 1.0f);
  }
}

// The theme colour of a PS2 word's doubled red, green and blue (an ImGui colour's low
// 24 bits).
unsigned Theme(uint32_t c) {
  const unsigned v = Converted(c);
  const int r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF;
  // The first rule that matches wins: (200, 100, 150) takes this colour; (200, 100, 100) fails it
  // (110 < 100 is false) and becomes kAccent.
  if (g + 30 < r && g + 10 < b) return 0x8C4034u;
  if (g + 60 < r && b + 60 < r) return kAccent;
  return v & 0xFFFFFFu;
}

void DrawBar(const Ctx& c, uint32_t index, int anchor) {
  const GpuUiMenuOp& op = c.m->ops[index];
  // cut comes from CutBars: the new bottom of a shrunk window holding the bar. A bar starting at
  // or below it is skipped, and otherwise its height stops at it.
  const double cut = c.g->cut[index] == INT32_MAX ? 1e9 : double(c.g->cut[index]);
  if (!(op.y < cut)) return;
  double left = op.x, right = double(op.x) + op.w;
  // Wide bars are clamped to game x 16..496, and dropped if fewer than 8 pixels remain.
  if (op.w > 40) {
    left = std::max<double>(16, op.x);
    right = std::min<double>(double(op.x) + op.w, 496);
    if (right - left < 8) return;
  }
  const double height = std::min<double>(cut - op.y, op.h);
  const ImVec2 p0 = M(float(left), float(op.y), anchor), p1 = M(float(right), float(op.y + height), anchor);
  // A bar smaller than 2x2 draws as one K-sized square at its corner.
  if (op.w < 2 && op.h < 2) {
    c.list->AddRectFilled(p0, ImVec2(p0.x + c.k, p0.y + c.k), Converted(op.colour));
    return;
  }
  const unsigned t0 = Theme(op.colour), t1 = Theme(op.word);
  const bool gold = t0 == kAccent;
  const float a0 = float(std::min(255u, ((Converted(op.colour) >> 24) & 0xFF))) / 255.0f;
  const float a1 = float(std::min(255u, ((Converted(op.word) >> 24) & 0xFF))) / 255.0f;
  // A horizontal gradient: start at the left corners, end at the right. Gold bars fade from 0.35
  // to fully clear, others from 0.62 to 0.4, each capped by the op's own alpha.
  const unsigned start = Rgb(t0, unsigned(255 * std::min(gold ? 0.35f : 0.62f, a0)));
  const unsigned end = Rgb(t1, unsigned(255 * std::min(gold ? 0.0f : 0.4f, a1)));
  c.list->AddRectFilledMultiColor(p0, p1, start, end, end, start);
  // Bars under 8 high get only the gradient.
  if (op.h < 8) return;
  if (gold) {
    c.list->AddRect(p0, p1, Rgb(kAccent, 160), 0, 0, 1);
    c.list->AddRectFilled(p0, ImVec2(p0.x + 3 * c.k, p1.y), Rgb(kAccent, 255));
  } else {
    const float sheen = p0.y + 0.4f * (p1.y - p0.y);
    c.list->AddRectFilledMultiColor(p0, ImVec2(p1.x, sheen), Rgb(kWhite, 10), Rgb(kWhite, 3), Rgb(kWhite, 0),
                                    Rgb(kWhite, 0));
    c.list->AddLine(ImVec2(p0.x, p1.y - 0.5f), ImVec2(p1.x, p1.y - 0.5f), Rgb(start, 140), 1);
  }
}

void DrawLine(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  const ImVec2 p0 = M(float(op.x), float(op.y), anchor);
  const ImVec2 p1 = M(float(int64_t(op.x) + op.w), float(int64_t(op.y) + op.h), anchor);
  // The grey test reads the raw op colour, not the converted one: each neighbouring pair of
  // channels within 23.
  const int r = op.colour & 0xFF, g = (op.colour >> 8) & 0xFF, b = (op.colour >> 16) & 0xFF;
  const bool grey = std::abs(r - g) <= 23 && std::abs(g - b) <= 23;
  const float t = std::max(0.9f * c.k, 1.0f);
  // A flat grey line becomes a divider that fades in over its first and out over its last 10%; a
  // grey vertical becomes a solid strip; anything else is a plain line.
  if (grey && op.h == 0) {
    const float x0 = std::min(p0.x, p1.x), x1 = std::max(p0.x, p1.x), e = 0.1f * (x1 - x0);
    const unsigned solid = Rgb(kDivider, 127), clear = Rgb(kDivider, 0);
    c.list->AddRectFilledMultiColor(ImVec2(x0, p0.y), ImVec2(x0 + e, p0.y + t), clear, solid, solid, clear);
    c.list->AddRectFilled(ImVec2(x0 + e, p0.y), ImVec2(x1 - e, p0.y + t), solid);
    c.list->AddRectFilledMultiColor(ImVec2(x1 - e, p0.y), ImVec2(x1, p0.y + t), solid, clear, clear, solid);
    return;
  }
  if (grey && op.w == 0) {
    c.list->AddRectFilled(ImVec2(p0.x, std::min(p0.y, p1.y)), ImVec2(p0.x + t, std::max(p0.y, p1.y)),
                          Rgb(kDivider, 127));
    return;
  }
  c.list->AddLine(p0, p1, Converted(op.colour), 1.2f * c.k);
}

void DrawWindow(const Ctx& c, uint32_t index, int anchor) {
  const GpuUiMenuOp& op = c.m->ops[index];
  // A shrunk window's bottom and a widened title bar's right edge replace the op's own.
  const double height = c.g->bottom[index] ? double(c.g->bottom[index]) - op.y : double(op.h);
  double right = c.g->right[index] ? double(c.g->right[index]) : double(op.x) + op.w;
  right = std::min(right, 504.0);
  const double left = std::max<double>(op.x, 8);
  // Skipped when clamping took more than half its width or left 8 or fewer pixels. x 0, w 100
  // gives 8..100 and is drawn; x 498, w 100 gives 498..504 and is skipped.
  if (!(std::min<double>(op.w, right - op.x) * 0.5 <= right - left && right > left + 8)) return;
  const ImVec2 p0 = M(float(left), float(op.y), anchor), p1 = M(float(right), float(op.y + height), anchor);
  // word 0 is the unstyled window the geometry pass ignores; it gets only a faint accent outline.
  if (op.word == 0) {
    c.list->AddRect(p0, p1, Rgb(kAccent, 71), 0, 0, 1);
    return;
  }
  const unsigned conv = Converted(op.colour);
  const unsigned fill = Rgb(conv, unsigned(float(conv >> 24) * 0.1f));
  // The fill keeps 10% of the converted alpha; the corners that keep brackets come from
  // BracketCorners.
  Panel(c.list, p0, p1, c.k, 1.0f, false, fill, c.g->corners[index]);
  c.list->AddLine(ImVec2(p0.x + 3 * c.k, p0.y + c.k), ImVec2(p1.x - 3 * c.k, p0.y + c.k), Rgb(kAccent, 127),
                  1.2f * c.k);
}

void DrawLabel(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  const std::string_view raw = MenuOpText(*c.m, op);
  if (raw.empty() || !Charge(c, raw.size())) return;
  ImFont* font = Font(2, c.font);
  if (!font) return;
  const float size = 28 * c.k;
  struct Seg {
    std::string text;
    float gap, width;
  };
  std::vector<Seg> segs(1, Seg{"", 0, 0});
  std::string cur;
  for (size_t i = 0; i < raw.size(); i++) {
    // 0x03 and the byte after it start a new segment spaced by that byte times Kx: "AB\x03\x0ACD"
    // gives "AB" and then "CD" 10 Kx to its right. A 0x03 as the last byte stays text.
    if (raw[i] == 0x03 && i + 1 < raw.size()) {
      segs.back().text = cur;
      cur.clear();
      segs.push_back(Seg{"", float(static_cast<unsigned char>(raw[i + 1])) * c.kx, 0});
      i++;
      continue;
    }
    cur += raw[i];
  }
  segs.back().text = cur;
  float total = 0;
  for (Seg& s : segs) {
    s.text = Decode(s.text.data(), s.text.size());
    // The last argument false only measures; the widths give the total that right alignment needs.
    s.width = SmallCaps(c.list, font, size, ImVec2(0, 0), 0, s.text.c_str(), 1.0f, false);
    total += s.gap + s.width;
  }
  const ImVec2 base = M(float(op.x), float(double(op.y) + 13.5), anchor);
  // A nonzero op.c right-aligns the label so it ends at x; the baseline sits 13.5 game pixels
  // below y.
  float x = op.c != 0 ? base.x - total : base.x;
  const float top = base.y - font->Ascent / font->FontSize * size;
  for (const Seg& s : segs) {
    x += s.gap;
    SmallCaps(c.list, font, size, ImVec2(x, top), 0xFFE0E0C8u, s.text.c_str(), 1.0f, true);
    x += s.width;
  }
}

void DrawDot(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  const ImVec2 ctr = M(float(op.x), float(op.y), anchor);
  // Outer disc in op.word's colour at radius w*K, inner disc in op.colour at 40% of that radius.
  c.list->AddCircleFilled(ctr, op.w * c.k, Converted(op.word), 32);
  c.list->AddCircleFilled(ctr, 0.4f * op.w * c.k, Converted(op.colour), 24);
}

void DrawFramedBox(const Ctx& c, const GpuUiMenuOp& op, int anchor) {
  // The frame sits one game pixel outside the op, and the brackets a further 2 K outside the
  // frame.
  const ImVec2 p0 = M(float(int64_t(op.x) - 1), float(int64_t(op.y) - 1), anchor);
  const ImVec2 p1 = M(float(int64_t(op.x) + op.w + 1), float(int64_t(op.y) + op.h + 1), anchor);
  c.list->AddRect(p0, p1, Rgb(kDivider, 216), 0, 0, c.k);
  const float k2 = 2 * c.k;
  qvnmenu::DrawBrackets(c.list, ImVec2(p0.x - k2, p0.y - k2), ImVec2(p1.x + k2, p1.y + k2), Rgb(kAccent, 204),
                        6 * c.k, 1.2f * c.k);
}

}  // namespace

// Runs DrawText with no list and an icon callback whose context has no list, so nothing is drawn,
// and the same fit is used, so the wraps counted match the wraps drawn. Nothing is charged here;
// the geometry pass keeps its own budget.
int64_t TextLines(const Ctx& c, const GpuUiMenuOp& op) {
  const std::string_view raw = MenuOpText(*c.m, op);
  if (raw.empty()) return 1;
  // Laid out at the origin: the lines do not depend on where the text stands.
  const ImVec2 origin(0, 0);
  const TextFit fit = FitTextOp(c, op, raw, origin);
  Ctx cc = c;
  cc.list = nullptr;
  cc.font = fit.font;
  return DrawText(nullptr, fit.font, raw.data(), int(raw.size()), origin, fit.size, 24 * c.k, 1.0f, c.kx / c.k,
                  [&cc, &op](int i, ImVec2 p, float s) { return DrawIcon(cc, op, i, p, s); }, fit.right);
}

bool DrawOp(const Ctx& c, uint32_t index) {
  const GpuUiMenuOp& op = c.m->ops[index];
  // Anchors come from the last BuildGeometry into the geometry c points at, which must describe
  // this same list.
  const int anchor = c.g->anchor[index];
  switch (op.kind) {
    case MenuText: DrawTextOp(c, index, anchor); return true;
    case MenuNumber: DrawNumber(c, op, anchor); return true;
    case MenuSprite: SpriteDraw(c, op, anchor); return true;
    case MenuBar: DrawBar(c, index, anchor); return true;
    case MenuLine: DrawLine(c, op, anchor); return true;
    case MenuWindow: DrawWindow(c, index, anchor); return true;
    case MenuLabel: DrawLabel(c, op, anchor); return true;
    case MenuDot: DrawDot(c, op, anchor); return true;
    case MenuPause: PauseDraw(c, op); return true;
    case MenuCursorRow:
      RowState(c.list, M(float(op.x), float(op.y), anchor),
               M(float(int64_t(op.x) + op.w), float(int64_t(op.y) + op.h), anchor), c.k, 1.0f, true, false, false,
               0xFFFFD676u);
      return true;
    case MenuTitle: TitleDraw(c, op); return true;
    case MenuFramedBox: DrawFramedBox(c, op, anchor); return true;
    default: return false;
  }
}

}  // namespace qvnui::menu

namespace qvnui {
namespace {

// Rebuilt by every MenuDraw and read afterwards by MenuPauseDraw.
menu::Geometry g_geo;
// The pause panel MenuDraw held back for MenuPauseDraw, if any.
bool g_pause_pending = false;
// A copy including its draw clip; its anchor is still looked up in g_geo when it is drawn.
menu::Item g_pause_item;

// text_budget is left null: MenuDraw points it at its own budget, and MenuPauseDraw leaves it
// null, so the pause panel's texts are not charged.
menu::Ctx PassCtx(ImDrawList* list, ImFont* font, const GpuUiMenu* m) {
  menu::Ctx c;
  c.list = list;
  c.font = font;
  c.m = m;
  c.g = &g_geo;
  c.k = LayoutK();
  c.kx = LayoutKx();
  c.t = AnimNow();
  c.log = qvncfg::GetBool("debug.ui_log");
  return c;
}

void DrawItem(const menu::Ctx& c, const menu::Item& it) {
  const menu::Clip& cl = it.draw_clip;
  // Only a clip with x1 > x0 is pushed, mapped by the op's anchor and intersected with the clip
  // already in force.
  const bool clipped = cl.x1 > cl.x0;
  if (clipped) {
    const int a = c.g->anchor[it.index];
    c.list->PushClipRect(Map(cl.x0, cl.y0, a), Map(cl.x1, cl.y1, a), true);
  }
  menu::DrawOp(c, it.index);
  if (clipped) c.list->PopClipRect();
}

}  // namespace

void MenuDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h) {
  // Cleared first so an early return cannot leave an earlier frame's pause panel pending.
  g_pause_pending = false;
  const GpuUiMenu* m = MenuSnapshot();
  // Without a picture height K is 0: number pitches and tab stops would divide by zero.
  if (!list || !m || !(w > 0) || !(h > 0)) return;
  menu::Geometry& g = g_geo;
  LayoutBegin(x, y, w, h);
  menu::Ctx c = PassCtx(list, font, m);
  // The drawing budget; BuildGeometry keeps a separate one of the same size for its line counts
  // and search.
  size_t budget = menu::kTextBudget;
  c.text_budget = &budget;
  menu::BuildGeometry(*m, &g, &c);
  const LayoutRect area = LayoutArea();
  list->PushClipRect(area.min, area.max, true);
  // Items arrive in z order. The pause panel is held back for MenuPauseDraw; KeepOneScreenEach
  // leaves at most one of them drawn.
  for (const menu::Item& it : g.items) {
    if (!it.drawn) continue;
    if (m->ops[it.index].kind == MenuPause) {
      g_pause_pending = true;
      g_pause_item = it;
      continue;
    }
    DrawItem(c, it);
  }
  if (g.hint) menu::SettingsHint(list, font, 1.0f, g.hint_left, g.hint_right, g.hint_y);
  list->PopClipRect();
  // The geometry pass only flags its overflow, so it is logged here through Charge's flag. The
  // flag is re-armed only after a pass in which neither budget overflowed.
  if (g.text_budget_spent && !menu::g_budget_logged) {
    menu::g_budget_logged = true;
    std::fputs("[ui] menu list: text budget spent, remaining texts skipped\n", stderr);
  }
  if (budget > 0 && !g.text_budget_spent) menu::g_budget_logged = false;
}

void MenuPauseDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h) {
  // Draws only after a MenuDraw that held a panel back, and at most once, since the flag is
  // cleared; it needs that MenuDraw's g_geo for the anchors.
  if (!g_pause_pending) return;
  g_pause_pending = false;
  const GpuUiMenu* m = MenuSnapshot();
  if (!list || !m || !(w > 0) || !(h > 0)) return;
  LayoutBegin(x, y, w, h);
  const LayoutRect area = LayoutArea();
  list->PushClipRect(area.min, area.max, true);
  DrawItem(PassCtx(list, font, m), g_pause_item);
  list->PopClipRect();
}

}  // namespace qvnui
