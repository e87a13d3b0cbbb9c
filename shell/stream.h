// The raw frame stream: once per vblank the displayed GS frame buffer as 512 x 448 RGB
// bytes (no header) to an existing file or FIFO, written by a thread of its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gs/gs_interface.h"

namespace qvnstream {

inline constexpr uint32_t kWidth = 512;
inline constexpr uint32_t kHeight = 448;
inline constexpr uint32_t kFrameBytes = kWidth * kHeight * 3;  // 688128

// Creates the writer's shared object for path and starts its thread, detached. Once.
void Start(const std::string& path);
// True after Start.
bool Active();

// The per-vblank hook: when a stream runs and the writer is idle, converts the displayed
// frame buffer of gs and hands it to the writer; otherwise drops this vblank's frame.
void Frame(qvngs::GSInterface& gs);

// The displayed frame buffer as the privileged registers select it.
struct Display {
  uint32_t base;   // base block (FBP * 32)
  uint32_t width;  // buffer width in 64-pixel units (0 taken as 8)
  uint32_t psm;    // storage mode
  uint32_t x, y;   // origin
};
Display Select(const qvngs::PrivRegisterState& regs);
// Converts the 512 x 448 pixels at d from the 4 MiB image vram into rgb (kFrameBytes).
// Reads stay inside the image whatever the registers hold.
void Convert(const uint8_t* vram, const Display& d, uint8_t* rgb);

}  // namespace qvnstream
