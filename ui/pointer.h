// The pointer exchange: this process owns the mouse and trades the pointer with the game
// through the shared GpuUiPointer record. The overlay's event routing hands mouse events
// here, the rebuilt UI registers clickable and opaque areas while it draws, and the overlay
// frame calls PointerEnd once a frame (also on frames without an ImGui frame), which
// decides what is under the pointer, swallows a click on the settings hint and publishes
// our half / reads the game's half. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include <imgui/imgui.h>

namespace qvnui {

// Button numbers of PointerButton (as the window layer reports them).
inline constexpr int kPointerLeft = 1;
inline constexpr int kPointerMiddle = 2;
inline constexpr int kPointerRight = 3;
inline constexpr int kPointerX1 = 4;
inline constexpr int kPointerX2 = 5;

// Hit-area groups as the game receives them in hit_group.
inline constexpr int kHitTitleRow = 1;
inline constexpr int kHitBattleRow = 2;
inline constexpr int kHitButtonRow = 3;
inline constexpr int kHitSettings = 4;
inline constexpr int kHitSkip = 5;

// base: the shared region (the record lies at kPointerOffset), or null to disable the
// exchange (hit testing, the settings click and the queries keep working). Either way it
// links PointerGame, PointerOutlineIds, PointerHoverable and PointerSetPick to the native
// renderer's picking (native/pointer_link.h).
void PointerInit(void* base);

// Events, in window units.
void PointerMove(float x, float y);
void PointerButton(int button, bool down);
void PointerWheel(float amount);  // vertical, positive away from the user
void PointerLeave();
void PointerFocusLost();
void PointerHide();  // the pointer counts as idle at once

// Per-frame registration, between PointerBegin and PointerEnd.
void PointerBegin();
void PointerBlock(ImVec2 a, ImVec2 b);  // opaque area, any two corners
void PointerHit(ImVec2 min, ImVec2 max, int group, int id);
void PointerSettings(ImVec2 min, ImVec2 max);  // the settings hint; the last call counts
// Top edge at which the box, moved straight up, clears the opaque areas registered so far
// with gap units below each.
float PointerFreeAbove(ImVec2 min, ImVec2 max, float gap);

// Queries (state decided by the last PointerEnd).
bool PointerHovered(int group, int id, bool* pressed);
bool PointerHot();
bool PointerVisible();
uint32_t PointerSkip();
const std::string& PointerCaption();
bool PointerGame(int* x, int* y);  // whole game pixels, centre anchor
void PointerOutlineIds(int* selected, int* hovered);
void PointerHoverable(uint32_t mask[8]);
void PointerSetPick(int id);

// End of frame. (x, y, w, h): the game picture in window units; menu_shown: the rebuilt
// game menu is drawn this frame; open: the overlay menu is open. True when a left click
// landed on the settings hint. Draws nothing; list may be null.
bool PointerEnd(ImDrawList* list, float x, float y, float w, float h, bool menu_shown, bool open);

// Test seams: the clock (monotonic seconds; null restores the steady clock) and a reset to
// the start state (record detached).
void PointerSetClockForTest(double (*now)());
void PointerResetForTest();

}  // namespace qvnui
