#include "fonts/fonts.h"

#include <algorithm>
#include <cmath>

namespace qvnfont {

// Latin-1, general punctuation, the trade mark, arrows, the minus sign, geometric shapes.
const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2122, 0x2122, 0x2190, 0x2193,
                           0x2212, 0x2212, 0x25B2, 0x25CF, 0};

int Round(float v) { return static_cast<int>(std::lround(v)); }

int UiPx(float d, float height) {
  return Round(std::min(96.0f, std::max(24.0f, d * height / 448.0f * 20.0f)));
}

int BodyPx(float sd) { return Round(27.0f * sd); }
int HeadPx(float sd) { return Round(44.0f * sd); }
int SmallPx(float sd) { return Round(20.0f * sd); }

namespace {

// The faces carry no white up-pointing triangle (the PlayStation north key's label), so
// every font gets one drawn into the atlas: an outline standing on the baseline.
constexpr ImWchar kTriangle = 0x25B3;

struct Drawn {
  ImFont* font;
  int rect;
  int px;
};

int TriangleSide(int px) { return std::max(4, Round(0.62f * static_cast<float>(px))); }

ImFont* Add(ImFontAtlas* atlas, const Blob& blob, int px, Drawn* drawn) {
  px = std::max(px, 1);
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // embedded, never freed
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  // ImGui takes a mutable pointer but never writes font data it does not own.
  ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(blob.data), static_cast<int>(*blob.size),
                                             static_cast<float>(px), &cfg, kRanges);
  const int side = TriangleSide(px);
  *drawn = {font, font ? atlas->AddCustomRectFontGlyph(font, kTriangle, side, side, side + 0.16f * px) : -1, px};
  return font;
}

// Coverage of the triangle outline in the atlas rectangle (4 x 4 samples a pixel), and the
// glyph moved down to stand on the font's baseline (the bottom of its "H").
void DrawTriangle(ImFontAtlas* atlas, const Drawn& d) {
  if (!d.font || d.rect < 0 || !atlas->TexPixelsAlpha8) return;
  const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(d.rect);
  if (!r || !r->IsPacked()) return;
  const float s = static_cast<float>(r->Width);
  const float pad = 0.5f, t = std::max(1.0f, 0.08f * static_cast<float>(d.px));
  const ImVec2 v[3] = {ImVec2(0.5f * s, pad), ImVec2(s - pad, s - pad), ImVec2(pad, s - pad)};
  // Inward unit normals and offsets of the three edges.
  float nx[3], ny[3], c[3];
  for (int i = 0; i < 3; ++i) {
    const ImVec2 a = v[i], b = v[(i + 1) % 3];
    const float ex = b.x - a.x, ey = b.y - a.y, len = std::sqrt(ex * ex + ey * ey);
    nx[i] = -ey / len;
    ny[i] = ex / len;
    c[i] = -(nx[i] * a.x + ny[i] * a.y);
  }
  for (int y = 0; y < r->Height; ++y)
    for (int x = 0; x < r->Width; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const float px = static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / 4;
          const float py = static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / 4;
          float inside = 1e9f;
          for (int i = 0; i < 3; ++i) inside = std::min(inside, nx[i] * px + ny[i] * py + c[i]);
          if (inside >= 0 && inside < t) hits++;
        }
      atlas->TexPixelsAlpha8[(r->Y + y) * atlas->TexWidth + r->X + x] = static_cast<unsigned char>(hits * 255 / 16);
    }
  ImFontGlyph* g = const_cast<ImFontGlyph*>(d.font->FindGlyphNoFallback(kTriangle));
  const ImFontGlyph* h = d.font->FindGlyphNoFallback('H');
  if (g && h) {
    g->Y0 = h->Y1 - s;
    g->Y1 = h->Y1;
    g->X0 = 0.08f * static_cast<float>(d.px);
    g->X1 = g->X0 + s;
  }
}

}  // namespace

bool Build(ImFontAtlas* atlas, float sd, int ui_px, Set* out) {
  atlas->Clear();
  Set set;
  Drawn drawn[7];
  set.body = Add(atlas, kFontBody, BodyPx(sd), &drawn[0]);
  set.head = Add(atlas, kFontHead, HeadPx(sd), &drawn[1]);
  set.small = Add(atlas, kFontHead, SmallPx(sd), &drawn[2]);
  set.ui[0] = Add(atlas, kGameBody, ui_px, &drawn[3]);
  set.ui[1] = Add(atlas, kGameBold, ui_px, &drawn[4]);
  set.ui[2] = Add(atlas, kGameLabel, ui_px, &drawn[5]);
  set.ui[3] = Add(atlas, kGameNumber, ui_px, &drawn[6]);
  if (!atlas->Build()) {
    atlas->Clear();
    *out = Set();
    return false;
  }
  for (const Drawn& d : drawn) DrawTriangle(atlas, d);
  *out = set;
  return true;
}

}  // namespace qvnfont
