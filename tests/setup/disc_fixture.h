// Sparse disc-image fixtures for the disc-image check: an image is its size and a few
// chunks of bytes at offsets (everything else reads as zero). The same image can be
// written to a sparse file (ftruncate + pwrite), read from memory, or serialised for the
// fuzzer. Only the standard library, so the fuzz target built by another compiler can use
// it too.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace discfix {

struct Image {
  uint64_t size = 0;
  std::map<uint64_t, std::vector<uint8_t>> chunks;  // offset -> bytes, never overlapping

  void Put(uint64_t offset, const std::vector<uint8_t>& bytes) { chunks[offset] = bytes; }
  std::vector<uint8_t>* At(uint64_t offset) {
    auto it = chunks.find(offset);
    return it == chunks.end() ? nullptr : &it->second;
  }

  // Copies [offset, offset + n) into out (zero where no chunk lies).
  void Read(uint64_t offset, uint8_t* out, size_t n) const {
    std::memset(out, 0, n);
    uint64_t end = offset + n;
    for (const auto& [at, bytes] : chunks) {
      if (bytes.empty()) continue;
      uint64_t cend = at + bytes.size();
      if (cend <= offset || at >= end) continue;
      uint64_t from = at > offset ? at : offset;
      uint64_t to = cend < end ? cend : end;
      std::memcpy(out + (from - offset), bytes.data() + (from - at), size_t(to - from));
    }
  }
};

inline void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// One directory record; rec_len 0 gives the usual 33 + name length, rounded up to even.
inline std::vector<uint8_t> Record(const std::string& name, uint32_t extent, uint32_t length,
                                   size_t rec_len = 0) {
  if (rec_len == 0) rec_len = (33 + name.size() + 1) & ~size_t(1);
  std::vector<uint8_t> r(rec_len, 0);
  r[0] = uint8_t(rec_len);
  Le32(r, 2, extent);
  Be32(r, 6, extent);
  Le32(r, 10, length);
  Be32(r, 14, length);
  r[25] = name.size() == 1 ? 2 : 0;  // "." and ".." are folders
  r[32] = uint8_t(name.size());
  for (size_t i = 0; i < name.size() && 33 + i < rec_len; i++) r[33 + i] = uint8_t(name[i]);
  return r;
}

inline void Append(std::vector<uint8_t>& dir, const std::vector<uint8_t>& rec) {
  dir.insert(dir.end(), rec.begin(), rec.end());
}

// The parts of a PlayStation 2 image the check looks at.
struct Spec {
  uint32_t volume = 300;          // V, sectors
  uint64_t size = 300 * 2048ull;  // B, bytes
  uint32_t root_extent = 20;
  uint32_t root_len = 2048;
  uint32_t cnf_extent = 22;
  uint32_t boot_extent = 24;
  uint32_t boot_len = 100000;
  std::string cnf_name = "system.cnf;1";
  std::string boot_name = "slus_277.13;1";
  std::string cnf = "BOOT2 = cdrom0:\\SLUS_277.13;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";
  size_t cnf_rec_len = 0;  // 0: the usual length
};

// "." and "..": records the walk passes over.
inline std::vector<uint8_t> DotRecords(uint32_t root_extent, uint32_t root_len) {
  std::vector<uint8_t> dir;
  Append(dir, Record(std::string(1, '\0'), root_extent, root_len));
  Append(dir, Record(std::string(1, '\1'), root_extent, root_len));
  return dir;
}

inline std::vector<uint8_t> Pvd(uint32_t volume, uint32_t root_extent, uint32_t root_len) {
  std::vector<uint8_t> p(2048, 0);
  p[0] = 1;
  std::memcpy(&p[1], "CD001", 5);
  p[6] = 1;
  std::memcpy(&p[8], "PLAYSTATION", 11);
  Le32(p, 80, volume);
  Be32(p, 84, volume);
  std::vector<uint8_t> root = Record(std::string(1, '\0'), root_extent, root_len, 34);
  std::memcpy(&p[156], root.data(), root.size());
  return p;
}

inline Image Build(const Spec& s) {
  Image img;
  img.size = s.size;
  img.Put(0x8000, Pvd(s.volume, s.root_extent, s.root_len));
  std::vector<uint8_t> dir = DotRecords(s.root_extent, s.root_len);
  Append(dir, Record(s.cnf_name, s.cnf_extent, uint32_t(s.cnf.size()), s.cnf_rec_len));
  Append(dir, Record(s.boot_name, s.boot_extent, s.boot_len));
  dir.resize(s.root_len > dir.size() ? s.root_len : dir.size(), 0);
  img.Put(uint64_t(s.root_extent) * 2048, dir);
  img.Put(uint64_t(s.cnf_extent) * 2048, std::vector<uint8_t>(s.cnf.begin(), s.cnf.end()));
  return img;
}

// The serialised form the fuzz target reads: u64 size, then (u64 offset, u16 length,
// bytes) per chunk, all little-endian.
inline std::string Serialise(const Image& img) {
  std::string out;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(char(v >> (8 * i)));
  };
  put(img.size, 8);
  for (const auto& [at, bytes] : img.chunks) {
    for (size_t done = 0; done < bytes.size(); done += 0xFFFF) {
      size_t n = bytes.size() - done < 0xFFFF ? bytes.size() - done : 0xFFFF;
      put(at + done, 8);
      put(n, 2);
      out.append(reinterpret_cast<const char*>(bytes.data() + done), n);
    }
  }
  return out;
}

inline Image Deserialise(const uint8_t* data, size_t n) {
  Image img;
  auto get = [&](size_t& at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint64_t(data[at + i]) << (8 * i);
    at += size_t(bytes);
    return v;
  };
  size_t at = 0;
  if (n < 8) return img;
  img.size = get(at, 8);
  uint64_t last_end = 0;
  while (n - at >= 10) {
    uint64_t off = get(at, 8);
    size_t len = size_t(get(at, 2));
    if (len > n - at) len = n - at;
    // Chunks must not overlap: one that does moves to the end of the previous one.
    if (off < last_end) off = last_end;
    if (off + len < off) break;
    img.Put(off, std::vector<uint8_t>(data + at, data + at + len));
    last_end = off + len;
    at += len;
  }
  return img;
}

}  // namespace discfix
