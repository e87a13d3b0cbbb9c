// The PNG loader of prompt icons and replacement art: what reaches the decoder and what is
// refused before it (files written to a temporary folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>
#include <stb/stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "ui/art.h"
#include "ui/png.h"
#include "ui/png_files.h"
#include "ui/prompts.h"

namespace {

using Bytes = qvntest::PngBytes;
using qvntest::Png;
using qvntest::PngBe32;
using qvntest::PngRows;

class PngLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvnpng-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const Bytes& b) {
    const std::string path = dir_ + "/f" + std::to_string(n_++) + ".png";
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f && std::fwrite(b.data(), 1, b.size(), f) == b.size());
    if (f) std::fclose(f);
    return path;
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(PngLoad, RefusesWhatTheDecoderShouldNotSee) {
  Bytes bmp;
  const uint8_t px[4 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  stbi_write_bmp_to_func([](void* c, void* d, int s) {
    static_cast<Bytes*>(c)->insert(static_cast<Bytes*>(c)->end(), static_cast<uint8_t*>(d),
                                    static_cast<uint8_t*>(d) + s);
  }, &bmp, 2, 2, 4, px);
  Bytes truncated = Png(4, 4, PngRows(4, 4));
  truncated.resize(truncated.size() - 20);
  Bytes cut_header = Png(4, 4, PngRows(4, 4));
  cut_header.resize(cut_header.size() - 12);  // no IEND; an IDAT header stating 1.1 GB, 2 bytes
  PngBe32(cut_header, 0x4452000D);
  cut_header.insert(cut_header.end(), {'I', 'D', 'A', 'T', 0x78, 0x82});
  // Image data the decoder's own inflater takes but zlib does not, or that is not exactly
  // what the header's size needs.
  Bytes wide_window = qvntest::Deflated(PngRows(4, 4));
  wide_window[0] = 0x88;  // window size field 8 (64 KiB), check bits made to fit
  wide_window[1] = uint8_t((31 - (0x88 * 256) % 31) % 31);
  Bytes no_check = qvntest::Deflated(PngRows(4, 4));
  no_check.resize(no_check.size() - 4);  // the stream without its Adler-32
  Bytes dictionary = qvntest::Deflated(PngRows(4, 4));
  dictionary[1] = uint8_t(dictionary[1] + 0x20 - (((dictionary[0] * 256) + dictionary[1] + 0x20) % 31));
  Bytes short_rows = PngRows(4, 4);
  short_rows.pop_back();
  const struct {
    const char* what;
    Bytes file;
    qvnui::PngStatus want;
  } cases[] = {
      {"a zlib header stating a 64 KiB window", qvntest::PngWith(qvntest::PngHead(4, 4), wide_window),
       qvnui::PngStatus::kBad},
      {"a zlib stream without its end", qvntest::PngWith(qvntest::PngHead(4, 4), no_check), qvnui::PngStatus::kBad},
      {"a zlib stream asking for a preset dictionary", qvntest::PngWith(qvntest::PngHead(4, 4), dictionary),
       qvnui::PngStatus::kBad},
      {"one row more than its size", Png(4, 4, PngRows(4, 5)), qvnui::PngStatus::kBad},
      {"one byte less than its size", Png(4, 4, short_rows), qvnui::PngStatus::kBad},
      {"no image data", qvntest::PngWith(qvntest::PngHead(4, 4), {}), qvnui::PngStatus::kBad},
      {"a bit depth the format does not have", qvntest::PngWith(qvntest::PngHead(4, 4, 3, 0), qvntest::Deflated(Bytes(4 * 3, 0))),
       qvnui::PngStatus::kBad},
      {"a 9-byte JPEG", {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0xA2, 0x00, 0x62, 0xD9}, qvnui::PngStatus::kNotPng},
      {"a BMP", bmp, qvnui::PngStatus::kNotPng},
      {"wider than the limit", Png(65, 1, PngRows(65, 1)), qvnui::PngStatus::kTooLarge},
      {"taller than the limit", Png(1, 65, PngRows(1, 65)), qvnui::PngStatus::kTooLarge},
      // The decoder grew its buffer to a chunk's stated length before reading it.
      {"an IDAT stating 1.5 GB", Png(4, 4, PngRows(4, 4), 0x5F000000), qvnui::PngStatus::kBad},
      {"cut inside its data", truncated, qvnui::PngStatus::kBad},
      {"ending in a chunk header", cut_header, qvnui::PngStatus::kBad},
      // 16 MiB of rows in a 1 x 1 image: a small file the decoder inflated whole.
      {"image data of 16 MiB for one pixel", Png(1, 1, Bytes(16u << 20, 0)), qvnui::PngStatus::kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvnui::PngImage img;
    img.width = 9;
    EXPECT_EQ(qvnui::LoadPng(Write(c.file), 64, &img), c.want);
    EXPECT_TRUE(img.rgba.empty());
    EXPECT_EQ(img.width, 0u);
  }
  qvnui::PngImage img;
  EXPECT_EQ(qvnui::LoadPng(dir_ + "/none.png", 64, &img), qvnui::PngStatus::kMissing);
}

TEST_F(PngLoad, DecodesAtTheLimit) {
  qvnui::PngImage img;
  ASSERT_EQ(qvnui::LoadPng(Write(Png(64, 3, PngRows(64, 3))), 64, &img), qvnui::PngStatus::kOk);
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 3u);
  ASSERT_EQ(img.rgba.size(), 64u * 3u);
  for (uint32_t w : img.rgba) ASSERT_EQ(w, 0x04030201u);
  // Empty IDAT chunks are allowed; the decoder is not handed them.
  ASSERT_EQ(qvnui::LoadPng(Write(Png(5, 2, PngRows(5, 2), 0, true)), 64, &img), qvnui::PngStatus::kOk);
  ASSERT_EQ(img.rgba.size(), 10u);
  for (uint32_t w : img.rgba) ASSERT_EQ(w, 0x04030201u);
}

// Every colour type, bit depth and interlace: image data of exactly the bytes the header's
// size needs reaches the decoder, so the size the check works out agrees with the decoder's.
TEST_F(PngLoad, DecodesEveryColourTypeDepthAndInterlace) {
  const struct {
    uint8_t colour;
    std::vector<uint8_t> depths;
    int channels;
  } kinds[] = {{0, {1, 2, 4, 8, 16}, 1}, {2, {8, 16}, 3}, {3, {1, 2, 4, 8}, 1}, {4, {8, 16}, 2}, {6, {8, 16}, 4}};
  for (const auto& k : kinds)
    for (uint8_t depth : k.depths)
      for (uint8_t interlace : {0, 1})
        for (uint32_t w : {1u, 5u, 13u})
          for (uint32_t h : {1u, 3u, 9u}) {
            SCOPED_TRACE(testing::Message() << "colour " << int(k.colour) << " depth " << int(depth) << " interlace "
                                            << int(interlace) << " " << w << "x" << h);
            Bytes raw;
            auto rows = [&](uint32_t pw, uint32_t ph) {
              for (uint32_t y = 0; pw && y < ph; y++) {
                raw.push_back(uint8_t(y % 5));  // every filter type in turn
                for (size_t i = 0; i < (size_t(pw) * k.channels * depth + 7) / 8; i++) raw.push_back(uint8_t(i * 7));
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
            Bytes png = qvntest::PngHead(w, h, depth, k.colour, interlace);
            if (k.colour == 3) {
              Bytes palette(3 * 256);
              for (size_t i = 0; i < palette.size(); i++) palette[i] = uint8_t(i);
              qvntest::PngChunk(png, "PLTE", palette);
            }
            qvnui::PngImage img;
            ASSERT_EQ(qvnui::LoadPng(Write(qvntest::PngWith(png, qvntest::Deflated(raw))), 64, &img),
                      qvnui::PngStatus::kOk);
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.height, h);
          }
}

// ---- Hostile files at the two paths the program loads images from: the replacement title
// logo (<XDG_CONFIG_HOME>/qvn/art/title_logo.png, at most 4096 pixels a side) and a
// prompt icon (<APPDIR>/usr/share/qvn/prompts/keyboard/default/south.png, at most 1024).
// Each load runs in a child process of its own, whose peak resident memory (VmHWM) is
// compared with a child's that found no file, and which an alarm ends should the load
// never return.

struct Outcome {
  bool finished = false;  // the child ran the load to its end
  uint64_t id = 0;
  uint32_t w = 0, h = 0;
  bool drawn = false;  // PromptDraw drew the icon (else the caller draws its glyph)
  long peak_kib = 0;
  std::string log;  // the child's standard error
};

struct Report {
  uint64_t id;
  uint32_t w, h;
  bool drawn;
  long peak_kib;
};

uint64_t AnyTexture(uint64_t, const uint32_t*, uint32_t, uint32_t) { return 7; }

long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

constexpr const char* kLogoPath = "/qvn/art/title_logo.png";
constexpr const char* kIconPath = "/usr/share/qvn/prompts/keyboard/default/south.png";

// Loads the title logo override or the south prompt icon (of the keyboard family) with both
// folders under root.
Outcome LoadInChild(const std::string& root, bool icon) {
  Outcome o;
  int fds[2];
  if (pipe(fds) != 0) return o;
  const std::string log = root + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);  // a load that blocks for good ends here, unfinished
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    setenv("APPDIR", root.c_str(), 1);
    qvncfg::ResetForTest();
    qvncfg::Set("display.prompts", "keyboard");
    qvnui::PromptsSetUploadForTest(AnyTexture);
    qvnui::ArtSetUploaderForTest(AnyTexture);
    qvnui::PromptsResetForTest();
    qvnui::ArtResetForTest();
    const int refs = open("/proc/self/clear_refs", O_WRONLY);  // the peak from here on
    if (refs >= 0) {
      if (write(refs, "5", 1) != 1) {}
      close(refs);
    }
    Report r{};
    if (icon) {
      ImDrawListSharedData shared;
      ImDrawList list(&shared);
      list._ResetForNewFrame();
      list.PushClipRect(ImVec2(0, 0), ImVec2(100, 100));
      r.id = qvnui::PromptIcon(0);
      r.drawn = qvnui::PromptDraw(&list, 0, ImVec2(50, 50), 20, 1.0f) && list.VtxBuffer.Size > 0;
    } else {
      r.id = qvnui::ArtOverride("title_logo", &r.w, &r.h);
    }
    r.peak_kib = PeakKib();
    const bool sent = write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Report r{};
  const bool got = pid > 0 && read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  o.finished = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  o.id = r.id;
  o.w = r.w;
  o.h = r.h;
  o.drawn = r.drawn;
  o.peak_kib = r.peak_kib;
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  o.log = text.str();
  return o;
}

class HostileArt : public PngLoad {
 protected:
  // A fresh root holding `f` at the loader's path (nothing with a null f).
  std::string Root(const qvntest::ArtFile* f, bool icon) {
    const std::string root = dir_ + "/r" + std::to_string(n_++);
    std::filesystem::create_directories(root);
    if (f) {
      EXPECT_TRUE(qvntest::PlaceArt(*f, root + (icon ? kIconPath : kLogoPath))) << f->what;
    }
    return root;
  }
};

TEST_F(HostileArt, RefusedByBothLoadersWithinBoundedMemory) {
  constexpr long kSlackKib = 64 * 1024;  // 64 MiB over a load that found no file
  for (const bool icon : {false, true}) {
    SCOPED_TRACE(icon ? "prompt icon" : "title logo override");
    const Outcome none = LoadInChild(Root(nullptr, icon), icon);
    ASSERT_TRUE(none.finished);
    ASSERT_GT(none.peak_kib, 0) << "no VmHWM in /proc/self/status";
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(none.log, "");
    for (const qvntest::ArtFile& f : qvntest::HostileArt(icon ? 1024 : 4096)) {
      SCOPED_TRACE(f.what);
      const Outcome o = LoadInChild(Root(&f, icon), icon);
      EXPECT_TRUE(o.finished) << "the load did not return";
      if (!o.finished) continue;
      EXPECT_EQ(o.id, 0u);
      EXPECT_EQ(o.w, 0u);
      EXPECT_EQ(o.h, 0u);
      EXPECT_FALSE(o.drawn);
      EXPECT_LE(o.peak_kib - none.peak_kib, kSlackKib) << "peak " << o.peak_kib << " KiB, without a file "
                                                       << none.peak_kib << " KiB";
      // An override's faulty PNG gets its one line; what cannot be read, and any icon, none.
      std::string line;
      if (!icon && f.fault == qvntest::ArtFault::kDamaged) line = "[ui] art override title_logo: cannot be decoded\n";
      if (!icon && f.fault == qvntest::ArtFault::kTooLarge)
        line = "[ui] art override title_logo: refused (at most 4096 pixels a side)\n";
      EXPECT_EQ(o.log, line);
    }
    // A good 64 x 64 image still loads.
    const qvntest::ArtFile good{"64 x 64", qvntest::ArtAt::kFile, qvntest::ArtFault::kDamaged,
                                Png(64, 64, PngRows(64, 64))};
    const Outcome o = LoadInChild(Root(&good, icon), icon);
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.id, 7u);
    if (icon) {
      EXPECT_TRUE(o.drawn);
      EXPECT_EQ(o.log, "");
    } else {
      EXPECT_EQ(o.w, 64u);
      EXPECT_EQ(o.h, 64u);
      EXPECT_EQ(o.log, "[ui] art override title_logo: 64x64\n");
    }
  }
}

}  // namespace
