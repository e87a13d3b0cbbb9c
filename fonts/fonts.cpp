#include "fonts/fonts.h"

#include <algorithm>
#include <cmath>

namespace qvnfont {

const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x2193, 0x25B2, 0x25CF, 0};

int Round(float v) { return static_cast<int>(std::lround(v)); }

int UiPx(float d, float height) {
  return Round(std::min(96.0f, std::max(24.0f, d * height / 448.0f * 20.0f)));
}

int BodyPx(float sd) { return Round(27.0f * sd); }
int HeadPx(float sd) { return Round(44.0f * sd); }
int SmallPx(float sd) { return Round(20.0f * sd); }

namespace {

ImFont* Add(ImFontAtlas* atlas, const Blob& blob, int px) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // embedded, never freed
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  // ImGui takes a mutable pointer but never writes font data it does not own.
  return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(blob.data),
                                     static_cast<int>(*blob.size), static_cast<float>(std::max(px, 1)),
                                     &cfg, kRanges);
}

}  // namespace

bool Build(ImFontAtlas* atlas, float sd, int ui_px, Set* out) {
  atlas->Clear();
  Set set;
  set.body = Add(atlas, kFontBody, BodyPx(sd));
  set.head = Add(atlas, kFontHead, HeadPx(sd));
  set.small = Add(atlas, kFontHead, SmallPx(sd));
  set.ui[0] = Add(atlas, kGameBody, ui_px);
  set.ui[1] = Add(atlas, kGameBold, ui_px);
  set.ui[2] = Add(atlas, kGameLabel, ui_px);
  set.ui[3] = Add(atlas, kGameNumber, ui_px);
  if (!atlas->Build()) {
    atlas->Clear();
    *out = Set();
    return false;
  }
  *out = set;
  return true;
}

}  // namespace qvnfont
