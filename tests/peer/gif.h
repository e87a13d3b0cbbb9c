// Building GIF packets on the game's side: tags, A+D register writes, image uploads and
// simple primitives, as 64-bit words (two per quadword).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvnpeer {

// GS register addresses used through A+D.
enum GsReg : uint64_t {
  PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04, XYZ2 = 0x05, TEX0_1 = 0x06,
  CLAMP_1 = 0x08, FOG = 0x0A, XYZ3 = 0x0D, TEX1_1 = 0x14, XYOFFSET_1 = 0x18, PRMODECONT = 0x1A,
  TEXCLUT = 0x1C, TEXA = 0x3B, TEXFLUSH = 0x3F, SCISSOR_1 = 0x40, ALPHA_1 = 0x42,
  DTHE = 0x45, COLCLAMP = 0x46, TEST_1 = 0x47, FBA_1 = 0x4A, FRAME_1 = 0x4C, ZBUF_1 = 0x4E,
  BITBLTBUF = 0x50, TRXPOS = 0x51, TRXREG = 0x52, TRXDIR = 0x53,
};

// Privileged register addresses for MsgPrivReg (byte offsets in the block).
enum GsPriv : uint32_t {
  kPMODE = 0x0000, kSMODE2 = 0x0020, kDISPFB1 = 0x0070, kDISPLAY1 = 0x0080, kDISPFB2 = 0x0090,
  kDISPLAY2 = 0x00A0, kBGCOLOR = 0x00E0,
};

// Primitive types for PRIM.
enum : uint64_t { kPoint = 0, kLine = 1, kLineStrip = 2, kTri = 3, kTriStrip = 4, kTriFan = 5, kSprite = 6 };

struct GifPacket {
  std::vector<uint64_t> q;

  // GIFtag: nloop, end of packet, PRIM field (used when pre), flag (0 PACKED, 1 REGLIST,
  // 2 IMAGE), nreg descriptors of 4 bits each in regs.
  void Tag(uint32_t nloop, bool eop, bool pre, uint64_t prim, uint32_t flg, uint32_t nreg,
           uint64_t regs) {
    q.push_back(uint64_t(nloop & 0x7FFF) | uint64_t(eop) << 15 | uint64_t(pre) << 46 |
                (prim & 0x7FF) << 47 | uint64_t(flg & 3) << 58 | uint64_t(nreg & 15) << 60);
    q.push_back(regs);
  }
  // A PACKED tag of n A+D register writes; follow it with n Ad() calls.
  void AdTag(uint32_t n, bool eop = false) { Tag(n, eop, false, 0, 0, 1, 0xE); }
  void Ad(uint64_t reg, uint64_t value) {
    q.push_back(value);
    q.push_back(reg);
  }
  // Several A+D writes under one tag.
  void Regs(std::initializer_list<std::pair<uint64_t, uint64_t>> regs, bool eop = false) {
    AdTag(static_cast<uint32_t>(regs.size()), eop);
    for (const auto& r : regs) Ad(r.first, r.second);
  }
  // A host-to-local image transfer of w x h pixels of storage mode psm to (x, y) of the
  // buffer at base block bp, width bw (in 64-pixel units); data holds the packed pixels.
  void Upload(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w,
              uint32_t h, const void* data, size_t bytes) {
    Regs({{BITBLTBUF, uint64_t(bp & 0x3FFF) << 32 | uint64_t(bw & 0x3F) << 48 |
                          uint64_t(psm & 0x3F) << 56},
          {TRXPOS, uint64_t(x & 0x7FF) << 32 | uint64_t(y & 0x7FF) << 48},
          {TRXREG, uint64_t(w & 0xFFF) | uint64_t(h & 0xFFF) << 32},
          {TRXDIR, 0}});
    size_t qwords = (bytes + 15) / 16;
    Tag(static_cast<uint32_t>(qwords), false, false, 0, 2, 0, 0);
    size_t at = q.size();
    q.resize(at + qwords * 2, 0);
    std::memcpy(&q[at], data, bytes);
  }
  // A local-to-host transfer of w x h pixels from (x, y) of the buffer at bp/bw/psm; its
  // data is then read with MsgFifoRead.
  void Download(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w,
                uint32_t h) {
    Regs({{BITBLTBUF, uint64_t(bp & 0x3FFF) | uint64_t(bw & 0x3F) << 16 |
                          uint64_t(psm & 0x3F) << 24},
          {TRXPOS, uint64_t(x & 0x7FF) | uint64_t(y & 0x7FF) << 16},
          {TRXREG, uint64_t(w & 0xFFF) | uint64_t(h & 0xFFF) << 32},
          {TRXDIR, 1}});
  }
  // Drawing context 1: frame buffer at fbp (in 2048-word units) of width fbw (64-pixel
  // units) and storage mode psm, no depth test, scissor over w x h, offset 0.
  void Context(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t w, uint32_t h) {
    Regs({{FRAME_1, uint64_t(fbp & 0x1FF) | uint64_t(fbw & 0x3F) << 16 | uint64_t(psm & 0x3F) << 24},
          {ZBUF_1, uint64_t(1) << 32},  // depth writes masked
          {TEST_1, uint64_t(1) << 16 | uint64_t(1) << 17},  // ZTE on, ZTST always
          {XYOFFSET_1, 0},
          {SCISSOR_1, uint64_t(w - 1) << 16 | uint64_t(h - 1) << 48},
          {PRMODECONT, 1},
          {FBA_1, 0},
          {DTHE, 0},
          {COLCLAMP, 1}});
  }
  static uint64_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 0x80) {
    return uint64_t(r & 0xFF) | uint64_t(g & 0xFF) << 8 | uint64_t(b & 0xFF) << 16 |
           uint64_t(a & 0xFF) << 24 | uint64_t(0x3F800000) << 32;  // Q = 1.0
  }
  // Window coordinates in pixels (12.4 fixed point inside), depth z.
  static uint64_t Xyz(int x16, int y16, uint32_t z = 0) {
    return uint64_t(uint32_t(x16) & 0xFFFF) | uint64_t(uint32_t(y16) & 0xFFFF) << 16 | uint64_t(z) << 32;
  }
  static uint64_t Uv(int u16, int v16) {
    return uint64_t(uint32_t(u16) & 0x3FFF) | uint64_t(uint32_t(v16) & 0x3FFF) << 16;
  }
  // A flat rectangle [x0, x1) x [y0, y1) in pixels.
  void Rect(int x0, int y0, int x1, int y1, uint64_t rgba) {
    Regs({{PRIM, kSprite}, {RGBAQ, rgba}, {XYZ2, Xyz(x0 * 16, y0 * 16)}, {XYZ2, Xyz(x1 * 16, y1 * 16)}});
  }
  std::vector<uint64_t> Take() {
    std::vector<uint64_t> r;
    r.swap(q);
    return r;
  }
  uint32_t Bytes() const { return static_cast<uint32_t>(q.size() * 8); }
};

}  // namespace qvnpeer
