// Placeholder settings window until it is built: the open menu draws no page.
#include "menu/host.h"

namespace qvnmenu {

void LayoutMenu(float) {}

}  // namespace qvnmenu
