// Layout mapping of the rebuilt UI: game coordinates (512 x 448 game pixels) to window
// coordinates (overlay units), with elements anchored to the left edge, the right edge or
// the centre of a UI area that may be wider than the 4:3 game area ("wide" layout, native
// widescreen). Main thread only, inside the overlay frame.
#pragma once

#include <imgui/imgui.h>

#include <algorithm>
#include <cstdint>

namespace qvnui {

// Game coordinates and sizes from the game's records are clamped to this before any
// arithmetic or mapping: anything beyond it is off every window, and sums of a few of them
// stay far from the 32-bit limits.
inline constexpr int32_t kGameCoordLimit = 4096;
inline int32_t ClampGame(int32_t v) { return std::clamp(v, -kGameCoordLimit, kGameCoordLimit); }

// Anchors of Map / Unmap / AnchorFor.
inline constexpr int kAnchorLeft = -1;
inline constexpr int kAnchorCentre = 0;
inline constexpr int kAnchorRight = 1;
inline constexpr int kAnchorSplit = 2;  // left below game x 256, right from 256

struct LayoutRect {
  ImVec2 min;
  ImVec2 max;
};

// Sets the mapping for the picture rectangle (x, y, w, h) in overlay units. The settings
// it depends on (display.ui_layout, display.widescreen, renderer.native) are read again
// on the first call and on every 30th call after it.
void LayoutBegin(float x, float y, float w, float h);
// Game point to window point.
ImVec2 Map(float x, float y, int anchor);
// Window point back to game coordinates; anchor 2 unmaps with the left rule.
ImVec2 Unmap(ImVec2 p, int anchor);
// The anchor for an element spanning game columns x0 to x1.
int AnchorFor(float x0, float x1);
// Window units per game pixel: vertically (K = height / 448) and horizontally
// (Kx = height / 384).
float LayoutK();
float LayoutKx();
// The UI area in window units.
LayoutRect LayoutArea();

// Test seam: forgets the call count, so the next LayoutBegin reads the settings again.
void LayoutResetForTest();

}  // namespace qvnui
