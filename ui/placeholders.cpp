// Do-nothing bodies of the menu list's renderers that are not written yet: nothing is drawn.
// Each line goes when its real code comes.
#include "ui/menu_internal.h"

// The menu list's sprites, pause panel and title screen.
namespace qvnui::menu {

void SpriteDraw(const Ctx&, const GpuUiMenuOp&, int) {}
void PauseDraw(const Ctx&, const GpuUiMenuOp&) {}
void TitleDraw(const Ctx&, const GpuUiMenuOp&) {}

}  // namespace qvnui::menu
