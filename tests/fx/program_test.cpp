// The effects program on lavapipe with the validation layer: held bit-exact to its CPU
// model over random primitives, and the display circuits' merge.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "native/fx/fx.h"
#include "native/fx/fx_model.h"
#include "native/fx/internal.h"
#include "offscreen.h"
#include "platform/gs/gs_interface.h"

namespace {

using qvnfx::FxPush;
using qvnfx::GpuPrim;

class Program : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!qvntest::OpenOffscreen(o_, true)) GTEST_SKIP() << "no Vulkan device with validation";
  }
  static void TearDownTestSuite() {
    qvnfx::ResetForTest();
    qvntest::CloseOffscreen(o_);
  }
  void SetUp() override {
    if (!o_.dev) GTEST_SKIP();
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    if (o_.dev) {
      EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "validation errors";
    }
  }
  static Vulkan::BufferHandle Buffer(const void* data, size_t bytes) {
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::Host;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    return o_.dev->create_buffer(bi, data);
  }

  static qvntest::Offscreen o_;

 private:
  uint32_t errors_ = 0;
};
qvntest::Offscreen Program::o_;

// The records' set-ups, as the replay makes them.
std::vector<uint32_t> SetUps(const GpuPrim* prims, size_t n) {
  std::vector<uint32_t> out(std::max<size_t>(n, 1) * qvnfx::kSetupWords);
  for (size_t i = 0; i < n; ++i) qvnfx::PrimSetUp(prims[i], &out[i * qvnfx::kSetupWords]);
  return out;
}

// A random primitive over a w x h frame (with the margin's room on both sides).
GpuPrim RandomPrim(std::mt19937& rng, int32_t w, int32_t h, int32_t margin) {
  auto r = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto coord = [&](int32_t lo, int32_t hi) { return static_cast<float>(lo * 16 + static_cast<int32_t>(r(uint32_t(hi - lo) * 16))) / 16.0f; };
  GpuPrim p{};
  const bool sprite = r(2);
  p.kind = sprite ? 6 : 3;
  const uint32_t iip = r(2), tme = r(4) != 0, fge = r(3) == 0, abe = r(2), fst = r(2);
  p.prim = (sprite ? 6 : 3) | iip << 3 | tme << 4 | fge << 5 | abe << 6 | fst << 8;
  p.source = tme ? r(3) : 0;
  const uint32_t tw_log = r(7), th_log = r(7);
  p.tex_w = 1u << tw_log, p.tex_h = 1u << th_log;
  for (int i = 0; i < (sprite ? 2 : 3); ++i) {
    p.v[i].x = coord(-margin - 4, w + margin + 4);
    p.v[i].y = coord(-4, h + 4);
    if (fst) {
      p.v[i].s = coord(-8, static_cast<int32_t>(p.tex_w) + 8);
      p.v[i].t = coord(-8, static_cast<int32_t>(p.tex_h) + 8);
    } else {
      p.v[i].s = static_cast<float>(static_cast<int32_t>(r(2000)) - 500) / 1000.0f;
      p.v[i].t = static_cast<float>(static_cast<int32_t>(r(2000)) - 500) / 1000.0f;
    }
    for (int c = 0; c < 4; ++c) p.rgba[i][c] = static_cast<float>(r(256));
    p.q[i] = fst ? 1.0f : 0.5f + static_cast<float>(r(100)) / 50.0f;
    p.fog[i] = static_cast<float>(r(256));
    const uint32_t zk = r(4);
    p.z[i] = zk == 0 ? 0x12345678u : zk == 1 ? rng() : zk == 2 ? 0xFFFFFF00u + r(256) : r(0x10000);
  }
  p.fogcol = rng() & 0xFFFFFF;
  const uint64_t tcc = r(2), tfx = r(4);
  p.tex0 = uint64_t(tw_log) << 26 | uint64_t(th_log) << 30 | tcc << 34 | tfx << 35;
  const uint64_t wms = r(4), wmt = r(4);
  p.clamp = wms | wmt << 2 | uint64_t(r(1024)) << 4 | uint64_t(r(1024)) << 14 | uint64_t(r(1024)) << 24 |
            uint64_t(r(1024)) << 34;
  if (wms == 3) p.clamp = (p.clamp & ~(uint64_t(1023) << 4)) | uint64_t(p.tex_w - 1) << 4;
  if (wmt == 3) p.clamp = (p.clamp & ~(uint64_t(1023) << 24)) | uint64_t(p.tex_h - 1) << 24;
  p.tex1 = r(2) << 5;
  const uint64_t alpha = r(256) | uint64_t(r(256)) << 32;
  std::memcpy(p.alpha, &alpha, 8);
  const uint32_t ate = r(2), atst = r(8), aref = r(256), afail = r(4), date = r(4) == 0, datm = r(2), zte = r(2),
                 ztst = r(4);
  p.test = ate | atst << 1 | aref << 4 | afail << 12 | date << 14 | datm << 15 | zte << 16 | ztst << 17;
  const uint32_t masks[] = {0, 0, 0xFF000000u, 0x00FFFFFFu, 0x0000FF00u, static_cast<uint32_t>(rng())};
  p.fbmsk = masks[r(6)];
  p.zmsk = r(2);
  // FBA, PABE, COLCLAMP; a 16-bit frame (dithered or not) or a 24-bit one; SCANMSK.
  p.flags = r(8);
  const uint32_t frame = r(6);
  if (frame == 1) p.flags |= 8;
  if (frame == 2) p.flags |= 8 | 16, p.dimx_lo = static_cast<uint32_t>(rng()), p.dimx_hi = static_cast<uint32_t>(rng());
  if (frame == 3) p.flags |= 32;
  if (r(4) == 0) p.flags |= (2 + r(2)) << 6;
  // A frame read in 32, 24 or 16 bits, with TEXA for the last two.
  if (p.source == 2) {
    const uint64_t psms[] = {0, 1, 2, 10};
    p.tex0 |= psms[r(4)] << 20;
    p.texa = r(256) | r(2) << 15 | r(256) << 16;
  }
  const uint32_t zp[] = {0, 1, 2, 10};
  p.zpsm = zp[r(4)];
  p.scissor[0] = r(8), p.scissor[1] = r(8);
  p.scissor[2] = static_cast<uint32_t>(w) - 1 - r(8), p.scissor[3] = static_cast<uint32_t>(h) - 1 - r(8);
  if (margin && r(2)) p.scissor[0] = static_cast<uint32_t>(-margin), p.scissor[2] = static_cast<uint32_t>(w + margin - 1);
  p.frame_w = 512, p.frame_h = 448;
  return p;
}

// Draws prims over random pictures with the program (direct: one dispatch each, or tile
// lists over the whole picture) and with the model; colour and depth must agree bit for
// bit. specialised: the programs built for the state of each primitive (direct) or the
// state every primitive shares (tile lists).
void Check(std::mt19937& rng, const std::vector<GpuPrim>& prims, int32_t w, int32_t h, int32_t scale, int32_t margin,
           bool tiled, bool specialised) {
    const int32_t W = scale * (w + 2 * margin), H = scale * h;
    std::vector<uint32_t> colour(size_t(W) * H), depth(size_t(W) * H);
    for (auto& v : colour) v = rng();
    for (auto& v : depth) v = rng() >> (rng() % 17);
    // The bound texture: the frame-sized read copy, a texture of its own size, or
    // (as for a texture that could not be decoded) one texel.
    const uint32_t pick = rng() % 3;
    const int32_t tw = pick == 0 ? W : pick == 1 ? 32 : 1, th = pick == 0 ? H : pick == 1 ? 16 : 1;
    std::vector<uint32_t> texels(size_t(tw) * th);
    for (auto& v : texels) v = rng();

    Vulkan::Device& dev = *Program::o_.dev;
    Vulkan::ImageHandle ci = qvnfx::Storage(dev, W, H, VK_FORMAT_R8G8B8A8_UNORM, colour.data());
    Vulkan::ImageHandle di = qvnfx::Storage(dev, W, H, VK_FORMAT_R32_UINT, depth.data());
    Vulkan::ImageHandle ti = qvnfx::Storage(dev, tw, th, VK_FORMAT_R8G8B8A8_UNORM, texels.data());
    Vulkan::BufferHandle pb = Program::Buffer(prims.data(), prims.size() * sizeof(GpuPrim));
    const std::vector<uint32_t> setups = SetUps(prims.data(), prims.size());
    Vulkan::BufferHandle sb = Program::Buffer(setups.data(), setups.size() * 4);
    ASSERT_TRUE(ci && di && ti && pb && sb);
    const uint32_t nx = (W + 63) / 64, ny = (H + 63) / 64, T = nx * ny;
    std::vector<uint32_t> tiles;
    for (uint32_t t = 0; t < T; ++t) {
      const uint32_t hd[4] = {(t % nx) * 64, (t / nx) * 64, T + t * uint32_t(prims.size()), uint32_t(prims.size())};
      tiles.insert(tiles.end(), hd, hd + 4);
    }
    for (uint32_t t = 0; t < T; ++t) {
      for (uint32_t i = 0; i < prims.size(); ++i) {
        const uint32_t e[4] = {i, 0, uint32_t(W) | uint32_t(H) << 16, qvnfx::ZMax(prims[i].zpsm)};
        tiles.insert(tiles.end(), e, e + 4);
      }
    }
    Vulkan::BufferHandle tb = Program::Buffer(tiles.data(), tiles.size() * 4);
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    // The general program, or the one built for the state the pass's primitives share.
    qvnfx::FxKey shared = qvnfx::FxKeyOf(prims[0]);
    for (const GpuPrim& p : prims) qvnfx::FxKeyMerge(shared, qvnfx::FxKeyOf(p));
    // Each program is asked for in a frame of its own: a frame builds only a few.
    if (specialised) qvnfx::FxNewFrame();
    Vulkan::Program* prog = specialised ? qvnfx::FxProgramFor(dev, qvnfx::FxPass::kTiled, &shared, scale) : qvnfx::FxProgram(dev);
    ASSERT_TRUE(prog && tb && cmd);
    cmd->set_program(prog);
    cmd->set_storage_buffer(0, 0, *pb);
    cmd->set_storage_buffer(0, 4, *tb);
    cmd->set_storage_buffer(0, 5, *sb);
    cmd->set_storage_texture(0, 1, *ci);
    cmd->set_storage_texture(0, 2, *di);
    cmd->set_texture(0, 3, *ti, Vulkan::StockSampler::NearestClamp);
    FxPush pc;
    pc.scale = scale, pc.w = w, pc.h = h, pc.margin = margin;
    qvnfx::model::Image mc{colour.data(), W, H}, md{depth.data(), W, H};
    const qvnfx::model::Texture mt{texels.data(), tw, th};
    const auto* rows = reinterpret_cast<const uint32_t(*)[4]>(tiles.data());
    if (tiled) {
      pc.mode = -3, pc.ox = 0, pc.oy = int32_t(T);
      cmd->push_constants(&pc, 0, sizeof(pc));
      cmd->dispatch(64 * T, 1, 1);
      qvnfx::model::Run(pc, prims.data(), setups.data(), rows, 64 * T, 1, mc, md, mt);
    } else {
      for (uint32_t i = 0; i < prims.size(); ++i) {
        pc.mode = int32_t(i), pc.zmax = qvnfx::ZMax(prims[i].zpsm);
        if (specialised) {
          const qvnfx::FxKey key = qvnfx::FxKeyOf(prims[i]);
          qvnfx::FxNewFrame();
          cmd->set_program(qvnfx::FxProgramFor(dev, qvnfx::FxPass::kDirect, &key, scale));
        }
        cmd->push_constants(&pc, 0, sizeof(pc));
        cmd->dispatch((W + 7) / 8, (H + 7) / 8, 1);
        cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        qvnfx::model::Run(pc, prims.data(), setups.data(), rows, (W + 7) / 8, (H + 7) / 8, mc, md, mt);
      }
    }
    dev.submit(cmd);
    const std::vector<uint32_t> gc = qvntest::Readback32(dev, *ci), gd = qvntest::Readback32(dev, *di);
    ASSERT_EQ(gc.size(), colour.size());
    size_t bad_c = 0, bad_d = 0, first = SIZE_MAX;
    for (size_t i = 0; i < gc.size(); ++i) {
      if (gc[i] != colour[i]) ++bad_c, first = std::min(first, i);
      if (gd[i] != depth[i]) ++bad_d, first = std::min(first, i);
    }
    EXPECT_EQ(bad_c, 0u) << "scale " << scale << " margin " << margin << " tiled " << tiled << " specialised " << specialised
                         << " first at "
                         << (first == SIZE_MAX ? 0 : first % W) << "," << (first == SIZE_MAX ? 0 : first / W)
                         << " gpu " << std::hex << (first < gc.size() ? gc[first] : 0) << " model "
                         << (first < gc.size() ? colour[first] : 0);
    EXPECT_EQ(bad_d, 0u) << "scale " << scale << " margin " << margin << " tiled " << tiled << " specialised "
                       << specialised;
}

// A triangle reading the frame 1:1 at scale (its steps per pixel worked out a little off 1
// in floating point) reads, at every sample, the sample of the same place in the texel its
// GS pixel reads: the model, which the program is held to bit for bit below.
TEST(ProgramModel, OneToOneTriangleReadsKeepEachSampleInItsTexel) {
  const int32_t w = 64, h = 48, s = 4, W = s * w, H = s * h;
  std::vector<uint32_t> copy(size_t(W) * H);
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = uint32_t(i) | 0xFF000000u;
  const qvnfx::model::Texture tex{copy.data(), W, H};
  std::mt19937 rng(77);
  size_t checked = 0, wrong = 0;
  for (int rep = 0; rep < 40; ++rep) {
    GpuPrim p{};
    p.kind = 3;
    p.prim = 3 | 0x10 | 0x100;
    p.source = 2;
    p.tex0 = uint64_t(1) << 34 | uint64_t(1) << 35;  // DECAL with the texel's alpha
    p.clamp = 1 | 1 << 2;
    p.tex_w = p.tex_h = 64;
    p.scissor[2] = w - 1, p.scissor[3] = h - 1;
    int32_t vx[3], vy[3];
    for (int i = 0; i < 3; ++i) {
      vx[i] = int32_t(rng() % (w * 16)), vy[i] = int32_t(rng() % (h * 16));
      p.v[i].x = p.v[i].s = float(vx[i]) / 16.0f;
      p.v[i].y = p.v[i].t = float(vy[i]) / 16.0f;
    }
    const int64_t area = qvnfx::model::detail::Cross(vx[1] - vx[0], vy[2] - vy[0], vy[1] - vy[0], vx[2] - vx[0]);
    if (!area) continue;
    const std::vector<uint32_t> setup = SetUps(&p, 1);
    const qvnfx::model::SetUp su{setup.data()};
    std::vector<uint32_t> colour(size_t(W) * H, 0), depth(size_t(W) * H, 0);
    qvnfx::model::Image mc{colour.data(), W, H}, md{depth.data(), W, H};
    FxPush pc;
    pc.mode = 0, pc.scale = s, pc.w = w, pc.h = h, pc.zmax = 0xFFFFFFFFu;
    qvnfx::model::Run(pc, &p, setup.data(), nullptr, W / 8, H / 8, mc, md, tex);
    for (int32_t Y = 0; Y < H; ++Y) {
      for (int32_t X = 0; X < W; ++X) {
        const uint32_t got = colour[size_t(Y) * W + X];
        if (!got) continue;  // not covered
        const int32_t kx = X / s, ky = Y / s;
        // Only where the GS pixel's texel is its own (its steps may land a little short).
        const int32_t dx = kx - su.I(0), dy = ky - su.I(1);
        if ((su.PlaneAt(17, dx, dy) >> 20) != kx || (su.PlaneAt(20, dx, dy) >> 20) != ky) continue;
        ++checked;
        wrong += got != copy[size_t(s * ky + Y % s) * W + size_t(s * kx + X % s)];
      }
    }
  }
  EXPECT_GT(checked, 10000u);
  EXPECT_EQ(wrong, 0u);
}

// A triangle draws the same pixels whichever way round its vertices run (a clockwise one's
// area and weights are negative 64-bit values before their sign is taken): the model.
TEST(ProgramModel, ATriangleDrawsTheSameEitherWayRound) {
  std::mt19937 rng(99);
  const int32_t w = 40, h = 24;
  size_t differ = 0, drawn = 0;
  for (int rep = 0; rep < 60; ++rep) {
    GpuPrim p = RandomPrim(rng, w, h, 0);
    p.kind = 3;
    p.prim = (p.prim & ~0x7u) | 3 | 0x08;  // Gouraud
    p.test = 0, p.fbmsk = 0, p.zmsk = 0, p.flags &= 7;
    GpuPrim q = p;  // vertices 1 and 2 swapped, with everything they carry
    std::swap(q.v[1], q.v[2]);
    std::swap(q.rgba[1], q.rgba[2]);
    std::swap(q.q[1], q.q[2]);
    std::swap(q.fog[1], q.fog[2]);
    std::swap(q.z[1], q.z[2]);
    const int32_t s = 1 + rep % 3, W = s * w, H = s * h;
    std::vector<uint32_t> texels(32 * 16);
    for (auto& t : texels) t = rng();
    const qvnfx::model::Texture tex{texels.data(), 32, 16};
    std::vector<uint32_t> out[2], depth[2];
    for (int k = 0; k < 2; ++k) {
      out[k].assign(size_t(W) * H, 0);
      depth[k].assign(size_t(W) * H, 0);
      qvnfx::model::Image mc{out[k].data(), W, H}, md{depth[k].data(), W, H};
      FxPush pc;
      pc.mode = 0, pc.scale = s, pc.w = w, pc.h = h, pc.zmax = 0xFFFFFFFFu;
      const std::vector<uint32_t> setup = SetUps(k ? &q : &p, 1);
      qvnfx::model::Run(pc, k ? &q : &p, setup.data(), nullptr, (W + 7) / 8, (H + 7) / 8, mc, md, tex);
    }
    for (size_t i = 0; i < out[0].size(); ++i) {
      drawn += out[0][i] != 0;
      differ += out[0][i] != out[1][i];
    }
  }
  EXPECT_GT(drawn, 1000u);
  EXPECT_EQ(differ, 0u);
}

TEST_F(Program, MatchesItsModelBitForBit) {
  std::mt19937 rng(1234);
  const int32_t w = 40, h = 24;
  int cases = 0;
  for (int32_t scale = 1; scale <= 3; ++scale) {
    for (int32_t margin : {0, 86}) {
      for (bool tiled : {false, true}) {
        for (int rep = 0; rep < 2; ++rep) {
          std::vector<GpuPrim> prims;
          for (int i = 0; i < 20; ++i) prims.push_back(RandomPrim(rng, w, h, margin));
          Check(rng, prims, w, h, scale, margin, tiled, false);
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 24);
}

// 16-bit frames: every write keeps 5 bits of colour and 1 of alpha (dithered by DIMX at the
// GS pixel when DTHE is set), the destination reads back expanded; program and model agree.
TEST_F(Program, SixteenBitFramesMatchTheModel) {
  std::mt19937 rng(5678);
  const int32_t w = 40, h = 24;
  for (int32_t scale : {1, 3}) {
    for (bool tiled : {false, true}) {
      std::vector<GpuPrim> prims;
      for (int i = 0; i < 20; ++i) {
        GpuPrim p = RandomPrim(rng, w, h, 0);
        p.flags = (p.flags & ~32u) | 8 | (rng() & 16);
        if (p.flags & 16) p.dimx_lo = static_cast<uint32_t>(rng()), p.dimx_hi = static_cast<uint32_t>(rng());
        prims.push_back(p);
      }
      Check(rng, prims, w, h, scale, 0, tiled, false);
    }
  }
}

// The programs built for one state: tables whose primitives share all their state but
// geometry, colours, depths and references (one of them, in every other table, with a
// state of its own so that only part of the state is shared).
TEST_F(Program, SpecialisedProgramsMatchTheModel) {
  std::mt19937 rng(4321);
  const int32_t w = 40, h = 24;
  for (int rep = 0; rep < 8; ++rep) {
    const int32_t scale = 1 + rep % 3, margin = rep % 4 < 2 ? 0 : 86;
    const GpuPrim state = RandomPrim(rng, w, h, margin);
    std::vector<GpuPrim> prims;
    while (prims.size() < 10) {
      GpuPrim p = RandomPrim(rng, w, h, margin);
      if (p.kind != state.kind) continue;
      p.prim = state.prim, p.source = state.source, p.tex0 = state.tex0, p.clamp = state.clamp, p.tex1 = state.tex1;
      std::memcpy(p.alpha, state.alpha, 4);  // FIX stays the primitive's
      p.test = (state.test & ~0xFF0u) | (p.test & 0xFF0u);
      p.fbmsk = state.fbmsk ? p.fbmsk | 1 : 0;
      p.zmsk = state.zmsk, p.flags = state.flags, p.tex_w = state.tex_w, p.tex_h = state.tex_h;
      p.texa = state.texa;
      prims.push_back(p);
    }
    if (rep % 2) prims[3] = RandomPrim(rng, w, h, margin);
    for (bool tiled : {false, true}) Check(rng, prims, w, h, scale, margin, tiled, true);
  }
  EXPECT_GT(qvnfx::FxVariantsForTest(), 8u);
}

// Specialised for a dithered 16-bit frame without blending: the dither still clamps with
// COLCLAMP (and wraps without), on colours the dither carries past 255.
TEST_F(Program, SpecialisedDitherKeepsColourClamp) {
  std::mt19937 rng(8765);
  const int32_t w = 40, h = 24;
  for (uint32_t colclamp : {4u, 0u}) {
    std::vector<GpuPrim> prims;
    while (prims.size() < 6) {
      GpuPrim p = RandomPrim(rng, w, h, 0);
      p.prim &= ~0x70u;  // no texture, blending or fog
      p.test = 0;
      p.fbmsk = 0;
      p.flags = 8 | 16 | colclamp;
      p.dimx_lo = p.dimx_hi = 0x33333333u;  // +3 everywhere
      for (auto& c : p.rgba) c[0] = 250, c[1] = 254, c[2] = 120;
      prims.push_back(p);
    }
    for (bool tiled : {false, true}) Check(rng, prims, w, h, 2, 0, tiled, true);
  }
}

// A frame builds at most two programs with state; the other states take their pass's
// program until a later frame, and a program once built is had in any frame.
TEST_F(Program, AFrameBuildsOnlyAFewStatefulPrograms) {
  Vulkan::Device& dev = *o_.dev;
  qvnfx::FxKey none;
  none.known = 0;
  qvnfx::FxNewFrame();
  Vulkan::Program* pass = qvnfx::FxProgramFor(dev, qvnfx::FxPass::kDirect, &none, 2);
  ASSERT_NE(pass, nullptr);
  // Six states no earlier test built: blend selections of their own.
  std::vector<qvnfx::FxKey> keys;
  for (uint32_t i = 0; i < 6; ++i) {
    GpuPrim p{};
    p.kind = 3;
    p.prim = 3 | 0x40;
    const uint64_t alpha = uint64_t(0x4D) << 32 | (i & 3) | (i >> 2) << 2 | 2u << 4 | 1u << 6;
    std::memcpy(p.alpha, &alpha, 8);
    keys.push_back(qvnfx::FxKeyOf(p));
  }
  const size_t before = qvnfx::FxVariantsForTest();
  std::vector<Vulkan::Program*> got;
  for (const qvnfx::FxKey& k : keys) got.push_back(qvnfx::FxProgramFor(dev, qvnfx::FxPass::kDirect, &k, 2));
  EXPECT_EQ(qvnfx::FxVariantsForTest(), before + 2);
  EXPECT_NE(got[0], pass);
  EXPECT_NE(got[1], pass);
  EXPECT_NE(got[0], got[1]);
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], pass) << i;
  // Built programs stay had in the same frame; the next frame builds the next two.
  EXPECT_EQ(qvnfx::FxProgramFor(dev, qvnfx::FxPass::kDirect, &keys[1], 2), got[1]);
  qvnfx::FxNewFrame();
  for (size_t i = 0; i < keys.size(); ++i) got[i] = qvnfx::FxProgramFor(dev, qvnfx::FxPass::kDirect, &keys[i], 2);
  EXPECT_EQ(qvnfx::FxVariantsForTest(), before + 4);
  EXPECT_NE(got[2], pass);
  EXPECT_NE(got[3], pass);
  EXPECT_EQ(got[4], pass);
  EXPECT_EQ(got[5], pass);
}

// Two triangles sharing an edge, added into black: no output pixel gets both, at any scale.
TEST_F(Program, SharedEdgeColoursEachPixelOnce) {
  for (int32_t scale = 1; scale <= 4; ++scale) {
    const int32_t w = 32, h = 24, W = scale * w, H = scale * h;
    GpuPrim a{}, b{};
    for (GpuPrim* p : {&a, &b}) {
      p->kind = 3;
      p->prim = 3 | 0x40;  // blended: Cs * FIX + Cd
      const uint64_t alpha = 0x0 | 2u << 2 | 2u << 4 | 1u << 6 | uint64_t(128) << 32;
      std::memcpy(p->alpha, &alpha, 8);
      p->flags = 4;
      p->scissor[2] = w - 1, p->scissor[3] = h - 1;
      for (auto& c : p->rgba) c[0] = 1, c[3] = 128;
    }
    // Quad (1.3, 2.1) (30.7, 1.0) (29.9, 22.4) (0.6, 21.8) cut along a diagonal.
    const float q[4][2] = {{1.3125f, 2.125f}, {30.6875f, 1.0f}, {29.9375f, 22.4375f}, {0.5625f, 21.8125f}};
    const int ia[3] = {0, 1, 2}, ib[3] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
      a.v[i].x = q[ia[i]][0], a.v[i].y = q[ia[i]][1];
      b.v[i].x = q[ib[i]][0], b.v[i].y = q[ib[i]][1];
    }
    std::vector<GpuPrim> prims = {a, b};
    std::vector<uint32_t> black(size_t(W) * H, 0);
    Vulkan::Device& dev = *o_.dev;
    Vulkan::ImageHandle ci = qvnfx::Storage(dev, W, H, VK_FORMAT_R8G8B8A8_UNORM, black.data());
    Vulkan::ImageHandle di = qvnfx::Storage(dev, W, H, VK_FORMAT_R32_UINT, black.data());
    Vulkan::BufferHandle pb = Buffer(prims.data(), prims.size() * sizeof(GpuPrim));
    const Vulkan::Image* white = nullptr;
    const Vulkan::Buffer* zeros = nullptr;
    ASSERT_TRUE(qvnfx::FxResources(dev, &white, &zeros));
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    cmd->set_program(qvnfx::FxProgram(dev));
    cmd->set_storage_buffer(0, 0, *pb);
    cmd->set_storage_buffer(0, 4, *zeros);
    cmd->set_storage_buffer(0, 5, *zeros);
    cmd->set_storage_texture(0, 1, *ci);
    cmd->set_storage_texture(0, 2, *di);
    cmd->set_texture(0, 3, *white, Vulkan::StockSampler::NearestClamp);
    for (int32_t i = 0; i < 2; ++i) {
      FxPush pc;
      pc.mode = i, pc.scale = scale, pc.w = w, pc.h = h;
      cmd->push_constants(&pc, 0, sizeof(pc));
      cmd->dispatch((W + 7) / 8, (H + 7) / 8, 1);
      cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    }
    dev.submit(cmd);
    const std::vector<uint32_t> px = qvntest::Readback32(dev, *ci);
    ASSERT_EQ(px.size(), black.size());
    size_t once = 0, twice = 0;
    for (uint32_t v : px) once += (v & 255) == 1, twice += (v & 255) > 1;
    EXPECT_EQ(twice, 0u) << "scale " << scale;
    // The quad's area is about 29.4 x 20.6 pixels.
    EXPECT_NEAR(double(once) / (scale * scale), 29.4 * 20.6, 40.0) << "scale " << scale;
  }
}

TEST_F(Program, PmodeMergesWithTheBackground) {
  struct Case {
    uint64_t pmode, dispfb2;
    bool merged;
    uint32_t out;
  };
  const uint32_t in = 200 | 100 << 8 | 0 << 16 | 0x40u << 24;
  const Case cases[] = {
      {0x80A1, 0, true, 100 | 50 << 8 | 127 << 16 | 0x40u << 24},  // EN1, SLBG, MMOD with ALP 0x80
      {0x0001, 0, false, in},                                      // circuit 1 alone
      {0x0003, 5, false, in},                                      // both circuits on two frame buffers
      {0x0003, 0, true, in},                                       // both on the same frame buffer
      {0x0081, 0, true, 200 * 0x80 / 255 | 100 * 0x80 / 255 << 8 | (255 * 0x7F / 255) << 16 | 0x40u << 24},
  };
  for (const Case& c : cases) {
    qvngs::GSInterface gs;
    ASSERT_TRUE(gs.init(nullptr, {}));
    auto& priv = gs.get_priv_register_state();
    priv[qvngs::PrivRegisterState::PMODE] = c.pmode;
    priv[qvngs::PrivRegisterState::DISPFB1] = 0;
    priv[qvngs::PrivRegisterState::DISPFB2] = c.dispfb2;
    priv[qvngs::PrivRegisterState::BGCOLOR] = 0xFF0000;
    const uint32_t scale = 2, w = 12, h = 6;
    std::vector<uint32_t> pic(scale * w * scale * h, in);
    Vulkan::Device& dev = *o_.dev;
    Vulkan::ImageHandle ci = qvnfx::Storage(dev, scale * w, scale * h, VK_FORMAT_R8G8B8A8_UNORM, pic.data());
    Vulkan::ImageHandle di = qvnfx::Storage(dev, scale * w, scale * h, VK_FORMAT_R32_UINT, pic.data());
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    EXPECT_EQ(qvnfx::Pmode(*cmd, gs, scale, w, h, *ci, *di), c.merged) << std::hex << c.pmode;
    dev.submit(cmd);
    const std::vector<uint32_t> px = qvntest::Readback32(dev, *ci);
    ASSERT_EQ(px.size(), pic.size());
    for (uint32_t v : px) ASSERT_EQ(v, c.out) << std::hex << c.pmode;
  }
}

}  // namespace
