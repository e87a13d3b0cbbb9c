// Placeholder settings record and performance overlay until they are built: nothing is
// published to the game, the overlay mode reads as off, nothing is drawn.
#include "menu/host.h"

namespace qvnmenu {

void Publish(bool) {}
int OverlayMode() { return 0; }
void PerfOverlay(ImDrawList*, float) {}

}  // namespace qvnmenu
