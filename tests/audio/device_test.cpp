// The player against a real playback device: SDL's "disk" audio driver writes what the
// callback delivers to a file, which is read back here.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/audio/audio.h"
#include "channel/channel.h"
#include "audio/game_ring.h"

namespace {

std::string AudioLines(const std::string& err) {
  std::string out;
  size_t p = 0;
  while (p < err.size()) {
    size_t e = err.find('\n', p);
    e = e == std::string::npos ? err.size() : e + 1;
    if (err.compare(p, 8, "[audio] ") == 0) out += err.substr(p, e - p);
    p = e;
  }
  return out;
}

using audiotest::Frame;

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole region, as the game maps it; untouched pages cost nothing.
    void* p = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    ring_ = reinterpret_cast<GpuAudioRing*>(base_ + kAudioOffset);
    file_ = testing::TempDir() + "qvn_audio_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".raw";
    std::remove(file_.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
    qvnaudio::Init(base_);
  }
  void TearDown() override {
    qvnaudio::ResetForTest();
    munmap(base_, kShmSize);
    std::remove(file_.c_str());
  }
  // Poll as the vblank does, returning the player's lines on standard error (the disk
  // driver adds its own warnings there).
  static std::string Poll() {
    testing::internal::CaptureStderr();
    qvnaudio::Poll();
    return AudioLines(testing::internal::GetCapturedStderr());
  }
  uint32_t Word(const uint32_t& w) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_acquire);
  }
  uint64_t Played() const {
    return Word(ring_->frames_played[0]) | uint64_t{Word(ring_->frames_played[1])} << 32;
  }
  // Waits (bounded) until the device has asked for more than `frames` frames.
  bool WaitPlayed(uint64_t frames) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Played() <= frames) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The game's side: frames into the ring, then write_pos.
  void Write(const std::vector<Frame>& frames) {
    audiotest::WriteFrames(ring_, frames);
  }
  std::vector<Frame> ReadFile() const {
    std::vector<Frame> out;
    if (FILE* f = std::fopen(file_.c_str(), "rb")) {
      Frame fr;
      while (std::fread(&fr, sizeof fr, 1, f) == 1) out.push_back(fr);
      std::fclose(f);
    }
    return out;
  }
  bool FileExists() const { return access(file_.c_str(), F_OK) == 0; }

  uint8_t* base_ = nullptr;
  GpuAudioRing* ring_ = nullptr;
  std::string file_;
};

TEST_F(Device, OpensOnlyOnceTheGameEnablesAudio) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(Poll(), "");
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(qvnaudio::Underruns(), 0u);

  ring_->enabled = 1;
  EXPECT_EQ(Poll(), "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n");
  EXPECT_TRUE(FileExists());
  EXPECT_EQ(Poll(), "");  // open for good: nothing more to do
}

TEST_F(Device, OpensAtTheRingsRate) {
  const struct {
    uint32_t rate;
    const char* line;
  } cases[] = {
      {0, "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
      {44100, "[audio] SDL3 playback on \"default\" (disk), 44100 Hz stereo\n"},
      {22050, "[audio] SDL3 playback on \"default\" (disk), 22050 Hz stereo\n"},
      {8000, "[audio] SDL3 playback on \"default\" (disk), 8000 Hz stereo\n"},
      {192000, "[audio] SDL3 playback on \"default\" (disk), 192000 Hz stereo\n"},
      // Outside 8000..192000 Hz: the default rate, said once.
      {1,
       "[audio] sample rate 1 Hz is outside 8000..192000 Hz: 48000 Hz instead\n"
       "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
      {7999,
       "[audio] sample rate 7999 Hz is outside 8000..192000 Hz: 48000 Hz instead\n"
       "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
      {10000000,
       "[audio] sample rate 10000000 Hz is outside 8000..192000 Hz: 48000 Hz instead\n"
       "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
      {2147483647,
       "[audio] sample rate 2147483647 Hz is outside 8000..192000 Hz: 48000 Hz instead\n"
       "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
      {0xFFFFFFFFu,
       "[audio] sample rate 4294967295 Hz is outside 8000..192000 Hz: 48000 Hz instead\n"
       "[audio] SDL3 playback on \"default\" (disk), 48000 Hz stereo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    qvnaudio::ResetForTest();
    qvnaudio::Init(base_);
    ring_->enabled = 1;
    ring_->rate = c.rate;
    EXPECT_EQ(Poll(), c.line);
  }
}

// Frames written before the device opens are skipped; a tone written afterwards reaches
// the device in order, fading in after the starvation it ended and decaying after it.
TEST_F(Device, PlaysTheToneInOrder) {
  Write(std::vector<Frame>(1000, Frame{7777, 7777}));
  ring_->enabled = 1;
  ASSERT_NE(Poll(), "");
  EXPECT_EQ(ring_->read_pos, 1000u);
  ASSERT_TRUE(WaitPlayed(0));  // the device ran dry at least once

  std::vector<Frame> tone(4800);
  for (size_t i = 0; i < tone.size(); i++) {
    const double s = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0);
    tone[i] = Frame{static_cast<int16_t>(std::lround(8000 * s)),
                    static_cast<int16_t>(std::lround(-3000 * s + 100))};
  }
  Write(tone);
  const uint32_t end = ring_->write_pos;
  auto t0 = std::chrono::steady_clock::now();
  while (Word(ring_->read_pos) != end &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(Word(ring_->read_pos), end);
  ASSERT_TRUE(WaitPlayed(Played() + 1024));
  EXPECT_GE(qvnaudio::Underruns(), 1u);
  const uint64_t played = Played();
  qvnaudio::ResetForTest();  // closes the device: the file is complete

  const std::vector<Frame> got = ReadFile();
  ASSERT_GE(got.size(), played);
  for (const Frame& f : got) ASSERT_NE(f, (Frame{7777, 7777}));
  // The tone starts where the first non-silent frame is found, minus the fade's first
  // frame, which is silent.
  size_t start = 0;
  while (start < got.size() && got[start] == Frame{0, 0}) start++;
  ASSERT_LT(start, got.size());
  start--;
  ASSERT_LE(start + tone.size() + 1, got.size());
  for (size_t k = 0; k < tone.size(); k++) {
    const int gain = k < 96 ? static_cast<int>(k) : 96;
    const Frame want{static_cast<int16_t>(tone[k].l * gain / 96),
                     static_cast<int16_t>(tone[k].r * gain / 96)};
    ASSERT_EQ(got[start + k], want) << "tone frame " << k;
  }
  const Frame last = tone.back();
  EXPECT_EQ(got[start + tone.size()], (Frame{static_cast<int16_t>(last.l * 0.98f),
                                             static_cast<int16_t>(last.r * 0.98f)}));
}

// The game's write position jumps far ahead of (or just behind) the read position while a
// tone plays, and nothing more is written: the old sound in the ring is not played again;
// the tone's last frame decays to silence within 0.1 s, as in any starvation, and one
// underrun is counted.
TEST_F(Device, AWildWritePositionStarvesInsteadOfLoopingOldSound) {
  const struct {
    const char* what;
    bool behind;  // to read_pos - 1, else 1e9 ahead
  } cases[] = {{"1e9 frames ahead", false}, {"one frame behind the read position", true}};
  const Frame tone_frame{6000, -3000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvnaudio::ResetForTest();
    std::remove(file_.c_str());
    std::memset(static_cast<void*>(ring_), 0, sizeof(GpuAudioRing));
    qvnaudio::Init(base_);
    ring_->enabled = 1;
    ASSERT_NE(Poll(), "");
    ASSERT_TRUE(WaitPlayed(0));  // the device ran dry before the game wrote anything

    Write(std::vector<Frame>(24000, tone_frame));  // half a second
    const uint32_t start = Word(ring_->read_pos);
    auto t0 = std::chrono::steady_clock::now();
    while (Word(ring_->read_pos) - start < 4800 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(Word(ring_->read_pos) - start, 4800u);
    ASSERT_LT(Word(ring_->read_pos) - start, 24000u) << "the tone ended before the jump";
    const uint32_t underruns = qvnaudio::Underruns();

    testing::internal::CaptureStderr();
    std::atomic_ref<uint32_t> wp(ring_->write_pos);
    wp.store(c.behind ? Word(ring_->read_pos) - 1 : wp.load() + 1000000000u, std::memory_order_release);
    ASSERT_TRUE(WaitPlayed(Played() + 48000));  // a second more
    const std::string lines = AudioLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(qvnaudio::Underruns(), underruns + 1);
    EXPECT_EQ(Word(ring_->read_pos), wp.load()) << "the read position skipped to the write position";
    qvnaudio::ResetForTest();  // closes the device: the file is complete

    EXPECT_NE(lines.find("[audio] write position "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("[audio] write position "), lines.rfind("[audio] write position ")) << "logged once";
    const std::vector<Frame> got = ReadFile();
    size_t last_tone = 0, last_sound = 0;
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i] == tone_frame) last_tone = i;
      if (got[i] != Frame{0, 0}) last_sound = i;
    }
    ASSERT_GT(last_tone, 0u);
    EXPECT_GE(got.size() - last_tone, 40000u) << "the tone played on after the jump";
    EXPECT_LE(last_sound, last_tone + 4800) << "sound " << last_sound - last_tone << " frames after the tone's last frame";
  }
}

TEST_F(Device, FailedOpenIsNotRetried) {
  struct Case {
    const char* driver;
    const char* file;  // null: the test's file
    const char* line;  // the one line written
  };
  const Case cases[] = {
      {"no-such-driver", nullptr, "[audio] SDL audio: "},
      {"disk", "/nonexistent-dir/qvn/audio.raw", "[audio] SDL_OpenAudioDeviceStream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    qvnaudio::ResetForTest();
    qvnaudio::Init(base_);
    setenv("SDL_AUDIODRIVER", c.driver, 1);
    setenv("SDL_DISKAUDIOFILE", c.file ? c.file : file_.c_str(), 1);
    ring_->enabled = 1;
    const std::string line = Poll();
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    EXPECT_NE(line.find(" (no sound)\n"), std::string::npos) << line;
    // A later vblank with a working driver does not try again.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
    EXPECT_EQ(Poll(), "");
    EXPECT_FALSE(FileExists());
  }
}

TEST(DeviceWithoutRing, NoRingNoSound) {
  qvnaudio::ResetForTest();
  qvnaudio::Init(nullptr);
  testing::internal::CaptureStderr();
  qvnaudio::Poll();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(qvnaudio::Underruns(), 0u);
}

}  // namespace
