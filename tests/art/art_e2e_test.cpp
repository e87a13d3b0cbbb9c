// The rebuilt UI's art through the real qvn-gpu and the game-side peer: an art mark with
// debug.art_dump dumps what the game uploaded, and hostile art messages are survived.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "peer/gif.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
using qvnpeer::Options;
using qvnpeer::Peer;

namespace {

constexpr uint64_t kArtMark = uint64_t{0x51564E4D} << 32;

TEST(ArtE2E, ArtMarkDumpsTheUploadedWords) {
  // 8 x 8 PSMCT32 at block 0x3C00 (the snapshot region), dumped into a folder the process
  // makes in a fresh temporary one.
  char tmpl[] = "/tmp/qvn_art_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, dir = root + "/art";
  const uint64_t tex0 = 0x3C00 | uint64_t{1} << 14 | uint64_t{3} << 26 | uint64_t{3} << 30;
  char path[256];
  std::snprintf(path, sizeof path, "%s/art_00_%llx_8x8.rgba", dir.c_str(), static_cast<unsigned long long>(tex0));

  Options o;
  char settings[512];
  std::snprintf(settings, sizeof settings,
                "[debug]\nheadless = 1\nart_dump = %llx\nart_dir = %s\n[display]\nui = rebuilt\n",
                static_cast<unsigned long long>(tex0), dir.c_str());
  o.settings = settings;
  Peer p;
  ASSERT_TRUE(p.StartReady(o));
  std::vector<uint32_t> words(64);
  for (uint32_t i = 0; i < 64; ++i) words[i] = 0x80000000u | i * 0x030507u;
  GifPacket g;
  g.Upload(0x3C00, 1, 0, 0, 0, 8, 8, words.data(), words.size() * 4);
  g.Regs({{qvnpeer::TEXFLUSH, kArtMark | 5}});
  ASSERT_TRUE(p.Gif(1, g.q));
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram));  // everything before it was handled

  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path << "\n" << p.Log();
  std::vector<uint32_t> got(65);
  f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 4));
  EXPECT_EQ(f.gcount(), 256);
  got.resize(64);
  EXPECT_EQ(got, words);
  struct stat st;
  EXPECT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(p.Log().find("[ui] raw art dumps to " + dir + "\n"), std::string::npos) << p.Log();
  std::filesystem::remove_all(root);
}

TEST(ArtE2E, HostileArtMessagesAreSurvived) {
  Peer p;
  ASSERT_TRUE(p.StartReady());
  std::mt19937 rng(28);
  auto pick = [&](std::initializer_list<uint32_t> v) { return *(v.begin() + rng() % v.size()); };
  std::vector<uint8_t> payload;
  for (int i = 0; i < 600; ++i) {
    payload.resize(pick({0, 1, 19, 20, 39, 40, 100, 4096, 70000}));
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    if (rng() % 2) {
      // Texture sets: mostly a few set numbers (a new set is 4 MiB), counts at the edges,
      // headers with small fields so rows really get written.
      const uint32_t set = rng() % 10 ? rng() % 8 : static_cast<uint32_t>(rng());
      const uint32_t count = pick({0, 1, 2, 3, 0x0CCCCCCD, 0xFFFFFFFF, static_cast<uint32_t>(rng())});
      for (size_t h = 0; h + 20 <= payload.size() && h < 60; h += 20) {
        const uint32_t head[5] = {static_cast<uint32_t>(rng() % 0x4000), static_cast<uint32_t>(rng() % 64), pick({0, 1, 7, 64, 1000, 0xFFFFFFFF}),
                                  pick({0, 1, 9, 0xFFFFFFFF}), pick({0, 1, 10, 0x40000000, 0xFFFFFFFF})};
        std::memcpy(payload.data() + h, head, 20);
      }
      ASSERT_TRUE(p.Send(8, set, count, payload.data(), static_cast<uint32_t>(payload.size()))) << i;
    } else {
      // Images: sides 0, small, the largest taken, past it, and sizes that wrap 32 bits.
      const uint32_t w = pick({0, 1, 3, 8, 1024, 1025, 0xFFFF}), h = pick({0, 1, 5, 8, 1024, 0xFFFF});
      if (w * h <= 64 && payload.size() < w * h * 4) payload.resize(w * h * 4);
      ASSERT_TRUE(p.Send(9, rng() % 16, w | h << 16, payload.data(), static_cast<uint32_t>(payload.size()))) << i;
    }
    if (i % 100 == 99) {
      ASSERT_TRUE(p.Vsync(static_cast<uint32_t>(i)));
    }
  }
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  EXPECT_EQ(p.Log().find("broken message"), std::string::npos);
}

}  // namespace
