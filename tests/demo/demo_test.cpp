// The real qvn-demo (and the qvn-gpu it starts), run as a user runs it: its usage, a run
// at the user's settings file (native scale 4 with a debug shot whose live composite must
// show the native redraw where it owns the picture), that file left as it was although a
// setting was saved during the run, and no temporary folder left after a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demo/demo_run.h"
#include "png_read.h"

namespace {

using namespace qvndemo;

using qvntest::Png;
using qvntest::LoadPng;

TEST(Demo, HelpPrintsUsageAndSucceeds) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  Demo d;
  ASSERT_TRUE(d.Start({"--help"}, {}, t.path + "/help.txt"));
  int st = d.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  const std::string help = d.Output();
  for (const char* opt : {"usage: qvn-demo", "--seconds=N", "--headless", "--native=0|1", "--gpu=PATH",
                          "--stream=PATH", "QVN_CONFIG"})
    EXPECT_TRUE(Has(help, opt)) << opt << "\n" << help;
  EXPECT_FALSE(Has(help, "starting")) << "nothing is started";

  Demo bad;
  ASSERT_TRUE(bad.Start({"--bogus"}, {}, t.path + "/bad.txt"));
  st = bad.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_TRUE(Has(bad.Output(), "unknown option --bogus")) << bad.Output();
}

// The demo at the user's settings: scale 4 with a debug shot at vblank 60, and a setting
// changed and saved at vblank 30. The user's file stays as it was; the shot is at scale 4;
// where the native redraw covers a sample and no later GS draw (the paletted sprite, the
// only draw after the native ones) covers it, the live composite shows the native colour.
TEST(Demo, RunsAtTheUserSettingsAndShowsTheNativeRedraw) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string shots = t.path + "/shots", tmp = t.path + "/tmp", user = t.path + "/user.ini";
  fs::create_directories(tmp);
  const std::string text =
      "# my settings\n[renderer]\nnative_scale = 4\n\n[debug]\nnative_shot = 60\nnative_dir = " + shots +
      "\nmenu_test_set = 30:display.crt=pvm,SAVE=1\n";
  {
    std::ofstream f(user, std::ios::binary);
    f << text;
  }
  ASSERT_EQ(chmod(user.c_str(), 0644), 0);
  Demo d;
  ASSERT_TRUE(d.Start({"--seconds=2", "--headless"}, {{"QVN_CONFIG", user}, {"TMPDIR", tmp}}, t.path + "/out.txt"));
  const int st = d.Wait(240000);
  const std::string out = d.Output();
  ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_EQ(ReadAll(user), text) << "the user's file was written";
  EXPECT_TRUE(Has(out, "[qvn-gpu] cfg: saved ")) << "the change was saved (to the demo's copy)\n" << out;
  EXPECT_FALSE(Has(out, "saved " + user)) << out;
  EXPECT_TRUE(Has(out, "[native] on: set-0 strip batches, scale 4x")) << out;
  EXPECT_TRUE(PeerFolders(tmp).empty()) << "the demo's temporary folder is left";
  // The end line counts qvn-gpu's native composites, made (the shot's at least) and skipped.
  const size_t end = out.find("qvn-demo: qvn-gpu processed ");
  ASSERT_NE(end, std::string::npos) << out;
  const std::string line = out.substr(end, out.find('\n', end) - end);
  const size_t nc = line.find("native composites ");
  ASSERT_NE(nc, std::string::npos) << line;
  unsigned long long made = 0, skipped = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + nc, "native composites %llu made, %llu skipped", &made, &skipped), 2) << line;
  EXPECT_GE(made, 1u) << line;

  const Png live = LoadPng(shots + "/native_000060_live_4x.png");
  const Png only = LoadPng(shots + "/native_000060_native_only_4x.png");
  ASSERT_EQ(live.w, 2048) << out;
  ASSERT_EQ(live.h, 1792);
  ASSERT_EQ(only.w, live.w);
  ASSERT_EQ(only.h, live.h);
  // The paletted sprite: (380, 300), 96 x 96, drawn by the GS after the native draws.
  auto later_gs = [](int x, int y) { return x >= 380 * 4 && x < 476 * 4 && y >= 300 * 4 && y < 396 * 4; };
  const Png gs = LoadPng(shots + "/native_000060_gs_1x.png");
  ASSERT_EQ(gs.w, 512) << out;
  // Every native sample counts; those whose colour is far from the GS's 1x pixel under it
  // (the edges, the texture's borders) tell the native picture from the GS one enlarged.
  size_t covered = 0, native = 0, edges = 0, native_edges = 0;
  for (int y = 0; y < live.h; ++y)
    for (int x = 0; x < live.w; ++x) {
      const uint8_t* n = only.At(x, y);
      if ((n[0] | n[1] | n[2]) == 0 || later_gs(x, y)) continue;
      const uint8_t* l = live.At(x, y);
      const uint8_t* g = gs.At(x / 4, y / 4);
      const bool shown = l[0] == n[0] && l[1] == n[1] && l[2] == n[2];
      ++covered;
      native += shown;
      if (std::abs(g[0] - n[0]) > 8 || std::abs(g[1] - n[1]) > 8 || std::abs(g[2] - n[2]) > 8) {
        ++edges;
        native_edges += shown;
      }
    }
  // Three triangles of about 6000 pixels at 1x and most of the 128 x 128 quad.
  EXPECT_GT(covered, 16u * 20000) << out;
  EXPECT_GE(native * 100, covered * 95) << native << " of " << covered << " native samples shown\n" << out;
  EXPECT_GT(edges, 2000u);
  EXPECT_GE(native_edges * 100, edges * 95) << native_edges << " of " << edges << " edge samples shown";
}

// A signal while the demo plays: qvn-gpu is stopped, the temporary folder removed, and the
// demo ends by that signal.
TEST(Demo, SignalLeavesNoTemporaryFolder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    Demo d;
    ASSERT_TRUE(d.Start({"--seconds=120", "--headless"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
    // Playing: qvn-gpu has said it is up.
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      for (const std::string& f : PeerFolders(t.path)) up = up || Has(ReadAll(f + "/stderr.log"), "software GS on the CPU");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << d.Output();
    ASSERT_EQ(kill(d.pid, sig), 0);
    const int st = d.Wait(30000);
    ASSERT_NE(st, -1) << "still running\n" << d.Output();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st << "\n" << d.Output();
    EXPECT_TRUE(PeerFolders(t.path).empty()) << d.Output();
  }
}

}  // namespace
