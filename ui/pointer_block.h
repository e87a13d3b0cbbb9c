// Registration of opaque panels with the pointer exchange, so clicks on a panel do not
// reach the game. PLACEHOLDER: does nothing until the pointer exchange exists; it then
// replaces this file.
#pragma once

#include <imgui/imgui.h>

namespace qvnui {

void PointerBlock(ImVec2 a, ImVec2 b);

}  // namespace qvnui
