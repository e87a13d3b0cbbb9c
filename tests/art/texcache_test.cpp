// The texture cache, art sprites and art overrides, with the overlay's texture upload
// replaced by a recorder.
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "art/fixture.h"
#include "gsmem/gs_memory.h"
#include "gsmem/gif_stream.h"

#include <imgui/imgui_internal.h>

using namespace arttest;
namespace gs = ps2host::gs;

namespace {

// A set of one uploaded texture: w x h PSMCT32 pixels at block 0, buffer width 16.
void UploadSet(uint32_t set, uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> p(20 + size_t{w} * h * 4);
  const uint32_t head[5] = {0, 16, w, h, w * h};
  std::memcpy(p.data(), head, 20);
  std::mt19937 rng(seed);
  for (size_t i = 20; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
  qvnui::ArtTexset(set, 1, p.data(), static_cast<uint32_t>(p.size()));
}

size_t Uploads() { return g_uploads.size(); }

// Waits until n upscale jobs are held at the gate; a loaded machine may be slow to start the
// runners, so the wait is long and ends as soon as they are there.
void WaitHeld(int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (qvnui::ArtJobsHeldForTest() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ArtTest, KeyDropsOnlyFieldsThatDoNotChangeTheTexels) {
  UploadSet(5, 16, 16, 1);
  UploadSet(6, 16, 16, 1);
  const uint64_t base = Tex0(0, 16, 4, 4, gs::PSMCT32, 0x100);
  ASSERT_NE(qvnui::ArtTexture(base, 0, nullptr, nullptr, 5), 0u);
  ASSERT_EQ(Uploads(), 1u);
  // TH, TCC, TFX, CSA, CLD
  for (uint64_t v : {uint64_t{3} << 30, uint64_t{1} << 34, uint64_t{3} << 35, uint64_t{0x1F} << 56, uint64_t{7} << 61})
    EXPECT_EQ(qvnui::ArtTexture(base ^ v, 0, nullptr, nullptr, 5), g_uploads[0].id_out) << std::hex << v;
  EXPECT_EQ(Uploads(), 1u);
  // TBW, CBP, another set, another second register
  qvnui::ArtTexture(base ^ uint64_t{1} << 14, 0, nullptr, nullptr, 5);
  qvnui::ArtTexture(base ^ uint64_t{1} << 37, 0, nullptr, nullptr, 5);
  qvnui::ArtTexture(base, 0, nullptr, nullptr, 6);
  qvnui::ArtTexture(base, 0x80, nullptr, nullptr, 5);
  EXPECT_EQ(Uploads(), 5u);
  EXPECT_EQ(qvnui::ArtCacheEntriesForTest(), 5u);
}

TEST_F(ArtTest, AlphaIsDoubledAndCappedAndTheSizeReported) {
  const uint32_t words[2] = {0x40112233, 0xC0445566};
  std::vector<uint8_t> p(28);
  const uint32_t head[5] = {0, 1, 2, 1, 2};
  std::memcpy(p.data(), head, 20);
  std::memcpy(p.data() + 20, words, 8);
  qvnui::ArtTexset(5, 1, p.data(), 28);
  uint32_t w = 0, h = 0;
  ASSERT_NE(qvnui::ArtTexture(Tex0(0, 1, 1, 0), 0, &w, &h, 5), 0u);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  ASSERT_EQ(Uploads(), 1u);
  EXPECT_EQ(g_uploads[0].px, (std::vector<uint32_t>{0x80112233, 0xFF445566}));
}

TEST_F(ArtTest, RegionSnapshotTexturesUpToHalfAMegatexelGetA2xImage) {
  uint8_t* m = qvnnative::MirrorMemory().data();
  std::mt19937 rng(2);
  for (uint32_t i = 0x3C0000; i < 0x400000; ++i) m[i] = static_cast<uint8_t>(rng());
  qvnui::ArtSnapshot(1);
  UploadSet(5, 16, 16, 3);
  qvnui::ArtSnapshotTex(0x5B000001, Tex0(0x3C00, 8, 4, 4), m);
  const uint64_t started = qvnui::ArtJobsStartedForTest();
  uint32_t w = 0, h = 0;
  const uint64_t id = qvnui::ArtTexture(Tex0(0x3C00, 8, 9, 10), 0, &w, &h, 0x5A000001);  // 512 x 1024
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qvnui::ArtJobsStartedForTest() - started, 1u);
  qvnui::ArtTexture(Tex0(0x3C00, 16, 10, 10), 0, nullptr, nullptr, 0x5A000001);  // 1024 x 1024
  qvnui::ArtTexture(Tex0(0, 16, 4, 4), 0, nullptr, nullptr, 5);
  qvnui::ArtTexture(Tex0(0x3C00, 8, 4, 4), 0, nullptr, nullptr, 0x5B000001);
  EXPECT_EQ(qvnui::ArtJobsStartedForTest() - started, 1u);

  const std::vector<uint32_t> decoded = g_uploads[0].px;
  qvnui::ArtJobsWaitForTest();
  g_uploads.clear();
  qvnui::ArtFrame();
  ASSERT_EQ(Uploads(), 1u);
  EXPECT_EQ(g_uploads[0].id_in, id);
  EXPECT_EQ(g_uploads[0].w, 1024u);
  EXPECT_EQ(g_uploads[0].h, 2048u);
  EXPECT_EQ(g_uploads[0].px, qvnui::Upscale(decoded.data(), 512, 1024, 2, false));
  // Callers keep dividing by the decoded size.
  EXPECT_EQ(qvnui::ArtTexture(Tex0(0x3C00, 8, 9, 10), 0, &w, &h, 0x5A000001), id);
  EXPECT_EQ(w, 512u);
  EXPECT_EQ(h, 1024u);
}

TEST_F(ArtTest, OnlyTheLatestDecodesUpscaleLands) {
  uint8_t* m = qvnnative::MirrorMemory().data();
  m[0x3C0000] = 0x11;
  qvnui::ArtSnapshot(2);
  const uint32_t set = 0x5A000002;
  const uint64_t tex0 = Tex0(0x3C00, 1, 3, 3);
  const uint64_t run0 = qvnui::ArtJobsRunForTest();

  // Both workers busy with images, held at the gate; the texture's first job waits in the
  // queue and is dropped there when a second decode replaces it.
  qvnui::ArtJobsGateForTest(true);
  std::vector<uint32_t> px(4, 0x80000000);
  for (uint32_t id = 0; id < 2; ++id) {
    px[0] = id;
    qvnui::ArtImageSet(id, 2, 2, px.data(), 16);
  }
  WaitHeld(2);
  ASSERT_EQ(qvnui::ArtJobsHeldForTest(), 2);
  const uint64_t id = qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set);
  m[0x3C0000] = 0x22;
  qvnui::ArtSnapshot(2);  // the texture goes stale
  EXPECT_EQ(qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set), id);
  ASSERT_EQ(Uploads(), 2u);
  qvnui::ArtJobsGateForTest(false);
  qvnui::ArtJobsWaitForTest();
  EXPECT_EQ(qvnui::ArtJobsRunForTest() - run0, 3u);  // two images and the second texture job

  // A job taken by a worker and then replaced: its result is never shown.
  qvnui::ArtJobsGateForTest(true);
  m[0x3C0000] = 0x33;
  qvnui::ArtSnapshot(2);
  qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set);
  WaitHeld(1);
  ASSERT_EQ(qvnui::ArtJobsHeldForTest(), 1);
  m[0x3C0000] = 0x44;
  qvnui::ArtSnapshot(2);
  qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set);
  const std::vector<uint32_t> fourth = g_uploads.back().px;
  qvnui::ArtJobsGateForTest(false);
  qvnui::ArtJobsWaitForTest();
  g_uploads.clear();
  qvnui::ArtFrame();
  // Only the last decode's 2x image lands; nothing of the jobs it replaced.
  std::vector<std::vector<uint32_t>> landed;
  for (const Upload& u : g_uploads)
    if (u.w == 16) landed.push_back(u.px);
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0], qvnui::Upscale(fourth.data(), 8, 8, 2, false));
}

// Uploads an 8 x 8 PSMCT32 texture at block 0x2000 through the GIF stream into the mirror.
void MirrorUpload(uint32_t colour) {
  gsmem_test::Stream s;
  s.StartUpload(gs::PSMCT32, 0x2000, 1, 0, 0, 8, 8);
  s.Image(gsmem_test::PackPixels(gs::PSMCT32, std::vector<uint32_t>(64, colour)));
  qvnnative::Track(1, s.b.data(), static_cast<uint32_t>(s.b.size()));
}

TEST_F(ArtTest, LiveTexturesOfTheMirrorShowAChangeWithinTwoFrames) {
  qvncfg::Set("display.ui", "rebuilt");
  const uint64_t tex0 = Tex0(0x2000, 1, 3, 3);
  MirrorUpload(0x80102030);
  uint32_t decodes = 0;
  auto frame = [&] {
    qvnui::ArtTexture(tex0, 0, nullptr, nullptr, 0);
    decodes += qvnui::art::g_decodes;
    qvnui::ArtFrame();
  };
  for (int f = 0; f < 10; ++f) frame();
  ASSERT_EQ(Uploads(), 1u);
  EXPECT_EQ(g_uploads[0].px[0], 0xFF102030u);
  EXPECT_EQ(decodes, 1u);  // unchanged pages: no decode
  MirrorUpload(0x80405060);
  frame();
  frame();
  ASSERT_EQ(Uploads(), 2u);
  EXPECT_EQ(g_uploads[1].px[0], 0xFF405060u);
  EXPECT_EQ(g_uploads[1].id_in, g_uploads[0].id_out);
  // Re-uploading the same pixels decodes but does not upload.
  MirrorUpload(0x80405060);
  for (int f = 0; f < 3; ++f) frame();
  EXPECT_EQ(Uploads(), 2u);
}

std::vector<uint8_t> g_vram(gs::kMemorySize);
std::atomic<int> g_reads{0};
const uint8_t* FakeGs(qvngs::GSInterface*) {
  ++g_reads;  // one flush and one map per read
  return g_vram.data();
}

TEST_F(ArtTest, LiveTexturesOfTheRealGsAreReadEveryThirtyFrames) {
  auto fill = [](uint32_t colour) {
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        uint32_t nib;
        gs::Store32(g_vram.data(), gs::Memory::Address(0x2000, 1, x, y, gs::PSMCT32, &nib), colour);
      }
  };
  fill(0x80102030);
  qvnui::ArtInit(reinterpret_cast<qvngs::GSInterface*>(&g_vram));
  qvnui::ArtSetVramReaderForTest(FakeGs);
  g_reads = 0;
  const uint64_t tex0 = Tex0(0x2000, 1, 3, 3);
  int changed_at = -1, shown_at = -1;
  for (int f = 0; f < 90; ++f) {
    if (f == 40) {
      fill(0x80405060);
      changed_at = f;
    }
    qvnui::ArtTexture(tex0, 0, nullptr, nullptr, 0);
    if (shown_at < 0 && g_uploads.back().px[0] == 0xFF405060u) shown_at = f;
    qvnui::ArtFrame();
  }
  EXPECT_EQ(g_reads.load(), 3);
  ASSERT_GE(shown_at, 0);
  EXPECT_LE(shown_at - changed_at, 30);
  EXPECT_EQ(Uploads(), 2u);
  qvnui::ArtInit(nullptr);
}

TEST_F(ArtTest, FullCacheEvictsTheLeastRecentlyDrawnAndReusesItsId) {
  g_keep_pixels = false;
  UploadSet(5, 16, 16, 1);
  // 1024 x 1024 textures of 4 MiB each: 64 fill the 256 MiB. Entry i is drawn in frame i.
  auto tex0 = [](uint32_t i) { return Tex0(i * 32, 16, 10, 10); };
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < 64; ++i) {
    ids.push_back(qvnui::ArtTexture(tex0(i), 0, nullptr, nullptr, 5));
    qvnui::ArtFrame();
  }
  EXPECT_EQ(Uploads(), 64u);
  // Entry 0 drawn again this frame stays; entry 1 is the oldest and goes.
  qvnui::ArtTexture(tex0(0), 0, nullptr, nullptr, 5);
  EXPECT_EQ(qvnui::ArtTexture(tex0(64), 0, nullptr, nullptr, 5), ids[1]);
  ASSERT_EQ(Uploads(), 65u);
  EXPECT_EQ(g_uploads.back().id_in, ids[1]);
  EXPECT_EQ(qvnui::ArtCacheEntriesForTest(), 64u);
  // Entry 1 comes back as a new entry, pushing out entry 2.
  qvnui::ArtTexture(tex0(1), 0, nullptr, nullptr, 5);
  EXPECT_EQ(g_uploads.back().id_in, ids[2]);
}

TEST_F(ArtTest, SpritesTintFadeAndCutTheirRectangle) {
  UploadSet(5, 32, 16, 4);
  const uint64_t tex0 = Tex0(0, 16, 5, 4);  // 32 x 16
  ImDrawListSharedData shared;
  struct Case {
    uint32_t colour;
    float alpha;
    bool dim;
    uint32_t want;
  };
  for (const Case& c : {Case{0x80808080, 1.f, false, 0xFFFFFFFF}, Case{0x80808080, 1.f, true, 0xBFFFFFFF},
                        Case{0x40204080, 0.5f, false, 0x404080FF}, Case{0xFF000000, 2.f, false, 0xFF000000},
                        Case{0x80000000, -1.f, false, 0x00000000}}) {
    ImDrawList list(&shared);
    list._ResetForNewFrame();
    list.PushClipRect(ImVec2(0, 0), ImVec2(1000, 1000));
    qvnui::ArtSprite(&list, tex0, 0, 8, 4, 16, 8, ImVec2(10, 20), ImVec2(30, 40), c.colour, c.alpha, c.dim, 5);
    if (c.want == 0) {  // fully transparent: ImGui draws nothing
      EXPECT_EQ(list.VtxBuffer.Size, 0);
      continue;
    }
    ASSERT_EQ(list.VtxBuffer.Size, 4) << std::hex << c.colour;
    EXPECT_EQ(list.VtxBuffer[0].col, c.want) << std::hex << c.colour;
    EXPECT_FLOAT_EQ(list.VtxBuffer[0].uv.x, 0.25f);
    EXPECT_FLOAT_EQ(list.VtxBuffer[0].uv.y, 0.25f);
    EXPECT_FLOAT_EQ(list.VtxBuffer[2].uv.x, 0.75f);
    EXPECT_FLOAT_EQ(list.VtxBuffer[2].uv.y, 0.75f);
    EXPECT_FLOAT_EQ(list.VtxBuffer[2].pos.x, 30.f);
    uintptr_t drawn_with = 0;
    for (const ImDrawCmd& cmd : list.CmdBuffer)
      if (cmd.ElemCount) drawn_with = reinterpret_cast<uintptr_t>(cmd.TextureId);
    EXPECT_EQ(drawn_with, g_uploads[0].id_out);
  }
  // No set, nothing drawn.
  ImDrawList list(&shared);
  list._ResetForNewFrame();
  list.PushClipRect(ImVec2(0, 0), ImVec2(1000, 1000));
  qvnui::ArtSprite(&list, tex0, 0, 0, 0, 1, 1, ImVec2(0, 0), ImVec2(1, 1), 0x80808080, 1.f, false, 9);
  EXPECT_EQ(list.VtxBuffer.Size, 0);
}

// A temporary art folder, <XDG_CONFIG_HOME>/qvn/art, for as long as it lives.
struct ArtFolder {
  std::string root, saved;
  bool had = false;
  ArtFolder() {
    char tmpl[] = "/tmp/qvn-art-cfg-XXXXXX";
    if (mkdtemp(tmpl)) root = tmpl;
    std::filesystem::create_directories(root + "/qvn/art");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had = old != nullptr;
    saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  }
  ~ArtFolder() {
    if (had) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(root);
  }
  std::string Path(const char* name) const { return root + "/qvn/art/" + name + ".png"; }
};

TEST_F(ArtTest, OverridesAreLookedForOnce) {
  const ArtFolder dir;
  const uint8_t rgba[3 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                   1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11, 12};
  ASSERT_NE(stbi_write_png(dir.Path("title_logo").c_str(), 3, 2, 4, rgba, 12), 0);

  testing::internal::CaptureStderr();
  uint32_t w = 0, h = 0;
  const uint64_t id = qvnui::ArtOverride("title_logo", &w, &h);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui] art override title_logo: 3x2\n");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  ASSERT_EQ(Uploads(), 1u);
  EXPECT_EQ(g_uploads[0].px[0], 0xFF0000FFu);
  EXPECT_EQ(g_uploads[0].px[5], 0x0C0B0A09u);
  EXPECT_EQ(qvnui::ArtOverride("title_logo", nullptr, nullptr), id);
  EXPECT_EQ(Uploads(), 1u);

  // Missing: 0, and a file that appears later is not seen.
  EXPECT_EQ(qvnui::ArtOverride("pause_logo", &w, &h), 0u);
  EXPECT_EQ(w, 0u);
  std::filesystem::copy_file(dir.Path("title_logo"), dir.Path("pause_logo"));
  EXPECT_EQ(qvnui::ArtOverride("pause_logo", &w, &h), 0u);
}

// An override decoded but given no texture (the upload failed) is not logged as loaded,
// and counts as none.
TEST_F(ArtTest, OverrideWithoutATextureIsLoggedAsSuch) {
  const ArtFolder dir;
  const uint32_t rgba[3 * 2] = {};
  ASSERT_NE(stbi_write_png(dir.Path("title_logo").c_str(), 3, 2, 4, rgba, 12), 0);
  qvnui::ArtSetUploaderForTest([](uint64_t, const uint32_t*, uint32_t, uint32_t) -> uint64_t { return 0; });
  testing::internal::CaptureStderr();
  uint32_t w = 9, h = 9;
  EXPECT_EQ(qvnui::ArtOverride("title_logo", &w, &h), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui] art override title_logo: 3x2, no texture made for it\n");
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
}

}  // namespace
