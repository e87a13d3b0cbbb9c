// The software GS's GIF paths, transfers, scan-out, robustness and threading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gs/gs_random_stream.h"
#include "gs/gs_test_util.h"
#include "platform/gs/gs_impl.h"
#include "platform/gs/gs_interface.h"

using namespace gstest;
using qvngs::GSInterface;
using qvngs::PrivRegisterState;
namespace gm = ps2host::gs;

namespace {

const uint32_t kAllModes[] = {gm::PSMCT32, gm::PSMCT24, gm::PSMCT16, gm::PSMCT16S, gm::PSMT8,  gm::PSMT4,  gm::PSMT8H,
                              gm::PSMT4HL, gm::PSMT4HH, gm::PSMZ32,  gm::PSMZ24,   gm::PSMZ16, gm::PSMZ16S};

uint32_t BitsPerPixel(uint32_t psm) {
  switch (psm) {
    case gm::PSMCT32: case gm::PSMZ32: return 32;
    case gm::PSMCT24: case gm::PSMZ24: return 24;
    case gm::PSMCT16: case gm::PSMCT16S: case gm::PSMZ16: case gm::PSMZ16S: return 16;
    case gm::PSMT8: case gm::PSMT8H: return 8;
    default: return 4;
  }
}

bool SameMemory(GSInterface& a, GSInterface& b) {
  return std::memcmp(a.memory().data(), b.memory().data(), gm::kMemorySize) == 0;
}

}  // namespace

TEST(GsAddress, DrawingAddressesAgreeWithLocalMemory) {
  std::mt19937 rng(3);
  for (uint32_t psm : kAllModes) {
    const auto* s = qvngs::gsi::SwizzleOf(psm);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 20000; ++i) {
      const uint32_t bp = rng() & 0x3FFF, bw = rng() & 63, x = rng() & 2047, y = rng() & 2047;
      uint32_t nib = 0;
      const uint32_t want = gm::Memory::Address(bp, bw, x, y, psm, &nib);
      const uint32_t got = qvngs::gsi::SwzAddress(*s, bp, qvngs::gsi::PagesPerRow(*s, bw), x, y);
      ASSERT_EQ(got, psm == gm::PSMT4 ? want * 2 + nib : want) << psm << " " << bp << " " << bw << " " << x << "," << y;
    }
  }
}

TEST(GsTransfer, HostToLocalAndBackReturnsTheSameBytesInEveryMode) {
  std::mt19937 rng(11);
  const uint32_t w = 13, h = 7, x0 = 5, y0 = 3;  // odd rows: 24-bit and 4-bit rows don't end on a qword
  for (uint32_t psm : kAllModes) {
    SCOPED_TRACE(psm);
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    const uint32_t bits = BitsPerPixel(psm);
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    std::vector<uint32_t> px(w * h);
    for (uint32_t& v : px) v = rng() & mask;
    std::vector<uint8_t> bytes((w * h * bits + 7) / 8, 0);
    for (uint32_t i = 0; i < w * h; ++i) {
      if (bits == 4) {
        bytes[i / 2] |= static_cast<uint8_t>(px[i] << (4 * (i & 1)));
      } else {
        for (uint32_t b = 0; b < bits / 8; ++b) bytes[i * bits / 8 + b] = static_cast<uint8_t>(px[i] >> (8 * b));
      }
    }
    const uint32_t bp = 0x480, bw = 2;
    Upload(gs, bp, bw, psm, x0, y0, w, h, bytes);
    for (uint32_t i = 0; i < w * h; ++i) {
      ASSERT_EQ(gs.memory().Read(bp, bw, x0 + i % w, y0 + i / w, psm), px[i]) << "pixel " << i;
    }
    Gif g;
    g.Ad({{BITBLTBUF, Bitblt(bp, bw, psm, 0, 0, 0)}, {TRXPOS, Trxpos(x0, y0, 0, 0)}, {TRXREG, Trxreg(w, h)}, {TRXDIR, 1}});
    g.Send(gs);
    const uint32_t qwords = static_cast<uint32_t>((bytes.size() + 15) / 16) + 2;
    std::vector<uint8_t> back(qwords * 16, 0xEE);
    // Two reads, the first cutting the stream inside a pixel for 24-bit modes.
    gs.read_transfer_fifo(back.data(), 1);
    gs.read_transfer_fifo(back.data() + 16, qwords - 1);
    for (size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i], i < bytes.size() ? bytes[i] : 0) << "byte " << i;  // then zero-filled
    }
  }
}

// Rows go to memory straight from the packet, a page and a group of pixels at a time and
// two rows at once where they share columns; the bytes must be those of one Memory::Write
// per pixel, over memory that already holds data, for rows of any width and alignment,
// rectangles that wrap at 2048 and packets cut at any quadword.
TEST(GsTransfer, HostToLocalEqualsPixelWritesOverRandomRectangles) {
  std::mt19937 rng(23);
  std::vector<uint8_t> noise(gm::kMemorySize);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  for (uint32_t psm : kAllModes) {
    SCOPED_TRACE(psm);
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    gm::Memory want;
    std::memcpy(gs.memory().data(), noise.data(), noise.size());
    std::memcpy(want.data(), noise.data(), noise.size());
    const uint32_t bits = BitsPerPixel(psm);
    for (int round = 0; round < 12; ++round) {
      const uint32_t bp = rng() & 0x3FFF, bw = rng() % 11;
      uint32_t x0 = rng() & 2047, y0 = rng() & 2047;
      uint32_t w = round % 3 == 0 ? 1 + rng() % 16 : 60 + rng() % 200, h = 1 + rng() % 12;
      if (round == 1) x0 = 2048 - 40;  // wraps to column 0
      if (round == 2) y0 = 2046;       // wraps to row 0
      if (round >= 4 && round <= 7) {  // whole pages and columns, or from an odd column
        x0 = (x0 & ~63u) | (round == 7);
        y0 &= ~7u;
        w = 64 + 2 * (rng() % 100);
      }
      std::vector<uint8_t> bytes((size_t{w} * h * bits + 7) / 8);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      for (uint32_t i = 0; i < w * h; ++i) {
        uint32_t v = 0;
        if (bits == 4) {
          v = (bytes[i / 2] >> (4 * (i & 1))) & 15;
        } else {
          std::memcpy(&v, &bytes[size_t{i} * bits / 8], bits / 8);
        }
        want.Write(bp, bw, (x0 + i % w) & 2047, (y0 + i / w) & 2047, psm, v);
      }
      Gif g;
      g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, bp, bw, psm)}, {TRXPOS, Trxpos(0, 0, x0, y0)}, {TRXREG, Trxreg(w, h)}, {TRXDIR, 0}});
      g.Image(bytes);
      for (size_t at = 0; at < g.size();) {
        const size_t n = round & 1 ? g.size() - at : std::min<size_t>(g.size() - at, 16 * (1 + rng() % 40));
        gs.gif_transfer(1, g.data() + at, n);
        at += n;
      }
      ASSERT_EQ(std::memcmp(gs.memory().data(), want.data(), gm::kMemorySize), 0)
          << "round " << round << " bp " << bp << " bw " << bw << " at " << x0 << "," << y0 << " size " << w << "x" << h;
    }
  }
}

TEST(GsTransfer, LocalToLocalCopiesAndHonoursDirection) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  for (uint32_t x = 0; x < 20; ++x)
    for (uint32_t y = 0; y < 10; ++y) gs.memory().Write(0, 2, x, y, gm::PSMCT32, x * 1000 + y);
  Gif g;
  g.Ad({{BITBLTBUF, Bitblt(0, 2, 0, 0x800, 1, 0)},
        {TRXPOS, Trxpos(0, 0, 30, 40)},
        {TRXREG, Trxreg(20, 10)},
        {TRXDIR, 2}});
  g.Send(gs);
  for (uint32_t x = 0; x < 20; ++x)
    for (uint32_t y = 0; y < 10; ++y) ASSERT_EQ(gs.memory().Read(0x800, 1, 30 + x, 40 + y, gm::PSMCT32), x * 1000 + y);
  // Shifting a row right by one over itself: starting at the right end moves it intact,
  // starting at the left end smears the first pixel.
  for (uint32_t dir : {2u, 0u}) {
    for (uint32_t x = 0; x < 20; ++x) gs.memory().Write(0, 2, x, 0, gm::PSMCT32, x + 1);
    Gif s;
    s.Ad({{BITBLTBUF, Bitblt(0, 2, 0, 0, 2, 0)}, {TRXPOS, Trxpos(0, 0, 1, 0, dir)}, {TRXREG, Trxreg(19, 1)}, {TRXDIR, 2}});
    s.Send(gs);
    for (uint32_t x = 1; x < 20; ++x) EXPECT_EQ(gs.memory().Read(0, 2, x, 0, gm::PSMCT32), dir == 2 ? x : 1u) << x;
  }
}

// The rectangle, buffers and size of a transfer are those set when TRXDIR starts it: the
// registers written while its data still flows (here between two IMAGE tags, and before a
// read-back) change nothing of it.
TEST(GsTransfer, RegistersWrittenDuringATransferLeaveItAlone) {
  const uint32_t w = 24, h = 6, bp = 0x600;
  std::vector<uint8_t> bytes(w * h * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + bytes.size() / 2),
      second(bytes.begin() + bytes.size() / 2, bytes.end());
  GSInterface want, gs;
  ASSERT_TRUE(want.init(nullptr, {}));
  ASSERT_TRUE(gs.init(nullptr, {}));
  Upload(want, bp, 1, gm::PSMCT32, 3, 2, w, h, bytes);
  Gif g;
  g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, bp, 1, gm::PSMCT32)}, {TRXPOS, Trxpos(0, 0, 3, 2)}, {TRXREG, Trxreg(w, h)}, {TRXDIR, 0}});
  g.Image(first);
  g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, 0x20, 2, gm::PSMCT16)}, {TRXPOS, Trxpos(0, 0, 40, 9)}, {TRXREG, Trxreg(w + 9, 1)}});
  g.Image(second);
  g.Send(gs);
  EXPECT_TRUE(SameMemory(gs, want));

  Gif r;
  r.Ad({{BITBLTBUF, Bitblt(bp, 1, gm::PSMCT32, 0, 0, 0)}, {TRXPOS, Trxpos(3, 2, 0, 0)}, {TRXREG, Trxreg(w, h)}, {TRXDIR, 1}});
  r.Ad({{BITBLTBUF, Bitblt(0x20, 2, gm::PSMCT16, 0, 0, 0)}, {TRXPOS, Trxpos(40, 9, 0, 0)}, {TRXREG, Trxreg(5, 1)}});
  r.Send(gs);
  std::vector<uint8_t> back(bytes.size());
  gs.read_transfer_fifo(back.data(), static_cast<uint32_t>(back.size() / 16));
  EXPECT_EQ(back, bytes);
}

// ---------------------------------------------------------------------------------------
// GIF paths

namespace {

// A packet that exercises every format: register set-up, a texture upload, textured and
// Gouraud primitives, and a REGLIST run.
Gif Scene() {
  Gif g;
  g.Ad({{FRAME_1, Frame(0, 1, 0)},
        {SCISSOR_1, Scissor(0, 63, 0, 63)},
        {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
        {ZBUF_1, Zbuf(0x100, 0, true)},
        {PRMODECONT, 1},
        {BITBLTBUF, Bitblt(0, 0, 0, 0x1000, 1, 0)},
        {TRXPOS, 0},
        {TRXREG, Trxreg(8, 8)},
        {TRXDIR, 0}});
  std::vector<uint8_t> tex(8 * 8 * 4);
  for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint8_t>(i * 7);
  g.Image(tex);
  g.Ad({{TEX0_1, Tex0(0x1000, 1, 0, 3, 3, true, 1)}, {CLAMP_1, 0}});
  g.Tag(2, 0, 3, 0x3 | 0x1 << 4 | 0x5 << 8, false, true, static_cast<uint32_t>(Prim(6, false, true)));
  g.Qword(0, 0).Qword(10, 0).Qword(2 * 16 | uint64_t(3 * 16) << 32, 0);
  g.Qword(8 * 16 | uint64_t(8 * 16) << 32, 0).Qword(10, 0).Qword(30 * 16 | uint64_t(40 * 16) << 32, 0);
  g.Tag(1, 1, 8, 0x0 | 0x1 << 4 | 0x5 << 8 | 0x1 << 12 | 0x5 << 16 | 0x1 << 20 | 0x5 << 24 | 0xF << 28);
  g.Qword(Prim(3, true), Rgba(255, 0, 0, 128)).Qword(Xyz(40 * 16, 2 * 16), Rgba(0, 255, 0, 128));
  g.Qword(Xyz(60 * 16, 10 * 16), Rgba(0, 0, 255, 128)).Qword(Xyz(45 * 16, 30 * 16), 0);
  return g;
}

}  // namespace

TEST(GsGif, PacketsCutAtAnyQuadwordGiveTheSamePicture) {
  const Gif scene = Scene();
  GSInterface whole;
  ASSERT_TRUE(whole.init(nullptr, {}));
  scene.Send(whole);
  EXPECT_NE(whole.memory().Read(0, 1, 45, 12, gm::PSMCT32), 0u);  // the triangle was drawn
  EXPECT_NE(whole.memory().Read(0, 1, 20, 20, gm::PSMCT32), 0u);  // the sprite was drawn
  std::mt19937 rng(5);
  for (int round = 0; round < 8; ++round) {
    GSInterface cut;
    ASSERT_TRUE(cut.init(nullptr, {}));
    size_t at = 0;
    while (at < scene.size()) {
      const size_t n = std::min<size_t>(scene.size() - at, 16 * (rng() % 5));
      cut.gif_transfer(1, scene.data() + at, n);
      at += n;
    }
    ASSERT_TRUE(SameMemory(whole, cut)) << "round " << round;
  }
  // A trailing partial quadword is dropped, so the next packet still starts with a tag.
  GSInterface ragged;
  ASSERT_TRUE(ragged.init(nullptr, {}));
  std::vector<uint8_t> first(scene.data(), scene.data() + 16 * 12);
  first.insert(first.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ragged.gif_transfer(1, first.data(), first.size());
  ragged.gif_transfer(1, scene.data() + 16 * 12, scene.size() - 16 * 12);
  EXPECT_TRUE(SameMemory(whole, ragged));
}

TEST(GsGif, PathsKeepTheirOwnState) {
  // A tag opened on path 1 waits for its data while path 2 and 3 packets pass.
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  Gif head;
  head.Tag(1, 0, 4, 0x0 | 0x1 << 4 | 0x5 << 8 | 0x5 << 12);
  gs.gif_transfer(1, head.data(), head.size());
  Gif other;
  other.Ad({{PRIM, Prim(0)}, {RGBAQ, Rgba(1, 1, 1, 1)}, {XYZ2, Xyz(5 * 16, 5 * 16)}});
  other.Send(gs, 2);
  other.Send(gs, 3);
  Gif data;
  data.Qword(Prim(6), 0).Qword(9, 9 | uint64_t(9) << 32).Qword(0, 0).Qword(16 * 3 | uint64_t(16 * 3) << 32, 0);
  gs.gif_transfer(1, data.data(), data.size());
  EXPECT_EQ(gs.memory().Read(0, 1, 5, 5, gm::PSMCT32), 0x01010101u);
  EXPECT_EQ(gs.memory().Read(0, 1, 2, 2, gm::PSMCT32), 0x09090009u);  // packed RGBAQ: R at 0, G at 32, B at 64, A at 96
}

TEST(GsGif, ReglistOddCountPadsPackedQResetAdcAndIgnoredRegisters) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Prepare(gs);
  // REGLIST of three registers: the fourth word is padding, whatever it holds.
  Gif r;
  r.Tag(1, 1, 3, 0x0 | 0x1 << 4 | 0x5 << 8);
  r.Qword(Prim(0), Rgba(3, 3, 3, 3)).Qword(Xyz(16, 16), Xyz(16 * 9, 16 * 9));
  r.Ad({{XYZ2, Xyz(16 * 2, 16 * 2)}});
  r.Send(gs);
  EXPECT_EQ(gs.memory().Read(0, 1, 1, 1, gm::PSMCT32), 0x03030303u);
  EXPECT_EQ(gs.memory().Read(0, 1, 2, 2, gm::PSMCT32), 0x03030303u);
  EXPECT_EQ(gs.memory().Read(0, 1, 9, 9, gm::PSMCT32), 0u);

  // Q from an ST descriptor lasts until the next PACKED tag, which resets it to 1.0.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) gs.memory().Write(0x1000, 1, x, y, gm::PSMCT32, 0x100 * y + x + 1);
  Gif q;
  q.Ad({{TEX0_1, Tex0(0x1000, 1, 0, 4, 4, true, 1)}, {CLAMP_1, 0}, {TEX1_1, 0}, {PRIM, Prim(0, false, true, false, false, false)}});
  uint32_t half, two;
  const float fh = 0.5f, f2 = 2.0f;
  std::memcpy(&half, &fh, 4);
  std::memcpy(&two, &f2, 4);
  // Within a tag, RGBAQ takes the Q of the ST before it: S / Q = 0.25 reads texel (4, 4).
  q.Tag(1, 0, 3, 0x2 | 0x1 << 4 | 0x5 << 8);
  q.Qword(half | uint64_t(half) << 32, two).Qword(0, 0).Qword(10 * 16 | uint64_t(10 * 16) << 32, 0);
  // A new PACKED tag resets Q to 1.0: texel (8, 8).
  q.Tag(1, 0, 1, 0x2).Qword(half | uint64_t(half) << 32, two);
  q.Tag(1, 0, 2, 0x1 | 0x5 << 4).Qword(0, 0).Qword(20 * 16 | uint64_t(20 * 16) << 32, 0);
  q.Send(gs);
  EXPECT_EQ(gs.memory().Read(0, 1, 10, 10, gm::PSMCT32), 0x404u + 1);
  EXPECT_EQ(gs.memory().Read(0, 1, 20, 20, gm::PSMCT32), 0x808u + 1);

  // ADC: the vertex enters the queue without drawing.
  Gif a;
  a.Ad({{PRIM, Prim(4)}, {RGBAQ, Rgba(7, 7, 7, 7)}});
  a.Tag(4, 0, 1, 0x5);
  auto xy = [](uint64_t x, uint64_t y) { return x * 16 | (y * 16) << 32; };  // packed XYZ2 layout
  a.Qword(xy(30, 30), uint64_t(1) << 47).Qword(xy(40, 30), 0);
  a.Qword(xy(30, 40), uint64_t(1) << 47).Qword(xy(40, 40), 0);
  a.Send(gs);
  EXPECT_EQ(gs.memory().Read(0, 1, 31, 31, gm::PSMCT32), 0u);           // first triangle not drawn
  EXPECT_EQ(gs.memory().Read(0, 1, 38, 38, gm::PSMCT32), 0x07070707u);  // second one drawn

  // TEXFLUSH and unknown registers change nothing.
  std::vector<uint8_t> before(gs.memory().data(), gs.memory().data() + gm::kMemorySize);
  Gif u;
  u.Ad({{TEXFLUSH, 0}, {0x7F, ~0ull}, {0x30, ~0ull}});
  u.Send(gs);
  EXPECT_EQ(std::memcmp(before.data(), gs.memory().data(), gm::kMemorySize), 0);
  Sprite(gs, Prim(6), Rgba(1, 2, 3, 4), 0, 0, 16, 16);
  EXPECT_EQ(gs.memory().Read(0, 1, 0, 0, gm::PSMCT32), 0x04030201u);
}

TEST(GsGif, ImageInTheDisabledFormatAndThroughHwreg) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  Gif g;
  g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, 0, 1, 0)}, {TRXPOS, 0}, {TRXREG, Trxreg(4, 1)}, {TRXDIR, 0}});
  g.Tag(1, 3, 0, 0).Qword(0x2222222211111111ull, 0x4444444433333333ull);
  g.Send(gs);
  EXPECT_EQ(gs.memory().Read(0, 1, 3, 0, gm::PSMCT32), 0x44444444u);
  Gif h;
  h.Ad({{TRXREG, Trxreg(2, 1)}, {TRXDIR, 0}, {HWREG, 0x6666666655555555ull}});
  h.Send(gs);
  EXPECT_EQ(gs.memory().Read(0, 1, 0, 0, gm::PSMCT32), 0x55555555u);
  EXPECT_EQ(gs.memory().Read(0, 1, 1, 0, gm::PSMCT32), 0x66666666u);
}

// ---------------------------------------------------------------------------------------
// Scan-out

TEST(GsScanout, CircuitsMergeAtTheirFrameBufferOffsets) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  auto p1 = [](uint32_t x, uint32_t y) { return (x & 255) | (y & 255) << 8 | 0x40u << 16 | 0x80u << 24; };
  auto p2 = [](uint32_t x, uint32_t y) { return 0x10u | ((x + y) & 255) << 16; };
  for (uint32_t y = 0; y < 448; ++y) {
    for (uint32_t x = 0; x < 512; ++x) {
      gs.memory().Write(0x20 * 32, 10, 64 + x, 16 + y, gm::PSMCT32, p1(x, y));
      gs.memory().Write(0x100 * 32, 8, x, y, gm::PSMCT32, p2(x, y));
    }
  }
  PrivRegisterState& priv = gs.get_priv_register_state();
  priv[PrivRegisterState::DISPFB1] = 0x20 | 10u << 9 | uint64_t(64) << 32 | uint64_t(16) << 43;
  priv[PrivRegisterState::DISPFB2] = 0x100 | 8u << 9;
  const uint64_t display = 0x27C | 0x32u << 12 | 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
  priv[PrivRegisterState::DISPLAY1] = display;
  priv[PrivRegisterState::DISPLAY2] = display;
  priv[PrivRegisterState::BGCOLOR] = 0x123456;
  struct Case {
    uint64_t pmode;
    int which;  // 0 none, 1 circuit 1, 2 circuit 2, 3 both at ALP 0x80, 4 circuit 1 over BGCOLOR
  } cases[] = {{0, 0}, {0xFF21, 1}, {0x2, 2}, {0x8023, 3}, {0x40A1, 4}};
  for (const Case& c : cases) {
    priv[PrivRegisterState::PMODE] = c.pmode;
    const auto out = gs.vsync({});
    if (c.which == 0) {
      EXPECT_FALSE(out);
      EXPECT_EQ(out.pixels, nullptr);
      continue;
    }
    ASSERT_TRUE(out);
    ASSERT_EQ(out.width, 512u);
    ASSERT_EQ(out.height, 448u);
    for (uint32_t y : {0u, 1u, 200u, 447u}) {
      for (uint32_t x : {0u, 3u, 300u, 511u}) {
        const uint32_t a = p1(x, y) & 0xFFFFFF, b = p2(x, y) & 0xFFFFFF;
        uint32_t want = c.which == 1 ? a : b;
        if (c.which == 3) {
          want = 0;
          for (int ch = 0; ch < 24; ch += 8)
            want |= ((((a >> ch) & 255) * 128 + ((b >> ch) & 255) * 127) / 255) << ch;
        } else if (c.which == 4) {  // SLBG with ALP 0x40 over BGCOLOR 0x123456
          want = 0;
          for (int ch = 0; ch < 24; ch += 8)
            want |= ((((a >> ch) & 255) * 0x40 + ((0x123456u >> ch) & 255) * (255 - 0x40)) / 255) << ch;
        }
        ASSERT_EQ(out.pixels[y * 512 + x], want | 0xFF000000u) << c.pmode << " " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Robustness and threads

TEST(GsRobustness, RandomGifStreamsNeverCrash) {
  std::mt19937 rng(20240613);
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  std::vector<uint8_t> packet, fifo(64 * 16);
  for (int i = 0; i < 3000; ++i) {
    const size_t qwords = rng() % 24;
    packet.resize(qwords * 16 + (rng() % 4 == 0 ? rng() % 16 : 0));
    for (uint8_t& b : packet) b = static_cast<uint8_t>(rng());
    // Keep tags short now and then so that register writes and kicks happen often.
    for (size_t q = 0; q + 16 <= packet.size(); q += 16) {
      if (rng() % 3 == 0) {
        packet[q + 1] &= 0x80;
        packet[q] &= 7;
      }
    }
    gs.gif_transfer(rng() % 4, packet.data(), packet.size());
    switch (rng() % 16) {
      case 0: {
        PrivRegisterState& priv = gs.get_priv_register_state();
        priv[rng() % 16] = uint64_t(rng()) << 32 | rng();
        const auto out = gs.vsync({});
        if (out) {
          ASSERT_LE(out.width * out.height, 2048u * 2048u);
        }
        break;
      }
      case 1:
        gs.read_transfer_fifo(fifo.data(), rng() % 64);
        break;
      case 2:
        gs.map_vram_read(rng(), rng());
        break;
      default:
        break;
    }
  }
  SUCCEED();
}

TEST(GsThreads, PictureDoesNotDependOnTheThreadCount) {
  auto draw = [](GSInterface& gs) {
    Gif g;
    g.Ad({{FRAME_1, Frame(0, 8, 0)},
          {SCISSOR_1, Scissor(0, 511, 0, 447)},
          {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
          {ZBUF_1, Zbuf(0x100, 0, true)},
          {PRMODECONT, 1},
          {ALPHA_1, Alpha(0, 1, 0, 1)}});
    g.Ad({{PRIM, Prim(6)}, {RGBAQ, Rgba(10, 20, 30, 128)}, {XYZ2, Xyz(0, 0)}, {XYZ2, Xyz(512 * 16, 448 * 16)}});
    g.Ad({{PRIM, Prim(3, true, false, false, true)},
          {RGBAQ, Rgba(250, 0, 0, 60)}, {XYZ2, Xyz(3 * 16 + 5, 7 * 16)},
          {RGBAQ, Rgba(0, 250, 0, 90)}, {XYZ2, Xyz(500 * 16, 100 * 16 + 3)},
          {RGBAQ, Rgba(0, 0, 250, 120)}, {XYZ2, Xyz(90 * 16, 440 * 16)}});
    g.Ad({{PRIM, Prim(6, false, false, false, true)}, {RGBAQ, Rgba(200, 200, 0, 50)}, {XYZ2, Xyz(16 * 16, 16 * 16)},
          {XYZ2, Xyz(480 * 16, 400 * 16)}});
    g.Send(gs);
  };
  GSInterface one, many;
  ASSERT_TRUE(one.init(nullptr, {}));
  ASSERT_TRUE(many.init(nullptr, {}));
  one.set_worker_threads(1);
  many.set_worker_threads(4, false);
  draw(one);
  draw(many);
  EXPECT_NE(one.memory().Read(0, 8, 300, 300, gm::PSMCT32), 0u);
  EXPECT_TRUE(SameMemory(one, many));
}

TEST(GsThreads, InstancesOnDifferentThreadsDoNotInterfere) {
  // Each instance draws its own scene with a texture, a CLUT and transfers; run
  // together on four threads they must give what each gives alone.
  auto scene = [](GSInterface& gs, uint32_t k) {
    Prepare(gs);
    std::vector<uint8_t> tex(16 * 16);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint8_t>(i * (k + 3));
    Upload(gs, 0x1000, 2, gm::PSMT8, 0, 0, 16, 16, tex);
    for (uint32_t i = 0; i < 256; ++i) gs.memory().Write(0x2000, 1, i % 16, i / 16, gm::PSMCT32, i * 0x01010101u + k);
    for (int rep = 0; rep < 20; ++rep) {
      Gif g;
      g.Ad({{TEX0_1, Tex0(0x1000, 2, gm::PSMT8, 4, 4, true, 0, 0x2000, 0, 0, 0, 1)},
            {CLAMP_1, 0},
            {TEX1_1, (k & 1) ? 32u : 0u},
            {PRIM, Prim(3, true, true, false, true)},
            {ALPHA_1, Alpha(0, 1, 0, 1)},
            {RGBAQ, Rgba(200, 10 * k, 50, 100)}, {UV, Uv(0, 0)}, {XYZ2, Xyz(rep * 16, 0)},
            {RGBAQ, Rgba(20, 100, 250, 60)}, {UV, Uv(256, 0)}, {XYZ2, Xyz(63 * 16, rep * 32)},
            {RGBAQ, Rgba(90, 90, 90, 128)}, {UV, Uv(0, 256)}, {XYZ2, Xyz(k * 16, 63 * 16)}});
      g.Send(gs);
    }
  };
  std::vector<std::vector<uint8_t>> alone(4);
  for (uint32_t k = 0; k < 4; ++k) {
    GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    scene(gs, k);
    alone[k].assign(gs.memory().data(), gs.memory().data() + gm::kMemorySize);
  }
  std::vector<std::unique_ptr<GSInterface>> many;
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < 4; ++k) {
    many.push_back(std::make_unique<GSInterface>());
    ASSERT_TRUE(many.back()->init(nullptr, {}));
  }
  for (uint32_t k = 0; k < 4; ++k) threads.emplace_back([&, k] { scene(*many[k], k); });
  for (auto& t : threads) t.join();
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(std::memcmp(alone[k].data(), many[k]->memory().data(), gm::kMemorySize), 0) << k;
  }
}

TEST(GsInterface, MappedRangesWrapAtTheEndOfMemory) {
  GSInterface gs;
  ASSERT_TRUE(gs.init(nullptr, {}));
  uint8_t* mem = gs.memory().data();
  for (uint32_t i = 0; i < 16; ++i) mem[gm::kMemorySize - 16 + i] = static_cast<uint8_t>(0xA0 + i), mem[i] = static_cast<uint8_t>(i);
  const auto* r = static_cast<const uint8_t*>(gs.map_vram_read(gm::kMemorySize - 8, 16));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r[i], i < 8 ? 0xA8 + i : i - 8) << i;
  EXPECT_EQ(gs.map_vram_read(64, 16), mem + 64);  // inside: memory itself
  auto* w = static_cast<uint8_t*>(gs.map_vram_write(gm::kMemorySize - 4, 8));
  for (uint32_t i = 0; i < 8; ++i) w[i] = static_cast<uint8_t>(0x50 + i);
  gs.end_vram_write(gm::kMemorySize - 4, 8);
  EXPECT_EQ(mem[gm::kMemorySize - 1], 0x53);
  EXPECT_EQ(mem[3], 0x57);
  EXPECT_EQ(mem[4], 4);
}

// reset() gives what a fresh instance gives: after a stream that leaves transfers open,
// paths inside tags, a CLUT, registers and FIFO data behind, a second stream draws, shows
// and reads back exactly as on a new instance (super-sampled, so the samples are reset too).
TEST(GsInterface, ResetEqualsAFreshInstance) {
  auto play = [](GSInterface& gs, const std::vector<gstest::Step>& steps, std::vector<uint32_t>* seen) {
    std::vector<uint8_t> fifo(4 * 16);
    for (const gstest::Step& st : steps) {
      gs.gif_transfer(st.path, st.gif.data(), st.gif.size());
      if (st.after == 1) {
        auto& priv = gs.get_priv_register_state();
        priv[PrivRegisterState::DISPFB1] = st.dispfb;
        priv[PrivRegisterState::DISPLAY1] = st.display;
        priv[PrivRegisterState::PMODE] |= 1;
        const auto out = gs.vsync({});
        if (out) seen->insert(seen->end(), out.pixels, out.pixels + size_t{out.width} * out.height);
      } else if (st.after == 2) {
        gs.read_transfer_fifo(fifo.data(), 4);
        for (size_t i = 0; i < fifo.size(); i += 4) seen->push_back(fifo[i] | fifo[i + 1] << 8 | fifo[i + 2] << 16);
      }
    }
    gs.flush();
  };
  qvngs::GSOptions opt;
  opt.super_sampling = 4;
  const std::vector<gstest::Step> first = gstest::RandomStream(7, 300);
  const std::vector<gstest::Step> second = gstest::RandomStream(8, 300);
  GSInterface used, fresh;
  ASSERT_TRUE(used.init(nullptr, opt));
  ASSERT_TRUE(fresh.init(nullptr, opt));
  std::vector<uint32_t> ignored, seen_used, seen_fresh;
  play(used, first, &ignored);
  // Leave a host-to-local transfer open and path 2 inside an IMAGE tag.
  Gif open;
  open.Ad({{BITBLTBUF, 0x100ull << 32 | 1ull << 48}, {TRXPOS, 0}, {TRXREG, 64 | 64ull << 32}, {TRXDIR, 0}});
  open.Tag(100, 2, 0, 0);
  open.Send(used, 1);
  open.Send(used, 2);
  // A write through memory() held across a vblank is cleared as well.
  gm::Memory& held = used.memory();
  used.vsync({});
  held.data()[gm::kMemorySize - 1] = 1;
  used.reset();
  EXPECT_TRUE(std::all_of(used.memory().data(), used.memory().data() + gm::kMemorySize, [](uint8_t b) { return b == 0; }));
  play(used, second, &seen_used);
  play(fresh, second, &seen_fresh);
  EXPECT_TRUE(SameMemory(used, fresh));
  EXPECT_EQ(seen_used, seen_fresh);
  EXPECT_FALSE(seen_fresh.empty());
}

// The draw window cuts each primitive to the window at the top left of what the scissor
// leaves of its box, and each copy between local areas to the window at its top left: the
// same memory as a GS whose scissor (or copy) is that box.
TEST(GsInterface, DrawWindowCutsPrimitivesAndCopies) {
  struct Case {
    const char* name;
    uint64_t prim;
    std::vector<std::pair<uint32_t, uint32_t>> xy;  // vertices in pixels
    uint32_t x0, y0;                                 // the box's top left inside the scissor
  };
  const Case cases[] = {
      {"sprite", Prim(6), {{4, 2}, {100, 50}}, 10, 5},
      {"triangle", Prim(3, true), {{0, 0}, {120, 10}, {30, 60}}, 10, 5},
      {"line", Prim(1), {{2, 3}, {110, 40}}, 10, 5},
  };
  for (const Case& c : cases) {
    GSInterface cut, plain;
    ASSERT_TRUE(cut.init(nullptr, {}));
    ASSERT_TRUE(plain.init(nullptr, {}));
    cut.set_draw_window(16, 4);
    for (GSInterface* gs : {&cut, &plain}) {
      Prepare(*gs, 2, 0, 128, 64);
      const bool windowed = gs == &cut;
      Gif g;
      g.Ad({{SCISSOR_1, windowed ? Scissor(10, 120, 5, 60) : Scissor(c.x0, c.x0 + 15, c.y0, c.y0 + 3)},
            {PRIM, c.prim}});
      uint32_t k = 0;
      for (const auto& [x, y] : c.xy) g.Ad({{RGBAQ, Rgba(40 * ++k, 200, 90, 128)}, {XYZ2, Xyz(x * 16, y * 16)}});
      g.Send(*gs);
    }
    EXPECT_TRUE(SameMemory(cut, plain)) << c.name;
    const uint8_t* m = plain.memory().data();
    EXPECT_TRUE(std::any_of(m, m + gm::kMemorySize, [](uint8_t b) { return b != 0; })) << c.name;
  }
  GSInterface cut, plain;
  ASSERT_TRUE(cut.init(nullptr, {}));
  ASSERT_TRUE(plain.init(nullptr, {}));
  cut.set_draw_window(16, 4);
  for (GSInterface* gs : {&cut, &plain}) {
    for (uint32_t x = 0; x < 40; ++x)
      for (uint32_t y = 0; y < 20; ++y) gs->memory().Write(0, 2, x, y, gm::PSMCT32, x * 1000 + y + 1);
    Gif g;
    g.Ad({{BITBLTBUF, Bitblt(0, 2, 0, 0x800, 2, 0)},
          {TRXPOS, Trxpos(0, 0, 30, 40)},
          {TRXREG, gs == &cut ? Trxreg(40, 20) : Trxreg(16, 4)},
          {TRXDIR, 2}});
    g.Send(*gs);
  }
  EXPECT_TRUE(SameMemory(cut, plain));
  EXPECT_EQ(plain.memory().Read(0x800, 2, 45, 43, gm::PSMCT32), 15u * 1000 + 3 + 1);
}

TEST(GsInterface, OptionsPrivilegedSlotsAndSuperSampling) {
  GSInterface gs;
  qvngs::GSOptions bad;
  bad.vram_size = 0x200000;
  EXPECT_FALSE(gs.init(nullptr, bad));
  qvngs::GSOptions opt;
  opt.super_sampling = 4;
  ASSERT_TRUE(gs.init(nullptr, opt));
  EXPECT_EQ(gs.super_sampling_rate(), 4u);
  gs.set_super_sampling_rate(3, true, false);
  EXPECT_EQ(gs.super_sampling_rate(), 1u);
  PrivRegisterState& priv = gs.get_priv_register_state();
  priv[511] = 0xABCDEF;
  EXPECT_EQ(gs.get_priv_register_state().slots[511].value, 0xABCDEFu);
}
