// The ownership GS and its reads: a second software GS fed with the marker-coloured stream,
// by the owner thread or on the main thread; the owner plane, frame-read triangles, overlay
// colours and the choice between live memory and the post-phase snapshot.
#include <random>

#include "fx_test.h"

namespace fx_test {
namespace {

constexpr uint32_t kW = 128, kH = 80;

class Owner : public FxTest {
 protected:
  void SetUp() override {
    FxTest::SetUp();
    Own();
  }
  // The context (frame mode psm) on path 2, then a native batch over 64 x 64 pixels.
  void Batch(uint32_t psm) {
    Stream ctx;
    Context(ctx, 0);
    ctx.AD({{FRAME_1, Frame(0, 8, psm)}});
    Send(2, ctx);
    Stream nat;
    NativeStrip(nat, 0x04, {{0, 0}, {1024, 0}, {0, 1024}, {1024, 1024}});
    Native(0, nat);
  }
  static qvnfx::Surface Surf(uint32_t psm = 0) { return {0, 8, psm, 0x100, 0, kW, kH}; }
  static std::vector<uint32_t> Plane(uint32_t psm = 0) {
    std::vector<uint32_t> p{7};  // words before the plane stay
    EXPECT_TRUE(qvnfx::OwnerPlane(Surf(psm), p));
    EXPECT_EQ(p.size(), 1 + kW * kH);
    EXPECT_EQ(p[0], 7u);
    p.erase(p.begin());
    return p;
  }
  // Owned pixels per row range [x0, x1) of row y.
  static uint32_t Owned(const std::vector<uint32_t>& p, uint32_t y, uint32_t x0, uint32_t x1) {
    uint32_t n = 0;
    for (uint32_t x = x0; x < x1; ++x) n += p[y * kW + x];
    return n;
  }
  // A sprite drawn by register writes straight into the ownership stream.
  static void OwnSprite(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgba) {
    qvnfx::OwnAd(FRAME_1, Frame(0));
    qvnfx::OwnAd(ZBUF_1, Zbuf(0x100));
    qvnfx::OwnAd(SCISSOR_1, 511ull << 16 | 447ull << 48);
    qvnfx::OwnAd(TEST_1, 1ull << 16 | 1ull << 17);
    qvnfx::OwnAd(PRIM, 6);
    qvnfx::OwnAd(RGBAQ, Rgba(rgba));
    qvnfx::OwnAd(XYZ2, Xy(int32_t(x0 * 16), int32_t(y0 * 16)));
    qvnfx::OwnAd(XYZ2, Xy(int32_t(x1 * 16), int32_t(y1 * 16)));
  }
};

TEST_F(Owner, MarkerPixelsAreOwnedInEveryFrameMode) {
  Batch(2);  // CT16: 0x5BE713 is stored as 0x58E010 under the five kept bits
  EXPECT_EQ(Pixel(own_, 0, 10, 10) & 0x7FFF, (0x13u >> 3) | (0xE7u >> 3) << 5 | (0x5Bu >> 3) << 10);
  std::vector<uint32_t> p = Plane(2);
  EXPECT_EQ(Owned(p, 10, 0, kW), 64u);
  EXPECT_EQ(Owned(p, 70, 0, kW), 0u);

  // 32 bits: one off the marker is not owned.
  qvnfx::ResetForTest();
  qvnfx::OwnAttachForTest(&own_);
  OwnSprite(0, 0, 64, 64, 0x005BE712);
  OwnSprite(64, 0, 128, 64, 0x005BE713);
  qvnfx::OwnFlush(2);
  p = Plane();
  EXPECT_EQ(Owned(p, 10, 0, 64), 0u);
  EXPECT_EQ(Owned(p, 10, 64, 128), 64u);
}

TEST_F(Owner, ALaterOpaqueSpriteTakesExactlyWhatItCovers) {
  Batch(0);
  Stream s;
  Sprite(s, 0x06, 0, 0, 512, 1024, 0x80FF0000);  // x 0..32, opaque
  Send(2, s);
  const std::vector<uint32_t> p = Plane();
  for (uint32_t y : {0u, 31u, 63u}) {
    EXPECT_EQ(Owned(p, y, 0, 32), 0u) << y;
    EXPECT_EQ(Owned(p, y, 32, 64), 32u) << y;
    EXPECT_EQ(Owned(p, y, 64, kW), 0u) << y;
  }
  EXPECT_EQ(Owned(p, 64, 0, kW), 0u);
}

TEST_F(Owner, ADeferredBlendedSpriteKeepsThePlaneUnlessDeferralIsOff) {
  for (const char* defer : {"1", "0"}) {
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    qvncfg::Set("debug.fx_defer", defer);
    Batch(0);
    Stream s;
    Sprite(s, 0x46, 128, 128, 384, 384, 0x80FF0000);  // 8..24 px, blended
    Send(2, s);
    const std::vector<uint32_t> p = Plane();
    EXPECT_EQ(Owned(p, 16, 8, 24), defer[0] == '1' ? 16u : 0u) << defer;
    EXPECT_EQ(Owned(p, 40, 0, kW), 64u) << defer;
  }
}

TEST_F(Owner, WithoutAThreadEachFlushSendsWithOneThePiecesWait) {
  // No thread: 100 pending bytes go at the next flush.
  std::vector<uint8_t> junk(100, 0);
  qvnfx::OwnAppend(junk.data(), junk.size());
  EXPECT_TRUE(qvnfx::OwnPending());
  qvnfx::OwnFlush(2);
  EXPECT_FALSE(qvnfx::OwnPending());

  // The thread: pieces wait for 512 KiB, a path change, a vblank or a read.
  qvnfx::ResetForTest();
  qvnfx::OwnAttachForTest(&own_);
  qvnfx::OwnThreadForTest();
  ASSERT_TRUE(qvnfx::OwnThread());
  OwnSprite(0, 0, 16, 16, 0x00112233);
  qvnfx::OwnFlush(2);
  EXPECT_TRUE(qvnfx::OwnPending()) << "a small piece waits";
  qvnfx::OwnSync();
  EXPECT_FALSE(qvnfx::OwnPending());
  EXPECT_EQ(Pixel(own_, 0, 5, 5) & 0xFFFFFF, 0x112233u) << "OwnSync drains every byte";

  OwnSprite(0, 0, 16, 16, 0x00445566);
  qvnfx::OwnFlush(2);
  Vsync(1);
  EXPECT_FALSE(qvnfx::OwnPending()) << "the vblank queues";

  Stream s;
  Context(s, 0);
  Send(2, s);
  EXPECT_TRUE(qvnfx::OwnPending());
  Send(1, s);
  EXPECT_TRUE(qvnfx::OwnPending());  // the new path's bytes
  // Below 512 KiB only the path change queued; past it the flush queues.
  std::vector<uint8_t> big;
  Stream nop;
  nop.AD({{0x7F, 0}});
  while (big.size() < 0x80000) big.insert(big.end(), nop.b.begin(), nop.b.end());
  qvnfx::OwnAppend(big.data(), big.size());
  qvnfx::OwnFlush(1);
  EXPECT_FALSE(qvnfx::OwnPending()) << "512 KiB are queued at once";
  qvnfx::OwnSync();
  EXPECT_EQ(Pixel(own_, 0, 5, 5) & 0xFFFFFF, 0x445566u);
}

TEST_F(Owner, ThreadedAndDirectStreamsLeaveEqualMemory) {
  // 10,000 packets: random sprites and triangles on paths 1 to 3, native batches between.
  auto run = [&](bool thread) {
    qvnfx::ResetForTest();
    ResetMirror();
    qvngs::GSInterface main, own;
    main.set_worker_threads(1);
    own.set_worker_threads(1);
    EXPECT_TRUE(main.init(nullptr, {}));
    EXPECT_TRUE(own.init(nullptr, {}));
    qvnfx::OwnAttachForTest(&own);
    if (thread) qvnfx::OwnThreadForTest();
    std::mt19937 rng(33);
    for (uint32_t i = 0; i < 10000; ++i) {
      Stream s;
      const uint32_t path = 1 + rng() % 3;
      if (i % 500 == 0) {
        Context(s, 0);
      } else if (i % 97 == 0) {
        qvnfx::NativeFbp(0, 0x100);
        qvnfx::NativeNext(1);
        const int32_t x = int32_t(rng() % 6000), y = int32_t(rng() % 5000);
        NativeStrip(s, 0x04, {{x, y}, {x + 700, y}, {x, y + 700}, {x + 700, y + 700}});
        qvnfx::Gif(1, s.b.data(), uint32_t(s.b.size()), main, nullptr, nullptr, nullptr);
        continue;
      } else {
        const int32_t x = int32_t(rng() % 7000), y = int32_t(rng() % 6000);
        Sprite(s, (rng() & 1) ? 0x46 : 0x06, x, y, x + int32_t(rng() % 900), y + int32_t(rng() % 900), rng());
      }
      qvnfx::Gif(path, s.b.data(), uint32_t(s.b.size()), main, nullptr, nullptr, nullptr);
      if (i % 1000 == 999) qvnfx::Vsync(i / 1000, main);
    }
    qvnfx::OwnSync();
    const uint8_t* m = Vram(own);
    std::vector<uint8_t> out(m, m + 0x400000);
    qvnfx::ResetForTest();
    return out;
  };
  const std::vector<uint8_t> direct = run(false), threaded = run(true);
  EXPECT_TRUE(direct == threaded);
  size_t marked = 0;
  for (size_t a = 0; a < 0x400000; a += 4) marked += (direct[a] | direct[a + 1] << 8 | direct[a + 2] << 16) == 0x5AE612;
  EXPECT_GT(marked, 0u) << "native batches reached the ownership GS";
}

TEST_F(Owner, FrameReadTrianglesClearWhileRecent) {
  OwnSprite(0, 0, 128, 80, 0x005AE612);
  qvnfx::OwnFlush(2);
  struct Case {
    uint32_t age;
    std::vector<float> tri;
    uint32_t cleared;  // in row 10, columns 0..127
  };
  const Case cases[] = {
      {4, {0, 0, 40, 0, 0, 40}, 30},      // row 10 centre 10.5: x + 0.5 <= 29.5
      {5, {0, 0, 40, 0, 0, 40}, 0},       // too old
      {0, {0, 0, 20, 20, 40, 40}, 0},     // collinear
      {0, {0, 40, 0, 0, 40, 0}, 30},      // either winding
  };
  for (const Case& c : cases) {
    qvnfx::g_frame = 100;
    qvnfx::g_fr_tris[0] = {100 - c.age, c.tri};
    const std::vector<uint32_t> p = Plane();
    EXPECT_EQ(kW - Owned(p, 10, 0, kW), c.cleared) << c.age;
    EXPECT_EQ(Owned(p, 60, 0, kW), kW);
  }
}

// A draw that copies the frame's native pixels elsewhere makes the ownership GS copy the
// marker: its area leaves the plane, while a copy of each pixel onto itself keeps it.
TEST_F(Owner, CopiesOfNativePixelsLeaveThePlane) {
  struct Case {
    const char* what;
    int32_t x0, u0;  // the sprite's left edge and its u, in 12.4 (32 x 32 pixels at y 0)
    uint32_t at_x;   // probed in row 10
    uint32_t owned;
  };
  const Case cases[] = {
      {"the native pixels copied to the right", 80 * 16, 0, 90, 0},
      {"the native pixels copied onto themselves", 0, 0, 10, 1},
      {"a copy from half a texel right of each pixel", 0, 8, 10, 1},
      {"a copy from a texel left of each pixel", 16 * 16, 15 * 16, 20, 0},
  };
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    Batch(0);
    Stream s;
    s.AD({{TEX0_1, Tex0(0, 8, 0, 9, 9)}, {TEX1_1, 0}, {0x3F, 0}});
    Sprite(s, 0x116, c.x0, 0, c.x0 + 512, 512, 0x80808080, c.u0, 0, c.u0 + 512, 512);
    Send(2, s);
    EXPECT_EQ(Pixel(own_, 0, c.at_x, 10) & 0xFFFFFF, 0x5AE612u) << c.what << ": the ownership GS holds the marker";
    EXPECT_EQ(Plane()[10 * kW + c.at_x], c.owned) << c.what;
  }
}

class Overlay : public Owner {
 protected:
  // An overlay record of frame 3 over a GS picture (colour words 0xAA.., depths 0xBB..) with
  // the ownership GS holding the marker left, 0x123456 right (x >= 20), depth 0x4321.
  void SetUp() override {
    Owner::SetUp();
    qvnfx::PostFrame& post = qvnfx::g_post[0];
    post.frame = 3;
    post.complete = true;
    qvnfx::PostFrame& ov = qvnfx::g_ov[0];
    ov.frame = 3;
    ov.prims.resize(1);
    qvnfx::g_ov_box[0] = {{10.5f, 20.0f, 30.2f, 40.0f}};
    OwnSprite(0, 0, 20, 80, 0x005AE612);
    OwnSprite(20, 0, 128, 80, 0x00123456);
    qvnfx::OwnAd(ZBUF_1, Zbuf(0x100, 0, false));
    qvnfx::OwnAd(TEST_1, 1ull << 16 | 1ull << 17);
    qvnfx::OwnAd(FRAME_1, Frame(0, 8, 0, 0xFFFFFFFF));
    qvnfx::OwnAd(PRIM, 6);
    qvnfx::OwnAd(XYZ2, Xy(0, 0, 0x4321));
    qvnfx::OwnAd(XYZ2, Xy(128 * 16, 80 * 16, 0x4321));
    qvnfx::OwnFlush(2);
  }
  static std::vector<uint32_t> Io(bool depth) {
    std::vector<uint32_t> io(kW * kH, 0xAAAAAAAAu);
    if (depth) io.resize(2 * kW * kH, 0xBBBBBBBBu);
    qvnfx::OverlayColour(Surf(), io);
    return io;
  }
};

TEST_F(Overlay, BoxesTakeTheOwnershipColoursAndDepths) {
  std::vector<uint32_t> io = Io(false);
  ASSERT_EQ(io.size(), kW * kH);
  // Columns 9..32 and rows 19..41 are marked; only non-marker colours are taken.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool in = x >= 9 && x <= 32 && y >= 19 && y <= 41;
      ASSERT_EQ(io[y * kW + x], in && x >= 20 ? 0x00123456u : 0xAAAAAAAAu) << x << "," << y;
    }
  io = Io(true);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool in = x >= 9 && x <= 32 && y >= 19 && y <= 41;
      ASSERT_EQ(io[kW * kH + y * kW + x], in ? 0x4321u : 0xBBBBBBBBu) << x << "," << y;
    }

  // A veto of the record's frame keeps the GS colour; one of another frame vetoes nothing.
  qvnfx::g_ov_veto[0] = {3, {{24.0f, 24.0f, 25.0f, 25.0f}}};
  io = Io(false);
  EXPECT_EQ(io[24 * kW + 24], 0xAAAAAAAAu);
  EXPECT_EQ(io[30 * kW + 30], 0x00123456u);
  qvnfx::g_ov_veto[0].frame = 2;
  io = Io(false);
  EXPECT_EQ(io[24 * kW + 24], 0x00123456u);
}

// Where the GS drew after the overlays, or a refused draw or a frame read left its picture,
// the GS's colour and depth stay and are listed for the replay to put back: pixels the
// redraw no longer owns under such draws (a cancelled post phase's draws count; a completed
// one's are left out of its snapshot), and pixels of native batches drawn after the
// overlays (the second marker).
TEST_F(Overlay, PixelsDrawnAfterTheOverlaysKeepTheGsPicture) {
  const qvnfx::OvBox right{24.0f, 24.0f, 25.0f, 25.0f}, left{12.0f, 24.0f, 13.0f, 25.0f};
  using Boxes = std::vector<qvnfx::OvBox>;
  struct Case {
    const char* what;
    Boxes later, reads, phase, veto;
    uint32_t frame;
    bool snapshotted;           // the post record's (the snapshot's ownership half is missing)
    bool late_native;           // the ownership GS holds the second marker at 11..14 x 23..26
    size_t kept;                // 4 x 4 pixels a box (expanded)
    uint32_t x, colour, depth;  // at (x, 24)
  };
  const Case cases[] = {
      {"a later GS draw over pixels the ownership GS took", {right}, {}, {}, {}, 3, false, false, 16, 24, 0xAAAAAAAAu,
       0xBBBBBBBBu},
      {"a later GS draw over pixels the redraw still owns", {left}, {}, {}, {}, 3, false, false, 0, 12, 0xAAAAAAAAu,
       0x4321u},
      {"a veto over pixels the ownership GS took", {}, {}, {}, {right}, 3, false, false, 16, 24, 0xAAAAAAAAu,
       0xBBBBBBBBu},
      {"a frame read before the overlays", {}, {right}, {}, {}, 3, false, false, 16, 24, 0xAAAAAAAAu, 0xBBBBBBBBu},
      {"a cancelled post phase's draw", {}, {}, {right}, {}, 3, false, false, 16, 24, 0xAAAAAAAAu, 0xBBBBBBBBu},
      {"a completed post phase's draw", {}, {}, {right}, {}, 3, true, false, 0, 24, 0x00123456u, 0x4321u},
      {"draws of another frame", {right}, {right}, {right}, {right}, 2, false, false, 0, 24, 0x00123456u, 0x4321u},
      {"a native batch drawn after the overlays", {}, {}, {}, {}, 3, false, true, 16, 12, 0xAAAAAAAAu, 0xBBBBBBBBu},
  };
  for (const Case& c : cases) {
    qvnfx::g_ov_drawn[0] = {c.frame, c.later, c.reads, c.phase};
    qvnfx::g_ov_veto[0] = {c.frame, c.veto};
    qvnfx::g_post[0].snapshotted = c.snapshotted;
    if (c.late_native) {
      OwnSprite(11, 23, 15, 27, qvnfx::kLateMarkerStored);
      qvnfx::OwnFlush(2);
    }
    const std::vector<uint32_t> io = Io(true);
    EXPECT_EQ(io[24 * kW + c.x], c.colour) << c.what;
    EXPECT_EQ(io[kW * kH + 24 * kW + c.x], c.depth) << c.what;
    const qvnfx::KeepList& k = qvnfx::g_keep;
    ASSERT_EQ(k.entries.size(), 4 * c.kept) << c.what;
    for (size_t e = 0; e < k.entries.size(); e += 4) {
      const uint32_t x = k.entries[e] & 0xFFFF, y = k.entries[e] >> 16;
      EXPECT_TRUE(x >= c.x - 1 && x <= c.x + 2 && y >= 23 && y <= 26) << c.what << " " << x << "," << y;
      EXPECT_EQ(k.entries[e + 1], 0xAAAAAAAAu) << c.what;
      EXPECT_EQ(k.entries[e + 2], 0xBBBBBBBBu) << c.what;
      EXPECT_EQ(k.entries[e + 3], 1u) << c.what;
    }
    if (c.kept) {
      EXPECT_EQ(k.fbp, 0u);
      EXPECT_EQ(k.frame, 3u);
    }
    if (c.late_native) {
      EXPECT_EQ(Plane()[24 * kW + 12], 1u) << "the second marker is owned";
    }
  }
}

// When the overlay blends by the destination alpha, the pixels the redraw owns keep the GS
// colour but take the ownership GS's alpha (what the frame held before the overlay).
TEST_F(Overlay, OwnedPixelsTakeTheAlphaBeforeTheOverlayWhenItIsRead) {
  qvnfx::GpuPrim& p = qvnfx::g_ov[0].prims[0];
  p.prim = 6 | 0x40;
  p.alpha[0] = 0 | 1 << 2 | 1 << 4 | 1 << 6;  // (Cs - Cd) * Ad + Cd
  std::vector<uint32_t> io = Io(false);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool in = x >= 9 && x <= 32 && y >= 19 && y <= 41;
      ASSERT_EQ(io[y * kW + x], !in ? 0xAAAAAAAAu : x >= 20 ? 0x00123456u : 0x00AAAAAAu) << x << "," << y;
    }
  p.alpha[0] = 0 | 1 << 2 | 2 << 4 | 1 << 6;  // by FIX: the alpha is not read
  p.test = 1u << 14;                          // but the destination alpha test reads it
  io = Io(false);
  EXPECT_EQ(io[30 * kW + 12], 0x00AAAAAAu);
  p.test = 0;
  io = Io(false);
  EXPECT_EQ(io[30 * kW + 12], 0xAAAAAAAAu);
}

TEST_F(Overlay, ASnapshotServesTheOverlayEvenWhenBadButNotThePlane) {
  qvnfx::PostFrame& post = qvnfx::g_post[0];
  post.snapshotted = true;
  post.bad = true;
  std::vector<uint8_t>& snap = *qvnfx::g_snap[0].own;
  const uint8_t* live = Vram(own_);
  snap.assign(live, live + 0x400000);
  // The snapshot shows the marker where the live memory does not.
  ps2host::gs::Memory mem;
  std::memcpy(mem.data(), snap.data(), 0x400000);
  mem.Write(0, 8, 25, 25, 0, 0x5AE612);
  std::memcpy(snap.data(), mem.data(), 0x400000);
  std::vector<uint32_t> io = Io(false);
  EXPECT_EQ(io[25 * kW + 25], 0xAAAAAAAAu) << "snapshot colours";
  EXPECT_EQ(io[25 * kW + 26], 0x00123456u);
  EXPECT_EQ(Plane()[25 * kW + 25], 0u) << "bad: the plane is live";
  post.bad = false;
  EXPECT_EQ(Plane()[25 * kW + 25], 1u) << "a good snapshot serves the plane";
}

TEST_F(Owner, SeedingCopiesTheImageAndDropsPostRecords) {
  std::vector<uint8_t> img(0x400000);
  std::mt19937 rng(5);
  for (auto& b : img) b = uint8_t(rng());
  qvnfx::g_post[0].frame = 1;
  qvnfx::OwnThreadForTest();
  qvnfx::SeedOwn(img.data());
  EXPECT_TRUE(qvnfx::g_post.empty());
  qvnfx::OwnSync();
  EXPECT_EQ(std::memcmp(Vram(own_), img.data(), img.size()), 0);
}

TEST(OwnInit, OffMakesNoInstanceAndSaysSo) {
  const std::string dir = testing::TempDir() + "qvn_own_init_" + std::to_string(getpid());
  qvncfg::ResetForTest(dir + "/settings.ini");
  qvnfx::ResetForTest();
  qvncfg::Set("debug.native_owner", "0");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qvnfx::Init(nullptr));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[fx] on: ownership off (marker 5ae612), effect replay, 0 trace vsyncs"), std::string::npos) << log;
  EXPECT_EQ(log.find("init failed"), std::string::npos);
  std::vector<uint32_t> p;
  EXPECT_FALSE(qvnfx::OwnerPlane({0, 8, 0, 0x100, 0, 16, 16}, p));
  EXPECT_TRUE(p.empty());
  qvnfx::ResetForTest();
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
}  // namespace fx_test
