// The native redraw and the composite on a real (CPU) Vulkan device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <random>

#include "native/composite.h"
#include "native/programs.h"
#include "native/shot_math.h"
#include "offscreen.h"
#include "platform/vk/vulkan.h"

namespace {

class NativeGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qvntest::OpenOffscreen(vk, true)); }
  void SetUp() override {
    ASSERT_NE(vk.dev, nullptr);
    dev = vk.dev;
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    dev->wait_idle();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "the validation layer reported errors";
  }

  static Vulkan::ImageHandle Upload(uint32_t w, uint32_t h, VkFormat format, const void* data) {
    return qvntest::UploadImage(*dev, w, h, format, data);
  }
  static std::vector<uint32_t> Read(Vulkan::Image& img) { return qvntest::Readback32(*dev, img); }
  // A host-visible storage buffer holding the words (the composite's GS planes).
  static Vulkan::BufferHandle Words(const std::vector<uint32_t>& words) {
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::Host;
    bi.size = words.size() * 4;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    return dev->create_buffer(bi, words.data());
  }

  static inline qvntest::Offscreen vk;
  static inline Vulkan::Device* dev = nullptr;
  uint32_t errors_ = 0;
};

TEST_F(NativeGpu, ProgramsBuild) {
  Vulkan::Program* draw = qvnnative::DrawProgram(*dev);
  ASSERT_NE(draw, nullptr);
  EXPECT_FALSE(draw->is_compute());
  EXPECT_EQ(draw->get_combined_layout().output_mask, 7u);
  Vulkan::Program* comp = qvnnative::CompProgram(*dev);
  ASSERT_NE(comp, nullptr);
  EXPECT_TRUE(comp->is_compute());
  EXPECT_EQ(comp->get_combined_layout().push_constant_size, qvnnative::kCompPushSize);
}

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Crafted planes for the composite: a 12 x 10 region with 2-pixel margins at scale 2, the
// GS alpha varying by pixel so that taking it is visible.
struct Planes {
  static constexpr uint32_t W = 12, H = 10, M = 2, S = 2;
  static constexpr uint32_t TW = (W + 2 * M) * S, TH = H * S, W1 = W + 2 * M;
  std::vector<uint32_t> gs_colour = std::vector<uint32_t>(W * H), gs_depth = std::vector<uint32_t>(W * H),
                        owner = std::vector<uint32_t>(W * H, 0);
  std::vector<uint32_t> native = std::vector<uint32_t>(TW * TH), native1 = std::vector<uint32_t>(W1 * H);
  std::vector<float> depth = std::vector<float>(TW * TH, 0.0f), depth1 = std::vector<float>(W1 * H, 0.0f);
  float factor = 16777216.0f;  // 24-bit depth

  Planes() {
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < W * H; ++i) {
      gs_colour[i] = Rgba(rng() & 255, rng() & 255, rng() & 255, 0x40 + i % 64);
      gs_depth[i] = 5000 + rng() % 4000;
    }
    for (uint32_t i = 0; i < TW * TH; ++i) native[i] = Rgba(rng() & 255, rng() & 255, rng() & 255, 0xFF);
    for (uint32_t i = 0; i < W1 * H; ++i) native1[i] = Rgba(rng() & 255, rng() & 255, rng() & 255, 0xFF);
  }
  // Native depth (GS units) over the samples of GS pixel (x, y), and at 1x.
  void Native(int x, int y, float gs_units, uint32_t colour1x) {
    for (uint32_t sy = 0; sy < S; ++sy)
      for (uint32_t sx = 0; sx < S; ++sx) depth[(y * S + sy) * TW + (x + M) * S + sx] = gs_units / factor;
    depth1[y * W1 + x + M] = gs_units / factor;
    native1[y * W1 + x + M] = colour1x;
  }
  uint32_t& G(int x, int y) { return gs_colour[y * W + x]; }
  uint32_t& Gd(int x, int y) { return gs_depth[y * W + x]; }
  uint32_t Sample(const std::vector<uint32_t>& img, int x, int y) const { return img[(y * S) * TW + (x + M) * S]; }
};

struct CompOut {
  std::vector<uint32_t> colour, depth;
};

class NativeComposite : public NativeGpu {
 protected:
  // A device buffer's words.
  static std::vector<uint32_t> ReadList(const Vulkan::Buffer& list) {
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::CachedHost;
    bi.size = list.get_size();
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    Vulkan::BufferHandle back = dev->create_buffer(bi);
    if (!back) return {};
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    cmd->barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT);
    cmd->copy_buffer(*back, 0, list, 0, list.get_size());
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                 VK_ACCESS_2_HOST_READ_BIT);
    dev->submit(cmd);
    dev->wait_idle();
    std::vector<uint32_t> out(list.get_size() / 4);
    std::memcpy(out.data(), dev->map_host_buffer(*back, Vulkan::MEMORY_ACCESS_READ_BIT), out.size() * 4);
    return out;
  }
  CompOut Run(const Planes& p, bool with_owner) {
    CompOut out;
    Vulkan::ImageHandle n = Upload(p.TW, p.TH, VK_FORMAT_R8G8B8A8_UNORM, p.native.data());
    Vulkan::ImageHandle nd = Upload(p.TW, p.TH, VK_FORMAT_D32_SFLOAT, p.depth.data());
    Vulkan::ImageHandle n1 = Upload(p.W1, p.H, VK_FORMAT_R8G8B8A8_UNORM, p.native1.data());
    Vulkan::ImageHandle nd1 = Upload(p.W1, p.H, VK_FORMAT_D32_SFLOAT, p.depth1.data());
    std::vector<uint32_t> words(p.gs_colour);
    words.insert(words.end(), p.gs_depth.begin(), p.gs_depth.end());
    words.insert(words.end(), p.owner.begin(), p.owner.end());
    Vulkan::BufferHandle buf = Words(words);
    Vulkan::ImageHandle colour, depth;
    EXPECT_TRUE(qvnnative::CreateCompositeImages(*dev, p.TW, p.TH, &colour, &depth));
    if (!n || !nd || !n1 || !nd1 || !buf || !colour) return out;
    qvnnative::CompPush push;
    push.width = p.W;
    push.height = p.H;
    push.scale = p.S;
    push.threshold = 12;
    push.depth_factor = p.factor;
    push.owner = with_owner;
    push.margin = p.M;
    Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
    qvnnative::RecordComposite(*cmd, qvnnative::CompProgram(*dev), *n, *nd, *n1, *nd1, *buf, push, *colour, *depth);
    dev->submit(cmd);
    EXPECT_EQ(colour->get_layout(), VK_IMAGE_LAYOUT_GENERAL);
    out.colour = Read(*colour);
    out.depth = Read(*depth);

    // Every sample against the CPU model of the composite.
    qvnnative::CompInput in;
    in.width = p.W;
    in.height = p.H;
    in.margin = p.M;
    in.scale = p.S;
    in.gs_colour = p.gs_colour.data();
    in.gs_depth = p.gs_depth.data();
    in.owner = with_owner ? p.owner.data() : nullptr;
    in.native = p.native.data();
    in.native_depth = p.depth.data();
    in.native1x = p.native1.data();
    in.native1x_depth = p.depth1.data();
    in.depth_factor = p.factor;
    std::vector<uint32_t> model;
    qvnnative::CpuComposite(in, model, nullptr);
    EXPECT_EQ(out.colour.size(), model.size());
    int bad = 0;
    for (size_t i = 0; i < model.size() && i < out.colour.size() && bad < 5; ++i) {
      if (out.colour[i] != model[i]) {
        ADD_FAILURE() << "sample " << i % p.TW << "," << i / p.TW << ": " << std::hex << out.colour[i] << " model "
                      << model[i];
        ++bad;
      }
    }
    return out;
  }
};

TEST_F(NativeComposite, WithoutOwnerPlane) {
  Planes p;
  const uint32_t grey = Rgba(100, 100, 100, 0x80);
  // 1x colour 12 away from the GS colour: native; 13: GS.
  p.G(3, 3) = grey;
  p.Native(3, 3, 7000, Rgba(112, 100, 100, 255));
  p.Gd(3, 3) = 7000;
  p.G(4, 3) = grey;
  p.Native(4, 3, 7000, Rgba(100, 87, 100, 255));
  p.Gd(4, 3) = 7000;
  // GS depth 1,000,000: slack 200 (0.0002 of it).
  for (int x : {5, 6}) {
    p.G(x, 5) = grey;
    p.Gd(x, 5) = 1000000;
  }
  p.Native(5, 5, 999850, grey);
  p.Native(6, 5, 999750, grey);
  // GS depth 100,000: slack 64, more than 0.0002 of it.
  for (int x : {7, 8}) {
    p.G(x, 6) = grey;
    p.Gd(x, 6) = 100000;
  }
  p.Native(7, 6, 100000 - 64, grey);
  p.Native(8, 6, 100000 - 65, grey);
  // The margins: native where drawn, black elsewhere; alpha from the nearest column.
  p.depth[0 * Planes::TW + 1] = 3000.0f / p.factor;  // left margin sample (1, 0)
  p.depth[1 * Planes::TW + Planes::TW - 1] = 0.0f;   // right margin sample, not drawn

  CompOut o = Run(p, false);
  ASSERT_EQ(o.colour.size(), size_t{Planes::TW * Planes::TH});
  auto rgb = [](uint32_t c) { return c & 0xFFFFFF; };
  EXPECT_EQ(rgb(p.Sample(o.colour, 3, 3)), rgb(p.Sample(p.native, 3, 3))) << "difference 12: native";
  EXPECT_EQ(p.Sample(o.colour, 3, 3) >> 24, 0x80u) << "with the GS alpha";
  EXPECT_EQ(p.Sample(o.colour, 4, 3), grey) << "difference 13: GS";
  EXPECT_EQ(rgb(p.Sample(o.colour, 5, 5)), rgb(p.Sample(p.native, 5, 5))) << "999,850 wins";
  EXPECT_EQ(p.Sample(o.depth, 5, 5), 999850u);
  EXPECT_EQ(p.Sample(o.colour, 6, 5), grey) << "999,750 loses";
  EXPECT_EQ(p.Sample(o.depth, 6, 5), 1000000u);
  EXPECT_EQ(rgb(p.Sample(o.colour, 7, 6)), rgb(p.Sample(p.native, 7, 6))) << "64 below wins";
  EXPECT_EQ(p.Sample(o.colour, 8, 6), grey) << "65 below loses";
  EXPECT_EQ(rgb(o.colour[1]), rgb(p.native[1]));
  EXPECT_EQ(o.colour[1] >> 24, p.gs_colour[0] >> 24);
  EXPECT_EQ(o.depth[1], 3000u);
  EXPECT_EQ(o.colour[Planes::TW * 2 - 1], p.gs_colour[Planes::W - 1] & 0xFF000000u) << "black, alpha of the last column";
  EXPECT_EQ(o.depth[Planes::TW * 2 - 1], 0u);
}

TEST_F(NativeComposite, WithOwnerPlane) {
  Planes p;
  // Owned pixel: native whatever the depth says.
  p.owner[2 * Planes::W + 2] = 1;
  p.Native(2, 2, 1.0f, 0);
  // Beside an owned pixel: native only while the depth test passes.
  p.owner[6 * Planes::W + 6] = 1;
  p.Native(6, 6, 7000, 0);
  p.Gd(7, 6) = 7000;
  p.Native(7, 6, 7000, 0);
  p.Gd(6, 7) = 9000;
  p.Native(6, 7, 7000, 0);
  // Owned but not drawn: the nearest unowned GS pixel; the one above and the one to the
  // left are equally near the top-left sample, and the scan (rows first) takes the upper.
  p.owner[4 * Planes::W + 9] = 1;
  p.owner[4 * Planes::W + 10] = 1;
  p.owner[5 * Planes::W + 9] = 1;
  p.G(9, 3) = Rgba(1, 2, 3, 0x11);
  p.G(8, 4) = Rgba(4, 5, 6, 0x22);
  CompOut o = Run(p, true);
  ASSERT_EQ(o.colour.size(), size_t{Planes::TW * Planes::TH});
  auto rgb = [](uint32_t c) { return c & 0xFFFFFF; };
  EXPECT_EQ(rgb(p.Sample(o.colour, 2, 2)), rgb(p.Sample(p.native, 2, 2)));
  EXPECT_EQ(rgb(p.Sample(o.colour, 7, 6)), rgb(p.Sample(p.native, 7, 6)));
  EXPECT_EQ(p.Sample(o.colour, 6, 7), p.G(6, 7)) << "neighbour of an owned pixel, but behind the GS";
  const uint32_t top_left = o.colour[(4 * Planes::S) * Planes::TW + (9 + Planes::M) * Planes::S];
  EXPECT_EQ(rgb(top_left), rgb(p.G(9, 3)));
  EXPECT_EQ(top_left >> 24, p.G(9, 4) >> 24) << "with the owned pixel's GS alpha";
  EXPECT_EQ(p.Sample(o.depth, 9, 4), p.Gd(9, 4));
}

// With an owner plane, the GS picture enlarged on the device and the pass run over the
// tiles near owned pixels alone give every sample and depth word the whole pass gives:
// sparse owned pixels and clusters, native samples drawn or not at depths on both sides of
// the GS's, side margins, scales 1 to 3; the list's groups in one row, and spread over rows
// of 5 (the last partial) as on a device whose limits are below the tile count.
TEST_F(NativeComposite, TilesNearOwnedPixelsGiveTheWholePassesPicture) {
  struct Case {
    uint32_t w, h, margin, scale;
  } const cases[] = {{40, 24, 3, 2}, {37, 21, 0, 3}, {48, 32, 0, 1}, {64, 40, 5, 2}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.w * 31 + c.scale);
    const uint32_t tw = (c.w + 2 * c.margin) * c.scale, th = c.h * c.scale, plane = c.w * c.h;
    std::vector<uint32_t> words(3 * plane, 0);
    for (uint32_t i = 0; i < plane; ++i) {
      words[i] = rng();
      words[plane + i] = 5000 + rng() % 4000;
      words[2 * plane + i] = rng() % 97 == 0 || (i % c.w > c.w / 2 && i / c.w > c.h / 2 && rng() % 2);
    }
    std::vector<uint32_t> native(size_t{tw} * th);
    std::vector<float> depth(size_t{tw} * th, 0.0f);
    for (size_t i = 0; i < native.size(); ++i) {
      native[i] = rng() | 0xFF000000u;
      if (rng() % 3) depth[i] = float(4000 + rng() % 6000) / 16777216.0f;
    }
    Vulkan::ImageHandle n = Upload(tw, th, VK_FORMAT_R8G8B8A8_UNORM, native.data());
    Vulkan::ImageHandle nd = Upload(tw, th, VK_FORMAT_D32_SFLOAT, depth.data());
    qvnnative::CompPush push;
    push.width = c.w;
    push.height = c.h;
    push.scale = c.scale;
    push.depth_factor = 16777216.0f;
    push.owner = 1;
    push.margin = c.margin;
    auto run = [&](bool tiled, CompOut* out) {
      push.tiles = tiled;
      Vulkan::BufferHandle wb = Words(words);
      Vulkan::ImageHandle colour, cdepth;
      ASSERT_TRUE(qvnnative::CreateCompositeImages(*dev, tw, th, &colour, &cdepth));
      Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
      Vulkan::BufferHandle list;
      ASSERT_TRUE(qvnnative::RecordComposite(*cmd, qvnnative::CompProgram(*dev), *n, *nd, *n, *nd, *wb, push, *colour,
                                             *cdepth, &list, true));
      dev->submit(cmd);
      out->colour = Read(*colour);
      out->depth = Read(*cdepth);
      if (tiled) {
        const std::vector<uint32_t> l = ReadList(*list);
        ASSERT_GE(l.size(), 4u);
        EXPECT_LT(l[3], size_t{(tw + 7) / 8} * ((th + 7) / 8)) << "some tiles are left out";
      }
    };
    CompOut whole;
    run(false, &whole);
    ASSERT_EQ(whole.colour.size(), size_t{tw} * th);
    for (uint32_t limit : {0u, 5u}) {
      CompOut tiled;
      qvnnative::SetGroupLimitForTest(limit);
      run(true, &tiled);
      qvnnative::SetGroupLimitForTest(0);
      ASSERT_EQ(tiled.colour.size(), whole.colour.size());
      int bad = 0;
      for (size_t i = 0; i < whole.colour.size() && bad < 5; ++i) {
        if (whole.colour[i] != tiled.colour[i] || whole.depth[i] != tiled.depth[i]) {
          ADD_FAILURE() << c.w << "x" << c.h << " scale " << c.scale << " limit " << limit << " sample " << i % tw
                        << "," << i / tw << ": " << std::hex << tiled.colour[i] << "/" << tiled.depth[i]
                        << " whole pass " << whole.colour[i] << "/" << whole.depth[i];
          ++bad;
        }
      }
    }
  }
}

// The tiles the device lists, against a pixel-by-pixel reading of the rule: a tile is
// listed when an owned pixel, or a left, right, upper or lower neighbour of one, lies in
// the GS columns and rows its samples cover, or when it reaches a side margin. Edges,
// widths that are not multiples of eight, scales 1 to 8, margins, sparse and dense owners,
// one pixel alone with the top bit; the dispatch sized to the list in rows of the
// device's limit and of 5 groups.
TEST_F(NativeComposite, TheDeviceListsTheTilesNearOwnedPixels) {
  struct Case {
    uint32_t w, h, scale, margin, one_in;
  } const cases[] = {{1, 1, 1, 0, 1},     {9, 3, 2, 0, 5},     {17, 11, 3, 2, 13},  {40, 24, 2, 3, 60},
                     {64, 40, 1, 0, 2},   {37, 21, 4, 1, 200}, {512, 16, 2, 86, 400}, {21, 9, 5, 1, 7},
                     {30, 12, 8, 2, 40}, {13, 7, 7, 0, 1},   {24, 10, 6, 3, 1000000}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      const uint32_t plane = c.w * c.h;
      std::vector<uint32_t> words(3 * plane, 0);
      uint32_t* owner = words.data() + 2 * plane;
      for (uint32_t i = 0; i < plane; ++i) owner[i] = rng() % c.one_in == 0 ? 1 + rng() % 3 : 0;
      if (round == 3) owner[rng() % plane] = 0x80000000u;  // one pixel alone, the top bit
      auto owned = [&](int64_t x, int64_t y) {
        return x >= 0 && y >= 0 && x < int64_t{c.w} && y < int64_t{c.h} && owner[size_t(y) * c.w + size_t(x)] != 0;
      };
      const uint32_t tw = c.scale * (c.w + 2 * c.margin), th = c.scale * c.h;
      std::vector<uint32_t> want;
      for (uint32_t ty = 0; ty * 8 < th; ++ty)
        for (uint32_t tx = 0; tx * 8 < tw; ++tx) {
          bool listed = false;
          for (uint32_t sy = ty * 8; sy < std::min(ty * 8 + 8, th); ++sy)
            for (uint32_t sx = tx * 8; sx < std::min(tx * 8 + 8, tw); ++sx) {
              const int64_t x = int64_t{sx / c.scale} - int64_t{c.margin}, y = int64_t{sy / c.scale};
              listed = listed || x < 0 || x >= int64_t{c.w} || owned(x, y) || owned(x - 1, y) ||
                       owned(x + 1, y) || owned(x, y - 1) || owned(x, y + 1);
            }
          if (listed) want.push_back(tx | ty << 16);
        }
      const std::vector<uint32_t> zeros(size_t{tw} * th, 0);
      Vulkan::ImageHandle n = Upload(tw, th, VK_FORMAT_R8G8B8A8_UNORM, zeros.data());
      Vulkan::ImageHandle nd = Upload(tw, th, VK_FORMAT_D32_SFLOAT, zeros.data());
      Vulkan::BufferHandle wb = Words(words);
      Vulkan::ImageHandle colour, cdepth;
      ASSERT_TRUE(n && nd && wb && qvnnative::CreateCompositeImages(*dev, tw, th, &colour, &cdepth));
      qvnnative::CompPush push;
      push.width = c.w;
      push.height = c.h;
      push.scale = c.scale;
      push.owner = 1;
      push.margin = c.margin;
      push.tiles = 1;
      for (uint32_t limit : {0u, 5u}) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " scale " +
                                 std::to_string(c.scale) + " margin " + std::to_string(c.margin) + " round " +
                                 std::to_string(round) + " row " + std::to_string(limit);
        qvnnative::SetGroupLimitForTest(limit);
        Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
        Vulkan::BufferHandle list;
        ASSERT_TRUE(qvnnative::RecordComposite(*cmd, qvnnative::CompProgram(*dev), *n, *nd, *n, *nd, *wb, push,
                                               *colour, *cdepth, &list));
        qvnnative::SetGroupLimitForTest(0);
        dev->submit(cmd);
        std::vector<uint32_t> l = ReadList(*list);
        ASSERT_GE(l.size(), 4u) << what;
        const uint32_t count = l[3];
        ASSERT_LE(4u + count, l.size()) << what;
        std::vector<uint32_t> got(l.begin() + 4, l.begin() + 4 + count);
        std::sort(got.begin(), got.end(), [](uint32_t a, uint32_t b) {
          return (a >> 16) != (b >> 16) ? (a >> 16) < (b >> 16) : (a & 0xFFFF) < (b & 0xFFFF);
        });
        EXPECT_EQ(got, want) << what;
        const uint32_t row = limit ? limit : dev->get_gpu_properties().limits.maxComputeWorkGroupCount[0];
        EXPECT_EQ(l[0], std::min(count, row)) << what;
        EXPECT_EQ(l[1], (count + row - 1) / row) << what;
        EXPECT_EQ(l[2], 1u) << what;
      }
    }
  }
}

}  // namespace
