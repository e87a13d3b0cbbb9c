#include "menu/disc_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace qvnmenu {

namespace {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kPvdOffset = 0x8000;    // sector 16
constexpr uint64_t kRawProbe = 0x9300;     // sector 16 of a 2352-byte-sector image
constexpr uint32_t kMaxRootBytes = 0x100000;
constexpr size_t kTextBuf = 4400;
constexpr const char kBootFile[] = "SLUS_277.13";

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// A directory record name of n bytes naming `want` (case-insensitive), either exactly or
// followed by a version suffix ";...".
bool NameIs(const uint8_t* name, size_t n, const char* want) {
  size_t w = std::strlen(want);
  if (n < w || !SameIgnoringCase(reinterpret_cast<const char*>(name), want, w)) return false;
  return n == w || name[w] == ';';
}

// Reads n bytes at offset, asking again after short reads until everything arrived, the
// source has nothing more or fails. Nothing at or past `size` is asked for. Returns the
// count that arrived.
size_t ReadFull(const DiscSource& src, uint64_t size, uint64_t offset, void* buf, size_t n) {
  if (offset >= size) return 0;
  if (n > size - offset) n = static_cast<size_t>(size - offset);
  size_t got = 0;
  while (got < n) {
    int64_t r = src.read(src.ctx, offset + got, static_cast<uint8_t*>(buf) + got, n - got);
    if (r <= 0) break;
    if (static_cast<uint64_t>(r) > n - got) r = static_cast<int64_t>(n - got);
    got += static_cast<size_t>(r);
  }
  return got;
}

std::string Format(const char* fmt, const std::string& a, const std::string& b = std::string()) {
  char buf[kTextBuf];
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

bool Signature(const uint8_t* p) { return p[0] == 1 && std::memcmp(p + 1, "CD001", 5) == 0; }

// A name read from the disc as the status line and the log show it: every byte outside
// printable ASCII (0x20 to 0x7E) becomes '?', so a disc cannot write escape sequences to a
// terminal: neither C0 controls and DEL nor C1 controls, as single bytes (0x9B is a CSI)
// or UTF-8 encoded (C2 9B).
std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return text;
}

// The boot name of a NUL-terminated SYSTEM.CNF, or false without a BOOT2 line.
bool BootName(const char* cnf, std::string* name) {
  const char* p = std::strstr(cnf, "BOOT2");
  if (!p) return false;
  p = std::strchr(p + 5, '=');
  if (!p) return false;
  p++;
  while (*p == ' ' || *p == '\t') p++;
  if (std::strlen(p) >= 7 && SameIgnoringCase(p, "cdrom0:", 7)) p += 7;
  while (*p == '\\' || *p == '/') p++;
  name->clear();
  while (*p && *p != '\r' && *p != '\n' && *p != ';' && *p != ' ' && *p != '\t' && *p != '\v' &&
         *p != '\f' && name->size() < 63)
    name->push_back(*p++);
  return true;
}

// Source over a file descriptor, repeating interrupted reads.
int64_t FileRead(void* ctx, uint64_t offset, void* buf, size_t n) {
  int fd = *static_cast<int*>(ctx);
  for (;;) {
    ssize_t r = pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

std::string DiscBase(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DiscSizeText(uint64_t b) {
  char buf[64];
  if (b > 0x3FFFFFFF)
    std::snprintf(buf, sizeof buf, "%.1f GB", double(b) / double(1ull << 30));
  else if (b > 0xFFFFF)
    std::snprintf(buf, sizeof buf, "%.1f MB", double(b) / double(1ull << 20));
  else
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>((b + 1023) >> 10));
  return buf;
}

DiscVerdict DiscVerdictFor(int status, const std::string& path, bool remembered,
                           const std::string& what) {
  DiscVerdict v;
  v.status = status;
  v.detail = path;
  std::string base = DiscBase(path);
  switch (status) {
    case kDiscOk:
      v.message = Format("Found: %s (%s)", base, what);
      v.focus = true;
      break;
    case kDiscEmpty:
      v.message = "No disc image found";
      break;
    case kDiscMissing:
      if (remembered) {
        v.message = "The disc image set before is gone";
        v.detail = path + " was moved or deleted. Choose it again.";
      } else {
        v.message = "No such file";
      }
      break;
    case kDiscUnreadable:
      v.message = Format("Cannot read %s: %s", base, what);
      break;
    case kDiscNotFile:
      v.message = Format("%s is not a file", base);
      break;
    case kDiscNoVolume:
      v.message = Format("%s is not a disc image (no ISO9660 volume)", base);
      v.detail =
          "A disc image is an .iso (or a .bin / .img with 2048-byte sectors) dumped from the game disc.";
      break;
    case kDiscRawSectors:
      v.message = Format(
          "%s has raw 2352-byte sectors (.bin/.cue): convert it to an .iso with 2048-byte sectors",
          base);
      break;
    case kDiscNotPs2:
      v.message = Format("%s is not a PlayStation 2 disc (no SYSTEM.CNF)", base);
      break;
    case kDiscOtherGame:
      v.message = Format("This is not Quorvane Book One (SLUS-27713): it boots %s",
                         what.empty() ? std::string("something else") : Printable(what));
      break;
    default:
      v.status = kDiscIncomplete;
      v.message = Format("%s is Quorvane Book One but incomplete (truncated, or a bad dump)", base);
      break;
  }
  return v;
}

DiscVerdict CheckDiscImage(const DiscSource& src, uint64_t size, const std::string& path) {
  auto verdict = [&](int status, const std::string& what = std::string()) {
    return DiscVerdictFor(status, path, false, what);
  };

  // The primary volume descriptor, else a raw-sector image or no volume at all.
  uint8_t pvd[kSector];
  if (ReadFull(src, size, kPvdOffset, pvd, sizeof pvd) != sizeof pvd || !Signature(pvd) ||
      pvd[6] != 1) {
    uint8_t probe[32];
    if (ReadFull(src, size, kRawProbe, probe, sizeof probe) == sizeof probe &&
        (Signature(probe + 16) || Signature(probe + 24)))
      return verdict(kDiscRawSectors);
    return verdict(kDiscNoVolume);
  }

  // Sector counts and offsets in 64 bits: images over 4 GiB have more than 2^21 sectors.
  const uint64_t volume = Le32(pvd + 80);
  const uint8_t* root = pvd + 156;
  const uint64_t root_extent = Le32(root + 2);
  const uint32_t root_len = Le32(root + 10);
  if (root_extent == 0 || root_extent >= volume || root_len == 0 || root_len > kMaxRootBytes)
    return verdict(kDiscNotPs2);
  std::unique_ptr<uint8_t[]> dir(new (std::nothrow) uint8_t[root_len]);
  if (!dir || ReadFull(src, size, root_extent * kSector, dir.get(), root_len) != root_len)
    return verdict(kDiscNotPs2);

  // Walk the root folder's records for SYSTEM.CNF and the boot file.
  bool cnf_found = false, boot_found = false;
  uint64_t cnf_extent = 0;
  uint32_t cnf_len = 0, boot_len = 0;
  for (size_t at = 0; at < root_len;) {
    const uint8_t* rec = dir.get() + at;
    size_t len = rec[0];
    if (len == 0) {  // records never cross a sector: go on at the next one
      at = (at / kSector + 1) * kSector;
      continue;
    }
    if (len <= 33 || len > root_len - at) break;
    size_t n = rec[32];
    if (n > 9 && n + 32 < len) {
      const uint8_t* name = rec + 33;
      if (NameIs(name, n, "SYSTEM.CNF")) {
        cnf_found = true;
        cnf_extent = Le32(rec + 2);
        cnf_len = Le32(rec + 10);
      } else if (NameIs(name, n, kBootFile)) {
        boot_found = true;
        boot_len = Le32(rec + 10);
      }
    }
    at += len;
  }
  dir.reset();

  if (!cnf_found || cnf_extent == 0 || cnf_len == 0 || cnf_extent >= volume)
    return verdict(kDiscNotPs2);
  char cnf[kSector + 1];
  size_t cnf_read = cnf_len < kSector ? cnf_len : kSector;
  if (ReadFull(src, size, cnf_extent * kSector, cnf, cnf_read) != cnf_read)
    return verdict(kDiscNotPs2);
  cnf[cnf_read] = 0;

  std::string boot;
  if (!BootName(cnf, &boot)) return verdict(kDiscNotPs2);
  if (boot.size() != std::strlen(kBootFile) || !SameIgnoringCase(boot.c_str(), kBootFile, boot.size()))
    return verdict(kDiscOtherGame, boot);
  if (!boot_found || boot_len == 0 || volume * kSector > size) return verdict(kDiscIncomplete);
  return verdict(kDiscOk, DiscSizeText(size));
}

DiscVerdict CheckDiscPath(const std::string& path, bool remembered) {
  if (path.empty()) return DiscVerdictFor(kDiscEmpty, path, remembered, std::string());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return DiscVerdictFor(kDiscMissing, path, remembered, std::string());
    return DiscVerdictFor(kDiscUnreadable, path, remembered, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return DiscVerdictFor(kDiscNotFile, path, remembered, std::string());
  // Non-blocking, so a FIFO swapped in after the stat cannot hold up the caller; the
  // descriptor's own attributes decide from here on.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return DiscVerdictFor(kDiscUnreadable, path, remembered, std::strerror(errno));
  DiscVerdict v;
  if (fstat(fd, &st) != 0) {
    v = DiscVerdictFor(kDiscUnreadable, path, remembered, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    v = DiscVerdictFor(kDiscNotFile, path, remembered, std::string());
  } else {
    DiscSource src;
    src.ctx = &fd;
    src.read = FileRead;
    v = CheckDiscImage(src, static_cast<uint64_t>(st.st_size), path);
  }
  close(fd);
  return v;
}

}  // namespace qvnmenu
