#include "ui/png.h"

#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>

namespace qvnui {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Larger files are refused unread: a 4096 x 4096 image stored without compression is
// about 64 MiB.
constexpr long kMaxFileBytes = 96L << 20;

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
