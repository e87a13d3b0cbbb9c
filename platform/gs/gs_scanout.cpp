// The software GS's display circuits: the picture of a vblank as PMODE, DISPFB1/2,
// DISPLAY1/2 and BGCOLOR show local memory. The picture is composed a row at a time, each
// frame-buffer row read page by page through the page tables; it is composed again only
// when the display registers or the pages it shows changed, and it reaches the device
// through a ring of images filled from host buffers kept with them.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/gs/gs_impl.h"

namespace qvngs {
namespace gsi {
// gs_scanout_simd.cpp. Circuit 1's pixels src blended over under (or the background colour
// bg where under is null), at alpha ALP (mmod) or twice the pixel's own capped at 255;
// results opaque.
void BlendRow(uint32_t* out, const uint32_t* src, const uint32_t* under, uint32_t bg, uint32_t n, bool mmod,
              uint32_t alp);
// n 32-bit pixels of a frame-buffer row from column c0 on (wrapping at 2048), ORed with
// or_mask: orow is the page table's row of offsets, ws the page width's shift, row_page the
// row's first page (before wrapping at 512); `groups`: eight pixels lie as kGroup32 says.
void ReadRow32(const uint8_t* m, const uint16_t* orow, uint32_t ws, uint32_t row_page, uint32_t c0, uint32_t n,
               uint32_t* out, uint32_t or_mask, bool groups, std::bitset<512>* shown);
// Sums of the samples' channels (two words a pixel: red and blue as 16-bit fields, green)
// and their rounded mean for a rate of 2, 4, 8 or 16.
void AddSample(uint32_t* sum, const uint32_t* pic, size_t n);
void MeanOfSamples(const uint32_t* sum, uint32_t* out, size_t n, uint32_t rate);

namespace {

using namespace ps2host::gs;

void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[qvn-gpu] gs: %s\n", buf);
}

uint32_t Expand16(uint32_t v) {
  return ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9) | ((v & 0x8000) ? 0x80000000u : 0);
}

// Where the samples of a rate lie in the pixel: gx across and gy down, sample s at column
// s % gx and row s / gx of that grid (offsets in Grid's SampleOffset, gs_draw.cpp).
struct SampleGrid {
  uint32_t gx, gy;
};
SampleGrid Grid(uint32_t rate) {
  switch (rate) {
    case 2: return {2, 1};
    case 4: return {2, 2};
    case 8: return {4, 2};
    case 16: return {4, 4};
    default: return {1, 1};
  }
}

struct Circuit {
  bool on = false;
  uint32_t fbp, fbw, psm, dbx, dby;
  int32_t dx, dy;
  uint32_t magh, magv, w, h;  // w, h in CRT units (DW + 1, DH + 1)
};

Circuit ReadCircuit(bool on, uint64_t dispfb, uint64_t display) {
  Circuit c;
  c.on = on;
  c.fbp = Bits(dispfb, 0, 9);
  c.fbw = Bits(dispfb, 9, 6);
  c.psm = Bits(dispfb, 15, 5);
  c.dbx = Bits(dispfb, 32, 11);
  c.dby = Bits(dispfb, 43, 11);
  c.dx = static_cast<int32_t>(Bits(display, 0, 12));
  c.dy = static_cast<int32_t>(Bits(display, 12, 11));
  c.magh = Bits(display, 23, 4) + 1;
  c.magv = Bits(display, 27, 2) + 1;
  c.w = Bits(display, 32, 12) + 1;
  c.h = Bits(display, 44, 11) + 1;
  return c;
}

// The storage mode a circuit reads: CT24, CT16 and CT16S as themselves, anything else as CT32.
uint32_t DisplayPsm(uint32_t psm) {
  return (psm == PSMCT24 || psm == PSMCT16 || psm == PSMCT16S) ? psm : PSMCT32;
}

// What the display registers ask for: the picture covers the union of the enabled display
// rectangles, sampled at the magnification of the first enabled circuit.
struct Plan {
  Circuit c[2];
  int32_t x0 = 0, y0 = 0;
  uint32_t width = 0, height = 0;
  uint32_t lead_magh = 1, lead_magv = 1;
  bool mmod = false, slbg = false;
  uint32_t alp = 0, bg = 0;
};

// false when no circuit is on or the picture is empty.
bool MakePlan(const PrivRegisterState& priv, Plan* p) {
  const uint64_t pmode = priv[PrivRegisterState::PMODE];
  p->c[0] = ReadCircuit(pmode & 1, priv[PrivRegisterState::DISPFB1], priv[PrivRegisterState::DISPLAY1]);
  p->c[1] = ReadCircuit(pmode & 2, priv[PrivRegisterState::DISPFB2], priv[PrivRegisterState::DISPLAY2]);
  if (!p->c[0].on && !p->c[1].on) return false;
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const Circuit& k : p->c) {
    if (!k.on) continue;
    x0 = std::min(x0, k.dx);
    y0 = std::min(y0, k.dy);
    x1 = std::max(x1, k.dx + static_cast<int32_t>(k.w));
    y1 = std::max(y1, k.dy + static_cast<int32_t>(k.h));
  }
  const Circuit& lead = p->c[0].on ? p->c[0] : p->c[1];
  p->x0 = x0;
  p->y0 = y0;
  p->lead_magh = lead.magh;
  p->lead_magv = lead.magv;
  p->width = std::min<uint32_t>(2048, static_cast<uint32_t>(x1 - x0) / lead.magh);
  p->height = std::min<uint32_t>(2048, static_cast<uint32_t>(y1 - y0) / lead.magv);
  p->mmod = (pmode >> 5) & 1;
  p->slbg = (pmode >> 7) & 1;
  p->alp = Bits(pmode, 8, 8);
  p->bg = static_cast<uint32_t>(priv[PrivRegisterState::BGCOLOR]) & 0xFFFFFF;
  return p->width && p->height;
}

// Per circuit: the output columns [lo, hi) it covers and, for each, the frame-buffer column.
void Columns(const Plan& p, int i, uint32_t* sx, uint32_t* lo, uint32_t* hi) {
  const Circuit& k = p.c[i];
  *lo = p.width;
  *hi = 0;
  if (!k.on) {
    *lo = 0;
    return;
  }
  for (uint32_t ox = 0; ox < p.width; ++ox) {
    const int32_t cx = p.x0 + static_cast<int32_t>(ox * p.lead_magh);
    if (cx < k.dx || cx >= k.dx + static_cast<int32_t>(k.w)) continue;
    *lo = std::min(*lo, ox);
    *hi = ox + 1;
    sx[ox] = (k.dbx + static_cast<uint32_t>(cx - k.dx) / k.magh) & 2047;
  }
}

// ---------------------------------------------------------------------------------------
// The reference: every pixel through the addressing function, every sample blended one
// channel at a time.

// Displayed pixels of frame-buffer row y at columns sx[lo..hi) as RGBA8 (alpha as
// stored: 0x80 means 1.0).
void ReadDisplayRow(const uint8_t* m, const Circuit& c, uint32_t y, const uint32_t* sx, uint32_t lo, uint32_t hi,
                    uint32_t* out) {
  const uint32_t psm = DisplayPsm(c.psm);
  const Swizzle& sw = *SwizzleOf(psm);
  const uint32_t bp = c.fbp * 32, ppr = PagesPerRow(sw, c.fbw);
  for (uint32_t ox = lo; ox < hi; ++ox) {
    const uint32_t a = SwzAddress(sw, bp, ppr, sx[ox], y);
    uint32_t v;
    if (psm == PSMCT16 || psm == PSMCT16S) {
      uint16_t h;
      std::memcpy(&h, m + a, 2);
      v = Expand16(h);
    } else {
      std::memcpy(&v, m + a, 4);
      if (psm == PSMCT24) v = (v & 0xFFFFFF) | 0x80000000u;
    }
    out[ox] = v;
  }
}

void PictureReference(const Plan& p, const uint8_t* mb, uint32_t* dst) {
  const Circuit* c = p.c;
  const uint32_t width = p.width;
  uint32_t lo[2] = {0, 0}, hi[2] = {0, 0};
  std::vector<uint32_t> sx[2], line[2];
  for (int i = 0; i < 2; ++i) {
    if (!c[i].on) continue;
    sx[i].assign(width, 0);
    line[i].assign(width, 0);
    Columns(p, i, sx[i].data(), &lo[i], &hi[i]);
  }
  const bool mmod = p.mmod, slbg = p.slbg;
  const uint32_t alp = p.alp, bg = p.bg;
  for (uint32_t oy = 0; oy < p.height; ++oy) {
    const int32_t cy = p.y0 + static_cast<int32_t>(oy * p.lead_magv);
    uint32_t* out = dst + size_t{oy} * width;
    bool row_in[2];
    for (int i = 0; i < 2; ++i) {
      const Circuit& k = c[i];
      row_in[i] = k.on && cy >= k.dy && cy < k.dy + static_cast<int32_t>(k.h) && lo[i] < hi[i];
      if (!row_in[i]) continue;
      const uint32_t y = (k.dby + static_cast<uint32_t>(cy - k.dy) / k.magv) & 2047;
      ReadDisplayRow(mb, k, y, sx[i].data(), lo[i], hi[i], line[i].data());
    }
    const bool blend = c[1].on || slbg;
    for (uint32_t ox = 0; ox < width; ++ox) {
      const bool in0 = row_in[0] && ox >= lo[0] && ox < hi[0];
      const bool in1 = row_in[1] && ox >= lo[1] && ox < hi[1];
      uint32_t rgb;
      if (in0) {
        const uint32_t p0 = line[0][ox];
        if (blend) {
          const uint32_t under = (in1 && !slbg) ? line[1][ox] : bg;
          const uint32_t a = mmod ? alp : std::min<uint32_t>(2 * (p0 >> 24), 255);
          rgb = 0;
          for (int ch = 0; ch < 3; ++ch) {
            const uint32_t sv = (p0 >> (8 * ch)) & 255, dv = (under >> (8 * ch)) & 255;
            rgb |= ((sv * a + dv * (255 - a)) / 255) << (8 * ch);
          }
        } else {
          rgb = p0 & 0xFFFFFF;
        }
      } else if (in1) {
        rgb = line[1][ox] & 0xFFFFFF;
      } else {
        rgb = slbg ? bg : 0;
      }
      out[ox] = rgb | 0xFF000000u;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Rows through the page tables.

// Whether every aligned group of `n` pixels of a page row lies at the offsets `at` from its
// first pixel (then a group is read with a few 8-byte copies).
bool GroupsFollow(const Swizzle& sw, uint32_t n, const uint32_t* at) {
  const uint32_t w = 1u << sw.width_shift, h = 1u << sw.height_shift;
  for (uint32_t y = 0; y < h; ++y) {
    const uint16_t* row = sw.offsets + (y << sw.width_shift);
    for (uint32_t x = 0; x < w; x += n) {
      // The group starts in the first or second 8 bytes of a 64-byte column.
      if ((row[x] & 63) != 0 && (row[x] & 63) != 8) return false;
      for (uint32_t k = 0; k < n; ++k) {
        if (row[x + k] != row[x] + at[k]) return false;
      }
    }
  }
  return true;
}

// 32-bit pixels 8k..8k+7 of a page row: pairs of words 16 bytes apart.
constexpr uint32_t kGroup32[8] = {0, 4, 16, 20, 32, 36, 48, 52};
// 16-bit pixels 16k..16k+15: (p, p + 8, p + 1, p + 9) in 8 bytes, 16 bytes apart.
constexpr uint32_t kGroup16[16] = {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54};

// A circuit's frame buffer as the row reader walks it.
struct Fb {
  const Swizzle* sw = nullptr;
  uint32_t fbp = 0, ppr = 1;
  bool b16 = false;     // CT16 / CT16S (else 32-bit words)
  bool ct24 = false;
  bool groups = false;  // pixel groups follow kGroup32 / kGroup16
};

Fb FrameOf(const Circuit& c) {
  static const bool g32 = GroupsFollow(*SwizzleOf(PSMCT32), 8, kGroup32);
  static const bool g24 = GroupsFollow(*SwizzleOf(PSMCT24), 8, kGroup32);
  static const bool g16 = GroupsFollow(*SwizzleOf(PSMCT16), 16, kGroup16);
  static const bool g16s = GroupsFollow(*SwizzleOf(PSMCT16S), 16, kGroup16);
  Fb f;
  const uint32_t psm = DisplayPsm(c.psm);
  f.sw = SwizzleOf(psm);
  f.fbp = c.fbp;
  f.ppr = PagesPerRow(*f.sw, c.fbw);
  f.b16 = psm == PSMCT16 || psm == PSMCT16S;
  f.ct24 = psm == PSMCT24;
  f.groups = psm == PSMCT32 ? g32 : psm == PSMCT24 ? g24 : psm == PSMCT16 ? g16 : g16s;
  return f;
}

inline void Show(std::bitset<512>* shown, uint32_t page) {
  if (shown) shown->set(page);
}

// n pixels of frame-buffer row y from column c0 on (wrapping at 2048) into out: 32-bit
// modes as stored, 16-bit ones expanded. The row is walked a page at a time: within a page
// an address is the page's plus the page table's offset, never past the page.
void ReadSpan(const uint8_t* m, const Fb& f, uint32_t y, uint32_t c0, uint32_t n, uint32_t* out, uint32_t or_mask,
              std::bitset<512>* shown) {
  const Swizzle& sw = *f.sw;
  const uint32_t ws = sw.width_shift, w = 1u << ws;
  const uint16_t* orow = sw.offsets + ((y & ((1u << sw.height_shift) - 1)) << ws);
  const uint32_t row_page = (y >> sw.height_shift) * f.ppr + f.fbp;
  if (!f.b16) {
    ReadRow32(m, orow, ws, row_page, c0, n, out, or_mask, f.groups, shown);
    return;
  }
  for (uint32_t j = 0; j < n;) {
    const uint32_t x = (c0 + j) & 2047, cx = x & (w - 1);
    const uint32_t len = std::min(w - cx, n - j);
    const uint32_t page = (row_page + (x >> ws)) & 511;
    Show(shown, page);
    const uint8_t* pg = m + size_t{page} * 8192;
    const uint16_t* r = orow + cx;
    uint32_t* o = out + j;
    uint32_t i = 0;
    if (f.groups) {
      for (; i < len && ((cx + i) & 15); ++i) o[i] = Expand16(Load16(pg, r[i])) | or_mask;
      for (; i + 16 <= len; i += 16) {
        const uint8_t* s = pg + r[i];
        uint16_t t[16];
        std::memcpy(t, s, 8);
        std::memcpy(t + 4, s + 16, 8);
        std::memcpy(t + 8, s + 32, 8);
        std::memcpy(t + 12, s + 48, 8);
        for (uint32_t k = 0; k < 8; ++k) {
          o[i + k] = Expand16(t[2 * k]) | or_mask;
          o[i + 8 + k] = Expand16(t[2 * k + 1]) | or_mask;
        }
      }
    }
    for (; i < len; ++i) o[i] = Expand16(Load16(pg, r[i])) | or_mask;
    j += len;
  }
}

// Pixels of frame-buffer row y at columns sx[lo..hi) into out[lo..hi), as ReadSpan gives
// them; `run`: the columns follow one another (modulo 2048).
void ReadColumns(const uint8_t* m, const Fb& f, uint32_t y, const uint32_t* sx, uint32_t lo, uint32_t hi, bool run,
                 uint32_t* out, uint32_t or_mask, std::bitset<512>* shown) {
  if (run) {
    ReadSpan(m, f, y, sx[lo], hi - lo, out + lo, or_mask, shown);
    return;
  }
  const Swizzle& sw = *f.sw;
  for (uint32_t ox = lo; ox < hi; ++ox) {
    const uint32_t a = SwzAddress(sw, f.fbp * 32, f.ppr, sx[ox], y);
    Show(shown, a >> 13);
    out[ox] = (f.b16 ? Expand16(Load16(m, a)) : Load32(m, a)) | or_mask;
  }
}

// The picture of one sample's memory, row by row; `shown` (if not null) gets the pages read.
void PictureRows(const Plan& p, const uint8_t* mb, uint32_t* dst, const uint32_t* const sx[2], const uint32_t lo[2],
                 const uint32_t hi[2], const bool run[2], uint32_t* const line[2], std::bitset<512>* shown) {
  const Circuit* c = p.c;
  const uint32_t width = p.width;
  const Fb fb[2] = {c[0].on ? FrameOf(c[0]) : Fb{}, c[1].on ? FrameOf(c[1]) : Fb{}};
  const uint32_t opaque = 0xFF000000u;
  const uint32_t back = (p.slbg ? p.bg : 0) | opaque;  // where no circuit shows
  // One circuit drawn as it stands: circuit 1 without the background to blend with, or
  // circuit 2 alone (nothing blends over it).
  const int alone = (c[0].on && !c[1].on && !p.slbg) ? 0 : (!c[0].on && c[1].on) ? 1 : -1;
  for (uint32_t oy = 0; oy < p.height; ++oy) {
    const int32_t cy = p.y0 + static_cast<int32_t>(oy * p.lead_magv);
    uint32_t* out = dst + size_t{oy} * width;
    bool row_in[2];
    uint32_t y[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const Circuit& k = c[i];
      row_in[i] = k.on && cy >= k.dy && cy < k.dy + static_cast<int32_t>(k.h) && lo[i] < hi[i];
      if (row_in[i]) y[i] = (k.dby + static_cast<uint32_t>(cy - k.dy) / k.magv) & 2047;
    }
    if (alone >= 0) {
      const int i = alone;
      if (!row_in[i]) {
        std::fill(out, out + width, back);
        continue;
      }
      std::fill(out, out + lo[i], back);
      ReadColumns(mb, fb[i], y[i], sx[i], lo[i], hi[i], run[i], out, opaque, shown);
      std::fill(out + hi[i], out + width, back);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!row_in[i]) continue;
      ReadColumns(mb, fb[i], y[i], sx[i], lo[i], hi[i], run[i], line[i], 0, shown);
      if (fb[i].ct24) {
        for (uint32_t ox = lo[i]; ox < hi[i]; ++ox) line[i][ox] = (line[i][ox] & 0xFFFFFF) | 0x80000000u;
      }
    }
    // Cut the row where a circuit starts or ends; each piece is one case.
    uint32_t cut[6] = {0, width, 0, 0, 0, 0};
    uint32_t ncut = 2;
    for (int i = 0; i < 2; ++i) {
      if (!row_in[i]) continue;
      cut[ncut++] = lo[i];
      cut[ncut++] = hi[i];
    }
    std::sort(cut, cut + ncut);
    for (uint32_t k = 0; k + 1 < ncut; ++k) {
      const uint32_t s = cut[k], e = cut[k + 1];
      if (s == e) continue;
      const bool in0 = row_in[0] && s >= lo[0] && e <= hi[0];
      const bool in1 = row_in[1] && s >= lo[1] && e <= hi[1];
      if (in0) {
        // c[1] on or SLBG: circuit 1 blends over circuit 2 or the background.
        const uint32_t* under = (in1 && !p.slbg) ? line[1] + s : nullptr;
        BlendRow(out + s, line[0] + s, under, p.bg, e - s, p.mmod, p.alp);
      } else if (in1) {
        for (uint32_t ox = s; ox < e; ++ox) out[ox] = line[1][ox] | opaque;
      } else {
        std::fill(out + s, out + e, back);
      }
    }
  }
}

}  // namespace

}  // namespace gsi

using namespace gsi;

namespace {

// Composes the picture into m.scanout; false when it is empty.
bool Compose(GSInterface::Impl& m, const VSyncInfo& info, uint32_t* out_w, uint32_t* out_h) {
  Plan p;
  if (!MakePlan(m.priv, &p)) return false;
  const uint32_t width = p.width, height = p.height;
  const size_t n = size_t{width} * height;
  // Per circuit: the columns it covers, whether they follow one another, and a row's pixels.
  uint32_t lo[2] = {0, 0}, hi[2] = {0, 0};
  bool run[2] = {true, true};
  const uint32_t* sx[2] = {nullptr, nullptr};
  uint32_t* line[2] = {nullptr, nullptr};
  if (!m.scan_reference) {
    for (int i = 0; i < 2; ++i) {
      if (!p.c[i].on) continue;
      std::vector<uint32_t>& s = m.scan_sx[i];
      if (s.size() < width) s.resize(2048);
      if (m.scan_line[i].size() < width) m.scan_line[i].resize(2048);
      Columns(p, i, s.data(), &lo[i], &hi[i]);
      for (uint32_t ox = lo[i]; ox + 1 < hi[i]; ++ox) run[i] = run[i] && s[ox + 1] == ((s[ox] + 1) & 2047);
      sx[i] = s.data();
      line[i] = m.scan_line[i].data();
    }
  }
  auto picture = [&](const uint8_t* mem, uint32_t* dst, bool first) {
    if (m.scan_reference) {
      PictureReference(p, mem, dst);
    } else {
      PictureRows(p, mem, dst, sx, lo, hi, run, line, first ? &m.shown : nullptr);
    }
  };
  uint32_t ow = width, oh = height;
  if (m.scanout.size() != n) m.scanout.resize(n);
  if (m.ss_rate == 1) {
    picture(m.mem.data(), m.scanout.data(), true);
  } else {
    // Each sample's picture, then either the samples side by side at their places in the
    // pixel (high-resolution scan-out) or their mean.
    const SampleGrid g = Grid(m.ss_rate);
    const bool hires = info.high_resolution_scanout && m.ss_rate >= 4 && width * g.gx <= 4096 && height * g.gy <= 4096;
    if (m.sample_pic.size() != n) m.sample_pic.resize(n);
    if (hires) {
      ow = width * g.gx;
      oh = height * g.gy;
      if (m.scanout.size() != size_t{ow} * oh) m.scanout.resize(size_t{ow} * oh);
    } else {
      m.sample_sum.assign(n * (m.scan_reference ? 3 : 2), 0);
    }
    for (uint32_t smp = 0; smp < m.ss_rate; ++smp) {
      picture(m.Sample(smp).data(), m.sample_pic.data(), smp == 0);
      const uint32_t* pic = m.sample_pic.data();
      if (hires) {
        const uint32_t gx = smp % g.gx, gy = smp / g.gx;
        for (uint32_t y = 0; y < height; ++y) {
          uint32_t* row = &m.scanout[(size_t{y} * g.gy + gy) * ow + gx];
          const uint32_t* src = pic + size_t{y} * width;
          for (uint32_t x = 0; x < width; ++x) row[size_t{x} * g.gx] = src[x];
        }
      } else if (!m.scan_reference) {
        AddSample(m.sample_sum.data(), pic, n);
      } else {
        uint32_t* sum = m.sample_sum.data();
        for (size_t i = 0; i < n; ++i) {
          sum[3 * i] += pic[i] & 255;
          sum[3 * i + 1] += (pic[i] >> 8) & 255;
          sum[3 * i + 2] += (pic[i] >> 16) & 255;
        }
      }
    }
    if (!hires && !m.scan_reference) {
      MeanOfSamples(m.sample_sum.data(), m.scanout.data(), n, m.ss_rate);
    } else if (!hires) {
      const uint32_t half = m.ss_rate / 2, rate = m.ss_rate;
      const uint32_t* sum = m.sample_sum.data();
      for (size_t i = 0; i < n; ++i) {
        m.scanout[i] = ((sum[3 * i] + half) / rate) | ((sum[3 * i + 1] + half) / rate) << 8 |
                       ((sum[3 * i + 2] + half) / rate) << 16 | 0xFF000000u;
      }
    }
  }
  *out_w = ow;
  *out_h = oh;
  return true;
}

constexpr uint32_t kLayoutUndefined = 0, kLayoutTransferDst = 7;

}  // namespace

// The picture's device image: a new picture goes into the next image of the ring (made or
// remade for its size) through that image's host buffer; an unchanged one keeps its image,
// moved to the layout asked for if a user left it in another.
Vulkan::Image* GSInterface::Impl::ScanImage(const VSyncInfo& info, bool fresh) {
  const VkImageLayout want =
      static_cast<VkImageLayout>(info.dst_layout == kLayoutUndefined ? kLayoutTransferDst : info.dst_layout);
  if (!fresh && scan_image) {
    if (scan_image->get_layout() != want) {
      Vulkan::CommandBufferHandle cmd = device->request_command_buffer();
      if (!cmd) return nullptr;
      cmd->image_barrier(*scan_image, scan_image->get_layout(), want, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
      device->submit(cmd);
    }
    return scan_image;
  }
  scan_image = nullptr;
  const uint32_t ring = std::clamp(device->get_num_frame_contexts(), 3u, kScanRing);
  if (scan_next >= ring) scan_next = 0;
  ScanSlot& s = scan_ring[scan_next];
  // The upload from this buffer `ring` pictures ago must be over before it is written again;
  // it is, unless the device's frame contexts were not advanced in between.
  if (s.fence && !s.fence->wait_timeout(0)) s.fence->wait();
  s.fence = nullptr;
  const uint32_t w = scan_w, h = scan_h;
  const VkDeviceSize bytes = VkDeviceSize{w} * h * 4;
  if (!s.image || s.image->get_width() != w || s.image->get_height() != h) {
    s.image = nullptr;
    s.staging = nullptr;
    Vulkan::ImageCreateInfo ci;
    ci.width = w;
    ci.height = h;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::Host;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    s.image = device->create_image(ci);
    if (s.image) s.staging = device->create_buffer(bi);
    if (!s.image || !s.staging || !s.staging->get_mapped()) {
      s.image = nullptr;
      s.staging = nullptr;
      if (!image_failed_logged) {
        Log("scan-out image of %ux%u could not be created", w, h);
        image_failed_logged = true;
      }
      return nullptr;
    }
  }
  Vulkan::CommandBufferHandle cmd = device->request_command_buffer();
  if (!cmd) return nullptr;
  void* dst = s.staging->is_host_coherent() ? s.staging->get_mapped()
                                            : device->map_host_buffer(*s.staging, Vulkan::MEMORY_ACCESS_WRITE_BIT);
  std::memcpy(dst, scanout.data(), bytes);
  if (!s.staging->is_host_coherent()) device->unmap_host_buffer(*s.staging, Vulkan::MEMORY_ACCESS_WRITE_BIT);
  Vulkan::Image& img = *s.image;
  // Whatever read the image before (a blit of an earlier vblank) is done before it is
  // overwritten; its old contents do not matter.
  cmd->image_barrier(img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
  cmd->copy_buffer_to_image(img, *s.staging, 0, {0, 0}, {w, h});
  if (want != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
    cmd->image_barrier(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, want, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  } else {
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  }
  device->submit(cmd, &s.fence);
  scan_next = (scan_next + 1) % ring;
  scan_image = &img;
  return scan_image;
}

ScanoutResult GSInterface::vsync(const VSyncInfo& info) {
  Impl& m = *impl_;
  flush();
  uint64_t regs[15];
  for (uint32_t i = 0; i < 15; ++i) regs[i] = m.priv[i];
  const bool hires = info.high_resolution_scanout;
  bool same = m.scan_valid && !m.scan_reference && m.scan_rate == m.ss_rate && m.scan_hires == hires &&
              std::memcmp(regs, m.scan_regs, sizeof regs) == 0 && !(m.written & m.shown).any();
  m.dirtied |= m.written;
  m.written.reset();
  m.h2l_marked = false;
  if (!same) {
    std::memcpy(m.scan_regs, regs, sizeof regs);
    m.scan_rate = m.ss_rate;
    m.scan_hires = hires;
    m.scan_valid = true;
    m.shown.reset();
    ++m.scan_count;
    m.scan_w = m.scan_h = 0;
    if (!Compose(m, info, &m.scan_w, &m.scan_h)) m.scan_w = m.scan_h = 0;
  }
  if (!m.scan_w || !m.scan_h) return {};
  ScanoutResult r;
  r.width = m.scan_w;
  r.height = m.scan_h;
  r.pixels = m.scanout.data();
  if (m.device) r.image = m.ScanImage(info, !same);
  return r;
}

uint64_t GSInterface::scanouts() const { return impl_->scan_count; }

void GSInterface::set_reference_scanout(bool on) {
  impl_->scan_reference = on;
  impl_->scan_valid = false;
}

}  // namespace qvngs
