// The "Hold to skip" panel of skippable scenes and the game's caption lines, both from the
// game's half of the pointer record.
#include <imgui/imgui.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/layout.h"
#include "ui/overlay_calls.h"
#include "ui/panel.h"
#include "ui/pointer.h"
#include "ui/prompts.h"
#include "ui/skip.h"
#include "ui/text.h"

namespace qvnui {
namespace {

// Bits of the game's skip word: kOffered says the panel is offered, the low byte kProgress holds
// hold progress 0..255, and kEmphasis asks for full visibility without progress.
constexpr uint32_t kOffered = 0x100;
constexpr uint32_t kProgress = 0xFF;
constexpr uint32_t kEmphasis = 0x200;
constexpr unsigned kTextColour = 0xFFFCEEE8u;
constexpr unsigned kAccent = 0xFFFFD676u;
// Visibility moves by DeltaTime / kFadeSeconds a frame, so a full fade takes 0.2 seconds; at 60
// frames a second each step is about 0.083.
constexpr float kFadeSeconds = 0.2f;

float g_skip_vis = 0;
// The caption's lines, reused from frame to frame.
std::vector<std::string> g_lines;
std::string g_raw;

ImFont* Bold(ImFont* fallback) { return g_ui_font[1] ? g_ui_font[1] : fallback; }

}  // namespace

// Zeroing visibility while the skip is not offered makes the next offer fade in from nothing.
bool SkipActive() {
  const bool offered = (PointerSkip() & kOffered) != 0;
  if (!offered) g_skip_vis = 0;
  return offered;
}

void SkipDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h) {
  const uint32_t word = PointerSkip();
  // Full visibility while the hold progresses or emphasis is set, half otherwise.
  const float target = (word & (kProgress | kEmphasis)) ? 1.0f : 0.5f;
  // With no ImGui context the step is 1, so visibility jumps straight to its target.
  const float step = ImGui::GetCurrentContext() ? ImGui::GetIO().DeltaTime / kFadeSeconds : 1.0f;
  if (g_skip_vis < target)
    g_skip_vis = std::min(target, g_skip_vis + step);
  else
    g_skip_vis = std::max(target, g_skip_vis - step);
  const float vis = g_skip_vis;
  // Written as !(x > 0) so that NaN also stops drawing.
  if (!(vis > 0) || !list || !(h > 0)) return;

  LayoutBegin(x, y, w, h);
  const float k = LayoutK(), kx = LayoutKx();
  // The box is moved up to clear the opaque areas registered before it, 6k below each, keeping its
  // height.
  ImVec2 p0 = Map(380, 414, kAnchorRight), p1 = Map(500, 436, kAnchorRight);
  const float top = PointerFreeAbove(p0, p1, 6 * k);
  p1.y = top + (p1.y - p0.y);
  p0.y = top;

  Panel(list, p0, p1, k, vis, false, 0, 0);
  PointerHit(p0, p1, kHitSkip, 0);
  bool pressed = false;
  // The hover state comes from the last PointerEnd, so it reflects the previous frame's
  // registration.
  const bool over = PointerHovered(kHitSkip, 0, &pressed);
  const float m = static_cast<float>(word & kProgress) / 255.0f;
  bool hovered, down;
  // A press shows as held down only until progress begins; after that the row stays hovered while
  // progress remains.
  if (pressed) {
    hovered = true;
    down = !(m > 0);
  } else {
    hovered = over || m > 0;
    down = false;
  }
  RowState(list, p0, p1, k, vis, false, hovered, down, kAccent);

  if (m > 0) {
    // The fill covers the fraction m of the width (m = 0.5 fills the left half): a 30% wash plus a
    // solid bar 2k high along the bottom.
    const float fx = p0.x + (p1.x - p0.x) * m;
    list->AddRectFilled(p0, ImVec2(fx, p1.y), WithAlpha(kAccent, AlphaByte(255.0f, 0.3f * vis)));
    list->AddRectFilled(ImVec2(p0.x, p1.y - 2 * k), ImVec2(fx, p1.y), WithAlpha(kAccent, AlphaByte(255.0f, vis)));
  }

  ImFont* bold = Bold(font);
  const float cy = 0.5f * (p0.y + p1.y);
  const float x0 = p0.x + 10 * kx;
  float bw = 20 * k;
  // Button 3 (north) icon; without one, a key tag with the family's label is drawn and its width
  // spaces the text.
  if (!PromptDraw(list, 3, ImVec2(x0 + 10 * k, cy), 20 * k, vis))
    bw = KeyTag(list, bold, x0, cy, 14 * k, PromptLabel(3), vis);
  const float size = 14 * k;
  HaloText(list, bold, size, ImVec2(x0 + bw + 8 * kx, CapCentreY(bold, size, cy)), kTextColour, "Hold to skip", vis);
}

bool CaptionActive() { return !PointerCaption().empty(); }

void CaptionDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h) {
  const std::string& caption = PointerCaption();
  if (caption.empty() || !list || !(h > 0)) return;
  LayoutBegin(x, y, w, h);
  ImFont* bold = Bold(font);
  if (!bold) return;
  // The game's lines as ImGui reads them, one size for all: shrunk together so the widest
  // fits the UI area (8 game pixels in from each side), and any still too wide then cut.
  std::vector<std::string>& lines = g_lines;
  std::string& raw = g_raw;
  lines.clear();
  // Splits on newlines; a trailing newline yields an empty last line, which draws nothing but
  // still advances one step.
  for (size_t i = 0;;) {
    const size_t end = std::min(caption.find('\n', i), caption.size());
    raw.assign(caption, i, end - i);
    lines.emplace_back();
    ValidUtf8(raw, &lines.back());
    if (end == caption.size()) break;
    i = end + 1;
  }
  const LayoutRect area = LayoutArea();
  const float room = area.max.x - area.min.x - 16 * LayoutKx();
  float s = 17 * LayoutK(), widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, PlainWidth(bold, s, line.c_str()));
  // For example, room 400 and widest 500 scale s by 0.8, never below kFitFloor.
  if (widest > room) s *= std::max(kFitFloor, room / widest);
  const float step = 1.3f * s;
  // Lines centre on game x 256, starting at game y 14, each 1.3 sizes below the last.
  const float cx = Map(256, 0, kAnchorCentre).x;
  float top = Map(256, 14, kAnchorCentre).y;
  for (std::string& line : lines) {
    if (!line.empty()) {
      CutToFit(bold, s, room, &line, PlainWidth);
      const float lw = PlainWidth(bold, s, line.c_str());
      const ImVec2 pos(cx - 0.5f * lw, top);
      HaloText(list, bold, s, pos, kTextColour, line.c_str(), 1.0f);
      HaloText(list, bold, s, pos, kTextColour, line.c_str(), 1.0f);
    }
    top += step;
  }
}

float SkipVisibilityForTest() { return g_skip_vis; }
void SkipResetForTest() { g_skip_vis = 0; }

}  // namespace qvnui
