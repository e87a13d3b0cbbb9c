#include "ui/dialog.h"

#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "overlay/ui_font.h"
#include "ui/alpha.h"
#include "ui/anim.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/text.h"

namespace qvnui {
namespace {

constexpr int kTries = 4;
// The record counts while vblank - stamp (wrapping) lies in this window: written at most
// 3 vblanks ago, or up to 120 "ahead" of the number we were given.
constexpr int32_t kAheadMost = -120;
constexpr int32_t kBehindMost = 3;
constexpr uint64_t kEntranceKey = 0xD1A1000000000000ull;
constexpr unsigned kTextColour = 0xFFFCEEE8u;
constexpr unsigned kGold = 0xFFD676u;
constexpr unsigned kFrame = 0xEBB496u;
// The box's lowest bottom edge and least height (game pixels): three line slots 25 apart
// with their margins.
constexpr int64_t kBoxBottom = 442;
constexpr int64_t kBoxHeight = 82;

const GpuUiDialog* g_d = nullptr;
const uint8_t* g_b = nullptr;
const uint8_t* g_c = nullptr;
const uint8_t* g_dm = nullptr;
const uint8_t* g_k = nullptr;

GpuUiDialog g_snap{};     // the last consistent copy; all zero until the first one
GpuUiDialog g_scratch{};  // a copy being validated

int Lines(const GpuUiDialog& d) { return static_cast<int>(std::min<uint32_t>(d.line_count, 3)); }

std::string LineText(const GpuUiDialog& d, int i) { return Decode(d.line[i], sizeof d.line[i]); }

// trunc(base x f) as an alpha byte, f clamped to 0..1 (NaN gives 0).
unsigned Byte(float base, float f) { return AlphaByte(base, f); }

}  // namespace

void Init(void* shm) {
  auto* base = static_cast<uint8_t*>(shm);
  g_d = base ? reinterpret_cast<const GpuUiDialog*>(base + kDialogOffset) : nullptr;
  g_b = base ? base + kPartyOffset : nullptr;
  g_c = base ? base + kCommandOffset : nullptr;
  g_dm = base ? base + kDamageOffset : nullptr;
  g_k = base ? base + kKeyGuideOffset : nullptr;
}

const void* PartyRecord() { return g_b; }
const void* CommandRecord() { return g_c; }
const void* DamageRecord() { return g_dm; }
const void* KeyGuideRecord(int i) {
  if (!g_k || i < 0 || i >= static_cast<int>(kKeyGuideCount)) return nullptr;
  return g_k + static_cast<size_t>(i) * kKeyGuideSize;
}

void DialogResetForTest() { g_snap = GpuUiDialog{}; }

bool DialogActive(uint32_t vblank) {
  if (!g_d) return false;
  if (qvnshm::SeqRead(g_d->seq, g_d, &g_scratch, sizeof g_scratch, kTries)) g_snap = g_scratch;

  const GpuUiDialog& d = g_snap;
  if (d.stamp == 0 || d.w <= 0) return false;
  const auto age = static_cast<int32_t>(vblank - d.stamp);
  if (age < kAheadMost || age > kBehindMost) return false;
  for (int i = 0; i < Lines(d); ++i)
    if (!LineText(d, i).empty()) return true;
  return false;
}

void DialogDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, double t) {
  if (!list) return;
  const GpuUiDialog& d = g_snap;
  const float K = h / 448.0f;
  const float Kw = w / 512.0f;

  LayoutBegin(x, y, w, h);
  const int64_t X = ClampGame(d.x), Y = ClampGame(d.y), W = ClampGame(d.w), H = ClampGame(d.h);
  // The box holds its three line slots, inside the frame: a text area low in the frame or
  // too short moves the box up or lengthens it rather than leaving the lines outside it.
  const int64_t box_top = std::clamp<int64_t>(Y + 24, 0, kBoxBottom - kBoxHeight);
  const int64_t box_bottom = std::max(std::min<int64_t>(Y + H + 34, kBoxBottom), box_top + kBoxHeight);
  const ImVec2 p1 = Map(static_cast<float>(X - 16), static_cast<float>(box_top), kAnchorCentre);
  const ImVec2 p2 = Map(static_cast<float>(X + W + 4), static_cast<float>(box_bottom), kAnchorCentre);

  AnimState& st = Anim(kEntranceKey, 0.0f, 10.0f * K);
  const float a = FadeIn(st);
  const float dy = Spring(st, 0.0f, 0.0f).y;
  const float top = p1.y + dy, bottom = p2.y + dy;

  const bool named = d.name[0] != 0;
  Panel(list, ImVec2(p1.x, top), ImVec2(p2.x, bottom), K, a, false, 0,
        named ? kCornersAll & ~kCornerTopLeft : kCornersAll);
  list->AddRect(ImVec2(p1.x + 2 * K, top + 2 * K), ImVec2(p2.x - 2 * K, bottom - 2 * K),
                WithAlpha(kFrame, Byte(36.0f, a)), 0.0f, 0, 1.0f);

  if (named && font) {
    const std::string s = Decode(d.name, sizeof d.name);
    const float size = 16 * K;
    const float tw = font->CalcTextSizeA(size, 1e30f, 0.0f, s.c_str()).x;
    const float left = p1.x + 12 * K, base = top + K;
    const float plate_top = base - 16 * K - 7 * K, right = left + tw + 20 * K;
    const unsigned pa = Byte(245.0f, a);
    list->AddRectFilledMultiColor(ImVec2(left, plate_top), ImVec2(right, base), WithAlpha(0x703230u, pa),
                                  WithAlpha(0x5A2422u, pa), WithAlpha(0x401818u, pa), WithAlpha(0x501E1Eu, pa));
    list->AddRect(ImVec2(left, plate_top), ImVec2(right, base), WithAlpha(kFrame, Byte(150.0f, a)), 0.0f, 0, K);
    list->AddLine(ImVec2(left, base), ImVec2(p2.x - 12 * K, base), WithAlpha(kGold, Byte(255.0f, a * 0.55f)),
                  1.0f);
    list->AddRectFilled(ImVec2(left, base - 1.5f * K), ImVec2(left + 28 * K, base + 0.5f * K),
                        WithAlpha(kGold, Byte(255.0f, a)));
    HaloText(list, font, size, ImVec2(left + 10 * K, plate_top + 3 * K), kTextColour, s.c_str(), a);
  }

  // The advance arrow's place (it bobs 2.5K up and down about its middle).
  const bool arrow = d.state == 8 || d.state == 11 || d.state == 17;
  const float ax = p2.x - 26 * Kw, ay = bottom - 18 * K, ar = 7 * K, av = 0.6f * 7 * K;

  ImFont* lf = g_ui_font[1] ? g_ui_font[1] : font;
  if (lf) {
    const float size = 25.5f * K * 0.92f, pitch = 25 * K;
    const float mid = (top + bottom) * 0.5f, left = p1.x + 22 * Kw;
    for (int i = 0; i < Lines(d); ++i) {
      std::string text = LineText(d, i);
      if (text.empty()) continue;
      const float centre = mid + static_cast<float>(i - 1) * pitch;
      // A line ends 6K inside the box, and before the arrow when it runs beside it.
      float right = p2.x - 6 * K;
      if (arrow && std::fabs(centre - ay) < 0.5f * size + av + 2.5f * K) right = std::min(right, ax - ar - 4 * K);
      const float fitted = FitText(lf, size, right - left, &text);
      RichText(list, lf, fitted, left, CapCentreY(lf, fitted, centre), kTextColour, text.c_str(), a);
    }
  }

  if (arrow) {
    const float cy = ay + static_cast<float>(2.5 * std::sin(5.0 * t)) * K;
    list->AddTriangleFilled(ImVec2(ax - ar, cy - av), ImVec2(ax + ar, cy - av), ImVec2(ax, cy + av),
                            0xFF000000u | kGold);
  }
}

}  // namespace qvnui
