// qvn-gpu started by the game's side reads the settings file it is given, and leaves the
// file as it was when nothing changed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
