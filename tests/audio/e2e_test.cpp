// The real qvn-gpu process plays the game's audio ring: the peer (the game's side) writes
// a tone into the ring and SDL's "disk" driver writes what the device received to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer.h"
#include "channel/channel.h"
#include "audio/game_ring.h"

namespace {

using audiotest::Frame;

uint32_t Word(const uint32_t& w) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_acquire);
}

template <class Pred>
bool WaitFor(Pred pred, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class AudioE2e : public ::testing::Test {
 protected:
  // Starts qvn-gpu headless with the given audio driver; the disk file lies in the peer's
  // folder.
  void Start(const char* driver) {
    qvnpeer::Options o;
    file_ = testing::TempDir() + "qvn_audio_e2e_" + std::to_string(getpid()) + ".raw";
    std::remove(file_.c_str());
    o.env = {{"SDL_AUDIODRIVER", driver}, {"SDL_DISKAUDIOFILE", file_}};
    ASSERT_TRUE(peer_.StartReady(o)) << peer_.Log();
    ring_ = reinterpret_cast<GpuAudioRing*>(peer_.Base() + kAudioOffset);
  }
  void TearDown() override { std::remove(file_.c_str()); }
  // Sends vblanks and waits until the process has handled them.
  void Vblanks(int n) {
    for (int i = 0; i < n; i++) ASSERT_TRUE(peer_.Vsync(++vsync_));
    ASSERT_TRUE(WaitFor([&] { return Word(peer_.Header().gpu_vsync) >= vsync_; })) << peer_.Log();
  }
  void Write(const std::vector<Frame>& frames) {
    audiotest::WriteFrames(ring_, frames);
  }
  uint64_t Played() const {
    return Word(ring_->frames_played[0]) | uint64_t{Word(ring_->frames_played[1])} << 32;
  }
  bool FileExists() const { return access(file_.c_str(), F_OK) == 0; }

  qvnpeer::Peer peer_;
  GpuAudioRing* ring_ = nullptr;
  std::string file_;
  uint32_t vsync_ = 0;
};

TEST_F(AudioE2e, PlaysTheGamesToneInOrder) {
  Start("disk");
  Write(std::vector<Frame>(2000, Frame{7777, -7777}));  // before the game enables audio
  Vblanks(5);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(Count(peer_.Log(), "[audio]"), 0);

  std::atomic_ref<uint32_t>(ring_->enabled).store(1, std::memory_order_release);
  Vblanks(1);
  EXPECT_EQ(Count(peer_.Log(), "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"), 1)
      << peer_.Log();
  EXPECT_EQ(Word(ring_->read_pos), 2000u);  // the frames written before were skipped
  ASSERT_TRUE(WaitFor([&] { return Played() > 0; }));

  std::vector<Frame> tone(9600);  // 0.2 s of 440 Hz
  for (size_t i = 0; i < tone.size(); i++) {
    const double s = std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    tone[i] = Frame{static_cast<int16_t>(std::lround(12000 * s)),
                    static_cast<int16_t>(std::lround(-6000 * s + 50))};
  }
  Write(tone);
  const uint32_t end = ring_->write_pos;
  ASSERT_TRUE(WaitFor([&] { return Word(ring_->read_pos) == end; }));
  const uint64_t after = Played() + 4096;
  ASSERT_TRUE(WaitFor([&] { return Played() >= after; }));
  Vblanks(1);
  EXPECT_GE(Word(ring_->underruns), 1u);
  EXPECT_EQ(peer_.Stop(), 0) << peer_.Log();

  // The file holds silence, the tone fading in over its first 96 frames, and the tone.
  std::vector<Frame> got;
  if (FILE* f = std::fopen(file_.c_str(), "rb")) {
    Frame fr;
    while (std::fread(&fr, sizeof fr, 1, f) == 1) got.push_back(fr);
    std::fclose(f);
  }
  size_t start = 0;
  while (start < got.size() && got[start] == Frame{0, 0}) start++;
  ASSERT_GT(start, 0u);
  ASSERT_LT(start, got.size());
  start--;  // the fade's first frame is silent
  ASSERT_LE(start + tone.size(), got.size());
  for (size_t k = 0; k < tone.size(); k++) {
    const int gain = k < 96 ? static_cast<int>(k) : 96;
    const Frame want{static_cast<int16_t>(tone[k].l * gain / 96),
                     static_cast<int16_t>(tone[k].r * gain / 96)};
    ASSERT_EQ(got[start + k], want) << "tone frame " << k;
  }
}

TEST_F(AudioE2e, FailedOpenIsReportedOnceAndNotRetried) {
  Start("no-such-driver");
  std::atomic_ref<uint32_t>(ring_->enabled).store(1, std::memory_order_release);
  Vblanks(10);
  const std::string log = peer_.Log();
  EXPECT_EQ(Count(log, "[audio] SDL audio: "), 1) << log;
  EXPECT_EQ(Count(log, "(no sound)\n"), 1) << log;
  EXPECT_EQ(Word(ring_->read_pos), 0u);
  EXPECT_EQ(peer_.Stop(), 0) << log;  // the game runs on without sound
}

}  // namespace
