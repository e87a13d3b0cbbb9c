// The real qvn-demo (and the qvn-gpu it starts), run as a user runs it: its usage, a run
// at the user's settings file (native scale 4 with a debug shot whose live composite must
// show the native redraw where it owns the picture), that file left as it was although a
// setting was saved during the run, and no temporary folder left after a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

// Wrong options end at once with exit code 2, what is wrong and the usage; nothing is
// started. A --seconds that is not a number above 0 (and at most a day) is one, and so is
// a --stream path qvn-gpu could not write.
TEST(Demo, WrongOptionsAreRefusedWithTheUsage) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string folder = t.path + "/folder", missing = t.path + "/missing";
  fs::create_directories(folder);
  struct Case {
    std::string arg, said;
  } cases[] = {
      {"--seconds=abc", "qvn-demo: --seconds wants a number of seconds above 0 and at most 86400, not \"abc\"\n"},
      {"--seconds=-3", "at most 86400, not \"-3\"\n"},
      {"--seconds=0", "at most 86400, not \"0\"\n"},
      {"--seconds=1e10", "at most 86400, not \"1e10\"\n"},
      {"--seconds=2x", "at most 86400, not \"2x\"\n"},
      {"--seconds=", "at most 86400, not \"\"\n"},
      {"--seconds=nan", "at most 86400, not \"nan\"\n"},
      {"--gpu=", "qvn-demo: --gpu wants the path"},
      {"--stream=" + missing, "qvn-demo: --stream=" + missing + ": No such file or directory (qvn-gpu creates nothing"},
      {"--stream=" + folder, "qvn-demo: --stream=" + folder + ": it is a folder"},
      {"--stream=", "qvn-demo: --stream=: no path given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Demo d;
    ASSERT_TRUE(d.Start({c.arg, "--headless"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
    const int st = d.Wait(60000);
    const std::string out = d.Output();
    ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(st), 2) << out;
    EXPECT_TRUE(Has(out, c.said)) << out;
    EXPECT_TRUE(Has(out, "usage: qvn-demo")) << out;
    EXPECT_FALSE(Has(out, "starting")) << out;
    EXPECT_FALSE(fs::exists(missing));
  }
}

// A qvn-gpu that cannot be started: the demo names the path and says why, at once.
TEST(Demo, GpuThatCannotStartSaysWhy) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string folder = t.path + "/folder", plain = t.path + "/plain", text = t.path + "/text";
  fs::create_directories(folder);
  { std::ofstream(plain) << "not a program\n"; }
  { std::ofstream(text) << "not a program either\n"; }
  ASSERT_EQ(chmod(text.c_str(), 0755), 0);
  struct Case {
    std::string path, why;
  } cases[] = {
      {t.path + "/nonexistent", "cannot start qvn-gpu at " + t.path + "/nonexistent: No such file or directory"},
      {folder, "cannot start qvn-gpu at " + folder + ": it is a folder"},
      {plain, "cannot start qvn-gpu at " + plain + ": it is not executable (Permission denied)"},
      {text, "qvn-gpu (" + text + ") did not become ready: it ended with exit code 127 (it could not be executed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Demo d;
    ASSERT_TRUE(d.Start({"--gpu=" + c.path, "--headless"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
    const int st = d.Wait(60000);
    const std::string out = d.Output();
    ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(st), 1) << out;
    EXPECT_TRUE(Has(out, "qvn-demo: " + c.why)) << out;
    EXPECT_TRUE(PeerFolders(t.path).empty()) << "the demo's temporary folder is left";
  }
}

// Without --gpu the demo starts the qvn-gpu beside it, else the one of the build folder it
// lies in, as found from where it is now: a demo copied elsewhere never starts the qvn-gpu
// of the folder it was built in. Stand-ins for qvn-gpu say which one ran.
TEST(Demo, StartsTheQvnGpuBesideIt) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const fs::path rel = fs::relative(QVN_GPU_EXE, fs::path(QVN_DEMO_EXE).parent_path());
  const fs::path demo_dir = fs::path(t.path) / "copy" / fs::path(QVN_DEMO_EXE).parent_path().filename();
  const fs::path demo = demo_dir / "qvn-demo";
  fs::create_directories(demo_dir);
  fs::copy_file(QVN_DEMO_EXE, demo);
  auto stand_in = [](const fs::path& p, int code) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho \"stand-in " << p.string() << "\" >&2\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  auto run = [&](std::string* out) {
    Demo d;
    d.exe = demo.string();
    EXPECT_TRUE(d.Start({"--headless", "--seconds=1"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
    const int st = d.Wait(60000);
    *out = d.Output();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string out;
  EXPECT_EQ(run(&out), 1);
  EXPECT_TRUE(Has(out, "qvn-demo: no qvn-gpu found (looked at " + (demo_dir / "qvn-gpu").string())) << out;
  EXPECT_FALSE(Has(out, "starting")) << out;

  const fs::path built = fs::weakly_canonical(demo_dir / rel);
  stand_in(built, 3);
  EXPECT_EQ(run(&out), 1);
  EXPECT_TRUE(Has(out, "stand-in " + built.string())) << out;
  EXPECT_TRUE(Has(out, "it ended with exit code 3 before it was ready")) << out;

  stand_in(demo_dir / "qvn-gpu", 4);
  EXPECT_EQ(run(&out), 1);
  EXPECT_TRUE(Has(out, "stand-in " + (demo_dir / "qvn-gpu").string())) << out;
}

// Keys of the user's file that nothing reads are named with their lines in that file: the
// demo's copy keeps every line where it was, adding its own settings below them.
TEST(Demo, UnreadKeysAreNamedWithTheLinesOfTheUserFile) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string user = t.path + "/user.ini";
  const std::string text = "renderer.native_scale = 4\n[display]\ncrt = off\nbogus = 1\n[renderer]\nnative_scal = 3\n";
  { std::ofstream(user, std::ios::binary) << text; }
  Demo d;
  ASSERT_TRUE(d.Start({"--seconds=1", "--headless", "--native=0"}, {{"QVN_CONFIG", user}, {"TMPDIR", t.path}},
                      t.path + "/out.txt"));
  const int st = d.Wait(240000);
  const std::string out = d.Output();
  ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  for (const char* said : {" line 1: \"renderer.native_scale\" lies outside any section and is not read; write it as "
                           "[renderer] and below it native_scale = 4\n",
                           " line 4: unknown key \"bogus\" in [display], not read\n",
                           " line 6: unknown key \"native_scal\" in [renderer], not read\n"})
    EXPECT_TRUE(Has(out, said)) << said << "\n" << out;
  EXPECT_EQ(ReadAll(user), text);
}

// A QVN_CONFIG that is no settings file (a FIFO nobody writes, an endless device) holds up
// neither the demo nor qvn-gpu: the demo says why and plays at its own settings.
TEST(Demo, ASettingsPathThatIsNoFileHoldsNothingUp) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string fifo = t.path + "/settings.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, said;
  } kCases[] = {
      {fifo, "qvn-demo: " + fifo + " is a FIFO, not a regular file; the demo's own settings\n"},
      {"/dev/zero", "qvn-demo: /dev/zero is a character device, not a regular file; the demo's own settings\n"},
  };
  for (const auto& c : kCases) {
    Demo d;
    ASSERT_TRUE(d.Start({"--seconds=0.1", "--headless", "--native=0"}, {{"QVN_CONFIG", c.path}, {"TMPDIR", t.path}},
                        t.path + "/out.txt"));
    const int st = d.Wait(240000);
    const std::string out = d.Output();
    ASSERT_TRUE(WIFEXITED(st)) << c.path << " " << st << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_TRUE(Has(out, c.said)) << c.said << "\n" << out;
  }
}

// qvn-gpu stopped while the demo plays: when the play ends both counts are of that moment
// and add up to the vblanks played; the demo says that it waits and for what, and once
// qvn-gpu goes on, reads the frame buffer and ends well.
TEST(Demo, EndLineAddsUpAndTheWaitIsSaid) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  Demo d;
  ASSERT_TRUE(d.Start({"--seconds=6", "--headless", "--native=0"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
  ASSERT_FALSE(WaitGpuUp(t.path, d).empty()) << d.Output();
  const std::vector<pid_t> gpu = Children(d.pid);
  ASSERT_EQ(gpu.size(), 1u);
  ASSERT_EQ(kill(gpu[0], SIGSTOP), 0);
  const bool said = WaitOutput(d, "qvn-demo: waiting for qvn-gpu to process the ");
  kill(gpu[0], SIGCONT);
  ASSERT_TRUE(said) << d.Output();
  const int st = d.Wait(240000);
  const std::string out = d.Output();
  ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  unsigned played = 0, done = 0, behind = 0;
  const size_t p = out.find("qvn-demo: played ");
  const size_t q = out.find("qvn-demo: qvn-gpu processed ");
  ASSERT_NE(p, std::string::npos) << out;
  ASSERT_NE(q, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + p, "qvn-demo: played %u vblanks", &played), 1) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + q, "qvn-demo: qvn-gpu processed %u of them by the end of the play (%u behind",
                        &done, &behind),
            2)
      << out;
  EXPECT_EQ(played, 360u);
  EXPECT_GT(behind, 0u) << out;
  EXPECT_EQ(done + behind, played) << out;
  EXPECT_TRUE(Has(out, "qvn-demo: frame buffer ")) << out;
  EXPECT_FALSE(Has(out, "not read")) << out;
  EXPECT_TRUE(Has(out, "qvn-gpu quit: ended with exit code 0")) << out;
  EXPECT_TRUE(PeerFolders(t.path).empty());
}

// qvn-gpu stopped for good: the demo says how far it got, gives up when no vblank moves,
// says that the frame buffer was not read and that qvn-gpu had to be stopped, and fails.
TEST(Demo, StuckQvnGpuIsStoppedAndTheRunFails) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  Demo d;
  ASSERT_TRUE(d.Start({"--seconds=6", "--headless", "--native=0"}, {{"TMPDIR", t.path}}, t.path + "/out.txt"));
  ASSERT_FALSE(WaitGpuUp(t.path, d).empty()) << d.Output();
  const std::vector<pid_t> gpu = Children(d.pid);
  ASSERT_EQ(gpu.size(), 1u);
  ASSERT_EQ(kill(gpu[0], SIGSTOP), 0);
  const int st = d.Wait(240000);
  const std::string out = d.Output();
  ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(st), 1) << out;
  for (const char* said :
       {"qvn-demo: waiting for qvn-gpu to process the ", "qvn-demo: still waiting: qvn-gpu has processed ",
        "qvn-demo: qvn-gpu processed no vblank for 30 s", "qvn-demo: frame buffer not read; qvn-gpu had to be stopped",
        "qvn-demo: FAILED: the frame buffer could not be read; qvn-gpu had to be stopped"})
    EXPECT_TRUE(Has(out, said)) << said << "\n" << out;
  EXPECT_TRUE(PeerFolders(t.path).empty());
}

// The demo at the user's settings: scale 4 with a debug shot at vblank 6, the last of the
// few the demo plays (at the last one qvn-gpu has caught up with the game, however far
// behind the scene it ran), and a setting changed and saved at vblank 3. The user's file
// stays as it was; the shot is at scale 4; where the native redraw covers a sample and no
// later GS draw (the paletted sprite, the only draw after the native ones) covers it, the
// live composite shows the native colour. The demo waits for qvn-gpu as long as it makes
// progress, so it ends well however slowly qvn-gpu runs.
TEST(Demo, RunsAtTheUserSettingsAndShowsTheNativeRedraw) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string shots = t.path + "/shots", tmp = t.path + "/tmp", user = t.path + "/user.ini";
  fs::create_directories(tmp);
  const std::string text =
      "# my settings\n[renderer]\nnative_scale = 4\n\n[debug]\nnative_shot = 6\nnative_dir = " + shots +
      "\nmenu_test_set = 3:display.crt=pvm,SAVE=1\n";
  {
    std::ofstream f(user, std::ios::binary);
    f << text;
  }
  ASSERT_EQ(chmod(user.c_str(), 0644), 0);
  Demo d;
  ASSERT_TRUE(d.Start({"--seconds=0.1", "--headless"}, {{"QVN_CONFIG", user}, {"TMPDIR", tmp}}, t.path + "/out.txt"));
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
  const size_t end = out.find("qvn-demo: frame buffer ");
  ASSERT_NE(end, std::string::npos) << out;
  const std::string line = out.substr(end, out.find('\n', end) - end);
  const size_t nc = line.find("native composites ");
  ASSERT_NE(nc, std::string::npos) << line;
  unsigned long long made = 0, skipped = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + nc, "native composites %llu made, %llu skipped", &made, &skipped), 2) << line;
  EXPECT_GE(made, 1u) << line;

  const Png live = LoadPng(shots + "/native_000006_live_4x.png");
  const Png only = LoadPng(shots + "/native_000006_native_only_4x.png");
  ASSERT_EQ(live.w, 2048) << out;
  ASSERT_EQ(live.h, 1792);
  ASSERT_EQ(only.w, live.w);
  ASSERT_EQ(only.h, live.h);
  // The paletted sprite: (380, 300), 96 x 96, drawn by the GS after the native draws.
  auto later_gs = [](int x, int y) { return x >= 380 * 4 && x < 476 * 4 && y >= 300 * 4 && y < 396 * 4; };
  const Png gs = LoadPng(shots + "/native_000006_gs_1x.png");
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
