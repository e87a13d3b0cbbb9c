// Audio player: plays the game's mixed stereo samples from the audio ring in the
// shared memory through the default playback device.
//
// Init, Poll and Underruns run on the main thread; the pull callback runs on SDL's
// audio thread. The two share only the ring's words.
#pragma once

#include <cstdint>

struct GpuAudioRing;

namespace qvnaudio {

// Records where the ring is: base + 0x4440000 (null base: no ring, no sound).
void Init(uint8_t* base);
// Once per vblank: opens the playback device the first time the game's `enabled`
// word is seen non-zero. An open is attempted at most once; a failure leaves the
// process silent.
void Poll();
// Starvation periods counted in the ring, or 0 when there is no ring.
uint32_t Underruns();

// Audio-thread state of the pull: the starved flag, the frames of fade-in left and
// the held frame (the last frame delivered).
struct PullState {
  bool starved = false;
  int fade = 0;
  float held[2] = {0.0f, 0.0f};
  bool overrun_logged = false;  // a jump of the write position past the ring was logged
};

// Fills `bytes` bytes at out with signed 16-bit stereo frames from the ring: as many
// as are available are copied (fading in after a starvation), the rest of the whole
// frames hold the last frame decaying, and bytes past the last whole frame are zero.
// A write position more than the ring's 32768 frames ahead is an overrun: `read_pos`
// skips to it (logged once) and the request starves. Advances `read_pos`, counts a new
// starvation in `underruns` and adds the frames to `frames_played`. Allocates nothing.
// A request holds at most the ring's 32768 frames (the device asks for 512 at a time).
void PullInto(GpuAudioRing* ring, PullState* st, uint8_t* out, int bytes);

// Test seam: closes the device if one is open and forgets the ring and the attempt.
void ResetForTest();

}  // namespace qvnaudio
