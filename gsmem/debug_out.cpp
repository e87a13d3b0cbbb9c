/*
 * Writes debug files into one checked folder. Open validates the folder and keeps its descriptor
 * in a Dir. Write creates each file relative to that descriptor after name, budget and free-space
 * checks, then inspects the opened file before truncating and filling it. WritePng and
 * WritePngWords encode pixels to PNG in memory through stb and pass the bytes to Write. A single
 * atomic byte count, shared by every Dir and thread, is reserved before each write and given back
 * when the write fails. SetBudget and SetMinFree change the limits and reset their log-once flags.
 */
#include "gsmem/debug_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <stb/stb_image_write.h>

namespace qvndebug {

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Shared by every feature and thread that writes debug files.
std::atomic<uint64_t> g_budget{4 * kGiB};
// Free bytes the folder's file system must keep, checked by SpaceLeft before each file.
std::atomic<uint64_t> g_min_free{kGiB};
// Bytes reserved by successful writes: Reserve adds to it, and a failed Write subtracts its size
// again.
std::atomic<uint64_t> g_used{0};
// These flags make the budget and space refusals log once each, until the matching setter clears
// them.
std::atomic<bool> g_budget_logged{false};
std::atomic<bool> g_space_logged{false};

void Say(LogFn log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 1024-byte buffer, so vsnprintf truncates longer lines; with no log function it
// does nothing.
void Say(LogFn log, const char* format, ...) {
  if (!log) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log(buf);
}

// Accepts only a single path component: non-null, non-empty, no slash, and neither "." nor "..",
// so openat on the folder cannot reach outside it by name.
bool GoodName(const char* name) {
  return name && name[0] && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

void SayBudget(const Dir& d) {
  if (!g_budget_logged.exchange(true))
    Say(d.log, "debug files: the budget of %llu bytes is used up; no more files (%s)",
        static_cast<unsigned long long>(g_budget.load()), d.path.c_str());
}

// Checks used <= budget first so budget - used cannot wrap; e.g. budget 100, used 90, size 20: 20
// > 10, so it does not fit.
bool Fits(uint64_t used, uint64_t size) {
  const uint64_t budget = g_budget.load();
  return used <= budget && size <= budget - used;
}

// Only a read; another thread may take the budget afterwards, so Write still reserves through
// Reserve before writing.
bool BudgetLeft(const Dir& d, uint64_t size) {
  if (Fits(g_used.load(), size)) return true;
  SayBudget(d);
  return false;
}

// Takes size bytes of the budget; false (logged once) when they do not fit.
bool Reserve(const Dir& d, uint64_t size) {
  uint64_t used = g_used.load();
  // On failure compare_exchange_weak reloads used, so the fit is rechecked against the newest
  // total before the bytes are added.
  do {
    if (!Fits(used, size)) {
      SayBudget(d);
      return false;
    }
  } while (!g_used.compare_exchange_weak(used, used + size));
  return true;
}

bool SpaceLeft(const Dir& d) {
  struct statvfs vs;
  // The free-space query runs on the folder's descriptor, so it measures the file system the files
  // actually go to.
  if (fstatvfs(d.fd, &vs) != 0) return true;  // unknown: the write itself will tell
  // f_bavail counts f_frsize units; f_bsize is the fallback when that is 0.
  const uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  const uint64_t avail = uint64_t{vs.f_bavail};
  const uint64_t need = g_min_free.load();
  // The minimum is rounded up to whole units, e.g. 1 GiB with 4096-byte units needs 262144
  // available units; a unit of 0 counts as unknown and passes.
  if (unit == 0 || avail >= (need + unit - 1) / unit) return true;
  if (!g_space_logged.exchange(true))
    Say(d.log, "debug files: under %llu MiB free on the file system of %s; no more files while it lasts",
        static_cast<unsigned long long>(need >> 20), d.path.c_str());
  return false;
}

// Loops over partial writes and retries EINTR; a write of 0 bytes is reported as ENOSPC so the
// caller has an errno to show.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// stb's output callback: appends each encoded chunk to the vector passed as ctx.
void PngSink(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  if (size > 0) v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

}  // namespace

bool Open(Dir& d, const char* path, LogFn log) {
  // Closing first means a refused Open leaves fd at -1; path and log are stored even then, for
  // later messages.
  Close(d);
  d.log = log;
  d.path = path ? path : "";
  if (d.path.empty()) {
    Say(log, "debug folder refused: no path");
    return false;
  }
  bool made = false;
  // Creates one level only. EEXIST means the existing entry is used, subject to the checks below;
  // made records that the folder was created here.
  if (::mkdir(path, 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    Say(log, "debug folder %s refused: cannot create it (%s)", path, std::strerror(errno));
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
  // that is not a directory.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved because lstat, which only picks the message, may change it.
    const int e = errno;
    struct stat ls;
    if (::lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
      Say(log, "debug folder %s refused: it is a symbolic link", path);
    } else if (e == ENOTDIR) {
      Say(log, "debug folder %s refused: not a folder", path);
    } else {
      Say(log, "debug folder %s refused: cannot open it (%s)", path, std::strerror(e));
    }
    return false;
  }
  struct stat st;
  const char* why = nullptr;
  char buf[96];
  if (::fstat(fd, &st) != 0) {
    why = "cannot inspect it";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != ::geteuid()) {
    std::snprintf(buf, sizeof buf, "owned by uid %u, not by this user (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    why = buf;
  } else if (!made && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    std::snprintf(buf, sizeof buf, "group or others may write it (mode %03o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    why = buf;
  }
  if (why) {
    Say(log, "debug folder %s refused: %s", path, why);
    ::close(fd);
    return false;
  }
  // A folder made here is exactly 0700 whatever the umask says.
  if (made && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    Say(log, "debug folder %s refused: cannot make it 0700 (%s)", path, std::strerror(errno));
    ::close(fd);
    return false;
  }
  d.fd = fd;
  return true;
}

void Close(Dir& d) {
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
}

bool Write(Dir& d, const char* name, const void* data, size_t size) {
  if (d.fd < 0) return false;
  if (!GoodName(name)) {
    Say(d.log, "debug file '%s' in %s refused: not a plain file name", name ? name : "", d.path.c_str());
    return false;
  }
  // Cheap refusals before anything is created in the folder.
  if (!BudgetLeft(d, size) || !SpaceLeft(d)) return false;
  // Opened without truncating: nothing is cut or re-moded before the checks below pass.
  const int fd = ::openat(d.fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      Say(d.log, "debug file %s/%s skipped: it is a symbolic link", d.path.c_str(), name);
    } else {
      Say(d.log, "debug file %s/%s skipped: %s", d.path.c_str(), name, std::strerror(errno));
    }
    return false;
  }
  struct stat st;
  // Checked on the opened descriptor, so this is the object that will be written: a regular file
  // owned by the effective user.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    Say(d.log, "debug file %s/%s skipped: not a regular file of ours", d.path.c_str(), name);
    ::close(fd);
    return false;
  }
  // A second name (a hard link planted here) would write through to a file elsewhere.
  if (st.st_nlink != 1) {
    Say(d.log, "debug file %s/%s skipped: it has %llu links", d.path.c_str(), name,
        static_cast<unsigned long long>(st.st_nlink));
    ::close(fd);
    return false;
  }
  // Truncation happens only after every check passes; an empty file skips it.
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    Say(d.log, "debug file %s/%s skipped: %s", d.path.c_str(), name, std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Brings an earlier file of ours back to 0600; a failure here is ignored.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  // When the reservation fails, the name is removed, including an earlier file that was just
  // truncated.
  if (!Reserve(d, size)) {
    ::close(fd);
    ::unlinkat(d.fd, name, 0);
    return false;
  }
  bool ok = WriteAll(fd, static_cast<const uint8_t*>(data), size);
  // errno is kept from WriteAll before close can change it; a zero errno is shown as EIO.
  const int e = errno;
  // Close always runs, and its failure also fails the write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlinkat(d.fd, name, 0);  // no truncated file left behind
    // Gives back the bytes reserved for this file.
    g_used -= size;
    Say(d.log, "debug file %s/%s not written: %s", d.path.c_str(), name, std::strerror(e ? e : EIO));
  }
  return ok;
}

bool WritePng(Dir& d, const char* name, uint32_t width, uint32_t height, int comp, const void* pixels,
              size_t stride) {
  if (d.fd < 0) return false;
  // stride must hold a full row of width * comp bytes, and stride and height must fit stb's int
  // parameters.
  if (width == 0 || height == 0 || comp < 1 || comp > 4 || !pixels ||
      uint64_t{width} * static_cast<uint64_t>(comp) > stride || stride > INT_MAX || height > INT_MAX) {
    Say(d.log, "debug file %s/%s not written: bad picture size %ux%u", d.path.c_str(), name ? name : "",
        width, height);
    return false;
  }
  // Cheap refusals before the encoder runs: the encoded file is not smaller than this.
  if (!GoodName(name)) return Write(d, name, nullptr, 0);
  if (!BudgetLeft(d, 64) || !SpaceLeft(d)) return false;
  // The whole PNG is built in memory; Write then reserves its real encoded size.
  std::vector<uint8_t> png;
  if (!stbi_write_png_to_func(PngSink, &png, static_cast<int>(width), static_cast<int>(height), comp, pixels,
                              static_cast<int>(stride)) ||
      png.empty()) {
    Say(d.log, "debug file %s/%s not written: PNG encoding failed", d.path.c_str(), name);
    return false;
  }
  return Write(d, name, png.data(), png.size());
}

bool WritePngWords(Dir& d, const char* name, uint32_t width, uint32_t height, const uint32_t* words,
                   bool alpha) {
  if (d.fd < 0) return false;
  const int comp = alpha ? 4 : 3;
  const uint64_t n = uint64_t{width} * height;
  // At most 2^28 pixels, so the unpacked buffer stays at or under 1 GiB with 4 bytes per pixel.
  if (!words || n == 0 || n > (uint64_t{1} << 28)) {
    Say(d.log, "debug file %s/%s not written: bad picture size %ux%u", d.path.c_str(), name ? name : "",
        width, height);
    return false;
  }
  std::vector<uint8_t> px(static_cast<size_t>(n) * comp);
  uint8_t* o = px.data();
  for (uint64_t i = 0; i < n; ++i, o += comp) {
    const uint32_t w = words[i];
    // Bytes are taken low first, e.g. 0x80FF0000 gives R 0, G 0, B 0xFF and, with alpha, A 0x80.
    o[0] = static_cast<uint8_t>(w);
    o[1] = static_cast<uint8_t>(w >> 8);
    o[2] = static_cast<uint8_t>(w >> 16);
    if (alpha) o[3] = static_cast<uint8_t>(w >> 24);
  }
  // Rows are packed tight, so the stride is width * comp.
  return WritePng(d, name, width, height, comp, px.data(), size_t{width} * comp);
}

void SetBudget(uint64_t bytes) {
  // Resetting the flag lets the next budget refusal be logged again.
  g_budget = bytes;
  g_budget_logged = false;
}

void SetMinFree(uint64_t bytes) {
  g_min_free = bytes;
  // Resetting the flag lets the next free-space refusal be logged again.
  g_space_logged = false;
}

uint64_t Used() { return g_used.load(); }

}  // namespace qvndebug
