// qvn-gpu started by the game's side reads the settings file it is given, and leaves the
// file as it was when nothing changed; a change made just before the process ends is in
// the file after every end; a settings path that is no regular file does not hold up the
// start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "channel/seqword.h"
#include "peer/peer.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CfgE2e, ReadsTheSettingsFile) {
  struct Case { std::string settings; std::string entries; std::string ssaa; };
  const Case cases[] = {
      {"[debug]\nheadless = 1\n", ": 1 entries", "SSAA 1x\n"},
      // Comments, CRLF line ends, a capitalised header with blanks, a trailing note and a
      // capitalised key.
      {"# written by hand\r\n[ Debug ]\r\nheadless = 1 # no window\r\n[renderer]\r\n"
       "SSAA = 4\r\nssaa_textures = 1\r\n",
       ": 3 entries", "SSAA 4x +textures\n"},
      {"[debug]\nheadless = 1\n[renderer]\nssaa = 2\nssaa = 8\n", ": 3 entries", "SSAA 8x\n"},
      // An editor's byte-order mark and CR-only line ends.
      {"\xEF\xBB\xBF[debug]\rheadless = 1\r[renderer]\rssaa = 2\r", ": 2 entries", "SSAA 2x\n"},
  };
  for (const Case& c : cases) {
    qvnpeer::Peer peer;
    qvnpeer::Options o;
    o.settings = c.settings;
    ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
    const std::string path = peer.Dir() + "/settings.ini";
    EXPECT_EQ(peer.Stop(), 0);
    const std::string log = peer.Log();
    EXPECT_NE(log.find("[qvn-gpu] cfg: " + path + c.entries), std::string::npos) << log;
    EXPECT_NE(log.find(c.ssaa), std::string::npos) << log;
    EXPECT_EQ(ReadAll(path), c.settings) << "an unchanged store does not rewrite the file";
  }
}

// A change made at the last vblank (a timed step sets overlay.mode, as F10 would), far
// less than the 0.6 s the save waits for more changes before the end: the quit message,
// the game gone (seen by the loop's own look at its parent, or through the signal its
// death sends), and a SIGTERM while the game runs each save it first.
TEST(CfgE2e, PendingChangeIsSavedAtEveryEnd) {
  enum How { kQuit, kOrphanSeen, kOrphanSignalled, kTerm };
  struct Case {
    const char* name;
    How how;
    int code;  // as Peer::Wait gives it
    const char* said;
  } cases[] = {
      {"quit", kQuit, 0, "quit after"},
      {"game gone, seen by the loop", kOrphanSeen, 0, "game went away"},
      {"game gone, its signal", kOrphanSignalled, 0, "game went away"},
      {"SIGTERM", kTerm, 128 + SIGTERM, "SIGTERM: ending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvnpeer::Peer peer;
    qvnpeer::Options o;
    o.settings = "[debug]\nheadless = 1\nmenu_test_set = 2:overlay.mode=fps\n";
    o.via_middle = c.how == kOrphanSeen || c.how == kOrphanSignalled;
    o.middle_blocks_term = c.how == kOrphanSeen;
    ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
    ASSERT_TRUE(peer.Vsync(1));
    ASSERT_TRUE(peer.Vsync(2));
    for (int i = 0; i < 3000 && qvnshm::Load(peer.Header().gpu_vsync) < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(qvnshm::Load(peer.Header().gpu_vsync), 2u) << peer.Log();
    switch (c.how) {
      case kQuit:
        ASSERT_TRUE(peer.Quit());
        break;
      case kOrphanSeen:
      case kOrphanSignalled:
        peer.Orphan();
        break;
      case kTerm:
        peer.Kill(SIGTERM);
        break;
    }
    EXPECT_EQ(peer.Wait(), c.code) << peer.Log();
    const std::string log = peer.Log();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(log.find("cfg: saved " + peer.Dir() + "/settings.ini"), std::string::npos) << log;
    EXPECT_NE(ReadAll(peer.Dir() + "/settings.ini").find("\n[overlay]\nmode = fps\n"), std::string::npos)
        << ReadAll(peer.Dir() + "/settings.ini");
  }
}

// A settings path that names a FIFO without a writer, or a device that never ends: qvn-gpu
// does not wait on it nor read it, says so, starts with the defaults and reports ready; the
// path is left as it was.
TEST(CfgE2e, SettingsPathThatIsNoFileDoesNotHoldUpTheStart) {
  char tmpl[] = "/tmp/qvn_cfg_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/settings.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path, kind;
  } cases[] = {{fifo, "a FIFO"}, {"/dev/zero", "a character device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qvnpeer::Peer peer;
    qvnpeer::Options o;
    // No window whatever the display: the file that would say so is not read.
    o.env = {{"QVN_CONFIG", c.path}, {"SDL_VIDEODRIVER", "dummy"}};
    ASSERT_TRUE(peer.Start(o));
    EXPECT_EQ(peer.WaitStatus(), kStatusReady) << peer.Log();
    EXPECT_EQ(peer.Stop(), 0);
    const std::string log = peer.Log();
    EXPECT_NE(log.find("cfg: " + c.path + " is " + c.kind +
                       ", not a regular file; the settings start from their defaults and are not saved"),
              std::string::npos)
        << log;
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.path == fifo);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
