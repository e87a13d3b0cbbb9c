// The real qvn-gpu fed by a careless game: thousands of well-framed messages with random
// contents, then framings no reader may trust. It must neither crash nor hang: random
// contents end with a clean quit and every readback answered, broken framings with exit 1
// and a log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "channel/seqword.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
using qvnpeer::Options;
using qvnpeer::Peer;

namespace {

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Deterministic everywhere: only the raw engine output is used, never a distribution.
struct Rng {
  std::mt19937_64 e;
  // FUZZ_SEED picks another sequence when hunting by hand; the suite runs the fixed one.
  Rng() : e(getenv("FUZZ_SEED") ? std::strtoull(getenv("FUZZ_SEED"), nullptr, 0) : 0x51564E46u) {}
  uint64_t Next() { return e(); }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  // A value biased towards the edges: 0, all ones, a single bit, a small or any number.
  uint64_t Wild() {
    switch (Below(6)) {
      case 0: return 0;
      case 1: return ~0ull;
      case 2: return 1ull << Below(64);
      case 3: return Below(4096);
      default: return Next();
    }
  }
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(Next());
  }
};

// Registers a game writes through A+D; the rest of the address space is hit by raw bytes.
constexpr uint64_t kRegs[] = {
    qvnpeer::PRIM,       qvnpeer::RGBAQ,     qvnpeer::ST,        qvnpeer::UV,
    qvnpeer::XYZF2,      qvnpeer::XYZ2,      qvnpeer::TEX0_1,    qvnpeer::CLAMP_1,
    qvnpeer::FOG,        qvnpeer::XYZ3,      qvnpeer::TEX1_1,    qvnpeer::XYOFFSET_1,
    qvnpeer::PRMODECONT, qvnpeer::TEXCLUT,   qvnpeer::TEXA,      qvnpeer::TEXFLUSH,
    qvnpeer::SCISSOR_1,  qvnpeer::ALPHA_1,   qvnpeer::DTHE,      qvnpeer::COLCLAMP,
    qvnpeer::TEST_1,     qvnpeer::FBA_1,     qvnpeer::FRAME_1,   qvnpeer::ZBUF_1,
    qvnpeer::BITBLTBUF,  qvnpeer::TRXPOS,    qvnpeer::TRXREG,    qvnpeer::TRXDIR,
    0x07 /* TEX0_2 */,   0x3D /* TEX2_1 */,  0x4D /* FRAME_2 */, 0x54 /* HWREG */,
};

// A GIF packet of random pieces: register writes with wild values, plausible draws, image
// data, and unless exact, tags whose loop count does not match what follows and plain
// random quadwords (these leave the path's parse out of step for a long while).
std::vector<uint64_t> RandomGif(Rng& r, bool exact) {
  GifPacket g;
  uint32_t pieces = 1 + r.Below(12);
  constexpr uint64_t kPsm[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C,
                               0x30, 0x31, 0x32, 0x3A};
  for (uint32_t i = 0; i < pieces; i++) {
    switch (exact ? std::array<uint32_t, 5>{0, 1, 2, 6, 7}[r.Below(5)] : r.Below(8)) {
      case 7: {  // a transfer in any direction between real formats, anywhere in memory
        uint64_t dir = r.Below(3);
        g.Regs({{qvnpeer::BITBLTBUF, (r.Next() & 0x3F3FFF) | kPsm[r.Below(std::size(kPsm))] << 24 |
                                         (r.Next() & 0x3F3FFFull) << 32 | kPsm[r.Below(std::size(kPsm))] << 56},
                {qvnpeer::TRXPOS, r.Next() & 0x1FFF07FF07FF07FFull},
                {qvnpeer::TRXREG, (r.Next() & 0x1FF) | (r.Next() & 0x1FF) << 32},
                {qvnpeer::TRXDIR, dir}});
        if (dir == 0) {
          uint32_t qw = r.Below(256);
          g.Tag(qw, false, false, 0, 2, 0, 0);
          for (uint32_t k = 0; k < qw * 2; k++) g.q.push_back(r.Next());
        }
        break;
      }
      case 6: {  // a plausible draw: real formats, any primitive and mode, vertices nearby
        uint64_t psm = kPsm[r.Below(std::size(kPsm))];
        g.Regs({{qvnpeer::FRAME_1, (r.Next() & 0x3F01FF) | psm << 24 | (r.OneIn(2) ? r.Next() << 32 : 0)},
                {qvnpeer::SCISSOR_1, (r.Next() & 0x003F003F) | (r.Next() & 0x01FF01FF) << 16 |
                                         (r.Next() & 0x003F003Full) << 32 | (r.Next() & 0x01FF01FFull) << 48},
                {qvnpeer::ZBUF_1, (r.Next() & 0x1FF) | kPsm[r.Below(std::size(kPsm))] << 24 | (r.Next() & 1) << 32},
                {qvnpeer::TEST_1, r.OneIn(2) ? r.Next() : 0},
                {qvnpeer::ALPHA_1, r.Next()},
                {qvnpeer::XYOFFSET_1, 0},
                {qvnpeer::TEX0_1, (r.Next() & 0xE3F03FFFFFFFull) | kPsm[r.Below(std::size(kPsm))] << 20 |
                                       uint64_t(r.Below(11)) << 26 | uint64_t(r.Below(11)) << 30 |
                                       uint64_t(r.Below(8)) << 61},
                {qvnpeer::TEX1_1, r.Next()},
                {qvnpeer::CLAMP_1, r.Next()},
                {qvnpeer::PRIM, r.Next() & 0x7FF}});
        uint32_t n = 1 + r.Below(6);
        g.AdTag(3 * n);
        for (uint32_t k = 0; k < n; k++) {
          g.Ad(qvnpeer::RGBAQ, r.Next());
          g.Ad(r.OneIn(2) ? qvnpeer::UV : qvnpeer::ST, r.Next() & 0x00FFFFFF00FFFFFFull);
          g.Ad(r.OneIn(2) ? qvnpeer::XYZ2 : qvnpeer::XYZF2, (r.Next() & 0xFFFFFFFF1FFF1FFFull));
        }
        break;
      }
      case 0:
      case 1: {  // A+D writes; small coordinates keep most primitives cheap
        uint32_t n = 1 + r.Below(8);
        g.AdTag(n, r.OneIn(4));
        for (uint32_t k = 0; k < n; k++) {
          uint64_t reg = kRegs[r.Below(std::size(kRegs))];
          uint64_t v = r.Wild();
          if ((reg == qvnpeer::XYZ2 || reg == qvnpeer::XYZF2) && r.OneIn(2)) v &= 0x0FFF0FFFull;
          if (reg == qvnpeer::TRXREG && r.OneIn(2)) v &= 0x000000FF000000FFull;
          if (reg == qvnpeer::SCISSOR_1 && r.OneIn(2)) v &= 0x00FF000000FF0000ull;
          g.Ad(reg, v);
        }
        break;
      }
      case 2: {  // IMAGE data, the announced loop count right or wrong
        uint32_t qw = r.Below(64);
        g.Tag(!exact && r.OneIn(3) ? static_cast<uint32_t>(r.Wild()) : qw, r.OneIn(4), false, 0, 2, 0, 0);
        for (uint32_t k = 0; k < qw * 2; k++) g.q.push_back(r.Next());
        break;
      }
      case 3: {  // any tag: PACKED or REGLIST with random descriptors, PRIM field set
        uint32_t nloop = r.Below(8);
        uint32_t nreg = r.Below(16);
        g.Tag(nloop, r.OneIn(3), r.OneIn(2), r.Next(), r.Below(4), nreg, r.Next());
        uint32_t words = r.Below(2 * nloop * (nreg ? nreg : 16) + 2);
        for (uint32_t k = 0; k < words; k++) g.q.push_back(r.Next() & 0x0FFF0FFF0FFF0FFFull);
        break;
      }
      default: {  // raw quadwords
        uint32_t qw = r.Below(8);
        for (uint32_t k = 0; k < qw * 2; k++) g.q.push_back(r.Next());
        break;
      }
    }
  }
  return g.Take();
}

}  // namespace

// A well-formed native batch of any kind with random contents: context, texturing and
// blending bits of its tag, vertex values, loop ids, cameras.
void NativeBatch(Peer& p, Rng& r) {
  const uint64_t prim = r.Next() & 0x7FF;
  switch (r.Below(7)) {
    case 0: {
      std::vector<qvnpeer::NVert> v(r.Below(64));
      for (auto& x : v) {
        x.x = static_cast<float>(r.Below(1024)) - 256;
        x.y = static_cast<float>(r.Below(1024)) - 256;
        x.z = static_cast<float>(r.Wild());
      }
      GpuNativeBatch h = qvnpeer::IdentityBatch(prim);
      if (r.OneIn(4)) h.matrix[r.Below(16)] = static_cast<float>(r.Wild());
      std::vector<uint32_t> adc;
      if (r.OneIn(2)) adc.assign((v.size() + 31) / 32, static_cast<uint32_t>(r.Next()));
      ASSERT_TRUE(qvnpeer::SendStrip(p, h, v, adc)) << p.Log();
      break;
    }
    case 1:
    case 2: {
      const uint32_t kind = r.OneIn(2) ? kBatchSkinned : kBatchLit;
      const uint32_t loop = kind == kBatchSkinned ? qvnpeer::kSkinLoop[r.Below(4)] : qvnpeer::kLitLoop[r.Below(4)];
      ASSERT_TRUE(qvnpeer::SendSkin(p, kind, loop, r.Below(100), prim)) << p.Log();
      break;
    }
    case 3:
      ASSERT_TRUE(qvnpeer::SendPalette(p)) << p.Log();
      break;
    case 4:
      ASSERT_TRUE(qvnpeer::SendEnvRedraw(p)) << p.Log();
      break;
    case 5: {
      float m[16];
      for (float& f : m) f = r.OneIn(3) ? 0.0f : static_cast<float>(static_cast<int64_t>(r.Wild())) * 1e-3f;
      ASSERT_TRUE(qvnpeer::SendCamera(p, m)) << p.Log();
      break;
    }
    default:
      ASSERT_TRUE(qvnpeer::SendObject(p, static_cast<uint32_t>(r.Wild()))) << p.Log();
      break;
  }
}

void Fuzz(bool native) {
  Peer p;
  Options o;
  // The GS mirror follows the stream too (rebuilt UI, or the native renderer).
  o.settings = "[debug]\nheadless = 1\n[display]\nui = rebuilt\n";
  if (native) o.settings += "[renderer]\nnative = 1\n";
  o.echo_log = getenv("FUZZ_ECHO") != nullptr;
  o.start_pos = 0u - 0x1000000u;  // positions pass 2^32 along the way
  o.args = {"--stream=/dev/null"};  // the frame stream converts whatever is displayed
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  Rng r;
  std::vector<uint8_t> buf;
  uint32_t requests = 0, vsync = 0;
  constexpr uint32_t kPrivAddr[] = {0x0000, 0x0010, 0x0020, 0x0070, 0x0080, 0x0090,
                                   0x00A0, 0x00B0, 0x00C0, 0x00D0, 0x00E0};
  for (int i = 0; i < 3000; i++) {
    SCOPED_TRACE(i);
    if (i % 1000 == 500) {  // a message of most of the ring: the ring wraps at odd places
      std::vector<uint8_t> big(kRingSize / 2 + r.Below(kRingSize / 4));
      r.Fill(big.data(), 64);
      uint32_t type = MsgBatch + r.Below(3);
      ASSERT_TRUE(p.Send(type, static_cast<uint32_t>(r.Wild()), 0, big.data(), uint32_t(big.size())))
          << p.Log();
      continue;
    }
    if (i % 40 == 39) {  // the per-vblank pipeline and the scan-out over whatever is there
      // The words the game owns outside the ring take wild values too.
      qvnshm::Store(p.Header().game_vsync, static_cast<uint32_t>(r.Wild()));
      qvnshm::Store(reinterpret_cast<GpuSettings*>(p.Base() + kSettingsOffset)->open_request,
                    static_cast<uint32_t>(r.Wild()));
      ASSERT_TRUE(p.Send(MsgVsync, ++vsync, static_cast<uint32_t>(r.Wild()))) << p.Log();
      continue;
    }
    uint32_t type = 1 + r.Below(MsgTypeCount - 1);
    if (type == MsgQuit || (type == MsgVsync && !r.OneIn(4))) type = MsgGif;  // vblanks come above
    uint32_t a = static_cast<uint32_t>(r.Wild()), b = static_cast<uint32_t>(r.Wild());
    switch (type) {
      case MsgGif: {
        // Well-formed packets on paths 1 and 2 keep drawing; noise goes mostly to path 3.
        bool exact = r.OneIn(2);
        std::vector<uint64_t> q;
        if (!exact && r.OneIn(50)) {  // pure noise, up to 256 KiB
          q.resize(r.Below(32768));
          for (uint64_t& v : q) v = r.Next();
        } else {
          q = RandomGif(r, exact);
        }
        if (exact) {
          a = (a & ~3u) | (1 + r.Below(2));
        } else if (!r.OneIn(30)) {
          a |= 3;
        }
        uint32_t size = static_cast<uint32_t>(q.size() * 8);
        if (!exact && r.OneIn(4) && size) size -= 1 + r.Below(std::min<uint32_t>(size, 15));  // ragged
        ASSERT_TRUE(p.Send(MsgGif, a, b, q.data(), size)) << p.Log();
        break;
      }
      case MsgPrivReg: {
        uint32_t addr = r.OneIn(4) ? a : kPrivAddr[r.Below(std::size(kPrivAddr))];
        uint64_t v[2] = {r.Wild(), r.Next()};
        ASSERT_TRUE(p.Send(MsgPrivReg, addr, b, v, r.OneIn(8) ? r.Below(17) : 8)) << p.Log();
        break;
      }
      case MsgVsync:
        ASSERT_TRUE(p.Send(MsgVsync, ++vsync, b)) << p.Log();
        break;
      case MsgVramRead:
      case MsgFifoRead:
        if (r.OneIn(4)) {  // a request is rarer than a draw; most become GIF noise instead
          requests++;
          ASSERT_TRUE(p.Request(type, b, nullptr, 0)) << "request " << requests << "\n" << p.Log();
        } else {
          buf.resize(r.Below(256));
          r.Fill(buf.data(), buf.size());
          ASSERT_TRUE(p.Send(MsgGif, 3, 0, buf.data(), static_cast<uint32_t>(buf.size()))) << p.Log();
        }
        break;
      case MsgSetup: {  // texts without their terminating zero, payload short or long
        buf.resize(r.Below(2) ? sizeof(GpuSetupRequest) : r.Below(3 * sizeof(GpuSetupRequest)));
        r.Fill(buf.data(), buf.size());
        for (uint8_t& c : buf) c |= 1;
        requests++;
        ASSERT_TRUE(p.Request(MsgSetup, b, buf.data(), static_cast<uint32_t>(buf.size())))
            << "request " << requests << "\n" << p.Log();
        EXPECT_EQ(reinterpret_cast<const GpuSetupReply*>(p.Reply())->status, kSetupNoWindow);
        break;
      }
      default: {  // MsgBatch, MsgArtTexset, MsgArtImage: garbage, sometimes large
        if (type == MsgBatch && native && r.OneIn(2)) {
          NativeBatch(p, r);
          if (testing::Test::HasFatalFailure()) return;
          break;
        }
        buf.resize(r.OneIn(50) ? r.Below(4u << 20) : r.Below(4096));
        r.Fill(buf.data(), buf.size());
        ASSERT_TRUE(p.Send(type, a, b, buf.data(), static_cast<uint32_t>(buf.size()))) << p.Log();
        break;
      }
    }
  }
  // One last readback after everything: the process is still in step.
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram)) << p.Log();
  // The noise reached the drawing and the transfers: local memory is no longer blank.
  size_t written = vram.size() - size_t(std::count(vram.begin(), vram.end(), 0));
  EXPECT_GT(written, vram.size() / 256);
  EXPECT_GT(requests, 20u);
  EXPECT_LT(p.WritePos(), o.start_pos);  // went past 2^32
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  EXPECT_EQ(qvnshm::Load(p.Header().gpu_vsync), vsync);
  EXPECT_TRUE(Contains(p.Log(), "quit after " + std::to_string(vsync) + " vsyncs")) << p.Log();
  // A sanitizer build reports undefined behaviour and goes on: its report counts as a fault.
  EXPECT_FALSE(Contains(p.Log(), "runtime error")) << p.Log();
  EXPECT_FALSE(Contains(p.Log(), "Sanitizer")) << p.Log();
  if (native) {
    EXPECT_TRUE(Contains(p.Log(), "[native] on: set-0 strip batches")) << p.Log();
  }
}

TEST(PeerFuzz, RandomMessagesNeverBreakTheProcess) { Fuzz(false); }

// The same with the native renderer on: every batch is taken in, snapshotted and filed.
TEST(PeerFuzz, RandomMessagesNeverBreakTheNativeRenderer) { Fuzz(true); }

// Framings the channel tests leave out: a wrap published short of the ring's end, a
// header only half published, and a write position that went backwards (every byte
// between looks published). Each ends with 1 and a log line, never a read outside the ring.
TEST(PeerFuzz, BrokenFramingsEndWithOne) {
  struct Case {
    const char* what;
    uint32_t start;    // ring position of both sides
    GpuMsg msg;
    uint32_t publish;  // bytes made visible after start
    uint32_t back;     // instead: write position set this far behind start
    const char* says;
  } cases[] = {
      {"wrap short of the ring's end", 0x1000, {MsgWrap, 0, 0, 0}, 16, 0, "broken message"},
      {"wrap one byte short", kRingSize - 0x40, {MsgWrap, 0, 0, 0}, 0x3F, 0, "broken message"},
      {"half a header", 0x1000, {MsgGif, 0, 3, 0}, 8, 0, "broken message"},
      {"write position behind the read position", 0x1000, {}, 0, 16, "broken channel: the write position"},
      {"write position behind across 2^32", 0x10, {}, 0, 0x20, "broken channel: the write position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p;
    Options o;
    o.start_pos = c.start;
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    if (c.back) {
      qvnshm::Exchange(p.Header().write_pos, c.start - c.back);
      qvnshm::FutexWake(p.Header().write_pos, qvnshm::kWakeAll);
    } else {
      std::vector<uint8_t> bytes(std::max<uint32_t>(c.publish, 16), 0);
      std::memcpy(bytes.data(), &c.msg, 16);
      ASSERT_TRUE(p.SendRaw(bytes.data(), c.publish));
    }
    EXPECT_EQ(p.Wait(10000), 1) << p.Log();
    EXPECT_TRUE(Contains(p.Log(), c.says)) << p.Log();
  }
}

// The game's audio rate is a word from shared memory: a rate outside 8000..192000 Hz (one
// past the int range included, which would turn negative) opens at the default rate.
TEST(PeerFuzz, AudioRateOutOfRangeOpensAtDefault) {
  struct Case {
    uint32_t rate;
    const char* hz;
  } cases[] = {{0xFFFFFFFFu, " 48000 Hz"}, {0x80000000u, " 48000 Hz"}, {0x7FFFFFFFu, " 48000 Hz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Peer p;
    Options o;
    o.env = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}};
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    auto* ring = reinterpret_cast<GpuAudioRing*>(p.Base() + kAudioOffset);
    qvnshm::Store(ring->rate, c.rate);
    qvnshm::Store(ring->enabled, 1u);
    ASSERT_TRUE(p.Vsync(1));
    EXPECT_EQ(p.Stop(), 0) << p.Log();
    EXPECT_TRUE(Contains(p.Log(), std::string(c.hz) + " stereo")) << p.Log();
    EXPECT_FALSE(Contains(p.Log(), " -")) << p.Log();
  }
}
