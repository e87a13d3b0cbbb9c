// Art sets, art marks, raw dumps, the game's images and the frame step, with the overlay's
// texture upload replaced by a recorder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "art/fixture.h"
#include "gsmem/debug_out.h"
#include "gsmem/decode.h"
#include "prof/prof.h"

using namespace arttest;
namespace gs = ps2host::gs;

namespace {

using Head = std::array<uint32_t, 5>;  // bp, bw, width, rows, words

std::vector<uint8_t> Payload(const std::vector<Head>& heads, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> p(heads.size() * 20 + words.size() * 4);
  for (size_t i = 0; i < heads.size(); ++i) std::memcpy(&p[i * 20], heads[i].data(), 20);
  std::memcpy(p.data() + heads.size() * 20, words.data(), words.size() * 4);
  return p;
}

uint32_t Px(uint32_t set, uint32_t bp, uint32_t x, uint32_t y) {
  return qvnui::art::FindSet(set)->Read(bp, 1, x, y, gs::PSMCT32);
}

bool AllZero(const gs::Memory& m) {
  const uint8_t* d = m.data();
  return d[0] == 0 && std::memcmp(d, d + 1, gs::kMemorySize - 1) == 0;
}

// Two uploads: A (8 pixels and 2 surplus words) at block 0, B (2 pixels) at block 32.
struct TwoUploads {
  std::vector<uint32_t> words;
  std::vector<uint8_t> payload;
  TwoUploads() {
    for (uint32_t i = 0; i < 12; ++i) words.push_back(0x11000000u + i * 0x010203u);
    payload = Payload({{0, 1, 4, 2, 10}, {32, 1, 2, 1, 2}}, words);
  }
};

TEST_F(ArtTest, TexsetWritesRowsOfEachUploadInsideItsWords) {
  TwoUploads t;
  ASSERT_EQ(t.payload.size(), 88u);
  qvnui::ArtTexset(5, 2, t.payload.data(), 88);
  ASSERT_NE(qvnui::art::FindSet(5), nullptr);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(Px(5, 0, x, y), t.words[y * 4 + x]) << x << "," << y;
  EXPECT_EQ(Px(5, 0, 0, 2), 0u);  // the surplus words are not a third row
  uint32_t b0;
  std::memcpy(&b0, t.payload.data() + 80, 4);
  EXPECT_EQ(Px(5, 32, 0, 0), b0);
  EXPECT_EQ(Px(5, 32, 1, 0), t.words[11]);

  // B runs past 84 bytes: A alone.
  qvnui::ArtTexset(6, 2, t.payload.data(), 84);
  EXPECT_EQ(Px(6, 0, 3, 1), t.words[7]);
  EXPECT_EQ(Px(6, 32, 0, 0), 0u);

  // Shorter than the headers: nothing, not even the set.
  qvnui::ArtTexset(7, 2, t.payload.data(), 39);
  EXPECT_EQ(qvnui::art::FindSet(7), nullptr);
  // 20 x 0x0CCCCCCD is 4 in 32 bits.
  qvnui::ArtTexset(8, 0x0CCCCCCDu, t.payload.data(), 24);
  EXPECT_EQ(qvnui::art::FindSet(8), nullptr);

  // The same message at an odd address gives the same set.
  std::vector<uint8_t> odd(89);
  std::memcpy(odd.data() + 1, t.payload.data(), 88);
  qvnui::ArtTexset(9, 2, odd.data() + 1, 88);
  EXPECT_EQ(std::memcmp(qvnui::art::FindSet(9)->data(), qvnui::art::FindSet(5)->data(), gs::kMemorySize), 0);
}

TEST_F(ArtTest, TexsetNeverReadsPastItsPayload) {
  // One word for a 1000 x 1000 upload, in an allocation of exactly the payload's size.
  const Head h = {0, 1, 1000, 1000, 1};
  std::unique_ptr<uint8_t[]> p(new uint8_t[24]);
  std::memcpy(p.get(), h.data(), 20);
  const uint32_t w = 0xDEADBEEF;
  std::memcpy(p.get() + 20, &w, 4);
  qvnui::ArtTexset(3, 1, p.get(), 24);
  ASSERT_NE(qvnui::art::FindSet(3), nullptr);
  EXPECT_TRUE(AllZero(*qvnui::art::FindSet(3)));

  // A partial last row is not written either; whole rows before it are.
  std::vector<uint32_t> words(10, 0x01020304);
  const std::vector<uint8_t> q = Payload({{0, 1, 4, 3, 10}}, words);
  qvnui::ArtTexset(4, 1, q.data(), static_cast<uint32_t>(q.size()));
  EXPECT_EQ(Px(4, 0, 3, 1), 0x01020304u);
  EXPECT_EQ(Px(4, 0, 0, 2), 0u);
}

TEST_F(ArtTest, SixUploadedSetsAtMostSnapshotsNeverCount) {
  uint8_t* m = qvnnative::MirrorMemory().data();
  m[0x3C0000] = 1;
  qvnui::ArtSnapshot(3);
  const uint32_t word = 0x80FFFFFF;
  const std::vector<uint8_t> p = Payload({{0, 1, 1, 1, 1}}, {word});
  const uint64_t tex0 = Tex0(0, 1, 2, 2);
  uint64_t id1 = 0;
  for (uint32_t set = 1; set <= 7; ++set) {
    qvnui::ArtTexset(set, 1, p.data(), static_cast<uint32_t>(p.size()));
    if (set == 1) {
      id1 = qvnui::ArtTexture(tex0, 0, nullptr, nullptr, 1);
      ASSERT_NE(id1, 0u);
    }
  }
  EXPECT_EQ(qvnui::art::FindSet(1), nullptr);
  for (uint32_t set = 2; set <= 7; ++set) EXPECT_NE(qvnui::art::FindSet(set), nullptr) << set;
  EXPECT_NE(qvnui::art::FindSet(0x5A000003), nullptr);
  // Set 1's entry went with it and its texture id is taken by the next new entry.
  EXPECT_EQ(qvnui::ArtCacheEntriesForTest(), 0u);
  uint32_t w = 77, h = 77;
  EXPECT_EQ(qvnui::ArtTexture(tex0, 0, &w, &h, 1), 0u);
  EXPECT_EQ(w, 77u);  // untouched
  EXPECT_EQ(qvnui::ArtCacheEntriesForTest(), 0u);  // a missing set makes no entry
  g_uploads.clear();
  EXPECT_EQ(qvnui::ArtTexture(tex0, 0, &w, &h, 2), id1);
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].id_in, id1);
  EXPECT_EQ(w, 4u);
}

TEST_F(ArtTest, RegionSnapshotCopiesOnlyChangedBytes) {
  qvnui::ArtJobsDisableForTest(true);
  uint8_t* m = qvnnative::MirrorMemory().data();
  std::mt19937 rng(1);
  for (uint32_t i = 0; i < gs::kMemorySize; ++i) m[i] = static_cast<uint8_t>(rng());
  const uint32_t set = 0x5A000003;
  qvnui::ArtSnapshot(3);
  gs::Memory* s = qvnui::art::FindSet(set);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::memcmp(s->data() + 0x3C0000, m + 0x3C0000, 0x40000), 0);
  EXPECT_EQ(s->data()[0x3BFFFF], 0);  // only the top 256 KiB

  const uint64_t tex0 = Tex0(0x3C00, 1, 4, 4);
  ASSERT_NE(qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set), 0u);
  ASSERT_EQ(g_uploads.size(), 1u);

  // Unchanged mirror: nothing copied (the set keeps a byte changed behind its back), the
  // texture is not decoded again.
  s->data()[0x3C0010] ^= 0xFF;
  qvnui::ArtSnapshot(3);
  EXPECT_NE(s->data()[0x3C0010], m[0x3C0010]);
  qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set);
  EXPECT_EQ(g_uploads.size(), 1u);

  // One byte changed: copied again, and the set's textures decode again.
  m[0x3C0000] ^= 1;
  qvnui::ArtSnapshot(3);
  EXPECT_EQ(s->data()[0x3C0010], m[0x3C0010]);
  EXPECT_EQ(s->data()[0x3C0000], m[0x3C0000]);
  qvnui::ArtTexture(tex0, 0, nullptr, nullptr, set);
  EXPECT_EQ(g_uploads.size(), 2u);
}

TEST_F(ArtTest, TextureSnapshotTakesItsPagesAndClut) {
  qvnui::ArtJobsDisableForTest(true);
  std::vector<uint8_t> mem(gs::kMemorySize, 0);
  std::memset(mem.data(), 0xAB, 80 * 1024);
  // 4 x 4 PSMT4 at block 0, width 1, CLUT at block 0x100: the three pages PageRange gives
  // and 8 KiB of CLUT.
  const uint32_t set = 0x5B000001;
  qvnui::ArtSnapshotTex(set, Tex0(0, 1, 2, 2, gs::PSMT4, 0x100), mem.data());
  const uint8_t* s = qvnui::art::FindSet(set)->data();
  for (uint32_t a : {0x0u, 0x1FFFu, 0x2000u, 0x5FFFu, 0x10000u, 0x11FFFu}) EXPECT_EQ(s[a], 0xAB) << std::hex << a;
  for (uint32_t a : {0x6000u, 0xFFFFu, 0x12000u}) EXPECT_EQ(s[a], 0) << std::hex << a;

  // 64 x 64 PSMCT32 at width 10: rows 32-63 lie in page 10, far past the linear 16 KiB.
  std::mt19937 rng(5);
  for (uint8_t& b : mem) b = static_cast<uint8_t>(rng());
  const uint64_t wide = Tex0(0, 10, 6, 6, gs::PSMCT32, 0x3000);
  const uint32_t set2 = 0x5B000002;
  qvnui::ArtSnapshotTex(set2, wide, mem.data());
  uint32_t w, h;
  EXPECT_EQ(qvnnative::DecodeVramTexture(qvnui::art::FindSet(set2)->data(), wide, 0, &w, &h),
            qvnnative::DecodeVramTexture(mem.data(), wide, 0, &w, &h));
  // 1024 x 2 PSMCT32 over a 64-pixel buffer: its texels run on into the pages of the
  // buffer's later rows (texel 1000 of row 0 lies in page 15).
  const uint64_t wider = Tex0(0, 1, 10, 1, gs::PSMCT32, 0x3000);
  qvnui::ArtSnapshotTex(0x5B000003, wider, mem.data());
  EXPECT_EQ(qvnnative::DecodeVramTexture(qvnui::art::FindSet(0x5B000003)->data(), wider, 0, &w, &h),
            qvnnative::DecodeVramTexture(mem.data(), wider, 0, &w, &h));

  // Unchanged: not copied again; a CLUT byte changed: copied, the texture goes stale.
  ASSERT_NE(qvnui::ArtTexture(wide, 0, nullptr, nullptr, set2), 0u);
  uint8_t* d = qvnui::art::FindSet(set2)->data();
  d[0] ^= 1;
  qvnui::ArtSnapshotTex(set2, wide, mem.data());
  EXPECT_NE(d[0], mem[0]);
  qvnui::ArtTexture(wide | uint64_t{1} << 30, 0, nullptr, nullptr, set2);  // same entry (TH differs)
  EXPECT_EQ(g_uploads.size(), 1u);
  mem[0x300000] ^= 1;
  qvnui::ArtSnapshotTex(set2, wide, mem.data());
  EXPECT_EQ(d[0], mem[0]);
  qvnui::ArtTexture(wide, 0, nullptr, nullptr, set2);
  EXPECT_EQ(g_uploads.size(), 2u);
}

TEST_F(ArtTest, ImagesStartOneJobPerChangeAndLandOnTheFrame) {
  std::vector<uint32_t> px(16);
  for (uint32_t i = 0; i < 16; ++i) px[i] = 0x80000000u | i * 0x0F0F0F;
  const uint64_t started = qvnui::ArtJobsStartedForTest();
  qvnui::ArtImageSet(1, 4, 4, px.data(), 64);
  qvnui::ArtImageSet(1, 4, 4, px.data(), 64);
  EXPECT_EQ(qvnui::ArtJobsStartedForTest() - started, 1u);
  qvnui::ArtJobsWaitForTest();
  EXPECT_EQ(qvnui::ArtImage(1), 0u);  // not before the frame collects it
  qvnui::ArtFrame();
  const uint64_t id = qvnui::ArtImage(1);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].w, 16u);
  EXPECT_EQ(g_uploads[0].h, 16u);
  EXPECT_EQ(g_uploads[0].px, qvnui::Upscale(px.data(), 4, 4, 4, false));

  px[5] ^= 0x100;
  qvnui::ArtImageSet(1, 4, 4, px.data(), 64);
  EXPECT_EQ(qvnui::ArtJobsStartedForTest() - started, 2u);
  EXPECT_EQ(qvnui::ArtImage(1), id);  // the old image until the new one lands
  qvnui::ArtJobsWaitForTest();
  qvnui::ArtFrame();
  EXPECT_EQ(qvnui::ArtImage(1), id);
  ASSERT_EQ(g_uploads.size(), 2u);
  EXPECT_EQ(g_uploads[1].id_in, id);
  EXPECT_EQ(g_uploads[1].px, qvnui::Upscale(px.data(), 4, 4, 4, false));

  // An odd image's last pixel counts.
  std::vector<uint32_t> odd(9, 0x80112233);
  qvnui::ArtImageSet(2, 3, 3, odd.data(), 36);
  odd[8] = 0x80332211;
  qvnui::ArtImageSet(2, 3, 3, odd.data(), 36);
  EXPECT_EQ(qvnui::ArtJobsStartedForTest() - started, 4u);
}

TEST_F(ArtTest, HostileImagesAreIgnored) {
  std::vector<uint32_t> px(1025 * 2, 0x80808080);
  const uint64_t started = qvnui::ArtJobsStartedForTest();
  qvnui::ArtImageSet(1, 0, 4, px.data(), 64);
  qvnui::ArtImageSet(1, 4, 0, px.data(), 64);
  qvnui::ArtImageSet(1, 4, 4, px.data(), 63);
  qvnui::ArtImageSet(1, 1025, 2, px.data(), 1025 * 8);
  qvnui::ArtImageSet(1, 1024, 1024, px.data(), 1024 * 8);  // far short of 4 MiB
  qvnui::ArtImageSet(1, 0xFFFF, 0xFFFF, px.data(), 0);     // w x h x 4 wraps 32 bits
  EXPECT_EQ(qvnui::ArtJobsStartedForTest(), started);
  qvnui::ArtJobsWaitForTest();
  qvnui::ArtFrame();
  EXPECT_EQ(qvnui::ArtImage(1), 0u);
}

TEST_F(ArtTest, ImagesStayInsideTheirBudgetAndWithoutWorkersLandUnscaled) {
  qvnui::ArtJobsDisableForTest(true);
  g_keep_pixels = false;
  std::vector<uint32_t> px(1024 * 1024, 0x80402010);
  testing::internal::CaptureStderr();
  // Each 1024 x 1024 image and its 4x texture count 68 MiB: 15 fit in 1 GiB.
  for (uint32_t id = 0; id < 17; ++id) qvnui::ArtImageSet(id, 1024, 1024, px.data(), 1024 * 1024 * 4);
  const std::string log = testing::internal::GetCapturedStderr();
  for (uint32_t id = 0; id < 15; ++id) EXPECT_NE(qvnui::ArtImage(id), 0u) << id;
  EXPECT_EQ(qvnui::ArtImage(15), 0u);
  EXPECT_EQ(qvnui::ArtImage(16), 0u);
  ASSERT_EQ(g_uploads.size(), 15u);
  EXPECT_EQ(g_uploads[0].w, 1024u);  // no worker: shown at its own size
  size_t budget_lines = 0, worker_lines = 0;
  for (size_t p = 0; (p = log.find("budget", p)) != std::string::npos; ++p) ++budget_lines;
  for (size_t p = 0; (p = log.find("no upscale worker", p)) != std::string::npos; ++p) ++worker_lines;
  EXPECT_EQ(budget_lines, 1u);
  EXPECT_EQ(worker_lines, 1u);
  // A new image for an id replaces its share.
  px[0] = 0;
  qvnui::ArtImageSet(3, 1024, 1024, px.data(), 1024 * 1024 * 4);
  EXPECT_EQ(g_uploads.size(), 16u);
  EXPECT_EQ(g_uploads.back().id_in, qvnui::ArtImage(3));
}

class DumpTest : public ArtTest {
 protected:
  void SetUp() override {
    ArtTest::SetUp();
    char tmpl[] = "/tmp/qvn-art-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/dumps";  // made by the first dump
    qvncfg::Set("debug.art_dir", dir_.c_str());
  }
  void TearDown() override {
    qvndebug::SetBudget(uint64_t{4} << 30);
    std::filesystem::remove_all(root_);
    ArtTest::TearDown();
  }
  size_t Files() {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_, ec))
      n += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
    return n;
  }
  // Random texels in the snapshot region of the mirror, then a snapshot.
  void Snapshot(uint32_t seed) {
    uint8_t* m = qvnnative::MirrorMemory().data();
    std::mt19937 rng(seed);
    for (uint32_t i = 0x3C0000; i < 0x3C4000; ++i) m[i] = static_cast<uint8_t>(rng());
    qvnui::ArtSnapshot(0);
  }
  std::string root_, dir_;
};

TEST_F(DumpTest, TwoTexturesPerChangedSnapshotUpToForty) {
  const uint64_t a = Tex0(0x3C00, 1, 2, 1), b = Tex0(0x3C20, 2, 3, 3);
  char list[64];
  std::snprintf(list, sizeof list, "%llx,%llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  qvncfg::Set("debug.art_dump", list);
  uint8_t* m = qvnnative::MirrorMemory().data();
  std::mt19937 rng(9);
  for (uint32_t i = 0x3C0000; i < 0x3C4000; ++i) m[i] = static_cast<uint8_t>(rng());

  // A symlink planted where the first dump goes is not followed.
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  const std::string target = root_ + "/target";
  { std::ofstream(target) << "keep"; }
  char first[256];
  std::snprintf(first, sizeof first, "%s/art_00_%llx_4x2.rgba", dir_.c_str(), static_cast<unsigned long long>(a));
  ASSERT_EQ(symlink(target.c_str(), first), 0);

  qvnui::ArtSnapshot(0);
  std::ifstream t(target);
  std::string kept((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  char second[256];
  std::snprintf(second, sizeof second, "%s/art_01_%llx_8x8.rgba", dir_.c_str(), static_cast<unsigned long long>(b));
  struct stat st;
  ASSERT_EQ(stat(second, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint32_t w, h;
  const std::vector<uint32_t> want = qvnnative::DecodeVramTexture(qvnui::art::FindSet(0x5A000000)->data(), b, 0, &w, &h);
  std::ifstream f(second, std::ios::binary);
  std::vector<uint32_t> got(want.size() + 1);
  f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 4));
  EXPECT_EQ(f.gcount(), static_cast<std::streamsize>(want.size() * 4));
  got.resize(want.size());
  EXPECT_EQ(got, want);

  qvnui::ArtSnapshot(0);  // unchanged: no dumps
  EXPECT_EQ(Files(), 1u);  // the second dump
  for (int i = 0; i < 25; ++i) {
    m[0x3C0000] = static_cast<uint8_t>(i + 1);
    qvnui::ArtSnapshot(0);
  }
  EXPECT_EQ(Files(), 39u);  // 40 dumps tried in all, the planted one refused
}

// The dumps go through the debug-file writer: its folder rules and the process's byte
// budget shared with the other debug files.
TEST_F(DumpTest, GoThroughTheDebugWriter) {
  const uint64_t a = Tex0(0x3C00, 1, 2, 1);  // 4 x 2, 32 bytes
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(a));
  qvncfg::Set("debug.art_dump", hex);
  char name[64];
  std::snprintf(name, sizeof name, "/art_00_%s_4x2.rgba", hex);

  // Absent: made 0700, the file 0600, the folder named once.
  testing::internal::CaptureStderr();
  Snapshot(1);
  Snapshot(2);
  std::string log = testing::internal::GetCapturedStderr();
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + name).c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(Files(), 2u);
  EXPECT_EQ(log, "[ui] raw art dumps to " + dir_ + "\n");

  // Over the budget: no file, one line however many dumps follow.
  qvndebug::SetBudget(qvndebug::Used() + 31);
  testing::internal::CaptureStderr();
  Snapshot(3);
  Snapshot(4);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Files(), 2u);
  EXPECT_EQ(log, "[ui] debug files: the budget of " + std::to_string(qvndebug::Used() + 31) +
                     " bytes is used up; no more files (" + dir_ + ")\n");
  qvndebug::SetBudget(uint64_t{4} << 30);

  // A folder planted as a symlink: refused with one line, its target untouched.
  const std::string target = root_ + "/elsewhere", link = root_ + "/link";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  qvncfg::Set("debug.art_dir", link.c_str());
  testing::internal::CaptureStderr();
  Snapshot(5);
  Snapshot(6);
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_EQ(log, "[ui] raw art dumps to " + link + "\n[ui] debug folder " + link + " refused: it is a symbolic link\n");

  // No setting: the default folder (the dump made there is removed again).
  qvncfg::Set("debug.art_dir", "");
  testing::internal::CaptureStderr();
  Snapshot(7);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[ui] raw art dumps to /tmp/qvn_art\n", 0), 0u) << log;
  std::snprintf(name, sizeof name, "/tmp/qvn_art/art_05_%s_4x2.rgba", hex);
  std::remove(name);
}

TEST_F(ArtTest, FrameReportsSlowDecodingWhileProfiling) {
  qvnprof::ResetForTest();
  qvnprof::g_on = true;
  qvnui::art::g_decodes = 3;
  qvnui::art::g_decode_ns = 6500000;
  testing::internal::CaptureStderr();
  qvnui::ArtFrame();
  qvnui::art::g_decode_ns = 4000000;
  qvnui::ArtFrame();
  const std::string log = testing::internal::GetCapturedStderr();
  qvnprof::ResetForTest();
  EXPECT_EQ(log, "[ui] [prof] frame 0: 3 art decodes, 6.5 ms\n");
  EXPECT_EQ(qvnui::art::g_frame, 2u);
  EXPECT_EQ(qvnui::art::g_decodes, 0u);
}

}  // namespace
