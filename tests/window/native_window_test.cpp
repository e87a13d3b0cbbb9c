// The real qvn-gpu with a real window and the native renderer, driven through the
// game-side peer: the GS draws a red and a green quad on blue, the game's batches redraw
// them a little brighter; the window shows the composite (the red quad's redraw is close
// enough to the GS's to be taken, the green one's is not), and with the renderer off the
// GS's own picture. The host's report counts the presents of native pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"
#include "peer/scene.h"

#include "window/display_test.h"  // Xlib last

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// A quad as a GS strip of colour (r, g, b) at depth z, then the same quad as the game's
// native batch of colour (nr, ng, nb).
bool Quad(qvnpeer::Peer& p, float x0, float y0, float x1, float y1, uint32_t r, uint32_t g, uint32_t b, uint32_t nr,
          uint32_t ng, uint32_t nb) {
  std::vector<NVert> v = {{x0, y0, 1000}, {x1, y0, 1000}, {x0, y1, 1000}, {x1, y1, 1000}};
  GifPacket pkt;
  pkt.Regs({{qvnpeer::PRIM, qvnpeer::kTriStrip}});
  for (const NVert& a : v)
    pkt.Regs({{qvnpeer::RGBAQ, GifPacket::Rgba(r, g, b)},
              {qvnpeer::XYZ2, GifPacket::Xyz(int(a.x * 16), int(a.y * 16), uint32_t(a.z))}});
  if (!p.Gif(2, pkt.q)) return false;
  for (NVert& a : v) {
    a.r = float(nr);
    a.g = float(ng);
    a.b = float(nb);
  }
  return qvnpeer::SendStrip(p, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
}

// One game frame: blue with depth 0 everywhere, then the two quads at depth 1000.
bool Scene(qvnpeer::Peer& p) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});  // depth test always
  g.Rect(0, 0, 512, 448, GifPacket::Rgba(0, 0, 200));
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});  // GEQUAL
  if (!p.Gif(2, g.q)) return false;
  return Quad(p, 64, 96, 192, 320, 200, 0, 0, 210, 0, 0) && Quad(p, 320, 96, 448, 320, 0, 200, 0, 0, 230, 0);
}

class NativeWindow : public qvntest::DisplayTest<testing::TestWithParam<bool>> {
 protected:
  bool WaitVsync(uint32_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (p_.Header().gpu_vsync >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The window's colour at game pixel (x, y): 512 x 448 window at 4:3, the picture
  // 512 x 384 at y = 32.
  uint32_t At(int x, int y) { return qvntest::WindowPixel(d_, win_, x, 32 + y * 384 / 448); }

  Window win_ = 0;
};

TEST_P(NativeWindow, TheCompositeIsInTheWindow) {
  const bool native = GetParam();
  qvnpeer::Options o;
  // The scene's GS draws are not announced as native batches, so the ownership GS would
  // (rightly) own none of them; this test is about the composite without it.
  o.settings = std::string("[debug]\nnative_owner = 0\n[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[renderer]\nnative = ") +
               (native ? "1" : "0") + "\nnative_scale = 2\n";
  ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
  ASSERT_TRUE(p_.ShowFrameBuffer());
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::SendCamera(p_, ident));

  // The scene on a few vblanks, each waited for, until the window shows it.
  uint32_t n = 0, scenes = 0;
  uint32_t red = 0, green = 0, blue = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(Scene(p_));
    ++scenes;
    ASSERT_TRUE(p_.Vsync(++n));
    ASSERT_TRUE(WaitVsync(n)) << p_.Log();
    if (!win_) win_ = qvntest::WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window";
    red = At(128, 208);
    green = At(384, 208);
    blue = At(256, 400);
    if (blue == 0x0000C8 && (red >> 16) >= 200 && ((green >> 8) & 0xFF) >= 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(blue, 0x0000C8u) << std::hex << blue << "\n" << p_.Log();
  if (native) {
    EXPECT_EQ(red, 0xD20000u) << std::hex << red << ": the batch's 210 (within the threshold of the GS's 200)";
    EXPECT_EQ(green, 0x00C800u) << std::hex << green << ": the GS's 200 (the batch's 230 differs by more)";
  } else {
    EXPECT_EQ(red, 0xC80000u) << std::hex << red;
    EXPECT_EQ(green, 0x00C800u) << std::hex << green;
  }

  if (!native) {
    EXPECT_EQ(p_.Stop(), 0) << p_.Log();
    EXPECT_FALSE(Has(p_.Log(), "[native]")) << p_.Log();
    return;
  }

  // Vblanks without anything new up to the host's report at 600: at most one composite was
  // made a scene (as often as the device made them), and none was presented twice.
  for (; n < 600;) ASSERT_TRUE(p_.Vsync(++n));
  ASSERT_TRUE(WaitVsync(600)) << p_.Log();
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
  const std::string log = p_.Log();
  const std::string line = "[native] vsync 600: " + std::to_string(2 * scenes) + " batches, " +
                           std::to_string(8 * scenes) + " vertices, ";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  const unsigned long long composites = std::strtoull(log.c_str() + at + line.size(), nullptr, 10);
  EXPECT_GE(composites, 1u) << log;
  EXPECT_LE(composites, scenes) << log;
  const size_t report = log.find("[qvn-gpu] vsync 600: ");
  ASSERT_NE(report, std::string::npos) << log;
  const size_t pr = log.find(" presents (", report);
  ASSERT_NE(pr, std::string::npos) << log;
  const unsigned long long native_presents = std::strtoull(log.c_str() + pr + 11, nullptr, 10);
  EXPECT_GE(native_presents, 1u) << log;
  EXPECT_LE(native_presents, composites) << "a composite is presented once at most\n" << log;
}

// The demo's scene at the game's 60 vblanks a second up to the host's report at 600, with
// the native renderer at scale 4 (a CPU Vulkan device composes far fewer pictures than
// vblanks): the report accounts for every vblank once, as presented, held for the device,
// a repeat or skipped behind the game, and its presents are those vblanks' and the ones
// made between vblanks.
TEST_F(NativeWindow, TheReportAccountsForEveryVblank) {
  qvnpeer::Options o;
  o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[renderer]\nnative = 1\nnative_scale = 4\n";
  ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
  uint64_t bytes = 0, packets = 0;
  qvnpeer::SceneSetup(p_, &bytes, &packets);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < 600 && p_.Running(); ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n) * 1000000 / 60));
    qvnpeer::SceneFrame(p_, n, n / 60.0, &bytes, &packets);
    ASSERT_TRUE(p_.Vsync(n + 1));
  }
  ASSERT_TRUE(WaitVsync(600)) << p_.Log();
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
  const std::string log = p_.Log();
  const size_t at = log.find("[qvn-gpu] vsync 600: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  unsigned long long presents = 0, native = 0, repeats = 0, skipped = 0, held = 0, presented = 0, between = 0;
  const size_t pr = line.find(" presents (");
  const size_t rp = line.find(" over 20 ms, ");
  ASSERT_NE(pr, std::string::npos) << line;
  ASSERT_NE(rp, std::string::npos) << line;
  ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(' ', pr - 1), " %llu presents (%llu native)", &presents, &native), 2)
      << line;
  ASSERT_EQ(std::sscanf(line.c_str() + rp,
                        " over 20 ms, %llu repeats not presented, %llu skipped behind the game, %llu held for the "
                        "device, %llu presented (%llu more between vblanks)",
                        &repeats, &skipped, &held, &presented, &between),
            5)
      << line;
  EXPECT_EQ(repeats + skipped + held + presented, 600u) << line;
  EXPECT_EQ(presented + between, presents) << line;
  EXPECT_LE(native, presents) << line;
}

INSTANTIATE_TEST_SUITE_P(RendererOnOff, NativeWindow, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
