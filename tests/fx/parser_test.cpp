// The effects layer's GIF parser: the main GS, the mirror and the parse states against
// direct feeds of the same bytes, the register shadow and vertex queue, the ownership
// stream's rewrites, the per-vblank step and the trace lines.
#include <random>

#include "fx_test.h"

namespace fx_test {
namespace {

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

uint64_t Lo(const std::vector<uint8_t>& b, size_t q) {
  uint64_t v;
  std::memcpy(&v, &b[q * 16], 8);
  return v;
}
uint64_t Hi(const std::vector<uint8_t>& b, size_t q) {
  uint64_t v;
  std::memcpy(&v, &b[q * 16 + 8], 8);
  return v;
}

// One step of a random game stream: a packet, or a native batch's announcement, or a vblank.
struct Event {
  enum Kind { kPacket, kNative, kVsync } kind;
  uint32_t path = 1;
  std::vector<uint8_t> bytes;  // kPacket
  uint32_t fbp = 0, tags = 0;  // kNative
};

// Random register traffic, draws and transfers of every GIF form.
void RandomSegment(Stream& s, std::mt19937& rng) {
  const uint64_t prims[] = {0x06, 0x03, 0x04, 0x05, 0x01, 0x02, 0x00, 0x46, 0x16, 0x156};
  switch (rng() % 8) {
    case 0: {  // context and texture registers
      s.AD({{FRAME_1, Frame(rng() % 3 * 0x70 + 0x100, 1 + rng() % 8, rng() % 2 ? 0 : 2, rng() % 4 ? 0 : 0xFF00)},
            {TEX0_1, Tex0(rng() & 0x3FFF, 1 + rng() % 8, rng() % 2 ? 0 : 0x13, 1 + rng() % 8, 1 + rng() % 8)},
            {ALPHA_1, (rng() & 0xFF) | uint64_t(rng() & 0xFF) << 32},
            {XYOFFSET_1, uint64_t(rng() % 64) << 4 | uint64_t(rng() % 64) << 36}});
      break;
    }
    case 1: {  // a PACKED strip, with PRE or a PRIM descriptor
      const bool pre = rng() % 2;
      const uint32_t n = 1 + rng() % 7;
      s.Tag(n, qvngif::kPacked, pre ? 4 : 5, pre ? 0x4321 : 0x43210, pre, rng() % 2,
            static_cast<uint32_t>(prims[rng() % 10]));
      for (uint32_t i = 0; i < n; ++i) {
        if (!pre) s.Q(prims[rng() % 10], 0);
        s.Q(rng() | uint64_t(rng()) << 32, rng() | uint64_t(rng()) << 32);  // RGBAQ
        s.Q(rng() | uint64_t(rng()) << 32, 0x3F800000);                    // ST
        s.Q(rng() % 0x2000 | uint64_t(rng() % 0x2000) << 32, 0);           // UV
        const uint32_t x = 0x1000 + rng() % 0x200, y = 0x1000 + rng() % 0x200;
        s.Q(x | uint64_t(y) << 32, uint64_t(rng() % 0x1000) << 4 | uint64_t(rng() & 0xFF) << 36 |
                                       uint64_t(rng() % 8 == 0) << 47);  // XYZF2, ADC now and then
      }
      break;
    }
    case 2: {  // REGLIST, odd and even word counts, with vertex kicks
      const uint32_t nreg = 1 + rng() % 3, nloop = 1 + rng() % 4;
      const uint64_t regs = nreg == 1 ? 0x5 : nreg == 2 ? 0x51 : 0x513;
      s.Tag(nloop, qvngif::kReglist, nreg, regs, rng() % 2, false, 0x06);
      const uint32_t words = nreg * nloop;
      for (uint32_t w = 0; w < words; w += 2) s.Q(Xy(0x1000 + rng() % 256, 0x1000 + rng() % 256), rng());
      break;
    }
    case 3: {  // an upload, IMAGE or disabled FLG, in several tags
      const uint32_t psm = rng() % 2 ? 0 : 0x13, w = 8 + rng() % 40, h = 1 + rng() % 20;
      s.StartUpload(psm, 0x2000 + (rng() & 0xFFF), 1 + rng() % 4, rng() % 64, rng() % 64, w, h);
      std::vector<uint8_t> px(w * h * (psm ? 1 : 4));
      for (uint8_t& b : px) b = static_cast<uint8_t>(rng());
      px.resize((px.size() + 15) / 16 * 16);
      size_t at = 0;
      while (at < px.size()) {
        const uint32_t k = static_cast<uint32_t>(std::min<size_t>((px.size() - at) / 16, 1 + rng() % 30));
        s.Tag(k, rng() % 4 ? qvngif::kImage : qvngif::kDisabled, 1, 0);
        s.b.insert(s.b.end(), px.begin() + at, px.begin() + at + k * 16);
        at += k * 16;
      }
      break;
    }
    case 4:  // a local-to-local copy, into the frame now and then
      s.AD({{BITBLTBUF, (0x2000 + (rng() & 0x3FF)) | uint64_t(4) << 16 | uint64_t(rng() % 3 == 0 ? rng() % 0x200 : 0x3000) << 32 |
                            uint64_t(4) << 48},
            {TRXPOS, uint64_t(rng() % 32) << 32},
            {TRXREG, (16 + rng() % 32) | uint64_t(8 + rng() % 16) << 32},
            {TRXDIR, 2}});
      break;
    case 5:  // a draw through A+D, blended or textured
      Sprite(s, prims[rng() % 10] | 0x40, 0x1000 + rng() % 256, 0x1000, 0x1200 + rng() % 256, 0x1100, rng(), 0, 0,
             rng() % 0x400, rng() % 0x400);
      break;
    case 6:  // a local-to-host transfer
      s.AD({{BITBLTBUF, 0x2000 | uint64_t(1) << 16}, {TRXREG, 8 | uint64_t(2) << 32}, {TRXDIR, 1}});
      break;
    default:  // FOG and a raw qword NOP
      s.Tag(2, qvngif::kPacked, 2, 0xFA, false, false);
      s.Q(0, uint64_t(rng() & 0xFF) << 36);
      s.Q(rng(), rng());
      s.Q(0, uint64_t(rng() & 0xFF) << 36);
      s.Q(rng(), rng());
      break;
  }
}

bool SamePath(const qvngif::Path& a, const qvngif::Path& b) {
  return a.left == b.left && a.flg == b.flg && a.nreg == b.nreg && a.reg_index == b.reg_index && a.regs == b.regs &&
         a.words == b.words && a.eop == b.eop;
}

TEST_F(FxTest, RandomStreamsReachTheGsAndTheMirrorAsFedDirectly) {
  Own();
  std::mt19937 rng(32);
  // The game's events: frames of random traffic with native batches, full-screen effects
  // that start post phases (snapshot cuts) and copies during them (copy-back cuts).
  std::vector<Event> events;
  for (uint32_t frame = 1; frame <= 8; ++frame) {
    Stream pre;
    Context(pre, 0);
    events.push_back({Event::kPacket, 2, pre.b});
    Stream nat;
    NativeStrip(nat, 0x5B, {{0x1000, 0x1000}, {0x1400, 0x1000}, {0x1000, 0x1400}, {0x1400, 0x1400}}, frame % 2);
    events.push_back({Event::kNative, 1, {}, 0, 1});
    events.push_back({Event::kPacket, 1, nat.b});
    Stream s;
    const uint32_t path = 1 + frame % 3;
    for (int i = 0; i < 60; ++i) {
      if (i == 20) {
        Context(s, 0);
        s.AD({{TEX0_1, 0x264020000ull}});
        Sprite(s, 0x156, 0, 0, 8192, 7168, 0x80808080, 8, 8, 8200, 7176);
      }
      RandomSegment(s, rng);
    }
    // Cut into packets of random size; some carry a partial trailing qword of garbage that
    // the GS ignores.
    size_t at = 0;
    while (at < s.b.size()) {
      const size_t n = std::min<size_t>(s.b.size() - at, 16 * (1 + rng() % 24));
      std::vector<uint8_t> p(s.b.begin() + at, s.b.begin() + at + n);
      if (rng() % 5 == 0) p.resize(p.size() + 1 + rng() % 15, 0xEE);
      events.push_back({Event::kPacket, path, p});
      at += n;
    }
    events.push_back({Event::kVsync});
  }

  qvngs::GSInterface ref;
  ref.set_worker_threads(1);
  ASSERT_TRUE(ref.init(nullptr, {}));
  testing::internal::CaptureStderr();
  uint32_t v = 0;
  for (const Event& e : events) {
    if (e.kind == Event::kNative) {
      qvnfx::NativeFbp(e.fbp, 0x100);
      qvnfx::NativeNext(e.tags);
    } else if (e.kind == Event::kVsync) {
      Vsync(++v);
    } else {
      Send(e.path, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
      ref.gif_transfer(e.path, e.bytes.data(), e.bytes.size());
      for (uint32_t p = 0; p < 4; ++p)
        ASSERT_TRUE(SamePath(qvnfx::ParsePathForTest(p), *qvnnative::TrackPath(p))) << "path " << p;
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GE(qvnfx::Count().post_frames, 4u);  // the cuts happened
  EXPECT_GT(qvnfx::Count().deferred, 0u);   // and draws left the ownership stream
  EXPECT_GT(qvnfx::Count().refused[0], 0u);
  EXPECT_EQ(std::memcmp(Vram(main_), Vram(ref), 0x400000), 0);

  // The mirror as Track makes it from the same bytes.
  std::vector<uint8_t> mirror(qvnnative::MirrorData(), qvnnative::MirrorData() + 0x400000);
  std::vector<uint64_t> regs(qvnnative::Regs(), qvnnative::Regs() + 256);
  ResetMirror();
  for (const Event& e : events)
    if (e.kind == Event::kPacket) qvnnative::Track(e.path, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
  EXPECT_EQ(std::memcmp(mirror.data(), qvnnative::MirrorData(), 0x400000), 0);
  EXPECT_EQ(std::memcmp(regs.data(), qvnnative::Regs(), 256 * 8), 0);
}

// Hooks that note what they were handed; the image hook takes runs only when told to.
struct Seen {
  std::vector<std::string> calls;
  bool take = false;
};
void NoteQword(void* c, const uint8_t* q) {
  static_cast<Seen*>(c)->calls.push_back("q" + std::to_string(q[0]));
}
uint32_t NoteImage(void* c, const uint8_t* q, uint32_t n) {
  Seen* s = static_cast<Seen*>(c);
  s->calls.push_back("i" + std::to_string(q[0]) + "x" + std::to_string(n));
  return s->take ? n : n - 1;
}

TEST_F(FxTest, ImageRunsGoToTheImageHookWholeOrSingly) {
  Stream s;
  s.Tag(4, qvngif::kImage, 1, 0);
  for (uint8_t i = 1; i <= 4; ++i) s.Q(i, 0);
  Seen seen;
  // Refused offers: the first qword singly, then a run one shorter, until one is left.
  qvnfx::Gif(2, s.b.data(), uint32_t(s.b.size()), main_, NoteQword, &seen, NoteImage);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"q4", "i1x4", "q1", "i2x3", "q2", "i3x2", "q3", "q4"}));
  seen = Seen();
  seen.take = true;
  qvnfx::Gif(2, s.b.data(), uint32_t(s.b.size()), main_, NoteQword, &seen, NoteImage);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"q4", "i1x4"}));
  // Without an image hook every qword goes singly; without hooks nothing is called.
  seen = Seen();
  qvnfx::Gif(2, s.b.data(), uint32_t(s.b.size()), main_, NoteQword, &seen, nullptr);
  EXPECT_EQ(seen.calls.size(), 5u);
  qvnfx::Gif(2, s.b.data(), uint32_t(s.b.size()), main_, nullptr, &seen, NoteImage);
  EXPECT_EQ(seen.calls.size(), 5u);
  EXPECT_EQ(qvnfx::ParsePathForTest(2).left, 0u);
  // A run is cut by the packet's end and goes on in the next packet.
  seen = Seen();
  seen.take = true;
  qvnfx::Gif(2, s.b.data(), 48, main_, NoteQword, &seen, NoteImage);
  qvnfx::Gif(2, s.b.data() + 48, 32, main_, NoteQword, &seen, NoteImage);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"q4", "i1x2", "i3x2"}));
}

TEST_F(FxTest, ShortPacketsAreForwardedOnly) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  for (uint32_t n = 0; n < 16; ++n) {
    std::vector<uint8_t> b(n, 0xFF);
    Send(1, b.data(), n);
    EXPECT_EQ(qvnfx::ParsePathForTest(1).left, 0u);
  }
  EXPECT_TRUE(tap.empty());
}

TEST_F(FxTest, ShadowAndVertexQueue) {
  // REGLIST of three words: the padding half of the second qword is never written.
  Stream s;
  s.Tag(1, qvngif::kReglist, 3, 0x816, true, false, 0x06);  // TEX0_1, RGBAQ, CLAMP_1
  s.Q(0x1234, Rgba(0x11223344));
  s.Q(0x55, 0xDEAD);
  Send(2, s);
  EXPECT_EQ(qvnfx::g.regs[TEX0_1], 0x1234u);
  EXPECT_EQ(qvnfx::g.rgbaq, Rgba(0x11223344));
  EXPECT_EQ(qvnfx::g.regs[CLAMP_1], 0x55u);
  EXPECT_EQ(qvnfx::g.regs[0], 0u) << "PRE of a REGLIST tag is ignored";

  // A strip of five vertices draws three triangles; PRE of a PACKED tag sets PRIM.
  s = Stream();
  s.AD({{XYZ2, Xy(0, 0)}});  // queued under the old PRIM (point: draws one)
  s.Tag(5, qvngif::kPacked, 1, 0x5, true, false, 0x04);
  for (int i = 0; i < 5; ++i) s.Q(uint64_t(i * 16) | uint64_t(i % 2 * 16) << 32, 0);
  const uint64_t before = qvnfx::Count().draws;
  Send(2, s);
  EXPECT_EQ(qvnfx::g.regs[0], 0x04u);
  EXPECT_EQ(qvnfx::Count().draws - before, 4u);  // the point, then three triangles
  EXPECT_EQ(qvnfx::g.count, 2);
  EXPECT_EQ(qvnfx::g.vtx[1].x, 64u);

  // PACKED RGBAQ keeps the Q an ST set; XYZF2's fog is the vertex's.
  s = Stream();
  s.Tag(1, qvngif::kPacked, 3, 0x412, false, false);
  s.Q(0, 0x40000000);                                        // ST, Q = 2.0
  s.Q(0x10 | uint64_t(0x20) << 32, 0x30 | uint64_t(0x40) << 32);  // RGBAQ
  s.Q(0, uint64_t(0x99) << 36);                               // XYZF2
  Send(2, s);
  EXPECT_EQ(qvnfx::g.rgbaq, 0x4000000040302010ull);
  EXPECT_EQ(qvnfx::g.fog, 0x99u);
  EXPECT_EQ(qvnfx::g.vtx[2].q, 2.0f);
  EXPECT_EQ(qvnfx::g.vtx[2].fog, 0x99u);
}

TEST_F(FxTest, NativeBatchOwnershipBytes) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  Stream set;
  set.AD({{PRMODECONT, 0}, {FOGCOL, 0x112233}, {FOG, 0x44ull << 56}, {DTHE, 1}});
  Send(1, set);
  tap.clear();
  Stream nat;
  NativeStrip(nat, 0x5B, {{0, 0}, {16, 0}, {0, 16}});
  Native(0, nat);
  // Four marker writes, the tag (PRIM 0x5B drawn as 0x3B), three vertices with fog 0, then
  // the four registers restored right after the last qword.
  ASSERT_EQ(tap.size(), 4 * 32 + 16 + 6 * 16 + 4 * 32u);
  const uint64_t marker[4][2] = {{PRMODECONT, 1}, {FOGCOL, 0x5BE713}, {FOG, 0}, {DTHE, 0}};
  const uint64_t restore[4][2] = {{PRMODECONT, 0}, {FOGCOL, 0x112233}, {FOG, 0x44ull << 56}, {DTHE, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Lo(tap, 2 * i), 0x1000000000008001ull);
    EXPECT_EQ(Hi(tap, 2 * i), 0xEu);
    EXPECT_EQ(Lo(tap, 2 * i + 1), marker[i][1]);
    EXPECT_EQ(Hi(tap, 2 * i + 1), marker[i][0]);
    EXPECT_EQ(Lo(tap, 15 + 2 * i + 1), restore[i][1]);
    EXPECT_EQ(Hi(tap, 15 + 2 * i + 1), restore[i][0]);
  }
  EXPECT_EQ((Lo(tap, 8) >> 47) & 0x7FF, 0x3Bu);
  for (int v = 0; v < 3; ++v) {
    EXPECT_EQ(Lo(tap, 10 + 2 * v), Lo(nat.b, 2 + 2 * v));
    EXPECT_EQ((Hi(tap, 10 + 2 * v) >> 36) & 0xFF, 0u);
  }
  // The main GS drew the game's bytes; the ownership GS the marker colour.
  EXPECT_EQ(Pixel(own_, 0, 0, 0) & 0xFFFFFF, 0x5AE612u);
  EXPECT_NE(Pixel(main_, 0, 0, 0) & 0xFFFFFF, 0x5AE612u);
}

TEST_F(FxTest, NativeRewritesReachEveryRegisterForm) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  // PRE 0: the PRIM comes as an extra write; PRIM and XYZF2 inside by A+D and REGLIST are
  // rewritten as the PACKED forms are.
  Stream nat;
  nat.Tag(1, qvngif::kPacked, 3, 0xE0E, false, false);
  nat.Q(0x43, PRIM);
  nat.Q(0x43, 0);  // PRIM descriptor
  nat.Q(Xy(0, 0) | 0x55ull << 56, XYZF2);
  nat.Tag(1, qvngif::kReglist, 2, 0x40, false, true);
  nat.Q(0x43, Xy(16, 0) | 0x66ull << 56);
  qvnfx::NativeFbp(0, 0x100);
  qvnfx::NativeNext(2);
  Send(1, nat);
  // 4 marker writes, then a PRIM write before each tag.
  ASSERT_EQ(tap.size(), 26 * 16u);
  EXPECT_EQ(Hi(tap, 9), uint64_t{PRIM});
  EXPECT_EQ(Lo(tap, 9), 0x20u);
  EXPECT_EQ(Lo(tap, 11), 0x23u);      // A+D PRIM: blending off, fogging on
  EXPECT_EQ(Lo(tap, 12), 0x23u);      // PRIM descriptor
  EXPECT_EQ(Lo(tap, 13) >> 56, 0u);   // A+D XYZF2: fog 0
  EXPECT_EQ(Lo(tap, 17), 0x23u);      // REGLIST PRIM
  EXPECT_EQ(Hi(tap, 17) >> 56, 0u);   // REGLIST XYZF2
  EXPECT_EQ(Hi(tap, 19), uint64_t{PRMODECONT}) << "the second tag ended the batch";
  EXPECT_FALSE(qvnfx::g_in_native);
}

TEST_F(FxTest, NativeStateEndsAtTheFirstEopAndTheCountAtTheVblank) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  // NativeNext(2) and three tags: the first two are native; the batch ends at the first
  // EOP tag with no data left, here the second.
  Stream s;
  s.Tag(1, qvngif::kPacked, 1, 0x5, true, false, 0x03);
  s.Q(0, 0);
  s.Tag(0, qvngif::kPacked, 1, 0x5, true, true, 0x03);
  s.Tag(1, qvngif::kPacked, 1, 0x5, true, true, 0x03);
  s.Q(0, 0);
  qvnfx::NativeNext(2);
  Send(1, s);
  // 4 markers, tag 1 (rewritten), its qword, tag 2, 4 restores, tag 3 and its qword as sent.
  ASSERT_EQ(tap.size(), 8 * 16 + 3 * 16 + 8 * 16 + 2 * 16u);
  EXPECT_EQ((Lo(tap, 8) >> 47) & 0x7FF, 0x23u);
  EXPECT_EQ((Lo(tap, 10) >> 47) & 0x7FF, 0x23u);
  EXPECT_EQ(Hi(tap, 12), uint64_t{PRMODECONT});
  EXPECT_EQ((Lo(tap, 19) >> 47) & 0x7FF, 0x03u);

  // An announcement whose draws never come is dropped at the vblank.
  qvnfx::NativeNext(1);
  Vsync(1);
  tap.clear();
  Stream t;
  t.Tag(0, qvngif::kPacked, 1, 0x5, true, true, 0x03);
  Send(1, t);
  EXPECT_EQ(tap.size(), 16u);
  EXPECT_FALSE(qvnfx::g_in_native);
}

TEST_F(FxTest, ManyNativeTagsInOnePacketGrowTheStreamSafely) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  // Each empty EOP tag is a whole batch: five register packets and four restores for 16
  // bytes of input.
  Stream s;
  for (int i = 0; i < 5000; ++i) s.Tag(0, qvngif::kPacked, 1, 0x5, false, true);
  qvnfx::NativeNext(5000);
  Send(1, s);
  EXPECT_EQ(tap.size(), 5000 * (16 + 9 * 32u));
}

TEST_F(FxTest, TurningBackOnForgetsAHalfReadPacket) {
  Own();
  Stream s;
  s.Tag(4, qvngif::kPacked, 1, 0x5, true, false, 0x03);  // four vertices announced
  s.Q(0, 0);
  qvnfx::NativeNext(3);
  Send(1, s);
  ASSERT_TRUE(qvnfx::g_in_native);
  ASSERT_EQ(qvnfx::ParsePathForTest(1).left, 3u);
  const uint64_t tex0 = qvnfx::g.regs[TEX0_1] = 0x777;
  qvnfx::Resume();
  EXPECT_EQ(qvnfx::ParsePathForTest(1).left, 0u);
  EXPECT_EQ(qvnfx::g.count, 0);
  EXPECT_FALSE(qvnfx::g_in_native);
  EXPECT_EQ(qvnfx::g.regs[TEX0_1], tex0) << "the register shadow stays";
  // The next qword is a tag again, and nothing is native any more.
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  Stream t;
  t.Tag(0, qvngif::kPacked, 1, 0x5, true, true, 0x03);
  Send(1, t);
  EXPECT_EQ((Lo(tap, tap.size() / 16 - 1) >> 47) & 0x7FF, 0x03u);
}

TEST_F(FxTest, LocalToHostBecomesNoTransferForTheOwnershipGs) {
  Own();
  std::vector<uint8_t> tap;
  qvnfx::OwnTapForTest(&tap);
  Stream s;
  s.AD({{TRXDIR, 1}, {TRXDIR, 0x5}, {TRXDIR, 2}});
  Send(2, s);
  EXPECT_EQ(Lo(tap, 1), 3u);
  EXPECT_EQ(Lo(tap, 2), 7u);
  EXPECT_EQ(Lo(tap, 3), 2u);
}

TEST_F(FxTest, VblankStatisticsEvery600) {
  testing::internal::CaptureStderr();
  Vsync(1200);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(log, "[fx] vsync 1200: 0 deferred effect draws; refused: 0 not rewritable, 0 point/line, 0 texture, 0 record\n"))
      << log;
  EXPECT_TRUE(Has(log, "[fx] vsync 1200: 0 post phases (0 cancelled by a later native batch, 0 not replayable)\n"));
  testing::internal::CaptureStderr();
  Vsync(1201);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FxTest, TraceLines) {
  qvncfg::Set("debug.fx_trace", "0x9,20");
  qvnfx::Init(nullptr);
  Vsync(8);  // frame 9: traced
  testing::internal::CaptureStderr();
  Stream s;
  s.AD({{BITBLTBUF, 0x1A40ull << 32 | 1ull << 48}, {TRXPOS, 0}, {TRXREG, 64 | 32ull << 32}, {TRXDIR, 0}});
  Send(2, s);
  Vsync(9);  // frame 10: traced too
  Send(2, s);
  // A vertex 16 pixels left of the offset.
  Stream d;
  d.AD({{XYOFFSET_1, 0x8000 | 0x8000ull << 32}, {FRAME_1, Frame(0x40)}, {PRIM, 6},
        {XYZ2, Xy(0x8000 - 256, 0x8000)}, {XYZ2, Xy(0x8000 + 160, 0x8000 + 160)}});
  Send(2, d);
  Vsync(10);  // frame 11: not traced
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(log, "[fx] v9 p2 TRXDIR 0: src bp 0 bw 0 psm 0 (0,0) -> dst bp 0x1a40 bw 1 psm 0 (0,0) 64x32\n")) << log;
  EXPECT_TRUE(Has(log, "[fx] v10 p2 TRXDIR 0: src bp 0 bw 0 psm 0 (0,0) -> dst bp 0x1a40 bw 1 psm 0 (0,0) 64x32\n"));
  EXPECT_TRUE(Has(log, "[fx] v10 p2 gs  prim 6 ctx0 x1 | FRAME fbp 0x40 fbw 8 psm 0 msk 00000000 |")) << log;
  EXPECT_TRUE(Has(log, "rect (-16,0)-(10,10) uv")) << log;
  EXPECT_TRUE(Has(log, "[fx] v10: vsync (1 prims total) PMODE 0 DISPFB1 0 DISPFB2 0 BGCOLOR 0\n")) << log;
  Stream later;
  later.AD({{TRXDIR, 0}});
  testing::internal::CaptureStderr();
  Send(2, later);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FxTest, SnapshotAtThePacketsLastQwordSeesEverythingBefore) {
  Stream nat;
  NativeStrip(nat, 0x03, {{0, 0}, {16, 0}, {0, 16}});
  Native(0, nat);
  // One packet: a rectangle drawn into the frame, then the frame-read sprite whose last
  // qword (its second XYZ2) starts the phase.
  Stream s;
  Context(s, 0);
  Sprite(s, 0x06, 0, 0, 160, 160, 0x80102030);
  s.AD({{TEX0_1, 0x264020000ull}});
  Sprite(s, 0x156, 0, 0, 8192, 7168, 0x80808080, 8, 8, 8200, 7176);
  qvngs::GSInterface ref;
  ref.set_worker_threads(1);
  ASSERT_TRUE(ref.init(nullptr, {}));
  ref.gif_transfer(1, nat.b.data(), nat.b.size());
  ref.gif_transfer(2, s.b.data(), s.b.size() - 16);
  Send(2, s);
  Vsync(1);
  const uint8_t* pre = qvnfx::PreVram(0);
  ASSERT_NE(pre, nullptr);
  const uint8_t* want = Vram(ref);
  EXPECT_EQ(std::memcmp(pre, want, 112 * 8192), 0);  // the frame's pages
  // The trigger reached the main GS after the snapshot.
  ref.gif_transfer(2, s.b.data() + s.b.size() - 16, 16);
  EXPECT_EQ(std::memcmp(Vram(main_), Vram(ref), 0x400000), 0);
}

}  // namespace
}  // namespace fx_test
