// What the picking asks of the pointer exchange, which stands above the native renderer:
// where the pointer is in game pixels, the game's selected and hovered outline ids and its
// hoverable mask, and where the object id read back under the pointer goes. The pointer
// exchange links itself here when it starts (qvnui::PointerInit); until then there is no
// pointer: nothing is outlined or read back. Main thread only.
#pragma once
#include <cstdint>

namespace qvnnative {

struct PointerLink {
  bool (*game)(int* x, int* y) = nullptr;  // whole game pixels; false when not over the game
  void (*outline_ids)(int* selected, int* hovered) = nullptr;
  void (*hoverable)(uint32_t mask[8]) = nullptr;  // bit k of the mask: id k + 1 may be hovered
  void (*set_pick)(int id) = nullptr;             // the id under the pointer, a few vblanks late
};

// Members left null keep the "no pointer" answers.
void SetPointerLink(const PointerLink& link);

// The calls the picking makes through the link.
bool LinkedPointerGame(int* x, int* y);
void LinkedOutlineIds(int* selected, int* hovered);
void LinkedHoverable(uint32_t mask[8]);
void LinkedSetPick(int id);

}  // namespace qvnnative
