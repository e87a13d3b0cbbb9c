// Image files the program loads: a button prompt icon from the prompt icon folder and the
// replacement title logo from the art folder, each through the loader the program uses
// (the PNG signature and size checks, the decode and the upload of the pixels). The first
// byte selects the loader, the rest is the file. An upload must get a buffer of width x
// height words, and no image beyond the loader's size limit may reach it. The seeds hold
// PNG files of every colour type, bit depth and interlace, and files of other formats the
// decoder library knows, which the loaders must refuse.
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "ui/art.h"
#include "ui/prompts.h"

namespace {

constexpr uint32_t kIconMost = 1024;  // the prompt loader's limit a side
constexpr uint32_t kArtMost = 4096;   // the replacement art's limit a side

std::string g_icon;  // <APPDIR>/usr/share/qvn/prompts/keyboard/default/south.png
std::string g_logo;  // <XDG_CONFIG_HOME>/qvn/art/title_logo.png
uint32_t g_most = 0;
int g_uploads = 0;

uint64_t Upload(uint64_t, const uint32_t* rgba, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > g_most || h > g_most) {
    std::fprintf(stderr, "upload of %ux%u (limit %u)\n", w, h, g_most);
    std::abort();
  }
  // Every word is read, so a short buffer shows under the sanitizer.
  uint32_t x = 0;
  for (size_t i = 0, n = size_t(w) * h; i < n; i++) x ^= rgba[i];
  volatile uint32_t sink = x;
  (void)sink;
  g_uploads++;
  return 9;
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// ---- Seed images: a small PNG writer for every colour type, bit depth and interlace
// (stored deflate blocks), and the other formats through the library's writers.

using Bytes = std::vector<uint8_t>;

uint32_t Crc(const uint8_t* p, size_t n, uint32_t c = 0xFFFFFFFFu) {
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c;
}

void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

void Chunk(Bytes& png, const char* type, const Bytes& body) {
  Be32(png, uint32_t(body.size()));
  Bytes t(type, type + 4);
  t.insert(t.end(), body.begin(), body.end());
  png.insert(png.end(), t.begin(), t.end());
  Be32(png, Crc(t.data(), t.size()) ^ 0xFFFFFFFFu);
}

Bytes Zlib(const Bytes& raw) {
  Bytes z{0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Be32(z, b << 16 | a);
  return z;
}

// Rows of pseudo-random samples with filter types 0..4 in turn; Adam7 passes when
// interlaced.
Bytes Png(uint32_t w, uint32_t h, int type, int depth, bool interlace) {
  const int channels = type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
  const size_t bits = size_t(channels) * size_t(depth);
  Bytes raw;
  uint32_t seed = w * 131 + h * 7 + uint32_t(type * 17 + depth);
  auto rows = [&](uint32_t pw, uint32_t ph) {
    if (pw == 0 || ph == 0) return;
    for (uint32_t y = 0; y < ph; y++) {
      raw.push_back(uint8_t(y % 5));
      for (size_t i = 0; i < (pw * bits + 7) / 8; i++) {
        seed = seed * 1103515245u + 12345u;
        raw.push_back(uint8_t(type == 3 ? (seed >> 16) % 3 : seed >> 16));
      }
    }
  };
  if (!interlace) {
    rows(w, h);
  } else {
    const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; p++)
      rows(w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0, h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0);
  }
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(type), 0, 0, uint8_t(interlace ? 1 : 0)});
  Chunk(png, "IHDR", ihdr);
  if (type == 3) {
    Chunk(png, "PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255});
    Chunk(png, "tRNS", {255, 128});
  }
  if (type == 0) Chunk(png, "tRNS", {0, 1});
  if (type == 2) Chunk(png, "tRNS", {0, 1, 0, 2, 0, 3});
  Chunk(png, "gAMA", {0, 1, 0x86, 0xA0});
  const Bytes z = Zlib(raw);
  const size_t half = z.size() / 2;  // split over two IDAT chunks
  Chunk(png, "IDAT", Bytes(z.begin(), z.begin() + long(half)));
  Chunk(png, "IDAT", Bytes(z.begin() + long(half), z.end()));
  Chunk(png, "IEND", {});
  return png;
}

void Sink(void* ctx, void* data, int size) {
  auto* b = static_cast<Bytes*>(ctx);
  b->insert(b->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

}  // namespace

namespace qvnfuzz {

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  auto add = [&](uint8_t which, const Bytes& file) {
    Bytes b{which};
    b.insert(b.end(), file.begin(), file.end());
    out.push_back(b);
  };
  const struct {
    int type;
    std::vector<int> depths;
  } kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  int n = 0;
  for (const auto& k : kinds)
    for (int d : k.depths)
      for (bool il : {false, true}) {
        add(uint8_t(n % 2), Png(5 + uint32_t(n % 7), 3 + uint32_t(n % 5), k.type, d, il));
        n++;
      }
  // Beyond each loader's limit (the header alone must refuse them), and at the limit.
  add(0, Png(1025, 1, 6, 8, false));
  add(0, Png(1024, 2, 6, 8, false));
  add(1, Png(4097, 1, 0, 1, false));
  add(1, Png(1, 1, 6, 8, false));
  Bytes huge = Png(1, 1, 6, 8, false);  // a header claiming 16384 x 16384
  huge[16] = 0;
  huge[17] = 0;
  huge[18] = 0x40;
  huge[19] = 0;
  huge[20] = 0;
  huge[21] = 0;
  huge[22] = 0x40;
  huge[23] = 0;
  add(1, huge);
  // Other formats the decoder takes.
  std::vector<uint8_t> px(6 * 4 * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 37);
  for (int comp : {1, 3, 4}) {
    Bytes b;
    stbi_write_bmp_to_func(Sink, &b, 6, 4, comp, px.data());
    add(0, b);
    b.clear();
    stbi_write_tga_to_func(Sink, &b, 6, 4, comp, px.data());
    add(1, b);
    b.clear();
    stbi_write_jpg_to_func(Sink, &b, 6, 4, comp, px.data(), 80);
    add(uint8_t(comp & 1), b);
  }
  add(0, {'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2, 3, 4, 5, 6});
  add(1, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, ',', 0, 0, 0, 0, 1, 0, 1,
          0, 0, 2, 2, 0x44, 1, 0, ';'});
}

}  // namespace qvnfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_icon.empty()) {
    // Memory-backed when the machine has it: every input is written to a file.
    char tmpl[] = "/dev/shm/qvn-fuzz-png-XXXXXX";
    char fallback[] = "/tmp/qvn-fuzz-png-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) made = mkdtemp(fallback);
    if (!made) std::abort();
    const std::string dir = made;
    setenv("APPDIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    g_icon = dir + "/usr/share/qvn/prompts/keyboard/default/south.png";
    g_logo = dir + "/qvn/art/title_logo.png";
    MakeDirs(g_icon);
    MakeDirs(g_logo);
    qvncfg::ResetForTest();
    qvncfg::Set("display.prompts", "keyboard");
    qvnui::PromptsSetUploadForTest(Upload);
    qvnui::ArtSetUploaderForTest(Upload);
  }
  if (size == 0) return 0;
  const bool icon = (data[0] & 1) == 0;
  g_uploads = 0;
  if (icon) {
    Write(g_icon, data + 1, size - 1);
    g_most = kIconMost;
    qvnui::PromptsResetForTest();
    const uint64_t id = qvnui::PromptIcon(0);
    if ((id != 0) != (g_uploads == 1)) std::abort();
  } else {
    Write(g_logo, data + 1, size - 1);
    g_most = kArtMost;
    qvnui::ArtResetForTest();
    uint32_t w = 0, h = 0;
    const uint64_t id = qvnui::ArtOverride("title_logo", &w, &h);
    if ((id != 0) != (g_uploads == 1) || (id != 0 && (w == 0 || h == 0 || w > kArtMost || h > kArtMost))) {
      std::fprintf(stderr, "override id %llu %ux%u after %d uploads\n", static_cast<unsigned long long>(id), w, h,
                   g_uploads);
      std::abort();
    }
  }
  return 0;
}
