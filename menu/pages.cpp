// Placeholder settings window until it is built: the open menu draws no page and has no
// rows to focus.
#include "menu/host.h"

namespace qvnmenu {

void LayoutMenu(float) {}
void opt_focus_first() {}

}  // namespace qvnmenu
