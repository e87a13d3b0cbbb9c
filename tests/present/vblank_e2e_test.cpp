// The per-vblank pipeline of the real process, headless, through the game-side peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/gif.h"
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
  // The game's numbers start elsewhere; the report follows this process's own count. The
  // game waits for each vblank to be processed before the next, so it is never ahead.
  for (uint32_t i = 0; i < 1250; ++i) {
    if (i == 700) {
      ASSERT_TRUE(p.PrivReg(0x00E0, 1));  // one counted message
    }
    ASSERT_TRUE(p.Vsync(5000 + i));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (qvnshm::Load(p.Header().gpu_vsync) < i + 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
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

// The size in a PNG file's header, or 0 x 0.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  unsigned char b[24] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {0, 0};
  const size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (n != sizeof b) return {0, 0};
  auto be = [&](int at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
  return {be(16), be(20)};
}

// Headless, the aspect and scaling settings apply from the start: a screenshot of a
// 512 x 448 display (asked for by a timed step, no setting changed) has the aspect's width.
TEST(VblankE2E, HeadlessScreenshotFollowsTheAspectFromTheStart) {
  const struct {
    const char* aspect;
    uint32_t w;
  } cases[] = {{"stretch", 512}, {"4:3", 597}, {"16:9", 796}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect);
    qvnpeer::Peer p;
    qvnpeer::Options o;
    const std::string png = "/tmp/qvn_headless_shot_" + std::to_string(getpid()) + ".png";
    std::filesystem::remove(png);
    o.settings = "[debug]\nheadless = 1\nmenu_test_set = 3:SHOT=" + png + "\n[display]\naspect = " + c.aspect + "\n";
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    std::vector<uint32_t> px(512 * 448, 0x80204060u);
    ASSERT_TRUE(p.ShowPicture(px.data()));
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(p.Vsync(n));
    EXPECT_EQ(p.Stop(), 0) << p.Log();
    const std::string line = "wrote " + png + " (" + std::to_string(c.w) + "x448)";
    EXPECT_NE(p.Log().find(line), std::string::npos) << line << "\n" << p.Log();
    EXPECT_EQ(PngSize(png), std::make_pair(c.w, 448u));
    std::filesystem::remove(png);
  }
}

}  // namespace
