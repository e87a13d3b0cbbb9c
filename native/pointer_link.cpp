/*
 * Keeps the one link handed to SetPointerLink and forwards each Linked call through it. A null
 * member gives the "no pointer" answer instead: zeroed outputs, a false return, a clear mask, or a
 * dropped pick.
 */
#include "native/pointer_link.h"

#include <cstring>

namespace qvnnative {
namespace {

PointerLink g_link;

}  // namespace

// Copies every member, so a later call replaces the whole link, null members included.
void SetPointerLink(const PointerLink& link) { g_link = link; }

bool LinkedPointerGame(int* x, int* y) {
  if (g_link.game) return g_link.game(x, y);
  if (x) *x = 0;
  if (y) *y = 0;
  return false;
}

void LinkedOutlineIds(int* selected, int* hovered) {
  if (g_link.outline_ids) return g_link.outline_ids(selected, hovered);
  if (selected) *selected = 0;
  if (hovered) *hovered = 0;
}

void LinkedHoverable(uint32_t mask[8]) {
  if (g_link.hoverable) return g_link.hoverable(mask);
  std::memset(mask, 0, 8 * sizeof(uint32_t));
}

void LinkedSetPick(int id) {
  if (g_link.set_pick) g_link.set_pick(id);
}

}  // namespace qvnnative
