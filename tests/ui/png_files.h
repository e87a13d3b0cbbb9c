// PNG files for the image loader's tests and benchmarks: well-formed images of any size
// and damaged or hostile ones (inflate bombs, cut files, chunks past the end), and the
// things other than files that can sit at an art path (a FIFO, a folder, a link to a
// device).
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvntest {

using PngBytes = std::vector<uint8_t>;

inline void PngBe32(PngBytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// A chunk with its CRC; `stated` replaces the length field when not 0.
inline void PngChunk(PngBytes& png, const char* type, const PngBytes& body, uint32_t stated = 0) {
  PngBe32(png, stated ? stated : uint32_t(body.size()));
  PngBytes t(type, type + 4);
  t.insert(t.end(), body.begin(), body.end());
  png.insert(png.end(), t.begin(), t.end());
  PngBe32(png, uint32_t(crc32(0, t.data(), uInt(t.size()))));
}

// The signature and the header of a w x h image (8-bit RGBA unless told otherwise).
inline PngBytes PngHead(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colour = 6, uint8_t interlace = 0) {
  PngBytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PngBytes ihdr;
  PngBe32(ihdr, w);
  PngBe32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, interlace});
  PngChunk(png, "IHDR", ihdr);
  return png;
}

inline PngBytes Deflated(const PngBytes& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  PngBytes z(n);
  if (compress2(z.data(), &n, raw.data(), uLong(raw.size()), 1) != Z_OK) return {};
  z.resize(n);
  return z;
}

// The head, `stream` as one IDAT chunk (after an empty one with empty_idat; its length
// field stating idat_stated when not 0) and IEND.
inline PngBytes PngWith(const PngBytes& head, const PngBytes& stream, uint32_t idat_stated = 0,
                        bool empty_idat = false) {
  PngBytes png = head;
  if (empty_idat) PngChunk(png, "IDAT", {});
  PngChunk(png, "IDAT", stream, idat_stated);
  PngChunk(png, "IEND", {});
  return png;
}

// An 8-bit RGBA image of w x h whose image data is `raw` deflated.
inline PngBytes Png(uint32_t w, uint32_t h, const PngBytes& raw, uint32_t idat_stated = 0, bool empty_idat = false) {
  return PngWith(PngHead(w, h), Deflated(raw), idat_stated, empty_idat);
}

// The rows of a w x h RGBA image, filter byte 0, every pixel (1, 2, 3, 4).
inline PngBytes PngRows(uint32_t w, uint32_t h) {
  PngBytes raw;
  raw.reserve(size_t(h) * (1 + 4 * size_t(w)));
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; x++) raw.insert(raw.end(), {1, 2, 3, 4});
  }
  return raw;
}

// A zlib stream of about `bytes` bytes inflating to zeros at deflate's best ratio (a
// thousand to one), its header stating window size field `cinfo` (7: 32 KiB, the largest
// zlib takes). Built from one compressed MiB of zeros repeated: a full flush ends each
// copy byte-aligned with nothing referring back across it.
inline PngBytes ZeroBomb(int cinfo, size_t bytes) {
  const uint8_t cmf = uint8_t(cinfo << 4 | 8);
  PngBytes z{cmf, uint8_t((31 - (cmf * 256) % 31) % 31)};
  z_stream d{};
  if (deflateInit2(&d, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  PngBytes zeros(1u << 20, 0), unit(1u << 16);
  d.next_in = zeros.data();
  d.avail_in = uInt(zeros.size());
  d.next_out = unit.data();
  d.avail_out = uInt(unit.size());
  deflate(&d, Z_FULL_FLUSH);
  unit.resize(unit.size() - d.avail_out);
  deflateEnd(&d);
  uint64_t out = 0;
  while (z.size() + unit.size() + 6 <= bytes) {
    z.insert(z.end(), unit.begin(), unit.end());
    out += zeros.size();
  }
  z.insert(z.end(), {0x03, 0x00});  // an empty final block (fixed codes)
  PngBe32(z, uint32_t((out % 65521) << 16 | 1));  // Adler-32 of that many zeros
  return z;
}

// What sits at an art path: a file of `bytes`, or one of the things that are not files.
enum class ArtAt { kFile, kFifo, kFolder, kDevZero };

// Why a loader refuses it: damaged image data, a size beyond its limit, or not a file.
enum class ArtFault { kDamaged, kTooLarge, kNotAFile };

struct ArtFile {
  const char* what;
  ArtAt at;
  ArtFault fault;
  PngBytes bytes;
};

// Puts `f` at `path` (its folders made before); false when that failed.
inline bool PlaceArt(const ArtFile& f, const std::string& path) {
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  switch (f.at) {
    case ArtAt::kFifo: return mkfifo(path.c_str(), 0600) == 0;
    case ArtAt::kFolder: return mkdir(path.c_str(), 0700) == 0;
    case ArtAt::kDevZero: return symlink("/dev/zero", path.c_str()) == 0;
    case ArtAt::kFile: break;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(f.bytes.data(), 1, f.bytes.size(), file) == f.bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Files a loader must refuse whose limit a side is `most`, in the order: bombs, cut and
// over-long chunks, sizes one past the limit, then the things that are not files.
inline std::vector<ArtFile> HostileArt(uint32_t most) {
  PngBytes cut = Png(64, 64, PngRows(64, 64));
  cut.resize(cut.size() * 6 / 10);
  return {
      {"a 1 MB bomb whose zlib header states a 64 KiB window", ArtAt::kFile, ArtFault::kDamaged,
       PngWith(PngHead(1, 1), ZeroBomb(8, 1u << 20))},
      {"a 1 MB bomb with a 32 KiB window", ArtAt::kFile, ArtFault::kDamaged,
       PngWith(PngHead(1, 1), ZeroBomb(7, 1u << 20))},
      {"a file cut short", ArtAt::kFile, ArtFault::kDamaged, cut},
      {"an IDAT chunk reaching past the file's end", ArtAt::kFile, ArtFault::kDamaged,
       Png(64, 64, PngRows(64, 64), 1u << 20)},
      {"one pixel wider than the limit", ArtAt::kFile, ArtFault::kTooLarge, Png(most + 1, 1, PngRows(most + 1, 1))},
      {"one pixel taller than the limit", ArtAt::kFile, ArtFault::kTooLarge, Png(1, most + 1, PngRows(1, most + 1))},
      {"a FIFO", ArtAt::kFifo, ArtFault::kNotAFile, {}},
      {"a folder", ArtAt::kFolder, ArtFault::kNotAFile, {}},
      {"a link to /dev/zero", ArtAt::kDevZero, ArtFault::kNotAFile, {}},
  };
}

}  // namespace qvntest
