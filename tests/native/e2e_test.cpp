// The real process with the native renderer on, fed by the game-side peer: 600 vblanks of
// well-formed and malformed native batches of every kind next to the GS stream they belong
// to. The counts are exact, and the GS picture is the same as with the renderer off. A
// texture the GS renders every vblank keeps the process's memory level, and so does one
// whose palette is reloaded every vblank.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;
using qvnpeer::Peer;

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

constexpr uint64_t kTme = 1 << 4;

// One game vblank: a textured strip sent as the game sends a native draw, its batch
// (counted) and then its GS draw on path 1, then every other kind, well-formed and not,
// then the vblank.
void Frame(Peer& p, uint32_t n) {
  GifPacket g;
  if (n == 1) {
    qvnpeer::ContextZ(g, 0, 8, 0, 0x100, 0, 512, 448);
    std::vector<uint32_t> tex(64);
    for (uint32_t i = 0; i < 64; ++i) tex[i] = 0x80000000u | i * 0x030507u;
    g.Upload(0x3000, 1, 0, 0, 0, 8, 8, tex.data(), tex.size() * 4);
    g.Regs({{qvnpeer::TEX0_1, 0x3000 | 1ull << 14 | 3ull << 26 | 3ull << 30 | 1ull << 34},
            {qvnpeer::TEXA, 0x80ull << 32 | 0x80}});
  }
  // The texture changes every 100 vblanks.
  if (n % 100 == 0) {
    std::vector<uint32_t> tex(64, 0x80000000u | n);
    g.Upload(0x3000, 1, 0, 0, 0, 8, 8, tex.data(), tex.size() * 4);
  }
  if (!g.q.empty()) {
    ASSERT_TRUE(p.Gif(2, g.q));
  }

  const float x = static_cast<float>(n % 400);
  std::vector<NVert> v = {{x, 10, 100}, {x + 40, 10, 200}, {x, 50, 300}, {x + 40, 50, 400}};
  for (NVert& a : v) a.r = static_cast<float>(n & 0xFF);
  ASSERT_TRUE(qvnpeer::SendStripBoth(p, v, n % 2 ? kTme : 0));

  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float zero[16] = {};
  ASSERT_TRUE(qvnpeer::SendCamera(p, n % 7 ? ident : zero));
  ASSERT_TRUE(qvnpeer::SendObject(p, n));
  ASSERT_TRUE(qvnpeer::SendPalette(p));
  ASSERT_TRUE(qvnpeer::SendSkin(p, kBatchSkinned, qvnpeer::kSkinLoop[n % 4], 6, qvnpeer::kTriStrip | kTme));
  ASSERT_TRUE(qvnpeer::SendSkin(p, kBatchLit, qvnpeer::kLitLoop[3], 5, qvnpeer::kTriStrip));
  ASSERT_TRUE(qvnpeer::SendEnvRedraw(p));
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchNone, 0, {}));
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, 8 + n, n, std::vector<uint8_t>(n % 64, 0xAB)));

  // Malformed: one byte short, counts whose byte need wraps in 32 bits, a short camera, a
  // short palette, skinned draws with the wrong count or an unknown loop id, garbage.
  auto strip = qvnpeer::StripPayload(qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
  strip.pop_back();
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchStrip, 4, strip));
  strip.resize(208);
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchStrip, 0x05555556u, strip));
  strip.resize(176);
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchStrip, 0xFFFFFFFFu, strip));
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchCamera, 0, std::vector<uint8_t>(95, 0x3F)));
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchPalette, 0, std::vector<uint8_t>(kPaletteBytes - 1)));
  auto skin = qvnpeer::SkinPayload(qvnpeer::kSkinLoop[0], 6, qvnpeer::kTriStrip);
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchSkinned, 7, skin));
  skin.resize(kSkinHeaderSize + 10);
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchSkinned, 6, skin));
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, kBatchLit, 6, qvnpeer::SkinPayload(0x1234, 6, qvnpeer::kTriStrip)));
  std::vector<uint8_t> junk(n * 7 % 600);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + n);
  ASSERT_TRUE(qvnpeer::SendBatchRaw(p, n % 8, n * 2654435761u, junk));

  ASSERT_TRUE(p.Vsync(n));
}

// 600 vblanks; the GS local memory at the end and the process's log.
void Play(bool native, std::vector<uint8_t>* vram, std::string* log) {
  Peer p;
  qvnpeer::Options o;
  // The intake over many vblanks: live redraw off (a composite per vblank would make this
  // a test of a CPU Vulkan device's speed).
  o.settings = std::string("[debug]\nheadless = 1\nnative_live = 0\n[renderer]\nnative = ") + (native ? "1" : "0") + "\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  for (uint32_t n = 1; n <= 600; ++n) {
    Frame(p, n);
    if (testing::Test::HasFatalFailure()) {
      *log = p.Log();
      return;
    }
  }
  ASSERT_TRUE(p.VramRead(vram)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  *log = p.Log();
}

TEST(NativeE2E, SixHundredVblanksOfBatches) {
  std::vector<uint8_t> on_vram, off_vram;
  std::string on_log, off_log;
  Play(true, &on_vram, &on_log);
  ASSERT_FALSE(HasFatalFailure()) << on_log;
  EXPECT_TRUE(Has(on_log, "[native] on: set-0 strip batches, scale 2x, live off, 0 shot vsyncs -> /tmp/qvn_native\n"))
      << on_log;
  // Per vblank a strip of 4 vertices, a skinned draw of 6 and a lit draw of 5; the malformed
  // ones count nowhere.
  EXPECT_TRUE(Has(on_log, "[native] vsync 600: 1800 batches, 9000 vertices, 0 live composites so far\n")) << on_log;
  EXPECT_TRUE(Has(on_log, "[native] vsync 600: set 2: 1200 batches, 6600 vertices, 4200 triangles (0 "
                          "ADC/facing-culled), 0 with history, 0 off-palette bones, 600 set-0 lit batches; set 0: "
                          "0/600 with history\n"))
      << on_log;

  Play(false, &off_vram, &off_log);
  ASSERT_FALSE(HasFatalFailure()) << off_log;
  EXPECT_FALSE(Has(off_log, "[native]")) << off_log;
  ASSERT_EQ(on_vram.size(), 0x400000u);
  ASSERT_EQ(off_vram.size(), 0x400000u);
  EXPECT_TRUE(on_vram == off_vram);
  // The strips reached the GS: its frame buffer is not blank where they were drawn.
  size_t lit = 0;
  for (size_t i = 0; i < 512 * 64 * 4; ++i) lit += on_vram[i] != 0;
  EXPECT_GT(lit, 1000u);
}

}  // namespace

namespace {

TEST(NativeE2E, HeadlessVblankLineCountsTheComposites) {
  // A 128 x 64 frame shown on circuit 1; every tenth vblank the game sends a quad as its
  // batch and the GS draw it announces: each such quad is composited at most once (the
  // vblanks after reuse the composite, or make it when the device was not ready for it,
  // and from the fifth on show the GS picture), so at most 60 composites in 600 vblanks,
  // as both the native renderer's line and the host's count them.
  Peer p;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\n[renderer]\nnative = 1\nnative_scale = 2\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, 2ull << 9));
  for (uint32_t n = 1; n <= 600; ++n) {
    if (n % 10 == 0) {
      GifPacket g;
      qvnpeer::ContextZ(g, 0, 2, 0, 256, 1, 128, 64);
      ASSERT_TRUE(p.Gif(2, g.q));
      const float x = static_cast<float>(n % 80);
      std::vector<NVert> v = {{x, 8, 500}, {x + 40, 8, 500}, {x, 40, 500}, {x + 40, 40, 500}};
      ASSERT_TRUE(qvnpeer::SendStripBoth(p, v));
    }
    ASSERT_TRUE(p.Vsync(n));
  }
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  const std::string log = p.Log();
  const size_t at = log.find("[native] vsync 600: 60 batches, 240 vertices, ");
  ASSERT_NE(at, std::string::npos) << log;
  unsigned long long live = 0, made = 0, skipped = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "[native] vsync 600: 60 batches, 240 vertices, %llu live composites so far",
                        &live),
            1)
      << log;
  const size_t quit = log.find("quit after 600 vsyncs; native composites ");
  ASSERT_NE(quit, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + quit, "quit after 600 vsyncs; native composites %llu made, %llu skipped", &made,
                        &skipped),
            2)
      << log;
  EXPECT_GE(live, 1u);
  EXPECT_LE(live, 60u) << "a reused composite is no new one";
  EXPECT_EQ(made, live);
  EXPECT_LE(skipped, 5 * (60 - live) + 4 * live) << "a quad is due on its vblank and the four after at most";
}

// The game runs ten vblanks ahead and sends a quad as its batch and GS draw every vblank:
// a composite is due every vblank, but only vblanks that may be presented (nothing
// presented for more than three vblanks) make one, at the device's pace. Every vblank's
// composite is either made or counted as skipped.
TEST(NativeE2E, AheadOfTheGameFewCompositesAreMade) {
  Peer p;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\n[renderer]\nnative = 1\nnative_scale = 2\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, 2ull << 9));
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 2, 0, 256, 1, 128, 64);
  ASSERT_TRUE(p.Gif(2, g.q));
  for (uint32_t n = 1; n <= 600; ++n) {
    const float x = static_cast<float>(n % 80);
    std::vector<NVert> v = {{x, 8, 500}, {x + 40, 8, 500}, {x, 40, 500}, {x + 40, 40, 500}};
    ASSERT_TRUE(qvnpeer::SendStripBoth(p, v));
    p.Header().game_vsync = n + 10;
    ASSERT_TRUE(p.Vsync(n));
  }
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  const std::string log = p.Log();
  const size_t at = log.find("quit after 600 vsyncs; native composites ");
  ASSERT_NE(at, std::string::npos) << log;
  unsigned long long made = 0, skipped = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "quit after 600 vsyncs; native composites %llu made, %llu skipped", &made,
                        &skipped),
            2)
      << log;
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 150u) << "at most every fourth vblank is presented";
  EXPECT_EQ(made + skipped, 600u);
}

}  // namespace

namespace {

// The process's resident set in MiB (0 when it cannot be read).
double ResidentMiB(pid_t pid) {
  double mib = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %lf kB", &mib) == 1) break;
    std::fclose(f);
  }
  return mib / 1024.0;
}

// qvn-gpu's resident set once every message sent so far is handled (a memory read is a
// round trip); false when the read fails.
bool SettledResidentMiB(Peer& p, double* mib) {
  std::vector<uint8_t> vram;
  if (!p.VramRead(&vram, 300000)) return false;
  *mib = ResidentMiB(p.Pid());
  return true;
}

// The numbers of the shot's texture line of vblank v: images held, images made and
// composites made so far.
bool TextureLine(const std::string& log, uint32_t v, unsigned* images, unsigned long long* uploads,
                 unsigned long long* composites = nullptr) {
  const size_t at = log.find("[native] vsync " + std::to_string(v) + ": ");
  if (at == std::string::npos) return false;
  const size_t line = log.find(" texture images (", at);
  if (line == std::string::npos) return false;
  const size_t start = log.rfind('\n', line) + 1;
  unsigned long long decoded = 0, made = 0;
  const bool ok = std::sscanf(log.c_str() + start,
                              "[native]   %u texture images (%llu decoded so far, %llu uploaded; %llu composites made)",
                              images, &decoded, uploads, &made) == 4;
  if (composites) *composites = made;
  return ok;
}

// Vblank n, waited for: the game is never ahead.
bool VsyncDone(Peer& p, uint32_t n) {
  if (!p.Vsync(n)) return false;
  for (int i = 0; i < 60000 && p.Running(); ++i) {
    if (qvnshm::Load(p.Header().gpu_vsync) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A folder for a run's shots, removed with everything in it when the test ends.
struct ShotDir {
  std::string path;
  ShotDir() {
    char tmpl[] = "/tmp/qvn_native_tex_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~ShotDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// Starts the process headless at native scale 2 with shots at the given vblanks into dir,
// showing the 512 x 448 frame at FBP 8.
::testing::AssertionResult StartWithShots(Peer& p, const std::string& dir, const char* shots) {
  if (dir.empty()) return ::testing::AssertionFailure() << "no shot folder";
  qvnpeer::Options o;
  o.settings = std::string("[debug]\nheadless = 1\nnative_shot = ") + shots + "\nnative_dir = " + dir +
               "\n[renderer]\nnative = 1\nnative_scale = 2\nshadows = 0\n";
  if (!p.StartReady(o) || !p.PrivReg(qvnpeer::kPMODE, 1) || !p.PrivReg(qvnpeer::kDISPFB1, 8ull << 9))
    return ::testing::AssertionFailure() << p.Log();
  return ::testing::AssertionSuccess();
}

// The GS packet g (which paints the texture) is followed by the frame's context and the
// texture registers (tex0), then a quad over the middle of the frame sent as a textured
// batch and its GS draw.
bool SendTexturedQuad(Peer& p, GifPacket& g, uint64_t tex0) {
  qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
  g.Regs({{qvnpeer::TEX0_1, tex0},
          {qvnpeer::TEX1_1, 0},
          {qvnpeer::CLAMP_1, 0},
          {qvnpeer::TEXA, 0x80ull << 32 | 0x80}});
  if (!p.Gif(2, g.q)) return false;
  std::vector<NVert> v = {{128, 96, 1000}, {384, 96, 1000}, {128, 352, 1000}, {384, 352, 1000}};
  return qvnpeer::SendStripBoth(p, v, kTme);
}

// The colour at the middle of the 1024 x 896 live composite of the shot at vblank n.
::testing::AssertionResult LiveCentre(const std::string& dir, uint32_t n, std::array<uint32_t, 3>* rgb) {
  char name[64];
  std::snprintf(name, sizeof name, "/native_%06u_live_2x.png", n);
  int w = 0, h = 0, ch = 0;
  unsigned char* px = stbi_load((dir + name).c_str(), &w, &h, &ch, 3);
  if (!px) return ::testing::AssertionFailure() << "no " << name;
  const bool size = w == 1024 && h == 896;
  if (size) {
    const unsigned char* mid = px + (size_t(448) * w + 512) * 3;
    *rgb = {mid[0], mid[1], mid[2]};
  }
  stbi_image_free(px);
  if (!size) return ::testing::AssertionFailure() << name << " is " << w << " x " << h;
  return ::testing::AssertionSuccess();
}

TEST(NativeE2E, TextureTheGsRendersEveryVblankKeepsOneImage) {
  // Every vblank the GS paints a 512 x 512 texture at FBP 128 in one colour (a new one each
  // vblank up to 300, then the same) and the game sends a quad with it as a textured batch
  // and its GS draw: each composite decodes the texture again from the GS memory, and the
  // native redraw owns the quad, so the composite shows the redraw's texture colour.
  ShotDir dir;
  Peer p;
  ASSERT_TRUE(StartWithShots(p, dir.path, "300,310,340"));
  auto colour = [](uint32_t n) {
    n = std::min(n, 300u);
    return std::array<uint32_t, 3>{40 + n * 37 % 200, 40 + n * 11 % 200, 40 + n * 5 % 200};
  };
  // TBP 128 pages in, 512 wide, CT32, 512 x 512, modulate with the texture's alpha.
  const uint64_t tex0 = 128 * 32 | 8ull << 14 | 9ull << 26 | 9ull << 30 | 1ull << 34;
  double rss60 = 0, rss299 = 0;
  for (uint32_t n = 1; n <= 340; ++n) {
    const auto c = colour(n);
    GifPacket g;
    g.Context(128, 8, 0, 512, 512);
    g.Rect(0, 0, 512, 512, GifPacket::Rgba(c[0], c[1], c[2]));
    ASSERT_TRUE(SendTexturedQuad(p, g, tex0));
    ASSERT_TRUE(p.Vsync(n));
    if (n == 60 || n == 299) {
      ASSERT_TRUE(SettledResidentMiB(p, n == 60 ? &rss60 : &rss299)) << p.Log();
    }
  }
  EXPECT_EQ(p.Stop(300000), 0) << p.Log();
  const std::string log = p.Log();
  EXPECT_GT(rss60, 0.0);
  EXPECT_LT(rss299 - rss60, 64.0) << "resident " << rss60 << " MiB at vblank 60, " << rss299 << " MiB at 299";

  // The last changing composite shows the texture's newest colour where the quad is.
  std::array<uint32_t, 3> mid{};
  ASSERT_TRUE(LiveCentre(dir.path, 300, &mid)) << log;
  EXPECT_EQ(mid, colour(300)) << log;

  // From vblank 300 on the texture does not change: decoded again by every composite, and
  // not uploaded again.
  unsigned images[3] = {};
  unsigned long long uploads[3] = {};
  const uint32_t shots[3] = {300, 310, 340};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(TextureLine(log, shots[i], &images[i], &uploads[i])) << shots[i] << "\n" << log;
    EXPECT_LE(images[i], 4u) << shots[i];
  }
  EXPECT_EQ(uploads[1], uploads[0]) << log;
  EXPECT_EQ(uploads[2], uploads[0]) << log;
}

TEST(NativeE2E, APaletteReloadedEveryVblankOnATextureTheGsRendersKeepsMemoryLevel) {
  // Every vblank the GS paints a 512 x 512 target at FBP 128 whose every byte is 5, a new
  // 256-colour palette is loaded (entry 5 a new colour each vblank) and the game sends a
  // quad reading the target as PSMT8 as a textured batch and its GS draw; the game is never
  // ahead. Each composite (as often as the device makes them, and at least at the shot
  // between the two measured ones) decodes the texture with a new palette: the decode
  // replaces the last one, and the process stays level.
  ShotDir dir;
  Peer p;
  ASSERT_TRUE(StartWithShots(p, dir.path, "300,450,600"));
  constexpr uint32_t kLast = 600;
  auto colour = [](uint32_t n) {
    return std::array<uint32_t, 3>{40 + n * 37 % 200, 40 + n * 11 % 200, 40 + n * 5 % 200};
  };
  constexpr uint64_t kCbp = 0x3000;  // the palette, 16 x 16 CT32, in blocks (page 384)
  // TBP 128 pages in, 512 wide, PSMT8, 512 x 512, TCC, modulate, palette at kCbp in CT32
  // loaded with the register write.
  const uint64_t tex0 = 128 * 32 | 8ull << 14 | 0x13ull << 20 | 9ull << 26 | 9ull << 30 | 1ull << 34 | kCbp << 37 |
                        1ull << 61;
  double rss310 = 0, rssLast = 0;
  for (uint32_t n = 1; n <= kLast; ++n) {
    const auto c = colour(n);
    GifPacket g;
    g.Context(128, 8, 0, 512, 512);
    g.Rect(0, 0, 512, 512, GifPacket::Rgba(5, 5, 5, 5));
    std::vector<uint32_t> pal(256, 0x80000000u);
    pal[5] = 0x80000000u | c[2] << 16 | c[1] << 8 | c[0];
    g.Upload(static_cast<uint32_t>(kCbp), 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
    ASSERT_TRUE(SendTexturedQuad(p, g, tex0));
    ASSERT_TRUE(VsyncDone(p, n)) << p.Log();
    // Measured once the first shot (at 300) has made its own pictures.
    if (n == 310 || n == kLast) {
      ASSERT_TRUE(SettledResidentMiB(p, n == 310 ? &rss310 : &rssLast)) << p.Log();
    }
  }
  EXPECT_EQ(p.Stop(300000), 0) << p.Log();
  const std::string log = p.Log();
  EXPECT_GT(rss310, 0.0);
  EXPECT_LT(rssLast - rss310, 64.0) << "resident " << rss310 << " MiB at vblank 310, " << rssLast << " MiB at " << kLast;

  // The last composite shows the newest palette's colour where the quad is.
  std::array<uint32_t, 3> mid{};
  ASSERT_TRUE(LiveCentre(dir.path, kLast, &mid)) << log;
  EXPECT_EQ(mid, colour(kLast)) << log;

  // One image made a composite, and the old ones go: the images held stay few.
  unsigned images[2] = {};
  unsigned long long uploads[2] = {}, composites[2] = {};
  const uint32_t shots[2] = {300, kLast};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TextureLine(log, shots[i], &images[i], &uploads[i], &composites[i])) << shots[i] << "\n" << log;
    EXPECT_LE(images[i], 4u) << shots[i];
  }
  EXPECT_GE(composites[1] - composites[0], 2u) << log;
  EXPECT_EQ(uploads[1] - uploads[0], composites[1] - composites[0]) << log;
}

}  // namespace
