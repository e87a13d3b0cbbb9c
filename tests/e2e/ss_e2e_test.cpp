// Super-sampling through the real process: drawn at renderer.ssaa 4, local memory as the
// game reads it back is exactly what 1x draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs/gs_random_stream.h"
#include "gs/gs_test_util.h"
#include "peer/peer.h"

using qvnpeer::Options;
using qvnpeer::Peer;

namespace {

// Starts a headless peer with the given renderer settings, sends a fixed sequence of GIF packets
// and vsyncs, then reads back local memory and stops the peer. The log is returned through log.
// Failures are EXPECTs, so a failed step still returns whatever was read.
std::vector<uint8_t> DrawAndRead(const std::string& renderer, std::string* log) {
  Peer p;
  Options o;
  o.settings = "[debug]\nheadless = 1\n[renderer]\n" + renderer;
  EXPECT_TRUE(p.StartReady(o)) << p.Log();
  // A texture, the busy frame twice, then random drawing and transfers.
  std::vector<uint8_t> tex(64 * 64 * 4);
  // Each byte is i * 13 + 5 truncated to 8 bits, so neighbouring texels differ and a wrong sample
  // shows up in the comparison.
  for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint8_t>(i * 13 + 5);
  gstest::Gif up;
  up.Ad({{gstest::BITBLTBUF, gstest::Bitblt(0, 0, 0, 0x2000, 1, 0)},
         {gstest::TRXPOS, 0},
         {gstest::TRXREG, gstest::Trxreg(64, 64)},
         {gstest::TRXDIR, 0}});
  up.Image(tex);
  EXPECT_TRUE(p.Gif(1, up.data(), static_cast<uint32_t>(up.size())));
  gstest::Gif setup, work;
  gstest::BusyFrame(setup, work, true);
  EXPECT_TRUE(p.Gif(1, setup.data(), static_cast<uint32_t>(setup.size())));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(p.Gif(1, work.data(), static_cast<uint32_t>(work.size())));
    EXPECT_TRUE(p.Vsync(static_cast<uint32_t>(i + 1)));
  }
  // The fixed arguments give both runs the same steps. Only path-1 steps that carry bytes are
  // sent.
  for (const gstest::Step& st : gstest::RandomStream(31, 120)) {
    if (st.path == 1 && !st.gif.empty()) {
      EXPECT_TRUE(p.Gif(1, st.gif.data(), static_cast<uint32_t>(st.gif.size())));
    }
  }
  std::vector<uint8_t> vram;
  EXPECT_TRUE(p.VramRead(&vram)) << p.Log();
  EXPECT_EQ(p.Stop(), 0);
  *log = p.Log();
  return vram;
}

}  // namespace

// Draws the same scene twice, at 1x and at 4x super-sampling with supersampled textures and
// high-resolution scanout, and expects the two 4 MiB read-backs to match byte for byte.
TEST(SuperSamplingE2E, LocalMemoryReadBackAt4xIsThe1xPicture) {
  std::string log1, log4;
  const std::vector<uint8_t> one = DrawAndRead("ssaa = 1\n", &log1);
  const std::vector<uint8_t> four = DrawAndRead("ssaa = 4\nssaa_textures = 1\nhires_scanout = 1\n", &log4);
  EXPECT_NE(log4.find("SSAA 4x +textures +hires scanout"), std::string::npos) << log4;
  ASSERT_EQ(one.size(), 0x400000u);
  size_t lit = 0;
  // Counts the nonzero bytes in the first 512 * 448 * 4 = 917504 bytes. More than 500000 shows
  // that the drawing reached memory, so the equality below is not met by two empty memories.
  for (size_t i = 0; i < 512 * 448 * 4; ++i) lit += one[i] != 0;
  EXPECT_GT(lit, 500000u);
  EXPECT_TRUE(four == one);
}
