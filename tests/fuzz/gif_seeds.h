// GIF streams of every kind the game sends, for the fuzz targets' seed inputs: image
// uploads in every storage mode, CLUT loads, textured sprites of glyph size, Gouraud and
// textured triangles with depth, strips, fans, lines and points in PACKED and REGLIST form,
// transfers between local areas and to the host, art marks, native draws on path 1 and a
// post-processing pass reading the frame back, plus random but well-formed packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "peer/gif.h"

namespace qvnfuzz {

struct Part {
  uint32_t path = 2;
  std::vector<uint8_t> bytes;
  bool vsync_after = false;
  // Native draws to announce before the part (effects layer): count, frame and depth page.
  uint32_t native = 0, fbp = 0, zbp = 0;
};
struct Packet {
  std::vector<Part> parts;
};

inline std::vector<uint8_t> Bytes(const std::vector<uint64_t>& q) {
  std::vector<uint8_t> b(q.size() * 8);
  if (!b.empty()) std::memcpy(b.data(), q.data(), b.size());
  return b;
}

// op, 16-bit length, bytes (longer byte strings are cut into several chunks).
inline void AppendChunk(std::vector<uint8_t>& out, uint8_t op, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  do {
    size_t n = bytes.size() - at;
    if (n > 0xFFF0) n = 0xFFF0;
    out.push_back(op);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  } while (at < bytes.size());
}

namespace seeds {

using qvnpeer::GifPacket;

inline uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp = 0,
                     uint32_t cpsm = 0, bool cld = true) {
  return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
         uint64_t(1) << 34 | uint64_t(cbp) << 37 | uint64_t(cpsm) << 51 | uint64_t(cld ? 1 : 0) << 61;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t k) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + k + (i >> 8) * 13);
  return v;
}

// Storage modes and their bits per pixel.
struct Psm {
  uint32_t psm, bits;
};
constexpr Psm kPsms[] = {{0x00, 32}, {0x01, 24}, {0x02, 16}, {0x0A, 16}, {0x13, 8},  {0x14, 4},  {0x1B, 8},
                         {0x24, 4},  {0x2C, 4},  {0x30, 32}, {0x31, 24}, {0x32, 16}, {0x3A, 16}};

}  // namespace seeds

inline std::vector<Packet> GifSeedPackets() {
  using namespace seeds;
  using qvnpeer::GifPacket;
  std::vector<Packet> out;
  auto one = [&](GifPacket& g, uint32_t path = 2, bool vsync = false) {
    Packet p;
    p.parts.push_back(Part{path, Bytes(g.Take()), vsync});
    out.push_back(std::move(p));
  };

  // Uploads in every storage mode, 16 x 16 at (8, 4) of a buffer at 1 MiB.
  for (const Psm& m : kPsms) {
    GifPacket g;
    const uint32_t bytes = 16 * 16 * m.bits / 8;
    std::vector<uint8_t> d = Pattern(bytes, m.psm);
    g.Upload(0x1000, 2, m.psm, 8, 4, 16, 16, d.data(), d.size());
    one(g, m.psm & 1 ? 3 : 2);
  }
  // A CT32 texture and glyph-sized textured sprites (UV), then with ST and Q.
  {
    GifPacket g;
    g.Context(0, 8, 0, 512, 448);
    std::vector<uint8_t> d = Pattern(32 * 32 * 4, 1);
    g.Upload(0x2000, 1, 0, 0, 0, 32, 32, d.data(), d.size());
    g.Regs({{qvnpeer::TEXFLUSH, 0}, {qvnpeer::TEX0_1, Tex0(0x2000, 1, 0, 5, 5)}, {qvnpeer::TEX1_1, 0}});
    for (int i = 0; i < 4; i++) {
      g.Regs({{qvnpeer::PRIM, 0x116},
              {qvnpeer::UV, GifPacket::Uv(i * 16, 0)},
              {qvnpeer::XYZ2, GifPacket::Xyz((20 + i * 20) * 16, 30 * 16)},
              {qvnpeer::UV, GifPacket::Uv((i + 1) * 16 * 8, 16 * 12)},
              {qvnpeer::XYZ2, GifPacket::Xyz((28 + i * 20) * 16, 42 * 16)}});
    }
    g.Regs({{qvnpeer::PRIM, 0x016 | 0x40},
            {qvnpeer::ST, 0},
            {qvnpeer::RGBAQ, GifPacket::Rgba(128, 128, 128)},
            {qvnpeer::XYZ2, GifPacket::Xyz(100 * 16, 100 * 16)},
            {qvnpeer::ST, 0x3F8000003F800000ull},
            {qvnpeer::XYZ2, GifPacket::Xyz(140 * 16, 130 * 16)}},
           true);
    one(g, 2, true);
  }
  // An 8-bit texture with a 256-colour CT32 CLUT, a 4-bit one with a CT16 CLUT, bilinear.
  for (uint32_t t = 0; t < 2; t++) {
    GifPacket g;
    g.Context(0, 8, 0, 512, 448);
    std::vector<uint8_t> clut = Pattern(t ? 16 * 2 : 256 * 4, 9);
    if (t)
      g.Upload(0x3000, 1, 0x02, 0, 0, 8, 2, clut.data(), clut.size());
    else
      g.Upload(0x3000, 1, 0x00, 0, 0, 16, 16, clut.data(), clut.size());
    std::vector<uint8_t> d = Pattern(64 * 64 * (t ? 4 : 8) / 8, 3);
    g.Upload(0x2800, 1, t ? 0x14 : 0x13, 0, 0, 64, 64, d.data(), d.size());
    g.Regs({{qvnpeer::TEX0_1, Tex0(0x2800, 1, t ? 0x14 : 0x13, 6, 6, 0x3000, t ? 2 : 0)},
            {qvnpeer::TEX1_1, 0x60},
            {qvnpeer::CLAMP_1, 1},
            {qvnpeer::TEXA, 0x80ull << 32 | 0x80},
            {qvnpeer::PRIM, 0x156},
            {qvnpeer::UV, 0},
            {qvnpeer::XYZ2, GifPacket::Xyz(200 * 16, 50 * 16)},
            {qvnpeer::UV, GifPacket::Uv(64 * 16, 64 * 16)},
            {qvnpeer::XYZ2, GifPacket::Xyz(300 * 16, 150 * 16)}});
    one(g);
  }
  // Gouraud triangles with a depth buffer; a PACKED strip and a fan with PRIM in the tag;
  // a REGLIST of lines; points.
  {
    GifPacket g;
    g.Regs({{qvnpeer::FRAME_1, 0 | 8ull << 16},
            {qvnpeer::ZBUF_1, 0x70},
            {qvnpeer::TEST_1, 1ull << 16 | 3ull << 17},
            {qvnpeer::XYOFFSET_1, 0},
            {qvnpeer::SCISSOR_1, 511ull << 16 | 447ull << 48},
            {qvnpeer::ALPHA_1, 0x44},
            {qvnpeer::PRIM, 0x4B}});
    g.AdTag(9);
    for (int i = 0; i < 3; i++) {
      g.Ad(qvnpeer::RGBAQ, GifPacket::Rgba(200 * (i == 0), 200 * (i == 1), 200 * (i == 2)));
      g.Ad(qvnpeer::XYZ2, GifPacket::Xyz((50 + 150 * (i & 1)) * 16, (50 + 100 * (i >> 1)) * 16, 1000 + i));
      g.Ad(qvnpeer::FOG, 0x80ull << 56);
    }
    // Strip: PACKED, PRIM from the tag, RGBAQ and XYZ2 per vertex.
    g.Tag(6, false, true, 0x0C, 0, 2, 0x51);
    for (int i = 0; i < 6; i++) {
      g.q.push_back(uint64_t(40 + i * 30) | uint64_t(90) << 32);
      g.q.push_back(uint64_t(200) | uint64_t(0x80) << 32);
      g.q.push_back(uint64_t((100 + i * 20) * 16) | uint64_t((200 + (i & 1) * 40) * 16) << 32);
      g.q.push_back(uint64_t(500 + i) << 0);
    }
    // Fan: PACKED with ST, RGBAQ, XYZF2.
    g.Tag(5, false, true, 0x15, 0, 3, 0x412);
    for (int i = 0; i < 5; i++) {
      g.q.push_back(0x3F0000003F000000ull);
      g.q.push_back(0x3F800000);
      g.q.push_back(uint64_t(255) | uint64_t(i * 40) << 32);
      g.q.push_back(uint64_t(128) | uint64_t(0x80) << 32);
      g.q.push_back(uint64_t((300 + i * 10) * 16) | uint64_t((300 + (i % 2) * 50) * 16) << 32);
      g.q.push_back(uint64_t(700) << 4 | uint64_t(0x40) << 36);
    }
    // REGLIST: PRIM line strip, then RGBAQ + XYZ2 pairs.
    g.Tag(4, false, true, 0x02, 1, 2, 0x51);
    for (int i = 0; i < 4; i++) {
      g.q.push_back(GifPacket::Rgba(255, 255, 0));
      g.q.push_back(GifPacket::Xyz((10 + i * 40) * 16, (400 - i * 30) * 16));
    }
    g.Regs({{qvnpeer::PRIM, 0}, {qvnpeer::XYZ2, GifPacket::Xyz(16 * 5, 16 * 5)}, {qvnpeer::XYZ3, GifPacket::Xyz(16 * 6, 16 * 5)}},
           true);
    one(g, 2, true);
  }
  // Local-to-local and local-to-host transfers; a HWREG write.
  {
    GifPacket g;
    std::vector<uint8_t> d = Pattern(64 * 8 * 4, 5);
    g.Upload(0x100, 1, 0, 0, 0, 64, 8, d.data(), d.size());
    g.Regs({{qvnpeer::BITBLTBUF, 0x100 | 1ull << 16 | 0x200ull << 32 | 1ull << 48},
            {qvnpeer::TRXPOS, 0},
            {qvnpeer::TRXREG, 64 | 8ull << 32},
            {qvnpeer::TRXDIR, 2}});
    g.Download(0x200, 1, 0, 0, 0, 8, 8);
    one(g);
    GifPacket h;
    h.Regs({{qvnpeer::BITBLTBUF, 0x300ull << 32 | 1ull << 48},
            {qvnpeer::TRXPOS, 0},
            {qvnpeer::TRXREG, 4 | 1ull << 32},
            {qvnpeer::TRXDIR, 0},
            {0x54, 0x1122334455667788ull},
            {0x54, 0x99AABBCCDDEEFF00ull}});
    one(h, 3);
  }
  // Art marks: a whole-set snapshot and a texture snapshot under TEX0.
  {
    GifPacket g;
    g.Regs({{qvnpeer::TEX0_1, Tex0(0x2000, 1, 0, 5, 5)},
            {qvnpeer::TEXFLUSH, 0x51564E4Dull << 32 | 3},
            {qvnpeer::TEXFLUSH, 0x51564E4Dull << 32 | 0x200 | 7}});
    one(g);
  }
  // Native draws into frame page 0 on path 1, then a full-screen sprite that reads the
  // frame back as a texture and a large blended sprite (a post-processing pass), a vblank.
  {
    Packet p;
    GifPacket g;
    g.Context(0, 8, 0, 512, 448);
    p.parts.push_back(Part{2, Bytes(g.Take())});
    GifPacket n;
    n.Tag(4, true, true, 0x0C, 0, 2, 0x41);
    for (int i = 0; i < 4; i++) {
      n.q.push_back(uint64_t(0x50) | uint64_t(0x60) << 32);
      n.q.push_back(uint64_t(0x70) | uint64_t(0x80) << 32);
      n.q.push_back(uint64_t((100 + (i & 1) * 200) * 16) | uint64_t((100 + (i >> 1) * 200) * 16) << 32);
      n.q.push_back(uint64_t(0x1000) << 4 | uint64_t(0x77) << 36);
    }
    Part np{1, Bytes(n.Take())};
    np.native = 1;
    np.fbp = 0;
    np.zbp = 0x70;
    p.parts.push_back(std::move(np));
    GifPacket post;
    post.Regs({{qvnpeer::TEXFLUSH, 0},
               {qvnpeer::TEX0_1, Tex0(0, 8, 0, 9, 9)},
               {qvnpeer::TEX1_1, 0x60},
               {qvnpeer::ALPHA_1, 0x48},
               {qvnpeer::PRIM, 0x156},
               {qvnpeer::RGBAQ, GifPacket::Rgba(128, 128, 128, 64)},
               {qvnpeer::UV, GifPacket::Uv(8, 8)},
               {qvnpeer::XYZ2, 0},
               {qvnpeer::UV, GifPacket::Uv(512 * 16 + 8, 448 * 16 + 8)},
               {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)},
               {qvnpeer::PRIM, 0x46},
               {qvnpeer::RGBAQ, GifPacket::Rgba(0, 0, 64, 32)},
               {qvnpeer::XYZ2, 0},
               {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)}},
              true);
    p.parts.push_back(Part{2, Bytes(post.Take()), true});
    out.push_back(std::move(p));
  }
  // Random well-formed packets: A+D writes of wild values, draws, images.
  std::mt19937_64 r(0x51564E46u);
  constexpr uint64_t kRegs[] = {qvnpeer::PRIM,     qvnpeer::RGBAQ,     qvnpeer::ST,        qvnpeer::UV,
                                qvnpeer::XYZF2,    qvnpeer::XYZ2,      qvnpeer::TEX0_1,    qvnpeer::CLAMP_1,
                                qvnpeer::FOG,      qvnpeer::XYZ3,      qvnpeer::TEX1_1,    qvnpeer::XYOFFSET_1,
                                qvnpeer::TEXCLUT,  qvnpeer::TEXA,      qvnpeer::SCISSOR_1, qvnpeer::ALPHA_1,
                                qvnpeer::DTHE,     qvnpeer::COLCLAMP,  qvnpeer::TEST_1,    qvnpeer::FBA_1,
                                qvnpeer::FRAME_1,  qvnpeer::ZBUF_1,    0x07,               0x3D};
  for (int k = 0; k < 8; k++) {
    GifPacket g;
    g.Context(static_cast<uint32_t>(r() % 4) * 0x40, 8, 0, 512, 448);
    for (int i = 0; i < 6; i++) {
      g.AdTag(4);
      for (int j = 0; j < 4; j++) {
        uint64_t reg = kRegs[r() % std::size(kRegs)];
        uint64_t v = r();
        if (reg == qvnpeer::XYZ2 || reg == qvnpeer::XYZF2 || reg == qvnpeer::XYZ3) v &= 0x00FF0FFF0FFFull;
        if (reg == qvnpeer::FRAME_1 || reg == qvnpeer::ZBUF_1) v &= 0xFF3F01FFull;
        if (reg == qvnpeer::PRIM) v &= 0x7FF;
        g.Ad(reg, v);
      }
    }
    one(g, 1 + static_cast<uint32_t>(k % 3), k % 2 == 1);
  }
  return out;
}

}  // namespace qvnfuzz
