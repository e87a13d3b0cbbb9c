// The effects layer's GIF parser: one pass over every packet feeds the GS mirror's hooks,
// keeps a shadow of the drawing registers with a vertex queue whose drawing kicks go to the
// recorder, builds the ownership GS's copy of the stream (native draws in the marker
// colour, deferred draws as non-drawing kicks) and forwards the game's bytes to the main
// GS, cut only where a snapshot or a copy-back must read its memory. Also the per-vblank
// step, the native-batch announcement and the trace lines of debug.fx_trace.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/gif.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnfx {

// The default RGBAQ sets each colour byte to 0x80, and its upper half reads through F32 as 1.0f,
// so a vertex sent before any RGBAQ or ST write gets Q = 1.
RegShadow g{{}, 0x3F80000080808080ull, 0.0f, 0.0f, 0, 0, 0, {}, 0};
bool g_in_native = false;
// True only while an XYZ2 or XYZF2 write is being kicked, through A+D or PACKED; cleared as soon
// as that kick returns.
bool g_kick_rw = false;
// Set in Draw when a post phase begins; Gif then forwards the bytes before the current qword to
// the main GS and snapshots its memory.
bool g_snap_req = false;
// Set by TrxdirStep for a local-to-local transfer while a snapshotted phase is active; Gif then
// forwards through the current qword and calls CopyBack with g_copy_off and g_copy_len.
bool g_copy_req = false;
uint32_t g_copy_off = 0, g_copy_len = 0;
// Advanced only by Vsync, and it always moves forward; records and trace runs are keyed by it.
uint32_t g_frame = 0;
Counters g_count;

namespace {

// One GIF parser state per path, indexed by path & 3, so a packet split across calls resumes where
// it stopped.
qvngif::Path g_path[4];
// How many more path-1 tags belong to the announced native batch; each such tag decrements it.
int32_t g_native_next = 0;
uint64_t g_saved[4] = {};  // PRMODECONT, FOGCOL, FOG, DTHE when the batch began
// Set by NativeEnd when a native batch's packet ends; Restore clears it after sending the saved
// registers back.
bool g_restore_after = false;
// Set by Kick when Defer took the draw, so the caller makes the ownership copy's kick non-drawing.
bool g_defer_kick = false;
// Frame numbers from debug.fx_trace; Traced matches each of them and the frame after it.
std::vector<uint32_t> g_trace;

// The pending trace run.
struct Run {
  bool pending = false;
  uint64_t key[12] = {};
  uint32_t path = 0;
  bool native = false;
  uint32_t draws = 0;
  int32_t rect[4] = {};
  float uv[4] = {};
  uint32_t rgba = 0;
};
Run g_run;

// Reinterprets the low 32 bits as an IEEE float; the upper bits are ignored.
float F32(uint64_t bits) {
  const uint32_t b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Queues one vertex and draws once the primitive has enough: 1 for a point, 2 for a line, line
// strip or sprite, 3 for triangles. PRIM 7 is dropped outright.
void Kick(uint32_t path, uint32_t x, uint32_t y, uint32_t z, bool draws) {
  const uint32_t prim = static_cast<uint32_t>(g.regs[kPRIM]) & 7;
  if (prim == 7) return;
  const int32_t need = prim == 0 ? 1 : (prim <= 2 || prim == 6) ? 2 : 3;
  // The queue holds at most 3 vertices; when it is full, the vertex is not stored and the queued
  // ones are drawn again.
  if (g.count < 3) {
    g.vtx[g.count++] = Vtx{x, y, z, static_cast<uint32_t>(g.rgbaq), g.fog, g.s, g.t, F32(g.rgbaq >> 32), g.u, g.v};
    if (g.count < need) return;
  }
  // False for XYZ3, XYZF3 or a PACKED vertex with ADC set: the vertex is queued but nothing is
  // drawn.
  if (draws) {
    // A deferred draw never reaches Draw, so it is counted here instead.
    if (Defer(g.vtx, static_cast<uint32_t>(need), prim)) {
      g_defer_kick = true;
      ++g_count.draws;
      if (Traced()) TraceDraw(path, g.vtx, static_cast<uint32_t>(need), true);
    } else {
      NoteDraw(g.vtx, static_cast<uint32_t>(need), prim);
      Draw(path, g.vtx, static_cast<uint32_t>(need), prim);
    }
  }
  // Keeps the vertices the next kick reuses. Strip A,B,C then D: after the first draw the queue is
  // B,C with count 2, so D draws B,C,D. A fan keeps vertex 0 and moves the newest vertex into slot
  // 1.
  switch (prim) {
    case 4:  // strip
      g.vtx[0] = g.vtx[1];
      g.vtx[1] = g.vtx[2];
      g.count = 2;
      break;
    case 5:  // fan
      g.vtx[1] = g.vtx[2];
      g.count = 2;
      break;
    case 2:  // line strip
      g.vtx[0] = g.vtx[1];
      g.count = 1;
      break;
    default:
      g.count = 0;
      break;
  }
}

void TraceTrxdir(uint32_t path, uint64_t trxdir) {
  // Flushes the pending draw run first, so its line appears in the log before the transfer's.
  FlushRun();
  const uint64_t b = g.regs[kBITBLTBUF], p = g.regs[kTRXPOS], r = g.regs[kTRXREG];
  // Extracts `bits` bits starting at bit `at`.
  const auto f = [](uint64_t v, int at, int bits) { return static_cast<unsigned>((v >> at) & ((1ull << bits) - 1)); };
  Log("v%u p%u TRXDIR %u: src bp %#x bw %u psm %#x (%u,%u) -> dst bp %#x bw %u psm %#x (%u,%u) %ux%u", g_frame, path,
      static_cast<unsigned>(trxdir & 3), f(b, 0, 14), f(b, 16, 6), f(b, 24, 6), f(p, 0, 11), f(p, 16, 11), f(b, 32, 14),
      f(b, 48, 6), f(b, 56, 6), f(p, 32, 11), f(p, 48, 11), f(r, 0, 12), f(r, 32, 12));
}

// A register write through A+D, REGLIST or a PACKED register descriptor.
void SetReg(uint32_t path, uint32_t a, uint64_t value) {
  switch (a) {
    case kPRIM:
      g.regs[kPRIM] = value;
      // A new PRIM starts a new primitive, so queued vertices are discarded.
      g.count = 0;
      break;
    case kRGBAQ:
      g.rgbaq = value;
      break;
    case kST:
      g.s = F32(value);
      g.t = F32(value >> 32);
      break;
    case kUV:
      g.u = static_cast<uint32_t>(value) & 0x3FFF;
      g.v = static_cast<uint32_t>(value >> 16) & 0x3FFF;
      break;
    case kXYZF2:
    case kXYZF3:
      // XYZF carries its fog coefficient in the top byte and a 24-bit Z from bit 32; XYZ carries a
      // full 32-bit Z.
      g.fog = static_cast<uint32_t>(value >> 56);
      Kick(path, value & 0xFFFF, (value >> 16) & 0xFFFF, (value >> 32) & 0xFFFFFF, a == kXYZF2);
      break;
    case kXYZ2:
    case kXYZ3:
      Kick(path, value & 0xFFFF, (value >> 16) & 0xFFFF, static_cast<uint32_t>(value >> 32), a == kXYZ2);
      break;
    case kFOG:
      g.fog = static_cast<uint32_t>(value >> 56);
      break;
    case kTEX2_1:
    case kTEX2_1 + 1: {
      // TEX2 replaces the format and palette fields of the context's TEX0, as in the GS.
      uint64_t& tex0 = g.regs[a - 0x10];
      // Bits in the first mask come from TEX2; the bits in the second stay as TEX0 had them.
      tex0 = (value & 0xFFFFFFE003F00000ull) | (tex0 & 0x1FFC0FFFFFull);
      g.regs[a] = value;
      break;
    }
    default:
      // Any other address is masked to its low byte before it indexes the shadow.
      g.regs[a & 0xFF] = value;
      if (a == kTRXDIR) {
        if (Traced()) TraceTrxdir(path, value);
        // May record a copy destination and set g_copy_req for Gif to act on after this qword.
        TrxdirStep(path, value);
      }
      break;
  }
}

// A PACKED XYZ qword's kick, with the rewrites of its ownership copy.
void PackedKick(uint32_t path, uint32_t desc, uint64_t lo, uint64_t hi, uint64_t* out_hi, bool native_own) {
  // ADC in bit 47 of the high word suppresses the drawing kick, just as XYZ3 would.
  const bool adc = (hi >> 47) & 1;
  const uint32_t x = lo & 0xFFFF, y = (lo >> 32) & 0xFFFF;
  // Only descriptors 4 and 5, the drawing forms, are marked.
  g_kick_rw = desc == 4 || desc == 5;
  // Descriptors 4 and 12 carry fog in hi bits 36-43 and a 24-bit Z from hi bit 4; inside a native
  // batch the copy's fog is cleared.
  if (desc == 4 || desc == 12) {
    g.fog = (hi >> 36) & 0xFF;
    Kick(path, x, y, (hi >> 4) & 0xFFFFFF, desc == 4 && !adc);
    if (native_own) *out_hi &= ~(0xFFull << 36);
  } else {
    Kick(path, x, y, static_cast<uint32_t>(hi), desc == 5 && !adc);
  }
  g_kick_rw = false;
  // A deferred draw gets ADC set in the ownership copy, so that GS takes the vertex without
  // drawing.
  if (g_defer_kick) {
    g_defer_kick = false;
    *out_hi |= 1ull << 47;
  }
}

// The marker rewrite of one register word inside a native batch: fogging on and blending
// off for PRIM, fog coefficient 0 for XYZF and FOG.
uint64_t NativeWord(uint32_t a, uint64_t v) {
  if (a == kPRIM) return (v & ~0x60ull) | 0x20;
  if (a == kXYZF2 || a == kXYZF3 || a == kFOG) return v & ~(0xFFull << 56);
  return v;
}

// Batches run only on path 1 and close at the end of their packet. The result tells whether a
// restore is still pending, including one left from earlier.
bool NativeEnd(uint32_t p, const qvngif::Path& P) {
  if (p == 1 && g_in_native && qvngif::AtPacketEnd(P)) {
    g_in_native = false;
    g_restore_after = true;
  }
  return g_restore_after;
}

void Restore() {
  // Cleared even without an ownership GS, so a stale flag cannot trigger a later restore.
  g_restore_after = false;
  if (!OwnOn()) return;
  OwnAd(kPRMODECONT, g_saved[0]);
  OwnAd(kFOGCOL, g_saved[1]);
  OwnAd(kFOG, g_saved[2]);
  OwnAd(kDTHE, g_saved[3]);
}

}  // namespace

void Log(const char* format, ...) {
  // vsnprintf truncates longer messages to 2047 characters.
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[fx] %s\n", buf);
}

bool Traced() {
  // With debug.fx_trace set to "100", frames 100 and 101 are traced.
  for (uint32_t n : g_trace)
    if (g_frame == n || g_frame == n + 1) return true;
  return false;
}

void TraceDraw(uint32_t path, const Vtx* vtx, uint32_t n, bool deferred) {
  // The run key: PRIM with bit 20 marking a deferred draw, TEX0 with its top three bits cleared,
  // and the other state that shapes a draw. Draws whose keys match merge into one log line.
  const uint64_t key[12] = {
      (g.regs[kPRIM] & 0x7FF) | (deferred ? 1ull << 20 : 0), CReg(kTEX0_1) & ~(7ull << 61), CReg(kCLAMP_1),
      CReg(kTEX1_1), CReg(kFRAME_1), CReg(kZBUF_1), CReg(kTEST_1), CReg(kALPHA_1), CReg(kFBA_1), g.regs[kPABE],
      g.regs[kDTHE], g.regs[kCOLCLAMP]};
  Run& r = g_run;
  // A new run starts when the path, the native state or any key word changes.
  if (!r.pending || r.path != path || r.native != g_in_native || std::memcmp(r.key, key, sizeof key) != 0) {
    FlushRun();
    r.pending = true;
    std::memcpy(r.key, key, sizeof key);
    r.path = path;
    r.native = g_in_native;
    r.draws = 0;
    // The sentinels make the first vertex set both ends of each range.
    r.rect[0] = r.rect[1] = 1 << 30;
    r.rect[2] = r.rect[3] = -(1 << 30);
    r.uv[0] = r.uv[1] = 1e30f;
    r.uv[2] = r.uv[3] = -1e30f;
    // The colour logged is the last vertex of the run's first draw.
    r.rgba = vtx[n - 1].rgba;
  }
  ++r.draws;
  const uint64_t xyo = CReg(kXYOFFSET_1), tex0 = CReg(kTEX0_1);
  const int32_t ofx = static_cast<int32_t>(xyo & 0xFFFF), ofy = static_cast<int32_t>((xyo >> 32) & 0xFFFF);
  const bool fst = (g.regs[kPRIM] >> 8) & 1;
  const float tw = static_cast<float>(1u << ((tex0 >> 26) & 15)), th = static_cast<float>(1u << ((tex0 >> 30) & 15));
  for (uint32_t i = 0; i < n; ++i) {
    const Vtx& v = vtx[i];
    // Screen coordinates are 12.4 fixed point after XYOFFSET: with an offset of 0x8000, x = 0x8100
    // gives pixel 16.
    const int32_t x = (static_cast<int32_t>(v.x) - ofx) / 16, y = (static_cast<int32_t>(v.y) - ofy) / 16;
    r.rect[0] = x < r.rect[0] ? x : r.rect[0];
    r.rect[1] = y < r.rect[1] ? y : r.rect[1];
    r.rect[2] = x > r.rect[2] ? x : r.rect[2];
    r.rect[3] = y > r.rect[3] ? y : r.rect[3];
    // With FST, UV are 12.4 texels; otherwise S/Q is scaled by the texture width 1 << TW. For
    // example, s 0.5, q 1 and TW 8 give u = 128.
    const float u = fst ? static_cast<float>(v.u) / 16.0f : v.s / v.q * tw;
    const float t = fst ? static_cast<float>(v.v) / 16.0f : v.t / v.q * th;
    r.uv[0] = u < r.uv[0] ? u : r.uv[0];
    r.uv[1] = t < r.uv[1] ? t : r.uv[1];
    r.uv[2] = u > r.uv[2] ? u : r.uv[2];
    r.uv[3] = t > r.uv[3] ? t : r.uv[3];
  }
}

void FlushRun() {
  Run& r = g_run;
  if (!r.pending) return;
  // Cleared first, so a Log call cannot emit the same run twice.
  r.pending = false;
  const uint64_t* k = r.key;
  const uint64_t prim = k[0], tex0 = k[1], frame = k[4], zbuf = k[5];
  const char* label = (prim >> 20) & 1 ? "DEF" : r.native ? "NAT" : "gs ";
  const auto f = [](uint64_t v, int at, int bits) { return static_cast<unsigned>((v >> at) & ((1ull << bits) - 1)); };
  Log("v%u p%u %s prim %u%s%s%s%s ctx%u x%u | FRAME fbp %#x fbw %u psm %#x msk %08x | ZBUF zbp %#x psm %#x msk %u | "
      "TEST %08x ALPHA %#llx | TEX0 tbp %#x tbw %u psm %#x %ux%u tcc %u tfx %u cbp %#x | CLAMP %#llx TEX1 %#llx | "
      "rect (%d,%d)-(%d,%d) uv (%.1f,%.1f)-(%.1f,%.1f) rgba %08x | FBA %u PABE %u DTHE %u COLCLAMP %u",
      g_frame, r.path, label, f(prim, 0, 3), (prim >> 4) & 1 ? " TME" : "", (prim >> 6) & 1 ? " ABE" : "",
      (prim >> 8) & 1 ? " FST" : "", (prim >> 5) & 1 ? " FGE" : "", f(prim, 9, 1), r.draws, f(frame, 0, 9),
      f(frame, 16, 6), f(frame, 24, 6), f(frame, 32, 32), f(zbuf, 0, 9), f(zbuf, 24, 4), f(zbuf, 32, 1),
      f(k[6], 0, 32), static_cast<unsigned long long>(k[7]), f(tex0, 0, 14), f(tex0, 14, 6), f(tex0, 20, 6),
      1u << f(tex0, 26, 4), 1u << f(tex0, 30, 4), f(tex0, 34, 1), f(tex0, 35, 2), f(tex0, 37, 14),
      static_cast<unsigned long long>(k[2]), static_cast<unsigned long long>(k[3]), r.rect[0], r.rect[1], r.rect[2],
      r.rect[3], static_cast<double>(r.uv[0]), static_cast<double>(r.uv[1]), static_cast<double>(r.uv[2]),
      static_cast<double>(r.uv[3]), r.rgba, f(k[8], 0, 1), f(k[9], 0, 1), f(k[10], 0, 1), f(k[11], 0, 1));
}

bool Init(Vulkan::Device* device) {
  g_trace.clear();
  // Numbers are split by any single character and parsed with base 0, so "100,0x200" gives 100 and
  // 512. Parsing stops at the first token that is not a number.
  if (const char* t = qvncfg::CStr("debug.fx_trace")) {
    const char* at = t;
    while (*at) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(at, &end, 0);
      if (end == at) break;
      g_trace.push_back(static_cast<uint32_t>(n));
      at = end;
      if (*at) ++at;
    }
  }
  InitOwn(device);
  // Without a device, the effects program is not built, but ownership is still initialised.
  if (device) {
    SetDeviceForTest(device);
    if (!FxProgram(*device)) FxFailed("the effects program");
  }
  Log("on: ownership %s (marker %06x), effect replay, %zu trace vsyncs", OwnMode(), kMarkerStored, g_trace.size());
  return true;
}

// Clamped so the count stays positive as an int32.
void NativeNext(uint32_t n) { g_native_next = n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n); }

void Resume() {
  for (qvngif::Path& p : g_path) p = qvngif::Path();
  g.count = 0;
  g_native_next = 0;
  // An open native batch is closed, and the ownership GS gets back the registers saved when the
  // batch began.
  if (g_in_native) {
    g_in_native = false;
    Restore();  // the ownership GS gets its registers back
  }
  g_restore_after = false;
  // Pending snapshot and copy requests are dropped so they cannot cut a later stream.
  g_kick_rw = g_defer_kick = g_snap_req = g_copy_req = false;
}

void Gif(uint32_t path, const uint8_t* data, uint32_t size, qvngs::GSInterface& gs, QwordHook qword_hook,
         void* context, ImageHook image_hook) {
  const uint32_t p = path & 3;
  // Copy data still pending from another path is queued before the ownership path switches.
  if (OwnThread() && OwnPending() && OwnPath() != p) OwnQueue();
  OwnSetPath(p);
  qvngif::Path& P = g_path[p];
  const bool copy = OwnOn();  // without an ownership GS its copy would only be dropped
  // A trailing part of a qword is not parsed but is still forwarded by the final transfer.
  const uint32_t qwords = size / 16;
  uint32_t fwd = 0;
  {
    qvnprof::Scope stage(1);
    uint32_t i = 0;
    while (i < qwords) {
      const uint32_t pos = i * 16;
      const uint8_t* q = data + pos;
      // Image data is passed over in bulk: n is the smaller of what the transfer has left and what
      // this buffer holds.
      if (P.left && P.flg >= qvngif::kImage) {
        const uint32_t n = P.left < qwords - i ? P.left : qwords - i;
        // Bulk only for two or more qwords, and with a qword hook only when the image hook takes
        // all n; otherwise each qword goes through the hook singly.
        if (n >= 2 && (!qword_hook || (image_hook && image_hook(context, q, n) == n))) {
          if (copy) OwnAppend(q, size_t{n} * 16);
          qvngif::Pass(P, n);
          i += n;
          if (NativeEnd(p, P)) Restore();
          continue;
        }
      }
      if (qword_hook) qword_hook(context, q);
      qvngif::Qword s;
      qvngif::Step(P, q, &s);
      // Only the ownership copy sees these rewrites; the main GS is sent the original bytes from
      // data.
      uint64_t lo = qvngif::Lo(q), hi = qvngif::Hi(q);
      const bool native_own = g_in_native && copy;
      switch (s.kind) {
        case qvngif::Kind::kTag: {
          const qvngif::Tag& t = s.tag;
          if (p == 1 && g_native_next > 0) {
            --g_native_next;
            const bool was = g_in_native;
            g_in_native = true;
            if (copy) {
              // Registers are saved only on the batch's first tag, so later tags of the same batch
              // cannot overwrite the originals.
              if (!was) {
                g_saved[0] = g.regs[kPRMODECONT];
                g_saved[1] = g.regs[kFOGCOL];
                g_saved[2] = uint64_t{g.fog} << 56;
                g_saved[3] = g.regs[kDTHE];
                // The batch's frame buffer: FRAME of the context its PRIM names.
                const uint64_t prim = t.pre ? t.prim : g.regs[kPRIM];
                // PRIM bit 9 chooses between FRAME_1 and the register after it.
                const uint32_t fbp = static_cast<uint32_t>(g.regs[kFRAME_1 + ((prim >> 9) & 1)]) & 0x1FF;
                OwnAd(kPRMODECONT, 1);
                OwnAd(kFOGCOL, NativeMarker(fbp));
                OwnAd(kFOG, 0);
                OwnAd(kDTHE, 0);
              }
              if (!t.pre) {
                OwnAd(kPRIM, (g.regs[kPRIM] & ~0x60ull) | 0x20);
              } else {
                // With PRE, the tag's own PRIM field is rewritten: bits 52 and 53 are PRIM bits 5
                // and 6 (47 + 5, 47 + 6).
                lo = (lo | 1ull << 52) & ~(1ull << 53);
              }
            }
          }
          // The shadow takes the tag's PRIM only for PACKED tags, and then starts a new primitive.
          if (t.pre && t.flg == qvngif::kPacked) {
            g.regs[kPRIM] = t.prim;
            g.count = 0;
          }
          break;
        }
        case qvngif::Kind::kPacked:
          switch (s.desc) {
            case 0:
              g.regs[kPRIM] = lo & 0x7FF;
              g.count = 0;
              if (native_own) lo = NativeWord(kPRIM, lo);
              break;
            case 1:
              // PACKED RGBA takes the low byte of each 32-bit lane; Q in the upper half is kept.
              g.rgbaq = (lo & 0xFF) | ((lo >> 32) & 0xFF) << 8 | (hi & 0xFF) << 16 | ((hi >> 32) & 0xFF) << 24 |
                        (g.rgbaq & 0xFFFFFFFF00000000ull);
              break;
            case 2:
              g.s = F32(lo);
              g.t = F32(lo >> 32);
              // PACKED ST carries Q in its high word, which goes to the upper half of RGBAQ.
              g.rgbaq = (g.rgbaq & 0xFFFFFFFFull) | (hi << 32);
              break;
            case 3:
              g.u = lo & 0x3FFF;
              g.v = (lo >> 32) & 0x3FFF;
              break;
            case 4:
            case 5:
            case 12:
            case 13:
              PackedKick(path, s.desc, lo, hi, &hi, native_own);
              break;
            case 10:
              g.fog = (hi >> 36) & 0xFF;
              if (native_own) hi &= ~(0xFFull << 36);
              break;
            case qvngif::kDescAD: {
              const uint32_t a = static_cast<uint32_t>(hi & 0xFF);
              g_kick_rw = a == kXYZF2 || a == kXYZ2;
              SetReg(path, a, lo);
              g_kick_rw = false;
              if (g_defer_kick) {
                g_defer_kick = false;
                // A deferred draw has 8 added to its address in the copy, so XYZ2 and XYZF2 become
                // the non-drawing XYZ3 and XYZF3.
                hi = (hi & ~0xFFull) | (a + 8);
              }
              // The copy turns direction 1 into 3, so the ownership GS starts no read of its
              // memory.
              if (copy && a == kTRXDIR && (lo & 3) == 1) lo = (lo & ~3ull) | 3;
              if (native_own) lo = NativeWord(a, lo);
              break;
            }
            case qvngif::kDescNop:
              break;
            default:  // 6-9 TEX0/CLAMP of either context, 11 stored and read by nothing
              SetReg(path, s.desc, lo);
              break;
          }
          break;
        case qvngif::Kind::kReglist:
          // Descriptors from A+D upward are not register writes and are skipped.
          if (s.words >= 1 && s.desc_lo < qvngif::kDescAD) {
            SetReg(path, s.desc_lo, lo);
            if (native_own) lo = NativeWord(s.desc_lo, lo);
          }
          if (s.words == 2 && s.desc_hi < qvngif::kDescAD) {
            SetReg(path, s.desc_hi, hi);
            if (native_own) hi = NativeWord(s.desc_hi, hi);
          }
          break;
        case qvngif::Kind::kImage:
          break;
      }
      NativeEnd(p, P);
      // The main GS receives everything before this qword, so the snapshot holds memory as it was
      // before the draw that started the phase.
      if (g_snap_req) {
        g_snap_req = false;
        if (pos > fwd) gs.gif_transfer(path, data + fwd, pos - fwd);
        fwd = pos;
        OwnFlush(p);
        qvnprof::Scope snap(9);
        Snapshot(gs);
      }
      // Appended after any snapshot, so the ownership snapshot excludes this qword as well.
      if (copy) {
        uint8_t c[16];
        std::memcpy(c, &lo, 8);
        std::memcpy(c + 8, &hi, 8);
        OwnAppend(c, 16);
      }
      if (g_copy_req) {
        g_copy_req = false;
        // This qword is included, because its TRXDIR write starts the transfer that CopyBack reads
        // back.
        gs.gif_transfer(path, data + fwd, pos + 16 - fwd);
        fwd = pos + 16;
        CopyBack(gs);
      }
      if (g_restore_after) Restore();
      ++i;
    }
  }
  if (fwd < size) {
    qvnprof::Scope stage(2);
    gs.gif_transfer(path, data + fwd, size - fwd);
  }
  OwnFlush(p);
}

void Vsync(uint32_t v, qvngs::GSInterface& gs) {
  FxNewFrame();
  ReplayMainGs(&gs);
  if (Traced()) {
    FlushRun();
    const qvngs::PrivRegisterState& pr = gs.get_priv_register_state();
    using R = qvngs::PrivRegisterState;
    Log("v%u: vsync (%llu prims total) PMODE %#llx DISPFB1 %#llx DISPFB2 %#llx BGCOLOR %#llx", v,
        static_cast<unsigned long long>(g_count.draws), static_cast<unsigned long long>(pr[R::PMODE]),
        static_cast<unsigned long long>(pr[R::DISPFB1]), static_cast<unsigned long long>(pr[R::DISPFB2]),
        static_cast<unsigned long long>(pr[R::BGCOLOR]));
  }
  // Phases still open become complete at the vblank, which is what PreVram and PostState report.
  for (auto& [fbp, rec] : g_post) {
    if (rec.active) {
      rec.active = false;
      rec.complete = true;
    }
  }
  OwnVsync();
  // Also logs at v = 0.
  if (v % 600 == 0) {
    const Counters& c = g_count;
    Log("vsync %u: %llu deferred effect draws; refused: %llu not rewritable, %llu point/line, %llu texture, %llu record",
        v, static_cast<unsigned long long>(c.deferred), static_cast<unsigned long long>(c.refused[0]),
        static_cast<unsigned long long>(c.refused[1]), static_cast<unsigned long long>(c.refused[2]),
        static_cast<unsigned long long>(c.refused[3]));
    Log("vsync %u: %llu post phases (%llu cancelled by a later native batch, %llu not replayable)", v,
        static_cast<unsigned long long>(c.post_frames), static_cast<unsigned long long>(c.cancelled),
        static_cast<unsigned long long>(c.bad));
  }
  // An announced batch whose draws never came must not claim the next frame's draws.
  g_native_next = 0;
  // The next frame is the game's count + 1. A count that repeats or runs back still opens a
  // new frame: reopening this one would append the next frame's draws to its records, and
  // every vblank would replay all of them again.
  const uint32_t next = v + 1;
  // Example: with g_frame 10, v = 20 gives 21, while v = 5 gives next = 6, a negative difference,
  // so g_frame becomes 11. The signed difference also handles wraparound.
  g_frame = static_cast<int32_t>(next - g_frame) > 0 ? next : g_frame + 1;
}

const Counters& Count() { return g_count; }

// Only the low two bits of path select the parser.
const qvngif::Path& ParsePathForTest(uint32_t path) { return g_path[path & 3]; }

void ResetForTest() {
  g = RegShadow{{}, 0x3F80000080808080ull, 0.0f, 0.0f, 0, 0, 0, {}, 0};
  for (qvngif::Path& p : g_path) p = qvngif::Path();
  g_native_next = 0;
  g_in_native = g_restore_after = g_defer_kick = g_kick_rw = g_snap_req = g_copy_req = false;
  g_copy_off = g_copy_len = 0;
  std::memset(g_saved, 0, sizeof g_saved);
  g_trace.clear();
  g_run = Run();
  g_frame = 0;
  g_count = Counters();
  OwnSync();  // a queued snapshot may still write into a record the reset frees
  // The other layers are reset only after OwnSync has drained queued snapshots.
  RecorderReset();
  DeferReset();
  CutsReset();
  KeepReset();
  OwnReset();
  ReplayReset();
  FxReset();
}

}  // namespace qvnfx
