#include "shell/stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gsmem/gs_memory.h"
#include "shell/log.h"

namespace qvnstream {
namespace {

// Shared by the main thread (producer) and the writer thread. Created once and never
// destroyed: the writer runs until the process ends, also while main returns.
struct Stream {
  std::string path;
  std::mutex mutex;
  std::condition_variable cv;
  // A ring of frames for the writer, oldest at head; count of them are queued (guarded by
  // mutex). The producer fills the slot after the last outside the lock (the writer touches
  // only queued ones), the writer swaps the head with its current buffer, so the buffers go
  // round without being made again.
  std::vector<uint8_t> slot[kQueueFrames];
  uint32_t head = 0, count = 0;
  std::vector<uint8_t> current;  // the writer thread's
  int fd = -1;                   // the writer thread's
  bool fifo = false;             // the writer thread's: fd is a FIFO
  // The writer thread's: a frame whose start is in a FIFO that lost its reader, and how
  // much of it was written. A reader that opens the FIFO next reads that start first, so the
  // rest goes before any other frame: the new reader gets whole frames.
  std::vector<uint8_t> partial;
  size_t partial_written = 0;
  bool write_failed = false;     // the writer thread's: writes fail since the last frame written
  uint64_t dropped = 0;          // the main thread's: frames dropped since TakeDropped
  bool drops_logged = false;     // the main thread's: the first of them was logged
};
Stream* g_stream = nullptr;

// Writes frame from byte `from` to its end, continuing after partial writes and adding what
// was written to *written; false (errno set, or 0 when nothing could be written) when the
// descriptor takes no more.
bool WriteAll(int fd, const std::vector<uint8_t>& frame, size_t from, size_t* written) {
  const uint8_t* at = frame.data() + from;
  size_t left = frame.size() - from;
  while (left > 0) {
    const ssize_t n = write(fd, at, left);
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
    *written += static_cast<size_t>(n);
  }
  return true;
}

// True when path still names the file fd has open.
bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads and discards up to `bytes` bytes waiting in the FIFO fd writes to, through a read end
// of its own (never blocking).
void Drain(int fd, const std::string& path, size_t bytes) {
  const int r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (r < 0) return;
  if (SameFile(fd, path)) {
    std::vector<uint8_t> sink(65536);
    while (bytes > 0) {
      const ssize_t n = read(r, sink.data(), std::min(sink.size(), bytes));
      if (n <= 0) break;
      bytes -= static_cast<size_t>(n);
    }
  }
  close(r);
}

// Opens s->path for the writer: never created nor truncated, and non-blocking so that a FIFO
// without a reader fails at once (errno set); writes then block as usual.
bool OpenPath(Stream* s) {
  s->fd = open(s->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) return false;
  const int fl = fcntl(s->fd, F_GETFL);
  if (fl >= 0) fcntl(s->fd, F_SETFL, fl & ~O_NONBLOCK);
  struct stat st {};
  s->fifo = fstat(s->fd, &st) == 0 && S_ISFIFO(st.st_mode);
  return true;
}

// A write to the FIFO failed because its reader closed (EPIPE) after `written` bytes of the
// frame in s->current. The descriptor stays open, so the FIFO keeps what it holds for the
// next reader. When what it holds is exactly the frame's start (the reader stopped at the end
// of a frame, or a new reader is taking it already), the frame is kept to be finished;
// otherwise (the reader stopped inside an earlier frame) the leftover is read away and the
// next reader starts with the next frame.
void ReaderGone(Stream* s, size_t written) {
  int waiting = 0;
  if (ioctl(s->fd, FIONREAD, &waiting) != 0) waiting = 0;
  const size_t held = waiting > 0 ? static_cast<size_t>(waiting) : 0;
  if (written > 0 && held <= written) {
    s->partial.swap(s->current);
    s->partial_written = written;
  } else if (held > 0) {
    Drain(s->fd, s->path, held);
  }
}

void StreamWriter(Stream* s) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->cv.wait(lock, [s] { return s->count > 0; });
      s->slot[s->head].swap(s->current);
      s->head = (s->head + 1) % kQueueFrames;
      --s->count;
    }
    if (s->fd < 0 && !OpenPath(s)) continue;
    size_t written = 0;
    bool ok = true;
    if (s->partial_written > 0) {
      // The rest of the frame a reader that left began to take comes first.
      ok = WriteAll(s->fd, s->partial, s->partial_written, &s->partial_written);
      if (ok) s->partial_written = 0;
    }
    if (ok) ok = WriteAll(s->fd, s->current, 0, &written);
    if (ok) {
      s->write_failed = false;
      continue;
    }
    const int err = errno;
    if (!s->write_failed) {
      Log("stream: writing to %s failed (%s); frames are dropped until it takes them again", s->path.c_str(),
          err ? std::strerror(err) : "nothing was written");
    }
    s->write_failed = true;
    if (err == EPIPE && s->fifo && SameFile(s->fd, s->path)) {
      // A FIFO without a reader: kept open, this frame's rest dropped or kept as above.
      if (s->partial_written == 0) ReaderGone(s, written);
      continue;
    }
    // The rest of the frame is dropped; the path is opened again for a later frame.
    close(s->fd);
    s->fd = -1;
    s->partial_written = 0;
  }
}

}  // namespace

Opened Start(const std::string& path) {
  Opened r;
  if (g_stream) return r;
  g_stream = new Stream;
  g_stream->path = path;
  // The first open happens here, so that a path that cannot take frames is known at once;
  // its descriptor goes to the writer.
  if (OpenPath(g_stream)) {
    r.ok = true;
  } else {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      r.ok = r.waiting = true;
    } else {
      r.error = std::strerror(err);
    }
  }
  std::thread(StreamWriter, g_stream).detach();
  return r;
}

bool Active() { return g_stream != nullptr; }

Display Select(const qvngs::PrivRegisterState& regs) {
  using R = qvngs::PrivRegisterState;
  uint64_t pmode = regs[R::PMODE];
  uint64_t fb;
  if ((pmode & 3) == 2) {
    fb = regs[R::DISPFB2];
  } else if (regs[R::DISPFB1] != 0) {
    fb = regs[R::DISPFB1];
  } else if (regs[R::DISPLAY1] != 0) {
    return Display{0, 8, 0, 0, 0};
  } else {
    fb = regs[R::DISPFB2];
  }
  Display d;
  d.base = static_cast<uint32_t>(fb & 0x1FF) * 32;
  d.width = static_cast<uint32_t>((fb >> 9) & 0x3F);
  if (d.width == 0) d.width = 8;
  d.psm = static_cast<uint32_t>((fb >> 15) & 0x1F);
  d.x = static_cast<uint32_t>((fb >> 32) & 0x7FF);
  d.y = static_cast<uint32_t>((fb >> 43) & 0x7FF);
  return d;
}

void Convert(const uint8_t* vram, const Display& d, uint8_t* rgb) {
  bool sixteen = d.psm == ps2host::gs::PSMCT16 || d.psm == ps2host::gs::PSMCT16S;
  uint32_t nibble = 0;
  for (uint32_t y = 0; y < kHeight; y++) {
    uint8_t* row = rgb + size_t(y) * kWidth * 3;
    for (uint32_t x = 0; x < kWidth; x++) {
      uint32_t a = ps2host::gs::Memory::Address(d.base, d.width, d.x + x, d.y + y, d.psm, &nibble) &
                   0x3FFFFF;
      uint8_t* o = row + x * 3;
      if (sixteen) {
        a &= ~1u;  // a whole 16-bit value inside the image
        uint32_t p = uint32_t(vram[a]) | uint32_t(vram[a + 1]) << 8;
        o[0] = static_cast<uint8_t>((p & 0x1F) << 3);
        o[1] = static_cast<uint8_t>(((p >> 5) & 0x1F) << 3);
        o[2] = static_cast<uint8_t>(((p >> 10) & 0x1F) << 3);
      } else {
        a &= ~3u;  // a whole 32-bit word inside the image
        o[0] = vram[a];
        o[1] = vram[a + 1];
        o[2] = vram[a + 2];
      }
    }
  }
}

void Frame(qvngs::GSInterface& gs) {
  Stream* s = g_stream;
  if (!s) return;
  uint32_t tail;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    tail = s->count < kQueueFrames ? (s->head + s->count) % kQueueFrames : kQueueFrames;
  }
  if (tail == kQueueFrames) {
    ++s->dropped;
    if (!s->drops_logged) {
      s->drops_logged = true;
      Log("stream: the reader takes frames slower than they come; frames are dropped (counted at the next report)");
    }
    return;
  }
  Display d = Select(gs.get_priv_register_state());
  const uint8_t* vram = static_cast<const uint8_t*>(gs.map_vram_read(0, 0x400000));
  if (!vram) return;
  std::vector<uint8_t>& frame = s->slot[tail];
  frame.resize(kFrameBytes);
  Convert(vram, d, frame.data());
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    ++s->count;
  }
  s->cv.notify_one();
}

uint64_t TakeDropped() {
  Stream* s = g_stream;
  if (!s) return 0;
  const uint64_t n = s->dropped;
  s->dropped = 0;
  if (n == 0) s->drops_logged = false;  // the next drop starts a new run of them
  return n;
}

}  // namespace qvnstream
