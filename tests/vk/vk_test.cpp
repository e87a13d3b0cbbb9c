// The Vulkan layer on a real (CPU) Vulkan device, with the Khronos validation
// layer on: every test also fails when validation reported an error.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "offscreen.h"
#include "platform/vk/vulkan.h"
#include "shaders/qvn_vk_test_spv.h"

using namespace Vulkan;

namespace {

// A fixture shared by every test below: the device is opened once per suite and kept in static
// members, and each test is judged both by its own expectations and by how many errors the
// validation layer counted while it ran.
class VkTest : public ::testing::Test {
 protected:
  // Opens the offscreen device only when none is open yet, then copies its context and device
  // pointers into the statics the tests and helpers use.
  static void SetUpTestSuite() {
    // The early return keeps a second suite start from opening another device over the one already
    // held in vk.
    if (vk.dev) return;
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, true)) << "no device, or VK_LAYER_KHRONOS_validation is not installed";
    ctx = vk.ctx;
    dev = vk.dev;
  }
  // Closes the device and nulls both pointers, so a later SetUp fails its ASSERT_NE on dev instead
  // of using a closed device.
  static void TearDownTestSuite() {
    qvntest::CloseOffscreen(vk);
    dev = nullptr;
    ctx = nullptr;
  }
  // Every test starts by checking for a device, so a suite whose device failed to open fails each
  // test cleanly.
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    // The counter is process-wide and only grows, so the test keeps its starting value and
    // compares a difference; errors from an earlier test then never fail a later one.
    errors = Context::validation_error_count();
  }
  // Waiting for the device first lets work submitted by the test finish and report before the
  // count is compared.
  void TearDown() override {
    dev->wait_idle();
    EXPECT_EQ(Context::validation_error_count(), errors) << "the validation layer reported errors";
  }

  // Copies an image into host memory (tightly packed).
  static std::vector<uint8_t> Readback(Image &img, uint32_t bpp) {
    // The returned size must be width x height x bpp with no row padding; for the 33x17 RGBA8
    // target below that is 33 * 17 * 4 = 2244 bytes.
    std::vector<uint8_t> px = qvntest::Readback(*dev, img, bpp);
    EXPECT_EQ(px.size(), size_t{img.get_width()} * img.get_height() * bpp);
    return px;
  }

  // A graphics program with no vertex inputs (vl stays empty), one colour output at attachment 0
  // (output_mask bit 0) and 16 bytes of push constants, the four floats of the colour.
  static Program *ColorProgram() {
    ResourceLayout vl, fl;
    fl.output_mask = 1;
    fl.push_constant_size = 16;
    // Asking again with the same code and layouts gives the cached program, as the compute test
    // below checks for request_program.
    return dev->request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_color_frag,
                                kSpv_color_frag_size, &vl, &fl);
  }

  // Draws a full-screen triangle of one colour into a fresh RGBA8 target.
  static ImageHandle DrawColor(uint32_t w, uint32_t h, const float color[4]) {
    // A null program or image is reported through EXPECT and turns into an empty handle, which
    // callers test with ASSERT_TRUE or EXPECT_TRUE.
    Program *prog = ColorProgram();
    EXPECT_NE(prog, nullptr);
    ImageHandle rt = dev->create_image(ImageCreateInfo::render_target(w, h, VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_TRUE(rt);
    if (!prog || !rt) return {};
    CommandBufferHandle cmd = dev->request_command_buffer();
    // The image is new, so its old contents are discarded (UNDEFINED) and nothing earlier has to
    // finish first (stage NONE, no access).
    cmd->image_barrier(*rt, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = rt.get();
    rp.num_color_attachments = 1;
    // Attachment 0 is stored but not cleared: the full-screen triangle covers every pixel, so a
    // clear would only be overwritten.
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    cmd->set_opaque_state();
    cmd->set_depth_test(false, false);
    cmd->set_program(prog);
    // Exactly the 16 bytes the fragment layout declares, at offset 0; more would be refused, as
    // the invalid-work test shows with 256 bytes.
    cmd->push_constants(color, 0, 16);
    cmd->draw(3);
    cmd->end_render_pass();
    // After the pass the image is moved to a sampled layout, so the target handed back can be read
    // by a shader without another barrier.
    cmd->image_barrier(*rt, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // Submitted without a fence; tests read the pixels back through Readback.
    dev->submit(cmd);
    return rt;
  }

  // A command buffer inside a render pass that clears and stores the one colour target rt,
  // opaque, without a depth test.
  static CommandBufferHandle BeginClearedPass(Image &rt) {
    // Same barrier as in DrawColor; the caller sets the program, draws (usually with a one-pixel
    // scissor per draw), then ends the pass and submits.
    CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->image_barrier(rt, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                       0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    RenderPassInfo rp;
    rp.color_attachments[0] = &rt;
    rp.num_color_attachments = 1;
    // Attachment 0 is both cleared and stored, so columns no draw reaches read back as the clear
    // value.
    rp.clear_attachments = rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    cmd->set_opaque_state();
    cmd->set_depth_test(false, false);
    return cmd;
  }

  // Held as static inline members so one device serves every test in the suite; errors alone is
  // per test.
  static inline qvntest::Offscreen vk;
  static inline Context *ctx = nullptr;
  static inline Device *dev = nullptr;
  uint32_t errors = 0;
};

// Checks the opened device meets the API version the layer is built against and exposes real
// limits and memory heaps.
TEST_F(VkTest, DeviceReportsItsPhysicalDevice) {
  EXPECT_GT(strlen(dev->get_device_name()), 0u);
  EXPECT_GE(dev->get_api_version(), VK_API_VERSION_1_3);
  EXPECT_GT(dev->get_memory_properties().memoryHeapCount, 0u);
  EXPECT_GT(dev->get_gpu_properties().limits.maxImageDimension2D, 0u);
}

// Initial data reaches the image bit for bit, for every format the renderers use
// and with a source row pitch wider than the image.
TEST_F(VkTest, InitialDataReadsBackExactly) {
  // Each case is a format with its bytes per pixel and a source row length in pixels, 0 meaning
  // tightly packed rows.
  struct Case {
    VkFormat format;
    uint32_t bpp;
    uint32_t row_length;
  } cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, 4, 0}, {VK_FORMAT_R8G8B8A8_UNORM, 4, 37},
      {VK_FORMAT_R16_UNORM, 2, 0},      {VK_FORMAT_R16G16_SFLOAT, 4, 0},
      {VK_FORMAT_R32_UINT, 4, 0},       {VK_FORMAT_D32_SFLOAT, 4, 0},
  };
  // A fixed seed makes the random bytes, and so any failing row, the same on every run.
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " row " << c.row_length);
    // With row 37 and width 29, the source holds 37 * 13 pixels and only the first 29 of each 37
    // must reach the image.
    const uint32_t w = 29, h = 13, row = c.row_length ? c.row_length : w;
    std::vector<uint8_t> src(size_t(row) * h * c.bpp);
    for (auto &b : src) b = uint8_t(rng());
    // Random bytes suit integer and unorm formats, but float formats need values that survive the
    // copy unchanged.
    if (c.format == VK_FORMAT_D32_SFLOAT || c.format == VK_FORMAT_R16G16_SFLOAT) {
      // Depth must lie in 0..1; half floats must not be NaN (their bits may change).
      for (size_t i = 0; i < src.size() / 4; i++) {
        if (c.format == VK_FORMAT_D32_SFLOAT) {
          // rng() % 1000001 / 1000000 gives depths from 0 to 1 inclusive in steps of one
          // millionth.
          float f = float(rng() % 1000001) / 1000000.0f;
          memcpy(&src[i * 4], &f, 4);
        } else {
          // Byte 1 of each little-endian half holds the sign and the top exponent bits; clearing
          // its two top bits (and byte 3's, for the second half) caps the exponent at 15, below
          // the all-ones exponent of infinities and NaNs.
          src[i * 4 + 1] &= 0x3F;
          src[i * 4 + 3] &= 0x3F;
        }
      }
    }
    ImageCreateInfo ci;
    ci.width = w;
    ci.height = h;
    ci.format = c.format;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ci.initial_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The row length is passed through as given, 0 for packed data, so the layer must use the
    // pitch only when it is set.
    ImageInitialData init{src.data(), c.row_length};
    ImageHandle img = dev->create_image(ci, &init);
    ASSERT_TRUE(img);
    // The image must already be in the requested initial layout once create_image returns, with no
    // barrier from the test.
    EXPECT_EQ(img->get_layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    std::vector<uint8_t> got = Readback(*img, c.bpp);
    ASSERT_EQ(got.size(), size_t(w) * h * c.bpp);
    // Readback rows are w * bpp bytes apart while source rows are row * bpp apart, so each row is
    // compared at its own offset.
    for (uint32_t y = 0; y < h; y++)
      ASSERT_EQ(0, memcmp(&got[size_t(y) * w * c.bpp], &src[size_t(y) * row * c.bpp], size_t(w) * c.bpp))
          << "row " << y;
  }
}

// Nearest blits replicate source pixels; linear blits interpolate between them.
TEST_F(VkTest, BlitNearestAndLinearIntoLargerImage) {
  // Four texels in RGBA8 byte order read as little-endian words: red, green on the top row, blue,
  // white below.
  const uint32_t src_px[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};  // 2x2
  ImageCreateInfo ci;
  ci.width = 2;
  ci.height = 2;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // Created straight in TRANSFER_SRC layout, so the blit can read it with no barrier of its own.
  ci.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  ImageInitialData init{src_px, 0};
  ImageHandle src = dev->create_image(ci, &init);
  ASSERT_TRUE(src);

  // A fresh 8x4 target per filter, so the nearest result cannot leak into the linear check.
  for (VkFilter filter : {VK_FILTER_NEAREST, VK_FILTER_LINEAR}) {
    ImageHandle dst = dev->create_image(ImageCreateInfo::render_target(8, 4, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(dst);
    CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->image_barrier(*dst, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // A zeroed clear value makes every channel 0, which the left-half check then reads as alpha 0.
    VkClearValue black{};
    cmd->clear_image(*dst, black);
    // Orders the clear's writes before the blit's writes to the same image.
    cmd->barrier(VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The source 2x2 into the right 4x4 half of the 8x4 target.
    cmd->blit_image(*dst, *src, {4, 0}, {4, 4}, {0, 0}, {2, 2}, filter);
    // No fence: the Readback helper is what reads the pixels back.
    dev->submit(cmd);
    std::vector<uint8_t> px = Readback(*dst, 4);
    ASSERT_EQ(px.size(), 8u * 4 * 4);
    // Pixels are 4 bytes and rows 8 pixels wide, so (x, y, channel) sits at byte (y * 8 + x) * 4 +
    // channel.
    auto at = [&](int x, int y, int ch) { return int(px[(size_t(y) * 8 + x) * 4 + ch]); };
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) EXPECT_EQ(at(x, y, 3), 0) << "left half stays cleared";
    // Nearest scaling 2x2 to 4x4 gives each source texel a 2x2 block: destination (3, 1) takes
    // texel (1, 0), green.
    if (filter == VK_FILTER_NEAREST) {
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
          uint32_t want = src_px[(y / 2) * 2 + x / 2], got;
          memcpy(&got, &px[(size_t(y) * 8 + 4 + x) * 4], 4);
          EXPECT_EQ(got, want) << x << "," << y;
        }
    } else {
      // Row 0 red channel: red (255) then green (0) in the source: sampled at texel
      // positions -0.25 (clamped), 0.25, 0.75, 1.25 (clamped) -> 255, 191, 64, 0.
      const int want_r[4] = {255, 191, 64, 0};
      // A tolerance of 2 allows for rounding in the interpolation, e.g. 0.75 * 255 = 191.25 or
      // 0.25 * 255 = 63.75.
      for (int x = 0; x < 4; x++) EXPECT_NEAR(at(4 + x, 0, 0), want_r[x], 2) << "x " << x;
      // Column 0 blue channel between red (0) above and blue (255) below.
      const int want_b[4] = {0, 64, 191, 255};
      for (int y = 0; y < 4; y++) EXPECT_NEAR(at(4, y, 2), want_b[y], 2) << "y " << y;
    }
  }
}

// The colour as unorm bytes: 0.25 * 255 = 63.75 rounds to 64, 0.5 * 255 = 127.5 to 128, 1.0 to 255
// and 0.75 * 255 = 191.25 to 191, each within 1 of the expected value.
TEST_F(VkTest, FullScreenTriangleWithPushConstantColour) {
  const float color[4] = {0.25f, 0.5f, 1.0f, 0.75f};
  ImageHandle rt = DrawColor(33, 17, color);
  ASSERT_TRUE(rt);
  std::vector<uint8_t> px = Readback(*rt, 4);
  ASSERT_EQ(px.size(), 33u * 17 * 4);
  const int want[4] = {64, 128, 255, 191};
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 4; c++) ASSERT_NEAR(px[i + c], want[c], 1) << "pixel " << i / 4;
}

// Compute writing a storage image, bracketed by two timestamps.
TEST_F(VkTest, ComputeWritesStorageImage) {
  // One storage image at binding 0 of set 0 and 8 bytes of push constants, the width and height as
  // two uint32 values.
  ResourceLayout cl;
  cl.sets[0].storage_image_mask = 1;
  cl.push_constant_size = 8;
  Program *prog = dev->request_program(kSpv_fill_comp, kSpv_fill_comp_size, &cl);
  ASSERT_NE(prog, nullptr);
  // Comparing pointers shows the second request returned the cached program instead of building
  // another.
  EXPECT_EQ(prog, dev->request_program(kSpv_fill_comp, kSpv_fill_comp_size, &cl)) << "programs are cached";
  const uint32_t w = 37, h = 19;
  ImageCreateInfo ci;
  ci.width = w;
  ci.height = h;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // GENERAL is a layout storage images can be written in, so the dispatch needs no barrier before
  // it.
  ci.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
  ImageHandle img = dev->create_image(ci);
  ASSERT_TRUE(img);
  CommandBufferHandle cmd = dev->request_command_buffer();
  // The top-of-pipe and bottom-of-pipe timestamps bracket the dispatch; both handles are checked
  // only after submission.
  TimestampHandle t0 = cmd->write_timestamp(VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT);
  cmd->set_program(prog);
  cmd->set_storage_texture(0, 0, *img);
  const uint32_t size[2] = {w, h};
  cmd->push_constants(size, 0, 8);
  // Rounds the group counts up to whole groups of 8: 37 gives (37 + 7) / 8 = 5 and 19 gives 3.
  cmd->dispatch((w + 7) / 8, (h + 7) / 8, 1);
  TimestampHandle t1 = cmd->write_timestamp(VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
  // Makes the shader's storage writes visible to any later read before the image is copied back.
  cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  dev->submit(cmd);
  std::vector<uint8_t> px = Readback(*img, 4);
  ASSERT_EQ(px.size(), size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t *p = &px[(size_t(y) * w + x) * 4];
      // Each pixel holds its own coordinates: at (5, 7) the bytes are 5, 7, 5 ^ 7 = 2 and 255.
      ASSERT_EQ(p[0], x);
      ASSERT_EQ(p[1], y);
      ASSERT_EQ(p[2], x ^ y);
      ASSERT_EQ(p[3], 255);
    }
  // The timestamp checks run only when the device reports a nonzero timestamp period; otherwise
  // the handles are not examined.
  if (dev->get_timestamp_period_ns() > 0) {
    ASSERT_TRUE(t0 && t1);
    EXPECT_TRUE(t0->is_signalled());
    EXPECT_TRUE(t1->is_signalled());
    // Ticks come from one counter, so the end stamp can never be below the start.
    EXPECT_GE(t1->get_ticks(), t0->get_ticks());
  }
}

// Vertex data, 16-bit indices, a texture with the nearest sampler and alpha blending,
// all from per-frame transient memory: the way the overlay draws.
TEST_F(VkTest, IndexedTexturedQuadBlendsOverTarget) {
  // Three vertex inputs (mask 7: position, texture coordinate, colour) and a 16-byte push of two
  // scale and two offset floats.
  ResourceLayout vl, fl;
  vl.input_mask = 7;
  vl.push_constant_size = 16;
  fl.output_mask = 1;
  fl.sets[0].sampled_image_mask = 1;
  Program *prog = dev->request_program(kSpv_quad_vert, kSpv_quad_vert_size, kSpv_quad_frag,
                                       kSpv_quad_frag_size, &vl, &fl);
  ASSERT_NE(prog, nullptr);
  // The fourth texel has alpha 0, so the part of the quad that samples it must leave the black
  // target unchanged.
  const uint32_t texels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0x00FFFFFFu};
  ImageInitialData init{texels, 0};
  ImageHandle tex = dev->create_image(ImageCreateInfo::immutable_2d_image(2, 2, VK_FORMAT_R8G8B8A8_UNORM), &init);
  ASSERT_TRUE(tex);
  ImageHandle rt = dev->create_image(ImageCreateInfo::render_target(8, 8, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(rt);

  CommandBufferHandle cmd = dev->request_command_buffer();
  cmd->image_barrier(*rt, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  RenderPassInfo rp;
  rp.color_attachments[0] = rt.get();
  rp.num_color_attachments = 1;
  // The target is cleared to opaque black so that half-alpha texels read back as half their
  // colour.
  rp.clear_attachments = 1;
  rp.store_attachments = 1;
  rp.clear_color[0].float32[0] = 0.0f;
  rp.clear_color[0].float32[1] = 0.0f;
  rp.clear_color[0].float32[2] = 0.0f;
  rp.clear_color[0].float32[3] = 1.0f;
  cmd->begin_render_pass(rp);
  cmd->set_opaque_state();
  cmd->set_depth_test(false, false);
  cmd->set_blend_enable(true);
  // Colour blends as src * srcAlpha + dst * (1 - srcAlpha): red texel times vertex alpha 0.5 over
  // black gives 255 * 0.5 = 127.5, read back as 128 within 1.
  cmd->set_blend_factors(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                         VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  cmd->set_blend_op(VK_BLEND_OP_ADD);
  cmd->set_program(prog);
  // Scale 2/8 with offset -1 maps pixel x 0..8 to -1..1, so x = 4 lands at 4 * 0.25 - 1 = 0, the
  // target's middle, leaving the right half undrawn.
  const float push[4] = {2.0f / 8, 2.0f / 8, -1.0f, -1.0f};
  cmd->push_constants(push, 0, 16);
  // Nearest sampling makes each texel cover a 2x4 block of the 4x8 quad: (3, 3) takes texel (1,
  // 0), green; (1, 5) takes (0, 1), blue.
  cmd->set_texture(0, 0, *tex, StockSampler::NearestClamp);
  struct Vtx {
    float x, y, u, v;
    uint32_t rgba;
  };
  // Covers the left 4x8 pixels; the vertex colour halves the alpha.
  const Vtx quad[4] = {{0, 0, 0, 0, 0x80FFFFFFu}, {4, 0, 1, 0, 0x80FFFFFFu},
                       {4, 8, 1, 1, 0x80FFFFFFu}, {0, 8, 0, 1, 0x80FFFFFFu}};
  // Vertex data for binding 0 with a 20-byte stride, taken from the command buffer's transient
  // memory; a null pointer ends the test.
  void *v = cmd->allocate_vertex_data(0, sizeof quad, sizeof(Vtx));
  ASSERT_NE(v, nullptr);
  memcpy(v, quad, sizeof quad);
  const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
  // Two triangles, 0-1-2 and 0-2-3, sharing the diagonal from vertex 0 to vertex 2.
  void *i = cmd->allocate_index_data(sizeof idx, VK_INDEX_TYPE_UINT16);
  ASSERT_NE(i, nullptr);
  memcpy(i, idx, sizeof idx);
  // Offsets 0, 8 and 16 follow Vtx: x,y then u,v then the packed colour, whose bytes FF FF FF 80
  // give white at alpha 128/255, about 0.5.
  cmd->set_vertex_attrib(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
  cmd->set_vertex_attrib(1, 0, VK_FORMAT_R32G32_SFLOAT, 8);
  cmd->set_vertex_attrib(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
  cmd->draw_indexed(6);
  cmd->end_render_pass();
  dev->submit(cmd);
  std::vector<uint8_t> px = Readback(*rt, 4);
  ASSERT_EQ(px.size(), 8u * 8 * 4);
  auto rgb = [&](int x, int y) {
    const uint8_t *p = &px[(size_t(y) * 8 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Alpha 0.5 (texel alpha 1) over black gives half the texel colour; the texel with
  // alpha 0 leaves black; the right half is untouched.
  const std::array<int, 3> half_red{128, 0, 0}, half_green{0, 128, 0}, half_blue{0, 0, 128}, black{0, 0, 0};
  struct Probe {
    int x, y;
    std::array<int, 3> want;
  } probes[] = {{0, 0, half_red}, {3, 3, half_green}, {1, 5, half_blue}, {3, 7, black}, {6, 2, black}};
  for (const Probe &p : probes) {
    auto got = rgb(p.x, p.y);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(got[c], p.want[c], 1) << p.x << "," << p.y << " ch " << c;
  }
}

// Three colour targets and a depth target in one pass: the depth compare decides
// which draws land, and per-attachment write masks limit what they change.
TEST_F(VkTest, ThreeTargetsWithDepthCompareAndWriteMasks) {
  // Both stages take the same 20 bytes: four colour floats then the depth; output_mask 7 gives the
  // fragment shader three outputs.
  ResourceLayout vl, fl;
  vl.push_constant_size = 20;
  fl.push_constant_size = 20;
  fl.output_mask = 7;
  Program *prog = dev->request_program(kSpv_mrt_vert, kSpv_mrt_vert_size, kSpv_mrt_frag, kSpv_mrt_frag_size, &vl, &fl);
  ASSERT_NE(prog, nullptr);
  const uint32_t w = 6, h = 5;
  // One 8-bit colour target, one two-channel half-float target and one 16-bit unorm target, one
  // per fragment output.
  const VkFormat formats[3] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16_UNORM};
  ImageHandle targets[3];
  for (int i = 0; i < 3; i++) ASSERT_TRUE(targets[i] = dev->create_image(ImageCreateInfo::render_target(w, h, formats[i])));
  ImageHandle depth = dev->create_image(ImageCreateInfo::render_target(w, h, VK_FORMAT_D32_SFLOAT));
  ASSERT_TRUE(depth);

  CommandBufferHandle cmd = dev->request_command_buffer();
  for (auto &t : targets)
    cmd->image_barrier(*t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                       0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  // Depth is both read (the compare) and written, so both access kinds and both fragment-test
  // stages are named.
  cmd->image_barrier(*depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
  RenderPassInfo rp;
  for (int i = 0; i < 3; i++) rp.color_attachments[i] = targets[i].get();
  rp.num_color_attachments = 3;
  rp.depth_stencil = depth.get();
  // All three colour targets (bits 0..2) are cleared and stored; the depth target needs its own
  // flags below.
  rp.clear_attachments = rp.store_attachments = 7;
  rp.op_flags = RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT | RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT;
  cmd->begin_render_pass(rp);
  cmd->set_opaque_state();
  cmd->set_program(prog);
  cmd->set_depth_test(true, true);
  // GREATER keeps the largest depth: the first draw at 0.5 passes against the cleared depth, the
  // hidden one at 0.25 fails, the masked one at 0.75 passes and leaves 0.75 in the depth target.
  cmd->set_depth_compare(VK_COMPARE_OP_GREATER);
  struct Push {
    float color[4], depth;
  };
  const Push first{{1.0f, 1.0f, 0.0f, 0.25f}, 0.5f}, hidden{{0.0f, 0.0f, 1.0f, 1.0f}, 0.25f},
      masked{{0.0f, 0.0f, 1.0f, 0.5f}, 0.75f};
  cmd->push_constants(&first, 0, sizeof first);
  cmd->draw(3);
  cmd->push_constants(&hidden, 0, sizeof hidden);  // behind the first: rejected
  cmd->draw(3);
  // Target 0 now takes only red and blue, target 1 nothing; target 2 keeps its full mask and is
  // written by the masked draw.
  cmd->set_color_write_mask(0, VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_B_BIT);
  cmd->set_color_write_mask(1, 0);
  cmd->push_constants(&masked, 0, sizeof masked);
  cmd->draw(3);
  cmd->end_render_pass();
  dev->submit(cmd);

  std::vector<uint8_t> c0 = Readback(*targets[0], 4), c1 = Readback(*targets[1], 4), c2 = Readback(*targets[2], 2),
                       d = Readback(*depth, 4);
  ASSERT_EQ(c0.size(), w * h * 4u);
  ASSERT_EQ(c1.size(), w * h * 4u);
  ASSERT_EQ(c2.size(), w * h * 2u);
  ASSERT_EQ(d.size(), w * h * 4u);
  // Every pixel is checked because the full-screen triangles cover the whole 6x5 target.
  for (uint32_t p = 0; p < w * h; p++) {
    // Colour: red and blue from the masked draw, green and alpha from the first.
    EXPECT_EQ(c0[p * 4 + 0], 0);
    EXPECT_EQ(c0[p * 4 + 1], 255);
    EXPECT_EQ(c0[p * 4 + 2], 255);
    // Alpha 0.25 of the first draw is 63.75, read back as 64 within 1.
    EXPECT_NEAR(c0[p * 4 + 3], 64, 1);
    // Motion untouched by the masked draw: (g, b) of the first as half floats.
    uint16_t m[2];
    memcpy(m, &c1[p * 4], 4);
    // 0x3C00 is 1.0 as an IEEE half float, the first draw's green; its blue, 0.0, is 0x0000.
    EXPECT_EQ(m[0], 0x3C00);
    EXPECT_EQ(m[1], 0x0000);
    uint16_t id;
    memcpy(&id, &c2[p * 2], 2);
    // The masked draw's alpha 0.5 times 65535 is 32767.5, so 32768 within 1.
    EXPECT_NEAR(id, 32768, 1);
    float z;
    memcpy(&z, &d[p * 4], 4);
    EXPECT_FLOAT_EQ(z, 0.75f);
  }
}

// A blend state per attachment: attachment 0 blends, the motion and id targets of the
// same draw are replaced (one state for all would blend them too).
TEST_F(VkTest, BlendStatePerAttachment) {
  // Different blend states on attachments of one pass need this feature.
  ASSERT_TRUE(dev->get_enabled_features().independentBlend) << "lavapipe offers independentBlend";
  ResourceLayout vl, fl;
  vl.push_constant_size = 20;
  fl.push_constant_size = 20;
  fl.output_mask = 7;
  Program *prog = dev->request_program(kSpv_mrt_vert, kSpv_mrt_vert_size, kSpv_mrt_frag, kSpv_mrt_frag_size, &vl, &fl);
  ASSERT_NE(prog, nullptr);
  const uint32_t w = 4, h = 4;
  const VkFormat formats[3] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16_UNORM};
  ImageHandle targets[3];
  for (int i = 0; i < 3; i++) ASSERT_TRUE(targets[i] = dev->create_image(ImageCreateInfo::render_target(w, h, formats[i])));
  CommandBufferHandle cmd = dev->request_command_buffer();
  for (auto &t : targets)
    cmd->image_barrier(*t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                       0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  RenderPassInfo rp;
  for (int i = 0; i < 3; i++) rp.color_attachments[i] = targets[i].get();
  rp.num_color_attachments = 3;
  rp.clear_attachments = rp.store_attachments = 7;
  cmd->begin_render_pass(rp);
  cmd->set_opaque_state();
  cmd->set_depth_test(false, false);
  cmd->set_program(prog);
  struct Push {
    float color[4], depth;
  };
  // Both draws cover every pixel: base lays down opaque-ish green, over then covers it with
  // quarter-alpha red.
  const Push base{{0.0f, 1.0f, 0.0f, 0.5f}, 0.5f}, over{{1.0f, 0.0f, 0.0f, 0.25f}, 0.5f};
  cmd->push_constants(&base, 0, sizeof base);
  cmd->draw(3);
  BlendState blend;
  blend.enable = true;
  blend.src_color = blend.src_alpha = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dst_color = blend.dst_alpha = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  // Only attachment 0 blends: red 1 * 0.25 + 0 * 0.75 = 0.25, read as 64; green 0 * 0.25 + 1 *
  // 0.75 = 0.75, read as 191.
  cmd->set_blend_state(0, blend);
  cmd->push_constants(&over, 0, sizeof over);
  cmd->draw(3);
  cmd->end_render_pass();
  dev->submit(cmd);
  std::vector<uint8_t> c0 = Readback(*targets[0], 4), c1 = Readback(*targets[1], 4), c2 = Readback(*targets[2], 2);
  ASSERT_EQ(c0.size(), w * h * 4u);
  for (uint32_t p = 0; p < w * h; p++) {
    EXPECT_NEAR(c0[p * 4 + 0], 64, 1);   // 0.25 red over green
    EXPECT_NEAR(c0[p * 4 + 1], 191, 1);
    EXPECT_NEAR(c0[p * 4 + 3], 112, 1);  // 0.25 * 0.25 + 0.5 * 0.75
    uint16_t m[2];
    memcpy(m, &c1[p * 4], 4);
    // Over's green and blue are both 0, so replaced motion is 0x0000 in both channels.
    EXPECT_EQ(m[0], 0x0000) << "motion replaced, not blended";
    EXPECT_EQ(m[1], 0x0000);
    uint16_t id;
    memcpy(&id, &c2[p * 2], 2);
    // Over's alpha 0.25 times 65535 is 16383.75, read as 16384 within 1; a blend would have mixed
    // in base's 0.5.
    EXPECT_NEAR(id, 16384, 1);
  }
}

// The features the device was created with and what its formats can do, as the native
// renderer checks them before it builds its targets.
TEST_F(VkTest, EnabledFeaturesAndFormatFeatures) {
  // These are the features the device was created with, not all the physical device offers.
  const VkPhysicalDeviceFeatures &f = dev->get_enabled_features();
  EXPECT_TRUE(f.independentBlend);
  EXPECT_FALSE(f.robustBufferAccess) << "only features the layer asks for are enabled";
  struct Case {
    VkFormat format;
    VkFormatFeatureFlags need;
  } cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT},
      {VK_FORMAT_R16_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT},
      {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT},
      {VK_FORMAT_R32_UINT, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT},
      {VK_FORMAT_D32_SFLOAT, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT},
  };
  // Masking and comparing with the need value demands every listed bit, not just one of them.
  for (const Case &c : cases) EXPECT_EQ(dev->get_format_features(c.format) & c.need, c.need) << c.format;
  EXPECT_EQ(dev->get_format_features(VK_FORMAT_R32_UINT) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT, 0u)
      << "integer formats never blend";
  // An undefined format must report no features at all.
  EXPECT_EQ(dev->get_format_features(VK_FORMAT_UNDEFINED), 0u);
}

// Uniform blocks at many offsets of one buffer: each draw sees its own block, and moving
// the offset rebinds the set instead of allocating and writing a new one.
TEST_F(VkTest, UniformOffsetsAreDynamic) {
  // Set 0 holds a uniform block at binding 0 and a sampled image at binding 1 (mask 2).
  ResourceLayout vl, fl;
  fl.output_mask = 1;
  fl.sets[0].uniform_buffer_mask = 1;
  fl.sets[0].sampled_image_mask = 2;
  Program *prog = dev->request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_ubo_frag,
                                       kSpv_ubo_frag_size, &vl, &fl);
  ASSERT_NE(prog, nullptr);
  const uint32_t n = 64;
  // Each 16-byte block starts on an offset the device accepts: with an alignment of 256 the 64
  // blocks span 16 KiB.
  const VkDeviceSize stride =
      std::max<VkDeviceSize>(16, dev->get_gpu_properties().limits.minUniformBufferOffsetAlignment);
  BufferCreateInfo bi;
  bi.domain = BufferDomain::Host;
  bi.size = stride * n;
  bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  BufferHandle ubo = dev->create_buffer(bi);
  // A Host buffer must come back mapped, since the blocks are written through the mapping.
  ASSERT_TRUE(ubo && ubo->get_mapped());
  for (uint32_t i = 0; i < n; i++) {
    // Block i holds red i/255 and green (64 - i)/255, so pixel i should read back as bytes i and
    // 64 - i.
    float c[4] = {float(i) / 255.0f, float(n - i) / 255.0f, 0.5f, 1.0f};
    memcpy(static_cast<uint8_t *>(ubo->get_mapped()) + stride * i, c, 16);
  }
  const uint32_t white = 0xFFFFFFFFu;
  const ImageInitialData init{&white, 0};
  ImageHandle tex = dev->create_image(ImageCreateInfo::immutable_2d_image(1, 1, VK_FORMAT_R8G8B8A8_UNORM), &init);
  ImageHandle rt = dev->create_image(ImageCreateInfo::render_target(n, 1, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(tex && rt);
  CommandBufferHandle cmd = BeginClearedPass(*rt);
  cmd->set_program(prog);
  cmd->set_texture(0, 1, *tex, StockSampler::NearestClamp);
  // The device's running count of descriptor sets allocated, read before the draws so only new
  // sets are counted.
  const uint64_t sets_before = dev->descriptor_set_count();
  for (uint32_t i = 0; i < n; i++) {
    // A one-pixel scissor limits each full-screen draw to column i.
    cmd->set_scissor({{int32_t(i), 0}, {1, 1}});
    cmd->set_uniform_buffer(0, 0, *ubo, stride * i, 16);
    cmd->draw(3);
  }
  // Sixty-four different offsets with the same buffer and range cost one set: only the dynamic
  // offset changes.
  EXPECT_EQ(dev->descriptor_set_count() - sets_before, 1u) << "one set for all offsets";
  // The range grows to stride * 63 bytes from offset stride, so a new set is written; pixel 0 then
  // reads the block at offset stride, block 1.
  cmd->set_uniform_buffer(0, 0, *ubo, stride, stride * (n - 1));  // another range: a new set
  cmd->set_scissor({{0, 0}, {1, 1}});
  cmd->draw(3);
  EXPECT_EQ(dev->descriptor_set_count() - sets_before, 2u);
  // Offset stride * 64 is the buffer's end, so this binding is refused; no draw follows it anyway.
  cmd->set_uniform_buffer(0, 0, *ubo, stride * n, 16);  // past the end: refused, the last binding stays
  cmd->end_render_pass();
  dev->submit(cmd);
  std::vector<uint8_t> px = Readback(*rt, 4);
  ASSERT_EQ(px.size(), n * 4u);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t block = i == 0 ? 1 : i;  // pixel 0 was drawn again with the block at offset 1
    EXPECT_EQ(px[i * 4 + 0], block) << i;
    EXPECT_EQ(px[i * 4 + 1], n - block) << i;
  }
}

// Specialisation constants: each given value set builds its own pipeline; ids a program
// does not declare neither reach it nor split its pipelines.
TEST_F(VkTest, SpecialisationConstantsGiveEachDrawItsValues) {
  // both declares constant ids 0 and 3 (mask 1 | 8); first declares only id 0.
  ResourceLayout vl, both, first;
  both.output_mask = first.output_mask = 1;
  both.spec_constant_mask = 1 | 8;
  first.spec_constant_mask = 1;
  Program *prog = dev->request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_spec_frag,
                                       kSpv_spec_frag_size, &vl, &both);
  Program *prog0 = dev->request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_spec_frag,
                                        kSpv_spec_frag_size, &vl, &first);
  ASSERT_TRUE(prog && prog0);
  ResourceLayout wide = both;
  // Id 8 lies outside the ids the layer takes, so the whole request fails.
  wide.spec_constant_mask = 1u << 8;
  EXPECT_EQ(dev->request_program(kSpv_fullscreen_vert, kSpv_fullscreen_vert_size, kSpv_spec_frag,
                                 kSpv_spec_frag_size, &vl, &wide),
            nullptr)
      << "ids from 8 up are refused";
  // Values for ids 0 and 3 are always set; mask picks which of them apply. The shader's defaults
  // are red 10 and green 20, as the mask 0 case shows.
  struct Case {
    Program *program;
    uint32_t mask, red, green;
    int want_red, want_green;
  } const cases[] = {
      {prog, 0, 100, 200, 10, 20},   // no ids given: the defaults
      {prog, 1, 100, 200, 100, 20},  // id 0 only
      {prog, 9, 100, 200, 100, 200},
      {prog, 9, 30, 200, 30, 200},   // another value of id 0
      {prog0, 9, 40, 200, 40, 20},   // id 3 not declared: its default
      {prog, 1u << 7 | 1, 50, 0, 50, 20},
  };
  // One pixel column per case, so a wrong pipeline shows up in its own column.
  const uint32_t n = uint32_t(std::size(cases));
  ImageHandle rt = dev->create_image(ImageCreateInfo::render_target(n, 1, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(rt);
  CommandBufferHandle cmd = BeginClearedPass(*rt);
  // An id equal to the count is out of range and is ignored rather than recorded.
  cmd->set_specialization_constant(VULKAN_NUM_SPEC_CONSTANTS, 1);  // no such id: refused
  for (uint32_t i = 0; i < n; i++) {
    cmd->set_program(cases[i].program);
    // Setting the mask after the program makes the mask, together with the values, choose the
    // pipeline for this draw.
    cmd->set_specialization_constant_mask(cases[i].mask);
    cmd->set_specialization_constant(0, cases[i].red);
    cmd->set_specialization_constant(3, cases[i].green);
    cmd->set_scissor({{int32_t(i), 0}, {1, 1}});
    cmd->draw(3);
  }
  cmd->end_render_pass();
  dev->submit(cmd);
  std::vector<uint8_t> px = Readback(*rt, 4);
  ASSERT_EQ(px.size(), n * 4u);
  for (uint32_t i = 0; i < n; i++) {
    // The spec value appears as the byte itself: red 30 reads back as 30.
    EXPECT_EQ(px[i * 4 + 0], cases[i].want_red) << "case " << i;
    EXPECT_EQ(px[i * 4 + 1], cases[i].want_green) << "case " << i;
  }
}

// Buffers from every domain path (device memory filled by staging, per-frame
// uniform data, storage bindings at offsets) across more descriptor sets than one
// pool holds.
TEST_F(VkTest, ComputeBuffersAcrossManyDescriptorSets) {
  // Binding 0 is a uniform block; bindings 1 and 2 (mask 6) are the input and output storage
  // buffers.
  ResourceLayout cl;
  cl.sets[0].uniform_buffer_mask = 1;
  cl.sets[0].storage_buffer_mask = 6;
  Program *prog = dev->request_program(kSpv_sum_comp, kSpv_sum_comp_size, &cl);
  ASSERT_NE(prog, nullptr);
  const uint32_t n = 300;
  // Storage offsets must respect the device's alignment, at least 4 bytes, so one uint32 sits at
  // the start of each stride.
  const uint32_t stride = std::max<uint32_t>(4, uint32_t(dev->get_gpu_properties().limits.minStorageBufferOffsetAlignment));
  std::vector<uint32_t> in(size_t(n) * stride / 4);
  // Input slot i holds 7i; the shader adds the uniform 3i, so output slot i must be 10i, e.g. 35 +
  // 15 = 50 for i = 5.
  for (uint32_t i = 0; i < n; i++) in[size_t(i) * stride / 4] = i * 7;
  BufferCreateInfo bi;
  bi.domain = BufferDomain::Device;
  bi.size = in.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  BufferHandle src = dev->create_buffer(bi, in.data());
  // The output buffer lives in cached host memory so it can be mapped for reading after the fence.
  bi.domain = BufferDomain::CachedHost;
  BufferHandle dst = dev->create_buffer(bi);
  ASSERT_TRUE(src && dst);
  CommandBufferHandle cmd = dev->request_command_buffer();
  cmd->set_program(prog);
  for (uint32_t i = 0; i < n; i++) {
    // Sixteen bytes of per-dispatch uniform data for set 0, binding 0; only the first word is
    // used.
    uint32_t *k = static_cast<uint32_t *>(cmd->allocate_constant_data(0, 0, 16));
    ASSERT_NE(k, nullptr);
    *k = i * 3;
    // Both storage bindings move to slot i's offset each dispatch, so each dispatch touches its
    // own 4 bytes.
    cmd->set_storage_buffer(0, 1, *src, VkDeviceSize(i) * stride, 4);
    cmd->set_storage_buffer(0, 2, *dst, VkDeviceSize(i) * stride, 4);
    cmd->dispatch(1, 1, 1);
  }
  // Makes the compute writes visible to the host before the buffer is mapped.
  cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Fence fence;
  // The fence is what the host waits on before reading; a null fence ends the test.
  dev->submit(cmd, &fence);
  ASSERT_TRUE(fence);
  fence->wait();
  // Mapped for reading only after the fence has signalled.
  const uint32_t *out = static_cast<const uint32_t *>(dev->map_host_buffer(*dst, MEMORY_ACCESS_READ_BIT));
  ASSERT_NE(out, nullptr);
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(out[size_t(i) * stride / 4], i * 10) << i;
}

// update_image writes a region of an existing image from per-frame memory;
// copy_image moves a region between images.
TEST_F(VkTest, UpdateAndCopyImageRegions) {
  // The whole 16x8 image starts as one known word, so any texel outside the updated region must
  // still hold it.
  std::vector<uint32_t> base(16 * 8, 0x11223344u);
  ImageCreateInfo ci;
  ci.width = 16;
  ci.height = 8;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  ImageInitialData init{base.data(), 0};
  ImageHandle img = dev->create_image(ci, &init);
  ASSERT_TRUE(img);
  CommandBufferHandle cmd = dev->request_command_buffer();
  // The region would reach x = 18 in a 16-wide image, so no memory is handed out.
  EXPECT_EQ(cmd->update_image(*img, {14, 0}, {4, 2}), nullptr) << "a region past the edge is refused";
  // The returned memory holds the 5x4 region row by row, 20 packed texels, copied into the image
  // when the command buffer runs.
  uint32_t *p = static_cast<uint32_t *>(cmd->update_image(*img, {3, 2}, {5, 4}));
  ASSERT_NE(p, nullptr);
  for (uint32_t i = 0; i < 20; i++) p[i] = 0xA0000000u + i;
  dev->submit(cmd);
  std::vector<uint8_t> px = Readback(*img, 4);
  ASSERT_EQ(px.size(), 16u * 8 * 4);
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 16; x++) {
      uint32_t got;
      memcpy(&got, &px[(y * 16 + x) * 4], 4);
      const bool inside = x >= 3 && x < 8 && y >= 2 && y < 6;
      // For (5, 3): (3 - 2) * 5 + (5 - 3) = 7, so the texel is 0xA0000007.
      EXPECT_EQ(got, inside ? 0xA0000000u + (y - 2) * 5 + (x - 3) : 0x11223344u) << x << "," << y;
    }

  // The updated block, clipped at the right edge of a smaller target.
  ImageHandle dst = dev->create_image(ImageCreateInfo::render_target(6, 6, VK_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(dst);
  cmd = dev->request_command_buffer();
  cmd->image_barrier(*dst, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkClearValue zero{};
  // Clears the 6x6 target to zero so every pixel no copy reaches reads back as 0.
  cmd->clear_image(*dst, zero);
  cmd->barrier(VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // A 5x4 source block from (3, 2) placed at (3, 1): the target is only 6 wide, so only source
  // columns 3..5 land, at x 3..5.
  cmd->copy_image(*dst, *img, {3, 1}, {3, 2}, {5, 4});
  // The 3x3 block from (1, 2) placed at (-2, 5) loses two columns on the left and two rows below
  // the 6-high target, leaving source (3, 2) at (0, 5).
  cmd->copy_image(*dst, *img, {-2, 5}, {1, 2}, {3, 3});  // lands as one pixel at (0, 5)
  dev->submit(cmd);
  px = Readback(*dst, 4);
  ASSERT_EQ(px.size(), 6u * 6 * 4);
  for (uint32_t y = 0; y < 6; y++)
    for (uint32_t x = 0; x < 6; x++) {
      uint32_t got;
      memcpy(&got, &px[(y * 6 + x) * 4], 4);
      // Inside the copied block, (4, 2) takes source (4, 3): (2 - 1) * 5 + (4 - 3) = 6, so
      // 0xA0000006.
      const bool inside = x >= 3 && y >= 1 && y < 5;
      uint32_t want = inside ? 0xA0000000u + (y - 1) * 5 + (x - 3) : 0u;
      if (x == 0 && y == 5) want = 0xA0000000u;  // source (3, 2)
      EXPECT_EQ(got, want) << x << "," << y;
    }
}

// Hundreds of small buffers and images share a few memory objects without their
// ranges overlapping; a large buffer gets a memory object of its own.
TEST_F(VkTest, SmallResourcesShareMemoryWithoutOverlap) {
  // Waiting first lets work from earlier tests finish, so the memory object count read next does
  // not change under the test.
  dev->wait_idle();
  const size_t objects = dev->memory_object_count();
  std::vector<BufferHandle> bufs;
  std::vector<ImageHandle> imgs;
  for (uint32_t i = 0; i < 300; i++) {
    BufferCreateInfo bi;
    bi.domain = BufferDomain::Host;
    // Buffer sizes grow by 37 bytes each, from 100 to 100 + 299 * 37 = 11163 bytes, so the
    // suballocations vary.
    bi.size = 100 + i * 37;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    bufs.push_back(dev->create_buffer(bi));
    ASSERT_TRUE(bufs.back());
    ASSERT_NE(bufs.back()->get_mapped(), nullptr);
    memset(bufs.back()->get_mapped(), int(i & 0xFF), bi.size);
    // Each image's texels encode i, so an image sharing memory with another would read back the
    // wrong value.
    std::vector<uint32_t> px(3 * 5, 0x01000000u * (i & 0xFF) + i);
    ImageInitialData init{px.data(), 0};
    ImageCreateInfo ci = ImageCreateInfo::immutable_2d_image(3, 5, VK_FORMAT_R8G8B8A8_UNORM);
    ci.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    imgs.push_back(dev->create_image(ci, &init));
    ASSERT_TRUE(imgs.back());
  }
  // Six hundred resources may add at most six memory objects.
  EXPECT_LE(dev->memory_object_count(), objects + 6);
  for (uint32_t i = 0; i < bufs.size(); i++) {
    const uint8_t *p = static_cast<const uint8_t *>(bufs[i]->get_mapped());
    // Every byte is checked: a buffer overlapping a later one would have been overwritten with
    // that one's fill value.
    for (VkDeviceSize k = 0; k < bufs[i]->get_size(); k++) ASSERT_EQ(p[k], i & 0xFF) << "buffer " << i << " byte " << k;
  }
  for (uint32_t i : {0u, 151u, 299u}) {
    const std::vector<uint32_t> want(3 * 5, 0x01000000u * (i & 0xFF) + i);
    std::vector<uint8_t> got = Readback(*imgs[i], 4);
    ASSERT_EQ(got.size(), want.size() * 4);
    EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size())) << "image " << i;
  }
  BufferCreateInfo big;
  big.domain = BufferDomain::Host;
  // 48 MiB, large enough to get a memory object of its own.
  big.size = 48u << 20;
  big.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  const size_t before_big = dev->memory_object_count();
  BufferHandle large = dev->create_buffer(big);
  ASSERT_TRUE(large);
  EXPECT_EQ(dev->memory_object_count(), before_big + 1);
  // The buffer never reached a submission, so dropping its handle gives its memory object back at
  // once.
  large = nullptr;
  EXPECT_EQ(dev->memory_object_count(), before_big);
  bufs.clear();
  imgs.clear();
  dev->wait_idle();
  EXPECT_LE(dev->memory_object_count(), objects + 3) << "emptied blocks are given back but one per kind";
}

// Threads that create resources, record and submit at the same time (the
// validation layer also checks the queue and pools are never used concurrently).
TEST_F(VkTest, ThreadsCreateRecordAndSubmitConcurrently) {
  // Threads count failures here rather than calling EXPECT from worker threads.
  std::atomic<int> bad{0};
  auto work = [&](uint32_t seed) {
    // Each worker registers before it makes any device call.
    Util::register_thread_index(0);
    for (uint32_t n = 0; n < 40; n++) {
      // A value unique to thread and iteration, e.g. seed 3 at iteration 7 gives 3007, so a
      // mixed-up readback shows.
      const uint32_t value = seed * 1000 + n;
      std::vector<uint32_t> px(16, value);
      ImageCreateInfo ci;
      ci.width = ci.height = 4;
      ci.format = VK_FORMAT_R32_UINT;
      ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
      ci.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      ImageInitialData init{px.data(), 0};
      ImageHandle img = dev->create_image(ci, &init);
      BufferCreateInfo bi;
      bi.domain = BufferDomain::CachedHost;
      bi.size = 64;
      bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      BufferHandle buf = dev->create_buffer(bi);
      CommandBufferHandle cmd = dev->request_command_buffer();
      // Any failed creation is counted and the iteration skipped, so the loop never dereferences
      // an empty handle.
      if (!img || !buf || !cmd) {
        bad++;
        continue;
      }
      // The whole 4x4 R32 image, 64 bytes, into the 64-byte buffer.
      cmd->copy_image_to_buffer(*buf, *img, 0, {0, 0}, {4, 4});
      // Makes the copy's writes visible to the host before the buffer is mapped.
      cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                   VK_ACCESS_2_HOST_READ_BIT);
      Fence fence;
      dev->submit(cmd, &fence);
      if (!fence) {
        bad++;
        continue;
      }
      fence->wait();
      const uint32_t *got = static_cast<const uint32_t *>(dev->map_host_buffer(*buf, MEMORY_ACCESS_READ_BIT));
      // All 16 words must equal the value the image was created with.
      for (int i = 0; i < 16; i++)
        if (got[i] != value) {
          bad++;
          break;
        }
    }
  };
  std::vector<std::thread> threads;
  // Four workers with seeds 1 to 4 run at once; join waits for all of them.
  for (uint32_t t = 1; t <= 4; t++) threads.emplace_back(work, t);
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(VkTest, PipelineCacheBlobRoundTripAndRejection) {
  const float color[4] = {1, 0, 0, 1};
  // No blob: an empty cache, so it cannot report coming from one.
  ASSERT_TRUE(dev->init_pipeline_cache(nullptr, 0, false));
  EXPECT_FALSE(dev->pipeline_cache_from_blob());
  ImageHandle rt = DrawColor(4, 4, color);  // builds a pipeline into the cache
  ASSERT_TRUE(rt);
  const size_t size = dev->get_pipeline_cache_size();
  // The blob has a 24-byte header (16 bytes of device cache id, 8 bytes of hash) followed by data,
  // so it must be longer than 24.
  ASSERT_GT(size, 24u);
  std::vector<uint8_t> blob(size);
  // A buffer one byte short is refused instead of being filled in part.
  EXPECT_FALSE(dev->get_pipeline_cache_data(blob.data(), size - 1)) << "a stale size is refused";
  ASSERT_TRUE(dev->get_pipeline_cache_data(blob.data(), size));
  EXPECT_EQ(0, memcmp(blob.data(), dev->get_gpu_properties().pipelineCacheUUID, 16));
  uint64_t h = 0xcbf29ce484222325ull, stored;
  // The hash starts at the given seed and, for each data byte from offset 24, multiplies by the
  // constant and xors in the byte; the header's bytes 16..23 must hold the result.
  for (size_t i = 24; i < size; i++) h = (h * 0x100000001b3ull) ^ blob[i];
  memcpy(&stored, &blob[16], 8);
  EXPECT_EQ(stored, h);

  // The unchanged blob is accepted as the cache's source.
  EXPECT_TRUE(dev->init_pipeline_cache(blob.data(), blob.size(), false));
  EXPECT_TRUE(dev->pipeline_cache_from_blob());

  struct Case {
    const char *what;
    size_t flip;  // byte to change, or SIZE_MAX for none
    size_t len;
  } cases[] = {
      {"other device", 0, size},      {"wrong hash", 16, size},     {"changed data", size - 1, size},
      {"short blob", SIZE_MAX, 23},   {"header only, hash of nothing", SIZE_MAX, 24},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = blob;
    // Xor with 0x5A changes the chosen byte: byte 0 lies in the device id, byte 16 in the stored
    // hash, the last byte in the data.
    if (c.flip != SIZE_MAX) bad[c.flip] ^= 0x5A;
    // A rejected blob is not an error: the call still succeeds and starts a fresh cache.
    EXPECT_TRUE(dev->init_pipeline_cache(bad.data(), c.len, false)) << c.what << ": a fresh cache";
    EXPECT_FALSE(dev->pipeline_cache_from_blob()) << c.what;
    EXPECT_GT(dev->get_pipeline_cache_size(), 24u) << c.what;
  }
}

// An image and a buffer dropped by their owner while a submission that uses them
// is held back on the GPU stay alive until that submission's fence signals.
TEST_F(VkTest, ReleasedObjectsLiveUntilTheirSubmissionFinishes) {
  // An event the host sets by hand holds the GPU back until the test lets it go.
  VkDevice vkdev = dev->get_device();
  VkEventCreateInfo ei{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  VkEvent event = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateEvent(vkdev, &ei, nullptr, &event), VK_SUCCESS);
  // The count of resources the device holds before the two below are created.
  const size_t base = dev->live_resource_count();
  Fence fence;
  {
    ImageCreateInfo ci;
    ci.width = 2;
    ci.height = 2;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ci.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    ImageHandle img = dev->create_image(ci);
    BufferCreateInfo bi;
    bi.domain = BufferDomain::Device;
    bi.size = 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    BufferHandle buf = dev->create_buffer(bi);
    ASSERT_TRUE(img && buf);
    CommandBufferHandle cmd = dev->request_command_buffer();
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.srcAccessMask = VK_ACCESS_2_HOST_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    // The copy waits on the unset event, so the submission cannot finish until the host sets it.
    vkCmdWaitEvents2(cmd->get_command_buffer(), 1, &event, &di);
    cmd->copy_image_to_buffer(*buf, *img, 0, {0, 0}, {2, 2});
    dev->submit(cmd, &fence);
    ASSERT_TRUE(fence);
    // The image and buffer are counted while their handles are still in scope.
    EXPECT_EQ(dev->live_resource_count(), base + 2);
  }  // the last user references go here
  // Zero timeout: only asks whether the fence is already signalled, which it cannot be while the
  // event is unset.
  EXPECT_FALSE(fence->wait_timeout(0));
  // Other submissions and frame advances retire only finished work.
  CommandBufferHandle other = dev->request_command_buffer();
  dev->submit(other);
  // Advancing one frame context must not free resources whose submission is still blocked.
  dev->next_frame_context();
  EXPECT_EQ(dev->live_resource_count(), base + 2) << "destroyed while the GPU still uses them";
  EXPECT_FALSE(fence->wait_timeout(0));
  // Setting the event from the host releases the waiting copy.
  ASSERT_EQ(vkSetEvent(vkdev, event), VK_SUCCESS);
  fence->wait();
  EXPECT_TRUE(fence->wait_timeout(0));
  // Cycling through every frame context makes each one retire its finished work, which frees the
  // two dropped resources.
  for (unsigned i = 0; i < dev->get_num_frame_contexts(); i++) dev->next_frame_context();
  EXPECT_EQ(dev->live_resource_count(), base) << "not destroyed after the fence";
  vkDestroyEvent(vkdev, event, nullptr);
}

// A large image (a memory object of its own) whose last reference went serves a later
// create_image of the same kind once the GPU is done with it, as a new image; kept
// images age out over frame contexts and stay within the byte budget.
TEST_F(VkTest, LargeImagesAreRecycled) {
  VkDevice vkdev = dev->get_device();
  ImageCreateInfo ci;  // 20 MiB: beyond what shares a memory block
  ci.width = 2048;
  ci.height = 2560;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // 2048 * 2560 * 4 = 20,971,520 bytes, 20 MiB, the size a kept image adds to the recycled bytes.
  const VkDeviceSize big = VkDeviceSize{2048} * 2560 * 4;
  dev->wait_idle();
  // A budget of 0 drops any image earlier tests left kept; the large budget then allows keeping
  // again.
  dev->set_recycled_image_budget(0);  // what earlier tests left
  dev->set_recycled_image_budget(VkDeviceSize(1) << 30);
  const size_t live = dev->live_resource_count(), objects = dev->memory_object_count();
  const uint64_t recycled = dev->recycled_image_count();
  // Records a layout change of the image; when event is given the submission waits on it.
  auto use = [&](Image &img, VkEvent event, Fence *fence) {
    // Each use is a separate submission, optionally made to wait on an event so it stays
    // unfinished.
    CommandBufferHandle cmd = dev->request_command_buffer();
    if (event) {
      VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      vkCmdWaitEvents2(cmd->get_command_buffer(), 1, &event, &di);
    }
    // A layout change from UNDEFINED is enough to make the submission reference the image.
    cmd->image_barrier(img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    dev->submit(cmd, fence);
  };

  VkImage first = VK_NULL_HANDLE;
  uint64_t serial = 0;
  {
    ImageHandle img = dev->create_image(ci);
    ASSERT_TRUE(img);
    // The image gets a memory object of its own, one more than before.
    EXPECT_EQ(dev->memory_object_count(), objects + 1);
    first = img->get_image();
    // The serial identifies this handle's life, so a recycled image can be told apart from its old
    // handle by a new serial.
    serial = img->get_serial();
    use(*img, VK_NULL_HANDLE, nullptr);
  }
  // The submission retires and the dropped image goes to the recycled pool instead of being
  // destroyed.
  dev->wait_idle();  // retires the submission; keeps the image
  EXPECT_EQ(dev->live_resource_count(), live);
  EXPECT_EQ(dev->memory_object_count(), objects + 1) << "the kept image holds its memory";
  EXPECT_EQ(dev->recycled_image_bytes(), big);

  // Another format, usage, size, an initial layout or initial data: not the kept image.
  struct Other {
    const char *what;
    ImageCreateInfo info;
    bool data;
  } others[] = {{"format", ci, false}, {"usage", ci, false}, {"size", ci, false},
                {"initial layout", ci, false}, {"initial data", ci, true}};
  // Each of the five entries differs from ci in one property only: format, usage, height, initial
  // layout, or initial data.
  others[0].info.format = VK_FORMAT_R32_UINT;
  others[1].info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  others[2].info.height = 2600;
  others[3].info.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  const std::vector<uint32_t> zeros(size_t{ci.width} * ci.height, 0);
  const ImageInitialData init{zeros.data(), 0};
  std::vector<ImageHandle> held;  // (those of the same kind would be kept, and newer)
  for (const Other &o : others) {
    held.push_back(dev->create_image(o.info, o.data ? &init : nullptr));
    ASSERT_TRUE(held.back()) << o.what;
    EXPECT_NE(held.back()->get_image(), first) << o.what;
  }
  // None of the five took the kept image, so the recycled count is unchanged.
  EXPECT_EQ(dev->recycled_image_count(), recycled);
  dev->wait_idle();

  // The same kind: the kept image, as a new one.
  {
    ImageHandle img = dev->create_image(ci);
    ASSERT_TRUE(img);
    // The same VkImage comes back, with a new serial and an UNDEFINED layout, so the caller must
    // transition it as for a new image.
    EXPECT_EQ(img->get_image(), first);
    EXPECT_NE(img->get_serial(), serial);
    EXPECT_EQ(img->get_layout(), VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(dev->recycled_image_count(), recycled + 1);
    // Live resources: the kept baseline plus this image plus the five held ones.
    EXPECT_EQ(dev->live_resource_count(), live + 1 + held.size());
    // The five held images are dropped here; they are of other kinds and do not take the place of
    // the first.
    held.clear();

    // Still used by an unfinished submission when its last handle goes: not handed out.
    VkEventCreateInfo ei{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    VkEvent event = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateEvent(vkdev, &ei, nullptr, &event), VK_SUCCESS);
    Fence fence;
    use(*img, event, &fence);
    // The last handle goes while its submission waits on the event.
    img = nullptr;
    // One frame context later the submission is still unfinished, so the image may not be handed
    // out.
    dev->next_frame_context();
    ImageHandle other = dev->create_image(ci);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get_image(), first) << "handed out while the GPU may still use it";
    EXPECT_FALSE(fence->wait_timeout(0));
    ASSERT_EQ(vkSetEvent(vkdev, event), VK_SUCCESS);
    fence->wait();
    dev->wait_idle();
    vkDestroyEvent(vkdev, event, nullptr);
    // After the fence and a wait, the image that was in use is kept and handed out again.
    img = dev->create_image(ci);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->get_image(), first) << "not kept once its submission finished";
  }

  // Unused for many frame contexts: destroyed, the memory given back.
  dev->next_frame_context();
  dev->next_frame_context();
  // After two frame context advances the kept image is still held.
  EXPECT_GE(dev->recycled_image_bytes(), big) << "kept across a few frame contexts";
  // Ten more advances with no use age it out, so its memory object is given back.
  for (int i = 0; i < 10; i++) dev->next_frame_context();
  EXPECT_EQ(dev->recycled_image_bytes(), 0u);
  EXPECT_EQ(dev->memory_object_count(), objects);
  EXPECT_EQ(dev->live_resource_count(), live);

  // Within the budget: the oldest go first; an image beyond it is not kept at all.
  dev->set_recycled_image_budget(big * 5 / 2);
  std::vector<VkImage> made;
  {
    ImageHandle three[3];
    for (ImageHandle &h : three) {
      h = dev->create_image(ci);
      ASSERT_TRUE(h);
      made.push_back(h->get_image());
    }
    // Released oldest first: when the third is kept the budget is exceeded and the oldest,
    // made[0], is destroyed, leaving 2 * big.
    for (ImageHandle &h : three) h = nullptr;  // the oldest first
  }
  EXPECT_EQ(dev->recycled_image_bytes(), 2 * big);
  EXPECT_EQ(dev->memory_object_count(), objects + 2);
  {
    const uint64_t before = dev->recycled_image_count();
    // The two kept images are handed out newest first; c needs a new image since none is left.
    ImageHandle a = dev->create_image(ci), b = dev->create_image(ci), c = dev->create_image(ci);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->get_image(), made[2]) << "the newest first";
    EXPECT_EQ(b->get_image(), made[1]);
    // Only two of three came from the pool, so the recycled count rises by two.
    EXPECT_EQ(dev->recycled_image_count(), before + 2) << "the oldest was not destroyed";
    EXPECT_EQ(dev->recycled_image_bytes(), 0u);
  }
  // A budget below one image: nothing is kept from now on.
  dev->set_recycled_image_budget(big - 1);
  EXPECT_EQ(dev->recycled_image_bytes(), 0u);
  // The handle is dropped at once; its image is not kept and its memory object is given back.
  dev->create_image(ci);
  EXPECT_EQ(dev->recycled_image_bytes(), 0u) << "kept beyond the budget";
  EXPECT_EQ(dev->memory_object_count(), objects);
  // Restores the large budget for the tests that follow.
  dev->set_recycled_image_budget(VkDeviceSize(1) << 30);
}

// Creation beyond the device's limits or with impossible parameters gives empty
// handles and a log line; the device stays usable.
TEST_F(VkTest, ImpossibleResourcesGiveEmptyHandles) {
  // The device's largest 2D image side; one more than it is out of range.
  const uint32_t max_dim = dev->get_gpu_properties().limits.maxImageDimension2D;
  struct ImgCase {
    const char *what;
    uint32_t w, h;
    VkFormat format;
    VkImageUsageFlags usage;
  } images[] = {
      {"zero width", 0, 16, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT},
      {"too wide", max_dim + 1, 16, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT},
      {"too tall", 16, 0x7FFFFFFF, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT},
      {"depth as storage", 16, 16, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT},
      {"no usage", 16, 16, VK_FORMAT_R8G8B8A8_UNORM, 0},
  };
  // Each case must give an empty handle instead of failing or crashing.
  for (const ImgCase &c : images) {
    ImageCreateInfo ci;
    ci.width = c.w;
    ci.height = c.h;
    ci.format = c.format;
    ci.usage = c.usage;
    EXPECT_FALSE(dev->create_image(ci)) << c.what;
  }
  // Initial data in a format the layer cannot size.
  const uint8_t data[64] = {};
  ImageInitialData init{data, 0};
  // A block-compressed format with initial data: the layer cannot work out its byte size, so the
  // image is refused.
  EXPECT_FALSE(dev->create_image(ImageCreateInfo::immutable_2d_image(2, 2, VK_FORMAT_BC1_RGB_UNORM_BLOCK), &init));

  // Zero, 2^50 and the largest size, each in all three domains, must all be refused.
  for (VkDeviceSize size : {VkDeviceSize(0), VkDeviceSize(1) << 50, ~VkDeviceSize(0)}) {
    for (BufferDomain d : {BufferDomain::Device, BufferDomain::Host, BufferDomain::CachedHost}) {
      BufferCreateInfo bi;
      bi.domain = d;
      bi.size = size;
      bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      EXPECT_FALSE(dev->create_buffer(bi)) << size;
    }
  }
  const float color[4] = {0, 1, 0, 1};
  // A normal draw still works after all the refusals.
  EXPECT_TRUE(DrawColor(2, 2, color)) << "the device still works";
}


// Work that cannot be recorded correctly is logged and left out, so the command
// buffer stays valid (the validation layer would report anything recorded).
TEST_F(VkTest, InvalidWorkIsSkippedNotRecorded) {
  // The same storage-image compute layout as the compute test, with 8 bytes of push constants.
  ResourceLayout cl;
  cl.sets[0].storage_image_mask = 1;
  cl.push_constant_size = 8;
  Program *compute = dev->request_program(kSpv_fill_comp, kSpv_fill_comp_size, &cl);
  Program *graphics = ColorProgram();
  ASSERT_TRUE(compute && graphics);
  ImageCreateInfo ci;
  ci.width = ci.height = 8;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  ci.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
  ImageHandle img = dev->create_image(ci);
  BufferCreateInfo bi;
  bi.domain = BufferDomain::Host;
  bi.size = 16;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  BufferHandle small = dev->create_buffer(bi);
  ASSERT_TRUE(img && small);

  CommandBufferHandle cmd = dev->request_command_buffer();
  cmd->set_program(graphics);
  // No render pass is active, so the draw is left out.
  cmd->draw(3);  // outside a render pass
  cmd->set_program(compute);
  // The storage image has not been bound yet, so this dispatch is skipped.
  cmd->dispatch(1, 1, 1);  // storage image not bound
  cmd->set_storage_texture(0, 0, *img);
  cmd->set_storage_texture(9, 0, *img);  // no such set
  const uint8_t big[256] = {};
  // 256 bytes against the program's 8-byte push range: refused.
  cmd->push_constants(big, 0, sizeof big);  // beyond the push-constant space
  cmd->dispatch(0xFFFFFFFFu, 1, 1);         // beyond the device's group counts
  // An 8x8 RGBA8 image is 256 bytes, far more than the 16-byte buffer holds.
  cmd->copy_image_to_buffer(*small, *img, 0, {0, 0}, {8, 8});  // 256 bytes into 16
  // Width 9 exceeds the 8-wide image, so no memory is handed out.
  EXPECT_EQ(cmd->update_image(*img, {0, 0}, {9, 1}), nullptr);
  // With no program bound, the next dispatch is skipped.
  cmd->set_program(nullptr);
  cmd->dispatch(1, 1, 1);
  const uint32_t size[2] = {8, 8};
  cmd->set_program(compute);
  // The width and height the compute shader reads, 8 and 8.
  cmd->push_constants(size, 0, 8);
  cmd->dispatch(1, 1, 1);  // the one valid dispatch
  cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  Fence fence;
  dev->submit(cmd, &fence);
  ASSERT_TRUE(fence);
  fence->wait();
  std::vector<uint8_t> px = Readback(*img, 4);
  ASSERT_EQ(px.size(), 256u);
  // Pixel (5, 7) is at byte (7 * 8 + 5) * 4; its blue channel is 7 ^ 5 = 2, written only by the
  // one valid dispatch.
  EXPECT_EQ(px[(7 * 8 + 5) * 4 + 2], 7 ^ 5);
}

// A second instance and device in the same process (as the ownership renderer
// makes) works, and the first device keeps working after it is gone.
TEST_F(VkTest, SecondDeviceInTheSameProcess) {
  {
    // A second context and device living only inside this scope, set up the way the layer's own
    // steps require: instance and device, then set_context, then the frame contexts.
    Context ctx2(1);
    ASSERT_TRUE(ctx2.init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    Device dev2;
    dev2.set_context(ctx2);
    dev2.init_frame_contexts(4);
    const uint32_t px = 0xFF336699u;
    ImageCreateInfo ci = ImageCreateInfo::immutable_2d_image(1, 1, VK_FORMAT_R8G8B8A8_UNORM);
    ImageInitialData init{&px, 0};
    // Creating an image with initial data exercises the second device's upload path.
    EXPECT_TRUE(dev2.create_image(ci, &init));
    // Waiting before the scope ends lets the upload finish before the device is destroyed.
    dev2.wait_idle();
  }
  // The first instance's entry points are loaded again before the first device draws.
  Context::load_instance(ctx->get_instance());
  const float color[4] = {0, 0, 1, 1};
  ImageHandle rt = DrawColor(2, 2, color);
  ASSERT_TRUE(rt);
  std::vector<uint8_t> px = Readback(*rt, 4);
  ASSERT_EQ(px.size(), 16u);
  // Byte 2 of pixel 0 is blue; the draw was pure blue, so it must be 255.
  EXPECT_EQ(px[2], 255);
}

// A lookup function that returns no entry point for any name.
PFN_vkVoidFunction VKAPI_CALL NoEntryPoints(VkInstance, const char *) { return nullptr; }

// A loader that gives no entry points is reported, not crashed on; the real one
// loads again afterwards.
TEST_F(VkTest, LoaderWithoutEntryPointsIsReported) {
  // With no entry points the loader reports failure instead of crashing.
  EXPECT_FALSE(Context::init_loader(NoEntryPoints, true));
  // A null lookup function restores the default loader.
  EXPECT_TRUE(Context::init_loader(nullptr, true));
  // After the loader is replaced, the first instance's entry points are loaded again before the
  // device draws.
  Context::load_instance(ctx->get_instance());
  const float color[4] = {1, 1, 1, 1};
  EXPECT_TRUE(DrawColor(2, 2, color));
}

}  // namespace
