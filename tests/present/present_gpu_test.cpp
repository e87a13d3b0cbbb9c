// The blit and the CRT pass on the device (lavapipe in CI), read back and checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "present/crt_model.h"
#include "shell/present.h"
#include "shell/renderer.h"

namespace {

// Fixture that shares one Vulkan context and one device across the whole suite. They are built
// once in SetUpTestSuite and freed in TearDownTestSuite. Each test ends by waiting for the device
// and requiring a validation error count of zero.
class Gpu : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loader has to be ready before any Context is built. Validation is turned on only when it
    // is available, and before the context and device are created.
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    if (Vulkan::Context::validation_available()) Vulkan::Context::set_validation(true);
    ctx_ = new Vulkan::Context(1u);
    ASSERT_TRUE(ctx_->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev_ = new Vulkan::Device();
    dev_->set_context(*ctx_);
    // Two frame contexts are set up for the command buffers that the tests request.
    dev_->init_frame_contexts(2);
  }
  void TearDown() override {
    // Waiting for idle first means work that was submitted but has not finished still gets a
    // chance to report validation errors before the count is read.
    dev_->wait_idle();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), 0u);
  }
  static void TearDownTestSuite() {
    // dev_ may still be null if an ASSERT in SetUpTestSuite stopped before creating it. The device
    // is deleted before the context it was attached to.
    if (dev_) dev_->wait_idle();
    delete dev_;
    delete ctx_;
    dev_ = nullptr;
    ctx_ = nullptr;
  }

  // Builds an RGBA8 image from px, which must hold w*h pixels, in the caller's layout. It carries
  // both sampled and transfer-source usage, so the blit can read it in TRANSFER_SRC_OPTIMAL and
  // the CRT shaders can read it in SHADER_READ_ONLY_OPTIMAL.
  Vulkan::ImageHandle Source(uint32_t w, uint32_t h, const std::vector<uint32_t>& px, VkImageLayout layout) {
    Vulkan::ImageCreateInfo info;
    info.width = w;
    info.height = h;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initial_layout = layout;
    Vulkan::ImageInitialData init{px.data(), 0};
    return dev_->create_image(info, &init);
  }

  // Target with no initial data, so callers move it out of UNDEFINED first. Color-attachment usage
  // serves the CRT render pass, transfer-destination usage serves the blit, and transfer-source
  // usage serves the readback in Finish.
  Vulkan::ImageHandle Target(uint32_t w, uint32_t h) {
    Vulkan::ImageCreateInfo info;
    info.width = w;
    info.height = h;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return dev_->create_image(info);
  }

  // Moves target to transfer source, copies it out, submits and waits.
  std::vector<uint32_t> Finish(Vulkan::CommandBufferHandle& cmd, Vulkan::Image& target) {
    // The returned pixels are row-major, one uint32_t per pixel, in the same byte order that Rgba
    // and Channel use. The host barrier after the copy and the fence wait before mapping both have
    // to stay, or the memcpy could read data the GPU has not finished writing.
    const uint32_t w = target.get_width(), h = target.get_height();
    Vulkan::BufferCreateInfo b;
    b.domain = Vulkan::BufferDomain::CachedHost;
    // Widening to VkDeviceSize before the multiply keeps w*h*4 from wrapping in 32 bits.
    b.size = static_cast<VkDeviceSize>(w) * h * 4;
    b.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    Vulkan::BufferHandle buf = dev_->create_buffer(b);
    // The source stage is ALL_COMMANDS with MEMORY_WRITE, so whatever wrote the target earlier,
    // whether a blit or a render pass, completes before the copy reads it.
    cmd->image_barrier(target, target.get_layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    cmd->copy_image_to_buffer(*buf, target, 0, {0, 0}, {w, h});
    cmd->barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    Vulkan::Fence fence;
    dev_->submit(cmd, &fence);
    fence->wait();
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    const void* p = dev_->map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
    std::memcpy(out.data(), p, out.size() * 4);
    dev_->unmap_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
    return out;
  }

  // Static, so every test in the suite reuses the device created once in SetUpTestSuite.
  static Vulkan::Context* ctx_;
  static Vulkan::Device* dev_;
};

Vulkan::Context* Gpu::ctx_ = nullptr;
Vulkan::Device* Gpu::dev_ = nullptr;

// Red goes in the low byte and alpha is forced to 0xFF. Example: Rgba(1, 2, 3) is 0xFF030201.
uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

// Red is the low byte of x and green the low byte of y. Blue takes the bits above 255 of both,
// spaced by 16, which keeps pixels distinct up to 1024x1024. Example: (300, 260) gives red 44,
// green 4, blue (1 | 1<<2)*16+8 = 88.
std::vector<uint32_t> Pattern(uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) px[y * w + x] = Rgba(x & 0xFF, y & 0xFF, ((x >> 8) | (y >> 8) << 2) * 16 + 8);
  }
  return px;
}

// A smooth picture with every channel well away from 0, where the 1/2.2 exponent would
// magnify filtering differences.
std::vector<uint32_t> Smooth(uint32_t w, uint32_t h) {
  // Integer division gives a gentle ramp: red and green run from 60 to below 210, and blue falls
  // from 200 but stays above 100.
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      px[y * w + x] = Rgba(60 + 150 * x / w, 60 + 150 * y / h, 200 - 100 * (x + y) / (w + h));
    }
  }
  return px;
}

// Byte c of a packed pixel, where 0 is red, 1 green, 2 blue and 3 alpha.
int Channel(uint32_t v, int c) { return static_cast<int>((v >> (8 * c)) & 0xFF); }

// Snapshot of the readback and of the Renderer's state after BlitGame. It is copied out because
// the Renderer is a local in Run and is destroyed when Run returns.
struct BlitResult {
  std::vector<uint32_t> px;
  std::vector<qvnpresent::Size> chain;
  uint32_t src_w, src_h;
  float rect[4];
};

}  // namespace

class Blit : public Gpu {
 protected:
  // The source is created in TRANSFER_SRC_OPTIMAL for the blit to read, and the target goes from
  // UNDEFINED to TRANSFER_DST_OPTIMAL before BlitGame. Every other target pixel is what the blit
  // leaves, which PictureAndBlackBars requires to be zero outside the picture.
  BlitResult Run(uint32_t sw, uint32_t sh, const std::vector<uint32_t>& src, uint32_t tw, uint32_t th,
                 const char* aspect, bool integer, bool nearest) {
    Vulkan::ImageHandle s = Source(sw, sh, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Vulkan::ImageHandle t = Target(tw, th);
    Renderer r;
    r.device = dev_;
    r.aspect = aspect;
    r.integer = integer;
    r.nearest = nearest;
    qvngs::ScanoutResult scan;
    scan.image = s.get();
    scan.width = sw;
    scan.height = sh;
    Vulkan::CommandBufferHandle cmd = dev_->request_command_buffer();
    cmd->image_barrier(*t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
    EXPECT_FALSE(r.BlitGame(*cmd, *t, scan, false));
    BlitResult out;
    out.px = Finish(cmd, *t);
    // Records only the width and height of each image in the renderer's chain, which is enough to
    // compare against the expected halving steps.
    for (const Vulkan::ImageHandle& c : r.chain) out.chain.push_back({c->get_width(), c->get_height()});
    out.src_w = r.src_w;
    out.src_h = r.src_h;
    std::memcpy(out.rect, r.rect, sizeof(out.rect));
    return out;
  }
};

// A 512x448 source stretched with nearest filtering to exactly twice its size. Target pixel (x, y)
// must equal source (x/2, y/2), and since every Pattern pixel differs, any misplaced sample is
// counted.
TEST_F(Blit, StretchNearestDoublesEveryPixel) {
  const std::vector<uint32_t> src = Pattern(512, 448);
  BlitResult b = Run(512, 448, src, 1024, 896, "stretch", false, true);
  int bad = 0;
  for (uint32_t y = 0; y < 896; ++y) {
    for (uint32_t x = 0; x < 1024; ++x) bad += b.px[y * 1024 + x] != src[(y / 2) * 512 + x / 2];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(b.src_w, 512u);
  EXPECT_EQ(b.src_h, 448u);
}

// Worked cases. In 1024x896, 4:3 is limited by the width: 1024*3/4 = 768 tall, at (896-768)/2 =
// 64. In the integer case, 448*2 = 896 fits in 1000, so the width is 896*4/3 = 1194, placed at
// (1400-1194)/2 = 103, (1000-896)/2 = 52. For 16:9 in 640x480, the height is 360, at y 60.
TEST_F(Blit, PictureAndBlackBars) {
  struct Case {
    const char* aspect;
    bool integer;
    uint32_t tw, th;
    int x, y, w, h;
  } cases[] = {
      {"4:3", false, 1024, 896, 0, 64, 1024, 768},
      {"4:3", true, 1400, 1000, 103, 52, 1194, 896},
      {"16:9", false, 640, 480, 0, 60, 640, 360},
  };
  const std::vector<uint32_t> src = Pattern(512, 448);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aspect << " " << c.tw << "x" << c.th);
    BlitResult b = Run(512, 448, src, c.tw, c.th, c.aspect, c.integer, false);
    int inside_bad = 0, outside_bad = 0;
    for (uint32_t y = 0; y < c.th; ++y) {
      for (uint32_t x = 0; x < c.tw; ++x) {
        const bool in = static_cast<int>(x) >= c.x && static_cast<int>(x) < c.x + c.w && static_cast<int>(y) >= c.y &&
                        static_cast<int>(y) < c.y + c.h;
        const uint32_t v = b.px[y * c.tw + x];
        if (in) {
          // Inside the picture only full alpha is checked, while the bars must be exactly zero in
          // every channel including alpha.
          inside_bad += (v >> 24) != 0xFF;
        } else {
          outside_bad += v != 0;  // black, alpha 0
        }
      }
    }
    EXPECT_EQ(inside_bad, 0);
    EXPECT_EQ(outside_bad, 0);
    // Exact comparison with integers, so the renderer's rect has to hold whole pixel values.
    EXPECT_EQ(b.rect[0], c.x);
    EXPECT_EQ(b.rect[1], c.y);
    EXPECT_EQ(b.rect[2], c.w);
    EXPECT_EQ(b.rect[3], c.h);
    // A quarter across and halfway down the picture shows source pixel (128, 224).
    const uint32_t at = b.px[(c.y + c.h / 2) * c.tw + c.x + c.w / 4];
    // A tolerance of 3 allows for linear filtering, since these runs pass nearest as false.
    EXPECT_NEAR(Channel(at, 0), 128, 3);
    EXPECT_NEAR(Channel(at, 1), 224, 3);
  }
}

// A 2048x1792 source into 512x448 halves twice before the final blit. A single uniform colour
// makes every filtering step give the same colour within 1.
TEST_F(Blit, LargeSourceGoesThroughTheHalvingChain) {
  std::vector<uint32_t> src(2048u * 1792u, Rgba(200, 100, 50));
  BlitResult b = Run(2048, 1792, src, 512, 448, "4:3", false, true);
  ASSERT_EQ(b.chain.size(), 2u);
  EXPECT_EQ(b.chain[0], (qvnpresent::Size{1024, 896}));
  EXPECT_EQ(b.chain[1], (qvnpresent::Size{512, 448}));
  EXPECT_EQ(b.src_w, 2048u);
  const uint32_t mid = b.px[224 * 512 + 256];
  EXPECT_NEAR(Channel(mid, 0), 200, 1);
  EXPECT_NEAR(Channel(mid, 1), 100, 1);
  EXPECT_NEAR(Channel(mid, 2), 50, 1);
}

class Crt : public Gpu {
 protected:
  // CrtPrepare is recorded before the target's render pass begins and fills images, which DrawCrt
  // reads inside the pass. The source is created in SHADER_READ_ONLY_OPTIMAL because the passes
  // sample it. The pass clears the target and draws across the full view.
  std::vector<uint32_t> Draw(uint32_t sw, uint32_t sh, const std::vector<uint32_t>& src, uint32_t vw, uint32_t vh,
                             const qvnpresent::CrtPush& push) {
    const qvnpresent::CrtPrograms progs = qvnpresent::CrtProgramsFor(*dev_);
    EXPECT_TRUE(progs.ok());
    Vulkan::ImageHandle s = Source(sw, sh, src, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    Vulkan::ImageHandle t = Target(vw, vh);
    Vulkan::CommandBufferHandle cmd = dev_->request_command_buffer();
    qvnpresent::CrtImages images;
    EXPECT_TRUE(qvnpresent::CrtPrepare(*cmd, progs, *s, push, &images));
    cmd->image_barrier(*t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = t.get();
    rp.num_color_attachments = 1;
    rp.clear_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    const int32_t view[4] = {0, 0, static_cast<int32_t>(vw), static_cast<int32_t>(vh)};
    qvnpresent::DrawCrt(*cmd, progs, *s, images, view, push);
    cmd->end_render_pass();
    return Finish(cmd, *t);
  }

  // Largest channel difference between the GPU pixel and the model over the given pixels.
  static int Worst(const std::vector<uint32_t>& gpu, const crtmodel::Picture& pic, const qvnpresent::CrtPush& push,
                   uint32_t vw, const std::vector<std::pair<int, int>>& at) {
    // Only red, green and blue are compared. The model's 0..1 value is scaled by 255 and rounded,
    // then differenced with the GPU byte.
    int worst = 0;
    for (auto [x, y] : at) {
      const crtmodel::Vec3 m = crtmodel::Shade(pic, push, x, y);
      for (int c = 0; c < 3; ++c) {
        const int want = static_cast<int>(std::lround(m[c] * 255.0));
        worst = std::max(worst, std::abs(Channel(gpu[y * vw + x], c) - want));
      }
    }
    return worst;
  }

  // Row-major list of every pixel. For 128x96 that is 12288 points.
  static std::vector<std::pair<int, int>> All(uint32_t w, uint32_t h) {
    std::vector<std::pair<int, int>> v;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) v.push_back({static_cast<int>(x), static_cast<int>(y)});
    }
    return v;
  }
};

TEST_F(Crt, StrengthZeroReturnsTheSource) {
  const uint32_t w = 64, h = 48;
  const std::vector<uint32_t> src = Smooth(w, h);
  // The sixth argument is the strength, which is 0 here. Curvature is cleared afterwards so the
  // output can be compared pixel for pixel with the unwarped source.
  qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor("consumer"), h, w, w, h, 0, true);
  push.curvature = 0;
  const std::vector<uint32_t> out = Draw(w, h, src, w, h, push);
  int worst = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(Channel(out[i], c) - Channel(src[i], c)));
    EXPECT_EQ(out[i] >> 24, 0xFFu);
  }
  EXPECT_LE(worst, 2);
}

TEST_F(Crt, CurvatureBlackensTheCornersAndFadesTheEdges) {
  const uint32_t w = 64, h = 48;
  const std::vector<uint32_t> src = Smooth(w, h);
  crtmodel::Picture pic{w, h, src};
  qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor("shadow"), h, w, w, h, 0, false);
  // Set after MakeCrtPush, so this curvature replaces the one taken from the style.
  push.curvature = 0.3f;
  const std::vector<uint32_t> out = Draw(w, h, src, w, h, push);
  // The warp keeps the corners on the source's corners; the edge fade darkens them most.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {63, 0}, {0, 47}, {63, 47}}) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(Channel(out[y * w + x], c), Channel(src[y * w + x], c) * 45 / 100) << x << "," << y;
    }
  }
  EXPECT_LE(Worst(out, pic, push, w, {{0, 0}, {63, 0}, {0, 47}, {63, 47}}), 3);
  // The centre keeps the picture; the edge pixels fade below it.
  EXPECT_LE(Worst(out, pic, push, w, {{32, 24}, {20, 30}}), 2);
  // On row 24, the red channel at the left edge must be darker than two pixels further in.
  EXPECT_LT(Channel(out[24 * w + 0], 0), Channel(out[24 * w + 2], 0));
  EXPECT_LE(Worst(out, pic, push, w, {{0, 24}, {1, 24}, {32, 0}, {32, 47}, {10, 10}}), 3);
}

TEST_F(Crt, StyleMasks) {
  const uint32_t w = 48, h = 36;
  // A flat grey in which only the mask can vary, because scanlines, bloom, halation and curvature
  // are zeroed below while mask is fixed at 0.5.
  const std::vector<uint32_t> src(w * h, Rgba(128, 128, 128));
  crtmodel::Picture pic{w, h, src};
  for (const char* style : {"scanlines", "trinitron", "consumer", "shadow", "pvm"}) {
    SCOPED_TRACE(style);
    qvnpresent::CrtStyle s = qvnpresent::CrtStyleFor(style);
    s.scanlines = 0;
    s.bloom = 0;
    s.halation = 0;
    s.curvature = 0;
    s.mask = 0.5f;
    const qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(s, h, w, w, h, 100, false);
    const std::vector<uint32_t> out = Draw(w, h, src, w, h, push);
    EXPECT_LE(Worst(out, pic, push, w, All(w, h)), 1);
    // Style 0 never masks: every pixel is the source grey.
    if (s.index == 0) {
      EXPECT_EQ(out[5 * w + 7] & 0xFFFFFF, 0x808080u);
    } else {
      // Every style other than index 0 must change pixel (7, 5) away from the grey.
      EXPECT_NE(out[5 * w + 7] & 0xFFFFFF, 0x808080u);
    }
  }
}

TEST_F(Crt, FullPassMatchesTheModel) {
  const uint32_t w = 64, h = 48;
  const std::vector<uint32_t> src = Smooth(w, h);
  crtmodel::Picture pic{w, h, src};
  struct Case {
    const char* style;
    bool interlace;
    uint32_t vw, vh;
  } cases[] = {{"consumer", true, 128, 96}, {"trinitron", false, 100, 90}, {"pvm", true, 64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const qvnpresent::CrtPush push =
        qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor(c.style), h, w, c.vw, c.vh, 100, c.interlace);
    const std::vector<uint32_t> out = Draw(w, h, src, c.vw, c.vh, push);
    std::vector<std::pair<int, int>> at;
    // A sparse grid that starts at one eighth and steps by one fifth of each side. For 128x96 the
    // x values are 16, 41, 66, 91 and 116, the y values are 12, 31, 50, 69 and 88, giving 25
    // points.
    for (uint32_t y = c.vh / 8; y < c.vh; y += c.vh / 5) {
      for (uint32_t x = c.vw / 8; x < c.vw; x += c.vw / 5) at.push_back({static_cast<int>(x), static_cast<int>(y)});
    }
    EXPECT_LE(Worst(out, pic, push, c.vw, at), 4);
  }
}

// Against the model over every pixel, on a picture of sharp noise (the hardest case for
// anything kept between passes) and on a smooth one. The beam is exact where window columns
// fall on the beam rows' places (two per source column, here 128 pixels across 64 columns
// without curvature); between them, and under curvature, it is interpolated, which
// sharp noise shows most. The glow, kept at half the source's resolution, adds a few steps.
TEST_F(Crt, PassesMatchTheModelWithinTheirTolerances) {
  const uint32_t w = 64, h = 48;
  std::vector<uint32_t> noise(w * h);
  // Each index is multiplied by a fixed constant with 32-bit wraparound and then shifted, which
  // scatters colours between neighbouring pixels. Alpha is forced opaque.
  for (uint32_t i = 0; i < noise.size(); ++i) noise[i] = ((i * 2654435761u) >> 3) | 0xFF000000u;
  const std::vector<uint32_t> smooth = Smooth(w, h);
  struct Case {
    const char* style;
    bool interlace;
    uint32_t vw;
    bool sharp;
    bool glow;
    int tolerance;
  } cases[] = {
      {"scanlines", false, 128, true, false, 1},  {"scanlines", true, 128, true, false, 1},
      {"pvm", true, 128, true, false, 1},         {"scanlines", true, 128, true, true, 4},
      {"pvm", false, 128, true, true, 4},         {"trinitron", true, 128, false, true, 2},
      {"consumer", false, 192, false, true, 2},   {"shadow", true, 100, false, true, 2},
      {"pvm", false, 192, true, false, 32},       {"trinitron", true, 100, true, true, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.style << " " << c.vw << (c.interlace ? " interlaced" : "")
                                    << (c.sharp ? " noise" : " smooth") << (c.glow ? " glow" : ""));
    // The window is always 4:3: a width of 128 gives 96, 100 gives 75, and 192 gives 144.
    const uint32_t vh = c.vw * 3 / 4;
    qvnpresent::CrtPush push = qvnpresent::MakeCrtPush(qvnpresent::CrtStyleFor(c.style), h, w, c.vw, vh, 100,
                                                       c.interlace);
    // Zeroing bloom and halation after the push is built turns the glow off. The difference then
    // comes from the beam alone, hence the tolerance of 1 on the two-per-column grid.
    if (!c.glow) push.bloom = push.halation = 0;
    const std::vector<uint32_t>& src = c.sharp ? noise : smooth;
    const std::vector<uint32_t> out = Draw(w, h, src, c.vw, vh, push);
    EXPECT_LE(Worst(out, crtmodel::Picture{w, h, src}, push, c.vw, All(c.vw, vh)), c.tolerance);
  }
}
