// The game's side of the audio ring, for tests: frames go into the ring, then write_pos is
// published with release order.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "channel/channel.h"

namespace audiotest {

struct Frame {
  int16_t l, r;
  bool operator==(const Frame&) const = default;
};

inline void WriteFrames(GpuAudioRing* ring, const std::vector<Frame>& frames) {
  uint32_t wp = std::atomic_ref<uint32_t>(ring->write_pos).load(std::memory_order_relaxed);
  for (const Frame& f : frames) {
    ring->samples[wp & kAudioFrameMask][0] = f.l;
    ring->samples[wp & kAudioFrameMask][1] = f.r;
    wp++;
  }
  std::atomic_ref<uint32_t>(ring->write_pos).store(wp, std::memory_order_release);
}

}  // namespace audiotest
