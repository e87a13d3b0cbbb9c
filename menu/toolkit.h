// The option-row toolkit of the settings window: a page is a scrolling column of rows
// on the left and a description panel on the right. Every row reads and writes its
// settings key itself. Main thread only, inside an ImGui frame.
#pragma once
#include <imgui/imgui.h>

#include <cstdint>
#include <string>

namespace qvnmenu {

// ---- Palette (ImGui packed colours, red in the low byte)
inline constexpr uint32_t kAccent = 0xFFFFD676;
inline constexpr uint32_t kPanelBracket = 0xFFEBB496;
inline constexpr uint32_t kLine = 0x46EBB496;
inline constexpr uint32_t kTrack = 0x28EBB496;
inline constexpr uint32_t kRowBorder = 0x2DEBB496;
inline constexpr uint32_t kFaintBorder = 0x16EBB496;
inline constexpr uint32_t kCellBorder = 0x12EBB496;
inline constexpr uint32_t kLitDisabledBorder = 0x5AFFD676;
inline constexpr uint32_t kRowFill = 0x501E0808;
inline constexpr uint32_t kLitFill = 0x5A964C3C;
inline constexpr uint32_t kGlow = 0x2EFFD676;
inline constexpr uint32_t kGlowEnd = 0x00FFD676;
inline constexpr uint32_t kPanelFill = 0x96220A0A;
inline constexpr uint32_t kText = 0xFFFCEEE8;
inline constexpr uint32_t kSoftText = 0xFFCDA296;
inline constexpr uint32_t kDimText = 0xFF8C6A64;
inline constexpr uint32_t kAmber = 0xFF62C4F4;
inline constexpr uint32_t kMuted = 0xFF999171;

// ---- Page structure
void opt_begin(const char* id, float scale);
void opt_end();
void opt_focus_first();
void opt_reserve_bottom(float height);
void opt_disable_next(const char* note);
bool opt_editing();
// An edit row's field was opened and takes no typed input yet (its focus arrives a frame
// or two after the activation): what was typed after the activation waits for it.
bool opt_edit_opening();
// Ends an edit row's edit without storing its text (the menu closed).
void opt_edit_cancel();

// ---- Rows (true when a new value was stored unless said otherwise)
void opt_group(const char* title);
void opt_text(const char* text, bool highlight);
bool opt_toggle(const char* key, const char* label, const char* help);
bool opt_choice(const char* key, const char* label, const char* const* labels, const char* help);
bool opt_slider(const char* key, const char* label, int lo, int hi, int step, const char* format, const char* help,
                const char* zero_text);
bool opt_edit(const char* key, const char* label, const char* help);
bool opt_auto(const char* key, const char* label, const char* help);
// Chooses an index into names held by the caller; true when *index changed.
bool opt_list(const char* key, const char* label, const char* const* names, int count, int* index,
              const char* fallback, const char* help);
// True when activated.
bool opt_button(const char* key, const char* label, const char* help, const char* value);
void opt_info(const char* key, const char* label, const char* value, const char* help);
void opt_bind_header(const char* a, const char* b, const char* c);
// -1 nothing, 0..2 a cell activated, 10..12 a cell asked to be cleared.
int opt_bind_row(const char* id, const char* label, const char* help, const char* const* cells, const bool* enabled);

// ---- Pure helpers (exposed for tests)

// Columns of the binding table: x of the three cells and their width.
void BindColumns(float x, float w, float s, float* cols, float* cell_w);
// The slider's new value for a row result r (2 activation, -1 / +1 step), computed in
// 64 bits and clamped to lo..hi.
int SliderNext(int v, int lo, int hi, int step, int r, bool held);
// The fraction of the slider track, 0..1.
float SliderFraction(int v, int lo, int hi);
// The text an edit row shows for a value.
std::string EditShown(const std::string& value);
// value cut to at most max bytes at a UTF-8 character boundary.
std::string CutUtf8(const std::string& value, size_t max);
// The widget opt_auto picks for a key: 0 none, 1 toggle, 2 choice, 3 slider, 4 edit;
// lo / hi for a slider.
int AutoKind(const char* key, int* lo, int* hi);
// The description text of a row.
std::string DescText(const char* help, const char* key, const char* note);
// The description panel's text now.
const std::string& DescShown();

}  // namespace qvnmenu
