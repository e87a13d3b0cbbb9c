// Do-nothing native renderer until it is built: always off, never an image.
#include "native/native.h"

namespace qvnnative {

bool On() { return false; }
void Apply(ParallelGS::GSInterface&) {}
void Vsync(uint32_t, ParallelGS::GSInterface&, bool) {}
void Gif(uint32_t, const uint8_t*, uint32_t, ParallelGS::GSInterface&) {}
Live LiveImage(uint32_t* width, uint32_t* height, uint32_t* margin) {
  *width = 0;
  *height = 0;
  *margin = 0;
  return Live{};
}
uint32_t Scale() { return 1; }

}  // namespace qvnnative
