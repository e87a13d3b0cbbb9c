// Do-nothing bodies of the overlay calls whose rebuilt screens are not written yet: no
// screen is active, nothing is drawn, no fade.
// Each line goes when its real code comes.
#include "ui/overlay_calls.h"

namespace qvnui {

bool SkipActive() { return false; }
void MenuDraw(ImDrawList*, ImFont*, float, float, float, float) {}
void CaptionDraw(ImDrawList*, ImFont*, float, float, float, float) {}
void SkipDraw(ImDrawList*, ImFont*, float, float, float, float) {}

}  // namespace qvnui
