// Placeholder settings window until it is built: the open menu draws no page, has no
// rows to focus and no binding capture to end.
#include "menu/host.h"

namespace qvnmenu {

void LayoutMenu(float) {}
void opt_focus_first() {}
void CaptureEnd() {}

}  // namespace qvnmenu
