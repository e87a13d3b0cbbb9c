// Builders for GIF packets and GS register values used by the software GS tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/gs/gs_interface.h"

namespace gstest {

// Register addresses used as the high word of each A+D quadword, with the context-1 register of
// each pair where one exists.
enum : uint32_t {
  PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04, XYZ2 = 0x05, TEX0_1 = 0x06,
  CLAMP_1 = 0x08, FOG = 0x0A, XYZ3 = 0x0D, TEX1_1 = 0x14, TEX2_1 = 0x16, XYOFFSET_1 = 0x18,
  PRMODECONT = 0x1A, PRMODE = 0x1B, TEXCLUT = 0x1C, SCANMSK = 0x22, TEXA = 0x3B, FOGCOL = 0x3D,
  TEXFLUSH = 0x3F, SCISSOR_1 = 0x40, ALPHA_1 = 0x42, DIMX = 0x44, DTHE = 0x45, COLCLAMP = 0x46,
  TEST_1 = 0x47, PABE = 0x49, FBA_1 = 0x4A, FRAME_1 = 0x4C, ZBUF_1 = 0x4E, BITBLTBUF = 0x50,
  TRXPOS = 0x51, TRXREG = 0x52, TRXDIR = 0x53, HWREG = 0x54,
};

// Packs PRIM: the primitive type (3 is a triangle, 6 a sprite in these tests) in the low bits,
// then one flag bit each; fst defaults to true, so texture coordinates come from UV rather than
// ST.
inline uint64_t Prim(uint32_t type, bool iip = false, bool tme = false, bool fge = false, bool abe = false,
                     bool fst = true) {
  return type | uint64_t(iip) << 3 | uint64_t(tme) << 4 | uint64_t(fge) << 5 | uint64_t(abe) << 6 |
         uint64_t(fst) << 8;
}
// Colour bytes are ORed unmasked in 32 bits, so each component must stay at or below 255 or it
// spills into the next one; Q's float bits fill the high word, copied with memcpy rather than a
// cast.
inline uint64_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q = 1.0f) {
  uint32_t qb;
  std::memcpy(&qb, &q, 4);
  return r | g << 8 | b << 16 | uint64_t(a) << 24 | uint64_t(qb) << 32;
}
// Position in 1/16 pixels.
inline uint64_t Xyz(uint32_t x16, uint32_t y16, uint32_t z = 0) {
  // Each coordinate has 16 bits, so x16 at or above 65536 (4096 pixels) would corrupt y; Xyz(20 *
  // 16, 10 * 16) gives 320 | 160 << 16.
  return x16 | uint64_t(y16) << 16 | uint64_t(z) << 32;
}
inline uint64_t Uv(uint32_t u16, uint32_t v16) { return u16 | uint64_t(v16) << 16; }
inline uint64_t St(float s, float t) {
  uint32_t sb, tb;
  std::memcpy(&sb, &s, 4);
  std::memcpy(&tb, &t, 4);
  return sb | uint64_t(tb) << 32;
}
// fbp counts in units of 32 blocks, unlike Tex0's tbp: the tests pass 0x1000 / 32 here and 0x1000
// to Tex0 for the same buffer.
inline uint64_t Frame(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t fbmsk = 0) {
  return fbp | uint64_t(fbw) << 16 | uint64_t(psm) << 24 | uint64_t(fbmsk) << 32;
}
inline uint64_t Zbuf(uint32_t zbp, uint32_t psm, bool zmsk) {
  return zbp | uint64_t(psm & 15) << 24 | uint64_t(zmsk) << 32;
}
inline uint64_t Scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  return x0 | uint64_t(x1) << 16 | uint64_t(y0) << 32 | uint64_t(y1) << 48;
}
inline uint64_t TestReg(bool ate, uint32_t atst, uint32_t aref, uint32_t afail, bool date, bool datm, bool zte,
                     uint32_t ztst) {
  return uint64_t(ate) | uint64_t(atst) << 1 | uint64_t(aref) << 4 | uint64_t(afail) << 12 |
         uint64_t(date) << 14 | uint64_t(datm) << 15 | uint64_t(zte) << 16 | uint64_t(ztst) << 17;
}
// Each of a to d is a 2-bit selector shifted in 32-bit arithmetic; a value above 3 overlaps its
// neighbour.
inline uint64_t Alpha(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix = 0) {
  return a | b << 2 | c << 4 | d << 6 | uint64_t(fix) << 32;
}
// tw and th are exponents of two: 6, 6 describes the 64 x 64 texture BusyTexture uploads.
inline uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, bool tcc, uint32_t tfx,
                     uint32_t cbp = 0, uint32_t cpsm = 0, uint32_t csm = 0, uint32_t csa = 0, uint32_t cld = 0) {
  return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
         uint64_t(tcc) << 34 | uint64_t(tfx) << 35 | uint64_t(cbp) << 37 | uint64_t(cpsm) << 51 |
         uint64_t(csm) << 55 | uint64_t(csa) << 56 | uint64_t(cld) << 61;
}
inline uint64_t Bitblt(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
  return sbp | uint64_t(sbw) << 16 | uint64_t(spsm) << 24 | uint64_t(dbp) << 32 | uint64_t(dbw) << 48 |
         uint64_t(dpsm) << 56;
}
inline uint64_t Trxpos(uint32_t ssax, uint32_t ssay, uint32_t dsax, uint32_t dsay, uint32_t dir = 0) {
  return ssax | uint64_t(ssay) << 16 | uint64_t(dsax) << 32 | uint64_t(dsay) << 48 | uint64_t(dir) << 59;
}
// Width sits in the low word and height in the high word, with no other fields.
inline uint64_t Trxreg(uint32_t w, uint32_t h) { return w | uint64_t(h) << 32; }

// A GIF packet under construction, as 64-bit words (two per quadword).
struct Gif {
  // Raw packet words; a quadword is two consecutive entries, low word first.
  std::vector<uint64_t> w;

  // nreg is masked to 4 bits, so a count of 16 is encoded as 0; the second word lists the register
  // descriptors.
  Gif& Tag(uint32_t nloop, uint32_t flg, uint32_t nreg, uint64_t regs, bool eop = true, bool pre = false,
           uint32_t prim = 0) {
    w.push_back(nloop | uint64_t(eop) << 15 | uint64_t(pre) << 46 | uint64_t(prim) << 47 | uint64_t(flg) << 58 |
                uint64_t(nreg & 15) << 60);
    w.push_back(regs);
    return *this;
  }
  Gif& Qword(uint64_t lo, uint64_t hi) {
    w.push_back(lo);
    w.push_back(hi);
    return *this;
  }
  // A PACKED tag of A+D quadwords.
  Gif& Ad(std::initializer_list<std::pair<uint32_t, uint64_t>> regs) {
    // One register per loop, descriptor 0xE (A+D), so each quadword below carries data low and the
    // register address high.
    Tag(static_cast<uint32_t>(regs.size()), 0, 1, 0xE);
    for (const auto& r : regs) Qword(r.second, r.first);
    return *this;
  }
  Gif& Image(const std::vector<uint8_t>& bytes) {
    // Rounds up to whole quadwords and zero-pads: 4096 bytes become 256 quadwords, 4097 bytes
    // become 257.
    const size_t qw = (bytes.size() + 15) / 16;
    Tag(static_cast<uint32_t>(qw), 2, 0, 0);
    std::vector<uint8_t> padded(bytes);
    padded.resize(qw * 16, 0);
    const size_t at = w.size();
    w.resize(at + qw * 2);
    // Bytes land in the words in host byte order, so data() returns exactly the bytes given
    // followed by the padding.
    std::memcpy(&w[at], padded.data(), padded.size());
    return *this;
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(w.data()); }
  size_t size() const { return w.size() * 8; }
  void Send(qvngs::GSInterface& gs, uint32_t path = 1) const { gs.gif_transfer(path, data(), size()); }
};

// Writing TRXDIR last starts a host-to-local transfer, and the image quadwords that follow in the
// same packet feed it; the source fields of BITBLTBUF are left zero.
inline void Upload(qvngs::GSInterface& gs, uint32_t dbp, uint32_t dbw, uint32_t psm, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
  Gif g;
  g.Ad({{BITBLTBUF, Bitblt(0, 0, 0, dbp, dbw, psm)},
        {TRXPOS, Trxpos(0, 0, x, y)},
        {TRXREG, Trxreg(w, h)},
        {TRXDIR, 0}});
  g.Image(bytes);
  g.Send(gs);
}

// A 64-pixel-wide CT32 frame at block 0 (FBW 1 = 64 pixels unless given), full scissor,
// no depth, no offset, PRIM attributes from PRIM.
inline void Prepare(qvngs::GSInterface& gs, uint32_t fbw = 1, uint32_t psm = 0, uint32_t w = 64, uint32_t h = 64) {
  Gif g;
  // The depth buffer at 0x100 is given with its write mask set, so drawing never writes depth. The
  // scissor bounds are inclusive, hence w - 1 and h - 1 (512 x 448 gives 0..511, 0..447); w or h
  // of 0 would wrap.
  g.Ad({{FRAME_1, Frame(0, fbw, psm)},
        {ZBUF_1, Zbuf(0x100, 0, true)},
        {SCISSOR_1, Scissor(0, w - 1, 0, h - 1)},
        {XYOFFSET_1, 0},
        {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
        {PRMODECONT, 1},
        {COLCLAMP, 1}});
  g.Send(gs);
}

inline void Sprite(qvngs::GSInterface& gs, uint64_t prim, uint64_t rgba, uint32_t x0, uint32_t y0, uint32_t x1,
                   uint32_t y1, uint32_t z = 0) {
  Gif g;
  // Two XYZ2 writes supply the two vertices; prim decides what they draw.
  g.Ad({{PRIM, prim}, {RGBAQ, rgba}, {XYZ2, Xyz(x0, y0, z)}, {XYZ2, Xyz(x1, y1, z)}});
  g.Send(gs);
}

// The busy frame: on a 512 x 448 CT32 frame at block 0, a clear, 2,000 small Gouraud
// triangles and 300 textured alpha-blended 32 x 32 sprites (tinted or modulated by the
// neutral 0x80) from a 64 x 64 CT32 texture at block 0x2000 (BusyTexture).
inline void BusyTexture(qvngs::GSInterface& gs) {
  std::vector<uint8_t> tex(64 * 64 * 4);
  // The fixed seed makes the texture identical in every run, which the thread comparisons rely on.
  std::mt19937 rng(1);
  for (uint8_t& b : tex) b = static_cast<uint8_t>(rng());
  Upload(gs, 0x2000, 1, 0, 0, 0, 64, 64, tex);
}
inline void BusyFrame(Gif& setup, Gif& work, bool tint) {
  setup.Ad({{FRAME_1, Frame(0, 8, 0)},
            {SCISSOR_1, Scissor(0, 511, 0, 447)},
            {XYOFFSET_1, 0},
            {TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
            {ZBUF_1, Zbuf(0x100, 0, true)},
            {PRMODECONT, 1},
            {COLCLAMP, 1},
            {TEXA, 0x80 | uint64_t(0x80) << 32},
            {CLAMP_1, 0},
            {TEX1_1, 0},
            {TEX0_1, Tex0(0x2000, 1, 0, 6, 6, true, 0)},
            {ALPHA_1, Alpha(0, 1, 0, 1)}});
  // Work is the clear sprite, 2,000 triangles and 300 sprites, 2,301 primitives per frame, the
  // count the banding test expects per frame.
  work.Ad({{PRIM, Prim(6)}, {RGBAQ, Rgba(0, 0, 0, 0)}, {XYZ2, Xyz(0, 0)}, {XYZ2, Xyz(512 * 16, 448 * 16)}});
  // A fixed seed so every thread count replays the same frame.
  std::mt19937 rng(3);
  work.Ad({{PRIM, Prim(3, true)}});
  for (int i = 0; i < 2000; ++i) {
    const uint32_t x = rng() % 490, y = rng() % 426;
    // Vertices sit at odd sixteenths (3, 7, 2, 9), so edges fall between pixel centres; x below
    // 490 plus 16 keeps each triangle inside the 512-pixel width.
    work.Ad({{RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz(x * 16 + 3, y * 16 + 7)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz((x + 16) * 16, y * 16 + 2)},
             {RGBAQ, Rgba(rng() & 255, rng() & 255, rng() & 255, 128)}, {XYZ2, Xyz(x * 16 + 9, (y + 16) * 16)}});
  }
  // One PRIM and colour for all 300 textured, blended sprites; tint false uses 128 in each
  // channel.
  work.Ad({{PRIM, Prim(6, false, true, false, true)},
           {RGBAQ, tint ? Rgba(200, 180, 90, 100) : Rgba(128, 128, 128, 100)}});
  for (int i = 0; i < 300; ++i) {
    // x below 480 and y below 416, plus 32, keeps each sprite inside 512 x 448.
    const uint32_t x = rng() % 480, y = rng() % 416;
    work.Ad({{UV, Uv(0, 0)}, {XYZ2, Xyz(x * 16, y * 16)}, {UV, Uv(32 * 16, 32 * 16)},
             {XYZ2, Xyz((x + 32) * 16, (y + 32) * 16)}});
  }
}

// Display registers that show the 512 x 448 CT32 frame at block 0 through circuit 1.
inline void Show512(qvngs::GSInterface& gs) {
  // Display setup goes straight to the privileged registers, not through a GIF packet; the same
  // DISPFB1 and DISPLAY1 values are reused by the thread tests' scan-out steps.
  auto& priv = gs.get_priv_register_state();
  priv[qvngs::PrivRegisterState::PMODE] = 0xFF01;
  priv[qvngs::PrivRegisterState::DISPFB1] = 8u << 9;
  priv[qvngs::PrivRegisterState::DISPLAY1] = 3u << 23 | uint64_t(2047) << 32 | uint64_t(447) << 44;
}

}  // namespace gstest
