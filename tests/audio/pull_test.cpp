// The pull callback's logic on a ring in ordinary memory: copying, wrapping, starvation
// with its decaying hold, the fade-in after it, counters and odd request sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "shell/audio/audio.h"

// The replaced operators below pair malloc with free; the warning cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Every allocation in this test program is counted, to prove the pull makes none.
std::atomic<int> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Frame {
  int16_t l, r;
};

struct Spot {
  int index;  // frame of the output; -1 ends the list
  int16_t l, r;
};

// One request of the device after the game wrote `add` more frames.
struct Step {
  uint32_t add;       // frames the game appends before the request
  int bytes;          // bytes the device asks for
  uint32_t consumed;  // read_pos advance
  uint32_t underruns; // underrun count after the request
  Spot spots[8];
};

struct Scenario {
  const char* name;
  uint32_t start_pos;               // read_pos = write_pos = start_pos at the start
  bool ramp;                        // ring frame p holds (p - 16384, 16383 - p), else (9600, -4800)
  std::vector<Step> steps;
};

class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = std::make_unique<GpuAudioRing>();
    std::memset(ring_.get(), 0, sizeof(GpuAudioRing));
  }
  uint64_t Played() const {
    return ring_->frames_played[0] | static_cast<uint64_t>(ring_->frames_played[1]) << 32;
  }
  std::unique_ptr<GpuAudioRing> ring_;
  qvnaudio::PullState st_;
};

const Scenario kScenarios[] = {
    {"starve_hold_then_fade",
     0,
     false,
     {
         // 300 of 512 frames: 300 copied unfaded, 212 held decaying by 0.98 per frame.
         {300, 2048, 300, 1,
          {{0, 9600, -4800}, {299, 9600, -4800}, {300, 9408, -4704}, {301, 9219, -4609},
           {302, 9035, -4517}, {511, 132, -66}, {-1, 0, 0}}},
         // Still nothing: the hold keeps decaying, the same starvation is not counted again.
         {0, 2048, 0, 1, {{0, 129, -64}, {511, 0, 0}, {-1, 0, 0}}},
         // Frames again: the first 96 fade in from silence.
         {1000, 2048, 512, 1,
          {{0, 0, 0}, {1, 100, -50}, {48, 4800, -2400}, {95, 9500, -4750}, {96, 9600, -4800},
           {511, 9600, -4800}, {-1, 0, 0}}},
     }},
    {"fade_spreads_over_calls",
     0,
     false,
     {
         {0, 64, 0, 1, {{0, 0, 0}, {15, 0, 0}, {-1, 0, 0}}},
         {40, 160, 40, 1, {{0, 0, 0}, {39, 3900, -1950}, {-1, 0, 0}}},
         {100, 400, 100, 1, {{0, 4000, -2000}, {55, 9500, -4750}, {56, 9600, -4800}, {-1, 0, 0}}},
     }},
    {"copy_wraps_at_ring_end",
     32766,
     true,
     {{4, 16, 4, 0, {{0, 16382, -16383}, {1, 16383, -16384}, {2, -16384, 16383},
                     {3, -16383, 16382}, {-1, 0, 0}}}}},
    {"positions_wrap_at_32_bits",
     0xFFFFFFFEu,
     true,
     {{4, 16, 4, 0, {{0, 16382, -16383}, {1, 16383, -16384}, {2, -16384, 16383},
                     {3, -16383, 16382}, {-1, 0, 0}}}}},
    {"odd_byte_counts",
     0,
     false,
     {
         {10, 6, 1, 0, {{0, 9600, -4800}, {-1, 0, 0}}},  // 6 bytes: one whole frame
         {0, 3, 0, 0, {{-1, 0, 0}}},                     // less than a frame: none
     }},
};

TEST_F(Pull, Scenarios) {
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    SetUp();
    st_ = qvnaudio::PullState{};
    for (uint32_t p = 0; p < kAudioFrames; p++) {
      ring_->samples[p][0] = sc.ramp ? static_cast<int16_t>(static_cast<int>(p) - 16384) : 9600;
      ring_->samples[p][1] = sc.ramp ? static_cast<int16_t>(16383 - static_cast<int>(p)) : -4800;
    }
    ring_->read_pos = ring_->write_pos = sc.start_pos;
    uint64_t played = 0;
    for (size_t s = 0; s < sc.steps.size(); s++) {
      const Step& step = sc.steps[s];
      SCOPED_TRACE(s);
      ring_->write_pos += step.add;
      const uint32_t rp = ring_->read_pos;
      std::vector<uint8_t> out(step.bytes + 8, 0xAB);  // 8 guard bytes past the request
      qvnaudio::PullInto(ring_.get(), &st_, out.data(), step.bytes);
      EXPECT_EQ(ring_->read_pos - rp, step.consumed);
      EXPECT_EQ(ring_->underruns, step.underruns);
      played += step.bytes / 4;
      EXPECT_EQ(Played(), played);
      for (int i = step.bytes / 4 * 4; i < step.bytes; i++) EXPECT_EQ(out[i], 0) << i;
      for (int i = step.bytes; i < step.bytes + 8; i++) EXPECT_EQ(out[i], 0xAB) << "overrun";
      for (const Spot* sp = step.spots; sp->index >= 0; sp++) {
        Frame f;
        std::memcpy(&f, out.data() + sp->index * 4, 4);
        EXPECT_EQ(f.l, sp->l) << "frame " << sp->index;
        EXPECT_EQ(f.r, sp->r) << "frame " << sp->index;
      }
    }
  }
}

TEST_F(Pull, NothingAskedTouchesNothing) {
  ring_->write_pos = 100;
  uint8_t out[4] = {1, 2, 3, 4};
  for (int bytes : {0, -4}) {
    qvnaudio::PullInto(ring_.get(), &st_, out, bytes);
    EXPECT_EQ(ring_->read_pos, 0u);
    EXPECT_EQ(ring_->underruns, 0u);
    EXPECT_EQ(Played(), 0u);
  }
  EXPECT_EQ(out[0], 1);
}

TEST_F(Pull, FramesPlayedCarriesIntoHighWord) {
  ring_->frames_played[0] = 0xFFFFFF00u;
  ring_->frames_played[1] = 7;
  uint8_t out[2048];
  qvnaudio::PullInto(ring_.get(), &st_, out, sizeof out);
  EXPECT_EQ(Played(), (uint64_t{8} << 32) + 0x100u);
}

TEST_F(Pull, AllocatesNothing) {
  uint8_t out[4096];
  qvnaudio::PullInto(ring_.get(), &st_, out, sizeof out);
  const int before = g_allocs.load();
  for (int i = 0; i < 64; i++) {
    ring_->write_pos += (i % 3) * 700;  // copies, wraps, starvations and fades
    qvnaudio::PullInto(ring_.get(), &st_, out, 1024 + (i % 4) * 1000);
  }
  EXPECT_EQ(g_allocs.load(), before);
}

// The game appends frames on another thread while the device pulls: every frame it wrote
// comes out once and in order (frames inside a fade-in excepted).
TEST_F(Pull, ConcurrentWriterLosesNothing) {
  constexpr uint32_t kTotal = 400000;
  std::thread game([&] {
    uint32_t wp = 0;
    while (wp < kTotal) {
      const uint32_t rp = std::atomic_ref<uint32_t>(ring_->read_pos).load(std::memory_order_acquire);
      uint32_t room = kAudioFrames - (wp - rp);
      if (room > 300) room = 300;
      if (room > kTotal - wp) room = kTotal - wp;
      for (uint32_t k = 0; k < room; k++, wp++) {
        ring_->samples[wp & kAudioFrameMask][0] = static_cast<int16_t>(wp);
        ring_->samples[wp & kAudioFrameMask][1] = static_cast<int16_t>(~wp);
      }
      std::atomic_ref<uint32_t>(ring_->write_pos).store(wp, std::memory_order_release);
      std::this_thread::yield();
    }
  });
  uint8_t out[2048];
  uint32_t next = 0;
  int fade_left = 0;
  int bad = 0;
  while (next < kTotal) {
    const uint32_t rp = std::atomic_ref<uint32_t>(ring_->read_pos).load(std::memory_order_relaxed);
    qvnaudio::PullInto(ring_.get(), &st_, out, sizeof out);
    const uint32_t got = std::atomic_ref<uint32_t>(ring_->read_pos).load(std::memory_order_relaxed) - rp;
    for (uint32_t k = 0; k < got; k++, next++) {
      if (fade_left > 0) {
        fade_left--;
        continue;
      }
      Frame f;
      std::memcpy(&f, out + k * 4, 4);
      if (f.l != static_cast<int16_t>(next) || f.r != static_cast<int16_t>(~next)) bad++;
    }
    if (got < sizeof out / 4) fade_left = 96;  // a starvation: the next frames fade in
  }
  game.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(next, kTotal);
}

}  // namespace
