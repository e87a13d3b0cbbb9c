// The overlay through the real qvn-gpu, headless, and the game-side peer: the game's open
// request opens the menu and the pad record goes neutral.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "channel/channel.h"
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

// Sends vblank n and waits until its pad record is out.
void VsyncAndWait(qvnpeer::Peer& peer, uint32_t n, uint32_t count, GpuPad* pad) {
  ASSERT_TRUE(peer.Vsync(n));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!peer.ReadPad(pad) || pad->frame < count) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_EQ(count, pad->frame) << peer.Log();
}

TEST(MenuEndToEnd, GameOpenRequestOpensTheMenuAndTheGameSeesANeutralPad) {
  qvnpeer::Peer peer;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\ninput_test = 5:KEY:Return:100\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  GpuPad pad{};
  uint32_t count = 0;
  for (uint32_t n = 1; n <= 10; n++) VsyncAndWait(peer, n, ++count, &pad);
  EXPECT_EQ(kStart, pad.buttons);  // Return held: START

  BumpOpenRequest(peer);
  VsyncAndWait(peer, 11, ++count, &pad);
  // This vblank's pad went out before the frame saw the request; the next is neutral.
  VsyncAndWait(peer, 12, ++count, &pad);
  EXPECT_EQ(0u, pad.buttons);
  for (uint32_t n = 13; n <= 30; n++) {
    if (n == 15 || n == 20) BumpOpenRequest(peer);  // while open: nothing changes
    VsyncAndWait(peer, n, ++count, &pad);
    EXPECT_EQ(0u, pad.buttons) << n;
  }
  EXPECT_EQ(0, peer.Stop()) << peer.Log();
  const std::string log = peer.Log();
  EXPECT_EQ(1u, Count(log, "menu: open (game input neutral)")) << log;
  EXPECT_EQ(0u, Count(log, "menu: closed")) << log;
  EXPECT_EQ(1u, Count(log, "menu: ready: F1 / Esc or Back+Start opens, F10 overlay (off); settings ")) << log;
}

}  // namespace
