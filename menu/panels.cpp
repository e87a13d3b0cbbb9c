// The overlay's full-screen backdrop, its framed panels and their corner brackets.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "menu/host.h"

namespace qvnmenu {

namespace {

// Packed colour from a 24-bit 0xBBGGRR value and an alpha that is truncated to 0..255.
ImU32 Col(uint32_t bgr, float alpha) {
  int a = static_cast<int>(alpha);
  a = a < 0 ? 0 : a > 255 ? 255 : a;
  return (static_cast<uint32_t>(a) << 24) | (bgr & 0xFFFFFF);
}

// The image BackdropLayer draws from, and what it was made for.
struct BackdropImage {
  uint64_t id = 0;  // 0: none yet
  ImVec2 size, fb;
  float s = 0;
  bool panel = false;
  LayerPanel p;
  const ImDrawListSharedData* shared = nullptr;  // the ImGui context's
};
BackdropImage g_backdrop;

}  // namespace

void BackdropResetForTest() { g_backdrop = BackdropImage(); }

void Backdrop(ImDrawList* list, ImVec2 size, float s, float a) {
  const float W = size.x, H = size.y;
  list->AddRectFilled(ImVec2(0, 0), size, Col(0x160504, 120 * a));
  const ImU32 top = Col(0x5A1E1E, 60 * a), bottom = Col(0x0A0000, 90 * a);
  list->AddRectFilledMultiColor(ImVec2(0, 0), size, top, top, bottom, bottom);
  const float g = std::round(48 * s);
  if (g > 0) {
    const ImU32 grid = Col(0xDC826E, 22 * a);
    for (float x = std::fmod(W / 2, g); x < W; x += g) list->AddLine(ImVec2(x, 0), ImVec2(x, H), grid, 1);
    for (float y = std::fmod(H / 2, g); y < H; y += g) list->AddLine(ImVec2(0, y), ImVec2(W, y), grid, 1);
  }
  const ImU32 scan = Col(0x000000, 28 * a);
  for (float y = 0; y < H; y += 4) list->AddLine(ImVec2(0, y), ImVec2(W, y), scan, 1);
}

void BackdropLayer(ImDrawList* list, ImVec2 size, float s, float a, const LayerPanel* panel) {
  // The picture depends on the size, the scale, the pixel density and the panel alone:
  // made into an image when one of them changes, then one quad a frame instead of two
  // full-window fills, a few hundred lines and the panel's own layers. The alpha scales the
  // whole picture (its colour is premultiplied).
  BackdropImage& made = g_backdrop;
  const ImVec2 fb = ImGui::GetIO().DisplayFramebufferScale;
  const ImVec2 fbs(fb.x > 0 ? fb.x : 1.0f, fb.y > 0 ? fb.y : 1.0f);
  const ImDrawListSharedData* shared = ImGui::GetDrawListSharedData();
  auto same = [](ImVec2 u, ImVec2 v) { return u.x == v.x && u.y == v.y; };
  const bool same_panel = (panel != nullptr) == made.panel &&
                          (!panel || (same(panel->min, made.p.min) && same(panel->max, made.p.max) &&
                                      same(panel->clip_min, made.p.clip_min) && same(panel->clip_max, made.p.clip_max)));
  if (made.id == 0 || !same(made.size, size) || !same(made.fb, fbs) || made.s != s || !same_panel ||
      made.shared != shared) {
    ImDrawList layer(shared);
    layer._ResetForNewFrame();
    layer.PushTextureID(ImGui::GetIO().Fonts->TexID);
    layer.PushClipRect(ImVec2(0, 0), size);
    Backdrop(&layer, size, s, 1.0f);
    if (panel) {
      layer.PushClipRect(panel->clip_min, panel->clip_max);
      Panel(&layer, panel->min, panel->max, s, 1.0f, true);
      layer.PopClipRect();
    }
    made.id = RenderLayer(made.shared == shared ? made.id : 0, layer, size, fbs);
    made.size = size;
    made.fb = fbs;
    made.s = s;
    made.panel = panel != nullptr;
    if (panel) made.p = *panel;
    made.shared = shared;
  }
  if (made.id == 0) {
    Backdrop(list, size, s, a);
    if (panel) {
      list->PushClipRect(panel->clip_min, panel->clip_max);
      Panel(list, panel->min, panel->max, s, a, true);
      list->PopClipRect();
    }
    return;
  }
  const int v = static_cast<int>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
  BlendPremultiplied(list);
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(made.id)), ImVec2(0, 0), size, ImVec2(0, 0),
                 ImVec2(1, 1), IM_COL32(v, v, v, v));
  BlendAlpha(list);
}

void Panel(ImDrawList* list, ImVec2 min, ImVec2 max, float s, float a, bool grid) {
  const ImU32 top = Col(0x42191A, 232 * a), bottom = Col(0x280D0E, 240 * a);
  list->AddRectFilledMultiColor(min, max, top, top, bottom, bottom);
  if (grid) {
    const float g = std::round(24 * s);
    if (g > 0) {
      const ImU32 c = Col(0xC8786E, 26 * a);
      for (float x = min.x + g; x < max.x; x += g) list->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), c, 1);
      for (float y = min.y + g; y < max.y; y += g) list->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), c, 1);
    }
  }
  list->AddRect(min, max, Col(0xEBB496, 150 * a), 0, 0, 1);
  list->AddRect(ImVec2(min.x + 3 * s, min.y + 3 * s), ImVec2(max.x - 3 * s, max.y - 3 * s), Col(0xEBB496, 40 * a),
                0, 0, 1);
  DrawBrackets(list, ImVec2(min.x - 4 * s, min.y - 4 * s), ImVec2(max.x + 4 * s, max.y + 4 * s),
               Col(0xEBB496, 255 * a), 22 * s, 2 * s);
}

}  // namespace qvnmenu
