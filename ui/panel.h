// The rebuilt screens' shared look: dark gradient panels with a faint diagonal hatch, a top
// sheen, a thin border and corner brackets, and list-row highlights. Sizes are window
// pixels; k is window pixels per game pixel (LayoutK). Colours are ImGui words
// (0xAABBGGRR); alpha arguments are factors from 0 to 1. Main thread only.
#pragma once

#include <imgui/imgui.h>

namespace qvnui {

// Corner-bracket bits of Panel.
inline constexpr int kCornerTopLeft = 1;
inline constexpr int kCornerTopRight = 2;
inline constexpr int kCornerBottomLeft = 4;
inline constexpr int kCornerBottomRight = 8;
inline constexpr int kCornersAll = 15;

// The panel over p0 (top left) to p1 (bottom right). accent gives the bright border;
// fill, when not 0, is laid over the gradient; corners selects the brackets. Above alpha
// 0.2 the panel is registered as opaque with the pointer exchange.
void Panel(ImDrawList* list, ImVec2 p0, ImVec2 p1, float k, float alpha, bool accent, unsigned fill, int corners);
// The highlight of a list row in the given colour; nothing without a flag.
void RowState(ImDrawList* list, ImVec2 p0, ImVec2 p1, float k, float alpha, bool selected, bool hovered,
              bool pressed, unsigned colour);

}  // namespace qvnui
