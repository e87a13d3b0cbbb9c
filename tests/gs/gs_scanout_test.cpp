// The software GS's scan-out by rows through the page tables against the pixel-by-pixel
// reference, and when a vblank composes its picture again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gs/gs_random_stream.h"
#include "gs/gs_test_util.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
using qvngs::PrivRegisterState;
namespace gm = ps2host::gs;

namespace {

// The six display registers that Set writes; circuit 2's pair and BGCOLOR default to zero, so a
// case that lists only three values leaves them at zero.
struct Regs {
  uint64_t pmode, dispfb1, display1, dispfb2 = 0, display2 = 0, bgcolor = 0;
};

// Packs FBP at bit 0, FBW at bit 9, PSM at bit 15, DBX at bit 32 and DBY at bit 43, with no
// masking, so an oversized field spills into the next one; the callers keep each argument in
// range, e.g. Dispfb(8, 8, 0) = 8 | 8 << 9 = 0x1008.
uint64_t Dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t dbx = 0, uint32_t dby = 0) {
  return fbp | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(dbx) << 32 | uint64_t(dby) << 43;
}
// Packs DX at bit 0, DY at 12, MAGH at 23, MAGV at 27, DW at 32 and DH at 44; Display(0, 0, 3, 0,
// 2047, 447) is the same value as the hand-built 512-wide constants of the other tests.
uint64_t Display(uint32_t dx, uint32_t dy, uint32_t magh, uint32_t magv, uint32_t dw, uint32_t dh) {
  return dx | uint64_t(dy) << 12 | uint64_t(magh) << 23 | uint64_t(magv) << 27 | uint64_t(dw) << 32 |
         uint64_t(dh) << 44;
}
// EN1 at bit 0, EN2 at bit 1, MMOD at 5, AMOD at 6, SLBG at 7 and ALP from bit 8; for example
// 0xFF21 is circuit 1 alone with MMOD set and ALP 0xFF.
uint64_t Pmode(bool en1, bool en2, bool mmod, bool amod, bool slbg, uint32_t alp) {
  return uint64_t(en1) | uint64_t(en2) << 1 | uint64_t(mmod) << 5 | uint64_t(amod) << 6 | uint64_t(slbg) << 7 |
         uint64_t(alp) << 8;
}

// Every register is written each time, so one case's circuit 2 or background never carries over
// into the next case.
void Set(GSInterface& gs, const Regs& r) {
  PrivRegisterState& p = gs.get_priv_register_state();
  p[PrivRegisterState::PMODE] = r.pmode;
  p[PrivRegisterState::DISPFB1] = r.dispfb1;
  p[PrivRegisterState::DISPLAY1] = r.display1;
  p[PrivRegisterState::DISPFB2] = r.dispfb2;
  p[PrivRegisterState::DISPLAY2] = r.display2;
  p[PrivRegisterState::BGCOLOR] = r.bgcolor;
}

// A copy of the pixels, because a later vblank may hand out the same pointer again.
struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> px;
  bool operator==(const Picture& o) const { return w == o.w && h == o.h && px == o.px; }
};

// When vsync gives no picture, px stays empty while w and h are still copied, so two empty
// pictures compare by their sizes alone.
Picture Take(GSInterface& gs, bool hires = false) {
  qvngs::VSyncInfo info;
  info.high_resolution_scanout = hires;
  const auto out = gs.vsync(info);
  Picture p;
  p.w = out.width;
  p.h = out.height;
  if (out) p.px.assign(out.pixels, out.pixels + size_t{out.width} * out.height);
  return p;
}

// The same vblank through the reference and through the rows.
void ExpectSameAsReference(GSInterface& gs, const char* what, bool hires = false) {
  // Two separate vblanks on the same memory and registers, the reference one first; the flag is
  // switched back so later vblanks go through the rows.
  gs.set_reference_scanout(true);
  const Picture want = Take(gs, hires);
  gs.set_reference_scanout(false);
  const Picture got = Take(gs, hires);
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  // The message turns the index into x,y: with w 512, index 1030 is 6,2; max with 1 keeps a zero
  // width from dividing by zero.
  for (size_t i = 0; i < want.px.size(); ++i) {
    ASSERT_EQ(got.px[i], want.px[i]) << what << " at " << i % std::max(want.w, 1u) << "," << i / std::max(want.w, 1u);
  }
}

// Local memory full of random bytes, so every address shows in the picture.
void Noise(GSInterface& gs, uint32_t seed) {
  std::mt19937 rng(seed);
  // The whole of local memory is written as 32-bit words between map_vram_write and
  // end_vram_write, so the GS sees it as written.
  auto* m = static_cast<uint32_t*>(gs.map_vram_write(0, gm::kMemorySize));
  for (uint32_t i = 0; i < gm::kMemorySize / 4; ++i) m[i] = rng();
  gs.end_vram_write(0, gm::kMemorySize);
}

}  // namespace

TEST(GsScanoutRows, EqualToTheReferenceForEveryDisplayCase) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  gs.set_worker_threads(1);
  Noise(gs, 7);
  // DX 0x27C, DY 0x32, MAGH 3 and a 2048 by 448 area, packed by hand as Display would pack them.
  const uint64_t merge_display = 0x27C | 0x32u << 12 | 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
  // Circuit 1 reads page 0x20, 640 pixels across, from offset 64,16; circuit 2 reads page 0x100,
  // 512 across.
  const uint64_t fb1 = 0x20 | 10u << 9 | uint64_t(64) << 32 | uint64_t(16) << 43, fb2 = 0x100 | 8u << 9;
  // Each case pairs a name for the failure message with the registers it sets.
  std::vector<std::pair<std::string, Regs>> cases = {
      // The cases of the other scan-out tests and of the benchmark.
      {"merge none", {0, fb1, merge_display, fb2, merge_display, 0x123456}},
      {"merge circuit 1", {0xFF21, fb1, merge_display, fb2, merge_display, 0x123456}},
      {"merge circuit 2", {0x2, fb1, merge_display, fb2, merge_display, 0x123456}},
      {"merge both", {0x8023, fb1, merge_display, fb2, merge_display, 0x123456}},
      {"merge over background", {0x40A1, fb1, merge_display, fb2, merge_display, 0x123456}},
      {"vulkan", {0xFF21, 1u << 9, Display(0, 0, 0, 0, 63, 47)}},
      {"show512", {0xFF01, 8u << 9, Display(0, 0, 3, 0, 2047, 447)}},
      {"bench", {0xFF21, 8u << 9, Display(0, 0, 3, 0, 2047, 447)}},
      // Frame-buffer formats, and a mode the circuits read as CT32.
      {"ct24", {0xFF01, Dispfb(8, 8, gm::PSMCT24), Display(0, 0, 3, 0, 2047, 447)}},
      {"ct16", {0xFF01, Dispfb(8, 8, gm::PSMCT16), Display(0, 0, 3, 0, 2047, 447)}},
      {"ct16s", {0xFF01, Dispfb(8, 8, gm::PSMCT16S), Display(0, 0, 3, 0, 2047, 447)}},
      {"psm 0x13", {0xFF01, Dispfb(8, 8, 0x13), Display(0, 0, 3, 0, 2047, 447)}},
      {"ct24 blended", {0x8023, Dispfb(8, 8, gm::PSMCT24, 3, 1), merge_display, Dispfb(300, 8, 0), merge_display, 7}},
      {"ct16 over ct16s", {0x0023, Dispfb(8, 8, gm::PSMCT16, 5, 0), Display(10, 4, 3, 0, 2000, 440),
                           Dispfb(200, 6, gm::PSMCT16S, 1, 1), Display(0, 0, 3, 0, 2047, 447), 0x00FF00}},
      // Buffers at the end of memory and read across column and row 2048.
      {"last pages", {0xFF01, Dispfb(500, 8, 0), Display(0, 0, 3, 0, 2047, 447)}},
      {"dbx/dby wrap", {0xFF01, Dispfb(20, 8, 0, 2040, 2040), Display(0, 0, 3, 0, 2047, 447)}},
      {"dbx/dby wrap ct16", {0xFF01, Dispfb(511, 4, gm::PSMCT16, 2000, 2047), Display(0, 0, 1, 0, 1023, 100)}},
      {"dbx/dby at the end", {0xFF01, Dispfb(100, 32, 0, 1536, 1600), Display(0, 0, 3, 0, 2047, 447)}},
      {"width 0", {0xFF01, Dispfb(3, 0, 0, 17, 9), Display(0, 0, 0, 0, 255, 99)}},
      {"width 63", {0xFF01, Dispfb(9, 63, gm::PSMCT16S, 5, 3), Display(0, 0, 0, 0, 700, 99)}},
      // Both circuits blended every way, partly overlapping.
      {"both alpha", {Pmode(true, true, false, false, false, 0), Dispfb(0, 8, 0), Display(100, 20, 3, 0, 1500, 300),
                      Dispfb(60, 8, 0, 7, 11), Display(300, 0, 3, 0, 2047, 447), 0x445566}},
      {"both alp", {Pmode(true, true, true, true, false, 0x9C), Dispfb(0, 8, 0), Display(100, 20, 3, 0, 1500, 300),
                    Dispfb(60, 8, 0, 7, 11), Display(300, 0, 3, 0, 2047, 447), 0x445566}},
      {"both slbg", {Pmode(true, true, true, false, true, 0x33), Dispfb(0, 8, 0), Display(0, 0, 3, 0, 2047, 447),
                     Dispfb(60, 8, 0), Display(0, 0, 3, 0, 2047, 447), 0xABCDEF}},
      {"both alp 0", {Pmode(true, true, true, false, false, 0), Dispfb(0, 8, 0), Display(8, 8, 3, 0, 2047, 447),
                      Dispfb(60, 8, 0), Display(0, 0, 3, 0, 2047, 447), 0}},
      {"both alp 255", {Pmode(true, true, true, false, false, 255), Dispfb(0, 8, 0), Display(8, 8, 3, 0, 2047, 447),
                        Dispfb(60, 8, 0), Display(0, 0, 3, 0, 2047, 447), 0}},
      {"circuit 2 over background", {Pmode(false, true, false, false, true, 0x80), 0, 0, Dispfb(60, 8, 0),
                                     Display(40, 30, 3, 1, 1800, 600), 0x102030}},
      {"apart", {Pmode(true, true, false, false, false, 0), Dispfb(0, 4, 0), Display(0, 0, 3, 0, 1023, 200),
                 Dispfb(60, 4, 0), Display(1500, 300, 3, 0, 1023, 100), 0x0F0F0F}},
      {"different magv", {Pmode(true, true, false, false, false, 0), Dispfb(0, 8, 0), Display(0, 0, 3, 1, 2047, 447),
                          Dispfb(60, 8, 0), Display(0, 0, 3, 0, 2047, 447), 0}},
  };
  // MAGH 0..15 on circuit 1 alone and under a circuit 2 of another magnification (columns
  // that do not follow one another), MAGV 0..3.
  for (uint32_t magh = 0; magh < 16; ++magh) {
    // DBX grows by 3 per MAGH and MAGV cycles 0..3 through magh & 3.
    cases.push_back({"magh " + std::to_string(magh),
                     {0xFF01, Dispfb(8, 8, 0, magh * 3, 1), Display(magh, 2, magh, magh & 3, 2047, 300)}});
    // Circuit 2's MAGH is (magh * 7) & 15, so the two circuits differ, e.g. magh 3 gives 5.
    cases.push_back({"magh blended " + std::to_string(magh),
                     {Pmode(true, true, false, false, false, 0), Dispfb(8, 8, gm::PSMCT16, magh, 0),
                      Display(5, 0, magh, 0, 2047, 200), Dispfb(70, 10, 0, 1, 2),
                      Display(0, 3, (magh * 7) & 15, 1, 2047, 300), 0x808080}});
  }
  // All cases share one instance and the same noise; only the display registers change between
  // them.
  for (const auto& c : cases) {
    Set(gs, c.second);
    ExpectSameAsReference(gs, c.first.c_str());
  }
  // Random display registers, kept to modest sizes.
  std::mt19937 rng(99);
  for (int i = 0; i < 120; ++i) {
    Regs r;
    // Any low 16 bits of PMODE, so enables, blending modes and ALP all vary.
    r.pmode = rng() & 0xFFFF;
    // One circuit-1 format in four is any 5-bit PSM, the rest common formats; heights stay under
    // 200 rows to keep each vblank small.
    r.dispfb1 = Dispfb(rng() % 512, rng() % 64, rng() % 4 == 0 ? rng() % 32 : Pick(rng, {0, 1, 2, 10}), rng() % 2048,
                       rng() % 2048);
    r.dispfb2 = Dispfb(rng() % 512, rng() % 64, Pick(rng, {0, 1, 2, 10}), rng() % 2048, rng() % 2048);
    r.display1 = Display(rng() % 4096, rng() % 2048, rng() % 16, rng() % 4, rng() % 2048, rng() % 200);
    r.display2 = Display(rng() % 4096, rng() % 2048, rng() % 16, rng() % 4, rng() % 2048, rng() % 200);
    r.bgcolor = rng();
    Set(gs, r);
    ExpectSameAsReference(gs, ("random " + std::to_string(i)).c_str());
  }
}

TEST(GsScanoutRows, SuperSampledEqualToTheReference) {
  for (uint32_t rate : {2u, 4u, 8u, 16u}) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    // The noise is seeded with the rate, so each rate sees different memory; the rate is set
    // before Prepare.
    Noise(gs, rate);
    gs.set_super_sampling_rate(rate, true, false);
    Prepare(gs, 8, 0, 512, 448);
    // Edges that cover samples differently.
    Gif g;
    // Vertex offsets of 5, 3, 9 and 7 sixteenths put the edges at different places within a pixel,
    // so they cover samples differently.
    g.Ad({{PRIM, Prim(3, true)}, {RGBAQ, Rgba(255, 10, 128, 128)}, {XYZ2, Xyz(20 * 16 + 5, 10 * 16 + 3)},
          {RGBAQ, Rgba(0, 200, 40, 128)}, {XYZ2, Xyz(300 * 16 + 9, 40 * 16)}, {RGBAQ, Rgba(60, 60, 250, 128)},
          {XYZ2, Xyz(40 * 16, 400 * 16 + 7)}});
    g.Send(gs);
    // Circuit 2 reads the same drawn pages as CT16, offset 3,3 and shifted 40 columns right,
    // blended over circuit 1.
    Set(gs, {Pmode(true, true, false, false, false, 0), Dispfb(0, 8, 0), Display(0, 0, 3, 0, 1023, 223),
             Dispfb(0, 8, gm::PSMCT16, 3, 3), Display(40, 0, 3, 0, 511, 223), 0x123456});
    // The same setup is checked once as the averaged picture and once at high resolution.
    ExpectSameAsReference(gs, "mean");
    ExpectSameAsReference(gs, "hires", true);
  }
}

// A vblank composes its picture only when the display registers or the pages it shows
// changed; every kind of write to a shown page is seen on the next vblank.
TEST(GsScanoutRows, ComposedAgainOnlyAfterAChangeItShows) {
  for (uint32_t threads : {1u, 4u}) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    gs.set_worker_threads(threads, false);
    Prepare(gs, 8, 0, 512, 448);
    // A full-frame sprite makes the shown picture known before any change.
    Sprite(gs, Prim(6), Rgba(10, 20, 30, 128), 0, 0, 512 * 16, 448 * 16);
    Show512(gs);  // frame at block 0 = pages 0..111
    // A first vblank composes, so that the checks below start from a kept picture.
    Picture last = Take(gs);
    uint64_t scans = gs.scanouts();
    // One vblank must compose only when rescan is true; then a reference vblank must give the same
    // picture, and a rows vblank after it sets last and scans, so the switching vblanks never
    // count against the next check.
    auto expect = [&](bool rescan, const char* what) {
      const Picture now = Take(gs);
      EXPECT_EQ(gs.scanouts(), scans + (rescan ? 1 : 0)) << what << " threads " << threads;
      scans = gs.scanouts();
      gs.set_reference_scanout(true);
      EXPECT_TRUE(Take(gs) == now) << what << " threads " << threads;
      gs.set_reference_scanout(false);
      last = Take(gs);
      scans = gs.scanouts();
      EXPECT_TRUE(last == now);
      return now;
    };
    expect(false, "nothing written");
    // The same pixels and image are handed out again.
    qvngs::VSyncInfo info;
    // With nothing changed, two vblanks return the same pixel pointer and compose nothing.
    const auto r1 = gs.vsync(info), r2 = gs.vsync(info);
    EXPECT_EQ(r1.pixels, r2.pixels);
    EXPECT_EQ(gs.scanouts(), scans);

    // Writes elsewhere: a draw into another frame, an upload, a local copy and a host write
    // into pages 200.., a draw with depth there.
    Gif other;
    // Frame at page 200 and depth at page 300, both beyond the shown pages 0..111.
    other.Ad({{FRAME_1, Frame(200, 4, 0)}, {ZBUF_1, Zbuf(300, 0, false)},
              {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}});
    other.Ad({{PRIM, Prim(6)}, {RGBAQ, Rgba(1, 2, 3, 4)}, {XYZ2, Xyz(0, 0, 5)}, {XYZ2, Xyz(200 * 16, 100 * 16, 5)}});
    other.Send(gs);
    Upload(gs, 200 * 32, 4, 0, 3, 3, 16, 16, std::vector<uint8_t>(16 * 16 * 4, 0x77));
    Gif copy;
    // Reads the shown frame but writes at block 250 * 32, i.e. page 250; reading alone must not
    // force a new composition.
    copy.Ad({{BITBLTBUF, Bitblt(0, 8, 0, 250 * 32, 8, 0)}, {TRXPOS, Trxpos(0, 0, 0, 0)},
             {TRXREG, Trxreg(100, 50)}, {TRXDIR, 2}});
    copy.Send(gs);
    // Byte 400 * 8192 is page 400, with 8192-byte pages.
    std::memset(gs.map_vram_write(400 * 8192, 8192), 0x5A, 8192);
    gs.end_vram_write(400 * 8192, 8192);
    expect(false, "writes elsewhere");

    // Writes into the shown frame.
    Prepare(gs, 8, 0, 512, 448);
    Sprite(gs, Prim(6), Rgba(200, 100, 50, 128), 500 * 16, 440 * 16, 501 * 16, 441 * 16);
    Picture now = expect(true, "a draw");
    // The expected value has R 200 = 0xC8 in the low byte, then G 100 = 0x64 and B 50 = 0x32, with
    // 0xFF in the top byte.
    EXPECT_EQ(now.px[440 * 512 + 500], 0xFF3264C8u);
    // A 2 by 2 upload at 33,400, checked at 34,401.
    Upload(gs, 0, 8, 0, 33, 400, 2, 2, std::vector<uint8_t>(16, 0x11));
    now = expect(true, "an upload");
    EXPECT_EQ(now.px[401 * 512 + 34], 0xFF111111u);
    Gif into;
    // Copies 8 by 8 from page 200, where the sprite of Rgba(1, 2, 3, 4) was drawn, to 64,64, hence
    // 0xFF030201.
    into.Ad({{BITBLTBUF, Bitblt(200 * 32, 4, 0, 0, 8, 0)}, {TRXPOS, Trxpos(0, 0, 64, 64)}, {TRXREG, Trxreg(8, 8)},
             {TRXDIR, 2}});
    into.Send(gs);
    now = expect(true, "a local copy");
    EXPECT_EQ(now.px[64 * 512 + 64], 0xFF030201u);
    auto* p = static_cast<uint8_t*>(gs.map_vram_write(111 * 8192 + 100, 4));
    std::memset(p, 0xEE, 4);
    gs.end_vram_write(111 * 8192 + 100, 4);
    expect(true, "a host write");
    // Asking for memory() counts as a possible write to every page.
    gs.memory();
    expect(true, "memory()");

    // A transfer into the frame across a vblank: its second half is seen too.
    std::vector<uint8_t> half(64 * 4 * 4, 0x42);
    Gif start;
    start.Ad({{BITBLTBUF, Bitblt(0, 0, 0, 0, 8, 0)}, {TRXPOS, Trxpos(0, 0, 0, 300)}, {TRXREG, Trxreg(64, 8)},
              {TRXDIR, 0}});
    start.Image(half);
    start.Send(gs);
    expect(true, "the first half of a transfer");
    Gif rest;
    rest.Image(std::vector<uint8_t>(64 * 4 * 4, 0x24));
    rest.Send(gs);
    now = expect(true, "the second half");
    EXPECT_EQ(now.px[303 * 512 + 5], 0xFF424242u);
    EXPECT_EQ(now.px[307 * 512 + 5], 0xFF242424u);

    // Display registers, super-sampling and the high-resolution flag.
    PrivRegisterState& priv = gs.get_priv_register_state();
    // Bit 8 of each register is flipped and then restored; both steps must compose again.
    for (uint32_t reg : {PrivRegisterState::PMODE, PrivRegisterState::SMODE2, PrivRegisterState::DISPFB1,
                         PrivRegisterState::DISPLAY1, PrivRegisterState::DISPFB2, PrivRegisterState::BGCOLOR}) {
      const uint64_t old = priv[reg];
      priv[reg] ^= 0x100;
      expect(true, "a display register");
      priv[reg] = old;
      expect(true, "the register back");
    }
    gs.set_super_sampling_rate(4, true, false);
    expect(true, "super-sampling on");
    // Switching to high resolution composes too; scans is not updated here, so it is reset before
    // the next check.
    Take(gs, true);
    EXPECT_EQ(gs.scanouts(), scans + 1);
    gs.set_super_sampling_rate(1, true, false);
    scans = gs.scanouts();
    expect(true, "super-sampling off");
  }
}

// Random drawing, transfers and copies with a vblank after each step: the kept picture is
// always the one the reference composes at that vblank.
TEST(GsScanoutRows, RandomStreamsShowWhatTheReferenceShows) {
  // kept counts vblanks that composed nothing; vblanks counts all of them.
  uint64_t kept = 0, vblanks = 0;
  for (uint32_t seed : {3u, 17u}) {
    const std::vector<Step> steps = RandomStream(seed, 250);
    GSInterface rows, ref;
    ASSERT_TRUE(rows.init(nullptr, {}));
    ASSERT_TRUE(ref.init(nullptr, {}));
    // Threaded rows are compared against the single-threaded reference, both fed the same bytes.
    rows.set_worker_threads(3, false);
    ref.set_worker_threads(1);
    ref.set_reference_scanout(true);
    // A separate generator with the stream's seed chooses when the shown frame moves.
    std::mt19937 rng(seed);
    Regs r{0xFF01, Dispfb(0, 8, 0), Display(0, 0, 3, 0, 2047, 447)};
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      // Both instances get each step's bytes on its path; the step's after field is not used here.
      rows.gif_transfer(st.path, st.gif.data(), st.gif.size());
      ref.gif_transfer(st.path, st.gif.data(), st.gif.size());
      // About one step in 40 moves circuit 1 to a base the stream draws into, in a format the
      // stream also uses.
      if (rng() % 40 == 0) r.dispfb1 = Dispfb(Pick(rng, {0, 8, 16, 40, 0x80}), 8, Pick(rng, {0, 1, 2, 10}));
      Set(rows, r);
      Set(ref, r);
      const uint64_t before = rows.scanouts();
      const Picture got = Take(rows), want = Take(ref);
      kept += rows.scanouts() == before;
      ++vblanks;
      ASSERT_TRUE(got == want) << "seed " << seed << " step " << i;
    }
  }
  // Both kinds of vblank happened.
  EXPECT_GT(kept, 20u);
  // At least 20 vblanks must have kept the picture and at least 20 must have composed it.
  EXPECT_LT(kept, vblanks - 20);
}
