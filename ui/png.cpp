#include "ui/png.h"

#include <stb/stb_image.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace qvnui {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Larger files are refused unread: a 4096 x 4096 image of 8-bit RGBA stored without
// compression is 64 MiB.
constexpr long kMaxFileBytes = 68L << 20;

uint32_t Be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What the decoder will be asked to hold, from the chunks alone.
struct Layout {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  std::vector<std::pair<const unsigned char*, size_t>> data;  // the IDAT chunks' bytes
  std::vector<size_t> empty;  // offsets of empty IDAT chunks
};

// Walks the chunks: each must lie inside the file (the decoder grows its buffer to a
// chunk's stated length before it reads the chunk), IHDR first.
bool Chunks(const std::vector<unsigned char>& f, Layout* out) {
  size_t at = sizeof kSignature;
  bool first = true;
  while (at < f.size()) {
    if (f.size() - at < 12) return false;
    const uint32_t len = Be32(&f[at]);
    const unsigned char* type = &f[at + 4];
    if (len > f.size() - at - 12) return false;
    const unsigned char* body = &f[at + 8];
    if (first) {
      if (std::memcmp(type, "IHDR", 4) != 0 || len < 13) return false;
      out->width = Be32(body);
      out->height = Be32(body + 4);
      out->depth = body[8];
      out->colour = body[9];
      first = false;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      out->data.emplace_back(body, len);
      if (len == 0) out->empty.push_back(at);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return true;
    }
    at += 12 + size_t(len);
  }
  return !first;
}

// False when the image data inflates to more bytes than rows of its size hold (a few
// hundred bytes of deflate stream can claim gigabytes). Other damage is left to the
// decoder.
bool DataFits(const Layout& l) {
  const int channels = l.colour == 2 ? 3 : l.colour == 4 ? 2 : l.colour == 6 ? 4 : 1;
  const uint64_t row = (uint64_t(l.width) * uint64_t(channels) * uint64_t(l.depth > 16 ? 16 : l.depth) + 7) / 8;
  // Interlaced passes add a filter byte and a partial byte per pass row: twice is plenty.
  const uint64_t most = 2 * (row + 1) * uint64_t(l.height) + 4096;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  unsigned char out[16384];
  uint64_t total = 0;
  bool fits = true, done = false;
  for (const auto& [bytes, n] : l.data) {
    z.next_in = const_cast<unsigned char*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !done) {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int r = inflate(&z, Z_NO_FLUSH);
      total += sizeof out - z.avail_out;
      if (total > most) {
        fits = false;
        done = true;
      } else if (r != Z_OK) {
        done = true;  // the end of the stream, or damage the decoder will judge
      }
    }
    if (done) break;
  }
  inflateEnd(&z);
  return fits;
}

bool ReadAll(const std::string& path, std::vector<unsigned char>* bytes, bool* too_big) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok && size > kMaxFileBytes) {
    *too_big = true;
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

PngStatus LoadPng(const std::string& path, int max_side, PngImage* out) {
  *out = PngImage();
  std::vector<unsigned char> bytes;
  bool too_big = false;
  if (!ReadAll(path, &bytes, &too_big)) return too_big ? PngStatus::kTooLarge : PngStatus::kMissing;
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return PngStatus::kNotPng;
  Layout layout;
  if (!Chunks(bytes, &layout)) return PngStatus::kBad;
  if (layout.width == 0 || layout.height == 0 || layout.width > uint32_t(max_side) ||
      layout.height > uint32_t(max_side))
    return PngStatus::kTooLarge;
  if (!DataFits(layout)) return PngStatus::kBad;
  // Empty IDAT chunks are allowed, but the decoder copies them from a buffer it has not
  // made yet (undefined behaviour): they are left out, which keeps every other chunk whole.
  if (!layout.empty.empty()) {
    std::vector<unsigned char> kept;
    kept.reserve(bytes.size());
    size_t from = 0;
    for (size_t at : layout.empty) {
      kept.insert(kept.end(), bytes.begin() + long(from), bytes.begin() + long(at));
      from = at + 12;
    }
    kept.insert(kept.end(), bytes.begin() + long(from), bytes.end());
    bytes.swap(kept);
  }
  const int n = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &comp)) return PngStatus::kBad;
  if (w <= 0 || h <= 0 || w > max_side || h > max_side) return PngStatus::kTooLarge;
  stbi_uc* px = stbi_load_from_memory(bytes.data(), n, &w, &h, &comp, 4);
  if (!px) return PngStatus::kBad;
  if (w > 0 && h > 0 && w <= max_side && h <= max_side) {
    out->width = static_cast<uint32_t>(w);
    out->height = static_cast<uint32_t>(h);
    out->rgba.resize(size_t(out->width) * out->height);
    std::memcpy(out->rgba.data(), px, out->rgba.size() * 4);
  }
  stbi_image_free(px);
  return out->rgba.empty() ? PngStatus::kBad : PngStatus::kOk;
}

}  // namespace qvnui
