// Placeholder frame of the first-run setup screen until it is drawn: the overlay frame
// hands its vblanks to it while the screen is active (the screen's state and checks are
// in menu/setup.cpp).
#include "menu/host.h"

namespace qvnmenu {

void SetupFrame(uint32_t, const Stats&) {}

}  // namespace qvnmenu
