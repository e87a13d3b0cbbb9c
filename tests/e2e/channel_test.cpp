// The real qvn-gpu driven through the game-side peer: start-up, the header check, the
// readbacks, ring wraps, the futex handshakes and every way the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "channel/seqword.h"
#include "gsmem/gs_memory.h"
#include "peer/gif.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
using qvnpeer::Options;
using qvnpeer::Peer;
namespace gs = ps2host::gs;

namespace {

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Pixels of a w x h block in storage mode psm, as the upload sends them (packed).
std::vector<uint8_t> Pattern(uint32_t psm, uint32_t w, uint32_t h, uint32_t seed) {
  uint32_t bpp = psm == gs::PSMCT32 ? 4 : psm == gs::PSMCT24 ? 3 : psm == gs::PSMCT16 ? 2 : 1;
  std::vector<uint8_t> px(size_t(w) * h * bpp);
  for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return px;
}

// Checks that the 4 MiB image holds the uploaded pattern at the GS addresses.
void ExpectAt(const std::vector<uint8_t>& vram, uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0,
              uint32_t y0, uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
  uint32_t bpp = psm == gs::PSMCT32 ? 4 : psm == gs::PSMCT24 ? 3 : psm == gs::PSMCT16 ? 2 : 1;
  int bad = 0;
  for (uint32_t y = 0; y < h && bad < 5; y++)
    for (uint32_t x = 0; x < w && bad < 5; x++) {
      uint32_t nib = 0;
      uint32_t a = gs::Memory::Address(bp, bw, x0 + x, y0 + y, psm, &nib);
      for (uint32_t k = 0; k < bpp; k++) {
        uint8_t want = px[(size_t(y) * w + x) * bpp + k];
        if (vram[(a + k) & gs::kMemoryMask] != want) {
          ADD_FAILURE() << "psm " << psm << " pixel " << x << "," << y << " byte " << k;
          bad++;
          break;
        }
      }
    }
}

GifPacket UploadPacket(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w,
                       uint32_t h, const std::vector<uint8_t>& px) {
  GifPacket g;
  g.Upload(bp, bw, psm, x, y, w, h, px.data(), px.size());
  return g;
}

}  // namespace

TEST(Channel, StartsHeadlessAndQuits) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  EXPECT_EQ(qvnshm::Load(p.Header().gpu_status), 1u);
  EXPECT_TRUE(p.Vsync(1));
  EXPECT_TRUE(p.Vsync(2));
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  EXPECT_EQ(qvnshm::Load(p.Header().gpu_vsync), 2u);
  EXPECT_TRUE(Contains(p.Log(), "quit after 2 vsyncs")) << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "headless")) << p.Log();
}

TEST(Channel, BadHeaderLeavesStatusAlone) {
  struct Case {
    uint32_t magic, version;
  } cases[] = {{kGpuMagic, 8}, {0x12345678, kGpuVersion}};
  for (const Case& c : cases) {
    Peer p;
    Options o;
    o.magic = c.magic;
    o.version = c.version;
    o.status = 0x77;
    ASSERT_TRUE(p.Start(o));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Header().gpu_status, 0x77u);
    EXPECT_TRUE(Contains(p.Log(), "bad shm header")) << p.Log();
  }
}

// A region shorter than the channel's layout fails as a failed map would: logged, status
// untouched, exit 1 (the audio ring at its end would otherwise fault at the first vblank).
TEST(Channel, ShortRegionFailsLikeAFailedMap) {
  const uint32_t sizes[] = {0x4440000, kShmSize - 4096};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    Peer p;
    Options o;
    o.region_size = size;
    o.status = 0x66;
    ASSERT_TRUE(p.Start(o));
    p.Vsync(1);  // refused or never read once the process has ended
    EXPECT_EQ(p.Wait(), 1) << p.Log();
    EXPECT_EQ(p.Header().gpu_status, 0x66u);
    EXPECT_TRUE(Contains(p.Log(), "shared memory of fd 3 holds " + std::to_string(size) + " bytes")) << p.Log();
  }
}

// A failure after the header check: status 2, woken, and exit 1.
TEST(Channel, NoVulkanDeviceReportsFailure) {
  Peer p;
  Options o;
  o.env = {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}, {"VK_DRIVER_FILES", "/nonexistent/icd.json"}};
  ASSERT_TRUE(p.Start(o));
  EXPECT_EQ(p.WaitStatus(), kStatusFailed) << p.Log();
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(Contains(p.Log(), "no Vulkan device")) << p.Log();
}

TEST(Channel, DescriptorFromCommandLine) {
  {
    Peer p;  // another descriptor number, given as the argument
    Options o;
    o.fd = 7;
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    EXPECT_EQ(p.Stop(), 0);
  }
  {
    Peer p;  // nothing at the descriptor given: the map fails, status untouched
    Options o;
    o.fd = -1;
    o.args = {"987"};
    o.status = 0x55;
    ASSERT_TRUE(p.Start(o));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Header().gpu_status, 0x55u);
    EXPECT_TRUE(Contains(p.Log(), "mmap of fd 987 failed")) << p.Log();
  }
}

// Run by hand (a word, --help): the word is descriptor 0, whose map fails; the log then
// says who starts qvn-gpu, its usage and where to read more, and the exit code is 1.
TEST(Channel, RunByHandSaysWhoStartsIt) {
  for (const char* arg : {"--help", "abc"}) {
    SCOPED_TRACE(arg);
    Peer p;
    Options o;
    o.fd = -1;
    o.args = {arg};
    ASSERT_TRUE(p.Start(o));
    EXPECT_EQ(p.Wait(), 1);
    const std::string log = p.Log();
    EXPECT_TRUE(Contains(log, "mmap of fd 0 failed")) << log;
    EXPECT_TRUE(Contains(log, "[qvn-gpu] qvn-gpu is started by the game, or by qvn-demo, with the descriptor of the "
                              "shared memory (usage: qvn-gpu [FD] [--stream=PATH]; a word that is not a number is "
                              "descriptor 0); see README.md"))
        << log;
  }
}

TEST(Channel, UploadThenLocalMemoryReadback) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  struct Up {
    uint32_t bp, bw, psm, x, y, w, h;
  } ups[] = {
      {0, 8, gs::PSMCT32, 0, 0, 64, 32},
      {0x1000, 4, gs::PSMCT16, 8, 6, 40, 20},
      {0x2000, 2, gs::PSMT8, 16, 2, 32, 16},
      {0x3000, 1, gs::PSMCT24, 3, 5, 20, 10},
  };
  std::vector<std::vector<uint8_t>> px;
  for (size_t i = 0; i < std::size(ups); i++) {
    const Up& u = ups[i];
    px.push_back(Pattern(u.psm, u.w, u.h, uint32_t(i)));
    ASSERT_TRUE(p.Gif(3, UploadPacket(u.bp, u.bw, u.psm, u.x, u.y, u.w, u.h, px.back()).q));
  }
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();
  ASSERT_EQ(vram.size(), 0x400000u);
  for (size_t i = 0; i < std::size(ups); i++) {
    const Up& u = ups[i];
    ExpectAt(vram, u.bp, u.bw, u.psm, u.x, u.y, u.w, u.h, px[i]);
  }
  EXPECT_EQ(p.Stop(), 0);
}

TEST(Channel, TransferFifoReadback) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  std::vector<uint8_t> px = Pattern(gs::PSMCT32, 16, 8, 3);
  GifPacket g = UploadPacket(0x800, 1, gs::PSMCT32, 0, 0, 16, 8, px);
  g.Download(0x800, 1, gs::PSMCT32, 0, 0, 16, 8);
  ASSERT_TRUE(p.Gif(3, g.q));
  std::vector<uint8_t> fifo;
  ASSERT_TRUE(p.FifoRead(uint32_t(px.size() / 16), &fifo)) << p.Log();
  EXPECT_EQ(fifo, px);
  // A request beyond the reply area is cut to 4 MiB of quadwords.
  ASSERT_TRUE(p.FifoRead(0x50000, &fifo)) << p.Log();
  EXPECT_EQ(fifo.size(), 0x400000u);
  EXPECT_EQ(p.Stop(), 0);
}

// Wraps at the ring's end, in mid-ring, and positions that pass 2^32: the data after each
// must arrive intact.
TEST(Channel, RingWrapsKeepMessagesIntact) {
  Peer p;
  Options o;
  o.start_pos = 0u - 0x2000u;  // 8 KiB before both the ring's end and 2^32
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_EQ(o.start_pos & kRingMask, kRingSize - 0x2000u);

  // Fill up to exactly the ring's end: header + payload = 0x2000 bytes in one message,
  // an upload followed by an empty tag to make the size exact.
  std::vector<uint8_t> a = Pattern(gs::PSMCT32, 32, 63, 1);
  GifPacket ga = UploadPacket(0, 8, gs::PSMCT32, 0, 0, 32, 63, a);
  ASSERT_EQ(ga.Bytes() + 16, 0x2000u - 0x10u);
  GifPacket nop;
  nop.Tag(0, false, false, 0, 0, 0, 0);  // an empty tag: 16 bytes
  ga.q.insert(ga.q.end(), nop.q.begin(), nop.q.end());
  ASSERT_EQ(ga.Bytes() + 16, 0x2000u);
  ASSERT_TRUE(p.Gif(3, ga.q));
  EXPECT_EQ(p.WritePos(), 0u);  // exactly at the ring's end and at 2^32

  std::vector<uint8_t> b = Pattern(gs::PSMCT32, 16, 16, 2);
  ASSERT_TRUE(p.Gif(3, UploadPacket(0x400, 1, gs::PSMCT32, 0, 0, 16, 16, b).q));
  ASSERT_TRUE(p.SendWrap());  // mid-ring
  EXPECT_EQ(p.WritePos() & kRingMask, 0u);
  std::vector<uint8_t> c = Pattern(gs::PSMCT16, 32, 8, 3);
  ASSERT_TRUE(p.Gif(3, UploadPacket(0x600, 1, gs::PSMCT16, 0, 0, 32, 8, c).q));

  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();
  ExpectAt(vram, 0, 8, gs::PSMCT32, 0, 0, 32, 63, a);
  ExpectAt(vram, 0x400, 1, gs::PSMCT32, 0, 0, 16, 16, b);
  ExpectAt(vram, 0x600, 1, gs::PSMCT16, 0, 0, 32, 8, c);
  // The read position follows once the request has been handled completely.
  for (int k = 0; k < 2000 && qvnshm::Load(p.Header().read_pos) != p.WritePos(); k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(qvnshm::Load(p.Header().read_pos), p.WritePos());
  EXPECT_EQ(p.Stop(), 0);
}

// The reader asleep on an empty ring is woken by the peer's wake (not by its timeout).
TEST(Channel, SleepingReaderIsWoken) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  std::vector<uint8_t> fifo;
  for (int i = 0; i < 10 && p.ReaderWakes() == 0; i++) {
    for (int k = 0; k < 200 && qvnshm::Load(p.Header().reader_waiting) == 0; k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(p.FifoRead(1, &fifo)) << p.Log();
  }
  EXPECT_GT(p.ReaderWakes(), 0u);
  for (int k = 0; k < 2000 && qvnshm::Load(p.Header().reader_waiting) == 0; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(qvnshm::Load(p.Header().reader_waiting), 1u);  // asleep again afterwards
  EXPECT_EQ(p.Stop(), 0);
}

// A peer waiting on a full ring is woken by the reader once it consumes.
TEST(Channel, WriterOnFullRingIsWoken) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  p.SetFullWaitMs(60000);  // only a wake ends the wait
  p.Kill(SIGSTOP);
  std::vector<uint8_t> px = Pattern(gs::PSMCT32, 256, 255, 4);  // ~255 KiB per upload
  std::vector<uint64_t> up = UploadPacket(0, 4, gs::PSMCT32, 0, 0, 256, 255, px).q;
  uint32_t size = uint32_t(up.size() * 8);
  uint32_t fits = (kRingSize - 64) / (size + 16);
  for (uint32_t i = 0; i < fits - 1; i++) ASSERT_TRUE(p.Gif(3, up));
  EXPECT_EQ(p.WriterWoken(), 0u);
  // The process goes on once the peer sleeps on the full ring (its waiting flag is set).
  std::thread resume([&] {
    for (int k = 0; k < 60000 && qvnshm::Load(p.Header().writer_waiting) == 0; k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.Kill(SIGCONT);
  });
  for (int i = 0; i < 4; i++) ASSERT_TRUE(p.Gif(3, up));  // the ring is full: these wait
  resume.join();
  EXPECT_GT(p.WriterWoken(), 0u);
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();
  ExpectAt(vram, 0, 4, gs::PSMCT32, 0, 0, 256, 255, px);
  EXPECT_EQ(p.Stop(), 0);
}

TEST(Channel, BadTypeEndsWithOne) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  uint32_t at = p.WritePos();
  ASSERT_TRUE(p.Send(11, 0, 0));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(qvnshm::Load(p.Header().gpu_status), 1u);
  EXPECT_TRUE(Contains(p.Log(), "bad message type 11 at " + std::to_string(at))) << p.Log();
}

// Messages that would run past the ring's end or past the write position are refused
// without reading outside the ring.
TEST(Channel, BrokenMessagesEndWithOne) {
  struct Case {
    const char* what;
    uint32_t start;     // ring position of the broken header
    GpuMsg msg;
    uint32_t publish;   // bytes made visible
  } cases[] = {
      {"header across the ring's end", kRingSize - 8, {MsgGif, 0, 3, 0}, 16},
      {"payload across the ring's end", kRingSize - 32, {MsgGif, 64, 3, 0}, 32},
      {"payload past the write position", 0x1000, {MsgGif, 0x10000, 3, 0}, 16 + 64},
      {"huge size", 0x1000, {MsgPrivReg, 0xFFFFFFF0u, 0, 0}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p;
    Options o;
    o.start_pos = c.start;
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    std::vector<uint8_t> bytes(c.publish, 0);
    std::memcpy(bytes.data(), &c.msg, 16);
    ASSERT_TRUE(p.SendRaw(bytes.data(), c.publish));
    EXPECT_EQ(p.Wait(), 1) << p.Log();
    EXPECT_TRUE(Contains(p.Log(), "broken message")) << p.Log();
  }
}

// A write position behind the read position (more bytes than the ring holds, as a store of
// the game's caught half-written would give) is a broken channel: logged, exit code 1, and
// what came before it was handled.
TEST(Channel, AWritePositionBeyondTheRingEndsWithOne) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(p.Vsync(n));
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();  // a round trip: everything before it is handled
  const uint32_t read = qvnshm::Load(p.Header().read_pos);
  qvnshm::Store(p.Header().write_pos, read - 16);
  qvnshm::FutexWake(p.Header().write_pos, 1);
  EXPECT_EQ(p.Wait(), 1) << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "broken channel: the write position " + std::to_string(read - 16))) << p.Log();
  EXPECT_EQ(qvnshm::Load(p.Header().gpu_vsync), 3u);
  EXPECT_EQ(qvnshm::Load(p.Header().read_pos), read) << "no old message replayed";
  EXPECT_FALSE(Contains(p.Log(), "bad message type")) << p.Log();
}

// Type 2 with fewer than 8 payload bytes is ignored; a MsgSetup without a window is
// answered at once with status 2.
TEST(Channel, ShortRegisterWriteAndHeadlessSetup) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  uint32_t four = 0x12345678;
  ASSERT_TRUE(p.Send(MsgPrivReg, 0x70, 0, &four, 4));
  GpuSetupRequest req{};
  req.reason = 3;
  std::strcpy(req.disc_image, "/nowhere/disc.iso");
  std::memset(p.Base() + kReplyOffset, 0xAB, 0x2000);
  ASSERT_TRUE(p.Request(MsgSetup, 0, &req, sizeof req)) << p.Log();
  GpuSetupReply rep;
  std::memcpy(&rep, p.Reply(), sizeof rep);
  EXPECT_EQ(rep.status, kSetupNoWindow);
  EXPECT_EQ(rep.path[0], 0);
  EXPECT_EQ(p.Reply()[0x100F], 0);  // the first 0x1010 bytes are cleared
  EXPECT_TRUE(Contains(p.Log(), "setup: no window (headless); set [game] iso in ")) << p.Log();
  EXPECT_EQ(p.Stop(), 0);
}

// A window that cannot be made: the process goes on headless with its own device, and a
// setup request is answered at once with status 2.
TEST(Channel, NoDisplayRunsHeadless) {
  Peer p;
  Options o;
  o.settings = "[debug]\nheadless = 0\n";
  o.env = {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", "x11"}};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  GpuSetupRequest req{};
  ASSERT_TRUE(p.Request(MsgSetup, 0, &req, sizeof req)) << p.Log();
  EXPECT_EQ(reinterpret_cast<const GpuSetupReply*>(p.Reply())->status, kSetupNoWindow);
  EXPECT_EQ(p.Stop(), 0);
  std::string log = p.Log();
  EXPECT_TRUE(Contains(log, "no window; running headless")) << log;
  EXPECT_TRUE(Contains(log, ", headless, SSAA 1x")) << log;
}

TEST(Channel, PmodeRewriteIsLoggedOnce) {
  Peer p;
  ASSERT_TRUE(p.StartReady()) << p.Log();
  ASSERT_TRUE(p.PrivReg(0x0000, 0x1));
  ASSERT_TRUE(p.PrivReg(0x0000, 0x3));
  EXPECT_EQ(p.Stop(), 0);
  std::string log = p.Log();
  EXPECT_TRUE(Contains(log, "PMODE 0x1 -> 0xff21")) << log;
  EXPECT_FALSE(Contains(log, "PMODE 0x3")) << log;
}

// The game's death: the loop notices its new parent after an empty-ring wait.
TEST(Channel, GameWentAway) {
  Peer p;
  Options o;
  o.via_middle = true;
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  p.Orphan();
  EXPECT_EQ(p.Wait(10000), 0) << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "game went away")) << p.Log();
}
