// The stage profiler: the switch, the report line from injected counters, the report
// cadence and the stage timers.
#include <gtest/gtest.h>

#include <string>

#include "cfg/cfg.h"
#include "prof/prof.h"

namespace {

uint64_t g_fake_ns = 0;
uint64_t FakeClock() { return g_fake_ns; }

class Prof : public ::testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest();
    qvnprof::ResetForTest();
    qvnprof::SetClockForTest(&FakeClock);
    g_fake_ns = 1000000000;
  }
  void TearDown() override {
    qvnprof::SetClockForTest(nullptr);
    qvnprof::ResetForTest();
  }
  // Turns profiling on through the setting; the fake clock stands at g_fake_ns.
  void TurnOn() {
    qvncfg::Set("debug.gpu_prof", "1");
    qvnprof::Init();
    ASSERT_TRUE(qvnprof::g_on);
  }
  static std::string Report(uint32_t v) {
    testing::internal::CaptureStderr();
    qvnprof::Vsync(v);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Prof, SettingSwitchesProfilingOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"", false}, {"0", false}, {"1", true}, {"off", true}, {"00", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    qvncfg::ResetForTest();
    qvnprof::ResetForTest();
    qvncfg::Set("debug.gpu_prof", c.value);
    testing::internal::CaptureStderr();
    qvnprof::Init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(qvnprof::g_on, c.on);
    // Calibration happens only when on; it measures a real tick length.
    if (c.on) {
      EXPECT_GT(qvnprof::g_ns_per_tick, 0.0);
      EXPECT_NE(qvnprof::g_ns_per_tick, 1.0);
    } else {
      EXPECT_EQ(qvnprof::g_ns_per_tick, 1.0);
      EXPECT_EQ(Report(600), "");
    }
  }
}

TEST_F(Prof, ReportLineFromCounters) {
  TurnOn();
  g_fake_ns += 10000000000ull;  // 10 s of wall time for 600 vblanks
  for (int i = 0; i < qvnprof::kStages; i++) qvnprof::g_ns[i] = 6000000ull * (i + 1);
  qvnprof::g_gpu_n = 4;
  qvnprof::g_gpu_ms[0] = 8.0;
  qvnprof::g_gpu_ms[1] = 4.0;
  qvnprof::g_gpu_ms[2] = 2.0;
  // Stage i takes (i + 1) * 0.01 ms per vblank; the nested stages 4, 6, 7, 8 and 13 stay
  // out of the sum (1.10 ms), leaving 16.67 - 1.10 outside the native renderer.
  EXPECT_EQ(Report(600),
            "[prof] vsync 600: wall 16.67 ms/vsync; gif-parse 0.01 gif-fx 0.02 gif-main 0.03"
            " gif-own 0.04 own-wait 0.05 batch 0.06 tex-decode 0.07 batch-skin 0.08"
            " batch-snap 0.09 snapshot 0.10 fx-vsync 0.11 live-wait 0.12 live-decode 0.13"
            " own-read 0.14 live-record 0.15 live-submit 0.16 other 0.17;"
            " outside native 15.57; GPU/live frame (4): Sx 2.00 1x 1.00 post 0.50 ms\n");
  for (uint64_t c : qvnprof::g_ns) EXPECT_EQ(c, 0u);
  EXPECT_EQ(qvnprof::g_gpu_n, 0u);
  EXPECT_EQ(qvnprof::g_gpu_ms[0], 0.0);

  // The next report measures from this one and, without live frames, has no GPU part.
  g_fake_ns += 6000000000ull;
  EXPECT_EQ(Report(1200).rfind("[prof] vsync 1200: wall 10.00 ms/vsync; gif-parse 0.00 ", 0), 0u);
  EXPECT_EQ(Report(1800).find("GPU/live"), std::string::npos);
}

TEST_F(Prof, ReportsOnlyAtMultiplesOf600) {
  TurnOn();
  qvnprof::g_ns[2] = 12345;
  for (uint32_t v : {1u, 599u, 601u, 1199u, 1201u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Report(v), "");
  }
  EXPECT_EQ(qvnprof::g_ns[2], 12345u);  // kept for the next report
  EXPECT_NE(Report(1800), "");
  EXPECT_EQ(qvnprof::g_ns[2], 0u);
}

TEST_F(Prof, ScopeAddsOnlyWhenStartedWhileOn) {
  {
    qvnprof::Scope s(5);
    qvnprof::g_on = true;  // turned on while the timer runs
  }
  EXPECT_EQ(qvnprof::g_ns[5], 0u);
  {
    qvnprof::Scope s(3);
  }
  EXPECT_GT(qvnprof::g_ns[3], 0u);
  EXPECT_EQ(qvnprof::g_ns[5], 0u);
}

}  // namespace
