// The settings record the game reads, and the frame-time statistics of the performance
// overlay. No device: the record is published even when the overlay cannot draw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "menu/host.h"

namespace {

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "qvnrecord-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    qvncfg::ResetForTest(dir + "/settings.ini");
    std::memset(&rec, 0, sizeof rec);
    qvnmenu::ResetForTest();
    testing::internal::CaptureStderr();
    qvnmenu::Init(nullptr, nullptr, reinterpret_cast<uint8_t*>(&rec), qvnmenu::Host());
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    qvnmenu::ResetForTest();
    qvncfg::ResetForTest();
    std::filesystem::remove_all(dir);
  }
  uint32_t Seq() const { return qvnshm::Load(rec.seq); }

  std::string dir;
  GpuSettings rec;
};

TEST_F(RecordTest, FramePeriodFromTheFpsLimit) {
  struct Case {
    const char* limit;
    uint32_t us;
  } cases[] = {
      {"60", 16666},    {"30", 33333},         {"120", 8333},       {" +25x", 40000},      {"50", 20000},
      {"uncapped", 0},  {"99999999999", 0},    {"Uncapped", 0xFFFFFFFF}, {"0", 0xFFFFFFFF}, {"-5", 0xFFFFFFFF},
      {"abc", 0xFFFFFFFF}, {"-99999999999999999999", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvnmenu::FrameUs(c.limit), c.us) << c.limit;
    // Straight into the section: Set refuses a value with a blank at an end, which a
    // section edited as a whole may still hold. The record gets only the allowed values
    // (60, 30, 120, uncapped); any other stands for the default, 60.
    qvncfg::Raw("game")["fps_limit"] = c.limit;
    qvncfg::RawChanged();
    qvnmenu::Publish(false);
    const std::string_view v = c.limit;
    const bool allowed = v == "60" || v == "30" || v == "120" || v == "uncapped";
    EXPECT_EQ(rec.frame_us, allowed ? c.us : 16666u) << c.limit;
  }
}

TEST_F(RecordTest, PublishWritesTheLevelsAndKeepsTheSequenceEven) {
  // Init published once.
  EXPECT_EQ(Seq(), 2u);
  EXPECT_EQ(rec.valid, 1u);
  qvncfg::Set("audio.enabled", "off");
  qvncfg::Set("audio.master", "70");
  qvncfg::Set("audio.music", "0x20");
  qvncfg::Set("audio.effects", "5");
  qvncfg::Set("audio.voice", "100");
  qvnmenu::Publish(false);
  qvnmenu::Publish(false);
  EXPECT_EQ(Seq(), 6u);
  EXPECT_EQ(rec.audio_enabled, 0u);
  EXPECT_EQ(rec.audio_master, 70u);
  EXPECT_EQ(rec.audio_music, 32u);
  EXPECT_EQ(rec.audio_effects, 5u);
  EXPECT_EQ(rec.audio_voice, 100u);
  EXPECT_EQ(rec.menu_open, 0u);
  EXPECT_EQ(rec.restart_request, 0u);

  qvnmenu::Publish(true);
  qvnmenu::Publish(false);
  EXPECT_EQ(rec.restart_request, 1u) << "a restart request stays";

  // A word the game left odd: the record still ends even, and stays so.
  rec.seq = 7;
  qvnmenu::Publish(false);
  EXPECT_EQ(Seq() % 2, 0u);
  EXPECT_EQ(Seq(), 8u);
  qvnmenu::Publish(false);
  EXPECT_EQ(Seq(), 10u);

  // The game's word is never written.
  rec.open_request = 0xABCD;
  qvnmenu::Publish(false);
  EXPECT_EQ(rec.open_request, 0xABCDu);
}

TEST_F(RecordTest, AReaderUnderTheProtocolNeverSeesAMixedRecord) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> copies{0}, torn{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      GpuSettings copy;
      if (!qvnshm::SeqRead(rec.seq, rec, &copy, 4)) continue;
      copies.fetch_add(1, std::memory_order_relaxed);
      if (copy.audio_master != copy.audio_music || copy.audio_master != copy.audio_effects ||
          copy.audio_master != copy.audio_voice)
        torn.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 100000; i++) {
    const char* v = (i & 1) ? "90" : "10";
    qvncfg::Set("audio.master", v);
    qvncfg::Set("audio.music", v);
    qvncfg::Set("audio.effects", v);
    qvncfg::Set("audio.voice", v);
    qvnmenu::Publish(false);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(copies.load(), 0u);
  EXPECT_EQ(Seq() % 2, 0u);
}

TEST_F(RecordTest, OverlayModeIsExact) {
  struct Case {
    const char* v;
    int mode;
  } cases[] = {{"off", 0}, {"fps", 1}, {"full", 2}, {"FULL", 0}, {"Fps", 0}, {"", 0}};
  for (const Case& c : cases) {
    qvncfg::Set("overlay.mode", c.v);
    EXPECT_EQ(qvnmenu::OverlayMode(), c.mode) << c.v;
  }
}

void Fill(const std::vector<std::pair<int, float>>& runs) {
  qvnmenu::g_ft.clear();
  for (const auto& [n, v] : runs)
    for (int i = 0; i < n; i++) qvnmenu::g_ft.push_back(v);
  qvnmenu::g_ft_pos = static_cast<int>(qvnmenu::g_ft.size()) % qvnmenu::kFrameRing;
}

TEST_F(RecordTest, Percentiles) {
  float avg, low1, low01, mx;
  qvnmenu::g_ft.clear();
  qvnmenu::Percentiles(&avg, &low1, &low01, &mx);
  EXPECT_EQ(avg, 0);
  EXPECT_EQ(low1, 0);
  EXPECT_EQ(low01, 0);
  EXPECT_EQ(mx, 0);

  // 1..99 ms: one value (the worst) for both lows.
  qvnmenu::g_ft.clear();
  for (int i = 1; i <= 99; i++) qvnmenu::g_ft.push_back(float(100 - i));
  qvnmenu::Percentiles(&avg, &low1, &low01, &mx);
  EXPECT_FLOAT_EQ(avg, 50);
  EXPECT_FLOAT_EQ(low1, 1000.0f / 99);
  EXPECT_FLOAT_EQ(low01, 1000.0f / 99);
  EXPECT_FLOAT_EQ(mx, 99);

  // 150 values: one for each low.
  Fill({{1, 40}, {1, 30}, {148, 10}});
  qvnmenu::Percentiles(&avg, &low1, &low01, &mx);
  EXPECT_FLOAT_EQ(low1, 25);
  EXPECT_FLOAT_EQ(low01, 25);

  // A full ring: 20 values for 1%, 2 for 0.1%, in any order.
  Fill({{2028, 16}, {1, 100}, {18, 50}, {1, 100}});
  qvnmenu::Percentiles(&avg, &low1, &low01, &mx);
  EXPECT_NEAR(low01, 10.0f, 0.005f);
  EXPECT_NEAR(low1, 18.18f, 0.005f);
  EXPECT_NEAR(avg, 16.38f, 0.005f);
  EXPECT_FLOAT_EQ(mx, 100);
}

}  // namespace
