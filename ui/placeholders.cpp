// Do-nothing bodies of the overlay calls whose rebuilt screens are not written yet: no
// screen is active, nothing is drawn, no fade.
// Each line goes when its real code comes.
#include "ui/menu_internal.h"
#include "ui/overlay_calls.h"

namespace qvnui {

bool SkipActive() { return false; }
void CaptionDraw(ImDrawList*, ImFont*, float, float, float, float) {}
void SkipDraw(ImDrawList*, ImFont*, float, float, float, float) {}

}  // namespace qvnui

// The menu list's sprites, pause panel, title screen and settings hint.
namespace qvnui::menu {

void SpriteDraw(const Ctx&, const GpuUiMenuOp&, int) {}
void PauseDraw(const Ctx&, const GpuUiMenuOp&) {}
void TitleDraw(const Ctx&, const GpuUiMenuOp&) {}
void SettingsHint(ImDrawList*, ImFont*, float, float, float, float) {}

}  // namespace qvnui::menu
