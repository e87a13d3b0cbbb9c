/*
 * Draws the UI's text primitives with ImGui: outlined runs, small capitals, inline face-button
 * glyphs, key labels and shoulder glyphs, plus width measuring and fitting. RichText and
 * RichTextWidth both walk the same split from NextButton and must advance by the same amounts, or
 * laid-out widths drift from what is drawn. Every drawn run goes through OutlineRun, so shadow,
 * outline and fill share one look. FitText shrinks first and then hands off to CutToFit, whose
 * binary search needs widths that grow with the prefix.
 */
#include "ui/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ui/alpha.h"
#include "ui/prompts.h"

namespace qvnui {
namespace {

// Ring and letter colours per button for pad families other than PlayStation and Nintendo.
constexpr unsigned kXc[4] = {0xFF54C46E, 0xFF404CE8, 0xFFE88C40, 0xFF32C4F4};
// Symbol colours per button for the PlayStation family, indexed by the masked button number.
constexpr unsigned kc[4] = {0xFFE8B27C, 0xFF6E60E8, 0xFFCE8CD6, 0xFFA8CC50};
// Compared with PromptFamily(); any other value draws the lettered disc coloured from kXc.
constexpr int kPlayStation = 1, kNintendo = 2, kKeyboard = 3;

ImVec2 Measure(ImFont* font, float size, const char* b, const char* e) {
  // Returns zero for a null font or an empty run, so callers can add the result unconditionally.
  if (!font || b == e) return ImVec2(0, 0);
  // The huge max width and zero wrap width keep the run on one line.
  return font->CalcTextSizeA(size, 1e9f, 0.0f, b, e);
}

void Text(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* b, const char* e) {
  if (font) list->AddText(font, size, pos, colour, b, e);
}

// Layers are drawn back to front: shadow, outline, then fill, so the fill covers the outline. At
// size 20 the outline radius is 1 and the shadow offset 1.4.
void OutlineRun(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* b,
                const char* e, float alpha) {
  const float o = std::max(0.045f * size, 1.0f);
  const float d = std::max(0.07f * size, 1.0f);
  Text(list, font, size, ImVec2(pos.x + d, pos.y + d), WithAlpha(0x060000u, AlphaByte(170.0f, alpha)), b, e);
  // The eight outline directions, at angles i x 0.785398 from 0.
  static const struct Dirs {
    float c[8], s[8];
    Dirs() {
      for (int i = 0; i < 8; ++i) {
        c[i] = std::cos(static_cast<float>(i) * 0.785398f);
        s[i] = std::sin(static_cast<float>(i) * 0.785398f);
      }
    }
  } kDir;
  const unsigned outline = WithAlpha(0x100604u, AlphaByte(240.0f, alpha));
  for (int i = 0; i < 8; ++i)
    Text(list, font, size, ImVec2(pos.x + o * kDir.c[i], pos.y + o * kDir.s[i]), outline, b, e);
  Text(list, font, size, pos, Fade(colour, alpha), b, e);
}

// The next button symbol at or after pos: its position, length (2 or 3) and button; the
// position of the terminating NUL and length 0 when there is none.
size_t NextButton(const char* text, size_t pos, size_t* len, int* button) {
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  size_t i = pos;
  for (; t[i]; ++i) {
    // Each trailing-byte compare fails on a NUL before the next byte is read, so the scan never
    // passes the terminator.
    if (t[i] == 0xC3 && t[i + 1] == 0x97) {
      *len = 2;
      *button = 0;
      return i;
    }
    if (t[i] != 0xE2) continue;
    if (t[i + 1] == 0x97 && t[i + 2] == 0x8B) {
      *len = 3;
      *button = 1;
      return i;
    }
    if (t[i + 1] == 0x96 && (t[i + 2] == 0xA1 || t[i + 2] == 0xB3)) {
      *len = 3;
      *button = t[i + 2] == 0xA1 ? 2 : 3;
      return i;
    }
  }
  *len = 0;
  return i;
}

}  // namespace

// The lead byte gives the length, e.g. C3 A9 gives 2. A stray continuation byte or a short
// sequence gives 1; a NUL fails the continuation test, so a sequence cut at the terminator also
// gives 1.
size_t Utf8Len(const char* p) {
  const auto c = static_cast<unsigned char>(*p);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
  return n;
}

void Glyph(ImDrawList* list, ImFont* font, float x, float y, float r, int button, bool dim) {
  const int b = button & 3;
  const ImVec2 c(x, y);
  // A prompt icon, when drawn, replaces every vector fallback below.
  if (PromptDraw(list, b, c, 2.3f * r, dim ? 0.4f : 1.0f)) return;
  const int family = PromptFamily();
  const char* label = PromptLabel(b);
  if (family == kKeyboard) {
    // The key as a key label 1.8 r high, centred on the glyph's place.
    const float h = 1.8f * r;
    const char* end = label + std::strlen(label);
    // Same width formula as KeyTag, so subtracting half of it centres the tag on c.x.
    const float w = 0.7f * h + Measure(font, 0.78f * h, label, end).x;
    KeyTag(list, font, c.x - 0.5f * w, c.y, h, label, dim ? 110.0f / 255.0f : 1.0f);
    return;
  }
  // The dimmed alpha 110 matches the keyboard branch's 110/255 factor.
  const unsigned A = dim ? 110u : 255u;
  list->AddCircleFilled(c, r, dim ? 0xAA1E0C0Cu : 0xE61E0C0Cu, 24);
  if (family != kPlayStation) {
    const unsigned rgb = family == kNintendo ? 0xF4ECECu : kXc[b];
    // Nintendo uses one colour for every button; other pads take kXc[b]. The ring is at half
    // alpha.
    list->AddCircle(c, r - 0.5f, WithAlpha(rgb, A / 2), 24, std::max(0.1f * r, 1.0f));
    const float size = 1.35f * r;
    const char* end = label + std::strlen(label);
    const ImVec2 ts = Measure(font, size, label, end);
    Text(list, font, size, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), WithAlpha(rgb, A), label, end);
    return;
  }
  // Stroke width and half-extent of the symbol, e.g. r = 10 gives t = 1.6 and s = 4.8.
  const float t = std::max(0.16f * r, 1.0f);
  const float s = 0.48f * r;
  list->AddCircle(c, r - 0.5f * t, WithAlpha(kc[b], A / 3), 24, 0.6f * t);
  const unsigned col = WithAlpha(kc[b], A);
  // Button 0 draws a cross, 1 a circle, 2 a square, 3 a triangle.
  switch (b) {
    case 0:
      list->AddLine(ImVec2(c.x - s, c.y - s), ImVec2(c.x + s, c.y + s), col, t);
      list->AddLine(ImVec2(c.x - s, c.y + s), ImVec2(c.x + s, c.y - s), col, t);
      break;
    case 1: list->AddCircle(c, 1.05f * s, col, 20, t); break;
    case 2: list->AddRect(ImVec2(c.x - 0.9f * s, c.y - 0.9f * s), ImVec2(c.x + 0.9f * s, c.y + 0.9f * s), col, 0.0f, 0, t); break;
    default:
      list->AddTriangle(ImVec2(c.x, c.y - 1.05f * s), ImVec2(c.x + 1.05f * s, c.y + 0.75f * s),
                        ImVec2(c.x - 1.05f * s, c.y + 0.75f * s), col, t);
      break;
  }
}

float KeyTag(ImDrawList* list, ImFont* font, float x, float y, float h, const char* label, float alpha) {
  // A null label is drawn as an empty tag 0.7h wide.
  if (!label) label = "";
  const float ls = 0.78f * h;
  const char* end = label + std::strlen(label);
  const ImVec2 lw = Measure(font, ls, label, end);
  // The 0.7h adds 0.35h of padding on each side. With h = 20 and a label 30 wide, w = 44 and the
  // text starts at x + 7.
  const float w = 0.7f * h + lw.x;
  const ImVec2 p0(x, y - 0.5f * h), p1(x + w, y + 0.5f * h);
  list->AddRectFilled(p0, p1, WithAlpha(0x1E0C0Cu, AlphaByte(230.0f, alpha)), 0.25f * h);
  list->AddRect(p0, p1, WithAlpha(0xEBB496u, AlphaByte(160.0f, alpha)), 0.25f * h, 0, 1.0f);
  Text(list, font, ls, ImVec2(x + (w - lw.x) * 0.5f, y - lw.y * 0.5f), WithAlpha(0xFCEEE8u, AlphaByte(255.0f, alpha)),
       label, end);
  return w;
}

float ShoulderGlyph(ImDrawList* list, ImFont* font, float x, float y, float h, int side) {
  side &= 1;
  const float s = 1.45f * h;
  // The icon is centred 0.38s right of x, so its reported width is 0.76s. For h = 20 that gives
  // 22.04.
  if (PromptDraw(list, 4 + side, ImVec2(x + 0.38f * s, y), s, 1.0f)) return 0.76f * s;
  return KeyTag(list, font, x, y, h, PromptLabel(4 + side), 1.0f);
}

float RichText(ImDrawList* list, ImFont* font, float size, float x, float y, unsigned colour, const char* text,
               float alpha) {
  if (!text) return 0.0f;
  float w = 0.0f;
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    int button = 0;
    // Each pass handles one plain run, then one glyph; NextButton returning length 0 ends the
    // text.
    const size_t at = NextButton(text, pos, &len, &button);
    if (at > pos) {
      OutlineRun(list, font, size, ImVec2(x + w, y), colour, text + pos, text + at, alpha);
      w += Measure(font, size, text + pos, text + at).x;
    }
    if (len == 0) return w;
    const float r = 0.42f * size;
    // The glyph sits 0.08 size past the run, with its centre 0.55 size below the top. It is dimmed
    // below half alpha.
    Glyph(list, font, x + w + r + 0.08f * size, y + 0.55f * size, r, button, alpha < 0.5f);
    w += size;  // 2r + 0.16 size
    pos = at + len;
  }
}

float RichTextWidth(ImFont* font, float size, const char* text) {
  if (!text) return 0.0f;
  float w = 0.0f;
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    int button = 0;
    const size_t at = NextButton(text, pos, &len, &button);
    if (at > pos) w += Measure(font, size, text + pos, text + at).x;
    if (len == 0) return w;
    // Must match RichText's glyph advance.
    w += size;
    pos = at + len;
  }
}

void OutlineText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
                 float alpha) {
  if (!text) return;
  OutlineRun(list, font, size, pos, colour, text, text + std::strlen(text), alpha);
}

void HaloText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
              float alpha) {
  OutlineText(list, font, size, pos, colour, text, alpha);
}

float SmallCaps(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
                float alpha, bool draw) {
  if (!text) return 0.0f;
  float pen = pos.x;
  bool after_space = false;
  for (const char* p = text; *p;) {
    char ch[4];
    const size_t n = Utf8Len(p);
    std::memcpy(ch, p, n);
    const bool lower = ch[0] >= 'a' && ch[0] <= 'z';
    const bool letter = lower || (ch[0] >= 'A' && ch[0] <= 'Z');
    if (lower) ch[0] = static_cast<char>(ch[0] - 'a' + 'A');
    // Capitals stay full size at the start, after a space and for non-letters. Other letters
    // become 0.78-size capitals lowered by (size - s) * 0.82, e.g. 3.608 at size 20.
    const bool full = p == text || after_space || !letter;
    const float s = full ? size : 0.78f * size;
    const float w = Measure(font, s, ch, ch + n).x;
    // Spaces are measured and advance the pen but are never drawn.
    if (draw && ch[0] != ' ')
      OutlineRun(list, font, s, ImVec2(pen, pos.y + (size - s) * 0.82f), colour, ch, ch + n, alpha);
    pen += w + 0.02f * size;
    after_space = ch[0] == ' ';
    p += n;
  }
  return pen - pos.x;
}

float PlainWidth(ImFont* font, float size, const char* text) {
  return text ? Measure(font, size, text, text + std::strlen(text)).x : 0.0f;
}

void CutToFit(ImFont* font, float size, float room, std::string* text, TextMeasure measure) {
  // Written as !(w > room) so a text that already fits keeps its bytes untouched.
  if (!(measure(font, size, text->c_str()) > room)) return;
  static constexpr char kEllipsis[] = "\xE2\x80\xA6";
  // The longest prefix (whole characters, trailing spaces dropped) that ends within room
  // with the ellipsis after it; widths grow with the prefix, so a binary search finds it.
  std::string& t = *text;
  std::string trial;
  auto fits = [&](size_t n) {
    size_t end = n;
    while (end > 0 && t[end - 1] == ' ') --end;
    trial.assign(t, 0, end);
    trial += kEllipsis;
    return measure(font, size, trial.c_str()) <= room;
  };
  std::vector<size_t> cuts;  // character starts after the first character
  for (size_t i = 0; i < t.size(); i += Utf8Len(t.c_str() + i))
    if (i > 0) cuts.push_back(i);
  // After the loop, lo counts the cut points whose prefix fits. For "Hello", if "Hel…" fits but
  // "Hell…" does not, lo = 3 and the cut is at 3.
  size_t lo = 0, hi = cuts.size();  // cuts[0..lo) fit; search [lo, hi)
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (fits(cuts[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  // Not even one character fits with the ellipsis: keep the ellipsis alone if it fits, else empty.
  if (lo == 0) {
    t = fits(0) ? kEllipsis : "";
    return;
  }
  // Rebuilds trial, which may still hold the last failing probe.
  fits(cuts[lo - 1]);
  t = trial;
}

float FitText(ImFont* font, float size, float room, std::string* text, TextMeasure measure) {
  const float w = measure(font, size, text->c_str());
  if (!(w > room)) return size;
  // The ratio is floored at kFitFloor, and room of 0 or less uses the floor. At size 20, room 150
  // and width 200 give 15; width 400 gives 12 and then a cut.
  const float fitted = size * std::max(kFitFloor, room > 0 ? room / w : 0.0f);
  // Widths need not scale exactly with size, so CutToFit re-measures at the new size and returns
  // early if it fits.
  CutToFit(font, fitted, room, text, measure);
  return fitted;
}

void ValidUtf8(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    const size_t n = Utf8Len(in.c_str() + i);
    // Only a lone byte of 0x80 or more is broken, e.g. "\xC3A" becomes "?A". ASCII passes through.
    if (n == 1 && static_cast<unsigned char>(in[i]) >= 0x80)
      *out += '?';
    else
      out->append(in, i, n);
    i += n;
  }
}

float CapCentreY(ImFont* font, float size, float y) {
  if (font && font->FontSize > 0.0f) {
    if (const ImFontGlyph* g = font->FindGlyphNoFallback('H'))
      return y - 0.5f * (g->Y0 + g->Y1) * size / font->FontSize;
  }
  // With no font or no H glyph, it falls back to half the size.
  return y - 0.5f * size;
}

}  // namespace qvnui
