// Debug shots of the real process, headless on lavapipe, fed by the game-side peer: the
// folder and its files, the GS picture against the GS memory, the CPU composite against
// the live composite, the logged buckets against the files, the texture dump, the motion
// vectors of moving quads and the effects replay at 1x.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "gsmem/gs_memory.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"
#include "png_read.h"

namespace {

namespace fs = std::filesystem;
using qvnpeer::GifPacket;
using qvnpeer::NVert;

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

using qvntest::Png;
using qvntest::LoadPng;

// A quad announced as the game's native batch (colour nr, ng, nb) of object key and game
// frame, then drawn by the GS in (r, g, b), both at depth 1000.
bool Quad(qvnpeer::Peer& p, float x0, float y0, float x1, float y1, uint32_t r, uint32_t g, uint32_t b, uint32_t nr,
          uint32_t ng, uint32_t nb, uint32_t key, uint32_t frame) {
  std::vector<NVert> v = {{x0, y0, 1000}, {x1, y0, 1000}, {x0, y1, 1000}, {x1, y1, 1000}};
  for (NVert& a : v) {
    a.r = float(nr);
    a.g = float(ng);
    a.b = float(nb);
  }
  GpuNativeBatch head = qvnpeer::IdentityBatch(qvnpeer::kTriStrip);
  head.key_lo = key;
  head.frame = frame;
  if (!qvnpeer::SendStrip(p, head, v)) return false;
  // The announced draw: one PACKED tag with PRIM (RGBAQ, XYZ2 per vertex) on path 1, as the
  // game sends it.
  GifPacket pkt;
  pkt.Tag(static_cast<uint32_t>(v.size()), true, true, qvnpeer::kTriStrip, 0, 2, 0x51);
  for (const NVert& a : v) {
    pkt.q.push_back(r | uint64_t{g} << 32);
    pkt.q.push_back(b | uint64_t{128} << 32);
    pkt.q.push_back(uint64_t(uint32_t(a.x * 16) & 0xFFFF) | uint64_t(uint32_t(a.y * 16) & 0xFFFF) << 32);
    pkt.q.push_back(static_cast<uint64_t>(a.z));
  }
  return p.Gif(1, pkt.q);
}

enum class Kind { kNoBatches, kQuads, kQuadsAndEffect };

// Frame n: blue at depth 0, a red and a green quad over it, redrawn 10 and 30 brighter;
// the red one moves 2 pixels right a frame, the green one 2 up, until both stop as
// 128 x 224 at (64, 96) and (320, 96) in frame 5. With the effect, the frame's left half is read back
// as a texture and drawn over itself at half brightness where the depth is 0 (the quads
// keep theirs).
bool Scene(qvnpeer::Peer& p, Kind kind, uint32_t n) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});  // depth test always
  g.Rect(0, 0, 512, 448, GifPacket::Rgba(0, 0, 200));
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});  // GEQUAL
  if (!p.Gif(2, g.q)) return false;
  if (kind == Kind::kNoBatches) return true;
  const float dx = 2.0f * float(std::min(n, 5u)) - 10.0f;
  if (!Quad(p, 64 + dx, 96, 192 + dx, 320, 200, 0, 0, 210, 0, 0, 1, n) ||
      !Quad(p, 320, 96 - dx, 448, 320 - dx, 0, 200, 0, 0, 230, 0, 2, n))
    return false;
  if (kind != Kind::kQuadsAndEffect) return true;
  GifPacket e;
  e.Regs({{qvnpeer::TEX0_1, 0x264020000ull}, {qvnpeer::PRIM, 0x156}, {qvnpeer::RGBAQ, GifPacket::Rgba(0x40, 0x40, 0x40)},
          {qvnpeer::UV, GifPacket::Uv(8, 8)}, {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(4104, 7176)}, {qvnpeer::XYZ2, GifPacket::Xyz(4096, 7168)}});
  return p.Gif(2, e.q);
}

constexpr uint64_t kTex0 = 0x3000 | 1ull << 14 | 3ull << 26 | 3ull << 30 | 1ull << 34;  // 8 x 8 CT32

struct ShotRun {
  std::string root;  // a fresh temporary folder, removed with the run
  std::string dir;   // the shot folder in it
  std::string log;
  std::vector<uint8_t> vram;
  std::vector<uint32_t> tex;  // the uploaded texture
  std::map<std::string, Png> files;  // "native_000005_" left out of the names
  std::map<std::string, std::vector<uint8_t>> raw;  // the same, for files other than PNGs
  uint32_t dir_mode = 0;
  ~ShotRun() {
    if (!root.empty()) fs::remove_all(root);
  }
};

// Six vblanks of the scene with a shot at 5; extra settings go under [debug]/[renderer]/
// [display]; prepare (may be null) runs on the fresh folder first.
void Shoot(const std::string& debug, const std::string& renderer, Kind kind, ShotRun* out,
           const std::string& display = "", void (*prepare)(const ShotRun&) = nullptr) {
  char tmpl[] = "/tmp/qvn_shot_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  out->root = tmpl;
  out->dir = out->root + "/shots";
  if (prepare) prepare(*out);
  qvnpeer::Peer p;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\nnative_shot = 5\nnative_dir = " + out->dir + "\n" + debug +
               "[renderer]\nnative = 1\nshadows = 0\n" + renderer + "[display]\n" + display;
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, 8ull << 9));
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::SendCamera(p, ident));
  out->tex.resize(64);
  for (uint32_t i = 0; i < 64; ++i) out->tex[i] = 0x40000000u | i * 0x030507u;
  GifPacket up;
  up.Upload(0x3000, 1, 0, 0, 0, 8, 8, out->tex.data(), out->tex.size() * 4);
  ASSERT_TRUE(p.Gif(2, up.q));
  for (uint32_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(Scene(p, kind, n));
    ASSERT_TRUE(p.Vsync(n));
  }
  ASSERT_TRUE(p.VramRead(&out->vram)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  out->log = p.Log();
  struct stat st;
  if (stat(out->dir.c_str(), &st) == 0) out->dir_mode = st.st_mode & 07777;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out->dir, ec)) {
    std::string name = e.path().filename();
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;  // planted by prepare
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    const std::string prefix = "native_000005_";
    if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
      out->files[name] = LoadPng(e.path());
    } else {
      std::ifstream f(e.path(), std::ios::binary);
      out->raw[name].assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
}

// The RGB bytes of the pixel at (x, y) of a picture.
uint32_t At(const Png& p, int x, int y) {
  const uint8_t* c = &p.rgb[(size_t(y) * p.w + x) * 3];
  return c[0] | c[1] << 8 | c[2] << 16;
}

// Every file of the shot, "native_000005_" left out.
std::vector<std::string> Names(const ShotRun& r) {
  std::vector<std::string> n;
  for (const auto& [k, v] : r.files) n.push_back(k);
  for (const auto& [k, v] : r.raw) n.push_back(k);
  std::sort(n.begin(), n.end());
  return n;
}

TEST(NativeShotE2E, ScaleTwoWritesEveryPictureAndTheyAgree) {
  ShotRun r;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(kTex0));
  Shoot(std::string("dump_tex = ") + hex + "\nnative_mv_dump = 1\n", "native_scale = 2\n", Kind::kQuads, &r);
  ASSERT_FALSE(HasFatalFailure()) << r.log;
  const std::string tex_name = std::string("tex_000005_") + hex + ".png";
  EXPECT_EQ(Names(r), (std::vector<std::string>{"comp_1x.png", "comp_2x.png", "diff_1x.png", "gs_1x.png",
                                                "live_2x.png", "live_down_1x.png", "mv.f32", "mv.png",
                                                "native_only_1x.png", "native_only_2x.png", "owner_1x.png",
                                                "rawmv.f32", "rawmv.png", tex_name}))
      << r.log;
  for (const char* f : {"gs_1x.png", "owner_1x.png", "native_only_1x.png", "comp_1x.png", "diff_1x.png",
                        "live_down_1x.png"}) {
    EXPECT_EQ(r.files[f].w, 512) << f;
    EXPECT_EQ(r.files[f].h, 448) << f;
  }
  for (const char* f : {"comp_2x.png", "native_only_2x.png", "live_2x.png", "mv.png", "rawmv.png"}) {
    EXPECT_EQ(r.files[f].w, 1024) << f;
    EXPECT_EQ(r.files[f].h, 896) << f;
  }
  EXPECT_TRUE(Has(r.log, "[native] vsync 5: 2 batches to the displayed FBP 0x0, 512x448, FBW 8 PSM 0x0, ZBP 0x100 "
                         "ZPSM 0x31, XYOFFSET (0.0, 0.0)\n"))
      << r.log;
  EXPECT_TRUE(Has(r.log, "[native]   images: " + r.dir + "/native_000005_*.png\n")) << r.log;
  EXPECT_EQ(r.dir_mode, 0700u);

  // gs_1x is the frame buffer as the GS memory holds it.
  const Png& gs = r.files["gs_1x.png"];
  ASSERT_EQ(gs.rgb.size(), 512u * 448 * 3);
  ASSERT_EQ(r.vram.size(), 0x400000u);
  size_t bad = 0;
  for (uint32_t y = 0; y < 448; ++y)
    for (uint32_t x = 0; x < 512; ++x) {
      uint32_t nib = 0;
      const uint32_t a = ps2host::gs::Memory::AddressReference(0, 8, x, y, 0, &nib);
      for (int c = 0; c < 3; ++c) bad += gs.rgb[(y * 512 + x) * 3 + c] != r.vram[a + c];
    }
  EXPECT_EQ(bad, 0u);
  // The red quad's colour is the GS's, the blue backdrop's too.
  EXPECT_EQ(gs.rgb[(100 * 512 + 100) * 3 + 0], 200);
  EXPECT_EQ(gs.rgb[(10 * 512 + 10) * 3 + 2], 200);

  // The native scene owns both quads: the CPU composite shows the redraw there, and it is
  // the live composite byte for byte.
  const Png& comp2 = r.files["comp_2x.png"];
  const Png& live2 = r.files["live_2x.png"];
  EXPECT_TRUE(comp2.rgb == live2.rgb);
  EXPECT_EQ(comp2.rgb[(200 * 1024 + 200) * 3 + 0], 210);
  EXPECT_EQ(comp2.rgb[(200 * 1024 + 800) * 3 + 1], 230);
  EXPECT_EQ(comp2.rgb[(20 * 1024 + 20) * 3 + 2], 200);
  EXPECT_EQ(r.files["owner_1x.png"].rgb[(100 * 512 + 100) * 3], 255) << r.log;
  EXPECT_EQ(r.files["owner_1x.png"].rgb[(10 * 512 + 10) * 3 + 2], 200 >> 2);

  // The whole-frame buckets in the log are those of comp_1x against gs_1x.
  const Png& comp1 = r.files["comp_1x.png"];
  ASSERT_EQ(comp1.rgb.size(), gs.rgb.size());
  unsigned long long b[4] = {};
  for (size_t i = 0; i < 512u * 448; ++i) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(comp1.rgb[i * 3 + c]) - int(gs.rgb[i * 3 + c])));
    ++b[d == 0 ? 0 : d <= 2 ? 1 : d <= 8 ? 2 : 3];
  }
  char line[200];
  std::snprintf(line, sizeof line,
                "[native]   1x composite vs the GS, whole frame (229376 px): exact %llu, <=2 %llu, <=8 %llu, "
                ">8 %llu\n",
                b[0], b[1], b[2], b[3]);
  EXPECT_TRUE(Has(r.log, line)) << line << r.log;
  EXPECT_GT(b[3], 0u);  // the green quad differs by 30

  // Motion: in frame 5 the red quad moved 2 pixels right and the green one 2 up, 4 samples
  // at scale 2. The pictures: hue by direction, brightness 0.25 + 0.75 * 4 / 64 (76); grey
  // 64 where nothing moved.
  std::vector<float> motion[2];
  for (int n = 0; n < 2; ++n) {
    const std::string k = n ? "rawmv" : "mv";
    const std::vector<uint8_t>& f32 = r.raw[k + ".f32"];
    ASSERT_EQ(f32.size(), 8u + 1024u * 896 * 8) << k;
    uint32_t wh[2];
    std::memcpy(wh, f32.data(), 8);
    EXPECT_EQ(wh[0], 1024u);
    EXPECT_EQ(wh[1], 896u);
    motion[n].resize(1024u * 896 * 2);
    std::memcpy(motion[n].data(), f32.data() + 8, motion[n].size() * 4);
    auto mv = [&](int x, int y) {
      const float* m = &motion[n][(size_t(y) * 1024 + x) * 2];
      return std::vector<float>{m[0], m[1]};
    };
    EXPECT_EQ(mv(256, 400), (std::vector<float>{4, 0})) << k << ": red";
    EXPECT_EQ(mv(768, 400), (std::vector<float>{0, -4})) << k << ": green";
    EXPECT_EQ(mv(20, 20), (std::vector<float>{0, 0})) << k << ": backdrop";
    const Png& pic = r.files[k + ".png"];
    EXPECT_EQ(At(pic, 256, 400), 0x4C4C00u) << k << ": (0, 76, 76), towards +x";
    EXPECT_EQ(At(pic, 768, 400), 0x004C26u) << k << ": (38, 76, 0), towards -y";
    EXPECT_EQ(At(pic, 20, 20), 0x404040u) << k;
    size_t moving = 0;
    for (size_t i = 0; i < motion[n].size(); i += 2) moving += motion[n][i] != 0 || motion[n][i + 1] != 0;
    char line[160];
    std::snprintf(line, sizeof line, "[native]   motion vectors 1024x896: %zu non-zero samples, mean 4.00 px, max 4.00 px -> ",
                  moving);
    EXPECT_TRUE(Has(r.log, line + r.dir + "/native_000005_" + k + ".{png,f32}\n")) << line << r.log;
    if (n == 1) {
      EXPECT_EQ(moving, 2u * 256 * 448) << "the raw motion covers both quads";
    }
  }
  // The resolved motion is the raw one where the composite shows the redraw's own colour
  // over an owned pixel, else none: recounted from the other pictures of the shot.
  const Png& own = r.files["owner_1x.png"];
  const Png& nat2 = r.files["native_only_2x.png"];
  size_t wrong = 0, shown = 0;
  for (int y = 0; y < 896; ++y)
    for (int x = 0; x < 1024; ++x) {
      const size_t i = size_t(y) * 1024 + x;
      const bool native = At(own, x / 2, y / 2) == 0xFFFFFFu && At(nat2, x, y) == At(live2, x, y);
      shown += native;
      for (int c = 0; c < 2; ++c) wrong += motion[0][i * 2 + c] != (native ? motion[1][i * 2 + c] : 0.0f);
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(shown, 2u * 250 * 440);

  // The texture dump is the upload, opaque.
  const Png& tex = r.files[tex_name];
  ASSERT_EQ(tex.w, 8);
  ASSERT_EQ(tex.h, 8);
  for (uint32_t i = 0; i < 64; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(tex.rgb[i * 3 + c], (r.tex[i] >> (8 * c)) & 0xFF) << i;
}

TEST(NativeShotE2E, WidescreenAndTheColourRule) {
  // Widescreen: 86 pixels a side, the live picture 1368 wide and its 1x forms.
  ShotRun wide;
  Shoot("", "native_scale = 2\n", Kind::kQuads, &wide, "widescreen = 1\n");
  ASSERT_FALSE(HasFatalFailure()) << wide.log;
  EXPECT_EQ(Names(wide), (std::vector<std::string>{"comp_1x.png", "comp_2x.png", "diff_1x.png", "gs_1x.png",
                                                   "live_2x.png", "live_down_1x.png", "live_wide_1x.png", "mv.png",
                                                   "native_only_1x.png", "native_only_2x.png", "owner_1x.png",
                                                   "rawmv.png"}))
      << wide.log;
  EXPECT_EQ(wide.files["mv.png"].w, 1368);
  EXPECT_EQ(wide.files["rawmv.png"].w, 1368);
  EXPECT_EQ(wide.files["comp_2x.png"].w, 1368);
  EXPECT_EQ(wide.files["comp_1x.png"].w, 684);
  EXPECT_EQ(wide.files["diff_1x.png"].w, 512);
  EXPECT_EQ(wide.files["live_wide_1x.png"].w, 684);
  EXPECT_EQ(wide.files["live_wide_1x.png"].h, 448);
  EXPECT_EQ(wide.files["live_down_1x.png"].w, 512);
  EXPECT_TRUE(wide.files["comp_2x.png"].rgb == wide.files["live_2x.png"].rgb);
  // The red quad (x 64..192) lies 86 pixels right of the picture's left edge.
  EXPECT_EQ(At(wide.files["live_down_1x.png"], 100, 200), 210u);
  EXPECT_EQ(At(wide.files["live_wide_1x.png"], 186, 200), 210u);

  // Without the ownership GS the colour rule decides: red redrawn 10 brighter is taken,
  // green 30 brighter is not; the CPU composite is still the live one.
  ShotRun rule;
  Shoot("native_owner = 0\n", "native_scale = 2\n", Kind::kQuads, &rule);
  ASSERT_FALSE(HasFatalFailure()) << rule.log;
  EXPECT_EQ(rule.files.count("owner_1x.png"), 0u);
  const Png& comp = rule.files["comp_2x.png"];
  EXPECT_TRUE(comp.rgb == rule.files["live_2x.png"].rgb);
  EXPECT_EQ(At(comp, 200, 400), 210u);
  EXPECT_EQ(At(comp, 800, 400), 200u << 8);
  EXPECT_EQ(At(rule.files["diff_1x.png"], 100, 200), 80u * 0x010101);   // 8 x 10
  EXPECT_EQ(At(rule.files["diff_1x.png"], 10, 10), (200u >> 2) << 16);  // uncovered: GS at a quarter
  // The green quad moved but the composite shows the GS there: raw motion, none resolved.
  EXPECT_EQ(At(rule.files["rawmv.png"], 800, 400), 0x004C26u);
  EXPECT_EQ(At(rule.files["mv.png"], 800, 400), 0x404040u);
  EXPECT_EQ(At(rule.files["mv.png"], 200, 400), 0x4C4C00u);
  EXPECT_TRUE(Has(rule.log, "[native]   motion vectors 1024x896: 229376 non-zero samples, mean 4.00 px, max 4.00 px -> " +
                                rule.dir + "/native_000005_rawmv.{png,f32}\n"))
      << rule.log;
}

std::string Slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

TEST(NativeShotE2E, PlantedFolderAndFileAreRefused) {
  // The folder's name is a symbolic link to another folder: refused with one line, nothing
  // written there, the statistics still logged.
  ShotRun link;
  Shoot("", "native_scale = 1\n", Kind::kQuads, &link, "", [](const ShotRun& r) {
    ASSERT_EQ(mkdir((r.root + "/target").c_str(), 0700), 0);
    ASSERT_EQ(symlink((r.root + "/target").c_str(), r.dir.c_str()), 0);
  });
  ASSERT_FALSE(HasFatalFailure()) << link.log;
  EXPECT_TRUE(fs::is_empty(link.root + "/target"));
  EXPECT_TRUE(Has(link.log, "[native] debug folder " + link.dir + " refused: it is a symbolic link\n")) << link.log;
  EXPECT_EQ(link.log.find("refused"), link.log.rfind("refused")) << link.log;
  EXPECT_TRUE(Has(link.log, "[native]   1x composite vs the GS, whole frame (229376 px): exact ")) << link.log;

  // A file of the shot planted as a symbolic link: that file is skipped, its target kept,
  // the others written.
  ShotRun file;
  Shoot("", "native_scale = 1\n", Kind::kQuads, &file, "", [](const ShotRun& r) {
    ASSERT_EQ(mkdir(r.dir.c_str(), 0700), 0);
    FILE* f = std::fopen((r.root + "/victim").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
    ASSERT_EQ(symlink((r.root + "/victim").c_str(), (r.dir + "/native_000005_gs_1x.png").c_str()), 0);
  });
  ASSERT_FALSE(HasFatalFailure()) << file.log;
  EXPECT_EQ(Slurp(file.root + "/victim"), "keep");
  EXPECT_TRUE(Has(file.log, "[native] debug file " + file.dir + "/native_000005_gs_1x.png skipped: it is a symbolic link\n"))
      << file.log;
  EXPECT_EQ(file.files["comp_1x.png"].w, 512);
}

TEST(NativeShotE2E, APostPhaseIsReported) {
  // Deferral off: with the ownership GS the effect over the batches would otherwise go to
  // the overlay record instead of starting a post phase.
  ShotRun post;
  Shoot("fx_defer = 0\n", "native_scale = 1\n", Kind::kQuadsAndEffect, &post);
  ASSERT_FALSE(HasFatalFailure()) << post.log;
  EXPECT_TRUE(Has(post.log, "[native]   post phase: 1 draws, replayed at native scale; started by path 2 prim 0x156 "
                            "TEX0 0x264020000 "))
      << post.log;
  EXPECT_TRUE(Has(post.log, "[native]   ownership: native owns 57344 of 229376 px (before the post phase)\n"))
      << post.log;
  // The replay at 1x on the frame as it was before the effect is what the GS made of it:
  // the left half at half brightness but for the quads, which pass no depth test.
  EXPECT_TRUE(Has(post.log, "[native]   replay at 1x on the pre-effect GS frame vs the GS: exact 229376, <=2 0, "
                            "<=8 0, >8 0\n"))
      << post.log;
  const Png& gs = post.files["gs_1x.png"];
  const Png& replay = post.files["replay_1x.png"];
  ASSERT_EQ(replay.w, 512);
  ASSERT_EQ(replay.h, 448);
  EXPECT_TRUE(replay.rgb == gs.rgb);
  EXPECT_EQ(At(replay, 10, 10), 100u << 16);   // blue 200 halved
  EXPECT_EQ(At(replay, 400, 10), 200u << 16);  // right of the effect
  EXPECT_EQ(At(replay, 100, 200), 200u);       // the GS's red quad
}

TEST(NativeShotE2E, ScaleOneLiveOffAndNoBatches) {
  ShotRun one;
  Shoot("", "native_scale = 1\n", Kind::kQuads, &one);
  ASSERT_FALSE(HasFatalFailure()) << one.log;
  EXPECT_EQ(Names(one), (std::vector<std::string>{"comp_1x.png", "diff_1x.png", "gs_1x.png", "live_1x.png",
                                                  "live_down_1x.png", "mv.png", "native_only_1x.png", "owner_1x.png",
                                                  "rawmv.png"}))
      << one.log;
  EXPECT_EQ(one.files["mv.png"].w, 512);
  EXPECT_EQ(one.files["rawmv.png"].h, 448);
  EXPECT_TRUE(Has(one.log, "[native]   motion vectors 512x448: 57344 non-zero samples, mean 2.00 px, max 2.00 px"))
      << one.log;
  EXPECT_TRUE(one.files["comp_1x.png"].rgb == one.files["live_1x.png"].rgb);

  ShotRun off;
  Shoot("native_live = 0\n", "native_scale = 2\n", Kind::kQuads, &off);
  ASSERT_FALSE(HasFatalFailure()) << off.log;
  EXPECT_EQ(Names(off), (std::vector<std::string>{"comp_1x.png", "comp_2x.png", "diff_1x.png", "gs_1x.png",
                                                  "native_only_1x.png", "native_only_2x.png", "owner_1x.png"}))
      << off.log;
  EXPECT_EQ(off.files.size(), 7u);  // no motion files either

  ShotRun none;
  Shoot("", "native_scale = 2\n", Kind::kNoBatches, &none);
  ASSERT_FALSE(HasFatalFailure()) << none.log;
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(Has(none.log, "[native] vsync 5: no native batches for the displayed FBP 0x0\n")) << none.log;
  EXPECT_FALSE(Has(none.log, "[native]   ")) << none.log;
}

// A run of the process with extra settings under [debug]/[renderer]/[display], drawing
// frame n with draw before vblank n for n = 1..frames; the PNG files of the shot at vblank
// shot (its "native_%06u_" prefix left out) and the log.
struct PlayRun {
  std::string root, log;
  std::map<std::string, Png> files;
  ~PlayRun() {
    if (!root.empty()) fs::remove_all(root);
  }
};
void Play(const std::string& debug, const std::string& renderer, const std::string& display, uint32_t frames,
          uint32_t shot, bool (*draw)(qvnpeer::Peer&, uint32_t frame, uint32_t width), uint32_t width, PlayRun* out,
          const std::string& earlier_shots = "") {
  char tmpl[] = "/tmp/qvn_shot_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  out->root = tmpl;
  const std::string dir = out->root + "/shots";
  qvnpeer::Peer p;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\nnative_shot = " + earlier_shots + std::to_string(shot) + "\nnative_dir = " + dir +
               "\n" + debug +
               "[renderer]\nnative = 1\nshadows = 0\n" + renderer + "[display]\n" + display;
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, uint64_t{width / 64} << 9));
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::SendCamera(p, ident));
  for (uint32_t n = 1; n <= frames; ++n) {
    ASSERT_TRUE(draw(p, n, width)) << p.Log();
    ASSERT_TRUE(p.Vsync(n));
  }
  EXPECT_EQ(p.Stop(240000), 0) << p.Log();  // a shot at scale 8 writes pictures of 20 megapixels
  out->log = p.Log();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "native_%06u_", shot);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.compare(0, std::strlen(prefix), prefix) != 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".png") != 0)
      continue;
    out->files[name.substr(std::strlen(prefix))] = LoadPng(e.path());
  }
}

// The frame `width` x 448 cleared blue, and one full-screen quad: drawn green by the GS,
// red (210) by the native batch, which the ownership GS gives the whole frame.
bool FullQuad(qvnpeer::Peer& p, uint32_t n, uint32_t width) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, width / 64, 0, 256, 1, width, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});  // depth test always
  g.Rect(0, 0, width, 448, GifPacket::Rgba(0, 0, 200));
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});  // GEQUAL
  if (!p.Gif(2, g.q)) return false;
  return Quad(p, 0, 0, float(width), 448, 0, 200, 0, 210, 0, 0, 1, n);
}

// At every internal scale, with and without widescreen, on 512- and 640-wide frames, an
// owned full-screen native quad is the live picture (box-downsampled to 1x): however many
// 8 x 8 tiles the composite lists (76,608 at scale 4 with widescreen, 306,432 at scale 8),
// its dispatch stays within the device's limits. Three vblanks, the shot at the third; a
// test per scale and frame width.
class NativeScaleE2E : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(NativeScaleE2E, AnOwnedFullScreenQuadIsTheLivePicture) {
  const auto [scale, width] = GetParam();
  {
    for (bool wide : {false, true}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", " + std::to_string(width) + " wide, widescreen " +
                   std::to_string(wide));
      PlayRun r;
      Play("", "native_scale = " + std::to_string(scale) + "\n", wide ? "widescreen = 1\n" : "", 3, 3, FullQuad, width,
           &r);
      ASSERT_FALSE(HasFatalFailure()) << r.log;
      EXPECT_FALSE(Has(r.log, "exceeds")) << r.log;
      const Png& down = r.files["live_down_1x.png"];
      ASSERT_EQ(down.w, int(width)) << r.log;
      ASSERT_EQ(down.h, 448);
      // Inside the frame's edge pixels (the redraw at scale leaves the quad's outermost
      // sample rows and columns to the GS, half the samples of an edge pixel).
      const int xs[] = {1, int(width) / 2, int(width) - 2}, ys[] = {1, 224, 440};
      for (int y : ys)
        for (int x : xs) EXPECT_EQ(At(down, x, y), 210u) << x << "," << y;
      const uint32_t margin = wide && width == 512 ? 86 : 0;
      const Png& live = r.files["live_" + std::to_string(scale) + "x.png"];
      EXPECT_EQ(live.w, int((width + 2 * margin) * scale));
      if (margin) {
        // The side margins show the native quad's colour only where it reaches: black.
        EXPECT_EQ(At(live, 0, 10), 0u);
        EXPECT_EQ(At(live, live.w - 1, 10), 0u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, NativeScaleE2E, ::testing::Combine(::testing::Range(1u, 9u), ::testing::Values(512u, 640u)));

// Quads moving 2 pixels right every frame; from frame 26 on also an effect that cannot be
// replayed (the frame read back over itself, then an upload into the frame).
bool MovingThenHeld(qvnpeer::Peer& p, uint32_t n, uint32_t width) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, width / 64, 0, 256, 1, width, 448);
  g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});
  g.Rect(0, 0, width, 448, GifPacket::Rgba(0, 0, 200));
  if (!p.Gif(2, g.q)) return false;
  const float x = 40.0f + 2.0f * float(n);
  if (!Quad(p, x, 96, x + 128, 320, 200, 0, 0, 210, 0, 0, 1, n)) return false;
  if (n <= 25) return true;
  GifPacket e;
  e.Regs({{qvnpeer::TEX0_1, 0x264020000ull}, {qvnpeer::PRIM, 0x156}, {qvnpeer::RGBAQ, GifPacket::Rgba(0x80, 0x80, 0x80)},
          {qvnpeer::UV, GifPacket::Uv(8, 8)}, {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(8200, 7176)}, {qvnpeer::XYZ2, GifPacket::Xyz(8192, 7168)}});
  std::vector<uint32_t> px(64, 0x80FFFFFFu);
  e.Upload(0, 8, 0, 0, 0, 8, 8, px.data(), px.size() * 4);
  return p.Gif(2, e.q);
}

// The last good composite (vblank 25, made whatever the device's pace: a shot is planned
// there too) held through a post phase that cannot be replayed: a shot at vblank 90 writes
// the motion vectors of the picture it shows, those a shot of vblank 25 writes while that
// composite is live.
TEST(NativeShotE2E, AHeldCompositesShotWritesItsMotion) {
  PlayRun live, held;
  Play("", "native_scale = 2\n", "", 25, 25, MovingThenHeld, 512, &live);
  ASSERT_FALSE(HasFatalFailure()) << live.log;
  Play("", "native_scale = 2\n", "", 90, 90, MovingThenHeld, 512, &held, "25,");
  ASSERT_FALSE(HasFatalFailure()) << held.log;
  EXPECT_TRUE(Has(held.log, "holding the last frame")) << held.log;
  for (const char* name : {"mv.png", "rawmv.png"}) {
    ASSERT_EQ(live.files.count(name), 1u) << name << live.log;
    ASSERT_EQ(held.files.count(name), 1u) << name << [&] {
      std::string n;
      for (const auto& [k, v] : held.files) n += k + " ";
      return n;
    }() << held.log;
    EXPECT_EQ(held.files[name].w, 1024) << name;
    EXPECT_TRUE(held.files[name].rgb == live.files[name].rgb) << name;
  }
  // The quad moved: its motion is not the background's.
  EXPECT_NE(At(live.files["rawmv.png"], 400, 400), At(live.files["rawmv.png"], 1000, 20));
}

}  // namespace
