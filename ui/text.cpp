#include "ui/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cfg/cfg.h"
#include "ui/alpha.h"
#include "ui/prompts.h"

namespace qvnui {
namespace {

constexpr const char* kXbox[4] = {"A", "B", "X", "Y"};
constexpr const char* kNin[4] = {"B", "A", "Y", "X"};
constexpr unsigned kXc[4] = {0xFF54C46E, 0xFF404CE8, 0xFFE88C40, 0xFF32C4F4};
constexpr unsigned kc[4] = {0xFFE8B27C, 0xFF6E60E8, 0xFFCE8CD6, 0xFFA8CC50};
constexpr const char* kShoulder[6] = {"LB", "RB", "L1", "R1", "L", "R"};

// Glyph family from gamepad.layout (0 Xbox-style, 1 PlayStation, 2 Nintendo), derived
// again only when the setting's text changes.
int Layout() {
  static std::string last;
  static int family = 0;
  static bool known = false;
  const char* v = qvncfg::CStr("gamepad.layout");
  if (!v) v = "";
  if (!known || last != v) {
    known = true;
    last = v;
    family = last == "playstation" ? 1 : last == "nintendo" ? 2 : 0;
  }
  return family;
}

ImVec2 Measure(ImFont* font, float size, const char* b, const char* e) {
  if (!font || b == e) return ImVec2(0, 0);
  return font->CalcTextSizeA(size, 1e9f, 0.0f, b, e);
}

void Text(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* b, const char* e) {
  if (font) list->AddText(font, size, pos, colour, b, e);
}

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
  if (PromptDraw(list, b, c, 2.3f * r, dim ? 0.4f : 1.0f)) return;
  const unsigned A = dim ? 110u : 255u;
  list->AddCircleFilled(c, r, dim ? 0xAA1E0C0Cu : 0xE61E0C0Cu, 24);
  const int family = Layout();
  if (family != 1) {
    const unsigned rgb = family == 0 ? kXc[b] : 0xF4ECECu;
    list->AddCircle(c, r - 0.5f, WithAlpha(rgb, A / 2), 24, std::max(0.1f * r, 1.0f));
    const char* letter = family == 0 ? kXbox[b] : kNin[b];
    const float size = 1.35f * r;
    const ImVec2 ts = Measure(font, size, letter, letter + 1);
    Text(list, font, size, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), WithAlpha(rgb, A), letter, letter + 1);
    return;
  }
  const float t = std::max(0.16f * r, 1.0f);
  const float s = 0.48f * r;
  list->AddCircle(c, r - 0.5f * t, WithAlpha(kc[b], A / 3), 24, 0.6f * t);
  const unsigned col = WithAlpha(kc[b], A);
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
  if (!label) label = "";
  const float ls = 0.78f * h;
  const char* end = label + std::strlen(label);
  const ImVec2 lw = Measure(font, ls, label, end);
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
  if (PromptDraw(list, 4 + side, ImVec2(x + 0.38f * s, y), s, 1.0f)) return 0.76f * s;
  return KeyTag(list, font, x, y, h, kShoulder[side + 2 * Layout()], 1.0f);
}

float RichText(ImDrawList* list, ImFont* font, float size, float x, float y, unsigned colour, const char* text,
               float alpha) {
  if (!text) return 0.0f;
  float w = 0.0f;
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    int button = 0;
    const size_t at = NextButton(text, pos, &len, &button);
    if (at > pos) {
      OutlineRun(list, font, size, ImVec2(x + w, y), colour, text + pos, text + at, alpha);
      w += Measure(font, size, text + pos, text + at).x;
    }
    if (len == 0) return w;
    const float r = 0.42f * size;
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
    const bool full = p == text || after_space || !letter;
    const float s = full ? size : 0.78f * size;
    const float w = Measure(font, s, ch, ch + n).x;
    if (draw && ch[0] != ' ')
      OutlineRun(list, font, s, ImVec2(pen, pos.y + (size - s) * 0.82f), colour, ch, ch + n, alpha);
    pen += w + 0.02f * size;
    after_space = ch[0] == ' ';
    p += n;
  }
  return pen - pos.x;
}

float CapCentreY(ImFont* font, float size, float y) {
  if (font && font->FontSize > 0.0f) {
    if (const ImFontGlyph* g = font->FindGlyphNoFallback('H'))
      return y - 0.5f * (g->Y0 + g->Y1) * size / font->FontSize;
  }
  return y - 0.5f * size;
}

}  // namespace qvnui
