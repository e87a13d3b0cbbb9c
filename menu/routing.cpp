// Placeholder event and gamepad routing until it is built: the overlay consumes no event
// and reads no gamepad (F1 / Esc / the pad combos do not open the menu yet; the game's
// open request and the pointer do).
#include "menu/host.h"

namespace qvnmenu {

bool Event(const qvnsdl::Event&) { return false; }
void PadFrame() {}

}  // namespace qvnmenu
