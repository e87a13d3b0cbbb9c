// Button prompts: which controller family's icons to show, the icon of a button loaded once
// from the prompt icon folder, and drawing it. Buttons: 0 south, 1 east, 2 west, 3 north,
// 4 lb, 5 rb, 6 lt, 7 rt, 8 back, 9 start. Families: 0 xbox, 1 playstation, 2 nintendo,
// 3 keyboard. Main thread only, inside the overlay frame.
#pragma once

#include <imgui/imgui.h>

#include <cstdint>

namespace qvnui {

// Once a frame, from the gamepad routing: whether a gamepad is open.
void PromptsFrame(bool pad);
// display.prompts when it names a family, else the connected pad's gamepad.layout, else
// the keyboard.
int PromptFamily();
// The overlay texture id of the icon for button 0..9, or 0 when there is none (the caller
// then draws its own glyph).
uint64_t PromptIcon(int button);
// Draws the icon as a square of side size centred on centre; false (nothing drawn) when
// there is no icon.
bool PromptDraw(ImDrawList* list, int button, ImVec2 centre, float size, float alpha);

// The label of prompt button 0..9 in PromptFamily()'s naming ("" for any other button):
// A B X Y LB RB LT RT VIEW MENU (xbox); the four symbols, L1 R1 L2 R2 SHARE OPTIONS
// (playstation); B A Y X L R ZL ZR, the minus sign, + (nintendo); the default keys
// K L J I Q E 1 3 BKSP ENTER (keyboard). Where a prompt has no icon, its label or glyph
// shows this name, so every prompt on screen speaks for one family.
const char* PromptLabel(int button);

// Test seams. PromptsResetForTest forgets the icon folder and every cached icon, so the
// next load looks for the folder again. PromptsSetUploadForTest replaces the texture
// upload (null restores the overlay renderer's).
void PromptsResetForTest();
using PromptUpload = uint64_t (*)(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height);
void PromptsSetUploadForTest(PromptUpload upload);

}  // namespace qvnui
