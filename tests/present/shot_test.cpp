// Headless, in one process: a known frame buffer drawn into the GS, a screenshot requested
// through the overlay's shot callback, one vblank, and the PNG decoded again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <stb/stb_image.h>

#include "cfg/cfg.h"
#include "peer/gif.h"
#include "shell/platform.h"
#include "shell/renderer.h"

namespace {

uint32_t PixelAt(uint32_t x, uint32_t y) {
  // Blocks of 32 x 32 pixels, each one colour, so a scaled picture has clear samples.
  const uint32_t bx = x / 32, by = y / 32;
  return (bx * 15) | ((by * 17) << 8) | (((bx + by) * 7 & 0xFF) << 16) | 0x80000000u;
}

class Shot : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "qvn_shot_" + std::to_string(getpid());
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    if (Vulkan::Context::validation_available()) Vulkan::Context::set_validation(true);
    r_ = std::make_unique<Renderer>();
    r_->ctx = std::make_unique<Vulkan::Context>(1u);
    ASSERT_TRUE(r_->ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    r_->own_device = std::make_unique<Vulkan::Device>();
    r_->own_device->set_context(*r_->ctx);
    r_->own_device->init_frame_contexts(4);
    r_->device = r_->own_device.get();
    qvngs::GSOptions opt;
    ASSERT_TRUE(r_->gs.init(r_->device, opt));
    r_->InitCrt();
    g_r = r_.get();

    std::vector<uint32_t> px(512 * 448);
    for (uint32_t y = 0; y < 448; ++y) {
      for (uint32_t x = 0; x < 512; ++x) px[y * 512 + x] = PixelAt(x, y);
    }
    // In bands: one IMAGE tag carries at most 32767 quadwords.
    for (uint32_t y = 0; y < 448; y += 112) {
      qvnpeer::GifPacket g;
      g.Upload(0, 8, 0, 0, y, 512, 112, &px[y * 512], 512 * 112 * 4);
      r_->gs.gif_transfer(2, g.q.data(), g.q.size() * 8);
    }
    auto& regs = r_->gs.get_priv_register_state();
    regs[qvngs::PrivRegisterState::PMODE] = 1;
    regs[qvngs::PrivRegisterState::DISPFB1] = 8ull << 9;  // base 0, width 512, 32-bit
    regs[qvngs::PrivRegisterState::DISPLAY1] = (4ull << 23) | (2559ull << 32) | (447ull << 44);
  }
  void TearDown() override {
    g_r = nullptr;
    if (r_ && r_->device) r_->device->wait_idle();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), 0u);
    r_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  std::string dir_;
  std::unique_ptr<Renderer> r_;
};

struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Png Load(const std::string& path) {
  Png p;
  int n = 0;
  unsigned char* d = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
  if (d) {
    p.rgb.assign(d, d + static_cast<size_t>(p.w) * p.h * 3);
    stbi_image_free(d);
  }
  return p;
}

TEST_F(Shot, StretchWritesTheFrameBufferExactly) {
  r_->aspect = "stretch";
  const std::string path = dir_ + "/a/b/shot.png";  // folders are made on the way
  qvnplatform::MenuHost().shot(path.c_str());
  r_->Vsync(1, 0);
  EXPECT_TRUE(r_->shot_path.empty());
  Png p = Load(path);
  ASSERT_EQ(p.w, 512);
  ASSERT_EQ(p.h, 448);
  int bad = 0;
  for (uint32_t y = 0; y < 448; ++y) {
    for (uint32_t x = 0; x < 512; ++x) {
      const uint32_t want = PixelAt(x, y);
      const uint8_t* got = &p.rgb[(y * 512 + x) * 3];
      bad += got[0] != (want & 0xFF) || got[1] != ((want >> 8) & 0xFF) || got[2] != ((want >> 16) & 0xFF);
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(Shot, FourThreeWidensAndAFailedWriteLeavesNothing) {
  r_->aspect = "4:3";
  const std::string path = dir_ + "/wide.png";
  r_->RequestShot(path.c_str());
  r_->Vsync(1, 0);
  Png p = Load(path);
  ASSERT_EQ(p.w, 597);
  ASSERT_EQ(p.h, 448);
  // Block centres keep their colours through the linear widening.
  for (auto [x, y] : std::vector<std::pair<uint32_t, uint32_t>>{{16, 16}, {272, 208}, {496, 432}}) {
    const uint32_t want = PixelAt(x, y);
    const uint32_t gx = x * 597 / 512;
    const uint8_t* got = &p.rgb[(y * 597 + gx) * 3];
    EXPECT_NEAR(got[0], want & 0xFF, 1) << x << "," << y;
    EXPECT_NEAR(got[1], (want >> 8) & 0xFF, 1);
    EXPECT_NEAR(got[2], (want >> 16) & 0xFF, 1);
  }
  // A file that cannot be created: nothing written, the request is still used up.
  const std::string bad = dir_ + "/wide.png/inside.png";
  r_->RequestShot(bad.c_str());
  r_->Vsync(2, 0);
  EXPECT_TRUE(r_->shot_path.empty());
  EXPECT_NE(access(bad.c_str(), F_OK), 0);
}

TEST_F(Shot, NoPictureWritesNothing) {
  r_->gs.get_priv_register_state()[qvngs::PrivRegisterState::PMODE] = 0;  // no read circuit
  const std::string path = dir_ + "/none.png";
  r_->RequestShot(path.c_str());
  r_->Vsync(1, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // Headless, the statistics count vblanks as presents and the frame context advances.
  EXPECT_EQ(r_->vsyncs, 1u);
}

}  // namespace

namespace {

TEST_F(Shot, FeedbackWriteCopiesTheDisplayedBufferEveryVblank) {
  using Regs = qvngs::PrivRegisterState;
  auto& regs = r_->gs.get_priv_register_state();
  regs[Regs::DISPFB1] = (8ull << 9) | (16ull << 32) | (8ull << 43);          // origin (16, 8)
  regs[Regs::EXTBUF] = 0x2000 | (2ull << 14) | (1ull << 22);                 // EXBP, 128 wide, WFFMD 1
  regs[Regs::EXTDATA] = (63ull << 32) | (31ull << 44);                      // 64 x 32
  regs[Regs::EXTWRITE] = 1;
  r_->Vsync(1, 0);
  ps2host::gs::Memory& mem = r_->gs.memory();
  int bad = 0;
  for (uint32_t y = 0; y < 34; ++y) {
    for (uint32_t x = 0; x < 66; ++x) {
      const uint32_t got = mem.Read(0x2000, 2, x, y, ps2host::gs::PSMCT32);
      const uint32_t want = (x < 64 && y < 32) ? PixelAt(16 + x, 8 + y) : 0;
      bad += got != want;
    }
  }
  EXPECT_EQ(bad, 0);
  // The register stays set: the copy follows the buffer at the next vblank.
  regs[Regs::DISPFB1] = 8ull << 9;
  r_->Vsync(2, 0);
  EXPECT_EQ(mem.Read(0x2000, 2, 5, 5, ps2host::gs::PSMCT32), PixelAt(5, 5));
}

}  // namespace
