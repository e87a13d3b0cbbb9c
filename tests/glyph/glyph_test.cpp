// The sprite catalogue in process: GIF packets built as the game builds them go to the
// software GS and then to the catalogue, which must pick out exactly the small textured
// sprites, cut them from the GS memory and write each one once.
#include "ui/glyph.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/decode.h"
#include "peer/gif.h"
#include "platform/gs/gs_interface.h"

using qvnpeer::GifPacket;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTex0_2 = 0x07;
constexpr uint64_t kSprite = 0x116;  // sprite, textured, UV coordinates
constexpr uint32_t kTbp = 0x2000;    // textures at 2 MiB
constexpr uint32_t kTbp2 = 0x2800;
constexpr uint32_t kCbp = 0x3000;

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp = 0) {
  return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
         uint64_t(1) << 34 | uint64_t(cbp) << 37;
}

// CT32 texel of the test pattern: its coordinates, alpha 0x80.
uint32_t Texel(uint32_t x, uint32_t y) { return x | y << 8 | ((x * 7 + y) & 0xFF) << 16 | 0x80u << 24; }

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return b;
}

struct Rect {
  int u0, v0, u1, v1;  // texels
  int x0, y0, x1, y1;  // 1/16 pixels
};

// A sprite through A+D writes (vertices in register layout).
void SpriteAd(GifPacket& g, uint64_t tex0, const Rect& r, uint64_t prim = kSprite) {
  const bool ctx2 = (prim >> 9) & 1;
  g.Regs({{qvnpeer::PRIM, prim},
          {ctx2 ? kTex0_2 : qvnpeer::TEX0_1, tex0},
          {qvnpeer::UV, GifPacket::Uv(r.u0 * 16, r.v0 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(r.x0, r.y0)},
          {qvnpeer::UV, GifPacket::Uv(r.u1 * 16, r.v1 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(r.x1, r.y1)}});
}

// The same sprite in PACKED form (UV and XYZ2 descriptors); with pre the tag sets PRIM.
void SpritePacked(GifPacket& g, const Rect& r, bool pre) {
  if (pre) {
    g.Tag(1, false, true, kSprite, 0, 4, 0x5353);
  } else {
    g.Tag(1, false, false, 0, 0, 5, 0x53530);
    g.q.push_back(kSprite | 0xFFFFF800ull);  // PRIM: only 11 bits count
    g.q.push_back(0);
  }
  auto uv = [&](int u, int v) {
    g.q.push_back(uint64_t(u * 16) | uint64_t(v * 16) << 32);
    g.q.push_back(0);
  };
  auto xyz = [&](int x, int y) {
    g.q.push_back(uint64_t(x) | uint64_t(y) << 32);
    g.q.push_back(0);
  };
  uv(r.u0, r.v0);
  xyz(r.x0, r.y0);
  uv(r.u1, r.v1);
  xyz(r.x1, r.y1);
}

class Glyph : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn_glyph_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/cat";
    qvncfg::ResetForTest();
    qvncfg::Set("debug.glyph_log", "1");
    qvncfg::Set("debug.glyph_dir", dir_);
    qvngs::GSOptions opt;
    ASSERT_TRUE(gs_.init(nullptr, opt));
    qvnglyph::SetGs(&gs_);
    GifPacket g;
    g.Context(0, 8, 0, 512, 448);
    std::vector<uint32_t> tex(64 * 64);
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) tex[y * 64 + x] = Texel(x, y);
    g.Upload(kTbp, 1, 0, 0, 0, 64, 64, tex.data(), tex.size() * 4);
    g.Upload(kTbp2, 1, 0, 0, 0, 64, 64, tex.data(), tex.size() * 4);
    Gs(g);  // the set-up goes to the GS alone
  }
  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStderr();
    qvnglyph::SetGs(nullptr);
    qvncfg::ResetForTest();
    qvnglyph::Init();  // off again
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Start() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
    qvnglyph::Init();
  }
  // Ends the capture; the catalogue's lines.
  std::vector<std::string> Lines() {
    std::string all = capturing_ ? ::testing::internal::GetCapturedStderr() : "";
    capturing_ = false;
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("[glyphs] ", 0) == 0) out.push_back(l.substr(9));
    return out;
  }
  static std::vector<std::string> Sprites(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind("sprite ", 0) == 0) out.push_back(l);
    return out;
  }
  std::set<std::string> Files(const char* prefix) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      std::string n = e.path().filename();
      if (n.rfind(prefix, 0) == 0) out.insert(n);
    }
    return out;
  }
  void Gs(GifPacket& g, uint32_t path = 3) {
    last_ = g.Take();
    gs_.gif_transfer(path, last_.data(), last_.size() * 8);
  }
  // To the GS, then to the catalogue in pieces cut at the given qword counts.
  void Send(GifPacket& g, uint32_t path = 3, std::vector<size_t> cuts = {}) {
    Gs(g, path);
    const auto* b = reinterpret_cast<const unsigned char*>(last_.data());
    const size_t qwords = last_.size() / 2;
    size_t at = 0;
    cuts.push_back(qwords);
    for (size_t c : cuts) {
      c = std::min(c, qwords);
      if (c < at) continue;
      qvnglyph::Feed(path, b + at * 16, static_cast<uint32_t>((c - at) * 16));
      at = c;
    }
  }
  // RGBA of a written PNG.
  std::vector<uint32_t> Png(const std::string& name, int* w, int* h) const {
    int n = 0;
    unsigned char* px = stbi_load((dir_ + "/" + name).c_str(), w, h, &n, 4);
    std::vector<uint32_t> out;
    if (!px) return out;
    out.resize(size_t(*w) * *h);
    std::memcpy(out.data(), px, out.size() * 4);
    stbi_image_free(px);
    return out;
  }

  qvngs::GSInterface gs_;
  std::string root_, dir_;
  std::vector<uint64_t> last_;
  bool capturing_ = false;
};

TEST_F(Glyph, SizesOnTextureAndScreen) {
  struct Case {
    const char* what;
    Rect r;
    bool kept;
  } cases[] = {
      {"5 x 8 texels", {0, 0, 5, 8, 0, 0, 80, 128}, false},
      {"8 x 5 texels", {0, 1, 8, 6, 0, 0, 80, 128}, false},
      {"6 x 6 texels", {1, 0, 7, 6, 0, 0, 96, 96}, true},
      {"64 x 64 texels", {0, 0, 64, 64, 0, 0, 1024, 1024}, true},
      {"65 texels wide", {2, 0, 67, 10, 0, 0, 1024, 160}, false},
      {"97 pixels wide on screen", {3, 0, 13, 10, 16, 0, 16 + 1552, 160}, false},
      {"97 pixels high on screen", {4, 0, 14, 10, 0, 1600, 160, 1600 - 1552}, false},
      {"96 pixels wide on screen", {5, 0, 15, 10, 16 + 1536, 0, 16, 160}, true},
  };
  Start();
  const uint64_t tex0 = Tex0(kTbp, 1, 0, 6, 6);
  for (const Case& c : cases) {
    GifPacket g;
    SpriteAd(g, tex0, c.r);
    Send(g);
  }
  std::vector<std::string> s = Sprites(Lines());
  std::vector<std::string> want;
  int n = 0;
  for (const Case& c : cases) {
    if (!c.kept) continue;
    char name[64];
    std::snprintf(name, sizeof name, "sprite %d 2000_00_0000_%d_%d_%d_%d ", n++, std::min(c.r.u0, c.r.u1),
                  std::min(c.r.v0, c.r.v1), std::abs(c.r.u1 - c.r.u0), std::abs(c.r.v1 - c.r.v0));
    want.push_back(name);
  }
  ASSERT_EQ(s.size(), want.size());
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].rfind(want[i], 0), 0u) << s[i] << " / " << want[i];
  EXPECT_EQ(s.back(), "sprite 2 2000_00_0000_5_0_10_10 tex0 " + Hex(tex0) + " screen 96x10 at (1,0)");
  EXPECT_EQ(Files("spr_").size(), 3u);
}

TEST_F(Glyph, EachSpriteOnceAndEachTextureOneSheet) {
  Start();
  const uint64_t tex0 = Tex0(kTbp, 1, 0, 6, 6);
  const Rect a{8, 8, 24, 24, 160, 160, 416, 416}, b{40, 0, 56, 12, 0, 0, 256, 192};
  for (int i = 0; i < 1000; ++i) {
    GifPacket g;
    SpriteAd(g, tex0, a);
    // The packet cut inside its tag: the path's state carries over.
    Send(g, 3, {3, 5});
  }
  GifPacket g;
  SpriteAd(g, tex0, b);
  Send(g);
  // PACKED: the first sprite again is the same sprite; a new one is read with its UV
  // repacked and x, y from bits 0-15 and 32-47; with PRE the tag's PRIM makes an
  // untextured PRIM a textured sprite again.
  const Rect c{16, 32, 24, 40, 32, 48, 160, 176}, d{32, 32, 40, 46, 0, 0, 128, 224};
  SpritePacked(g, a, false);
  SpritePacked(g, c, false);
  g.Regs({{qvnpeer::PRIM, 6}});
  SpritePacked(g, d, true);
  Send(g);
  std::vector<std::string> lines = Lines();
  std::vector<std::string> s = Sprites(lines);
  ASSERT_EQ(s.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(s[0], "sprite 0 2000_00_0000_8_8_16_16 tex0 " + Hex(tex0) + " screen 16x16 at (10,10)");
  EXPECT_EQ(s[1].rfind("sprite 1 2000_00_0000_40_0_16_12 ", 0), 0u) << s[1];
  EXPECT_EQ(s[2], "sprite 2 2000_00_0000_16_32_8_8 tex0 " + Hex(tex0) + " screen 8x8 at (2,3)");
  EXPECT_EQ(s[3].rfind("sprite 3 2000_00_0000_32_32_8_14 ", 0), 0u) << s[3];
  EXPECT_EQ(Files("spr_").size(), 4u);
  EXPECT_TRUE(Files("spr_").count("spr_0000_2000_00_0000_8_8_16_16.png"));
  EXPECT_TRUE(Files("spr_").count("spr_0001_2000_00_0000_40_0_16_12.png"));
  EXPECT_EQ(Files("sheet_"), std::set<std::string>{"sheet_2000_0000_0000.png"});
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + "/sheet_2000_0000_0000.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  int w = 0, h = 0;
  std::vector<uint32_t> sheet = Png("sheet_2000_0000_0000.png", &w, &h);
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(sheet[y * 64 + x], (Texel(x, y) & 0xFFFFFF) | 0xFF000000u);
  std::vector<uint32_t> spr = Png("spr_0001_2000_00_0000_40_0_16_12.png", &w, &h);
  ASSERT_EQ(w, 16);
  ASSERT_EQ(h, 12);
  EXPECT_EQ(spr[0], (Texel(40, 0) & 0xFFFFFF) | 0xFF000000u);
  EXPECT_EQ(spr[11 * 16 + 15], (Texel(55, 11) & 0xFFFFFF) | 0xFF000000u);
}

TEST_F(Glyph, UntexturedAndStqSpritesAreIgnoredAndPrimRestartsThePair) {
  Start();
  const uint64_t tex0 = Tex0(kTbp, 1, 0, 6, 6);
  const Rect r{0, 0, 8, 8, 0, 0, 128, 128};
  GifPacket g;
  SpriteAd(g, tex0, r, 0x106);          // untextured
  SpriteAd(g, tex0, r, 0x016);          // STQ coordinates
  SpriteAd(g, tex0, r, 0x114);          // a triangle strip
  g.Regs({{qvnpeer::PRIM, kSprite}, {qvnpeer::UV, GifPacket::Uv(0, 0)}, {qvnpeer::XYZ2, 0}});
  // PRIM again: the lone vertex above is dropped, the next two make the sprite.
  g.Regs({{qvnpeer::PRIM, kSprite},
          {qvnpeer::UV, GifPacket::Uv(16 * 16, 16 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(26 * 16, 24 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(160, 128)}});
  Send(g);
  std::vector<std::string> s = Sprites(Lines());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].rfind("sprite 0 2000_00_0000_16_16_10_8 ", 0), 0u) << s[0];
}

TEST_F(Glyph, ReglistPaddingAndTheContextBit) {
  Start();
  const uint64_t tex1 = Tex0(kTbp, 1, 0, 6, 6), tex2 = Tex0(kTbp2, 1, 0, 6, 6);
  const uint64_t junk = Tex0(0x1234, 1, 0, 6, 6);
  // REGLIST NLOOP 1, NREG 3: TEX0_1, UV, TEX0_2 and a padding half holding a TEX0 value.
  GifPacket g;
  g.Tag(1, false, false, 0, 1, 3, 0x736);
  g.q.insert(g.q.end(), {tex1, GifPacket::Uv(0, 0), tex2, junk});
  // The next qword is a tag: a REGLIST sprite (PRIM, XYZ2, UV, XYZ2; PRIM picks context 1).
  g.Tag(1, false, false, 0, 1, 4, 0x5350);
  g.q.insert(g.q.end(), {kSprite, GifPacket::Xyz(0, 0), GifPacket::Uv(8 * 16, 8 * 16), GifPacket::Xyz(128, 128)});
  // Context 2: TEX0_2.
  g.Tag(1, false, false, 0, 1, 5, 0x53530);
  g.q.insert(g.q.end(), {kSprite | 0x200, GifPacket::Uv(0, 0), GifPacket::Xyz(0, 0), GifPacket::Uv(8 * 16, 8 * 16),
                         GifPacket::Xyz(128, 128), 0xFFFFFFFFFFFFFFFFull});
  Send(g);
  std::vector<std::string> s = Sprites(Lines());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "sprite 0 2000_00_0000_0_0_8_8 tex0 " + Hex(tex1) + " screen 8x8 at (0,0)");
  EXPECT_EQ(s[1], "sprite 1 2800_00_0000_0_0_8_8 tex0 " + Hex(tex2) + " screen 8x8 at (0,0)");
}

TEST_F(Glyph, PalettedTextureAlphaAndWrap) {
  // T8 16 x 16 whose index is x + 16 y, a CT32 palette with alpha 0x80 on even entries,
  // 0x40 on odd ones.
  GifPacket up;
  std::vector<uint8_t> idx(16 * 16);
  for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i);
  up.Upload(0x2400, 1, 0x13, 0, 0, 16, 16, idx.data(), idx.size());
  std::vector<uint32_t> pal(256);
  for (uint32_t k = 0; k < 256; ++k) pal[k] = k | (255 - k) << 8 | 0x11u << 16 | (k & 1 ? 0x40u : 0x80u) << 24;
  up.Upload(kCbp, 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
  Gs(up);
  Start();
  const uint64_t t8 = Tex0(0x2400, 1, 0x13, 4, 4, kCbp);
  GifPacket g;
  SpriteAd(g, t8, {0, 0, 16, 16, 0, 0, 256, 256});
  // Left 60, width 8 on the 64-wide texture: columns 60-63 then 0-3.
  SpriteAd(g, Tex0(kTbp, 1, 0, 6, 6), {60, 2, 68, 10, 0, 0, 128, 128});
  Send(g);
  ASSERT_EQ(Sprites(Lines()).size(), 2u);

  gs_.flush();
  uint32_t tw = 0, th = 0;
  std::vector<uint32_t> dec = qvnnative::DecodeVramTexture(
      static_cast<const uint8_t*>(gs_.map_vram_read(0, 0x400000)), t8, 0, &tw, &th);
  ASSERT_EQ(tw, 16u);
  int w = 0, h = 0;
  std::vector<uint32_t> spr = Png("spr_0000_2400_13_3000_0_0_16_16.png", &w, &h);
  ASSERT_EQ(w, 16);
  ASSERT_EQ(h, 16);
  std::set<uint32_t> alphas;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t a = dec[i] >> 24;
    ASSERT_EQ(spr[i], (dec[i] & 0xFFFFFF) | (a == 0x80 ? 255u : 0x80u) << 24) << i;
    alphas.insert(spr[i] >> 24);
    // Even indices keep their parity through the CLUT's swizzle: opaque.
    EXPECT_EQ(spr[i] >> 24, (dec[i] & 1) ? 0x80u : 255u) << i;
  }
  EXPECT_EQ(alphas, (std::set<uint32_t>{0x80, 255}));
  std::vector<uint32_t> sheet = Png("sheet_2400_3000_0000.png", &w, &h);
  EXPECT_EQ(sheet, spr);

  std::vector<uint32_t> wrap = Png("spr_0001_2000_00_0000_60_2_8_8.png", &w, &h);
  ASSERT_EQ(w, 8);
  ASSERT_EQ(h, 8);
  for (uint32_t j = 0; j < 8; ++j)
    for (uint32_t i = 0; i < 8; ++i)
      EXPECT_EQ(wrap[j * 8 + i], (Texel((60 + i) % 64, 2 + j) & 0xFFFFFF) | 0xFF000000u) << i << "," << j;
}

TEST_F(Glyph, FolderRulesAndDefaults) {
  // A symlinked folder is refused; sprites are still numbered and logged.
  const std::string target = root_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), dir_.c_str()), 0);
  Start();
  GifPacket g;
  SpriteAd(g, Tex0(kTbp, 1, 0, 6, 6), {0, 0, 8, 8, 0, 0, 128, 128});
  Send(g);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "logging small uploads to " + dir_);
  EXPECT_NE(lines[1].find("symbolic link"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("sprite 0 ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(target));

  // Without a GS: numbered, neither written nor logged.
  ASSERT_EQ(unlink(dir_.c_str()), 0);
  qvnglyph::SetGs(nullptr);
  Start();
  SpriteAd(g, Tex0(kTbp, 1, 0, 6, 6), {0, 0, 8, 8, 0, 0, 128, 128});
  Send(g);
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_));

  // Off: nothing at all.
  qvncfg::Set("debug.glyph_log", "0");
  qvnglyph::SetGs(&gs_);
  Start();
  SpriteAd(g, Tex0(kTbp, 1, 0, 6, 6), {0, 0, 8, 8, 0, 0, 128, 128});
  Send(g);
  EXPECT_TRUE(Lines().empty());

  // An empty folder setting means /tmp/qvn_glyphs.
  const bool existed = fs::exists("/tmp/qvn_glyphs");
  qvncfg::Set("debug.glyph_log", "1");
  qvncfg::Set("debug.glyph_dir", "");
  Start();
  lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "logging small uploads to /tmp/qvn_glyphs");
  if (!existed) rmdir("/tmp/qvn_glyphs");
}

}  // namespace

namespace {

TEST_F(Glyph, CapsSayFullOnceAndParsingGoesOn) {
  Start();
  // 1,030 textures (8 x 8, one sprite each): 1,024 sheets.
  GifPacket g;
  for (uint32_t i = 0; i < 1030; ++i) SpriteAd(g, Tex0(i, 1, 0, 3, 3), {0, 0, 6, 6, 0, 0, 96, 96});
  Send(g);
  // Then new sprites of one texture up to past 4,096 in all.
  const uint64_t tex0 = Tex0(kTbp, 1, 0, 6, 6);
  for (uint32_t i = 1030; i < qvnglyph::kMaxSprites + 5; ++i)
    SpriteAd(g, tex0, {int(i % 100), int(i / 100), int(i % 100) + 6, int(i / 100) + 6, 0, 0, 96, 96});
  // A sprite drawn before still parses after the catalogue is full (nothing new).
  SpriteAd(g, tex0, {60, 10, 66, 16, 0, 0, 96, 96});
  Send(g);
  std::vector<std::string> lines = Lines();
  std::vector<std::string> s = Sprites(lines);
  EXPECT_EQ(s.size(), size_t{qvnglyph::kMaxSprites});
  EXPECT_EQ(s.back().rfind("sprite 4095 ", 0), 0u) << s.back();
  int full = 0;
  for (const std::string& l : lines) full += l.rfind("catalogue full", 0) == 0;
  EXPECT_EQ(full, 2) << ::testing::PrintToString(std::vector<std::string>(lines.begin(), lines.begin() + 3));
  EXPECT_EQ(Files("sheet_").size(), size_t{qvnglyph::kMaxSheets});
  EXPECT_EQ(Files("spr_").size(), size_t{qvnglyph::kMaxSprites});
}

}  // namespace
