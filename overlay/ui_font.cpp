/*
 * Defines storage for the rebuilt UI's four font pointers, each null at start.
 */
#include "overlay/ui_font.h"

namespace qvnui {

ImFont* g_ui_font[4] = {nullptr, nullptr, nullptr, nullptr};

}  // namespace qvnui
