// The per-vblank composite in one process, on a real (CPU) Vulkan device with the
// software GS: when a composite is made, reused, dropped or held through a fade, its size
// with the widescreen margins, a new scale, and the pick read-back it carries (its debug
// line is on: the test runs with QVN_MOUSE_LOG set).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "native/intake.h"
#include "native/live.h"
#include "native/native.h"
#include "native/pick.h"
#include "native/store.h"
#include "offscreen.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"
#include "ui/pointer.h"

namespace {

using qvnpeer::GifPacket;
using P = qvngs::PrivRegisterState;

class Live : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qvntest::OpenOffscreen(vk, true)); }
  void SetUp() override {
    ASSERT_NE(vk.dev, nullptr);
    errors_ = Vulkan::Context::validation_error_count();
    qvncfg::ResetForTest();
    qvnnative::ControlResetForTest();
    qvnnative::IntakeResetForTest();
    qvnnative::SnapResetForTest();
    qvnnative::PickResetForTest();
    qvnui::PointerResetForTest();
    qvngs::GSOptions opt;
    ASSERT_TRUE(gs_.init(vk.dev, opt));
    qvncfg::Set("renderer.native", "1");
    testing::internal::CaptureStderr();
    const bool on = qvnnative::Init(vk.dev);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(on) << log;
    // Every composite due is made (the device's pace has tests of its own).
    qvnnative::PaceForTest(false);
    // Circuit 1 shows FBP 0, 64 pixels wide.
    gs_.get_priv_register_state()[P::PMODE] = 1;
    gs_.get_priv_register_state()[P::DISPFB1] = 1 << 9;
  }
  void TearDown() override {
    vk.dev->wait_idle();
    qvnnative::PickResetForTest();
    qvnui::PointerResetForTest();
    qvnnative::ControlResetForTest();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "the validation layer reported errors";
  }

  void Gif(GifPacket& g) {
    qvnnative::Gif(2, reinterpret_cast<const uint8_t*>(g.q.data()), g.Bytes(), gs_);
    g.q.clear();
  }
  // Drawing context 1 on frame buffer fbp, w x h, with its depth buffer at 256.
  void Context(uint32_t fbp, uint32_t w, uint32_t h) {
    GifPacket g;
    qvnpeer::ContextZ(g, fbp, (w + 63) / 64, 0, 256, 1, w, h);
    Gif(g);
  }
  // The GS frame at FBP 0 (512 x 448, 32-bit) painted one colour by the GS alone.
  void Paint(uint32_t r, uint32_t g, uint32_t b) {
    GifPacket p;
    p.Context(0, 8, 0, 512, 448);
    p.Rect(0, 0, 512, 448, GifPacket::Rgba(r, g, b));
    Gif(p);
  }
  // A red quad over [x0, x1) x [0, 8) as a native batch of the current context, of the
  // current object.
  void Strip(float x0 = 4, float x1 = 20) {
    std::vector<qvnpeer::NVert> v = {{x0, 0, 100}, {x1, 0, 100}, {x0, 8, 100}, {x1, 8, 100}};
    for (auto& a : v) a.r = 255, a.g = a.b = 0;
    const auto payload = qvnpeer::StripPayload(qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
    qvnnative::Batch(kBatchStrip, 4, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  void Vsync(uint32_t v, bool present = true) { qvnnative::Vsync(v, gs_, present); }
  // After the GS packet g (which paints a 64 x 64 texture): the frame's context on FBP 0
  // (64 x 32), the texture registers (tex0) and a quad over [4, 36) x [4, 28) that the GS
  // draws textured and the game sends as its batch.
  void TexturedQuad(GifPacket& g, uint64_t tex0) {
    qvnpeer::ContextZ(g, 0, 1, 0, 256, 1, 64, 32);
    g.Regs({{qvnpeer::TEX0_1, tex0},
            {qvnpeer::TEX1_1, 0},
            {qvnpeer::CLAMP_1, 0},
            {qvnpeer::TEXA, 0x80ull << 32 | 0x80}});
    std::vector<qvnpeer::NVert> q = {{4, 4, 100}, {36, 4, 100}, {4, 28, 100}, {36, 28, 100}};
    const uint64_t prim = qvnpeer::kTriStrip | 1 << 4;
    g.Tag(4, true, true, prim, 0, 2, 0x51);  // RGBAQ, XYZ2 per vertex
    for (const auto& a : q) {
      g.q.push_back(128 | uint64_t{128} << 32);
      g.q.push_back(128 | uint64_t{128} << 32);
      g.q.push_back(uint64_t(uint32_t(a.x * 16)) | uint64_t(uint32_t(a.y * 16)) << 32);
      g.q.push_back(uint64_t(a.z));
    }
    Gif(g);
    const auto payload = qvnpeer::StripPayload(qvnpeer::IdentityBatch(prim), q);
    qvnnative::Batch(kBatchStrip, 4, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  // The live picture's colour at (20, 20) of the 64 x 32 frame (the picture is at scale 2).
  uint32_t Centre() {
    vk.dev->wait_idle();
    const std::vector<uint32_t> px = qvntest::Readback32(*vk.dev, *Image());
    return px.size() == 128u * 64u ? px[40 * 128 + 40] & 0xFFFFFF : 0u;
  }
  // The live picture's serial (0: none), its 1x size and margin, its image.
  uint64_t Serial() {
    uint32_t w, h, m;
    return qvnnative::LiveImage(&w, &h, &m).serial;
  }
  Vulkan::ImageHandle Image(uint32_t* w = nullptr, uint32_t* h = nullptr, uint32_t* m = nullptr) {
    uint32_t a, b, c;
    qvnnative::Live l = qvnnative::LiveImage(w ? w : &a, h ? h : &b, m ? m : &c);
    return l.image;
  }

  static inline qvntest::Offscreen vk;
  qvngs::GSInterface gs_;
  uint32_t errors_ = 0;
};

TEST_F(Live, ReusedUntilBatchesChangeDroppedAfterFiveVblanks) {
  Context(0, 64, 32);
  Strip();
  Vsync(1);
  const uint64_t first = Serial();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(qvnnative::LiveFrames(), 1u);
  uint32_t w = 0, h = 0, m = 9;
  Vulkan::ImageHandle img = Image(&w, &h, &m);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 32u);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(img->get_width(), 128u) << "scale 2";
  EXPECT_EQ(img->get_layout(), VK_IMAGE_LAYOUT_GENERAL) << "handed over in GENERAL";

  // The same frame buffer and no new batches: the same picture.
  Vsync(2);
  EXPECT_EQ(Serial(), first);
  EXPECT_EQ(qvnnative::LiveFrames(), 1u);

  // New batches: a new picture.
  Strip(10, 30);
  Vsync(3);
  const uint64_t second = Serial();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(qvnnative::LiveFrames(), 2u);

  // Batches 4 native vblanks old are still drawn, 5 not: the GS picture is shown.
  for (uint32_t v = 4; v <= 7; ++v) {
    Vsync(v);
    EXPECT_EQ(Serial(), second) << "vblank " << v;
  }
  Vsync(8);
  EXPECT_EQ(Serial(), 0u);
  EXPECT_FALSE(Image());
  EXPECT_EQ(qvnnative::LiveFrames(), 2u);

  // Another frame buffer displayed, with batches of its own: a new picture of it.
  Context(8, 128, 16);
  Strip();
  gs_.get_priv_register_state()[P::DISPFB1] = 8 | 2 << 9;
  Vsync(9);
  EXPECT_NE(Serial(), 0u);
  EXPECT_NE(Serial(), second);
  Image(&w, &h);
  EXPECT_EQ(w, 128u);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(qvnnative::LiveFrames(), 3u);
}

TEST_F(Live, AWhiteFadeHoldsTheLastGoodCompositeFor179Vblanks) {
  Context(0, 64, 32);
  Strip();
  Vsync(10);
  const uint64_t good = Serial();
  ASSERT_NE(good, 0u);
  // The game fades to white and sends no more batches; once they are too old the held
  // composite stays up to 179 vblanks after the good one.
  Paint(255, 255, 255);
  for (uint32_t v = 11; v <= 189; ++v) {
    Vsync(v);
    ASSERT_EQ(Serial(), good) << "vblank " << v;
  }
  Vsync(190);
  EXPECT_EQ(Serial(), 0u);
  EXPECT_EQ(qvnnative::LiveFrames(), 1u);

  // A new composite, then a fade to black: not held.
  Context(0, 64, 32);
  Strip();
  Vsync(200);
  ASSERT_NE(Serial(), 0u);
  Paint(0, 0, 0);
  for (uint32_t v = 201; v <= 204; ++v) Vsync(v);
  EXPECT_NE(Serial(), 0u);
  Vsync(205);
  EXPECT_EQ(Serial(), 0u);
}

TEST_F(Live, WidescreenAddsMarginsOf86ShowingNativePixelsOrBlack) {
  qvncfg::Set("display.widescreen", "1");
  gs_.get_priv_register_state()[P::DISPFB1] = 8 << 9;
  Context(0, 512, 16);
  Strip(-100, 700);  // across the whole target, margins included
  Vsync(1);
  uint32_t w = 0, h = 0, m = 0;
  Vulkan::ImageHandle img = Image(&w, &h, &m);
  ASSERT_TRUE(img);
  EXPECT_EQ(w, 512u);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(m, 86u);
  ASSERT_EQ(img->get_width(), (512u + 172u) * 2u);
  ASSERT_EQ(img->get_height(), 32u);
  const std::vector<uint32_t> px = qvntest::Readback32(*vk.dev, *img);
  ASSERT_EQ(px.size(), 1368u * 32u);
  // Rows 0-15 (GS rows 0-7): the quad in both margins; below it black.
  EXPECT_EQ(px[4 * 1368 + 10] & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(px[4 * 1368 + 1360] & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(px[20 * 1368 + 10] & 0xFFFFFF, 0u);

  // Without widescreen the same frame is 512 wide.
  qvncfg::Set("display.widescreen", "0");
  Strip(-100, 700);
  Vsync(2);
  img = Image(&w, &h, &m);
  ASSERT_TRUE(img);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(img->get_width(), 1024u);
}

// A vblank whose picture will not be shown makes no composite: it is counted as skipped
// and made on the next vblank that is shown, from the same batches.
TEST_F(Live, AVblankNotShownMakesNoCompositeTillOneIs) {
  Context(0, 64, 32);
  Strip();
  Vsync(1, false);
  Vsync(2, false);
  EXPECT_EQ(qvnnative::LiveFrames(), 0u);
  EXPECT_EQ(qvnnative::CompositesSkipped(), 2u);
  EXPECT_EQ(Serial(), 0u);
  Vsync(3);
  EXPECT_EQ(qvnnative::LiveFrames(), 1u);
  EXPECT_NE(Serial(), 0u);
  EXPECT_EQ(Centre() & 0xFF, 0u) << "the quad over [4, 20) is not at (20, 20)";
  // Nothing new: neither made nor skipped.
  Vsync(4, false);
  EXPECT_EQ(qvnnative::CompositesSkipped(), 2u);
}

// The GS drawing the displayed frame anew by itself (a loading screen after a 3D frame, in
// the same buffer) while the last batches are still recent: a new composite shows it.
TEST_F(Live, AFrameTheGsDrawsAloneMakesANewComposite) {
  Context(0, 64, 32);
  auto paint = [&](uint32_t r, uint32_t g, uint32_t b) {
    GifPacket p;
    p.Context(0, 1, 0, 64, 32);
    p.Rect(0, 0, 64, 32, GifPacket::Rgba(r, g, b));
    Gif(p);
  };
  paint(0, 200, 0);
  Strip();
  Vsync(1);
  const uint64_t first = Serial();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(Centre(), 0x00C800u) << std::hex << Centre();
  Vsync(2);
  EXPECT_EQ(Serial(), first) << "nothing drawn: the same picture";
  paint(0, 0, 200);
  Vsync(3);
  EXPECT_NE(Serial(), first);
  EXPECT_EQ(qvnnative::LiveFrames(), 2u);
  EXPECT_EQ(Centre(), 0xC80000u) << std::hex << Centre() << ": the GS's new frame around the old batch's quad";
}

// A composite its vblank left due (not to be presented then, or the device busy) is made
// after that vblank once the device is ready for it, never waiting for it; one that is not
// due is not made.
TEST_F(Live, ACompositeLeftDueIsMadeAfterItsVblank) {
  Context(0, 64, 32);
  Strip();
  Vsync(1, false);
  EXPECT_TRUE(qvnnative::CompositeDue());
  EXPECT_TRUE(qvnnative::ComposeLate(gs_));
  EXPECT_FALSE(qvnnative::CompositeDue());
  EXPECT_EQ(qvnnative::LiveFrames(), 1u);
  EXPECT_EQ(qvnnative::CompositesSkipped(), 0u) << "made after its vblank: not skipped";
  const uint64_t first = Serial();
  EXPECT_NE(first, 0u);
  Vsync(2);
  EXPECT_FALSE(qvnnative::CompositeDue()) << "nothing new";
  EXPECT_FALSE(qvnnative::ComposeLate(gs_));
  EXPECT_EQ(Serial(), first);

  // At the device's pace: new batches while the device still makes the last composite
  // leave theirs due; it is made after the vblank, once the device is ready.
  qvnnative::PaceForTest(true);
  uint32_t v = 3;
  for (; v < 100000 && !qvnnative::CompositeDue(); ++v) {
    Strip(v % 2 ? 4 : 10, 30);
    Vsync(v);
  }
  ASSERT_TRUE(qvnnative::CompositeDue());
  const uint64_t made = qvnnative::LiveFrames();
  const uint64_t skipped = qvnnative::CompositesSkipped();
  int tries = 0;
  for (; tries < 100000 && !qvnnative::ComposeLate(gs_); ++tries) std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(qvnnative::LiveFrames(), made + 1);
  EXPECT_FALSE(qvnnative::CompositeDue());
  EXPECT_EQ(qvnnative::CompositesSkipped(), skipped - 1) << "made after its vblank: not skipped";
}

// At the device's pace: while the device makes a composite, and then for as long as the
// last ones took it (it shares this processor), new batches make none; the composite due is
// made once it may be.
TEST_F(Live, APacedCompositeWaitsForTheDevice) {
  qvnnative::PaceForTest(true);
  Context(0, 64, 32);
  uint32_t v = 1;
  // New batches every vblank until n composites are made; the vblanks that took.
  auto until = [&](uint64_t n) {
    const uint32_t from = v;
    for (; v < 100000 && qvnnative::LiveFrames() < n; ++v) {
      Strip(v % 2 ? 4 : 10, 30);
      Vsync(v);
      if (qvnnative::LiveFrames() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return v - from;
  };
  ASSERT_EQ(until(1), 1u) << "the first at once";
  until(2);
  ASSERT_EQ(qvnnative::LiveFrames(), 2u);
  // Two measured: the next composite due is not made at once.
  const uint64_t skipped = qvnnative::CompositesSkipped();
  const uint32_t took = until(3);
  EXPECT_EQ(qvnnative::LiveFrames(), 3u);
  EXPECT_GT(took, 1u);
  EXPECT_EQ(qvnnative::CompositesSkipped() - skipped, uint64_t{took - 1});
}

// The renderer turned off and on again: the batches stored before it went off are not drawn
// again (its vblanks did not count while it was off, so they would pass for recent).
TEST_F(Live, BatchesFromBeforeTheRendererWentOffAreNotDrawnAgain) {
  qvncfg::Set("display.widescreen", "1");
  gs_.get_priv_register_state()[P::DISPFB1] = 8 << 9;
  Context(0, 512, 16);
  for (uint32_t v = 1; v <= 10; ++v) {
    Strip(-50, 100);  // 50 pixels into the left margin
    Vsync(v);
  }
  ASSERT_NE(Serial(), 0u);
  qvncfg::Set("renderer.native", "0");
  qvnnative::Apply(gs_);
  ASSERT_FALSE(qvnnative::On());
  qvncfg::Set("renderer.native", "1");
  qvnnative::Apply(gs_);
  ASSERT_TRUE(qvnnative::On());
  for (uint32_t v = 15; v <= 18; ++v) {
    Vsync(v);
    EXPECT_EQ(Serial(), 0u) << "vblank " << v;
  }
  uint32_t fbp = 0;
  EXPECT_TRUE(qvnnative::DisplayList(gs_, &fbp).empty());
}

TEST_F(Live, ANewScaleDropsTheLiveAndTheHeldPicture) {
  Context(0, 64, 32);
  Strip();
  Vsync(1);
  ASSERT_NE(Serial(), 0u);
  Paint(255, 255, 255);  // a fade that would hold it
  qvncfg::Set("renderer.native_scale", "3");
  qvnnative::Apply(gs_);
  EXPECT_EQ(Serial(), 0u);
  EXPECT_FALSE(qvnnative::HeldPicture().image) << "nothing held at the old scale";
  // The next vblank composites the same batches again, at the new scale.
  Vsync(2);
  Vulkan::ImageHandle img = Image();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->get_width(), 192u);
  EXPECT_EQ(qvnnative::HeldPicture().image.serial(), img.serial());
}

// With the profiler on, every composite's passes are timed on the GPU; a pass that did not
// run adds nothing: no shadows, replay or outline asked for, and no motion vectors (no
// debug view, no shot planned).
TEST_F(Live, ProfiledCompositesTimeEachPass) {
  qvncfg::Set("debug.gpu_prof", "1");
  qvnprof::Init();
  Context(0, 64, 32);
  for (uint32_t v = 1; v <= 3; ++v) {
    Strip(float(v), 20);
    Vsync(v);
  }
  vk.dev->wait_idle();
  qvnnative::ProfGpu();
  double ms[qvnnative::kLivePasses];
  uint64_t n = 0;
  qvnnative::LivePassTimes(ms, &n);
  qvnprof::ResetForTest();
  EXPECT_EQ(n, 3u);
  EXPECT_GT(ms[qvnnative::kPassRedraw], 0.0);
  EXPECT_GT(ms[qvnnative::kPassComposite], 0.0);
  for (int pass : {qvnnative::kPassMotion, qvnnative::kPassShadow, qvnnative::kPassReplay, qvnnative::kPassView,
                   qvnnative::kPassOutline})
    EXPECT_EQ(ms[pass], 0.0) << qvnnative::kLivePassName[pass];
}

// A texture the GS paints every vblank (64 x 64 at FBP 16), drawn by a textured quad the GS
// draws and the game sends as its batch: each composite decodes it again from the GS memory.
// An unchanged decode keeps its image; a changed one replaces it.
TEST_F(Live, ATextureTheGsRendersKeepsItsImageUntilItChanges) {
  const uint64_t tex0 = 16 * 32 | 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34;  // 64 x 64 CT32
  auto frame = [&](uint32_t v, uint32_t rgb) {
    GifPacket g;
    g.Context(16, 1, 0, 64, 64);
    g.Rect(0, 0, 64, 64, GifPacket::Rgba(rgb & 255, rgb >> 8 & 255, rgb >> 16));
    TexturedQuad(g, tex0);
    Vsync(v);
  };
  frame(1, 0x2080C0);
  const uint64_t uploads = qvnnative::TexUploads();
  const size_t images = qvnnative::TexImageCount();
  EXPECT_EQ(Centre(), 0x2080C0u);
  for (uint32_t v = 2; v <= 4; ++v) {
    frame(v, 0x2080C0);
    EXPECT_EQ(qvnnative::LiveFrames(), v) << "a composite every vblank";
    EXPECT_EQ(qvnnative::TexUploads(), uploads) << "vblank " << v;
    EXPECT_EQ(qvnnative::TexImageCount(), images) << "vblank " << v;
  }
  // A new colour every vblank: one upload each, and the replaced image goes.
  for (uint32_t v = 5; v <= 8; ++v) {
    frame(v, 0x102030 * v);
    EXPECT_EQ(qvnnative::TexUploads(), uploads + v - 4) << "vblank " << v;
    EXPECT_EQ(qvnnative::TexImageCount(), images) << "vblank " << v;
    EXPECT_EQ(Centre(), 0x102030u * v) << "vblank " << v;
  }
}

// A render target the GS draws, read as PSMT8 by the batch, its palette reloaded with a new
// colour every vblank: each composite shows the newest palette's colour with one upload,
// the image of the last palette goes (the count of images stays level), and the intake's
// decode cache keeps no decode per palette.
TEST_F(Live, ANewPaletteForATextureTheGsRendersReplacesItsImage) {
  constexpr uint64_t kCbp = 0x3000;  // the palette, 16 x 16 CT32, in blocks
  auto frame = [&](uint32_t v, uint32_t rgb) {
    // 64 x 64 PSMT8 at page 16, buffer width 128, TCC, modulate, palette at kCbp in CT32,
    // loaded with the register write.
    const uint64_t tex0 = 16 * 32 | 2ull << 14 | 0x13ull << 20 | 6ull << 26 | 6ull << 30 | 1ull << 34 | kCbp << 37 |
                          1ull << 61;
    GifPacket g;
    // Every byte of the target 0x05: whatever the PSMT8 layout, each texel is entry 5.
    g.Context(16, 1, 0, 64, 64);
    g.Rect(0, 0, 64, 64, GifPacket::Rgba(5, 5, 5, 5));
    std::vector<uint32_t> pal(256, 0x80000000u | rgb);
    g.Upload(static_cast<uint32_t>(kCbp), 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
    TexturedQuad(g, tex0);
    Vsync(v);
  };
  frame(1, 0x2080C0);
  ASSERT_EQ(Centre(), 0x2080C0u);
  const uint64_t uploads = qvnnative::TexUploads();
  const size_t images = qvnnative::TexImageCount();
  const size_t cached = qvnnative::TexCacheSizeForTest();
  for (uint32_t v = 2; v <= 12; ++v) {
    const uint32_t rgb = 0x0A0B0C * v;
    frame(v, rgb);
    EXPECT_EQ(Centre(), rgb) << "vblank " << v;
    EXPECT_EQ(qvnnative::TexUploads(), uploads + v - 1) << "vblank " << v;
    EXPECT_EQ(qvnnative::TexImageCount(), images) << "vblank " << v;
    EXPECT_EQ(qvnnative::TexCacheSizeForTest(), cached) << "vblank " << v;
  }
}

// The pointer over an object: its id reaches the pointer exchange one or more composites
// later, and nothing on the way waits for the GPU (every blocking fence wait is counted).
// The debug line comes only when the outline ids or the object under the pointer change.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

class LivePick : public Live {
 protected:
  void SetUp() override {
    Live::SetUp();
    std::memset(shm_, 0, sizeof shm_);
    qvnui::PointerInit(shm_);
  }
  GpuUiPointer& Rec() { return *reinterpret_cast<GpuUiPointer*>(shm_ + kPointerOffset); }
  // The game's half of the pointer record, written as the game does each frame.
  void Game(int32_t selected) {
    GpuUiPointer& r = Rec();
    r.game_seq += 2;
    r.selected = selected;
  }
  // A pointer frame with the 512 x 448 game picture at the window's origin: one window
  // unit per game pixel.
  void PointerFrame() { qvnui::PointerEnd(nullptr, 0, 0, 512, 448, false, false); }
  // One vblank with object 9's quad redrawn (so that it composites again), paced as the
  // headless loop paces it (the next frame context waits for the one four frames back).
  // The blocking fence waits of the vblank itself are added to waits_.
  void Frame(uint32_t v) {
    qvnnative::Batch(kBatchObject, 9, nullptr, 0);
    Strip();
    const uint64_t before = Vulkan::FenceHolder::blocking_waits();
    Vsync(v);
    waits_ += Vulkan::FenceHolder::blocking_waits() - before;
    PointerFrame();
    vk.dev->next_frame_context();
  }

  alignas(64) uint8_t shm_[kPointerOffset + sizeof(GpuUiPointer)];
  uint64_t waits_ = 0;
};

TEST_F(LivePick, PointerOverAnObjectReportsItsIdWithoutWaitingAndLogsOnlyChanges) {
  Context(0, 64, 32);
  qvnui::PointerMove(10, 4);  // on the quad [4, 20) x [0, 8)
  PointerFrame();
  const uint64_t composites = qvnnative::LiveFrames();
  uint32_t v = 1;
  testing::internal::CaptureStderr();
  for (; v <= 200 && Rec().pick != 9; v++) Frame(v);
  const uint32_t reached = v;
  // Unchanged frames log nothing more; a new selected id logs once.
  for (uint32_t i = 0; i < 3; i++) Frame(v++);
  Game(5);
  PointerFrame();
  for (uint32_t i = 0; i < 3; i++) Frame(v++);
  std::string log;
  for (const std::string& line : Lines(testing::internal::GetCapturedStderr()))
    if (line.find("mouse:") != std::string::npos) log += line + "\n";

  EXPECT_EQ(Rec().pick, 9);
  EXPECT_GT(reached, 1u) << "read back in the vblank that recorded it";
  EXPECT_EQ(qvnnative::LiveFrames() - composites, uint64_t{v - 1}) << "a composite every vblank";
  EXPECT_EQ(waits_, 0u) << "a vblank waited on the GPU";
  EXPECT_LE(qvnnative::PicksOutstanding(), qvnnative::kPickMax);
  EXPECT_LE(qvnnative::PicksOutstanding() + qvnnative::PickPoolSize(), qvnnative::kPickMax);
  const std::string want = "[native] mouse: outline 0 / 0, object now -1, pointer 10,4\n"
                           "[native] mouse: outline 0 / 0, object now 9, pointer 10,4\n"
                           "[native] mouse: outline 5 / 0, object now 9, pointer 10,4\n";
  EXPECT_EQ(log, want);
}

}  // namespace
