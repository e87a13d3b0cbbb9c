// The effects layer in the real process, fed by the game-side peer: a native batch, a
// full-screen effect that reads the frame back and an upload into the frame during it. The
// phase is reported not replayable with its reason and counted, and the GS memory is the
// same as with the native renderer off.
#include <gtest/gtest.h>

#include <cmath>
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

void Play(bool native, std::vector<uint8_t>* vram, std::string* log) {
  Peer p;
  qvnpeer::Options o;
  // Deferral off: with the ownership GS the blended effect over the batch would otherwise
  // go to the overlay record instead of starting the post phase this test is about.
  o.settings = std::string("[debug]\nheadless = 1\nfx_defer = 0\n[renderer]\nnative_scale = 1\nnative = ") + (native ? "1" : "0") + "\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, 0x100, 0, 512, 448);
  ASSERT_TRUE(p.Gif(2, g.Take()));

  // The batch, then its draws on path 1 as the game sends them.
  const std::vector<NVert> v = {{100, 100, 100}, {300, 100, 200}, {100, 300, 300}, {300, 300, 400}};
  ASSERT_TRUE(qvnpeer::SendStrip(p, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v));
  g.Tag(static_cast<uint32_t>(v.size()), true, true, qvnpeer::kTriStrip, 0, 2, 0x51);
  for (const NVert& a : v) {
    g.q.push_back(0x80 | uint64_t(0x40) << 32);
    g.q.push_back(0x20 | uint64_t(0x80) << 32);
    g.q.push_back(uint64_t(std::lround(a.x * 16)) | uint64_t(std::lround(a.y * 16)) << 32);
    g.q.push_back(static_cast<uint64_t>(a.z));
  }
  ASSERT_TRUE(p.Gif(1, g.Take()));

  // The effect: the frame read back as a texture over the whole screen, then an upload into it.
  g.Regs({{qvnpeer::TEX0_1, 0x264020000ull}, {qvnpeer::PRIM, 0x156}, {qvnpeer::RGBAQ, GifPacket::Rgba(0x80, 0x80, 0x80)},
          {qvnpeer::UV, GifPacket::Uv(8, 8)}, {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(8200, 7176)}, {qvnpeer::XYZ2, GifPacket::Xyz(8192, 7168)}});
  std::vector<uint32_t> px(64, 0x80FFFFFFu);
  g.Upload(0, 8, 0, 0, 0, 8, 8, px.data(), px.size() * 4);
  ASSERT_TRUE(p.Gif(2, g.Take()));
  for (uint32_t n = 1; n <= 600; ++n) ASSERT_TRUE(p.Vsync(n));
  ASSERT_TRUE(p.VramRead(vram)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  *log = p.Log();
}

TEST(FxE2E, AnEffectWithAnUploadIntoTheFrameIsNotReplayable) {
  std::vector<uint8_t> on_vram, off_vram;
  std::string on_log, off_log;
  Play(true, &on_vram, &on_log);
  ASSERT_FALSE(HasFatalFailure()) << on_log;
  EXPECT_TRUE(Has(on_log, "post effect not replayable (transfer into the frame; started by path 2 prim 0x156 TEX0 "
                          "0x264020000"))
      << on_log;
  EXPECT_TRUE(Has(on_log, "[fx] vsync 600: 1 post phases (0 cancelled by a later native batch, 1 not replayable)\n"))
      << on_log;

  Play(false, &off_vram, &off_log);
  ASSERT_FALSE(HasFatalFailure()) << off_log;
  EXPECT_FALSE(Has(off_log, "[fx]")) << off_log;
  ASSERT_EQ(on_vram.size(), 0x400000u);
  EXPECT_TRUE(on_vram == off_vram);
}

}  // namespace
