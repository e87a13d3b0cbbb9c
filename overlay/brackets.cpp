// Corner brackets, shared by the overlay's panels and the rebuilt UI.
#include <imgui/imgui.h>

#include "overlay/render.h"

namespace qvnmenu {

// Each corner gets two lines of `length` that start at the corner point and run along its two
// edges toward the box's inside: +x and +y at min, -x and -y at max, one of each at the other two
// corners. The arms of neighbouring corners overlap when a side is shorter than twice `length`.
void DrawBrackets(ImDrawList* list, ImVec2 min, ImVec2 max, uint32_t colour, float length, float thickness) {
  list->AddLine(min, ImVec2(min.x + length, min.y), colour, thickness);
  list->AddLine(min, ImVec2(min.x, min.y + length), colour, thickness);
  list->AddLine(ImVec2(max.x, min.y), ImVec2(max.x - length, min.y), colour, thickness);
  list->AddLine(ImVec2(max.x, min.y), ImVec2(max.x, min.y + length), colour, thickness);
  list->AddLine(ImVec2(min.x, max.y), ImVec2(min.x + length, max.y), colour, thickness);
  list->AddLine(ImVec2(min.x, max.y), ImVec2(min.x, max.y - length), colour, thickness);
  list->AddLine(max, ImVec2(max.x - length, max.y), colour, thickness);
  list->AddLine(max, ImVec2(max.x, max.y - length), colour, thickness);
}

}  // namespace qvnmenu
