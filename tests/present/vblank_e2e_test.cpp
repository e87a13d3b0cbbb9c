// The per-vblank pipeline of the real process, headless, through the game-side peer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peer/peer.h"

namespace {

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(VblankE2E, ReportEvery600VblanksAsCountedHere) {
  qvnpeer::Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  // The game's numbers start elsewhere; the report follows this process's own count.
  for (uint32_t i = 0; i < 1250; ++i) {
    if (i == 700) {
      ASSERT_TRUE(p.PrivReg(0x00E0, 1));  // one counted message
    }
    ASSERT_TRUE(p.Vsync(5000 + i));
  }
  for (int i = 0; i < 500 && p.Header().gpu_vsync < 1250; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.Header().gpu_vsync, 1250u);
  const std::string log = p.Log();
  EXPECT_EQ(Count(log, "] vsync "), 2u) << log;
  // Headless nothing is presented: every vblank without news is a repeat.
  EXPECT_NE(log.find("vsync 5599: "), std::string::npos) << log;
  EXPECT_NE(log.find("0 presents (0 native)"), std::string::npos);
  EXPECT_NE(log.find("600 repeats not presented, 0 skipped behind the game"), std::string::npos) << log;
  EXPECT_NE(log.find("vsync 6199: "), std::string::npos);
  EXPECT_NE(log.find("1199 repeats not presented"), std::string::npos) << log;
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
