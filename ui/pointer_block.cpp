// PLACEHOLDER until the pointer exchange exists: opaque areas are not registered yet.
#include "ui/pointer_block.h"

namespace qvnui {

void PointerBlock(ImVec2, ImVec2) {}

}  // namespace qvnui
