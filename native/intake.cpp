// Batch intake: every MsgBatch is decoded here, snapshotted with the GS state it would have
// drawn with, and filed under the frame buffer it draws to; the camera and the object id
// the game sends between batches are kept for the batches that follow.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "native/intake.h"
#include "native/native.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "prof/prof.h"

namespace qvnnative {

namespace {

// Each frame buffer's batches are keyed by the FBP of the batch's FRAME register.
std::map<uint32_t, FbFrame> g_fb;
uint64_t g_store_bytes = 0;  // sum of the frames' bytes
// A frame whose vsync differs from this count belongs to an earlier vblank and is emptied when
// something is next filed under it.
uint32_t g_vsyncs = 0;       // native vblanks counted
uint32_t g_last_vsync = 0;   // game number of the last native vblank
// The camera from the last camera message, attached to every batch filed after it.
std::shared_ptr<const Camera> g_cam;
// The object id from the last object message, reset by a camera message and at each vblank start.
int32_t g_obj = 0;
// A variant-3 draw held for a following environment-redraw message; any skinned, palette or lit
// message clears it.
std::shared_ptr<const qvnskin::Draw> g_env_pending;
uint64_t g_nbatch = 0;
uint64_t g_nvert = 0;
uint64_t g_dropped = 0;
bool g_full_logged = false;  // this vblank
int g_adc = -1;              // debug.native_adc, read once; -1 not yet
uint64_t g_store_cap = kStoreBytes;

bool AdcOn() {
  // The setting is read once; IntakeResetForTest sets the value back to -1 so that it is read
  // again.
  if (g_adc < 0) g_adc = qvncfg::GetInt("debug.native_adc") != 0;
  return g_adc != 0;
}

// Batches are kept only in live mode or when a requested shot falls within the next three vblanks.
bool Near() { return NearShot(LiveOn(), ShotVsyncs(), g_last_vsync); }

// Tells the effects layer about n native draws and the buffers of the batch's context;
// returns the depth cut the batch follows.
std::shared_ptr<const qvnfx::DepthCut> FxNative(const uint32_t* tag, uint32_t n) {
  // The effects layer is told of the draws even when the batch is not stored.
  if (n) qvnfx::NativeNext(n);
  // Bit 9 of PRIM selects the drawing context, which picks register 0x4C or 0x4D and 0x4E or 0x4F;
  // the FBP fields are their low 9 bits.
  const uint32_t c = static_cast<uint32_t>(BatchPrim(tag) >> 9 & 1);
  const uint64_t* r = Regs();
  return qvnfx::NativeFbp(static_cast<uint32_t>(r[0x4C + c] & 0x1FF), static_cast<uint32_t>(r[0x4E + c] & 0x1FF));
}

// Capacity is used rather than size, so the count matches what the vector holds.
uint64_t Bytes(const Stored& s) { return sizeof(Stored) + s.verts.capacity() * sizeof(GpuNativeVertex); }

// Whether a batch of bytes fits the store when filed under fbp now (a frame of an earlier
// vblank is emptied by the filing itself). A batch that does not fit is dropped, logged
// once per vblank.
bool Room(uint32_t fbp, uint64_t bytes) {
  uint64_t freed = 0;
  auto it = g_fb.find(fbp);
  // Only a frame of an earlier vblank counts as freed, because Push empties exactly that case. For
  // example, with a 100 MiB cap, 90 MiB stored and 30 MiB in an old frame under fbp, a 40 MiB
  // batch fits.
  if (it != g_fb.end() && it->second.vsync != g_vsyncs) freed = it->second.bytes;
  if (g_store_bytes - freed + bytes <= g_store_cap) return true;
  ++g_dropped;
  if (!g_full_logged) {
    g_full_logged = true;
    Log("vsync %u: batch store full (%llu MiB); batches dropped until the next vsync", g_last_vsync,
        static_cast<unsigned long long>(g_store_bytes >> 20));
  }
  return false;
}

void Push(Stored&& s) {
  // The batch takes whatever camera is current, which may be null after a singular camera matrix.
  s.cam = g_cam;
  const uint32_t fbp = static_cast<uint32_t>(s.reg[kRegFrame] & 0x1FF);
  FbFrame& f = g_fb[fbp];
  // This check must stay in step with Room's freed bytes, or the total would exceed the cap.
  if (f.vsync != g_vsyncs) {
    g_store_bytes -= f.bytes;
    f.bytes = 0;
    f.batches.clear();
    f.vsync = g_vsyncs;
  }
  const uint64_t b = Bytes(s);
  f.bytes += b;
  g_store_bytes += b;
  f.batches.push_back(std::move(s));
}

void Strip(uint32_t count, const uint8_t* data, uint32_t size) {
  const uint64_t need = StripBytes(count);
  // A short message is ignored without being counted.
  if (size < need) return;
  ++g_nbatch;
  g_nvert += count;
  Stored s;
  std::memcpy(&s.batch, data, sizeof(GpuNativeBatch));
  // The depth cut is taken before the Near test, so the effects layer counts every strip.
  s.cut = FxNative(s.batch.gif_tag, 1);
  const uint8_t* verts = data + sizeof(GpuNativeBatch);
  if (!Near()) {
    // Vertices are still passed to qvnskin::Set0Prev, but with no outputs, when nothing is stored.
    qvnskin::Set0Prev(s.batch, verts, count, nullptr, nullptr);
    return;
  }
  s.verts.resize(count);
  if (count) std::memcpy(s.verts.data(), verts, uint64_t{count} * sizeof(GpuNativeVertex));
  s.has_prev = qvnskin::Set0Prev(s.batch, verts, count, s.verts.data(), s.prev_matrix);
  // The ADC bit words follow the vertices, one bit per vertex; they are used only with more than
  // two vertices and a message long enough to hold them.
  if (AdcOn() && count > 2 && size >= StripBytesAdc(count)) {
    std::vector<uint32_t> adc(AdcWords(count));
    std::memcpy(adc.data(), data + need, adc.size() * 4);
    std::vector<GpuNativeVertex> list;
    // The strip is replaced only when some triangle is skipped; otherwise it stays a strip.
    if (AdcList(s.verts, adc.data(), &list)) {
      s.verts = std::move(list);
      s.list = true;
    }
  }
  Snap(s, s.batch.gif_tag);
  // The snapshot must come first because Room and Push key on the snapshotted FRAME register.
  if (!Room(static_cast<uint32_t>(s.reg[kRegFrame] & 0x1FF), Bytes(s))) return;
  Push(std::move(s));
}

// Files a skinned or lit draw for one pass, drawn with the tag at header offset tag_at
// after the depth cut `cut`.
void FileDraw(const std::shared_ptr<const qvnskin::Draw>& d, int32_t pass, uint32_t tag_at,
              std::shared_ptr<const qvnfx::DepthCut> cut) {
  Stored s;
  s.draw = d;
  s.pass = pass;
  s.cut = std::move(cut);
  // The viewport scale comes from the draw's header, since no strip batch carries one here.
  std::memcpy(s.batch.viewport_scale, d->header + kSkinViewportScale, sizeof s.batch.viewport_scale);
  uint32_t tag[4];
  std::memcpy(tag, d->header + tag_at, sizeof tag);
  Snap(s, tag);
  // Only sizeof(Stored) is charged, because the vertices live in the shared Draw, not in this
  // batch.
  if (!Room(static_cast<uint32_t>(s.reg[kRegFrame] & 0x1FF), sizeof(Stored))) return;
  Push(std::move(s));
}

// Copies one 16-byte GIF tag, four words, from the header.
void HeaderTag(const qvnskin::Draw& d, uint32_t at, uint32_t* tag) { std::memcpy(tag, d.header + at, 16); }

void Skinned(uint32_t sub, uint32_t count, const uint8_t* data, uint32_t size) {
  std::shared_ptr<const qvnskin::Draw> d;
  {
    qvnprof::Scope t(7);
    d = qvnskin::Message(sub, count, data, size);
  }
  // Clears the pending draw before the new message is checked, so a failed message also drops it.
  g_env_pending.reset();
  if (!d) return;
  ++g_nbatch;
  g_nvert += count;
  uint32_t tag[4];
  HeaderTag(*d, kSkinTagPass, tag);
  // Variant 2 draws two passes: the first tag reports both draws and the second only fetches its
  // own depth cut.
  std::shared_ptr<const qvnfx::DepthCut> cut = FxNative(tag, d->variant == 2 ? 2 : 1), cut2;
  if (d->variant == 2) {
    HeaderTag(*d, kSkinTagPass2, tag);
    cut2 = FxNative(tag, 0);
  }
  // The draw is held before the Near test, so a later environment redraw still reports its draw.
  if (d->variant == 3) g_env_pending = d;
  if (!Near()) return;
  FileDraw(d, 0, kSkinTagPass, std::move(cut));
  if (d->variant == 2) FileDraw(d, 1, kSkinTagPass2, std::move(cut2));
}

void EnvRedraw() {
  // The pending draw is taken so that one environment redraw uses it at most once.
  std::shared_ptr<const qvnskin::Draw> d = std::move(g_env_pending);
  g_env_pending.reset();
  if (!d) return;
  uint32_t tag[4];
  HeaderTag(*d, kSkinTagEnv, tag);
  std::shared_ptr<const qvnfx::DepthCut> cut = FxNative(tag, 1);
  if (Near()) FileDraw(d, 2, kSkinTagEnv, std::move(cut));
}

void CameraMsg(const uint8_t* data, uint32_t size) {
  // The object id is reset even when the message is too short to read.
  g_obj = 0;
  if (size < kCameraBytes) return;
  auto c = std::make_shared<Camera>();
  std::memcpy(c->matrix, data, 64);
  std::memcpy(c->viewport_scale, data + 64, 16);
  std::memcpy(c->viewport_offset, data + 80, 16);
  // A singular or non-finite matrix clears the camera, so later batches carry none.
  if (!Invert4(c->matrix, c->inverse)) {
    g_cam.reset();
    return;
  }
  c->has_inverse = true;
  g_cam = std::move(c);
}

}  // namespace

// ---- Pure pieces ----

uint64_t BatchPrim(const uint32_t* tag) {
  const uint64_t* r = Regs();
  const uint64_t t = uint64_t{tag[0]} | uint64_t{tag[1]} << 32;
  // Tag bit 46 is PRE: PRIM then comes from tag bits 47 to 57, otherwise from the PRIM register at
  // 0x00.
  uint64_t prim = (t >> 46 & 1) ? (t >> 47 & 0x7FF) : r[0x00];
  // When PRMODECONT (0x1A) bit 0 is clear, bits 3 to 10 come from PRMODE (0x1B) while the type
  // bits 0 to 2 stay.
  if ((r[0x1A] & 1) == 0) prim = (prim & 7) | (r[0x1B] & 0x7F8);
  return prim;
}

uint64_t StripBytes(uint32_t count) { return sizeof(GpuNativeBatch) + uint64_t{count} * sizeof(GpuNativeVertex); }
// One word per 32 vertices, rounded up: 33 vertices take 2 words.
uint64_t AdcWords(uint32_t count) { return (uint64_t{count} + 31) / 32; }
uint64_t StripBytesAdc(uint32_t count) { return StripBytes(count) + 4 * AdcWords(count); }

bool AdcList(const std::vector<GpuNativeVertex>& strip, const uint32_t* adc, std::vector<GpuNativeVertex>* out) {
  const size_t n = strip.size();
  auto skip = [adc](size_t j) { return (adc[j / 32] >> (j % 32) & 1) != 0; };
  bool any = false;
  // Vertices 0 and 1 start no triangle, so their bits are not read.
  for (size_t j = 2; j < n && !any; ++j) any = skip(j);
  if (!any) return false;
  out->clear();
  out->reserve(3 * (n - 2));
  // Vertex j closes triangle (j-2, j-1, j) unless its bit is set. For example, 5 vertices with bit
  // 3 set give the triangles from j 2 and 4, 6 vertices.
  for (size_t j = 2; j < n; ++j) {
    if (skip(j)) continue;
    out->push_back(strip[j - 2]);
    out->push_back(strip[j - 1]);
    out->push_back(strip[j]);
  }
  return true;
}

// Gauss-Jordan elimination with partial pivoting in double on the matrix beside an identity; out
// is left unchanged on any failure.
bool Invert4(const float m[16], float out[16]) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][4 + c] = r == c ? 1.0 : 0.0;
      if (!std::isfinite(a[r][c])) return false;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int best = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[best][c])) best = r;
    // Written so that a NaN pivot counts as singular too.
    if (!(std::fabs(a[best][c]) >= 1e-20)) return false;
    if (best != c)
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[best][k]);
    const double p = a[c][c];
    // The pivot row is scaled to 1, then the column is cleared from every other row, so the right
    // half ends as the inverse.
    for (int k = 0; k < 8; ++k) a[c][k] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0.0) continue;
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  float inv[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      inv[r * 4 + c] = static_cast<float>(a[r][4 + c]);
      // Results that overflow float are rejected as well.
      if (!std::isfinite(inv[r * 4 + c])) return false;
    }
  }
  std::memcpy(out, inv, sizeof inv);
  return true;
}

std::set<uint32_t> ParseShots(const char* text, size_t* ignored) {
  std::set<uint32_t> out;
  size_t extra = 0;
  const char* p = text;
  while (p && *p) {
    char* end = nullptr;
    int base = 10;
    const char* digits = p;
    // 0x gives hex, 0b binary, and any other leading 0 octal, as in C literals.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      digits = p + 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
      base = 2;
      digits = p + 2;
    } else if (p[0] == '0') {
      base = 8;
    }
    // A sign or space where digits belong stops the parse, since strtoull would otherwise accept
    // it.
    if (*digits == '+' || *digits == '-' || std::isspace(static_cast<unsigned char>(*digits))) break;
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, base);
    if (end == digits) break;
    // Out-of-range values and repeats are skipped; new values past kMaxShots are counted as
    // ignored. For example, "0x10,20" gives {16, 20}.
    if (errno == 0 && v <= 0xFFFFFFFFull && !out.count(static_cast<uint32_t>(v))) {
      if (out.size() < kMaxShots) {
        out.insert(static_cast<uint32_t>(v));
      } else {
        ++extra;
      }
    }
    if (!*end) break;
    // Any single character separates values.
    p = end + 1;  // any single separator
  }
  if (ignored) *ignored = extra;
  return out;
}

bool NearShot(bool live, const std::set<uint32_t>& shots, uint32_t last_vsync) {
  if (live) return true;
  auto it = shots.upper_bound(last_vsync);
  // Only a shot after last_vsync counts. With last_vsync 100, a shot at 103 gives true, while one
  // at 100 or 104 gives false.
  return it != shots.end() && uint64_t{*it} <= uint64_t{last_vsync} + 3;
}

// ---- Intake ----

void Batch(uint32_t sub_type, uint32_t count, const uint8_t* data, uint32_t size) {
  // Camera and object messages are kept even while the renderer is off, so a later batch finds
  // them.
  XferFlush();
  qvnprof::Scope t(5);
  switch (sub_type) {
    case kBatchCamera:
      CameraMsg(data, size);
      return;
    case kBatchObject:
      g_obj = static_cast<int32_t>(count);
      return;
    default:
      break;
  }
  // Nothing is filed while the renderer is off: its store would never be emptied, and the
  // skinned models are not set up before it is first turned on.
  if (!On()) return;
  switch (sub_type) {
    case kBatchStrip:
      Strip(count, data, size);
      break;
    case kBatchSkinned:
    case kBatchPalette:
    case kBatchLit:
      Skinned(sub_type, count, data, size);
      break;
    case kBatchEnvRedraw:
      EnvRedraw();
      break;
    default:
      break;  // 0 and unknown kinds
  }
}

void IntakeBeginVsync(uint32_t vsync) {
  g_last_vsync = vsync;
  g_obj = 0;
  // The store-full log may appear once again in the new vblank.
  g_full_logged = false;
}

void IntakeEndVsync() {
  // More than eight frame buffers empties the whole store.
  if (g_fb.size() > 8) {
    g_fb.clear();
    g_store_bytes = 0;
  }
  // Counting the vblank marks every stored frame as earlier, so its next filing empties it.
  ++g_vsyncs;
}

void IntakeDropBatches() {
  g_fb.clear();
  g_store_bytes = 0;
  // Also drops a held environment draw, so a later redraw message files nothing.
  g_env_pending.reset();
}

// A mutable reference: a caller that changes frames must keep g_store_bytes correct itself.
std::map<uint32_t, FbFrame>& Frames() { return g_fb; }
uint32_t NativeVsyncs() { return g_vsyncs; }
uint32_t LastVsync() { return g_last_vsync; }
uint64_t BatchCount() { return g_nbatch; }
uint64_t VertexCount() { return g_nvert; }
uint64_t DroppedCount() { return g_dropped; }
std::shared_ptr<const Camera> CurrentCamera() { return g_cam; }
int32_t CurrentObject() { return g_obj; }

// Lowering the cap makes Room drop batches sooner.
void SetStoreCapForTest(uint64_t bytes) { g_store_cap = bytes; }

void IntakeResetForTest() {
  g_fb.clear();
  g_store_bytes = 0;
  g_cam.reset();
  g_obj = 0;
  g_env_pending.reset();
  g_adc = -1;
  g_full_logged = false;
  g_vsyncs = g_last_vsync = 0;
  g_nbatch = g_nvert = g_dropped = 0;
  // Every piece of intake state returns to its starting value, including the cap and the once-read
  // setting.
  g_store_cap = kStoreBytes;
}

}  // namespace qvnnative
