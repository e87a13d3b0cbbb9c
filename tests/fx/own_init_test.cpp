// The ownership GS made for real: a second Vulkan device and software GS, with or without
// its owner thread; a second set-up keeps them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "native/fx/fx.h"
#include "native/fx/internal.h"

namespace {

TEST(OwnInit, MakesASecondGsWithOrWithoutItsThread) {
  const std::string dir = testing::TempDir() + "qvn_own_real_" + std::to_string(getpid());
  struct Case {
    const char* thread;
    const char* mode;
  };
  // An empty owner_thread value leaves the owner thread running, so OwnThread must be true; "0"
  // runs the ownership GS on the calling thread.
  for (const Case& c : {Case{"", "exact (second GS, own thread)"}, Case{"0", "exact (second GS)"}}) {
    qvncfg::ResetForTest(dir + "/settings.ini");
    qvnfx::ResetForTest();
    qvncfg::Set("debug.owner_thread", c.thread);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qvnfx::Init(nullptr));
    // Each Init logs the ownership line, which lets the second search below prove the second
    // set-up kept the same mode.
    EXPECT_TRUE(qvnfx::Init(nullptr)) << "a second set-up keeps the GS and its thread";
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = std::string("[fx] on: ownership ") + c.mode + " (marker 5ae612)";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Searching again from one past the first match finds the line logged by the second Init.
    EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("init failed"), std::string::npos) << log;
    ASSERT_TRUE(qvnfx::OwnOn());
    EXPECT_EQ(qvnfx::OwnThread(), c.thread[0] == 0);
    // A marker sprite through the stream is owned.
    const uint64_t ad[][2] = {{0x4C, 8ull << 16}, {0x4E, 0x100 | 1ull << 32}, {0x40, 511ull << 16 | 447ull << 48},
                              {0x47, 1ull << 16 | 1ull << 17}, {0x00, 6}, {0x01, 0x3F800000005BE713ull},
                              {0x05, 0}, {0x05, 16 * 16 | uint64_t(16 * 16) << 16}};
    // The last XYZ2 puts the sprite's far corner at 16 * 16 in 12.4, so it covers 16 x 16 pixels.
    for (const auto& r : ad) qvnfx::OwnAd(uint32_t(r[0]), r[1]);
    // The flush hands the queued writes to the ownership GS before the plane is read.
    qvnfx::OwnFlush(2);
    std::vector<uint32_t> p;
    ASSERT_TRUE(qvnfx::OwnerPlane({0, 8, 0, 0x100, 0, 32, 32}, p));
    uint32_t n = 0;
    // Summing the plane counts owned pixels; the sprite's 16 x 16 area gives 256.
    for (uint32_t v : p) n += v;
    EXPECT_EQ(n, 256u) << c.mode;
  }
  qvnfx::ResetForTest();
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
