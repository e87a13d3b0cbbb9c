// The real qvn-demo in a window (Xvfb in CI): its qvn-gpu stopped for 2 s catches up by
// skipping presents, as the game's vblank counter in the channel header tells it to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_run.h"

namespace {

using namespace qvndemo;

// In a window: qvn-gpu stopped for 2 s while the demo plays on. When it goes on, the game
// is ahead; the vblanks it catches up on are not all presented, and the report at vblank
// 600 counts them as skipped behind the game.
TEST(DemoWindow, StalledQvnGpuCatchesUpBySkipping) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string user = t.path + "/user.ini";
  {
    std::ofstream f(user);
    f << "[display]\nwindow_scale = 1\npresent = fifo\n";
  }
  Demo d;
  // The GS picture alone: on a CPU Vulkan device the native redraw by itself costs about a
  // vblank, and what is tested here is the pacing.
  ASSERT_TRUE(d.Start({"--seconds=12", "--native=0"}, {{"QVN_CONFIG", user}, {"TMPDIR", t.path}},
                      t.path + "/out.txt"));
  std::string gpu_log;
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    for (const std::string& f : PeerFolders(t.path)) {
      gpu_log = f + "/stderr.log";
      up = up || Has(ReadAll(gpu_log), "software GS on the CPU");
    }
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << d.Output();
  const std::vector<pid_t> gpu = Children(d.pid);
  ASSERT_EQ(gpu.size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(kill(gpu[0], SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(kill(gpu[0], SIGCONT), 0);
  const int st = d.Wait(120000);
  const std::string out = d.Output();
  ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  ASSERT_TRUE(Has(out, "in a window")) << out;
  // The report of the 600th vblank processed.
  const size_t sk_at = out.find(" skipped behind the game");
  ASSERT_NE(sk_at, std::string::npos) << out;
  const size_t at = out.rfind('\n', sk_at) + 1;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  ASSERT_TRUE(Has(line, "[qvn-gpu] vsync ")) << line;
  const size_t sk = line.find(" skipped behind the game");
  const size_t num = line.rfind(' ', sk - 1) + 1;
  const unsigned long long skipped = std::strtoull(line.c_str() + num, nullptr, 10);
  // About two seconds of vblanks arrive at once: most are caught up without a present.
  // (How far behind the scene qvn-gpu is when the play ends depends on how many vblanks a
  // second the machine gives it, and is not judged.)
  EXPECT_GE(skipped, 30u) << line;
}

}  // namespace
