// Placeholders until the GPU redraw, the composite and the debug shots are built: no
// composite is made, so the presenter keeps showing the GS picture.
#include "native/store.h"

namespace qvnnative {

void Composite(ParallelGS::GSInterface&) {}
void TrimTextures() {}
void Shot(uint32_t, ParallelGS::GSInterface&) {}

}  // namespace qvnnative
