// The sprite catalogue in the real process: with debug.glyph_log on, a sprite the game
// draws ten times is written once, with its sheet, and logged once.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "peer/gif.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
namespace fs = std::filesystem;

namespace {

// Counts every match of what in s; each search restarts one byte past the last match, so
// overlapping matches count too ("aa" in "aaa" gives 2).
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(GlyphE2e, ASpriteDrawnTenTimesIsWrittenOnce) {
  qvnpeer::Peer p;
  qvnpeer::Options o;
  // mkdtemp fills in the X's of tmpl itself, so tmpl names the directory that is removed at the
  // end.
  char tmpl[] = "/tmp/qvn_glyph_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/glyphs";
  o.settings = "[debug]\nheadless = 1\nglyph_log = 1\nglyph_dir = " + dir + "\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();

  // A 32 x 32 CT32 texture at block 0x2000; a 12 x 10 texel sprite of it, drawn ten times
  // in one packet and across packets.
  std::vector<uint32_t> tex(32 * 32);
  // The high bit keeps every texel's alpha at 0x80 or more; the texels' alpha is still checked as
  // 0xFF in the written sprite.
  for (uint32_t i = 0; i < tex.size(); ++i) tex[i] = (i * 2654435761u) | 0x80000000u;
  GifPacket g;
  g.Context(0, 8, 0, 512, 448);
  g.Upload(0x2000, 1, 0, 0, 0, 32, 32, tex.data(), tex.size() * 4);
  ASSERT_TRUE(p.Gif(3, g.Take()));
  // TBP 0x2000, TBW 1, CT32, TW = TH = 5 (32 texels); 0x6000 + 0x14000000 + 0x140000000 +
  // 0x400000000 = 0x554006000, the tex0 the log must show.
  const uint64_t tex0 = 0x2000 | uint64_t(1) << 14 | uint64_t(5) << 26 | uint64_t(5) << 30 | uint64_t(1) << 34;
  for (int n = 0; n < 10; ++n) {
    // UV (4,2) to (16,12) in sixteenths of a texel gives the 12 x 10 texel sprite, drawn from
    // (100,50) to (124,70): 24 x 20 pixels.
    g.Regs({{qvnpeer::PRIM, 0x116},
            {qvnpeer::TEX0_1, tex0},
            {qvnpeer::UV, GifPacket::Uv(4 * 16, 2 * 16)},
            {qvnpeer::XYZ2, GifPacket::Xyz(100 * 16, 50 * 16)},
            {qvnpeer::UV, GifPacket::Uv(16 * 16, 12 * 16)},
            {qvnpeer::XYZ2, GifPacket::Xyz(124 * 16, 70 * 16)}});
    if (n % 3 == 2) {
      ASSERT_TRUE(p.Gif(n % 2 ? 1 : 3, g.Take()));
    }
  }
  ASSERT_TRUE(p.Gif(3, g.Take()));
  ASSERT_TRUE(p.Vsync(1));
  EXPECT_EQ(p.Stop(), 0) << p.Log();

  const std::string log = p.Log();
  // Ten draws give one start line and exactly one sprite line.
  EXPECT_EQ(Count(log, "[glyphs] logging small uploads to " + dir + "\n"), 1u) << log;
  EXPECT_EQ(Count(log, "[glyphs] sprite "), 1u) << log;
  EXPECT_EQ(Count(log, "[glyphs] sprite 0 2000_00_0000_4_2_12_10 tex0 0x554006000 screen 24x20 at (100,50)\n"), 1u)
      << log;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"sheet_2000_0000_0000.png", "spr_0000_2000_00_0000_4_2_12_10.png"}));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  int w = 0, h = 0, c = 0;
  unsigned char* px = stbi_load((dir + "/spr_0000_2000_00_0000_4_2_12_10.png").c_str(), &w, &h, &c, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 10);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t got;
      std::memcpy(&got, px + (y * w + x) * 4, 4);
      // Pixel (x, y) is texel (4 + x, 2 + y) with its colour kept and alpha set to 0xFF.
      ASSERT_EQ(got, (tex[(2 + y) * 32 + 4 + x] & 0xFFFFFF) | 0xFF000000u) << x << "," << y;
    }
  stbi_image_free(px);
  fs::remove_all(tmpl);
}

}  // namespace
