// Audio player: the ring in the shared memory, the device opened on the first vblank
// that sees the game's audio enabled, and the pull callback on SDL's audio thread.
#include "shell/audio/audio.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "platform/sdl/sdl_audio.h"

namespace qvnaudio {
namespace {

constexpr int kFadeFrames = 96;
constexpr float kDecay = 0.98f;
constexpr uint32_t kDefaultRate = 48000;
// The rates a device is opened at; any other but 0 (the default) opens at the default.
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;

// Main thread. The ring's words are shared with the game and SDL's audio thread.
GpuAudioRing* g_ring = nullptr;
bool g_tried = false;  // an open was attempted (a failure is not retried)
bool g_open = false;
// Audio thread only, once the device is open; reset by Poll before the open.
PullState g_pull;

// Lines carry their own "[audio] " tag and newline.
__attribute__((format(printf, 1, 2))) void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fputs(buf, stderr);
}

// SDL's audio thread.
void Pull(void* user, uint8_t* out, int bytes) {
  PullInto(static_cast<GpuAudioRing*>(user), &g_pull, out, bytes);
}

}  // namespace

void PullInto(GpuAudioRing* ring, PullState* st, uint8_t* out, int bytes) {
  if (bytes <= 0) return;
  const uint32_t n = static_cast<uint32_t>(bytes) / 4;
  // Bytes past the last whole frame are silence.
  std::memset(out + n * 4, 0, static_cast<size_t>(bytes) - n * 4);
  if (n == 0) return;

  // The game writes the samples before write_pos (release); acquire pairs with it.
  const uint32_t wp = qvnshm::Load(ring->write_pos, std::memory_order_acquire);
  uint32_t rp = qvnshm::Load(ring->read_pos, std::memory_order_relaxed);
  uint32_t available = wp - rp;
  if (available > kAudioFrames) {
    // More than the ring holds: the game's write position jumped. What lies in the ring is
    // old sound, so nothing is played until frames come after the new write position.
    if (!st->overrun_logged) {
      st->overrun_logged = true;
      Log("[audio] write position %u is %u frames past the read position %u (the ring holds %u): "
          "skipped to it\n", wp, available, rp, kAudioFrames);
    }
    rp = wp;
    available = 0;
    qvnshm::Store(ring->read_pos, rp, std::memory_order_release);
  }
  const uint32_t take = available < n ? available : n;

  int16_t frame[2];
  if (take > 0) {
    // At most two contiguous pieces: up to the ring's end, then from frame 0.
    const uint32_t first = rp & kAudioFrameMask;
    const uint32_t head = take < kAudioFrames - first ? take : kAudioFrames - first;
    std::memcpy(out, ring->samples[first], head * 4);
    if (take > head) std::memcpy(out + head * 4, ring->samples[0], (take - head) * 4);
    // The frames are copied out: the game may reuse them once read_pos moves.
    qvnshm::Store(ring->read_pos, rp + take, std::memory_order_release);

    if (st->starved) {
      st->starved = false;
      st->fade = kFadeFrames;
    }
    // Frame k of the copy is scaled by (96 - r) / 96 while r frames of fade are left;
    // a fade can run on over the following calls.
    for (uint32_t k = 0; k < take && st->fade > 0; k++, st->fade--) {
      const int gain = kFadeFrames - st->fade;
      std::memcpy(frame, out + k * 4, 4);
      frame[0] = static_cast<int16_t>(frame[0] * gain / kFadeFrames);
      frame[1] = static_cast<int16_t>(frame[1] * gain / kFadeFrames);
      std::memcpy(out + k * 4, frame, 4);
    }
    std::memcpy(frame, out + (take - 1) * 4, 4);
    st->held[0] = frame[0];
    st->held[1] = frame[1];
  }

  if (available < n) {
    if (!st->starved) {
      st->starved = true;
      qvnshm::Store(ring->underruns, qvnshm::Load(ring->underruns, std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
    }
    for (uint32_t k = take; k < n; k++) {
      st->held[0] *= kDecay;
      st->held[1] *= kDecay;
      frame[0] = static_cast<int16_t>(st->held[0]);  // truncated
      frame[1] = static_cast<int16_t>(st->held[1]);
      std::memcpy(out + k * 4, frame, 4);
    }
  }

  // frames_played is a u64 kept as two words, low word first.
  uint64_t played = qvnshm::Load(ring->frames_played[0], std::memory_order_relaxed) |
                    static_cast<uint64_t>(qvnshm::Load(ring->frames_played[1],
                                                       std::memory_order_relaxed)) << 32;
  played += n;
  qvnshm::Store(ring->frames_played[0], static_cast<uint32_t>(played), std::memory_order_relaxed);
  qvnshm::Store(ring->frames_played[1], static_cast<uint32_t>(played >> 32),
                std::memory_order_relaxed);
}

void Init(uint8_t* base) {
  g_ring = base ? reinterpret_cast<GpuAudioRing*>(base + kAudioOffset) : nullptr;
}

void Poll() {
  if (g_open || g_tried || !g_ring) return;
  if (qvnshm::Load(g_ring->enabled, std::memory_order_acquire) == 0) return;
  g_tried = true;
  if (!qvnsdl::StartAudio()) {
    Log("[audio] SDL audio: %s (no sound)\n", qvnsdl::AudioError());
    return;
  }
  uint32_t rate = qvnshm::Load(g_ring->rate, std::memory_order_relaxed);
  if (rate == 0) {
    rate = kDefaultRate;
  } else if (rate < kMinRate || rate > kMaxRate) {
    Log("[audio] sample rate %u Hz is outside %u..%u Hz: %u Hz instead\n", rate, kMinRate, kMaxRate,
        kDefaultRate);
    rate = kDefaultRate;
  }
  g_pull = PullState{};
  if (!qvnsdl::OpenAudio(static_cast<int>(rate), &Pull, g_ring)) {
    Log("[audio] SDL_OpenAudioDeviceStream: %s (no sound)\n", qvnsdl::AudioError());
    return;
  }
  g_open = true;
  // Frames written before the device opened are skipped. The callback does not run
  // before the device is resumed.
  qvnshm::Store(g_ring->read_pos, qvnshm::Load(g_ring->write_pos, std::memory_order_acquire),
                std::memory_order_release);
  qvnsdl::ResumeAudio();
  Log("[audio] SDL3 playback on \"%s\" (%s), %d Hz stereo\n", qvnsdl::AudioDeviceName(),
      qvnsdl::AudioDriverName(), static_cast<int>(rate));
}

void ResetForTest() {
  if (g_tried) qvnsdl::CloseAudio();
  g_ring = nullptr;
  g_tried = false;
  g_open = false;
}

uint32_t Underruns() {
  return g_ring ? qvnshm::Load(g_ring->underruns, std::memory_order_relaxed) : 0;
}

}  // namespace qvnaudio
