// The raw frame stream: the displayed GS frame buffer as 512 x 448 RGB bytes (no header)
// to an existing file or FIFO, written by a thread of its own. A queue of a few frames
// between them: a reader that keeps up on average gets every frame, also when the vblanks
// come in bursts; while the queue is full (a reader slower than the vblanks), the vblank's
// frame is dropped and the loop goes on. The path is never created nor truncated.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gs/gs_interface.h"

namespace qvnstream {

inline constexpr uint32_t kWidth = 512;
inline constexpr uint32_t kHeight = 448;
inline constexpr uint32_t kFrameBytes = kWidth * kHeight * 3;  // 688128
// Frames waiting for the writer at most (besides the one it writes).
inline constexpr uint32_t kQueueFrames = 6;

// What the first open of the stream's path found.
struct Opened {
  bool ok = false;       // the path takes frames: opened, or a FIFO waiting for a reader
  bool waiting = false;  // a FIFO without a reader: frames are dropped until one opens it
  const char* error = "";  // why it could not be opened (when not ok)
};
// Creates the writer's shared object for path, opens the path once and starts the
// writer's thread, detached; a path that cannot be opened now is tried again with every
// frame. Once (a second call does nothing and returns a default Opened).
Opened Start(const std::string& path);
// True after Start.
bool Active();

// The per-vblank hook: when a stream runs and its queue has room, converts the displayed
// frame buffer of gs and queues it for the writer; otherwise drops this vblank's frame (the
// first drop after a report without any is logged). Never waits for the writer.
void Frame(qvngs::GSInterface& gs);
// Frames dropped since the last call (a full queue); 0 also when no stream runs.
uint64_t TakeDropped();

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
