// The GS mirror's register file, memory, generations and host-to-local transfer.
#include "gsmem/mirror.h"

#include <algorithm>
#include <cstring>

#include "gsmem/clut.h"

namespace qvnnative {
namespace {

namespace gs = ps2host::gs;

constexpr uint32_t kPages = 512;
constexpr uint32_t kXferPixels = 2048;
constexpr uint64_t kArtMark = 0x51564E4D;  // "QVNM"

struct Xfer {
  bool open = false;
  uint32_t dbp = 0, dbw = 0, dpsm = 0, dsax = 0, dsay = 0, rrw = 0, rrh = 0;
  uint32_t x = 0, y = 0;
  uint64_t carry = 0;
  uint32_t carry_bits = 0;
  uint32_t pixels[kXferPixels] = {};
  uint32_t count = 0;
  uint32_t start_x = 0, start_y = 0;
  PageSet pages;                       // the pages stamped when it opened
  bool filled = false;                 // pixels arrived since it opened
};

uint64_t g_reg[256];
gs::Memory& Mem() {
  static gs::Memory* mem = new gs::Memory();  // lives for the process
  return *mem;
}
uint32_t g_page_gen[kPages];
uint32_t g_upload_gen = 0;
bool g_following = false;  // someone feeds the stream through the mirror
Xfer g_xfer;
PathParse g_path[4];
ArtSnapshotFn g_art_snapshot = nullptr;
ArtSnapshotTexFn g_art_snapshot_tex = nullptr;

void PageSize(uint32_t psm, uint32_t* w, uint32_t* h) {
  switch (psm) {
    case gs::PSMCT16: case gs::PSMCT16S: case gs::PSMZ16: case gs::PSMZ16S:
      *w = 64, *h = 64;
      break;
    case gs::PSMT8:
      *w = 128, *h = 64;
      break;
    case gs::PSMT4:
      *w = 128, *h = 128;
      break;
    default:
      *w = 64, *h = 32;
      break;
  }
}

// Writes n pixel values of the transfer starting at rectangle position (x, y); columns
// wrap at 2048.
void WritePixels(uint32_t x, uint32_t y, const uint32_t* v, uint32_t n) {
  const Xfer& t = g_xfer;
  const uint32_t col = (x + t.dsax) & 0x7FF;
  const uint32_t row = (y + t.dsay) & 0x7FF;
  if (col + n <= 2048) {
    Mem().WriteRun(t.dbp, t.dbw, col, row, t.dpsm, v, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) Mem().Write(t.dbp, t.dbw, (col + i) & 0x7FF, row, t.dpsm, v[i]);
  }
}

// Takes the next upload generation and stamps it on the transfer's pages.
void StampPages(const Xfer& t) {
  ++g_upload_gen;
  for (uint32_t p = 0; p < kPages; ++p)
    if (t.pages[p]) g_page_gen[p] = g_upload_gen;
}

// Ends the open transfer, completed or cut short. Its pages were stamped when it opened, so
// a hash or palette taken from them since may miss pixels that came later: when any came,
// the pages take a new generation.
void CloseTransfer() {
  Xfer& t = g_xfer;
  if (t.open && t.filled) StampPages(t);
  t.open = false;
  t.filled = false;
}

// Appends n pixel values (32-bit little-endian words at values) to the open transfer's
// rectangle, row by row, buffering at most kXferPixels of them.
void Enter(const void* values, uint32_t n) {
  const uint8_t* v = static_cast<const uint8_t*>(values);
  Xfer& t = g_xfer;
  if (t.open && n) t.filled = true;
  while (t.open && n) {
    uint32_t take = t.rrw - t.x;
    if (take > n) take = n;
    if (t.count == 0 && take == t.rrw - t.x && take > 64 &&
        reinterpret_cast<uintptr_t>(v) % alignof(uint32_t) == 0) {
      // The rest of the row is at hand: write it straight from the caller's words.
      WritePixels(t.x, t.y, reinterpret_cast<const uint32_t*>(v), take);
    } else {
      if (t.count + take > kXferPixels) {
        XferFlush();
        if (take > kXferPixels) take = kXferPixels;
      }
      if (t.count == 0) t.start_x = t.x, t.start_y = t.y;
      std::memcpy(t.pixels + t.count, v, size_t{take} * 4);
      t.count += take;
    }
    t.x += take;
    v += size_t{take} * 4;
    n -= take;
    if (t.x == t.rrw) {
      XferFlush();
      t.x = 0;
      if (++t.y == t.rrh) CloseTransfer();
    }
  }
}

// Unpacks len (8 or 16) bytes of transfer data by the destination's storage mode.
void XferBytes(const uint8_t* b, uint32_t len) {
  Xfer& t = g_xfer;
  if (!t.open) return;
  uint32_t v[32];
  uint32_t n = 0;
  switch (t.dpsm) {
    case gs::PSMCT32:
    case gs::PSMZ32:
      std::memcpy(v, b, len);
      n = len / 4;
      break;
    case gs::PSMCT24:
    case gs::PSMZ24:
      for (uint32_t i = 0; i < len; ++i) {
        t.carry |= uint64_t{b[i]} << t.carry_bits;
        t.carry_bits += 8;
        if (t.carry_bits == 24) {
          v[n++] = static_cast<uint32_t>(t.carry & 0xFFFFFF);
          t.carry = 0;
          t.carry_bits = 0;
        }
      }
      break;
    case gs::PSMT8:
    case gs::PSMT8H:
      for (uint32_t i = 0; i < len; ++i) v[n++] = b[i];
      break;
    case gs::PSMT4:
    case gs::PSMT4HL:
    case gs::PSMT4HH:
      for (uint32_t i = 0; i < len; ++i) {
        v[n++] = b[i] & 15;
        v[n++] = b[i] >> 4;
      }
      break;
    default:
      for (uint32_t i = 0; i < len; i += 2) v[n++] = b[i] | uint32_t{b[i + 1]} << 8;
      break;
  }
  Enter(v, n);
}

void StartTransfer(uint64_t trxdir) {
  Xfer& t = g_xfer;
  CloseTransfer();  // one still open is cut short
  const uint64_t bitbltbuf = g_reg[0x50], trxpos = g_reg[0x51], trxreg = g_reg[0x52];
  t.dbp = static_cast<uint32_t>(bitbltbuf >> 32) & 0x3FFF;
  t.dbw = static_cast<uint32_t>(bitbltbuf >> 48) & 0x3F;
  t.dpsm = static_cast<uint32_t>(bitbltbuf >> 56) & 0x3F;
  t.dsax = static_cast<uint32_t>(trxpos >> 32) & 0x7FF;
  t.dsay = static_cast<uint32_t>(trxpos >> 48) & 0x7FF;
  t.rrw = static_cast<uint32_t>(trxreg) & 0xFFF;
  t.rrh = static_cast<uint32_t>(trxreg >> 32) & 0xFFF;
  t.x = t.y = 0;
  t.carry = 0;
  t.carry_bits = 0;
  t.count = 0;
  if (t.rrw && t.rrh && (trxdir & 3) == 0) {
    t.open = true;
    t.pages.reset();
    TransferPages(t.dbp, t.dbw, t.dpsm, t.dsax, t.dsay, t.rrw, t.rrh, &t.pages);
    StampPages(t);
  }
}

// A register write by A+D or REGLIST.
void WriteReg(uint32_t a, uint64_t v) {
  switch (a) {
    case 0x06:
    case 0x07:
      g_reg[a] = v;
      ClutLoad(v);
      break;
    case 0x16:
    case 0x17: {
      uint64_t& tex0 = g_reg[a - 0x10];
      tex0 = (v & 0xFFFFFFE003F00000ull) | (tex0 & 0x1FFC0FFFFFull);
      g_reg[a] = v;
      ClutLoad(tex0);
      break;
    }
    case 0x3F:
      if ((v >> 32) == kArtMark) {
        if (!(v & 0x200)) {
          if (g_art_snapshot) g_art_snapshot(static_cast<uint32_t>(v & 0xFF));
        } else if (g_art_snapshot_tex) {
          g_art_snapshot_tex(0x5B000000u + static_cast<uint32_t>(v & 0xFF), g_reg[0x06], Mem().data());
        }
      } else {
        g_reg[a] = v;
      }
      break;
    case 0x53:
      g_reg[a] = v;
      StartTransfer(v);
      break;
    case 0x54:  // HWREG: transfer data written as a register
      g_reg[a] = v;
      {
        uint8_t b[8];
        std::memcpy(b, &v, 8);
        XferBytes(b, 8);
      }
      break;
    default:
      g_reg[a & 0xFF] = v;
      break;
  }
}

struct MirrorSink : qvngif::Sink {
  bool OnTag(const qvngif::Tag& t) {
    if (t.flg >= qvngif::kImage) return true;
    XferFlush();  // every register write sees the pixels sent before it
    if (t.pre && t.flg == qvngif::kPacked) g_reg[0x00] = t.prim;
    for (uint32_t k = 0; k < t.nreg; ++k) {
      const uint32_t d = static_cast<uint32_t>(t.regs >> (4 * k)) & 15;
      if (d == 0 || (d >= 6 && d <= 9) || (d == qvngif::kDescAD && t.flg == qvngif::kPacked)) return true;
    }
    return false;
  }
  void OnPacked(uint32_t d, const uint8_t* q) {
    XferFlush();
    const uint64_t lo = qvngif::Lo(q);
    switch (d) {
      case 0x0:
        g_reg[0x00] = lo & 0x7FF;
        break;
      case 0x6:
      case 0x7:
        g_reg[d] = lo;
        ClutLoad(lo);
        break;
      case 0x8:
      case 0x9:
        g_reg[d] = lo;
        break;
      default:
        break;
    }
  }
  void OnReg(uint32_t a, uint64_t v) {
    XferFlush();
    WriteReg(a, v);
  }
  void OnImage(const uint8_t* q, uint32_t n) {
    if (!g_xfer.open) return;
    if (g_xfer.dpsm == gs::PSMCT32 || g_xfer.dpsm == gs::PSMZ32) {
      Enter(q, n * 4);  // the bytes are the pixel words
      return;
    }
    for (uint32_t i = 0; i < n && g_xfer.open; ++i) XferBytes(q + 16 * i, 16);
  }
};

}  // namespace

void GifQword(PathParse& path, const uint8_t* qword) {
  MirrorSink sink;
  qvngif::Feed(path, qword, 1, sink);
}

void TrackQword(void* context, const uint8_t* qword) {
  GifQword(*static_cast<PathParse*>(context), qword);
}

uint32_t TrackImage(void* context, const uint8_t* qwords, uint32_t n) {
  PathParse& p = *static_cast<PathParse*>(context);
  if (p.left == 0 || p.flg < qvngif::kImage || p.left < n) return 0;
  MirrorSink sink;
  qvngif::Feed(p, qwords, n, sink);
  return n;
}

PathParse* TrackPath(uint32_t path) { return &g_path[path & 3]; }

void Track(uint32_t path, const uint8_t* data, uint32_t bytes) {
  MirrorSink sink;
  qvngif::Feed(g_path[path & 3], data, bytes / 16, sink);
  XferFlush();
}

void TrackRestart() {
  for (PathParse& p : g_path) p = PathParse();
}

void Follow(bool on) {
  if (on && !g_following) TrackRestart();
  g_following = on;
}

bool Following() { return g_following; }

void XferQword(const uint8_t* qword) { XferBytes(qword, 16); }

void XferFlush() {
  Xfer& t = g_xfer;
  if (t.count == 0) return;
  WritePixels(t.start_x, t.start_y, t.pixels, t.count);
  t.count = 0;
}

bool XferOpen() { return g_xfer.open; }

uint32_t PageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t height, uint32_t* first,
                   uint32_t* count) {
  uint32_t pw, ph;
  PageSize(psm, &pw, &ph);
  *first = bp >> 5;
  const uint64_t across = (uint64_t{bw} * 64 / pw) ? uint64_t{bw} * 64 / pw : 1;
  const uint64_t n = ((uint64_t{height} + ph - 1) / ph + 1) * across + 1;
  *count = n > kPages ? kPages : static_cast<uint32_t>(n);
  return *count;
}

uint32_t RectPageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t width, uint32_t height, uint32_t* first,
                       uint32_t* count) {
  PageRange(bp, bw, psm, height, first, count);
  if (width == 0 || height == 0) return *count;
  uint32_t pw, ph;
  PageSize(psm, &pw, &ph);
  const uint32_t ppr = ((bw ? bw : 1) * 64 / pw) ? (bw ? bw : 1) * 64 / pw : 1;
  const uint32_t xmax = width > 2048 ? 2047 : width - 1;
  const uint32_t ymax = height > 2048 ? 2047 : height - 1;
  const uint64_t needed = uint64_t{ymax / ph} * ppr + xmax / pw + 2;  // +1 for an unaligned base
  if (needed > *count) *count = needed > kPages ? kPages : static_cast<uint32_t>(needed);
  return *count;
}

namespace {

// A storage mode's page and block (256 bytes) in pixels, and the mode whose arrangement the
// page walk reads.
struct Tiling {
  uint32_t pw, ph, bw, bh, psm;
};

Tiling TilingOf(uint32_t psm) {
  switch (psm) {
    case gs::PSMCT16: case gs::PSMCT16S: case gs::PSMZ16: case gs::PSMZ16S:
      return {64, 64, 16, 8, psm};
    case gs::PSMT8:
      return {128, 64, 16, 16, psm};
    case gs::PSMT4:
      return {128, 128, 32, 16, psm};
    case gs::PSMCT32: case gs::PSMCT24: case gs::PSMT8H: case gs::PSMT4HL: case gs::PSMT4HH: case gs::PSMZ32:
    case gs::PSMZ24:
      return {64, 32, 8, 8, psm};
    default:
      return {64, 32, 8, 8, gs::PSMCT32};
  }
}

// The stretches [lo, hi) of coordinates below 2048 that len coordinates from start cover.
uint32_t Spans(uint32_t start, uint32_t len, uint32_t lo[2], uint32_t hi[2]) {
  if (len >= 2048) {
    lo[0] = 0, hi[0] = 2048;
    return 1;
  }
  const uint32_t end = start + len;
  lo[0] = start, hi[0] = end < 2048 ? end : 2048;
  if (end <= 2048) return 1;
  lo[1] = 0, hi[1] = end - 2048;
  return 2;
}

}  // namespace

uint32_t TransferPages(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       PageSet* pages) {
  if (w == 0 || h == 0) return static_cast<uint32_t>(pages->count());
  const Tiling t = TilingOf(psm);
  uint32_t xlo[2], xhi[2], ylo[2], yhi[2];
  const uint32_t nx = Spans(x & 0x7FF, w, xlo, xhi), ny = Spans(y & 0x7FF, h, ylo, yhi);
  uint32_t nib;
  for (uint32_t j = 0; j < ny; ++j) {
    for (uint32_t i = 0; i < nx; ++i) {
      // Page by page of the buffer's arrangement: a page the stretch covers whole holds
      // blocks bp + 32 * n .. + 31, which lie in one page or, from a base block inside a
      // page, two; a page covered in part is walked block by block.
      for (uint32_t py = ylo[j] / t.ph * t.ph; py < yhi[j]; py += t.ph) {
        const uint32_t y0 = std::max(py, ylo[j]), y1 = std::min(py + t.ph, yhi[j]);
        for (uint32_t px = xlo[i] / t.pw * t.pw; px < xhi[i]; px += t.pw) {
          const uint32_t x0 = std::max(px, xlo[i]), x1 = std::min(px + t.pw, xhi[i]);
          if (x0 == px && x1 == px + t.pw && y0 == py && y1 == py + t.ph) {
            const uint32_t n = gs::Memory::Address(0, bw, px, py, t.psm, &nib) >> 13;
            const uint32_t first = n * 32 + bp;
            pages->set((first >> 5) % kPages);
            pages->set(((first + 31) >> 5) % kPages);
            continue;
          }
          for (uint32_t by = y0 / t.bh * t.bh; by < y1; by += t.bh)
            for (uint32_t bx = x0 / t.bw * t.bw; bx < x1; bx += t.bw)
              pages->set((gs::Memory::Address(bp, bw, bx, by, t.psm, &nib) >> 13) % kPages);
        }
      }
    }
  }
  return static_cast<uint32_t>(pages->count());
}

uint32_t MirrorGen() { return g_upload_gen; }

const uint8_t* MirrorData() {
  XferFlush();
  return Mem().data();
}

uint32_t PageGen(uint32_t page) { return g_page_gen[page & (kPages - 1)]; }

ps2host::gs::Memory& MirrorMemory() { return Mem(); }

uint64_t* Regs() { return g_reg; }

void MirrorSeed(const uint8_t* bytes) {
  XferFlush();
  std::memcpy(Mem().data(), bytes, gs::kMemorySize);
  MirrorRenewAll();
}

void MirrorRenewAll() {
  ++g_upload_gen;
  for (uint32_t& g : g_page_gen) g = g_upload_gen;
}

void SetArtHooks(ArtSnapshotFn snapshot, ArtSnapshotTexFn snapshot_tex) {
  g_art_snapshot = snapshot;
  g_art_snapshot_tex = snapshot_tex;
}

}  // namespace qvnnative
