// The PNG loader of prompt icons and replacement art: what reaches the decoder and what is
// refused before it (files written to a temporary folder).
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/png.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

void Chunk(Bytes& png, const char* type, const Bytes& body, uint32_t stated = 0) {
  Be32(png, stated ? stated : uint32_t(body.size()));
  Bytes t(type, type + 4);
  t.insert(t.end(), body.begin(), body.end());
  png.insert(png.end(), t.begin(), t.end());
  Be32(png, uint32_t(crc32(0, t.data(), uInt(t.size()))));
}

// An 8-bit RGBA image of w x h whose image data is `raw` deflated (after an empty IDAT
// chunk with empty_idat).
Bytes Png(uint32_t w, uint32_t h, const Bytes& raw, uint32_t idat_stated = 0, bool empty_idat = false) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), 1), Z_OK);
  z.resize(n);
  if (empty_idat) Chunk(png, "IDAT", {});
  Chunk(png, "IDAT", z, idat_stated);
  Chunk(png, "IEND", {});
  return png;
}

// The rows of a w x h RGBA image, filter byte 0, every pixel (1, 2, 3, 4).
Bytes Rows(uint32_t w, uint32_t h) {
  Bytes raw;
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; x++) raw.insert(raw.end(), {1, 2, 3, 4});
  }
  return raw;
}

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
  Bytes truncated = Png(4, 4, Rows(4, 4));
  truncated.resize(truncated.size() - 20);
  Bytes cut_header = Png(4, 4, Rows(4, 4));
  cut_header.resize(cut_header.size() - 12);  // no IEND; an IDAT header stating 1.1 GB, 2 bytes
  Be32(cut_header, 0x4452000D);
  cut_header.insert(cut_header.end(), {'I', 'D', 'A', 'T', 0x78, 0x82});
  const struct {
    const char* what;
    Bytes file;
    qvnui::PngStatus want;
  } cases[] = {
      {"a 9-byte JPEG", {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0xA2, 0x00, 0x62, 0xD9}, qvnui::PngStatus::kNotPng},
      {"a BMP", bmp, qvnui::PngStatus::kNotPng},
      {"wider than the limit", Png(65, 1, Rows(65, 1)), qvnui::PngStatus::kTooLarge},
      {"taller than the limit", Png(1, 65, Rows(1, 65)), qvnui::PngStatus::kTooLarge},
      // The decoder grew its buffer to a chunk's stated length before reading it.
      {"an IDAT stating 1.5 GB", Png(4, 4, Rows(4, 4), 0x5F000000), qvnui::PngStatus::kBad},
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
  ASSERT_EQ(qvnui::LoadPng(Write(Png(64, 3, Rows(64, 3))), 64, &img), qvnui::PngStatus::kOk);
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 3u);
  ASSERT_EQ(img.rgba.size(), 64u * 3u);
  for (uint32_t w : img.rgba) ASSERT_EQ(w, 0x04030201u);
  // Empty IDAT chunks are allowed; the decoder is not handed them.
  ASSERT_EQ(qvnui::LoadPng(Write(Png(5, 2, Rows(5, 2), 0, true)), 64, &img), qvnui::PngStatus::kOk);
  ASSERT_EQ(img.rgba.size(), 10u);
  for (uint32_t w : img.rgba) ASSERT_EQ(w, 0x04030201u);
}

}  // namespace
