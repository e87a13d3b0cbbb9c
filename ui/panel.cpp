#include "ui/panel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ui/alpha.h"
#include "ui/pointer.h"

namespace qvnui {
namespace {

// The diagonal hatch: lines of thickness 1 from (t, p1.y) to (t + h, p0.y) for t = p0.x - h
// + i * step while t < p1.x. Only the lines that meet the clip rectangle (the panel within
// the list's current clip) are drawn, each cut to it, so a rectangle far larger than the
// window costs no more than one that fills it.
void Hatch(ImDrawList* list, ImVec2 p0, ImVec2 p1, double step, unsigned colour) {
  if (!(step > 0.0) || !std::isfinite(step)) return;
  if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) return;
  list->PushClipRect(p0, p1, true);
  const ImVec4 clip = list->_ClipRectStack.back();
  const double cx0 = clip.x, cy0 = clip.y, cx1 = clip.z, cy1 = clip.w;
  if (cx0 < cx1 && cy0 < cy1) {
    const double h = static_cast<double>(p1.y) - p0.y;
    const double bottom = p1.y;
    const double t0 = static_cast<double>(p0.x) - h;
    // Along line t, x = t + (bottom - y). Within the clip's rows it spans
    // t + bottom - cy1 .. t + bottom - cy0, which must reach into cx0 .. cx1.
    const double tmin = cx0 - bottom + cy0;
    const double tmax = cx1 - bottom + cy1;
    const double count = std::ceil((static_cast<double>(p1.x) - t0) / step);  // lines while t < p1.x
    const double lo = std::max(0.0, std::ceil((tmin - t0) / step));
    const double hi = std::min(count - 1.0, std::floor((tmax - t0) / step));
    if (lo <= hi && hi - lo < 1e7) {
      const int64_t first = static_cast<int64_t>(lo), last = static_cast<int64_t>(hi);
      for (int64_t i = first; i <= last; ++i) {
        const double t = t0 + static_cast<double>(i) * step;
        // Rows where the line lies inside the clip's columns, widened by a pixel so the
        // line's width reaches the clip edges.
        const double ya = std::max(cy0, t + bottom - cx1) - 1.0;
        const double yb = std::min(cy1, t + bottom - cx0) + 1.0;
        list->AddLine(ImVec2(static_cast<float>(t + bottom - yb), static_cast<float>(yb)),
                      ImVec2(static_cast<float>(t + bottom - ya), static_cast<float>(ya)), colour, 1.0f);
      }
    }
  }
  list->PopClipRect();
}

}  // namespace

void Panel(ImDrawList* list, ImVec2 p0, ImVec2 p1, float k, float alpha, bool accent, unsigned fill, int corners) {
  const float a = Clamp01(alpha);
  if (alpha > 0.2f) PointerBlock(p0, p1);
  const float w = p1.x - p0.x, h = p1.y - p0.y;

  const unsigned top = WithAlpha(0x4C1E1Eu, AlphaByte(226.0f, a));
  const unsigned bottom = WithAlpha(0x220B0Bu, AlphaByte(236.0f, a));
  list->AddRectFilledMultiColor(p0, p1, top, top, bottom, bottom);
  if (fill != 0) list->AddRectFilled(p0, p1, Fade(fill, a));

  Hatch(list, p0, p1, 7.0 * static_cast<double>(k), WithAlpha(0xFFAA96u, AlphaByte(7.0f, alpha)));

  const unsigned sheen = 0xFFC8AAu;
  list->AddRectFilledMultiColor(p0, ImVec2(p1.x, p0.y + std::min(0.4f * h, 10.0f * k)),
                                WithAlpha(sheen, AlphaByte(26.0f, alpha)), WithAlpha(sheen, AlphaByte(26.0f, alpha)),
                                WithAlpha(sheen, 0), WithAlpha(sheen, 0));

  unsigned bracket;
  if (accent) {
    bracket = WithAlpha(0xFFD676u, AlphaByte(255.0f, a));
    list->AddRect(p0, p1, bracket, 0.0f, 0, 1.4f * k);
  } else {
    list->AddRect(p0, p1, WithAlpha(0xEBB496u, AlphaByte(150.0f, a)), 0.0f, 0, k);
    bracket = WithAlpha(0xEBB496u, AlphaByte(210.0f, a));
  }

  const float L = std::min(0.3f * std::min(w, h), 8.0f * k);
  const float th = 1.3f * k;
  const ImVec2 q0(p0.x - 2.0f * k, p0.y - 2.0f * k), q1(p1.x + 2.0f * k, p1.y + 2.0f * k);
  if (corners & kCornerTopLeft) {
    list->AddLine(q0, ImVec2(q0.x + L, q0.y), bracket, th);
    list->AddLine(q0, ImVec2(q0.x, q0.y + L), bracket, th);
  }
  if (corners & kCornerTopRight) {
    list->AddLine(ImVec2(q1.x, q0.y), ImVec2(q1.x - L, q0.y), bracket, th);
    list->AddLine(ImVec2(q1.x, q0.y), ImVec2(q1.x, q0.y + L), bracket, th);
  }
  if (corners & kCornerBottomLeft) {
    list->AddLine(ImVec2(q0.x, q1.y), ImVec2(q0.x + L, q1.y), bracket, th);
    list->AddLine(ImVec2(q0.x, q1.y), ImVec2(q0.x, q1.y - L), bracket, th);
  }
  if (corners & kCornerBottomRight) {
    list->AddLine(q1, ImVec2(q1.x - L, q1.y), bracket, th);
    list->AddLine(q1, ImVec2(q1.x, q1.y - L), bracket, th);
  }
}

void RowState(ImDrawList* list, ImVec2 p0, ImVec2 p1, float k, float alpha, bool selected, bool hovered,
              bool pressed, unsigned colour) {
  if (!selected && !hovered && !pressed) return;
  alpha = Clamp01(alpha);
  const float w = p1.x - p0.x;
  if (selected) list->AddRectFilled(p0, p1, WithAlpha(0x964C3Cu, AlphaByte(90.0f, alpha)));
  if (pressed) list->AddRectFilled(p0, p1, Fade(colour, 0.25f * alpha));
  const float g = selected ? 46.0f / 255.0f : 28.0f / 255.0f;
  const unsigned left = Fade(colour, g * alpha), right = WithAlpha(colour, 0);
  list->AddRectFilledMultiColor(p0, ImVec2(p0.x + 0.6f * w, p1.y), left, right, right, left);
  const float outline = pressed ? alpha : selected ? 0.9f * alpha : 0.55f * alpha;
  list->AddRect(p0, p1, Fade(colour, outline), 0.0f, 0, 1.0f);
  if (selected || pressed)
    list->AddRectFilled(p0, ImVec2(p0.x + 3.0f * k, p1.y), Fade(colour, alpha));
  else
    list->AddRectFilled(p0, ImVec2(p0.x + 2.0f * k, p1.y), Fade(colour, 0.63f * alpha));
}

}  // namespace qvnui
