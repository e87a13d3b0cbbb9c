/*
 * Follows the mouse from window events and collects the hit areas and opaque blocks that the UI
 * drawers register between PointerBegin and PointerEnd. Once a frame, PointerEnd resolves hover
 * and settings presses, reads the game's half of the shared record under its sequence word and
 * publishes the pointer's half. Press, release, wheel and move counts only grow, wrapping. The
 * native renderer reads the results through the link functions that PointerInit registers.
 */
#include "ui/pointer.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "native/pointer_link.h"
#include "ui/layout.h"

namespace qvnui {
namespace {

// A group of 0 means no hit; PointerHovered never matches it.
struct Hit {
  ImVec2 min, max;
  int group = 0, id = 0;
};
struct Rect {
  ImVec2 min, max;
};

// The game's half of the record: everything from game_seq to the end.
constexpr size_t kGameHalf = offsetof(GpuUiPointer, game_seq);
constexpr size_t kGameSize = sizeof(GpuUiPointer) - kGameHalf;
// Any change to the layout of GpuUiPointer's game half stops the build here.
static_assert(kGameSize == 0x138);
constexpr int kReadTries = 100;
// The game's half is treated as current for 0.25 s after its sequence word last changed.
constexpr double kFreshFor = 0.25;   // seconds the game's half stays current after a change
constexpr int kPickFrames = 21;      // frames a reported pick stays published
constexpr float kJitter = 2.0f;      // moves below this (both axes) are not activity
// A time far in the past, so LiveRule fails whenever hide_after is positive.
constexpr double kIdle = -1e9;

// Button number 1..5 -> bit: left 0, middle 2, right 1, extras 3 and 4.
constexpr int kButtonBit[6] = {-1, 0, 2, 1, 3, 4};

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// PointerSetClockForTest can replace this clock.
double (*g_clock)() = SteadyNow;

// Null until PointerInit gets a base; PointerEnd then stops before the shared record.
GpuUiPointer* g_shm = nullptr;
ImVec2 g_pos(-1e9f, -1e9f);
double g_move_t = kIdle;
// Counts every move event, jitter included.
uint32_t g_moves = 0;
bool g_inside = false;
uint32_t g_held = 0;
// Left presses wait here until PointerEnd decides whether the settings hint takes them.
int32_t g_pending_left = 0;
uint32_t g_down[5] = {};
uint32_t g_up[5] = {};
int32_t g_wheel = 0;
float g_wheel_acc = 0.0f;
std::vector<Hit> g_hits;
std::vector<Rect> g_blocks;
bool g_have_settings = false;
ImVec2 g_set_a, g_set_b;
bool g_hot = false;
bool g_over_ui = false;
Hit g_last_hit;
bool g_last_pressed = false;
int32_t g_gx = 0, g_gy = 0;
bool g_game_on = false;
int32_t g_out_sel = 0, g_out_hov = 0;
uint32_t g_hov_mask[8] = {};
uint32_t g_skip = 0;
std::string g_caption;
// g_pick_age counts the PointerEnd calls since the pick was set.
int32_t g_pick = -1, g_pick_age = 0;

// The game's half as last read consistently, and when its sequence word last changed.
GpuUiPointer g_snap{};
std::string g_snap_caption;
uint32_t g_last_seq = 0;
double g_last_t = kIdle;

double Now() { return g_clock(); }

bool In(ImVec2 p, ImVec2 min, ImVec2 max) { return min.x <= p.x && p.x < max.x && min.y <= p.y && p.y < max.y; }

// A coordinate in 1/16 game pixel: rounded to nearest, halves away from zero, saturated to
// the i32 range (the pointer starts a billion units away), NaN as 0.
int32_t Fixed(double v) {
  // 2.5 gives 3 and -2.5 gives -3; 1e12 saturates to INT32_MAX.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool LiveRule() {
  int n = qvncfg::GetInt("mouse.hide_after");
  // hide_after of 0 or less keeps the pointer always live. With n = 3, a move 2.5 s ago is still
  // live.
  if (n <= 0) return true;
  return Now() - g_move_t < n;
}

uint32_t FieldMode() {
  const char* f = qvncfg::CStr("mouse.field");
  if (!f) return 0;
  // Case-insensitive: "click" gives 2, "hold" 1, anything else or unset 0.
  if (strcasecmp(f, "click") == 0) return 2;
  if (strcasecmp(f, "hold") == 0) return 1;
  return 0;
}

void Put(uint32_t& w, uint32_t v) { qvnshm::Store(w, v, std::memory_order_relaxed); }
// Stores the int by its bit pattern.
void Put(int32_t& w, int32_t v) { Put(reinterpret_cast<uint32_t&>(w), static_cast<uint32_t>(v)); }

}  // namespace

void PointerInit(void* base) {
  // A null base leaves the shared record off; the link is registered either way.
  g_shm = base ? reinterpret_cast<GpuUiPointer*>(static_cast<uint8_t*>(base) + kPointerOffset) : nullptr;
  // The native renderer's picking reads the pointer and reports the id under it.
  qvnnative::SetPointerLink({&PointerGame, &PointerOutlineIds, &PointerHoverable, &PointerSetPick});
}

void PointerMove(float x, float y) {
  // Only moves of 2 pixels or more, or a re-entry, count as activity; the position always updates.
  if (std::fabs(x - g_pos.x) >= kJitter || std::fabs(y - g_pos.y) >= kJitter || !g_inside) g_move_t = Now();
  g_moves++;
  g_inside = true;
  g_pos = ImVec2(x, y);
}

void PointerButton(int button, bool down) {
  // Every button event counts as activity, even an unknown button.
  g_move_t = Now();
  if (button < 1 || button > 5) return;
  const int b = kButtonBit[button];
  const uint32_t m = 1u << b;
  if (down) {
    g_held |= m;
    if (b == 0) g_pending_left++;
    else g_down[b]++;
  } else {
    // A release with no matching held press is ignored.
    if (!(g_held & m)) return;
    g_held &= ~m;
    g_up[b]++;
  }
}

void PointerWheel(float amount) {
  if (!std::isfinite(amount)) return;
  g_move_t = Now();
  // Whole steps at once: the amount may be anything a settings file or the window holds.
  double a = static_cast<double>(g_wheel_acc) + amount;
  // trunc rounds toward zero: a remainder of 0.7 plus 0.5 gives one step and leaves 0.2. The sum
  // wraps through uint32.
  double steps = std::trunc(a);
  a -= steps;
  steps = std::clamp(steps, -2147483648.0, 2147483647.0);
  g_wheel = static_cast<int32_t>(static_cast<uint32_t>(g_wheel) + static_cast<uint32_t>(static_cast<int64_t>(steps)));
  g_wheel_acc = static_cast<float>(a);
}

void PointerLeave() { g_inside = false; }

void PointerFocusLost() {
  g_inside = false;
  // Each held button gets a release, so every counted press has its match.
  for (int b = 0; b < 5; b++)
    if (g_held & (1u << b)) g_up[b]++;
  g_held = 0;
}

void PointerHide() { g_move_t = kIdle; }

bool PointerVisible() { return LiveRule(); }

// Must run before the frame's drawers register areas.
void PointerBegin() {
  g_hits.clear();
  g_blocks.clear();
  g_have_settings = false;
}

void PointerBlock(ImVec2 a, ImVec2 b) {
  g_blocks.push_back({ImVec2(std::min(a.x, b.x), std::min(a.y, b.y)), ImVec2(std::max(a.x, b.x), std::max(a.y, b.y))});
}

void PointerHit(ImVec2 min, ImVec2 max, int group, int id) { g_hits.push_back({min, max, group, id}); }

void PointerSettings(ImVec2 min, ImVec2 max) {
  g_have_settings = true;
  g_set_a = min;
  g_set_b = max;
}

// Moves the rectangle up until its bottom is gap above each block it overlaps, in up to four
// passes. For example, y 100..120 against a block at 110 with gap 4 shifts by 14, so the top
// becomes 86.
float PointerFreeAbove(ImVec2 min, ImVec2 max, float gap) {
  float top = min.y, bottom = max.y;
  for (int pass = 0; pass < 4; pass++) {
    bool moved = false;
    for (const Rect& r : g_blocks) {
      if (r.max.x > min.x && max.x > r.min.x && r.max.y > top && bottom > r.min.y) {
        const float up = bottom - (r.min.y - gap);
        top -= up;
        bottom -= up;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return top;
}

bool PointerHovered(int group, int id, bool* pressed) {
  const bool on = g_last_hit.group != 0 && g_last_hit.group == group && g_last_hit.id == id;
  if (pressed) *pressed = on && g_last_pressed;
  return on;
}

bool PointerHot() { return g_hot; }
uint32_t PointerSkip() { return g_skip; }
const std::string& PointerCaption() { return g_caption; }

bool PointerGame(int* x, int* y) {
  if (x) *x = g_gx;
  if (y) *y = g_gy;
  return g_game_on && !g_over_ui;
}

void PointerOutlineIds(int* selected, int* hovered) {
  if (selected) *selected = g_out_sel;
  if (hovered) *hovered = g_out_hov;
}

void PointerHoverable(uint32_t mask[8]) { std::memcpy(mask, g_hov_mask, sizeof g_hov_mask); }

void PointerSetPick(int id) {
  g_pick = id;
  g_pick_age = 0;
}

// Returns true only when pending left presses landed on the settings hint.
bool PointerEnd(ImDrawList*, float x, float y, float w, float h, bool menu_shown, bool open) {
  const ImVec2 pos = g_pos;
  const double now = Now();
  // 1-2: the settings hint takes the pending left presses; the open overlay menu drops them.
  const bool s = g_inside && g_have_settings && In(pos, g_set_a, g_set_b);
  bool result = false;
  if (open) {
    g_pending_left = 0;
  } else if (g_pending_left > 0) {
    if (s) result = true;
    else g_down[0] += static_cast<uint32_t>(g_pending_left);
    g_pending_left = 0;
  }
  // 3: the last registered hit area under the pointer.
  const bool enabled = qvncfg::GetBool("mouse.enabled");
  const Hit* hit = nullptr;
  if (g_inside && enabled)
    for (size_t i = g_hits.size(); i-- > 0;)
      if (In(pos, g_hits[i].min, g_hits[i].max)) {
        hit = &g_hits[i];
        break;
      }
  // 4: what the UI shows for the pointer.
  const bool live = LiveRule() && g_inside && !open;
  if (live) {
    g_last_pressed = (g_held & 1u) != 0;
    if (hit) g_last_hit = *hit;
    else if (s) g_last_hit = {g_set_a, g_set_b, kHitSettings, 0};
    else g_last_hit.group = 0;
    g_hot = g_over_ui = hit || s;
  } else {
    g_last_pressed = false;
    g_hot = false;
    g_last_hit.group = 0;
    // While not live, over_ui still reflects the hit, so the game stays kept off the UI.
    g_over_ui = hit || s;
  }
  // Opaque blocks set over_ui but not hot.
  if (g_inside)
    for (const Rect& r : g_blocks)
      if (In(pos, r.min, r.max)) {
        g_over_ui = true;
        break;
      }
  // 5
  if (!g_shm) return result;
  GpuUiPointer& rec = *g_shm;
  // 6-7: the game's half, current while its sequence word keeps changing.
  {
    GpuUiPointer copy;
    char* dst = reinterpret_cast<char*>(&copy) + kGameHalf;
    const char* src = reinterpret_cast<const char*>(&rec) + kGameHalf;
    // If the read fails, g_snap keeps its last consistent copy.
    if (qvnshm::SeqRead(rec.game_seq, src, dst, kGameSize, kReadTries)) {
      std::memcpy(reinterpret_cast<char*>(&g_snap) + kGameHalf, dst, kGameSize);
      // A caption length above 256 is taken as empty.
      const uint32_t len = copy.caption_len > 256 ? 0 : copy.caption_len;
      g_snap_caption.assign(copy.caption, len);
      if (copy.game_seq != g_last_seq) {
        g_last_seq = copy.game_seq;
        g_last_t = now;
      }
    }
  }
  const bool fresh = now - g_last_t < kFreshFor;
  // 8-9
  if (fresh && live && enabled) {
    if (g_snap.hot) g_hot = true;
    g_out_sel = g_snap.selected;
    g_out_hov = g_snap.hovered;
    std::memcpy(g_hov_mask, g_snap.hoverable, sizeof g_hov_mask);
  } else {
    g_out_sel = g_out_hov = 0;
    std::memset(g_hov_mask, 0, sizeof g_hov_mask);
  }
  g_skip = fresh ? g_snap.skip : 0;
  if (fresh) g_caption = g_snap_caption;
  else g_caption.clear();
  // 10: the pointer in 1/16 game pixel.
  int32_t xl = 0, xc = 0, xr = 0, gy = 0;
  if (menu_shown) {
    LayoutBegin(x, y, w, h);
    xl = Fixed(16.0 * Unmap(pos, kAnchorLeft).x);
    xc = Fixed(16.0 * Unmap(pos, kAnchorCentre).x);
    xr = Fixed(16.0 * Unmap(pos, kAnchorRight).x);
    gy = Fixed(16.0 * Unmap(pos, kAnchorCentre).y);
  } else {
    // Without the menu, the picture is scaled straight to 512x448. For example, w = 1024 with
    // pos.x - x = 512 gives 4096, that is 256 game pixels.
    xl = xc = xr = w > 0 ? Fixed(16.0 * (double(pos.x) - x) * 512.0 / w) : 0;
    gy = h > 0 ? Fixed(16.0 * (double(pos.y) - y) * 448.0 / h) : 0;
  }
  // 11: publish our half.
  const bool active = enabled && g_inside && !open && w > 0;
  // Whole game pixels, taken from the centred x.
  g_gx = xc >> 4;
  g_gy = gy >> 4;
  g_game_on = active;
  // A pick stays published for 21 PointerEnd calls after PointerSetPick.
  if (g_pick_age > kPickFrames - 1) g_pick = -1;
  g_pick_age = g_pick_age < INT32_MAX ? g_pick_age + 1 : g_pick_age;
  const uint32_t field = FieldMode();
  const uint32_t flags = (qvncfg::GetBool("mouse.hover") ? 1u : 0u) | (qvncfg::GetBool("mouse.click_advances") ? 2u : 0u);
  const int32_t radius = qvncfg::GetInt("mouse.run_radius");
  qvnshm::SeqWrite(rec.seq, [&] {
    Put(rec.active, active ? 1u : 0u);
    Put(rec.x_left, xl);
    Put(rec.x_centre, xc);
    Put(rec.x_right, xr);
    Put(rec.y, gy);
    Put(rec.held, g_held);
    for (int b = 0; b < 5; b++) {
      Put(rec.presses[b], g_down[b]);
      Put(rec.releases[b], g_up[b]);
    }
    Put(rec.wheel, g_wheel);
    Put(rec.moves, g_moves);
    Put(rec.field_mode, field);
    Put(rec.over_ui, g_over_ui ? 1u : 0u);
    Put(rec.flags, flags);
    // Over the UI the pick reads 0.
    Put(rec.pick, g_over_ui ? 0 : g_pick);
    Put(rec.run_radius, radius);
    Put(rec.hit_group, hit ? hit->group : 0);
    Put(rec.hit_id, hit ? hit->id : 0);
  });
  return result;
}

// Null restores the steady clock.
void PointerSetClockForTest(double (*now)()) { g_clock = now ? now : SteadyNow; }

// Leaves the clock as it is.
void PointerResetForTest() {
  g_shm = nullptr;
  g_pos = ImVec2(-1e9f, -1e9f);
  g_move_t = kIdle;
  g_moves = 0;
  g_inside = false;
  g_held = 0;
  g_pending_left = 0;
  std::memset(g_down, 0, sizeof g_down);
  std::memset(g_up, 0, sizeof g_up);
  g_wheel = 0;
  g_wheel_acc = 0.0f;
  g_hits.clear();
  g_blocks.clear();
  g_have_settings = false;
  g_hot = g_over_ui = false;
  g_last_hit = Hit{};
  g_last_pressed = false;
  g_gx = g_gy = 0;
  g_game_on = false;
  g_out_sel = g_out_hov = 0;
  std::memset(g_hov_mask, 0, sizeof g_hov_mask);
  g_skip = 0;
  g_caption.clear();
  g_pick = -1;
  g_pick_age = 0;
  g_snap = GpuUiPointer{};
  g_snap_caption.clear();
  g_last_seq = 0;
  g_last_t = kIdle;
}

}  // namespace qvnui
