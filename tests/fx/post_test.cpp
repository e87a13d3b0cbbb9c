// Post-phase recording: what starts a phase, what a recorded primitive holds, what marks a
// record not replayable, the snapshot and the copy-back.
#include "fx_test.h"

namespace fx_test {
namespace {

constexpr uint64_t kFrameTex = 0x264020000ull;  // TBP0 0, TBW 8, CT32, 512 x 512

class Post : public FxTest {
 protected:
  // The context of fbp on path 2, then a native batch into it (its draws on path 1).
  void Open(uint32_t fbp = 0, uint32_t zbp = 0x100) {
    Stream s;
    Context(s, fbp, 8, zbp);
    Send(2, s);
    Stream nat;
    NativeStrip(nat, 0x03, {{0, 0}, {16, 0}, {0, 16}});
    Native(fbp, nat, 1, zbp);
  }
  // The full-screen sprite that reads the frame back.
  void FrameRead(uint32_t height = 448) {
    Stream s;
    s.AD({{TEX0_1, kFrameTex}});
    Sprite(s, 0x156, 0, 0, 8192, int32_t(height) * 16, 0x80808080, 8, 8, 8200, int32_t(height) * 16 + 8);
    Send(2, s);
  }
  const qvnfx::PostFrame& Rec(uint32_t fbp = 0) {
    const qvnfx::PostFrame* r = qvnfx::PostOf(fbp);
    EXPECT_NE(r, nullptr);
    static const qvnfx::PostFrame none;
    return r ? *r : none;
  }
};

TEST_F(Post, FrameReadSpriteIsRecordedAsTheFrameItself) {
  Open();
  FrameRead();
  const qvnfx::PostFrame& r = Rec();
  ASSERT_TRUE(r.active);
  ASSERT_EQ(r.prims.size(), 1u);
  const qvnfx::GpuPrim& p = r.prims[0];
  EXPECT_EQ(p.v[0].x, 0.0f);
  EXPECT_EQ(p.v[1].x, 512.0f);
  EXPECT_EQ(p.v[1].y, 448.0f);
  EXPECT_EQ(p.v[0].s, 0.5f);
  EXPECT_EQ(p.v[1].s, 512.5f);
  EXPECT_EQ(p.kind, 6u);
  EXPECT_EQ(p.prim, 0x156u);
  EXPECT_EQ(p.source, 2u);
  EXPECT_EQ(p.tex0, kFrameTex);
  EXPECT_EQ(p.tex_w, 512u);
  EXPECT_EQ(p.tex_h, 512u);
  EXPECT_EQ(p.frame_w, 512u);
  EXPECT_EQ(p.frame_h, 448u);
  EXPECT_EQ(p.rgba[0][0], 128.0f);
  uint64_t alpha;
  std::memcpy(&alpha, reinterpret_cast<const uint8_t*>(&p) + 180, 8);
  EXPECT_EQ(alpha, 0x44u);
  EXPECT_EQ(p.scissor[2], 511u);
  EXPECT_EQ(p.scissor[3], 447u);
  EXPECT_EQ(r.texs[0], nullptr);
  EXPECT_EQ(r.trigger, "path 2 prim 0x156 TEX0 0x264020000 ALPHA 0x44 TEST 0x30000 FRAME 0x80000");
  Vsync(1);
  const char* why = "x";
  EXPECT_EQ(qvnfx::PostState(0, &why), 1);
  EXPECT_STREQ(why, "");
  EXPECT_NE(qvnfx::PreVram(0), nullptr);
  EXPECT_EQ(qvnfx::PostCount(0), 1u);
}

TEST_F(Post, WhatStartsAPhase) {
  struct Case {
    const char* what;
    uint64_t prim, tex0, alpha;
    int32_t height;
    bool starts;
  } cases[] = {
      {"textured 512 x 224", 0x116, kFrameTex, 0x44, 224, true},
      {"textured 512 x 223", 0x116, kFrameTex, 0x44, 223, false},
      {"blended 512 x 404", 0x46, 0, 0x44, 404, true},
      {"blended 512 x 403", 0x46, 0, 0x44, 403, false},
      {"blend keeps the frame", 0x46, 0, 0x40, 448, false},
      {"blend with FIX", 0x46, 0, 0x64 | 0x40ull << 32, 448, true},
      {"blend with FIX 0", 0x46, 0, 0x64, 448, false},
      {"untextured, unblended", 0x06, 0, 0x44, 448, false},
  };
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    Open();
    Stream s;
    s.AD({{TEX0_1, c.tex0}, {ALPHA_1, c.alpha}});
    Sprite(s, c.prim, 0, 0, 8192, c.height * 16, 0x80808080, 8, 8, 8200, c.height * 16);
    Send(2, s);
    EXPECT_EQ(qvnfx::Count().post_frames, c.starts ? 1u : 0u) << c.what;
  }
  // Without a native batch into the frame in this frame nothing starts.
  qvnfx::ResetForTest();
  Open();
  Vsync(1);
  FrameRead();
  EXPECT_EQ(qvnfx::Count().post_frames, 0u);
}

// Whether the replay's picture stands in for a read of the frame goes by the frame's mode
// and the mode it is read in; a record keeps the frame's format, SCANMSK and, for a read in
// 24 or 16 bits, TEXA's alphas.
TEST_F(Post, FrameModesReadModesAndScanMask) {
  constexpr uint64_t kTexa = 0x12 | 1ull << 15 | 0x34ull << 32;  // TA0, AEM, TA1
  constexpr uint32_t kPacked = 0x348012;
  struct Case {
    const char* what;
    uint32_t fpsm, tpsm, scanmsk;
    bool frame;  // read from the picture (else the record reads a render target first)
    uint32_t flags, texa;
    bool tcc = false;
  } cases[] = {
      {"CT32 read in 32 bits", 0x00, 0x00, 0, true, 4, 0},
      {"CT32 read in 24 bits", 0x00, 0x01, 0, true, 4, kPacked},
      {"CT24 read in 32 bits without TCC, SCANMSK 2", 0x01, 0x00, 2, true, 4 | 32 | 2 << 6, 0},
      {"CT24 read in 32 bits with TCC", 0x01, 0x00, 0, true, 4 | 32, 0, true},
      {"CT24 read in 24 bits, SCANMSK 1 (none)", 0x01, 0x01, 1, true, 4 | 32, kPacked},
      {"CT16 read in its mode, SCANMSK 3", 0x02, 0x02, 3, true, 4 | 8 | 3 << 6, kPacked},
      {"CT16S read in its mode", 0x0A, 0x0A, 0, true, 4 | 8, kPacked},
      {"CT16 read in 32 bits", 0x02, 0x00, 0, false, 0, 0},
      {"CT16 read as CT16S", 0x02, 0x0A, 0, false, 0, 0},
      {"CT32 read in 16 bits", 0x00, 0x02, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvnfx::ResetForTest();
    Open();
    Stream s;
    const uint64_t tex0 = kFrameTex | uint64_t(c.tcc) << 34 | uint64_t(c.tpsm) << 20;
    s.AD({{FRAME_1, Frame(0, 8, c.fpsm)}, {TEXA, kTexa}, {0x22, c.scanmsk}, {TEX0_1, tex0}});
    Sprite(s, 0x156, 0, 0, 8192, 448 * 16, 0x80808080, 8, 8, 8200, 448 * 16 + 8);
    Send(2, s);
    const qvnfx::PostFrame& r = Rec();
    ASSERT_TRUE(r.active);
    if (!c.frame) {
      EXPECT_TRUE(r.bad);
      EXPECT_EQ(r.reason, "render target read first time (snapshotted from now on)");
      continue;
    }
    ASSERT_EQ(r.prims.size(), 1u);
    EXPECT_EQ(r.prims[0].source, 2u);
    EXPECT_EQ(r.prims[0].flags, c.flags);
    EXPECT_EQ(r.prims[0].texa, c.texa);
  }
}

TEST_F(Post, TheDrawAfter32768IsOneTooMany) {
  Open();
  FrameRead();
  Stream s;
  for (int half = 0; half < 2; ++half) {  // NLOOP holds at most 32767
    s.Tag(16384, qvngif::kPacked, 2, 0x55, true, false, 0x06);
    for (uint32_t i = 0; i < 16384; ++i) {
      s.Q(0, 0);
      s.Q(16 | 16ull << 32, 0);
    }
  }
  Send(2, s);
  Vsync(1);
  const char* why = nullptr;
  EXPECT_EQ(qvnfx::PostState(0, &why), 2);
  EXPECT_STREQ(why, "more than 32768 post draws");
  EXPECT_EQ(qvnfx::PostCount(0), 32768u);
  EXPECT_EQ(qvnfx::Count().bad, 1u);
  EXPECT_EQ(qvnfx::PreVram(0), nullptr);
}

TEST_F(Post, PointsAndLinesBecomeSpritesAndTriangles) {
  Open();
  FrameRead();
  Stream s;
  s.AD({{PRIM, 0x01}, {XYZ2, Xy(0, 0)}, {XYZ2, Xy(1600, 160)}, {PRIM, 0x00}, {XYZ2, Xy(160, 320)}});
  Send(2, s);
  const qvnfx::PostFrame& r = Rec();
  ASSERT_EQ(r.prims.size(), 4u);
  const float want[2][3][2] = {{{0, -0.5f}, {0, 0.5f}, {100, 9.5f}}, {{100, 9.5f}, {0, 0.5f}, {100, 10.5f}}};
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(r.prims[1 + t].kind, 3u);
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(r.prims[1 + t].v[v].x, want[t][v][0]) << t << v;
      EXPECT_EQ(r.prims[1 + t].v[v].y, want[t][v][1]) << t << v;
    }
  }
  const qvnfx::GpuPrim& pt = r.prims[3];
  EXPECT_EQ(pt.kind, 6u);
  EXPECT_EQ(pt.v[0].x, 9.5f);
  EXPECT_EQ(pt.v[1].y, 20.5f);
  EXPECT_EQ(pt.v[2].x, 0.0f);
}

TEST_F(Post, TransfersIntoTheFrame) {
  struct Case {
    uint32_t dir;
    bool bad;
  } cases[] = {{0, true}, {1, false}, {2, true}, {3, false}};
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    Open();
    FrameRead();
    Stream s;
    s.AD({{BITBLTBUF, 0x20ull | 0x40ull << 32 | 8ull << 48}, {TRXPOS, 0}, {TRXREG, 8 | 8ull << 32}, {TRXDIR, c.dir}});
    Send(2, s);
    Vsync(1);
    const char* why = nullptr;
    EXPECT_EQ(qvnfx::PostState(0, &why), c.bad ? 2 : 1) << "TRXDIR " << c.dir;
    if (c.bad) {
      EXPECT_STREQ(why, "transfer into the frame");
    }
  }
}

TEST_F(Post, ALaterNativeBatchCancelsThePhaseAndKeepsItsDepthPages) {
  Open(0, 0x100);
  FrameRead();
  ASSERT_TRUE(Rec().active);
  qvnfx::NativeFbp(0, 0x120);
  EXPECT_EQ(qvnfx::Count().cancelled, 1u);
  EXPECT_FALSE(Rec().active);
  for (uint32_t z : {0x140u, 0x100u, 0x160u, 0x180u}) qvnfx::NativeFbp(0, z);
  EXPECT_EQ(Rec().nz, 4u);
  EXPECT_EQ(Rec().zpages[0], 0x100u);
  EXPECT_EQ(Rec().zpages[1], 0x120u);
  EXPECT_EQ(Rec().zpages[3], 0x160u);  // the fifth is ignored
  EXPECT_EQ(qvnfx::Count().cancelled, 1u);
  // A later trigger in the frame starts it again.
  FrameRead();
  EXPECT_TRUE(Rec().active);
}

TEST_F(Post, SnapshotCopiesTheFrameWrappingAtTheTopOfMemory) {
  uint8_t* m = static_cast<uint8_t*>(main_.map_vram_write(0, 0x400000));
  for (uint32_t p = 0; p < 512; ++p) std::memset(m + p * 8192, int(p % 251 + 1), 8192);
  main_.end_vram_write(0, 0x400000);
  Open(500, 200);
  Stream s;
  s.AD({{FRAME_1, Frame(500, 8)}});
  Sprite(s, 0x46, 0, 0, 8192, 7168, 0x80808080);
  Send(2, s);
  ASSERT_TRUE(Rec(500).active);
  Vsync(1);
  const uint8_t* snap = qvnfx::PreVram(500);
  ASSERT_NE(snap, nullptr);
  for (uint32_t p = 0; p < 512; ++p) {
    const bool copied = p >= 500 || p <= 115 || (p >= 200 && p < 328);
    if (copied) {
      ASSERT_EQ(snap[p * 8192 + 100], uint8_t(p % 251 + 1)) << "page " << p;
    } else {
      ASSERT_EQ(snap[p * 8192 + 100], 0) << "page " << p;
    }
  }
}

TEST_F(Post, ALocalCopyDuringThePhaseLandsInTheSnapshot) {
  Open();
  FrameRead();
  // Rows drawn at page 0x180, then copied to page 0x1C0 while the phase is on.
  Stream s;
  s.AD({{FRAME_1, Frame(0x180, 1)}});
  Sprite(s, 0x06, 0, 0, 1024, 512, 0x80112233);
  s.AD({{FRAME_1, Frame(0)}});
  s.AD({{BITBLTBUF, (0x180ull * 32) | 1ull << 16 | (0x1C0ull * 32) << 32 | 1ull << 48},
        {TRXPOS, 0},
        {TRXREG, 64 | 32ull << 32},
        {TRXDIR, 2}});
  Send(2, s);
  Vsync(1);
  const uint8_t* snap = qvnfx::PreVram(0);
  ASSERT_NE(snap, nullptr);
  const uint8_t* now = Vram(main_);
  EXPECT_EQ(std::memcmp(snap + 0x1C0 * 8192, now + 0x1C0 * 8192, 8192), 0);
  uint32_t px;
  std::memcpy(&px, snap + 0x1C0 * 8192, 4);
  EXPECT_EQ(px, 0x80112233u);
}

TEST_F(Post, ARenderTargetReadFirstTimeHealsInTheNextFrame) {
  // Frame 1: the GS draws a render target at page 0x1C0, then the phase's draw reads it.
  auto frame = [&](uint32_t v) {
    Stream rt;
    rt.AD({{FRAME_1, Frame(0x1C0, 1)}});
    Sprite(rt, 0x06, 0, 0, 1024, 512, 0x80445566);
    Send(2, rt);
    Open();
    FrameRead();
    Stream s;
    s.AD({{TEX0_1, Tex0(0x1C0 * 32, 1, 0, 6, 5)}});
    Sprite(s, 0x116, 0, 0, 1024, 512, 0x80808080, 0, 0, 1024, 512);
    Send(2, s);
    Vsync(v);
  };
  frame(1);
  const char* why = nullptr;
  EXPECT_EQ(qvnfx::PostState(0, &why), 2);
  EXPECT_STREQ(why, "render target read first time (snapshotted from now on)");
  frame(2);
  EXPECT_EQ(qvnfx::PostState(0, &why), 1);
  const qvnfx::PostFrame& r = Rec();
  ASSERT_EQ(r.prims.size(), 2u);
  EXPECT_EQ(r.prims[1].source, 1u);
  ASSERT_NE(r.texs[1], nullptr);
  EXPECT_TRUE(r.texs[1]->from_snapshot);
  EXPECT_EQ(r.texs[1]->w, 64u);
  uint32_t px;
  std::memcpy(&px, qvnfx::PreVram(0) + 0x1C0 * 8192, 4);
  EXPECT_EQ(px, 0x80445566u) << "the render target is part of the snapshot";
  EXPECT_TRUE(qvnfx::GsRenderedTexture(Tex0(0x1C0 * 32, 1, 0, 6, 5)));
  EXPECT_FALSE(qvnfx::GsRenderedTexture(Tex0(0x120 * 32, 1, 0, 6, 5)));
}

// The GS paints a 64 x 64 target at page 500, then the game uploads a small block packed
// close to it: the target still counts as drawn by the GS (its texels are not the mirror's)
// unless the upload wrote into it.
TEST_F(Post, AnUploadNextToATargetTheGsDrewLeavesItDrawnByTheGs) {
  struct Case {
    const char* what;
    uint32_t bp, bw, w, h;
    bool rendered;
  };
  const Case cases[] = {
      {"palette one page before", 499 * 32, 1, 16, 16, true},
      {"palette two pages before", 498 * 32, 1, 16, 16, true},
      {"palette three pages before", 497 * 32, 1, 16, 16, true},
      {"64 x 64 texture two pages before", 498 * 32, 1, 64, 64, true},
      {"64 x 64 texture four pages before", 496 * 32, 1, 64, 64, true},
      {"one-row strip of pages 492 to 499", 492 * 32, 8, 512, 32, true},
      {"one-row strip of pages 484 to 491", 484 * 32, 8, 512, 32, true},
      {"palette after", 502 * 32, 1, 16, 16, true},
      {"palette into the target", 500 * 32 + 8, 1, 16, 16, false},
  };
  const uint64_t target = Tex0(500 * 32, 1, 0, 6, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream rt;
    Context(rt, 500, 1);
    Sprite(rt, 0x06, 0, 0, 1024, 1024, 0x805AA028);
    Send(2, rt);
    ASSERT_TRUE(qvnfx::GsRenderedTexture(target));
    Stream up;
    up.StartUpload(0, c.bp, c.bw, 0, 0, c.w, c.h);
    up.Image(gsmem_test::PackPixels(0, std::vector<uint32_t>(size_t{c.w} * c.h, 0x80000000u)));
    Send(2, up);
    EXPECT_EQ(qvnfx::GsRenderedTexture(target), c.rendered);
  }
}

// A palette uploaded during the phase makes the palette new, not the render target's
// pages: the paletted view of the target is still decoded from the snapshot, with the
// palette each draw loaded.
TEST_F(Post, APaletteLoadedInThePhaseKeepsTheTargetFromTheSnapshot) {
  const uint64_t t8 = Tex0(0x1C0 * 32, 1, 0x13, 6, 6) | uint64_t(0x90 * 32) << 37 | uint64_t(1) << 61;  // CLD 1
  auto palette = [](Stream& s, uint32_t base) {
    std::vector<uint32_t> pal(256);
    for (uint32_t i = 0; i < 256; ++i) pal[i] = 0x80000000u | (base + i);
    s.StartUpload(0, 0x90 * 32, 1, 0, 0, 16, 16);
    s.Image(gsmem_test::PackPixels(0, pal));
  };
  auto frame = [&](uint32_t v) {
    Stream rt;
    palette(rt, 0x100);
    rt.AD({{FRAME_1, Frame(0x1C0, 1)}});
    Sprite(rt, 0x06, 0, 0, 1024, 1024, 0x80445566);
    Send(2, rt);
    Open();
    FrameRead();
    Stream s;
    s.AD({{TEX0_1, t8}});
    Sprite(s, 0x116, 0, 0, 1024, 1024, 0x80808080, 0, 0, 1024, 1024);
    palette(s, 0x200);
    s.AD({{TEX0_1, t8}});
    Sprite(s, 0x116, 0, 0, 1024, 1024, 0x80808080, 0, 0, 1024, 1024);
    Send(2, s);
    Vsync(v);
  };
  frame(1);  // the target's first read
  frame(2);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  const qvnfx::PostFrame& r = Rec();
  ASSERT_EQ(r.prims.size(), 3u);
  for (size_t i : {size_t{1}, size_t{2}}) {
    ASSERT_NE(r.texs[i], nullptr) << i;
    EXPECT_TRUE(r.texs[i]->from_snapshot) << i;
    ASSERT_EQ(r.texs[i]->clut.size(), 512u) << i;
  }
  EXPECT_NE(r.texs[1], r.texs[2]);
  EXPECT_EQ(r.texs[1]->clut[0], 0x100u);  // entry 0's low half, as each draw loaded it
  EXPECT_EQ(r.texs[2]->clut[0], 0x200u);
}

TEST_F(Post, SnapshotTexturesCountTowardsTheDecodeBudget) {
  auto frame = [&](uint32_t v, int textures) {
    Stream rt;
    rt.AD({{FRAME_1, Frame(0x1C0, 1)}});
    Sprite(rt, 0x06, 0, 0, 16, 16, 0x80445566);
    Send(2, rt);
    Open();
    FrameRead();
    Stream s;
    for (int i = 0; i < textures; ++i) {
      // 1024 x 1024 at page 0x1C0, a new TEXA each: a new texture object each.
      s.AD({{TEX0_1, Tex0(0x1C0 * 32, 16, 0, 10, 10)}, {TEXA, uint64_t(i)}});
      Sprite(s, 0x116, 0, 0, 160, 160, 0x80808080, 0, 0, 160, 160);
    }
    Send(2, s);
    Vsync(v);
  };
  frame(1, 1);  // the target's first read
  frame(2, 24);
  EXPECT_EQ(qvnfx::PostState(0, nullptr), 1);
  EXPECT_EQ(Rec().textures.size(), 24u);
  frame(3, 25);
  const char* why = nullptr;
  EXPECT_EQ(qvnfx::PostState(0, &why), 2);
  EXPECT_STREQ(why, "too many texture decodes");
  EXPECT_EQ(Rec().textures.size(), 24u);
}

TEST_F(Post, AtMostSixteenFrameBuffersHoldRecords) {
  for (uint32_t v = 1; v <= 20; ++v) {
    Open(v * 8);  // one new frame buffer per frame
    FrameRead();
    Vsync(v);
  }
  size_t held = 0;
  for (uint32_t f = 0; f < 512; ++f) held += qvnfx::PostOf(f) != nullptr;
  EXPECT_EQ(held, 16u);
  EXPECT_EQ(qvnfx::PostOf(8), nullptr) << "the oldest went first";
  EXPECT_NE(qvnfx::PostOf(160), nullptr);
  EXPECT_LE(qvnfx::g_snap.size(), 17u);
  // Sixteen of the current frame are never dropped: the seventeenth gets no record.
  testing::internal::CaptureStderr();
  for (uint32_t f = 300; f < 317; ++f) qvnfx::NativeFbp(f, 0x100);
  const std::string log = testing::internal::GetCapturedStderr();
  for (uint32_t f = 300; f < 316; ++f) EXPECT_NE(qvnfx::PostOf(f), nullptr) << f;
  EXPECT_EQ(qvnfx::PostOf(316), nullptr);
  EXPECT_NE(log.find("[fx] frame 21: more than 16 frame buffers drawn natively; frame buffer 0x13c gets no post record"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace fx_test
