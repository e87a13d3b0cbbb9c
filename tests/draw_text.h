// For tests that check where the overlay drew its texts: every place a text shows in the
// last rendered ImGui frame, read back from the draw data.
#pragma once
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

#include <algorithm>
#include <vector>

namespace qvntest {

// One drawing of a text: the box of its glyph quads and the clip rectangle of the draw
// command that drew them (x0, y0, x1, y1).
struct PlacedText {
  ImVec4 box;
  ImVec4 clip;
};

// Every unbroken run of the text's visible glyphs (in any font of the atlas) in the last
// rendered frame's draw lists: glyph quads are four vertices each, the first holding the
// glyph's top-left UV.
inline std::vector<PlacedText> FindText(const char* text) {
  std::vector<PlacedText> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  if (!dd) return out;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    std::vector<ImVec2> uv;
    for (const char* p = text; *p;) {
      unsigned c = 0;
      p += ImTextCharFromUtf8(&c, p, nullptr);
      const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
      if (g && g->Visible) uv.push_back(ImVec2(g->U0, g->V0));
    }
    if (uv.empty()) continue;
    const int n = static_cast<int>(uv.size());
    for (int l = 0; l < dd->CmdListsCount; l++) {
      const ImDrawList* list = dd->CmdLists[l];
      const ImVector<ImDrawVert>& v = list->VtxBuffer;
      for (int i = 0; i + 4 * n <= v.Size; i++) {
        bool all = true;
        for (int k = 0; k < n && all; k++) all = v[i + 4 * k].uv.x == uv[k].x && v[i + 4 * k].uv.y == uv[k].y;
        if (!all) continue;
        PlacedText t{ImVec4(v[i].pos.x, v[i].pos.y, v[i].pos.x, v[i].pos.y), ImVec4(0, 0, 0, 0)};
        for (int k = i; k < i + 4 * n; k++) {
          t.box.x = std::min(t.box.x, v[k].pos.x);
          t.box.y = std::min(t.box.y, v[k].pos.y);
          t.box.z = std::max(t.box.z, v[k].pos.x);
          t.box.w = std::max(t.box.w, v[k].pos.y);
        }
        // The command whose indices reach the run's first vertex.
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
          bool hit = false;
          for (unsigned e = 0; e < cmd.ElemCount && !hit; e++)
            hit = static_cast<int>(cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + e]) == i;
          if (hit) {
            t.clip = cmd.ClipRect;
            break;
          }
        }
        out.push_back(t);
        i += 4 * n - 1;
      }
    }
  }
  return out;
}

// The box lies inside the rectangle (x0, y0, x1, y1), allowing `slack` units.
inline bool Inside(const ImVec4& box, const ImVec4& r, float slack = 0.5f) {
  return box.x >= r.x - slack && box.y >= r.y - slack && box.z <= r.z + slack && box.w <= r.w + slack;
}

inline bool Overlap(const ImVec4& a, const ImVec4& b) { return a.x < b.z && b.x < a.z && a.y < b.w && b.y < a.w; }

}  // namespace qvntest
