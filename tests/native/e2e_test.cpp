// The real process with the native renderer on, fed by the game-side peer: 600 vblanks of
// well-formed and malformed native batches of every kind next to the GS stream they belong
// to. The counts are exact, and the GS picture is the same as with the renderer off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;
using qvnpeer::Peer;

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

constexpr uint64_t kTme = 1 << 4;

// One game vblank: a textured strip drawn by the GS and sent as its batch (counted), then
// every other kind, well-formed and not, then the vblank.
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
  // A 128 x 64 frame shown on circuit 1; every tenth vblank the GS draws a quad and the
  // game sends it as a batch: that vblank makes a composite, the next four reuse it and
  // the five after show the GS picture. 60 composites in 600 vblanks.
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
  EXPECT_TRUE(Has(p.Log(), "[native] vsync 600: 60 batches, 240 vertices, 60 live composites so far\n")) << p.Log();
}

}  // namespace
