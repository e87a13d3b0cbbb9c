// The overlay through the real qvn-gpu with a window on the X display (Xvfb in CI): an
// unchanged picture is presented about once while the menu is closed and every vblank once
// the game opened it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "peer/peer.h"

namespace {

constexpr uint32_t kStart = 0x800;

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

void BumpOpenRequest(qvnpeer::Peer& peer) {
  auto* word = reinterpret_cast<uint32_t*>(peer.Base() + kSettingsOffset + offsetof(GpuSettings, open_request));
  std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_release);
}

// The presents counted by the report of every 600 vblanks ("..., N presents (...").
uint64_t Presents(const std::string& log, size_t report) {
  size_t at = 0;
  for (size_t i = 0; i <= report; i++) {
    at = log.find("] vsync ", at + 1);
    if (at == std::string::npos) return ~0ull;
  }
  const size_t p = log.find(" MB/s GIF, ", at);
  return p == std::string::npos ? ~0ull : std::strtoull(log.c_str() + p + 11, nullptr, 10);
}

// Waits until the process has counted n vblanks; false when it ended first or its count
// stood still for a minute (a window's vblanks come slowly on a busy machine, but they come).
bool VsyncsDone(qvnpeer::Peer& peer, uint32_t n) {
  uint32_t last = 0;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    const uint32_t v = qvnshm::Load(peer.Header().gpu_vsync);
    if (v >= n) return true;
    if (v != last) {
      last = v;
      moved = std::chrono::steady_clock::now();
    }
    if (!peer.Running() || std::chrono::steady_clock::now() - moved > std::chrono::seconds(60)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(MenuWindowEndToEnd, UnchangedPictureIsPresentedEveryVblankOnlyWhileTheMenuIsOpen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  qvnpeer::Peer peer;
  qvnpeer::Options o;
  o.settings = "[display]\nfullscreen = 0\nwindow_scale = 1\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  ASSERT_NE(std::string::npos, peer.Log().find("windowed")) << peer.Log();
  ASSERT_TRUE(peer.PrivReg(0x00E0, 1));  // one message: one new picture to show
  for (uint32_t n = 1; n <= 600; n++) ASSERT_TRUE(peer.Vsync(n));
  // Open the menu once the first 600 went through.
  ASSERT_TRUE(VsyncsDone(peer, 600)) << peer.Log();
  ASSERT_EQ(600u, peer.Header().gpu_vsync) << peer.Log();
  BumpOpenRequest(peer);
  for (uint32_t n = 601; n <= 1200; n++) ASSERT_TRUE(peer.Vsync(n));
  ASSERT_TRUE(VsyncsDone(peer, 1200)) << peer.Log();
  ASSERT_EQ(1200u, peer.Header().gpu_vsync) << peer.Log();
  EXPECT_EQ(0, peer.Stop()) << peer.Log();

  const std::string log = peer.Log();
  const uint64_t closed = Presents(log, 0), open = Presents(log, 1);
  ASSERT_NE(~0ull, closed) << log;
  ASSERT_NE(~0ull, open) << log;
  EXPECT_GE(closed, 1u) << log;
  EXPECT_LE(closed, 3u) << log;  // about once: nothing new to show
  EXPECT_EQ(closed + 600, open) << log;
  EXPECT_EQ(1u, Count(log, "menu: open (game input neutral)")) << log;
}

}  // namespace
