// Inside the menu list's redraw: the geometry pass (a pure function of the snapshot that
// decides order, clipping, shrunk windows, widened title bars, the bottom bar, anchors,
// which items draw, window brackets and the settings hint) and the drawing pieces that use
// it. Shared by the ui/menu_*.cpp files and their tests only.
#pragma once

#include <imgui/imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"

namespace qvnui::menu {

// Clip rectangle in game pixels; x1 <= x0 means not clipped.
struct Clip {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Item {
  uint32_t index = 0;  // op index in the list
  Clip clip;           // the clip op in force when the op was listed
  bool drawn = true;   // not hidden by the bottom bar, nor a pause panel or title screen under another
  Clip draw_clip;      // the clip it is drawn with (bottom bar applied)
};

inline constexpr double kNoBar = 1e9;

struct Geometry {
  std::vector<Item> items;       // drawing order
  std::vector<int32_t> bottom;   // per op: a shrunk window's new bottom, 0 unchanged
  std::vector<int32_t> right;    // per op: a widened title bar's new right edge, 0 unchanged
  std::vector<int8_t> anchor;    // per op
  std::vector<uint8_t> corners;  // per window op: its bracket corners (panel corner bits)
  std::vector<int32_t> cut;      // per bar op: the bottom it is cut at (INT32_MAX none)
  int32_t icon[256];             // first hidden sprite per inline icon index, -1 none
  bool has_bar = false;
  int32_t bar_z = 0;
  double bar_y = kNoBar;
  bool pause = false;            // the list holds a pause panel
  bool hint = false;             // the settings hint is shown at (hint_left..hint_right, hint_y)
  float hint_left = 0, hint_right = 0, hint_y = 0;
  bool text_budget_spent = false;
};

// Text bytes one pass works through at most (line counts, searches, drawing).
inline constexpr size_t kTextBudget = 256 * 1024;

// The span of an op for anchoring and grouping, in game pixels.
int64_t Span(const GpuUiMenuOp& op);

struct Ctx;
// The geometry of list m (its first m.count ops, at most 2048). With c (the pass's fonts
// and scales), a text holding a wrap code counts the lines its wrapping makes; without,
// only its line feeds.
void BuildGeometry(const GpuUiMenu& m, Geometry* g, const Ctx* c = nullptr);

// Menu text drawing: raw game bytes with their layout codes. icon(index, pen, size) draws
// inline icon index and returns the pen advance. kx_over_k = Kx / K. A line that would
// cross the window x `right` is cut there with an ellipsis, the rest of that line left out.
// With a null list nothing is drawn (icon must then only measure). Returns the lines laid
// out: one more than the line feeds and wraps.
inline constexpr float kNoRight = 1e30f;
using IconFn = std::function<float(int, ImVec2, float)>;
int DrawText(ImDrawList* list, ImFont* font, const char* text, int len, ImVec2 origin, float size,
             float line_height, float alpha, float kx_over_k, const IconFn& icon, float right = kNoRight);

// Glyph button of the game's face-button number.
inline constexpr int kPad[4] = {1, 2, 3, 0};

// Battle-sheet sprites: the address match and the button rectangle.
inline bool AddressMatch(const GpuUiMenuOp& op) {
  return (op.tex0_lo & 0x3FFFu) == 0x3800u && op.c >= 23 && op.c <= 26;
}
inline bool ButtonRect(const GpuUiMenuOp& op) {
  return AddressMatch(op) && op.d >= 23 && op.d <= 26 && op.b >= 190 && op.b <= 194;
}
inline uint64_t Tex0(const GpuUiMenuOp& op) { return uint64_t(op.tex0_lo) | (uint64_t(op.tex0_hi) << 32); }

// What every op renderer is handed.
struct Ctx {
  ImDrawList* list = nullptr;
  ImFont* font = nullptr;
  const GpuUiMenu* m = nullptr;
  const Geometry* g = nullptr;
  float k = 1, kx = 1;
  double t = 0;
  size_t* text_budget = nullptr;
  bool log = false;  // debug.ui_log, read once per pass
};

// The op renderers by kind; false when the kind draws nothing here.
bool DrawOp(const Ctx& c, uint32_t index);
// The lines text op `op` of c's list is laid out in, wraps included.
int64_t TextLines(const Ctx& c, const GpuUiMenuOp& op);
// The glyph button an inline icon's sprite stands for, or -1 for a picture.
int IconButton(const GpuUiMenuOp& icon);
// The list's inline-icon callback for text op text_op: draws icon index at pen (the line's
// top; nothing when c.list is null) and returns the pen advance.
float DrawIcon(const Ctx& c, const GpuUiMenuOp& text_op, int index, ImVec2 pen, float size);
// A number op's characters: the value with at least `digits` (1 to 10) digits, or that
// many dashes for a negative value.
std::string NumberText(int32_t value, int digits);

// What a sprite op is drawn as: the game's texture piece (plain), or a vector shape in its
// place. button: a face button's glyph number; side: a shoulder prompt's side (0 left, 1
// right); ch: a separator's character; sheet: a battle-sheet button.
enum class SpriteShape : uint8_t {
  None, Plain, Cursor, HDivider, VDivider, Highlight, Separator, Glow, Stroke, Button, Shoulder
};
struct Sprite {
  SpriteShape shape;
  int button;
  int side;
  char ch;
  bool sheet;
};
Sprite Recognise(const GpuUiMenuOp& op);

// The renderers of the sprites, the pause panel and the title screen, and the settings hint.
void SpriteDraw(const Ctx& c, const GpuUiMenuOp& op, int anchor);
void PauseDraw(const Ctx& c, const GpuUiMenuOp& op);
void TitleDraw(const Ctx& c, const GpuUiMenuOp& op);
void SettingsHint(ImDrawList* list, ImFont* font, float alpha, float left, float right, float y);
// The settings hint's row height, game pixels.
inline constexpr int kHintHeight = 22;

// The title screen's sparkle field: start x, y, speed (game pixels per second) and phase.
inline constexpr int kSparkles = 160;
struct Sparkle {
  double x, y, speed, phase;
};
void MakeSparkles(Sparkle out[kSparkles]);
// The title screen's alpha for the op's fade level (0 shown, 128 or more hidden).
float TitleFadeAlpha(int32_t fade);
// The title menu's entries for a variant: the text (0 New Game, 1 Continue, 2 Install to
// HDD, 3 Uninstall from HDD, 4 Settings) and the id its row answers with; returns their count.
struct TitleEntry {
  int item, id;
};
int TitleEntries(uint32_t variant, TitleEntry out[4]);
// The pause panel's hit code of a row by its prompt button.
int PauseHitCode(int button);
// Test seams: the sparkle field is made again at the next title screen; whether it is made.
void TitleResetForTest();
bool TitleSparklesMadeForTest();

}  // namespace qvnui::menu
