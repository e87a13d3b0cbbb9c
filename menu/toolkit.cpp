// The option rows: geometry, focus, steps, descriptions and the settings they edit.
#include "menu/toolkit.h"

#include <imgui/imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"

namespace qvnmenu {

namespace {

// Key indices read through ImGui::IsKeyPressed and KeysDownDuration: Left and Right step a row;
// Delete and Backspace, like the pad's left face button, act on a focused binding cell.
constexpr int kScanLeft = 80, kScanRight = 79, kScanDelete = 76, kScanBackspace = 42;

using Desc = std::string;
// Descriptions rebuilt every frame: g_hover from the hovered row, g_focus from the row with the
// visible navigation focus, g_first from the first row drawn. opt_begin clears the three; opt_end
// copies one into g_shown, which is kept across frames where no row is hovered or focused.
Desc g_hover, g_focus, g_first, g_shown;
// Page scale given to opt_begin; every pixel offset in the rows is multiplied by it.
float g_scale = 1;
// Height kept free under both the rows and the description panel, set by opt_reserve_bottom and
// used by the next opt_begin and opt_end.
float g_bottom = 0;
// One-shot note from opt_disable_next: Row takes and clears it, so only the next row drawn is
// disabled.
const char* g_disable_note = nullptr;
// g_focus_req holds opt_focus_first's request until a frame lays the page out; g_take_first arms
// it for one frame, and the first row or cell calling TakeFirst spends it.
bool g_focus_req = false, g_take_first = false;
// Set by Row when a step key has been down for over 0.8 s; opt_slider hands it to SliderNext for
// larger steps. Row resets it on every call, so it describes only the row just drawn.
bool g_held = false;
// Key of the setting whose text field is open, empty when none is. Only one field can be open:
// opt_edit draws its field only while this equals its own key.
std::string g_edit_key;
// The field's text; at most 511 bytes plus the NUL, which is why the starting value goes through
// CutUtf8.
char g_edit_buf[512];
std::string g_edit_orig;  // the buffer as the edit started
// Asks opt_edit to give the field keyboard focus at its next draw; cleared as soon as
// SetKeyboardFocusHere is called.
bool g_edit_focus = false;
// Frames since the field was opened or refused. The lost-focus check waits for more than two,
// because the focus lands a frame after it is asked for.
int g_edit_frames = 0;
std::string g_edit_back;  // the row whose edit just ended with the focus still in its field
std::string g_edit_shown, g_edit_help;  // an edit row's value text and its field's help, kept
std::string g_edit_refused;  // why Enter did not store the field's text, or empty
bool g_edit_live = false;    // the field has taken typed input (been active) since it was opened

// What Row draws at the right: the value text, whether it equals the default (softer colour and a
// DEFAULT tag), arrows around it, and an amber note that takes the tag's place.
struct RowView {
  const char* value = "";
  bool is_default = false;
  bool arrows = false;
  const char* note = nullptr;
};

// The allowed values of a choice row ("a|b|c"), as views into the key table.
struct Options {
  // At most 16 values are read; any further entries of the allowed list are never offered by a
  // choice row.
  static constexpr int kMax = 16;
  std::string_view v[kMax];
  int n = 0;
};

// Splits row->allowed at each '|': "a|b|c" gives v = {a, b, c} and n = 3. An unknown entry, a null
// allowed text or an empty one gives n = 0.
Options OptionsOf(const qvncfg::Entry* row) {
  Options o;
  if (!row || !row->allowed || !row->allowed[0]) return o;
  std::string_view rest(row->allowed);
  while (o.n < Options::kMax) {
    const size_t bar = rest.find('|');
    o.v[o.n++] = rest.substr(0, bar);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return o;
}

// The text an edit row shows for a value, built into *out (its storage kept).
void EditShownInto(std::string* out, std::string_view value) {
  // Empty shows "(empty)"; over 40 bytes keeps the last 37 behind "...", so the shown text is
  // never longer than 40 bytes. A 50-byte path, for example, shows "..." and its bytes 13 to 49.
  if (value.empty()) {
    out->assign("(empty)");
  } else if (value.size() > 40) {
    out->assign("...").append(value.substr(value.size() - 37));
  } else {
    out->assign(value);
  }
}

// The description text of a row, built into *out (its storage kept from frame to frame).
void DescInto(std::string* out, const char* help, const char* key, const char* note) {
  // Order: the help, then either the disable note or, for a setting that is not live, the restart
  // notice, then its settings.ini place split at the first dot ("x.y" reads "[x] y"; a key with no
  // dot gives only the section), then the environment line when the entry names one.
  out->assign(help ? help : "");
  const qvncfg::Entry* row = key ? qvncfg::Find(key) : nullptr;
  if (note) {
    out->append("\n\n").append(note);
  } else if (row && !row->live) {
    out->append("\n\nApplies after a restart (Restart now, below).");
  }
  if (row) {
    const std::string_view name(row->key);
    const size_t dot = name.find('.');
    out->append("\n\nsettings.ini   [").append(name.substr(0, dot)).append("] ");
    if (dot != std::string_view::npos) out->append(name.substr(dot + 1));
    if (row->env) out->append("\nreplaces   ").append(row->env).append(" (the environment is ignored)");
  }
}

// Unwrapped width of text at a given pixel size in the current font.
float TextW(float size, const char* text) {
  return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, text).x;
}

void Text(ImDrawList* list, float size, ImVec2 p, uint32_t colour, const char* text) {
  list->AddText(ImGui::GetFont(), size, p, colour, text);
}

// Takes the navigation focus for the item just placed when the page asked for it.
void TakeFirst() {
  // Only the first item placed after opt_begin armed the request takes the focus, since the flag
  // is cleared here; the scroll goes to the top so that item is in view.
  if (!g_take_first) return;
  ImGuiContext& g = *GImGui;
  ImGui::SetFocusID(ImGui::GetItemID(), g.CurrentWindow);
  g.NavDisableHighlight = false;
  ImGui::SetScrollY(0);
  g_take_first = false;
}

// True while ImGui shows its navigation cursor. Rows count as focused (lit, stepping, describing)
// only then.
bool NavVisible() { return !GImGui->NavDisableHighlight; }

// An unlit row is a plain fill and border, the border fainter when disabled. A lit one adds a glow
// over its left 60%, corner brackets 3·s outside it and a 3·s accent bar on its left edge.
void RowFrame(ImDrawList* list, ImVec2 min, ImVec2 max, bool lit, bool disabled) {
  const float s = g_scale;
  if (!lit) {
    list->AddRectFilled(min, max, kRowFill);
    list->AddRect(min, max, disabled ? kFaintBorder : kRowBorder, 0, 0, 1);
    return;
  }
  list->AddRectFilled(min, max, kLitFill);
  ImVec2 gmax(min.x + 0.6f * (max.x - min.x), max.y);
  list->AddRectFilledMultiColor(min, gmax, kGlow, kGlowEnd, kGlowEnd, kGlow);
  list->AddRect(min, max, disabled ? kLitDisabledBorder : kAccent, 0, 0, 1);
  DrawBrackets(list, ImVec2(min.x - 3 * s, min.y - 3 * s), ImVec2(max.x + 3 * s, max.y + 3 * s), kAccent, 8 * s,
               1.5f * s);
  list->AddRectFilled(min, ImVec2(min.x + 3 * s, max.y), kAccent);
}

// Text wider than x0..x1 shrinks to fit but never below 0.65 of the font size, and is clipped to
// the box: at 20 px, text 150 wide in a 100-wide box draws at max(13, 13.3) = 13.3 px. It is
// centred only when it then fits.
void FitText(ImDrawList* list, float x0, float x1, float y, float h, uint32_t colour, const char* text, bool centre) {
  const float fs = ImGui::GetFontSize();
  float size = fs, tw = TextW(size, text);
  if (tw > x1 - x0) {
    size = std::max(0.65f * fs, fs * (x1 - x0) / tw);
    tw = TextW(size, text);
  }
  float x = x0;
  if (centre && tw < x1 - x0) x = x0 + (x1 - x0 - tw) / 2;
  ImVec4 clip(x0, y, x1, y + h);
  list->AddText(ImGui::GetFont(), size, ImVec2(x, y + (h - size) / 2), colour, text, nullptr, 0, &clip);
}

// True on the press and on each key repeat, from the keyboard or the pad.
bool StepKey(int scan, int pad) {
  return ImGui::IsKeyPressed(scan, true) || PadKeyPressed(pad, true);
}

// How long the step key has been down: the longer of the keyboard's and the pad's time.
float HeldFor(int scan, int pad) {
  return std::max(ImGui::GetIO().KeysDownDuration[scan], PadKeyDuration(pad));
}

// The generic row: 0 nothing, 2 activated, -1 / +1 a step.
int Row(const char* key, const char* label, const char* help, const RowView& view) {
  const qvncfg::Entry* row = qvncfg::Find(key);
  // The note is taken and cleared even though the row is still drawn; a disabled row can be
  // hovered and described but returns 0.
  const char* note = g_disable_note;
  g_disable_note = nullptr;
  const bool disabled = note != nullptr;
  ImGui::PushID(key);
  const float s = g_scale, fs = ImGui::GetFontSize();
  const ImVec2 c = ImGui::GetCursorScreenPos();
  const float x0 = c.x + 3 * s, y0 = c.y;
  // Width is the content width less 3·s on each side; the height is 2.15 font sizes. R is the
  // right edge for the value, ym the label's line and ys the smaller line one font size lower.
  const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x - 6 * s);
  const float h = std::max(1.0f, std::floor(2.15f * fs));
  const float R = x0 + w - 16 * s, ym = y0 + 0.22f * fs, ys = y0 + 1.22f * fs;

  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  // The row draws its own frame, so ImGui's navigation rectangle is hidden for it.
  ImGui::PushStyleColor(ImGuiCol_NavHighlight, 0u);
  const bool pressed = ImGui::InvisibleButton("##row", ImVec2(w, h));
  ImGui::PopStyleColor();
  TakeFirst();
  if (!g_edit_back.empty() && g_edit_back == key) {
    // The edit ended by Enter or Esc: the keyboard and gamepad carry on from this row.
    ImGui::SetFocusID(ImGui::GetItemID(), GImGui->CurrentWindow);
    GImGui->NavDisableHighlight = false;
    g_edit_back.clear();
  }
  const bool hovered = ImGui::IsItemHovered(), focused = ImGui::IsItemFocused(), nav = NavVisible();
  const bool lit = hovered || (focused && nav);
  const bool activated = pressed && !disabled;
  int r = activated ? 2 : 0;
  g_held = false;
  // Steps are read only on a focused row with the navigation cursor shown; when left and right
  // press in the same frame, right wins.
  if (focused && nav && !disabled) {
    const bool left = StepKey(kScanLeft, kPadDpadLeft), right = StepKey(kScanRight, kPadDpadRight);
    if (left) r = -1;
    if (right) r = 1;
    if (HeldFor(kScanLeft, kPadDpadLeft) > 0.8f || HeldFor(kScanRight, kPadDpadRight) > 0.8f) g_held = true;
    // The row owns its step keys: navigation does not also move on them.
    if (left || right) ImGui::NavMoveRequestCancel();
  }
  // Only keys known to the settings get the settings.ini lines; a key not found gives just the
  // help and the note.
  const char* dkey = row ? key : nullptr;
  if (focused && nav) DescInto(&g_focus, help, dkey, note);
  if (hovered) DescInto(&g_hover, help, dkey, note);
  // g_first takes the first row drawn after opt_begin cleared it.
  if (g_first.empty()) DescInto(&g_first, help, dkey, note);

  ImDrawList* list = ImGui::GetWindowDrawList();
  RowFrame(list, ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), lit, disabled);

  const char* value = view.value ? view.value : "";
  float L = R;
  float vright = R;
  const float tw = TextW(fs, value);
  // With arrows, the right triangle ends at R and the left one sits a gap and a triangle's width
  // before the value; L marks how far left the value part reaches, for clipping the label.
  if (view.arrows && value[0]) {
    const float a = 0.36f * fs, gap = 0.5f * fs, half = 0.8f * a, yc = ym + 0.52f * fs;
    const uint32_t ac = disabled ? kDimText : lit ? kAccent : kLine;
    list->AddTriangleFilled(ImVec2(R - a, yc - half), ImVec2(R, yc), ImVec2(R - a, yc + half), ac);
    const float xv = R - a - gap, xl = xv - tw - gap - a;
    list->AddTriangleFilled(ImVec2(xl, yc), ImVec2(xl + a, yc - half), ImVec2(xl + a, yc + half), ac);
    vright = xv;
    L = xl;
    // A click steps by where it lands: on the left arrow, within a gap either side, -1; from the
    // value's right edge through the right arrow, +1; anywhere else on the row it stays 2.
    if (activated) {
      const float mx = ImGui::GetIO().MousePos.x;
      if (mx >= xl - gap && mx <= xl + a + gap) r = -1;
      else if (mx >= xv && mx <= R + gap) r = 1;
    }
  } else if (value[0]) {
    L = R - tw;
  }
  if (value[0])
    Text(list, fs, ImVec2(vright - tw, ym), disabled ? kDimText : view.is_default ? kSoftText : kText, value);
  const float small = 0.7f * fs;
  if (view.note) {
    Text(list, small, ImVec2(vright - TextW(small, view.note), ys), kAmber, view.note);
  } else if (view.is_default) {
    Text(list, small, ImVec2(vright - TextW(small, "DEFAULT"), ys), kMuted, "DEFAULT");
  }
  // The label is clipped 0.6 font sizes before the value part, so a long label never runs under
  // it.
  ImVec4 clip(x0, y0, std::max(x0, L - 0.6f * fs), y0 + h);
  list->AddText(ImGui::GetFont(), fs, ImVec2(x0 + 16 * s, ym), disabled ? kDimText : kText, label, nullptr, 0,
                &clip);
  if (disabled)
    Text(list, small, ImVec2(x0 + 16 * s, ys), kAmber, note);
  else if (row && !row->live)
    Text(list, small, ImVec2(x0 + 16 * s, ys), kMuted, "AFTER RESTART");
  ImGui::PopID();
  // A disabled row returns 0 even for a press or a step, so its caller stores nothing.
  return disabled ? 0 : r;
}

}  // namespace

// ---- Pure helpers

void BindColumns(float x, float w, float s, float* cols, float* cell_w) {
  // Label column is 30% of the width, then three equal cells with a gap before each. With w = 600
  // and s = 1: lw 180, g 8, cells 132 wide at x + 188, x + 328 and x + 468, the last ending at x +
  // 600.
  const float lw = std::floor(0.3f * w), g = std::floor(8 * s);
  *cell_w = std::floor((w - lw - 3 * g) / 3);
  for (int i = 0; i < 3; i++) cols[i] = x + lw + g + i * (*cell_w + g);
}

// v is first snapped down to a multiple of step (C++ remainder truncates toward zero, so -7 with
// step 5 gives -5). With step 5 in 0..100, v = 7 and r = +1 give 10; r = 2 from 100 passes hi and
// wraps to 0. A held key moves five steps when the range spans more than 40 steps.
int SliderNext(int v, int lo, int hi, int step, int r, bool held) {
  const int64_t st = step > 0 ? step : 1;
  const int64_t base = int64_t{v} - int64_t{v} % st;
  int64_t next;
  if (r == 2) {
    next = base + st;
    if (next > hi) next = lo;
  } else {
    const int64_t m = held && (int64_t{hi} - lo) > 40 * st ? 5 : 1;
    next = base + r * st * m;
  }
  // The 64-bit sum cannot wrap before this clamp; when hi < lo the range collapses to lo.
  next = std::clamp<int64_t>(next, lo, std::max(lo, hi));
  return static_cast<int>(next);
}

float SliderFraction(int v, int lo, int hi) {
  // An empty or inverted range gives 0; otherwise v's place in the range, clamped to [0, 1]: 25 in
  // 0..100 gives 0.25.
  if (lo >= hi) return 0;
  const double f = (double(v) - lo) / (double(hi) - lo);
  return static_cast<float>(std::clamp(f, 0.0, 1.0));
}

std::string EditShown(const std::string& value) {
  std::string out;
  EditShownInto(&out, value);
  return out;
}

std::string CutUtf8(const std::string& value, size_t max) {
  // "aé" is the bytes 'a', 0xC3, 0xA9; with max 2, byte 2 is a continuation byte, so n steps back
  // to 1 and only "a" remains.
  if (value.size() <= max) return value;
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) n--;
  return value.substr(0, n);
}

// 0 for an unknown key; 1 for exactly "0|1"; 2 for any other list with '|'; 3 for a "lo..hi"
// range, read with atoi ("1..8" gives 1 and 8); 4 for anything else, including no allowed text. lo
// and hi are written only for 3.
int AutoKind(const char* key, int* lo, int* hi) {
  const qvncfg::Entry* row = qvncfg::Find(key);
  if (!row) return 0;
  const char* a = row->allowed ? row->allowed : "";
  if (std::strcmp(a, "0|1") == 0) return 1;
  if (std::strchr(a, '|')) return 2;
  if (const char* dots = std::strstr(a, "..")) {
    *lo = std::atoi(a);
    *hi = std::atoi(dots + 2);
    (void)dots;
    return 3;
  }
  return 4;
}

std::string DescText(const char* help, const char* key, const char* note) {
  std::string d;
  DescInto(&d, help, key, note);
  return d;
}

const std::string& DescShown() { return g_shown; }

// ---- Page structure

void opt_begin(const char* id, float scale) {
  // Every opt_begin needs an opt_end: the ID, the rows child and the spacing pushed here are
  // popped there. The rows take 60% of the width; the description panel fills what is left beside
  // them.
  g_scale = scale;
  g_hover.clear();
  g_focus.clear();
  g_first.clear();
  const ImVec2 av = ImGui::GetContentRegionAvail();
  ImGui::PushID(id);
  ImGui::BeginChild("##rows", ImVec2(std::max(1.0f, std::floor(0.6f * av.x)), std::max(1.0f, av.y - g_bottom)),
                    false, ImGuiWindowFlags_NavFlattened);
  // A page whose rows place no items this frame (its window hidden, as ImGui hides one
  // drawn at alpha 0 on the first frame of the fade) cannot take the focus: the request
  // waits for the next frame that lays the page out.
  g_take_first = g_focus_req && !ImGui::GetCurrentWindow()->SkipItems;
  if (g_take_first) {
    g_focus_req = false;
    // A navigation move pending this frame is dropped so it cannot carry the focus off the row
    // about to take it.
    ImGui::NavMoveRequestCancel();
  }
  // Rows sit 6·s apart vertically while the page is open.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6 * scale));
  ImGui::Dummy(ImVec2(0, 2 * scale));
}

void opt_end() {
  const float s = g_scale;
  ImGui::PopStyleVar();
  ImGui::EndChild();
  // Hover wins over focus; with neither, the last text stays, and only an empty panel falls back
  // to the first row's.
  if (!g_hover.empty()) g_shown = g_hover;
  else if (!g_focus.empty()) g_shown = g_focus;
  else if (g_shown.empty()) g_shown = g_first;
  // SameLine(0, 0) puts the panel directly right of the rows child, its left edge 22·s further in.
  ImGui::SameLine(0, 0);
  const ImVec2 p = ImGui::GetCursorScreenPos(), av = ImGui::GetContentRegionAvail();
  const ImVec2 pmin(p.x + 22 * s, p.y), pmax(p.x + av.x, p.y + av.y - g_bottom);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(pmin, pmax, kPanelFill);
  list->AddRect(pmin, pmax, kLine, 0, 0, 1);
  DrawBrackets(list, pmin, pmax, kPanelBracket, 12 * s, 1.5f * s);
  const float fs = ImGui::GetFontSize();
  Text(list, 0.72f * fs, ImVec2(pmin.x + 14 * s, p.y + 8 * s), kMuted, "DESCRIPTION");
  ImGui::SetCursorScreenPos(ImVec2(pmin.x, p.y + 30 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 6 * s));
  // The child starts 30·s down, under the DESCRIPTION caption; it takes no navigation input or
  // focus, so the pad and keys stay among the rows.
  ImGui::BeginChild("##desc", ImVec2(std::max(1.0f, pmax.x - pmin.x), std::max(1.0f, pmax.y - pmin.y - 32 * s)),
                    false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoBackground |
                        ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
  ImGui::PushTextWrapPos(0);
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::TextUnformatted(g_shown.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopID();
}

void opt_focus_first() { g_focus_req = true; }
void opt_reserve_bottom(float height) { g_bottom = height; }
void opt_disable_next(const char* note) { g_disable_note = note; }
bool opt_editing() { return !g_edit_key.empty(); }
// True from opening until the field takes input, and again after a refused Enter until its focus
// is back.
bool opt_edit_opening() { return !g_edit_key.empty() && !g_edit_live; }

void opt_edit_cancel() {
  if (g_edit_key.empty()) return;
  // Nothing is stored, and g_edit_back stays unset, so no row is handed the focus.
  g_edit_key.clear();
  g_edit_refused.clear();
  g_edit_focus = false;
  g_edit_live = false;
  // ImGui keeps its field active across frames it does not see: the next frame with the
  // page would go on editing the text left in it.
  if (ImGui::GetCurrentContext()) ImGui::ClearActiveID();
}

// ---- Rows

void opt_group(const char* title) {
  const float s = g_scale;
  ImGui::Dummy(ImVec2(0, 4 * s));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float aw = ImGui::GetContentRegionAvail().x, g = 0.8f * ImGui::GetFontSize();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(p.x + 3 * s, p.y + 0.25f * g), ImVec2(p.x + 3 * s + 0.5f * g, p.y + 0.75f * g), kAccent);
  Text(list, g, ImVec2(p.x + 3 * s + 0.9f * g, p.y), kAccent, title);
  const float x1 = p.x + 3 * s + 1.4f * g + TextW(g, title);
  // The rule after the title is drawn only when room remains before the right edge.
  if (x1 < p.x + aw - 3 * s) list->AddLine(ImVec2(x1, p.y + 0.55f * g), ImVec2(p.x + aw - 3 * s, p.y + 0.55f * g), kLine, 1);
  ImGui::Dummy(ImVec2(std::max(1.0f, aw), 1.15f * g));
}

void opt_text(const char* text, bool highlight) {
  ImGui::PushTextWrapPos(0);
  ImGui::PushStyleColor(ImGuiCol_Text, highlight ? kAmber : kSoftText);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

// Any action, a press or either step, flips the value. The default is on unless the entry's
// default is "0"; an unknown key counts as default off.
bool opt_toggle(const char* key, const char* label, const char* help) {
  const qvncfg::Entry* row = qvncfg::Find(key);
  const bool v = qvncfg::GetBool(key);
  const bool def = row ? std::strcmp(row->def, "0") != 0 : false;
  RowView view;
  view.value = v ? "ON" : "OFF";
  view.is_default = v == def;
  if (Row(key, label, help, view) == 0) return false;
  qvncfg::Set(key, v ? "0" : "1");
  return true;
}

bool opt_choice(const char* key, const char* label, const char* const* labels, const char* help) {
  const qvncfg::Entry* row = qvncfg::Find(key);
  const Options opts = OptionsOf(row);
  const int n = opts.n;
  const std::string_view cur = qvncfg::View(key);
  int idx = -1, def = -1;
  for (int i = 0; i < n; i++) {
    if (idx < 0 && opts.v[i] == cur) idx = i;
    // The default is found by its text among the allowed values; when it is not in the list, def
    // stays -1 and no value is marked default.
    if (def < 0 && row && opts.v[i] == row->def) def = i;
  }
  // The row draws a NUL-terminated text: the value (or its bare allowed value), cut to fit.
  char shown[128];
  const std::string_view text = idx < 0 ? cur : opts.v[idx];
  const size_t len = std::min(text.size(), sizeof shown - 1);
  std::memcpy(shown, text.data(), len);
  shown[len] = 0;
  RowView view;
  view.value = idx >= 0 && labels ? labels[idx] : shown;
  view.is_default = idx == def;
  view.arrows = true;
  const int r = Row(key, label, help, view);
  if (r == 0 || n == 0) return false;
  // From a value outside the list, any action stores the first allowed value.
  if (idx < 0) return qvncfg::Set(key, opts.v[0]);
  // A press cycles forward and wraps; steps stop at the ends. With n = 3 and idx 2, a press gives
  // 0, while +1 clamps to 2 and stores nothing.
  const int next = r == 2 ? (idx + 1) % n : std::clamp(idx + r, 0, n - 1);
  if (next == idx) return false;
  return qvncfg::Set(key, opts.v[next]);
}

bool opt_slider(const char* key, const char* label, int lo, int hi, int step, const char* format, const char* help,
                const char* zero_text) {
  const qvncfg::Entry* row = qvncfg::Find(key);
  const int v = qvncfg::GetInt(key);
  // The default is the entry's text through atoi, or lo for an unknown key.
  const int d = row ? std::atoi(row->def) : lo;
  char text[48];
  // zero_text replaces the value 0; otherwise format receives v as an int.
  if (zero_text && v == 0) std::snprintf(text, sizeof text, "%s", zero_text);
  else std::snprintf(text, sizeof text, format, v);
  RowView view;
  view.value = text;
  view.is_default = v == d;
  view.arrows = true;
  // Position and width are read before Row moves the cursor; the track runs under the row's second
  // line from 18·s to 45% of the width, 2·s high, filled to v's fraction.
  const ImVec2 c = ImGui::GetCursorScreenPos();
  const float aw = ImGui::GetContentRegionAvail().x, s = g_scale;
  const float h = std::floor(2.15f * ImGui::GetFontSize());
  const int r = Row(key, label, help, view);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 t0(c.x + 18 * s, c.y + h - 4 * s), t1(c.x + 0.45f * aw, c.y + h - 2 * s);
  if (t1.x > t0.x) {
    list->AddRectFilled(t0, t1, kTrack);
    list->AddRectFilled(t0, ImVec2(t0.x + SliderFraction(v, lo, hi) * (t1.x - t0.x), t1.y), kAccent);
  }
  if (r == 0) return false;
  const int next = SliderNext(v, lo, hi, step, r, g_held);
  if (next == v) return false;
  return qvncfg::Set(key, std::to_string(next));
}

bool opt_edit(const char* key, const char* label, const char* help) {
  const std::string_view cur = qvncfg::View(key);
  // While this field is closed it is an ordinary row; a press opens it with the current value, cut
  // to fit the buffer, and starts the focus request.
  if (g_edit_key != key) {
    const qvncfg::Entry* row = qvncfg::Find(key);
    EditShownInto(&g_edit_shown, cur);
    RowView view;
    view.value = g_edit_shown.c_str();
    view.is_default = row && cur == row->def;
    if (Row(key, label, help, view) == 2) {
      g_edit_key = key;
      g_edit_orig = CutUtf8(std::string(cur), sizeof g_edit_buf - 1);
      std::memcpy(g_edit_buf, g_edit_orig.c_str(), g_edit_orig.size() + 1);
      g_edit_focus = true;
      g_edit_frames = 0;
      g_edit_refused.clear();
      g_edit_live = false;
    }
    return false;
  }
  // From here the field is open: a lit row frame with an ImGui text input inside it.
  ImGui::PushID(key);
  const float s = g_scale, fs = ImGui::GetFontSize();
  const ImVec2 c = ImGui::GetCursorScreenPos();
  const float x0 = c.x + 3 * s, y0 = c.y;
  const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x - 6 * s), h = std::max(1.0f, std::floor(2.15f * fs));
  RowFrame(ImGui::GetWindowDrawList(), ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), true, false);
  // A text Enter did not take: the box turns amber until the edit ends.
  if (!g_edit_refused.empty())
    ImGui::GetWindowDrawList()->AddRect(ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), kAmber, 0, 0, 1.5f * s);
  ImGui::SetCursorScreenPos(ImVec2(x0 + 16 * s, y0 + 0.3f * fs));
  ImGui::SetNextItemWidth(std::max(1.0f, w - 32 * s));
  if (g_edit_focus) {
    ImGui::SetKeyboardFocusHere();
    g_edit_focus = false;
  }
  const bool enter = ImGui::InputText("##edit", g_edit_buf, sizeof g_edit_buf, ImGuiInputTextFlags_EnterReturnsTrue);
  const bool active = ImGui::IsItemActive();
  if (active) g_edit_live = true;
  const ImGuiID nav = GImGui->NavId;
  // Navigation on the field or nowhere; only then is the row handed the focus back, so a click on
  // another row keeps that row's focus.
  const bool field_focused = nav == 0 || nav == ImGui::GetItemID();
  g_edit_frames++;
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  ImGui::Dummy(ImVec2(w, h));
  ImGui::PopID();
  // The description is rebuilt every frame from the help, any refusal and the keys' meaning.
  g_edit_help.assign(help ? help : "");
  if (!g_edit_refused.empty()) g_edit_help.append("\n\n").append(g_edit_refused);
  g_edit_help.append("\n\nEnter keeps the text, Esc cancels. Empty: the default.");
  DescInto(&g_focus, g_edit_help.c_str(), qvncfg::Find(key) ? key : nullptr, nullptr);
  if (enter) {
    // Only text the user changed is stored: an untouched value that was cut to fit the
    // field stays whole.
    const bool changed = g_edit_buf != g_edit_orig && g_edit_buf != cur;
    // ValueRefusal returns the reason the text cannot be stored, or null.
    if (const char* why = changed ? qvncfg::ValueRefusal(g_edit_buf) : nullptr) {
      // The settings file would not give this text back: the field stays open with it,
      // and the description says why it was not taken.
      g_edit_refused.assign("NOT TAKEN: ").append(why).append(".");
      g_edit_focus = true;
      g_edit_frames = 0;
      g_edit_live = false;  // the field takes input again once its focus is back
      return false;
    }
    g_edit_key.clear();
    g_edit_refused.clear();
    if (field_focused) g_edit_back = key;
    // The field closes in either case; the return value is Set's result only when the text
    // changed.
    if (changed) return qvncfg::Set(key, g_edit_buf);
    return false;
  }
  // The field lost focus without Enter (Esc, a click elsewhere): nothing is stored. The
  // focus arrives a frame after it was asked for.
  if (!active && g_edit_frames > 2) {
    g_edit_key.clear();
    g_edit_refused.clear();
    if (field_focused) g_edit_back = key;
  }
  return false;
}

bool opt_auto(const char* key, const char* label, const char* help) {
  int lo = 0, hi = 0;
  // Ranges step by 1 and show the plain number.
  switch (AutoKind(key, &lo, &hi)) {
    case 1: return opt_toggle(key, label, help);
    case 2: return opt_choice(key, label, nullptr, help);
    case 3: return opt_slider(key, label, lo, hi, 1, "%d", help, nullptr);
    case 4: return opt_edit(key, label, help);
    default: return false;
  }
}

bool opt_list(const char* key, const char* label, const char* const* names, int count, int* index,
              const char* fallback, const char* help) {
  RowView view;
  // An index outside 0..count-1 shows the fallback, or nothing when none is given.
  view.value = (*index >= 0 && *index < count) ? names[*index] : (fallback ? fallback : "");
  view.arrows = true;
  const int r = Row(key, label, help, view);
  // The caller owns the index and stores the choice; true means it changed. A press wraps forward,
  // steps stop at the ends.
  if (r == 0 || count == 0) return false;
  const int old = *index;
  // From outside the list (the fallback shown) any action lands on the first entry.
  if (old < 0 || old >= count) {
    *index = 0;
    return true;
  }
  *index = r == 2 ? (old + 1) % count : std::clamp(old + r, 0, count - 1);
  return *index != old;
}

bool opt_button(const char* key, const char* label, const char* help, const char* value) {
  RowView view;
  view.value = value ? value : "";
  // True only on a press; steps do nothing on a button row.
  return Row(key, label, help, view) == 2;
}

void opt_info(const char* key, const char* label, const char* value, const char* help) {
  RowView view;
  view.value = value ? value : "";
  // Drawn like any row for hover, focus and description; its result is dropped.
  Row(key, label, help, view);
}

void opt_bind_header(const char* a, const char* b, const char* c) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x, fs = ImGui::GetFontSize();
  float cols[3], cw;
  BindColumns(p.x, w, g_scale, cols, &cw);
  const char* caps[3] = {a, b, c};
  const float size = 0.75f * fs;
  for (int i = 0; i < 3; i++)
    Text(ImGui::GetWindowDrawList(), size, ImVec2(cols[i] + (cw - TextW(size, caps[i])) / 2, p.y), kMuted, caps[i]);
  ImGui::Dummy(ImVec2(std::max(1.0f, w), 0.9f * fs));
}

// Returns -1 for nothing, i when cell i is pressed, 10 + i when Delete, Backspace or the pad's
// left face button hits focused cell i; a later cell overrides an earlier one in the same frame.
int opt_bind_row(const char* id, const char* label, const char* help, const char* const* cells, const bool* enabled) {
  ImGui::PushID(id);
  const float s = g_scale, fs = ImGui::GetFontSize();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = std::max(1.0f, std::floor(1.75f * fs)), w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  float cols[3], cw;
  BindColumns(p.x, w, s, cols, &cw);
  cw = std::max(1.0f, cw);
  ImDrawList* list = ImGui::GetWindowDrawList();
  FitText(list, p.x + 12 * s, cols[0] - 0.3f * fs, p.y, h, kText, label, false);
  int result = -1;
  bool any_focus = false, any_hover = false;
  for (int i = 0; i < 3; i++) {
    const ImVec2 a(cols[i], p.y), b(cols[i] + cw, p.y + h);
    const char* text = cells[i] && cells[i][0] ? cells[i] : "-";
    const uint32_t tc = std::strcmp(text, "-") == 0 ? kDimText : kText;
    // A disabled cell places no item, so navigation skips it; empty cells show a dim "-".
    if (!enabled[i]) {
      list->AddRect(a, b, kCellBorder, 0, 0, 1);
      FitText(list, a.x + 6 * s, b.x - 6 * s, a.y, h, kDimText, text, true);
      continue;
    }
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(a);
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, 0u);
    const bool pressed = ImGui::InvisibleButton("##cell", ImVec2(cw, h));
    ImGui::PopStyleColor();
    TakeFirst();
    const bool hovered = ImGui::IsItemHovered(), focused = ImGui::IsItemFocused() && NavVisible();
    if (pressed) result = i;
    if (focused && (ImGui::IsKeyPressed(kScanDelete, false) || ImGui::IsKeyPressed(kScanBackspace, false) ||
                    PadKeyPressed(kPadFaceLeft, false)))
      result = 10 + i;
    any_focus |= focused;
    any_hover |= hovered;
    RowFrame(list, a, b, hovered || focused, false);
    FitText(list, a.x + 6 * s, b.x - 6 * s, a.y, h, tc, text, true);
    ImGui::PopID();
  }
  // Binding rows have no settings key, so their description is the help alone.
  if (any_focus) DescInto(&g_focus, help, nullptr, nullptr);
  if (any_hover) DescInto(&g_hover, help, nullptr, nullptr);
  if (g_first.empty()) DescInto(&g_first, help, nullptr, nullptr);
  // The cells placed their own items; the cursor goes back to the row start and one dummy of
  // height h keeps the layout to a single row.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(w, h));
  ImGui::PopID();
  return result;
}

}  // namespace qvnmenu
