// The effects layer in one process: two software GS instances (the main GS and the
// ownership GS attached through the test seam), the GS mirror and GIF stream builders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gif_stream.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"

namespace fx_test {

using gsmem_test::Stream;

enum : uint32_t {
  PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04, XYZ2 = 0x05, TEX0_1 = 0x06, CLAMP_1 = 0x08,
  FOG = 0x0A, XYZ3 = 0x0D, TEX1_1 = 0x14, XYOFFSET_1 = 0x18, PRMODECONT = 0x1A, TEXA = 0x3B, FOGCOL = 0x3D,
  SCISSOR_1 = 0x40, ALPHA_1 = 0x42, DTHE = 0x45, COLCLAMP = 0x46, TEST_1 = 0x47, FBA_1 = 0x4A, FRAME_1 = 0x4C,
  ZBUF_1 = 0x4E, BITBLTBUF = 0x50, TRXPOS = 0x51, TRXREG = 0x52, TRXDIR = 0x53,
};

inline uint64_t Xy(int32_t x16, int32_t y16, uint32_t z = 0) {
  return (uint64_t(uint32_t(x16)) & 0xFFFF) | (uint64_t(uint32_t(y16)) & 0xFFFF) << 16 | uint64_t(z) << 32;
}
inline uint64_t Frame(uint32_t fbp, uint32_t fbw = 8, uint32_t psm = 0, uint32_t msk = 0) {
  return fbp | uint64_t(fbw) << 16 | uint64_t(psm) << 24 | uint64_t(msk) << 32;
}
inline uint64_t Zbuf(uint32_t zbp, uint32_t psm = 0, bool zmsk = true) {
  return zbp | uint64_t(psm) << 24 | uint64_t(zmsk) << 32;
}
inline uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th) {
  return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30;
}
inline uint64_t Rgba(uint32_t rgba) { return rgba | uint64_t(0x3F800000) << 32; }

// Drawing context 1 over frame buffer fbp (512 x 448 scissor, no depth test or write).
inline void Context(Stream& s, uint32_t fbp, uint32_t fbw = 8, uint32_t zbp = 0x100) {
  s.AD({{FRAME_1, Frame(fbp, fbw)},
        {ZBUF_1, Zbuf(zbp)},
        {TEST_1, 1ull << 16 | 1ull << 17},
        {XYOFFSET_1, 0},
        {SCISSOR_1, 511ull << 16 | 447ull << 48},
        {PRMODECONT, 1},
        {ALPHA_1, 0x44},
        {TEXA, 0x80ull << 32 | 0x80},
        {DTHE, 0},
        {COLCLAMP, 1}});
}
// A sprite through A+D, corners in 12.4.
inline void Sprite(Stream& s, uint64_t prim, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgba,
                   int32_t u0 = 0, int32_t v0 = 0, int32_t u1 = 0, int32_t v1 = 0) {
  s.AD({{PRIM, prim},
        {RGBAQ, Rgba(rgba)},
        {UV, uint64_t(u0 & 0x3FFF) | uint64_t(v0 & 0x3FFF) << 16},
        {XYZ2, Xy(x0, y0)},
        {UV, uint64_t(u1 & 0x3FFF) | uint64_t(v1 & 0x3FFF) << 16},
        {XYZ2, Xy(x1, y1)}});
}
// A native draw as the game sends it on path 1: a PACKED tag (PRIM in the tag when pre)
// of RGBAQ + XYZF2 per vertex, EOP set.
inline void NativeStrip(Stream& s, uint64_t prim, const std::vector<std::pair<int32_t, int32_t>>& xy, bool pre = true,
                        uint32_t fog = 0x77) {
  s.Tag(static_cast<uint32_t>(xy.size()), qvngif::kPacked, 2, 0x41, pre, true, static_cast<uint32_t>(prim));
  for (auto [x, y] : xy) {
    s.Q(0x40 | uint64_t(0x50) << 32, 0x60 | uint64_t(0x80) << 32);
    s.Q(uint64_t(uint32_t(x) & 0xFFFF) | uint64_t(uint32_t(y) & 0xFFFF) << 32, uint64_t(0x1000) << 4 | uint64_t(fog) << 36);
  }
}

class FxTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "qvn_fx_" + std::to_string(getpid());
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    main_.set_worker_threads(1);
    ASSERT_TRUE(main_.init(nullptr, {}));
    qvnfx::ResetForTest();
    ResetMirror();
  }
  void TearDown() override {
    qvnfx::ResetForTest();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // The mirror back to an empty start: no transfer open, registers and memory zero.
  static void ResetMirror() {
    Stream s;
    s.AD({{TRXDIR, 3}});
    qvnnative::Track(0, s.b.data(), static_cast<uint32_t>(s.b.size()));
    std::memset(qvnnative::Regs(), 0, 256 * 8);
    static const std::vector<uint8_t> zero(0x400000, 0);
    qvnnative::MirrorSeed(zero.data());
    qvnnative::TrackRestart();
  }
  void Own() {
    own_.set_worker_threads(1);
    ASSERT_TRUE(own_.init(nullptr, {}));
    qvnfx::OwnAttachForTest(&own_);
  }
  void Send(uint32_t path, const Stream& s) { Send(path, s.b.data(), static_cast<uint32_t>(s.b.size())); }
  void Send(uint32_t path, const uint8_t* d, uint32_t n) {
    qvnfx::Gif(path, d, n, main_, qvnnative::TrackQword, qvnnative::TrackPath(path), qvnnative::TrackImage);
    qvnnative::XferFlush();
  }
  void Vsync(uint32_t v) { qvnfx::Vsync(v, main_); }
  // A native batch into fbp announced and drawn on path 1.
  void Native(uint32_t fbp, const Stream& s, uint32_t tags = 1, uint32_t zbp = 0x100) {
    qvnfx::NativeFbp(fbp, zbp);
    qvnfx::NativeNext(tags);
    Send(1, s);
  }
  static uint32_t Pixel(qvngs::GSInterface& gs, uint32_t fbp, uint32_t x, uint32_t y, uint32_t fbw = 8) {
    gs.flush();
    return gs.memory().Read(fbp * 32, fbw, x, y, 0);
  }
  static const uint8_t* Vram(qvngs::GSInterface& gs) {
    gs.flush();
    return static_cast<const uint8_t*>(gs.map_vram_read(0, 0x400000));
  }

  std::string dir_;
  qvngs::GSInterface main_, own_;
};

}  // namespace fx_test
