// What the overlay frame asks of the rebuilt UI each vblank: the probes, the drawers and
// the pointer exchange. Rectangles are the picture in overlay units (x, y, w, h).
#pragma once
#include <cstdint>

struct ImDrawList;
struct ImFont;

namespace qvnui {

bool DialogActive(uint32_t vblank);
bool BattleActive(uint32_t vblank);
bool MenuActive(uint32_t vblank);
bool MenuWantsSettings();
bool SkipActive();
// The game shows a caption (its frame must run even with nothing else on screen).
bool CaptionActive();
void AnimFrame(double now);
void ArtFrame();  // ui/art.h
void AnimGc(double age);
void MenuDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h);
void BattleDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, uint32_t vblank);
void DialogDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, double t);
// The menu list's pause panel, which MenuDraw leaves out so that it lies over the battle HUD
// and the dialog box: drawn after them, with the placing MenuDraw gave it.
void MenuPauseDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h);
// The game's fade colour while the menu list that set it is fresh at this vblank (the
// list's own ageing) and the fade was set within 8 list frames; else 0.
uint32_t ScreenFade(uint32_t vblank);
void CaptionDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h);
void SkipDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h);
bool PointerVisible();
bool PointerHot();
void PointerBegin();
bool PointerEnd(ImDrawList* list, float x, float y, float w, float h, bool menu_shown, bool open);
// Mouse input for the pointer while the overlay menu is closed (window units).
void PointerMove(float x, float y);
void PointerButton(int button, bool down);
void PointerWheel(float amount);
void PointerLeave();
void PointerFocusLost();
// A key or gamepad button was pressed: the idle pointer hides.
void PointerHide();

}  // namespace qvnui
