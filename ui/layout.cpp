#include "ui/layout.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "cfg/cfg.h"

namespace qvnui {
namespace {

float g_k = 1.0f;   // window units per game pixel, vertically
float g_kx = 1.0f;  // window units per game pixel, horizontally
float g_gy = 0.0f;  // top edge of the game picture
float g_gh = 0.0f;  // height of the game picture
float g_ux0 = 0.0f;  // UI area, left edge
float g_ux1 = 0.0f;  // UI area, right edge

// Settings snapshot of LayoutBegin, refreshed every 30 calls.
uint32_t g_tick = 0;
bool g_wide_picture = false;
std::string g_mode;

float DisplayWidth(float fallback) {
  if (!ImGui::GetCurrentContext()) return fallback;
  return ImGui::GetIO().DisplaySize.x;
}

}  // namespace

void LayoutBegin(float x, float y, float w, float h) {
  g_gh = h;
  g_gy = y;
  g_k = h / 448.0f;
  g_kx = g_k * 448.0f * (1.0f / 512.0f) * 4.0f / 3.0f;
  const float gw = 512.0f * g_kx;
  g_ux0 = x + (w - gw) * 0.5f;
  g_ux1 = g_ux0 + gw;

  const uint32_t n = g_tick++;
  if (n % 30 == 0) {
    g_mode = qvncfg::Get("display.ui_layout");
    g_wide_picture = qvncfg::GetBool("display.widescreen") && qvncfg::GetBool("renderer.native");
  }

  const float dw = DisplayWidth(x + w);
  if (g_wide_picture) {
    // The native renderer draws 86 game pixels beyond each side of the frame.
    g_ux0 = std::max(0.0f, g_ux0 - 86.0f * g_kx);
    g_ux1 = std::min(dw, g_ux1 + 86.0f * g_kx);
  } else if (g_mode == "wide") {
    const float m = std::max(8.0f, 0.02f * dw);
    g_ux0 = std::max(m, g_ux0 - 72.0f * g_kx);
    g_ux1 = std::min(dw - m, g_ux1 + 72.0f * g_kx);
  }
}

ImVec2 Map(float x, float y, int anchor) {
  const float wy = y * g_k + g_gy;
  if (anchor == kAnchorSplit) anchor = x < 256.0f ? kAnchorLeft : kAnchorRight;
  float wx;
  if (anchor == kAnchorLeft)
    wx = x * g_kx + g_ux0;
  else if (anchor == kAnchorRight)
    wx = g_ux1 - (512.0f - x) * g_kx;
  else
    wx = (x - 256.0f) * g_kx + (g_ux0 + g_ux1) * 0.5f;
  return ImVec2(wx, wy);
}

ImVec2 Unmap(ImVec2 p, int anchor) {
  const float gy = (p.y - g_gy) / g_k;
  float gx;
  if (anchor == kAnchorCentre)
    gx = (p.x - (g_ux0 + g_ux1) * 0.5f) / g_kx + 256.0f;
  else if (anchor == kAnchorRight)
    gx = 512.0f - (g_ux1 - p.x) / g_kx;
  else
    gx = (p.x - g_ux0) / g_kx;
  return ImVec2(gx, gy);
}

int AnchorFor(float x0, float x1) {
  constexpr float kThird = 170.66667f;
  constexpr float kTwoThirds = 341.33334f;
  const float c = (x0 + x1) * 0.5f;
  if (x1 - x0 >= 440.0f) return kAnchorSplit;
  if (x0 <= 8.0f) {
    // An element starting at the left edge is never anchored right.
    if (x1 >= 504.0f) return kAnchorSplit;
    return c < kThird ? kAnchorLeft : kAnchorCentre;
  }
  if (c < kThird) return kAnchorLeft;
  if (c > kTwoThirds) return kAnchorRight;
  return kAnchorCentre;
}

float LayoutK() { return g_k; }
float LayoutKx() { return g_kx; }
LayoutRect LayoutArea() { return {ImVec2(g_ux0, g_gy), ImVec2(g_ux1, g_gy + g_gh)}; }

void LayoutResetForTest() { g_tick = 0; }

}  // namespace qvnui
