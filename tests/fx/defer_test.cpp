// Overlay deferral with the ownership stream drawn by a second software GS: deferred draws
// reach the main GS but not the ownership GS and land in the overlay record; refused ones
// are vetoed; boxes merge.
#include "fx_test.h"

namespace fx_test {
namespace {

class Defer : public FxTest {
 protected:
  void SetUp() override {
    FxTest::SetUp();
    Own();
  }
  // A native batch covering 64 x 64 pixels of frame buffer 0, then its context on path 2.
  void Open(uint32_t fbmsk = 0) {
    Stream ctx;
    Context(ctx, 0);
    Send(2, ctx);
    Stream nat;
    NativeStrip(nat, 0x04, {{0, 0}, {1024, 0}, {0, 1024}, {1024, 1024}});
    Native(0, nat);
    if (fbmsk) {
      Stream s;
      s.AD({{FRAME_1, Frame(0, 8, 0, fbmsk)}});
      Send(2, s);
    }
  }
  void Cleared();
  size_t Boxes() { return qvnfx::g_ov_box.count(0) ? qvnfx::g_ov_box[0].size() : 0; }
  size_t Vetoes() { return qvnfx::g_ov_veto.count(0) ? qvnfx::g_ov_veto[0].boxes.size() : 0; }
  size_t Deferred() {
    const qvnfx::PostFrame* ov = qvnfx::OverlayOf(0);
    return ov ? ov->prims.size() : 0;
  }
};

TEST_F(Defer, ABlendedSpriteOverTheBatchStaysOutOfTheOwnershipGs) {
  Open();
  EXPECT_EQ(Pixel(own_, 0, 40, 40) & 0xFFFFFF, 0x5AE612u) << "native pixels hold the marker";
  Stream s;
  Sprite(s, 0x46, 128, 128, 384, 384, 0x80FF0000);  // 8..24 px
  Send(2, s);
  EXPECT_EQ(Deferred(), 1u);
  EXPECT_TRUE(qvnfx::Overlay(0));
  EXPECT_EQ(qvnfx::Count().deferred, 1u);
  EXPECT_EQ(Pixel(own_, 0, 10, 10) & 0xFFFFFF, 0x5AE612u);
  EXPECT_NE(Pixel(main_, 0, 10, 10), Pixel(main_, 0, 40, 40)) << "the main GS drew it";
  ASSERT_EQ(Boxes(), 1u);
  EXPECT_EQ(qvnfx::g_ov_box[0][0].x0, 8.0f);
  EXPECT_EQ(qvnfx::g_ov_box[0][0].y1, 24.0f);
  // The overlay record belongs to its post record's frame.
  Vsync(1);
  EXPECT_TRUE(qvnfx::Overlay(0));
  Open();
  EXPECT_FALSE(qvnfx::Overlay(0));
}

// Every vblank closes the frame, even when the game's count repeats or runs back: a frame
// reopened would gather every later frame's deferred draws and replay them all each vblank.
TEST_F(Defer, EveryVblankClosesTheFrameWhateverItsCount) {
  for (uint32_t v : {7u, 7u, 7u, 3u, 8u}) {
    Open();
    Stream s;
    Sprite(s, 0x46, 128, 128, 384, 384, 0x80FF0000);
    Send(2, s);
    EXPECT_EQ(Deferred(), 1u) << "before vblank " << v;
    EXPECT_EQ(Boxes(), 1u) << "before vblank " << v;
    Vsync(v);
  }
  EXPECT_EQ(qvnfx::Count().deferred, 5u);
}

TEST_F(Defer, RefusalsAreVetoedAndCounted) {
  struct Case {
    const char* what;
    uint32_t fbmsk;
    int counter;  // -1: not counted
  } cases[] = {
      {"through REGLIST", 0, 0},
      {"blended line", 0, 1},
      {"FBMSK 0x0000FF00", 0xFF00, -1},
      {"destination alpha test", 0, -1},
  };
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    Open(c.fbmsk);
    Stream s;
    if (i == 0) {
      s.AD({{PRIM, 0x46}});
      s.Tag(1, qvngif::kReglist, 2, 0x55, false, false);
      s.Q(Xy(0, 0), Xy(160, 160));
    } else if (i == 1) {
      s.AD({{PRIM, 0x41}, {XYZ2, Xy(0, 0)}, {XYZ2, Xy(160, 160)}});
    } else if (i == 2) {
      Sprite(s, 0x46, 0, 0, 160, 160, 0x80FF0000);
    } else {
      s.AD({{TEST_1, 1ull << 14 | 1ull << 16 | 1ull << 17}});
      Sprite(s, 0x46, 0, 0, 160, 160, 0x80FF0000);
    }
    Send(2, s);
    EXPECT_EQ(Deferred(), 0u) << c.what;
    EXPECT_EQ(Vetoes(), 1u) << c.what;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(qvnfx::Count().refused[k], k == c.counter ? 1u : 0u) << c.what << " counter " << k;
  }
}

// A blended sprite sampling a target the GS drew at page 500 is refused ("texture") and
// vetoed, also when the game uploaded a small block next to the target after drawing it.
TEST_F(Defer, ASpriteSamplingATargetTheGsDrewIsRefusedAfterAnUploadNextToIt) {
  struct Case {
    const char* what;
    uint32_t bp, bw, w, h;
  };
  const Case cases[] = {
      {"no upload", 0, 0, 0, 0},
      {"palette one page before", 499 * 32, 1, 16, 16},
      {"64 x 64 texture two pages before", 498 * 32, 1, 64, 64},
      {"one-row strip of pages 492 to 499", 492 * 32, 8, 512, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    Stream rt;
    Context(rt, 500, 1);
    Sprite(rt, 0x06, 0, 0, 1024, 1024, 0x805AA028);
    Send(2, rt);
    Open();
    if (c.w) {
      Stream up;
      up.StartUpload(0, c.bp, c.bw, 0, 0, c.w, c.h);
      up.Image(gsmem_test::PackPixels(0, std::vector<uint32_t>(size_t{c.w} * c.h, 0x80000000u)));
      Send(2, up);
    }
    Stream s;
    s.AD({{TEX0_1, Tex0(500 * 32, 1, 0, 6, 6)}});
    Sprite(s, 0x56, 0, 0, 160, 160, 0x80808080, 0, 0, 1024, 1024);
    Send(2, s);
    EXPECT_EQ(Deferred(), 0u);
    EXPECT_EQ(Vetoes(), 1u);
    EXPECT_EQ(qvnfx::Count().refused[2], 1u);
  }
}

TEST_F(Defer, AlphaOnlyTrianglesOnlyWithTheEdgePass) {
  for (const char* edge : {"1", "0"}) {
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    qvncfg::Set("renderer.native_edge_fx", edge);
    Open(0x00FFFFFF);
    Stream s;
    s.AD({{PRIM, 0x03}, {XYZ2, Xy(0, 0)}, {XYZ2, Xy(160, 0)}, {XYZ2, Xy(0, 160)}});
    Send(2, s);
    EXPECT_EQ(Deferred(), edge[0] == '1' ? 1u : 0u) << "edge " << edge;
    EXPECT_EQ(Vetoes(), 0u);
  }
}

TEST_F(Defer, NearBoxesMerge) {
  Open();
  Stream s;
  for (int i = 0; i < 10; ++i) Sprite(s, 0x46, i * 80, 0, i * 80 + 64, 64, 0x80FF0000);  // 4 px wide, 1 px apart
  Send(2, s);
  EXPECT_EQ(Deferred(), 10u);
  EXPECT_EQ(Boxes(), 1u);
  Stream t;
  Sprite(t, 0x46, 0, 1600, 64, 1664, 0x80FF0000);
  Sprite(t, 0x46, 112, 1600, 176, 1664, 0x80FF0000);  // 3 px after the first
  Send(2, t);
  EXPECT_EQ(Boxes(), 3u);
}

TEST_F(Defer, OffDefersAndVetoesNothing) {
  qvncfg::Set("debug.fx_defer", "0");
  Open();
  Stream s;
  Sprite(s, 0x46, 0, 0, 160, 160, 0x80FF0000);
  s.AD({{PRIM, 0x41}, {XYZ2, Xy(0, 0)}, {XYZ2, Xy(160, 160)}});
  Send(2, s);
  EXPECT_EQ(Deferred(), 0u);
  EXPECT_EQ(Vetoes(), 0u);
  EXPECT_EQ(Pixel(own_, 0, 5, 5) & 0xFFFFFF, 0xFF0000u) << "the ownership GS drew it";
}

TEST_F(Defer, ADrawTheRecordRefusesIsVetoedAndLogged) {
  Open();
  // 1024 x 1024 textures, a new TEXA each: the 25th decode goes past the frame's budget.
  Stream s;
  s.AD({{ZBUF_1, Zbuf(0x40)}});
  for (int i = 0; i < 25; ++i) {
    s.AD({{TEX0_1, Tex0(0x100 * 32, 16, 0, 10, 10)}, {TEXA, uint64_t(i)}});
    Sprite(s, 0x56, 0, 0, 160, 160, 0x80FF0000);
  }
  testing::internal::CaptureStderr();
  Send(2, s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[fx] defer: not recorded (too many texture decodes)\n");
  EXPECT_EQ(Deferred(), 24u);
  EXPECT_EQ(qvnfx::Count().refused[3], 1u);
  EXPECT_EQ(Vetoes(), 1u);
  EXPECT_FALSE(qvnfx::g_ov[0].bad);
  EXPECT_EQ(qvnfx::g_ov[0].texs.size(), 24u);
  EXPECT_EQ(qvnfx::Count().bad, 0u) << "an overlay refusal is no post record gone bad";
}

// The frame read back over the whole screen, blended half-way with FIX 0x40: it cannot be
// deferred (it reads the frame) and starts the post phase.
void BlendedFrameRead(Stream& s) {
  s.AD({{TEX0_1, Tex0(0, 8, 0, 9, 9)}, {ALPHA_1, 0 | 1u << 2 | 2u << 4 | 1u << 6 | uint64_t(0x40) << 32}});
  Sprite(s, 0x156, 0, 0, 512 * 16, 448 * 16, 0x80808080, 0, 0, 512 * 16, 448 * 16);
}

// The GS clears frame buffer 0 (so the frame counts as GS-rendered), then Open().
void Defer::Cleared() {
  Stream c;
  Context(c, 0);
  Sprite(c, 0x06, 0, 0, 512 * 16, 448 * 16, 0x80000000);
  Send(2, c);
  Open();
}

// The GS colours and depths of frame buffer 0 as the composite starts from them: the
// pre-effect snapshot's, then the overlay colours put in.
std::vector<uint32_t> Composed(uint32_t depth_fill) {
  const uint8_t* pre = qvnfx::PreVram(0);
  EXPECT_NE(pre, nullptr);
  std::vector<uint32_t> io(2 * 512 * 448, depth_fill);
  for (uint32_t y = 0; pre && y < 448; ++y)
    for (uint32_t x = 0; x < 512; ++x) io[y * 512 + x] = qvnfx::GsPixel(pre, 0, 8, 0, x, y);
  qvnfx::OverlayColour({0, 8, 0, 0x100, 0, 512, 448}, io);
  return io;
}

// An overlay, then the draw that starts the post phase: that draw is no refused overlay, so
// nothing is vetoed, and under the overlay the composite starts from the ownership GS's
// colour (the overlay replayed over it shows once).
TEST_F(Defer, TheDrawStartingThePhaseVetoesNothing) {
  Cleared();
  Stream s;
  Sprite(s, 0x46, 100 * 16, 100 * 16, 200 * 16, 200 * 16, 0x80FF0000);
  BlendedFrameRead(s);
  Send(2, s);
  EXPECT_EQ(Deferred(), 1u);
  ASSERT_NE(qvnfx::PostOf(0), nullptr);
  EXPECT_TRUE(qvnfx::PostOf(0)->active);
  EXPECT_EQ(Vetoes(), 0u);
  EXPECT_EQ(qvnfx::Count().refused[2], 0u);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  const std::vector<uint32_t> io = Composed(0);
  EXPECT_EQ(qvnfx::GsPixel(qvnfx::PreVram(0), 0, 8, 0, 150, 150) & 0xFFFFFF, 0xFF0000u) << "the GS drew the overlay";
  EXPECT_EQ(io[150 * 512 + 150] & 0xFFFFFF, 0u) << "the ownership GS's colour under it";
  // A refused draw that starts no phase is still vetoed.
  Open();
  Stream t;
  t.AD({{TEX0_1, Tex0(0, 8, 0, 9, 9)}});
  Sprite(t, 0x156, 0, 0, 160, 160, 0x80808080, 0, 0, 160, 160);
  Send(2, t);
  EXPECT_EQ(Vetoes(), 1u);
}

// Under an overlay the composite takes the ownership GS's depth: an opaque GS draw there
// wrote 0x1234, and the post-phase snapshot holds it.
TEST_F(Defer, OverlayDepthsComeFromTheOwnershipSnapshot) {
  Cleared();
  Stream s;
  s.AD({{ZBUF_1, Zbuf(0x100, 0, false)},
        {PRIM, 0x06},
        {RGBAQ, Rgba(0x80202020)},
        {XYZ2, Xy(100 * 16, 100 * 16, 0x1234)},
        {XYZ2, Xy(200 * 16, 200 * 16, 0x1234)},
        {ZBUF_1, Zbuf(0x100)}});
  Sprite(s, 0x46, 100 * 16, 100 * 16, 200 * 16, 200 * 16, 0x80FF0000);
  BlendedFrameRead(s);
  Send(2, s);
  ASSERT_EQ(Deferred(), 1u);
  Vsync(1);
  ASSERT_EQ(qvnfx::PostState(0, nullptr), 1);
  const std::vector<uint32_t> io = Composed(0xDEAD);
  EXPECT_EQ(io[512 * 448 + 150 * 512 + 150], 0x1234u);
  EXPECT_EQ(io[150 * 512 + 150] & 0xFFFFFF, 0x202020u);
  EXPECT_EQ(io[512 * 448 + 300 * 512 + 300], 0xDEADu) << "outside the overlay boxes nothing changes";
}

// The GS's draws over the frame after its first native batch are boxed where the ownership
// GS's picture is not what the frame held before the overlays: draws after the first
// deferred draw until the post phase starts, frame reads, and a post phase's draws (kept
// apart, as its snapshot leaves them out, until a later phase's snapshot takes them in);
// native batches after the first deferred draw are drawn in the second marker.
TEST_F(Defer, DrawsOverTheOverlaysAreBoxed) {
  enum Step { kOverlay, kOpaque, kNative, kTrigger, kNoColour, kFrameCopy };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t later, reads, phase;
    uint32_t marker;  // the ownership GS at (40, 40), inside the native batch
  };
  const Case cases[] = {
      {"an opaque sprite without a deferred draw before it", {kOpaque}, 0, 0, 0, 0x5AE612},
      {"an opaque sprite after a deferred one", {kOverlay, kOpaque}, 1, 0, 0, 0x5AE612},
      {"a native batch after a deferred sprite", {kOverlay, kNative}, 0, 0, 0, 0xE6125A},
      {"a native batch without one", {kNative}, 0, 0, 0, 0x5AE612},
      {"the phase's trigger and a sprite after it", {kOverlay, kTrigger, kOpaque}, 0, 0, 1, 0x5AE612},
      {"a sprite writing no colour", {kOverlay, kNoColour}, 0, 0, 0, 0x5AE612},
      {"a copy of the frame", {kFrameCopy}, 0, 1, 0, 0x5AE612},
      {"a phase cancelled, then another", {kTrigger, kOpaque, kNative, kTrigger}, 0, 1, 1, 0x5AE612},
  };
  for (const Case& c : cases) {
    qvnfx::ResetForTest();
    qvnfx::OwnAttachForTest(&own_);
    Cleared();
    for (Step st : c.steps) {
      Stream s;
      switch (st) {
        case kOverlay: Sprite(s, 0x46, 100 * 16, 100 * 16, 200 * 16, 200 * 16, 0x80FF0000); break;
        case kOpaque: Sprite(s, 0x06, 150 * 16, 150 * 16, 250 * 16, 250 * 16, 0x80202020); break;
        case kTrigger: BlendedFrameRead(s); break;
        case kNoColour:
          s.AD({{FRAME_1, Frame(0, 8, 0, 0xFFFFFFFF)}});
          Sprite(s, 0x06, 150 * 16, 150 * 16, 250 * 16, 250 * 16, 0x80202020);
          s.AD({{FRAME_1, Frame(0)}});
          break;
        case kFrameCopy:
          s.AD({{TEX0_1, Tex0(0, 8, 0, 9, 9)}});
          Sprite(s, 0x116, 300 * 16, 0, 332 * 16, 512, 0x80808080, 0, 0, 512, 512);
          break;
        case kNative: NativeStrip(s, 0x04, {{0, 0}, {1024, 0}, {0, 1024}, {1024, 1024}}); break;
      }
      if (st == kNative) {
        Native(0, s);
        Stream ctx;
        Context(ctx, 0);
        Send(2, ctx);
      } else {
        Send(2, s);
      }
    }
    const qvnfx::Drawn* d = qvnfx::g_ov_drawn.count(0) ? &qvnfx::g_ov_drawn[0] : nullptr;
    EXPECT_EQ(d ? d->later.size() : 0u, c.later) << c.what;
    EXPECT_EQ(d ? d->reads.size() : 0u, c.reads) << c.what;
    EXPECT_EQ(d ? d->phase.size() : 0u, c.phase) << c.what;
    if (c.later) {
      EXPECT_EQ(d->later[0].x0, 150.0f) << c.what;
    }
    EXPECT_EQ(Pixel(own_, 0, 40, 40) & 0xFFFFFF, c.marker) << c.what;
  }
}

}  // namespace
}  // namespace fx_test
