// qvn-demo: starts qvn-gpu as the game would and plays a built-in animated scene made of
// GIF packets (texture and CLUT uploads, Gouraud triangles, textured sprites, a paletted
// texture with a cycling CLUT) at 60 vblanks a second, in a window when a display exists,
// headless otherwise; then says what it did. As the game does, it also sends the triangles
// and the CT32 sprite as native batches, which the native renderer (on by default, scale
// 2) redraws and composites over the GS picture; --native=0 shows the GS picture alone.
//
//   qvn-demo [--seconds=N] [--headless] [--native=0|1] [--gpu=PATH] [--stream=PATH]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
namespace peer = qvnpeer;

namespace {

constexpr uint32_t kW = 512, kH = 448;
constexpr uint32_t kMagh = 5;            // CRT units per frame-buffer pixel across
constexpr uint32_t kTexBlock = 0x1000;   // 64 x 64 CT32 texture (past the frame buffer)
constexpr uint32_t kIdxBlock = 0x1200;   // 64 x 64 PSMT8 texture
constexpr uint32_t kClutBlock = 0x1400;  // 16 x 16 CT32 palette
constexpr uint32_t kZbp = 256;           // 24-bit depth buffer at 2 MiB
constexpr uint32_t kTriZ = 1000, kSpriteZ = 4000;
constexpr uint64_t kZAlways = uint64_t(1) << 16 | uint64_t(1) << 17;
constexpr uint64_t kZGequal = uint64_t(1) << 16 | uint64_t(2) << 17;

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp, bool load) {
  return uint64_t(tbp) | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 |
         uint64_t(th) << 30 | uint64_t(1) << 34 /* TCC */ | uint64_t(0) << 35 /* modulate */ |
         uint64_t(cbp) << 37 | uint64_t(0) << 51 /* CT32 CLUT */ | uint64_t(load ? 1 : 0) << 61;
}

// The once-only part: display set-up, drawing context with its depth buffer, the two
// textures.
void Setup(peer::Peer& p, uint64_t* bytes, uint64_t* packets) {
  p.PrivReg(peer::kPMODE, 1);
  p.PrivReg(peer::kDISPFB1, uint64_t(8) << 9);  // block 0, 512 pixels, CT32
  // 2560 CRT units across at magnification 5 (MAGH 4): the 512 frame-buffer pixels, as a
  // game sets up its 512-wide mode.
  p.PrivReg(peer::kDISPLAY1, uint64_t(kMagh - 1) << 23 | uint64_t(kW * kMagh - 1) << 32 | uint64_t(kH - 1) << 44);
  GifPacket g;
  peer::ContextZ(g, 0, 8, 0, kZbp, 1, kW, kH);
  g.Regs({{peer::TEX1_1, 0}, {peer::ALPHA_1, 0}, {peer::TEXA, 0x80ull | 0x80ull << 32}});
  // A 64 x 64 CT32 checker with a ring, and a 64 x 64 index texture of rings.
  std::vector<uint32_t> tex(64 * 64);
  std::vector<uint8_t> idx(64 * 64);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 64; x++) {
      bool check = ((x >> 3) ^ (y >> 3)) & 1;
      int dx = int(x) - 32, dy = int(y) - 32;
      int d = int(std::sqrt(double(dx * dx + dy * dy)));
      uint32_t c = check ? 0x80F0C040u : 0x80302010u;
      if (d > 24 && d < 29) c = 0x8040E0F0u;
      tex[y * 64 + x] = c;
      idx[y * 64 + x] = uint8_t(d * 8 + (x / 16) * 3);
    }
  g.Upload(kTexBlock, 1, 0, 0, 0, 64, 64, tex.data(), tex.size() * 4);
  g.Upload(kIdxBlock, 1, 19, 0, 0, 64, 64, idx.data(), idx.size());
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
}

// One animated frame at time t (seconds), vblank n.
void DrawFrame(peer::Peer& p, uint32_t n, double t, uint64_t* bytes, uint64_t* packets) {
  GifPacket g;
  // Palette cycling: a 256-entry CLUT that shifts every vblank (an upload per frame).
  std::vector<uint32_t> clut(256);
  for (uint32_t i = 0; i < 256; i++) {
    double a = (i + n * 2) * 0.0245;
    clut[i] = uint32_t(96 + 80 * std::sin(a)) | uint32_t(96 + 80 * std::sin(a + 2.1)) << 8 |
              uint32_t(96 + 80 * std::sin(a + 4.2)) << 16 | 0x80u << 24;
  }
  g.Upload(kClutBlock, 1, 0, 0, 0, 16, 16, clut.data(), clut.size() * 4);

  // Background: a full-screen Gouraud quad whose corner colours drift, at depth 0 with
  // the depth test off, so it also clears the depth buffer; the rest is depth-tested.
  auto col = [&](double ph) {
    return GifPacket::Rgba(uint32_t(40 + 30 * std::sin(t + ph)), uint32_t(30 + 25 * std::sin(t * 0.7 + ph)),
                           uint32_t(70 + 40 * std::sin(t * 0.5 + ph)));
  };
  const uint64_t kGouraud = 1 << 3;
  g.Regs({{peer::TEST_1, kZAlways}});
  g.Regs({{peer::PRIM, peer::kTriStrip | kGouraud},
          {peer::RGBAQ, col(0)}, {peer::XYZ2, GifPacket::Xyz(0, 0)},
          {peer::RGBAQ, col(1.5)}, {peer::XYZ2, GifPacket::Xyz(kW * 16, 0)},
          {peer::RGBAQ, col(3.0)}, {peer::XYZ2, GifPacket::Xyz(0, kH * 16)},
          {peer::RGBAQ, col(4.5)}, {peer::XYZ2, GifPacket::Xyz(kW * 16, kH * 16)}});
  g.Regs({{peer::TEST_1, kZGequal}});

  // Three spinning Gouraud triangles; the game also sends them as native batches (after
  // this packet), each with its object id.
  std::vector<std::vector<peer::NVert>> tris;
  for (int k = 0; k < 3; k++) {
    double cx = 256 + 150 * std::cos(t * 0.6 + k * 2.094), cy = 224 + 110 * std::sin(t * 0.6 + k * 2.094);
    double a = t * (1.2 + 0.3 * k);
    const uint32_t z = kTriZ + 100 * k;
    auto v = [&](int i) {
      double ang = a + i * 2.094;
      return GifPacket::Xyz(int((cx + 70 * std::cos(ang)) * 16), int((cy + 70 * std::sin(ang)) * 16), z);
    };
    g.Regs({{peer::PRIM, peer::kTri | kGouraud},
            {peer::RGBAQ, GifPacket::Rgba(255, 40, 40)}, {peer::XYZ2, v(0)},
            {peer::RGBAQ, GifPacket::Rgba(40, 255, 40)}, {peer::XYZ2, v(1)},
            {peer::RGBAQ, GifPacket::Rgba(40, 40, 255)}, {peer::XYZ2, v(2)}});
    std::vector<peer::NVert> tri(3);
    for (int i = 0; i < 3; i++) {
      const double ang = a + i * 2.094;
      tri[i].x = float(int((cx + 70 * std::cos(ang)) * 16) / 16.0);
      tri[i].y = float(int((cy + 70 * std::sin(ang)) * 16) / 16.0);
      tri[i].z = float(z);
      tri[i].r = i == 0 ? 255 : 40;
      tri[i].g = i == 1 ? 255 : 40;
      tri[i].b = i == 2 ? 255 : 40;
    }
    tris.push_back(std::move(tri));
  }

  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
  g.q.clear();

  // The triangles' batches, each with its object id; the identity camera maps their
  // vertices onto GS pixels.
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  peer::SendCamera(p, ident);
  for (size_t k = 0; k < tris.size(); k++) {
    peer::SendObject(p, uint32_t(k + 1));
    peer::SendStrip(p, peer::IdentityBatch(peer::kTriStrip | kGouraud), tris[k]);
  }

  // A bouncing textured sprite (CT32 texture, scaled 2x), drawn by the GS and sent as a
  // textured strip batch while its TEX0 is current.
  const uint64_t kTextured = 1 << 4, kUv = 1 << 8;
  int sx = int(224 + 180 * std::sin(t * 1.3)), sy = int(192 + 150 * std::fabs(std::sin(t * 2.1))) - 100;
  g.Regs({{peer::TEX0_1, Tex0(kTexBlock, 1, 0, 6, 6, 0, false)},
          {peer::PRIM, peer::kSprite | kTextured | kUv},
          {peer::RGBAQ, GifPacket::Rgba(128, 128, 128)},
          {peer::UV, GifPacket::Uv(0, 0)}, {peer::XYZ2, GifPacket::Xyz(sx * 16, sy * 16, kSpriteZ)},
          {peer::UV, GifPacket::Uv(64 * 16, 64 * 16)},
          {peer::XYZ2, GifPacket::Xyz((sx + 128) * 16, (sy + 128) * 16, kSpriteZ)}});
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
  g.q.clear();
  std::vector<peer::NVert> quad(4);
  for (int i = 0; i < 4; i++) {
    quad[i].x = float(sx + 128 * (i % 2));
    quad[i].y = float(sy + 128 * (i / 2));
    quad[i].z = float(kSpriteZ);
    quad[i].u = float(i % 2);
    quad[i].v = float(i / 2);
  }
  peer::SendObject(p, 4);
  peer::SendStrip(p, peer::IdentityBatch(peer::kTriStrip | kTextured), quad);

  // The paletted sprite: the GS's alone.
  int px = 380, py = 300;
  g.Regs({{peer::TEX0_1, Tex0(kIdxBlock, 1, 19, 6, 6, kClutBlock, true)},
          {peer::PRIM, peer::kSprite | kTextured | kUv},
          {peer::RGBAQ, GifPacket::Rgba(128, 128, 128)},
          {peer::UV, GifPacket::Uv(0, 0)}, {peer::XYZ2, GifPacket::Xyz(px * 16, py * 16, kSpriteZ)},
          {peer::UV, GifPacket::Uv(64 * 16, 64 * 16)},
          {peer::XYZ2, GifPacket::Xyz((px + 96) * 16, (py + 96) * 16, kSpriteZ)}},
         true);
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool headless = !HasDisplay();
  bool native = true;
  std::string gpu, stream;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strcmp(argv[i], "--native") == 0 || std::strcmp(argv[i], "--native=1") == 0) {
      native = true;
    } else if (std::strcmp(argv[i], "--native=0") == 0) {
      native = false;
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strncmp(argv[i], "--stream=", 9) == 0) {
      stream = argv[i];
    } else if (std::strncmp(argv[i], "--gpu=", 6) == 0) {
      gpu = argv[i] + 6;
    } else {
      std::fprintf(stderr, "usage: qvn-demo [--seconds=N] [--headless] [--native=0|1] [--gpu=PATH] [--stream=PATH]\n");
      return 2;
    }
  }
  if (!(seconds > 0)) seconds = 5;

  peer::Peer p;
  peer::Options o;
  o.exe = gpu;
  if (!stream.empty()) o.args.push_back(stream);
  o.settings = std::string("[debug]\nheadless = ") + (headless ? "1" : "0") +
               "\n[display]\nfullscreen = 0\nwindow_scale = 2\n[renderer]\nnative = " + (native ? "1" : "0") +
               "\nnative_scale = 2\n";
  std::printf("qvn-demo: starting %s (%s)\n", gpu.empty() ? peer::DefaultExe() : gpu.c_str(),
              headless ? "headless: no display" : "a window on the display");
  std::fflush(stdout);
  if (!p.Start(o) || p.WaitStatus() != kStatusReady) {
    std::fprintf(stderr, "qvn-demo: qvn-gpu did not become ready\n%s", p.Log().c_str());
    return 1;
  }

  uint64_t bytes = 0, packets = 0;
  Setup(p, &bytes, &packets);
  const uint32_t frames = uint32_t(seconds * 60);
  auto start = std::chrono::steady_clock::now();
  uint32_t n = 0;
  for (; n < frames && p.Running(); n++) {
    auto due = start + std::chrono::microseconds(int64_t(n) * 1000000 / 60);
    std::this_thread::sleep_until(due);
    DrawFrame(p, n, n / 60.0, &bytes, &packets);
    p.Vsync(n + 1);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // What the GS holds at the end: count the pixels the scene lit.
  std::vector<uint8_t> vram;
  uint32_t lit = 0;
  bool read = p.VramRead(&vram);
  if (read)
    for (uint32_t i = 0; i < kW * kH; i++) lit += (vram[i * 4] | vram[i * 4 + 1] | vram[i * 4 + 2]) != 0;
  uint32_t shown = p.Base() ? p.Header().gpu_vsync : 0;
  int code = p.Stop();
  std::string log = p.Log();
  bool windowed = log.find(", windowed,") != std::string::npos;

  std::printf("qvn-demo: played %u vblanks in %.1f s (%u GIF packets, %.1f KiB), %s\n", n, took,
              unsigned(packets), bytes / 1024.0, windowed ? "in a window" : "headless");
  std::printf("qvn-demo: qvn-gpu processed %u vblanks; frame buffer %s%u of %u pixels lit; exit code %d\n",
              shown, read ? "" : "(not read) ", lit, kW * kH, code);
  std::printf("qvn-demo: qvn-gpu said:\n%s", log.c_str());
  return code == 0 && n == frames ? 0 : 1;
}
