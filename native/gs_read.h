// Reading the GS's own picture for the composite: the displayed frame buffer, the flat
// (fade) frame test and the colour/depth decode of a frame buffer.
#pragma once
#include <cstdint>
#include <vector>

namespace qvngs {
class GSInterface;
struct PrivRegisterState;
}  // namespace qvngs

namespace qvnnative {

struct Region;

// The FBP of the displayed frame buffer: DISPFB2 when PMODE enables circuit 2 alone, else
// DISPFB1 when it is non-zero, else 0 when DISPLAY1 is non-zero, else DISPFB2.
uint32_t DisplayFbp(const qvngs::PrivRegisterState& priv);

// Is the frame at fbp one flat, bright colour (a fade)? Samples 3761 words of the
// frame's first 0xE0000 bytes; false for fbp above 400 or memory that cannot be mapped.
bool FlatFrame(qvngs::GSInterface& gs, uint32_t fbp);
// The same test over a 4 MiB memory image.
bool FlatFrameIn(const uint8_t* memory, uint32_t fbp);

// out = the region's colour plane (RGBA8 words, the GS's alpha) then its depth plane (raw
// depth values), width x height each, decoded from a 4 MiB memory image on the row pool.
// Every read stays inside the 4 MiB whatever the registers say.
void DecodeGs(const uint8_t* memory, const Region& region, std::vector<uint32_t>& out);

// The widescreen side margin (86 GS pixels) for a region whose first batch has the given
// SCISSOR register: with display.widescreen on (re-read when the settings change), a
// 512-wide region and a scissor from x 0; else 0.
uint32_t WideMargin(const Region& region, uint64_t scissor);

}  // namespace qvnnative
