// The native renderer's interface to the host shell: control, GIF entry, batch intake,
// per-vblank work and the picture it publishes. Main thread only.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/vk/vulkan.h"

namespace qvngs {
class GSInterface;
}

namespace qvnnative {

// Unaligned reads of a batch's little-endian words.
inline uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float F32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// At start-up: keeps the device, reads the scale, and when renderer.native is set (any
// text but empty and "0") builds the resources and turns on. True when on.
bool Init(Vulkan::Device* device);
// The renderer is on.
bool On();
// Re-reads its settings after a settings change; turning on seeds the GS mirror from gs.
void Apply(qvngs::GSInterface& gs);
// Its vblank work: the per-vblank bookkeeping always; the redraw and composite (published
// as the composite image) only when present says this vblank's picture may be shown, and at
// the device's pace: not while the device still makes the last one (a debug shot's vblank
// waits for it and composes whatever present says).
void Vsync(uint32_t vsync, qvngs::GSInterface& gs, bool present);
// Whether a composite is still being made on the device: a present now would wait for it.
// Never waits.
bool Composing();
// The last vblank's composite was due but not made (the device was busy with the one
// before, or not yet ready for another): it is still to be made.
bool CompositeDue();
// After the last vblank, while no message has come since: makes the composite it left due
// once the device is ready for it, from the same batches and GS memory (a composite due at
// a vblank before it was replaced by that vblank's); it no longer counts as skipped. True
// when one was made. Never waits.
bool ComposeLate(qvngs::GSInterface& gs);
// Composites made, and composites due but not made (a vblank not to be presented, or the
// device busy with an earlier one), since start.
uint64_t CompositesMade();
uint64_t CompositesSkipped();
// A GIF packet for the GS while the renderer is on: the mirror follows it, then the GS.
void Gif(uint32_t path, const uint8_t* data, uint32_t size, qvngs::GSInterface& gs);
// One MsgBatch (kind, word b, payload), with the renderer on or off.
void Batch(uint32_t sub_type, uint32_t count, const uint8_t* data, uint32_t size);

// The current composite image (empty when none) with its size at 1x and its widescreen
// side margin in 1x pixels. `serial` tells pictures apart: a new picture always has a new
// serial, even when its image memory is reused.
struct Live {
  Vulkan::ImageHandle image;
  uint64_t serial = 0;
};
Live LiveImage(uint32_t* width, uint32_t* height, uint32_t* margin);
// The internal scale of the composite image (1 to 8).
uint32_t Scale();

// Memory domain for buffers the processor fills every frame: host-visible device memory
// when the device has a large such heap (Resizable BAR), else host memory. Decided once.
Vulkan::BufferDomain StreamDomain(const Vulkan::Device& device, bool prefer_device);

// "[native] " log line.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvnnative
