// The disc-image check of the first-run setup screen: decides whether a file is a
// complete ISO 9660 image of Quorvane Book One (SLUS-27713) and explains in one status
// line and one detail line what is wrong when it is not.
//
// CheckDiscImage is the whole check over any read-at-offset source of a known size (no
// file system, no global state); CheckDiscPath is the thin file layer in front of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvnmenu {

// Status of a candidate.
enum DiscStatus : int {
  kDiscOk = 0,          // a complete image of the right game
  kDiscEmpty = 1,       // no path
  kDiscMissing = 2,     // no such file, or a path component is not a folder
  kDiscUnreadable = 3,  // cannot be examined or opened
  kDiscNotFile = 4,     // not a regular file
  kDiscNoVolume = 5,    // no ISO 9660 volume and no raw-sector signature
  kDiscRawSectors = 6,  // 2352-byte raw sectors
  kDiscNotPs2 = 7,      // no usable SYSTEM.CNF or BOOT2 line
  kDiscOtherGame = 8,   // boots another executable
  kDiscIncomplete = 9,  // right boot name, but the boot file or the volume's end is missing
};

// Reads up to n bytes at offset into buf; returns the count read, 0 at the end, -1 on an
// error. A source may return fewer bytes than asked; the check asks again for the rest.
struct DiscSource {
  void* ctx = nullptr;
  int64_t (*read)(void* ctx, uint64_t offset, void* buf, size_t n) = nullptr;
};

struct DiscVerdict {
  int status = kDiscEmpty;
  std::string message;  // the status line
  std::string detail;   // the detail line
  bool focus = false;   // CONTINUE takes the focus (status 0)
};

// Checks an image of `size` bytes read through `src`; `path` only names it in the texts.
// Never reads outside [0, size).
DiscVerdict CheckDiscImage(const DiscSource& src, uint64_t size, const std::string& path);

// Checks the file at `path`. `remembered`: the path is the one configured before, so a
// missing file says so.
DiscVerdict CheckDiscPath(const std::string& path, bool remembered);

// The verdict's texts for `status`: `what` is the system's error text (status 3), the
// boot name (status 8; its control bytes are shown as '?') or the size text (status 0).
DiscVerdict DiscVerdictFor(int status, const std::string& path, bool remembered,
                           const std::string& what);

// "667.6 MB", "5 KB", "1.0 GB".
std::string DiscSizeText(uint64_t bytes);
// The part after the last '/', or the whole path.
std::string DiscBase(const std::string& path);

}  // namespace qvnmenu
