#include "ui/png.h"

#include <stb/stb_image.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  int depth = 0, colour = 0, interlace = 0;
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
      out->interlace = body[12];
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

// The bytes of image data (filter bytes included) that a width x height image of this bit
// depth and colour type holds, row by row or in its seven interlaced passes; 0 for a
// depth or colour type the format does not have.
uint64_t DataBytes(const Layout& l) {
  int channels = 0;
  switch (l.colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = l.depth <= 8 ? 1 : 0; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return 0;
  }
  if (channels == 0 || (l.depth != 1 && l.depth != 2 && l.depth != 4 && l.depth != 8 && l.depth != 16)) return 0;
  if ((l.colour == 2 || l.colour == 4 || l.colour == 6) && l.depth < 8) return 0;
  const uint64_t bits = uint64_t(channels) * uint64_t(l.depth);
  auto pass = [bits](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (l.interlace == 0) return pass(l.width, l.height);
  if (l.interlace != 1) return 0;
  constexpr uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  constexpr uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; p++) {
    const uint64_t w = l.width > kX0[p] ? (uint64_t(l.width) - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
    const uint64_t h = l.height > kY0[p] ? (uint64_t(l.height) - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
    total += pass(w, h);
  }
  return total;
}

// True only when the image data is one whole zlib stream, inflating without error to
// exactly the bytes the header's size needs. Anything else is refused here: the decoder's
// own inflater takes streams zlib refuses (a window size beyond 32 KiB, say) and inflates
// them without a limit, so a few hundred bytes of stream could make it allocate gigabytes.
// Inflates into a small buffer: the check holds no more than that buffer and zlib's window.
bool DataFits(const Layout& l) {
  const uint64_t need = DataBytes(l);
  if (need == 0 || l.data.empty()) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  unsigned char out[16384];
  uint64_t total = 0;
  bool ended = false, bad = false;
  for (const auto& [bytes, n] : l.data) {
    if (n == 0) continue;
    z.next_in = const_cast<unsigned char*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    // Until this chunk is used up and zlib holds no more output for a full buffer.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int r = inflate(&z, Z_NO_FLUSH);
      total += sizeof out - z.avail_out;
      if (total > need || (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)) {
        bad = true;
      } else if (r == Z_STREAM_END) {
        ended = true;
      } else if (r == Z_BUF_ERROR && z.avail_in > 0 && z.avail_out > 0) {
        bad = true;  // no progress with input and room left: zlib cannot go on
      }
    } while (!bad && !ended && (z.avail_in > 0 || z.avail_out == 0));
    if (bad || ended) break;
  }
  inflateEnd(&z);
  return !bad && ended && total == need;
}

// Reads a regular file of at most kMaxFileBytes. The file is opened without waiting (a FIFO
// would otherwise block until a writer came) and judged by its open descriptor: FIFOs,
// devices, sockets and folders are not read, whatever a symbolic link led to.
bool ReadAll(const std::string& path, std::vector<unsigned char>* bytes, bool* too_big) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // devices are never opened
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  if (ok && st.st_size > kMaxFileBytes) {
    *too_big = true;
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < bytes->size()) {
      const ssize_t r = read(fd, bytes->data() + got, bytes->size() - got);
      if (r > 0)
        got += static_cast<size_t>(r);
      else if (r == 0 || errno != EINTR)
        ok = false;  // shorter than its size said, or a read error
    }
  }
  close(fd);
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
