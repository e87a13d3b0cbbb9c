// The menu list's own screens: the title screen, the pause panel and the settings hint
// beside the game's options screen.
#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>

#include "ui/alpha.h"
#include "ui/layout.h"
#include "ui/menu_internal.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/prompts.h"
#include "ui/text.h"
#include "ui/ui_font.h"

namespace qvnui::menu {
namespace {

constexpr unsigned kTextColour = 0xFFFCEEE8u;
constexpr unsigned kRowColour = 0xFFFFD676u;

ImFont* Bold(ImFont* fallback) { return g_ui_font[1] ? g_ui_font[1] : fallback; }

}  // namespace

void SettingsHint(ImDrawList* list, ImFont* font, float alpha, float left, float right, float y) {
  ImFont* bold = Bold(font);
  if (!list || !bold) return;
  const float k = LayoutK(), kx = LayoutKx();
  const ImVec2 p0 = Map(left, y, kAnchorRight), p1 = Map(right, y + 22, kAnchorRight);
  Panel(list, p0, p1, k, alpha, false, 0, 0);
  PointerSettings(p0, p1);
  bool pressed = false;
  const bool hovered = PointerHovered(kHitSettings, 0, &pressed);
  RowState(list, p0, p1, k, alpha, false, hovered, pressed, kRowColour);
  list->AddRectFilled(p0, ImVec2(p0.x + 3 * k, p1.y), WithAlpha(kRowColour, AlphaByte(255.0f, alpha)));

  const float s = 17 * k, cy = 0.5f * (p0.y + p1.y);
  const float x0 = Map(left + 46, 0, kAnchorRight).x;
  float bw = 1.4f * s;
  if (PromptFamily() == 3 || !PromptDraw(list, 8, ImVec2(x0 + 0.7f * s, cy), 1.4f * s, alpha))
    bw = KeyTag(list, bold, x0, cy, 0.95f * s, KeyLabel(PadKey::View), alpha);
  HaloText(list, bold, s, ImVec2(x0 + bw + 8 * kx, CapCentreY(bold, s, cy)), kTextColour, "Settings", alpha);
}

}  // namespace qvnui::menu
