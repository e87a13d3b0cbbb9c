// Skinned and lit models: messages of sub-types 2, 3 and 6 become immutable draws whose
// vertices, indices and uniform block live in one persistent host-visible arena; bone
// palettes go into a ring; per-object histories give the previous frame's matrix,
// positions and palette for motion vectors. The redraw binds a draw with Bind.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cfg/cfg.h"
#include "native/native.h"
#include "native/programs.h"
#include "native/skin/internal.h"
#include "native/skin/programs.h"

namespace qvnskin {

namespace {

// kArenaBytes is a power of two, so masking a running position gives its offset inside the arena,
// and the bits above the mask count the laps.
constexpr uint64_t kArenaMask = kArenaBytes - 1;
// The ring's slot count is a power of two, so a palette sequence number masked with this value
// picks its slot.
constexpr uint64_t kPaletteMask = kPaletteSlots - 1;
// This is smaller than the ring's 16384 slots, so a palette fewer than 15360 numbers behind g_pal
// has not been overwritten yet.
constexpr uint64_t kPaletteWindow = 15360;        // palettes a draw may be behind (exclusive)
// This is just over 16 MiB less than the arena, so vertices at most this far behind the head have
// not yet been written over by a later lap.
constexpr uint64_t kArenaWindow = 0xEFFFFFF;      // arena bytes a draw may be behind
constexpr uint64_t kStageFlush = 0x2000000;       // staged bytes that force a flush
// Reserve aligns to 16, and aligning up to 256 adds at most 240 bytes: 240 + 528 = 768, which fits
// in 784 wherever the reservation starts.
constexpr uint32_t kUboBlock = 784;               // 528 bytes at a 256-aligned place inside
constexpr uint32_t kHistoryFrames = 6;            // history usable this many frames later
constexpr uint32_t kHistoryAge = 120;             // entries pruned when older than this
constexpr uint32_t kLoopCap = 16;                 // exponent step count cap

Vulkan::Device* g_dev = nullptr;
Vulkan::Program* g_prog = nullptr;
Vulkan::Program* g_shadow_prog = nullptr;  // the shadow casters' skinning
Vulkan::BufferHandle g_arenabuf, g_palbuf;
uint8_t* g_arena = nullptr;  // mapped for writing (or host memory in tests)
uint8_t* g_palmap = nullptr;
uint8_t* g_host_arena = nullptr;  // test seam: plain host memory, made once
uint8_t* g_host_pal = nullptr;
// 0 means no palette yet; the first palette received gets 1.
uint64_t g_pal = 0;   // palette sequence number
// Never wrapped, so g_head minus a draw's offset is how many bytes were reserved after it.
uint64_t g_head = 0;  // arena head, running

// Staging: bytes and spans copied into the arena by FlushStage. The bytes are a plain
// growing block (new bytes are written by the caller, so they are not cleared first).
struct Span {
  uint64_t arena;  // offset in the arena
  uint64_t at;     // offset in g_stage
  uint64_t n;
};
std::unique_ptr<uint8_t[]> g_stage;
uint64_t g_stage_size = 0;
uint64_t g_stage_cap = 0;
std::vector<Span> g_spans;

// A history map bounded in entries and position bytes: an insert past either empties it.
struct HistMap {
  HistTable table;
  // Bytes of positions floats across all entries, kept in step by SetPositions and PruneMap.
  uint64_t bytes = 0;
  size_t cap = 0;
  const char* name = "";
  // Set on the first overflow and reset only by ResetForTest, so each map logs once.
  bool logged = false;
};
// Entry caps are four times the sizes Init reserves: 16384 for set 2 and 65536 for set 0.
HistMap g_hist2{{}, 0, 4 * 4096, "set-2", false};
HistMap g_hist0{{}, 0, 4 * 16384, "set-0", false};
// One byte cap, checked separately against each map's own total.
uint64_t g_hist_bytes_cap = uint64_t{128} << 20;

Counters g_n{};

// renderer.lighting, re-read when the settings changed.
uint32_t g_light_ver = ~0u;
bool g_perpixel = false;

using qvnnative::F32;
using qvnnative::U32;

// Rounds v up to a multiple of a, for example Align(17, 16) = 32 and Align(32, 16) = 32.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Room for n staged bytes; the block doubles and keeps what it holds.
void GrowStage(uint64_t n) {
  if (n <= g_stage_cap) return;
  // The new capacity is the largest of n, twice the old capacity and 1 MiB; for example, 1 MiB
  // held and 1.5 MiB needed gives 2 MiB.
  const uint64_t cap = std::max<uint64_t>({n, 2 * g_stage_cap, uint64_t{1} << 20});
  std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
  if (g_stage_size) std::memcpy(grown.get(), g_stage.get(), g_stage_size);
  g_stage = std::move(grown);
  g_stage_cap = cap;
}

// The next position of an n-byte piece at the head: 16-aligned, or the start of the next
// lap when it would run past the arena's end.
uint64_t Reserve(uint64_t n) {
  uint64_t at = Align(g_head, 16);
  // Example with the 268435456-byte arena: head 268435356 aligns to 268435360, and 200 more bytes
  // would pass the end, so the piece starts at 268435456, offset 0 of the next lap.
  if ((at & kArenaMask) + n > kArenaBytes) at = (at & ~kArenaMask) + kArenaBytes;
  g_head = at + n;
  return at;
}

// Returns the key's entry, or a new one. When the map is full by entries or by bytes, the whole
// table is emptied rather than one entry evicted. Message and Set0Prev treat an entry whose frame
// is 0 as having no history.
Hist& Lookup(HistMap& h, uint64_t key) {
  if (Hist* e = Find(h.table, key)) return *e;
  if (h.table.entries.size() >= h.cap || h.bytes >= g_hist_bytes_cap) {
    if (!h.logged) {
      h.logged = true;
      qvnnative::Log("%s motion histories full (%zu objects, %llu MiB): emptied", h.name, h.table.entries.size(),
                     static_cast<unsigned long long>(h.bytes >> 20));
    }
    Clear(h.table);
    h.bytes = 0;
  }
  return Insert(h.table, key);
}

void SetPositions(HistMap& h, Hist& e, size_t n) {
  h.bytes -= e.positions.size() * sizeof(float);
  e.positions.resize(n);
  h.bytes += n * sizeof(float);
}

// Prune's result is taken as a count of floats freed, and the byte total drops by that count times
// the size of a float.
void PruneMap(HistMap& h, uint32_t v) { h.bytes -= Prune(h.table, v, kHistoryAge) * sizeof(float); }

bool HistoryUsable(const Draw& d) {
  if (!d.has_history) return false;
  // Lit draws (mode 4) read no palette, so they only need the history itself.
  if (d.mode == 4) return true;
  // A skinned draw also needs its previous palette: 0 means none had been received, and one 15360
  // or more numbers behind g_pal may already be overwritten in the ring.
  return d.prev_palette_id != 0 && g_pal - d.prev_palette_id < kPaletteWindow;
}

bool PerPixel() {
  const uint32_t ver = qvncfg::Version();
  // The setting is re-read only when the config version changes, so the string compare does not
  // run for every draw.
  if (ver != g_light_ver) {
    g_light_ver = ver;
    g_perpixel = qvncfg::Get("renderer.lighting") == "perpixel";
  }
  return g_perpixel;
}

// Bone references that matter but lie outside the palette (statistics only).
bool OffPalette(uint32_t word) {
  const uint32_t r = word & 0x3FF;
  return r < 732 || r > 958;
}
// Bytes 48 to 63 of a vertex are four bone words, and bytes 64 to 79 are four float weights. Mode
// 0 counts up to four references, stopping at the first word whose low 16 bits are zero, and
// counts a reference only when its weight is nonzero. Mode 1 counts word 0 alone. The other modes
// read words 2 and 3 as the weights of words 0 and 1.
uint64_t CountOffPalette(uint32_t mode, const uint8_t* v) {
  uint64_t n = 0;
  const uint32_t w0 = U32(v + 48), w1 = U32(v + 52), w2 = U32(v + 56), w3 = U32(v + 60);
  switch (mode) {
    case 0:
      for (int j = 0; j < 4; ++j) {
        const uint32_t w = U32(v + 48 + 4 * j);
        if ((w & 0xFFFF) == 0) break;
        if (F32(v + 64 + 4 * j) != 0.0f && OffPalette(w)) ++n;
      }
      break;
    case 1:
      n += OffPalette(w0);
      break;
    default: {
      float f2, f3;
      std::memcpy(&f2, &w2, 4);
      std::memcpy(&f3, &w3, 4);
      if (f2 != 0.0f && OffPalette(w0)) ++n;
      if ((w1 & 0xFFFF) != 0 && f3 != 0.0f && OffPalette(w1)) ++n;
      break;
    }
  }
  return n;
}

// Triangles the ADC words cull: their set bits for the vertices 2 to count - 1.
uint32_t CulledTriangles(const uint8_t* adc, uint32_t count) {
  // Bits 0 and 1 of the first word never end a triangle, and bits past count in the last word are
  // ignored; for example, count 35 uses two words and keeps the low 3 bits of the second one.
  if (count < 3) return 0;
  uint32_t n = 0;
  const uint32_t words = (count + 31) / 32;
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t bits = U32(adc + 4 * w);
    if (w == 0) bits &= ~3u;
    if (w == words - 1 && count % 32) bits &= (1u << (count % 32)) - 1;
    n += static_cast<uint32_t>(std::popcount(bits));
  }
  return n;
}

// The triangle list: i - 2, i - 1, i for every vertex i from 2 on whose ADC bit is clear.
void WriteIndices(uint8_t* out, const uint8_t* adc, uint32_t count) {
  // Each triangle written matches a clear bit that CulledTriangles did not count, so exactly
  // index_count indices are written. Indices fit in 16 bits because count is at most kMaxVertices.
  // Example: count 5 with only bit 3 set gives (0,1,2) and (2,3,4).
  for (uint32_t base = 0; base < count; base += 32) {
    // base is a multiple of 32, so base / 8 is the byte offset of word base / 32.
    const uint32_t bits = U32(adc + base / 8);
    const uint32_t end = std::min<uint32_t>(32, count - base);
    for (uint32_t j = base ? 0 : 2; j < end; ++j) {
      if (bits >> j & 1) continue;
      const uint32_t i = base + j;
      const uint16_t t[3] = {static_cast<uint16_t>(i - 2), static_cast<uint16_t>(i - 1), static_cast<uint16_t>(i)};
      std::memcpy(out, t, sizeof t);
      out += sizeof t;
    }
  }
}

// One pass over a message's vertices: with out, the arena vertices (the received vertex and
// its previous position: prev's four floats, or its own position without history); with
// next, the history's new positions. The result counts the bone references off the palette.
uint64_t PlaceVertices(const uint8_t* verts, uint32_t count, uint32_t mode, uint8_t* out, const float* prev,
                       float* next) {
  // An arena vertex is 96 bytes: the received bytes followed by 16 bytes of previous position. The
  // first 16 bytes of a received vertex are its position, and those go to next.
  uint64_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* v = verts + uint64_t{i} * kSkinVertexSize;
    // Lit vertices are not counted, since mode 4 draws read no palette.
    if (mode != 4) off += CountOffPalette(mode, v);
    if (out) {
      std::memcpy(out, v, kSkinVertexSize);
      // For vertex i, prev is read here before next overwrites the same four floats below, so prev
      // and next may be the same array.
      std::memcpy(out + kSkinVertexSize, prev ? static_cast<const void*>(prev + uint64_t{i} * 4) : v, 16);
      out += kArenaVertexSize;
    }
    if (next) std::memcpy(next + uint64_t{i} * 4, v, 16);
  }
  return off;
}

bool MapBuffers() {
  g_arena = static_cast<uint8_t*>(g_dev->map_host_buffer(*g_arenabuf, Vulkan::MEMORY_ACCESS_WRITE_BIT));
  g_palmap = static_cast<uint8_t*>(g_dev->map_host_buffer(*g_palbuf, Vulkan::MEMORY_ACCESS_WRITE_BIT));
  // Either mapping failing fails both, and Init then drops both buffers.
  return g_arena && g_palmap;
}

// Makes host writes to a mapped buffer visible to the device (non-coherent memory).
void Flush(const Vulkan::BufferHandle& b) {
  // Does nothing before Init or when host memory stands in, since g_dev or the handle is then
  // empty.
  if (g_dev && b && !b->is_host_coherent()) g_dev->unmap_host_buffer(*b, Vulkan::MEMORY_ACCESS_WRITE_BIT);
}

}  // namespace

int Variant(uint32_t loop_id) {
  switch (loop_id) {
    case 0x5F0: case 0x17D0: case 0x2890: return 0;
    case 0x920: case 0x1AC8: case 0x2C28: return 1;
    case 0xDA0: case 0x1F00: case 0x3098: return 2;
    case 0x1268: case 0x2378: case 0x3550: return 3;
    default: return -1;
  }
}

// Skinned loop ids up to 0x178F give mode 0, those below 0x2850 give mode 1, 0x2890 gives mode 2,
// and the remaining three give mode 3. Any id that Variant does not know gives -1.
int Mode(uint32_t sub_type, uint32_t loop_id) {
  if (sub_type == kBatchLit) return loop_id == 0x1458 || loop_id == 0x1738 || loop_id == 0x1FA0 ? 4 : -1;
  if (sub_type != kBatchSkinned || Variant(loop_id) < 0) return -1;
  if (loop_id <= 0x178F) return 0;
  if (loop_id < 0x2850) return 1;
  if (loop_id == 0x2890) return 2;
  return 3;
}

// The ring slot times 230; for example, id 16385 is slot 1, base 230. The largest base, 16383 ×
// 230 = 3768090, fits in an int32.
int32_t PaletteBase(uint64_t id) { return static_cast<int32_t>((id & kPaletteMask) * 230); }

bool Init(Vulkan::Device* device) {
  g_dev = device;
  // The history tables are reserved before the device check, so histories work without a device.
  Reserve(g_hist0.table, 16384);
  Reserve(g_hist2.table, 4096);
  if (!device) return false;
  g_prog = SkinProgram(*device);
  g_shadow_prog = ShadowSkinProgram(*device);
  Vulkan::Program* mv = MvProgram(*device);
  // Earlier buffers are dropped first, so a second Init replaces them.
  g_arena = g_palmap = nullptr;
  g_arenabuf.reset();
  g_palbuf.reset();
  Vulkan::BufferCreateInfo pi;
  pi.domain = qvnnative::StreamDomain(*device, false);
  pi.size = kPaletteRingBytes;
  pi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  g_palbuf = device->create_buffer(pi);
  Vulkan::BufferCreateInfo ai;
  ai.domain = qvnnative::StreamDomain(*device, false);
  ai.size = kArenaBytes;
  ai.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  g_arenabuf = device->create_buffer(ai);
  if (!g_palbuf || !g_arenabuf || !MapBuffers()) {
    qvnnative::Log("skinned models: the arena or the palette ring could not be made or mapped");
    g_arena = g_palmap = nullptr;
    g_arenabuf.reset();
    g_palbuf.reset();
    return false;
  }
  ReadViewSetting();
  std::fprintf(stderr, "[native] set-2 characters on; motion vectors on%s\n", ViewOn() ? " (QVN_GPU_MV_VIEW)" : "");
  // True only with both buffers mapped, the skinned-draw program and the motion program; a null
  // shadow program only makes SkinShadow return false.
  return g_prog && mv;
}

// Copies the header's sections into the block at fixed offsets. m5 to m11 are seven contiguous
// vec4s (112 bytes). m13 takes the header's four int32s converted to floats. Fields left unset
// stay zero because the block is cleared first.
void BuildUbo(const Draw& d, SkinUbo* u) {
  std::memset(u, 0, sizeof *u);
  const uint8_t* h = d.header;
  std::memcpy(u->m0, h + 32, 64);
  std::memcpy(u->m1, h + 96, 16);
  std::memcpy(u->m2, h + 112, 16);
  std::memcpy(u->m3, h + 128, 48);
  std::memcpy(u->m4, h + 192, 64);
  std::memcpy(u->m5, h + 256, 112);  // m5 to m11
  std::memcpy(u->m12, h + 368, 48);
  for (int i = 0; i < 4; ++i) {
    int32_t v;
    std::memcpy(&v, h + 432 + 4 * i, 4);
    u->m13[i] = static_cast<float>(v);
  }
  const bool usable = HistoryUsable(d);
  int32_t flags = 0;
  uint16_t normalise;
  std::memcpy(&normalise, h + 344, 2);
  if (normalise) flags |= kFlagNormalise;
  if (U32(h + 504)) flags |= kFlagMirror;
  if (usable) flags |= kFlagHistory;
  if (usable && d.prev_mirror_flag) flags |= kFlagPrevMirror;
  if (d.mode == 4) flags |= kFlagLit;
  u->m14[0] = static_cast<int32_t>(d.mode);
  u->m14[1] = static_cast<int32_t>(d.variant);
  u->m14[2] = PerPixel() ? 1 : 0;
  u->m14[3] = flags;
  u->m15[0] = static_cast<int32_t>(std::min<uint32_t>(U32(h + 336) & 0xFFFF, kLoopCap));
  u->m15[1] = static_cast<int32_t>(U32(h + 500));
  u->m15[2] = static_cast<int32_t>((U32(h + 28) >> 4) & 0xFF);
  u->m15[3] = PaletteBase(d.palette_id);
  // Without usable history, the previous palette base repeats the current one.
  u->m16[0] = usable ? PaletteBase(d.prev_palette_id) : u->m15[3];
  if (usable) std::memcpy(u->m17, d.prev_matrix, sizeof u->m17);
  // Copies prev_mirror's raw 32 bits into the float slot, without any conversion.
  std::memcpy(&u->m18[2], &d.prev_mirror, 4);
  std::memcpy(u->m19, h + 512, 16);
}

// Returns room for n bytes that the caller must fill; FlushStage later copies them to position &
// kArenaMask. The pointer stays valid only until the next Stage call, which may grow and move the
// block.
uint8_t* Stage(uint64_t position, uint64_t n) {
  // The flush runs before staging, so the block can go past the threshold by one piece.
  if (g_stage_size > kStageFlush) FlushStage();
  const uint64_t arena = position & kArenaMask;
  uint64_t gap = 0;
  bool extend = false;
  if (!g_spans.empty()) {
    const Span& last = g_spans.back();
    const uint64_t end = last.arena + last.n;
    // A piece starting less than 512 bytes after the newest span's arena end extends that span,
    // provided the span ends at the block's end. Example: a span at 1000 with n 96 and a new piece
    // at 1104 give gap 8, so n grows by 8 + n.
    extend = last.at + last.n == g_stage_size && arena >= end && arena - end < 512;
    if (extend) gap = arena - end;
  }
  GrowStage(g_stage_size + gap + n);
  if (extend) {
    // The gap bytes are zeroed because the single copy in FlushStage also covers them.
    std::memset(g_stage.get() + g_stage_size, 0, gap);
    g_spans.back().n += gap + n;
  } else {
    g_spans.push_back({arena, g_stage_size, n});
  }
  g_stage_size += gap + n;
  return g_stage.get() + g_stage_size - n;
}

void FlushStage() {
  // Without a mapped arena (before Init), the staged bytes are dropped.
  if (g_arena)
    for (const Span& s : g_spans) std::memcpy(g_arena + s.arena, g_stage.get() + s.at, s.n);
  g_spans.clear();
  g_stage_size = 0;
  Flush(g_arenabuf);
}

std::shared_ptr<const Draw> Message(uint32_t sub, uint32_t b, const uint8_t* data, uint32_t size) {
  if (!g_arena || !g_palmap || !data) return nullptr;
  if (sub == kBatchPalette) {
    if (size >= kPaletteBytes) {
      // The number advances before the write, so palette ids start at 1; a short palette message
      // changes nothing.
      ++g_pal;
      std::memcpy(g_palmap + (g_pal & kPaletteMask) * kPaletteBytes, data, kPaletteBytes);
      Flush(g_palbuf);
    }
    return nullptr;
  }
  if ((sub != kBatchSkinned && sub != kBatchLit) || size < kSkinHeaderSize) return nullptr;
  const uint32_t loop = U32(data + kSkinLoopId), count = U32(data + kSkinCount);
  const int mode = Mode(sub, loop);
  // count must equal the batch's count and stay within 65536 vertices so that 16-bit indices reach
  // every vertex.
  if (mode < 0 || count != b || count > kMaxVertices) return nullptr;
  // Sizes in 64 bits: a count near 2^32 / 80 must not wrap the need below the payload.
  const uint64_t adc_words = (uint64_t{count} + 31) / 32;
  // Example: count 100 needs the header, 8000 bytes of vertices and 4 × 4 ADC bytes.
  const uint64_t need = uint64_t{kSkinHeaderSize} + uint64_t{kSkinVertexSize} * count + 4 * adc_words;
  if (size < need) return nullptr;

  auto d = std::make_shared<Draw>();
  std::memcpy(d->header, data, kSkinHeaderSize);
  d->mode = static_cast<uint32_t>(mode);
  // The lit loop ids 0x1458 and 0x1738 give variants 0 and 1, and the third lit id gives 3.
  d->variant = static_cast<uint32_t>(sub == kBatchLit ? (loop == 0x1458 ? 0 : loop == 0x1738 ? 1 : 3) : Variant(loop));
  d->palette_id = g_pal;
  if (sub == kBatchLit) ++g_n.lit;
  const uint8_t* verts = data + kSkinHeaderSize;
  const uint8_t* adc = verts + uint64_t{kSkinVertexSize} * count;

  // A triangle ends at every vertex from the third on whose ADC bit is clear.
  const uint32_t culled = CulledTriangles(adc, count);
  // culled counts only bits of vertices 2 to count - 1, so it is at most count - 2 and the
  // subtraction cannot wrap.
  const uint32_t triangles = count >= 3 ? count - 2 - culled : 0;
  d->index_count = 3 * triangles;
  g_n.culled += culled;
  ++g_n.batches;
  g_n.vertices += count;
  g_n.triangles += triangles;

  // History.
  const uint64_t key = uint64_t{U32(data + 8)} << 32 | U32(data + 12);
  const uint32_t frame = U32(data + 16);
  Hist& e = Lookup(g_hist2, key);
  const float* prev = nullptr;  // the history's positions, four floats per vertex
  // A repeat of the entry's frame gets no history, and a repeat without triangles returns after
  // the statistics alone. Otherwise history needs a frame 1 to 6 ahead (unsigned, so an older
  // frame fails), the same vertex count, and, for skinned draws, both palettes present with the
  // entry's palette still in the ring window.
  if (e.frame != 0 && e.frame == frame) {
    if (!d->index_count) {
      g_n.off_palette += PlaceVertices(verts, count, d->mode, nullptr, nullptr, nullptr);
      return d;
    }
  } else if (e.frame != 0 && frame - e.frame >= 1 && frame - e.frame <= kHistoryFrames &&
             e.positions.size() == uint64_t{count} * 4 &&
             (mode == 4 || (e.palette_id != 0 && g_pal - e.palette_id < kPaletteWindow && d->palette_id != 0))) {
    prev = e.positions.data();
    d->has_history = 1;
    std::memcpy(d->prev_matrix, e.matrix, sizeof d->prev_matrix);
    d->prev_palette_id = e.palette_id;
    d->prev_mirror = e.mirror;
    d->prev_mirror_flag = e.mirror_flag;
    ++g_n.with_history;
  }

  // The entry takes this frame's values; its positions are rewritten vertex by vertex as
  // the previous ones are read (same size whenever they are read).
  float* next = nullptr;
  // On a repeat frame next stays null, so the positions stored for that frame keep the first
  // message's values.
  if (e.frame != frame) {
    e.frame = frame;
    std::memcpy(e.matrix, data + 32, sizeof e.matrix);
    SetPositions(g_hist2, e, uint64_t{count} * 4);
    next = e.positions.data();
    e.palette_id = d->palette_id;
    e.mirror = U32(data + 360);
    e.mirror_flag = U32(data + 504) != 0;
  }

  uint8_t* out = nullptr;
  if (d->index_count) {
    // Vertices, indices and the block are reserved in that order, and each may move to the next
    // lap on its own. Drawable checks only vertex_offset, the oldest of the three.
    d->vertex_offset = Reserve(uint64_t{kArenaVertexSize} * count);
    d->index_offset = Reserve(uint64_t{2} * d->index_count);
    const uint64_t block = Reserve(kUboBlock);
    d->uniform_offset = Align(block, 256);
    // out is filled by PlaceVertices before the next Stage call can move the staging block.
    out = Stage(d->vertex_offset, uint64_t{kArenaVertexSize} * count);
  }
  g_n.off_palette += PlaceVertices(verts, count, d->mode, out, prev, next);
  if (d->index_count) {
    WriteIndices(Stage(d->index_offset, uint64_t{2} * d->index_count), adc, count);
    SkinUbo ubo;
    BuildUbo(*d, &ubo);
    // Recorded so that Bind's light specialization constant matches what the block asks for.
    d->per_pixel = ubo.m14[2] != 0;
    std::memcpy(Stage(d->uniform_offset, sizeof ubo), &ubo, sizeof ubo);
  }
  return d;
}

bool Set0Prev(const GpuNativeBatch& batch, const uint8_t* vertices, uint32_t count, GpuNativeVertex* out,
              float* out_prev_matrix) {
  ++g_n.set0;
  const uint64_t key = uint64_t{batch.key_hi} << 32 | batch.key_lo;
  Hist& e = Lookup(g_hist0, key);
  // A second batch for the same frame returns false and keeps the positions stored first.
  if (e.frame == batch.frame) return false;
  bool found = false;
  // Same rules as set 2, except that positions are three floats per vertex and no palette is
  // involved.
  if (e.frame != 0 && batch.frame - e.frame >= 1 && batch.frame - e.frame <= kHistoryFrames &&
      e.positions.size() == uint64_t{count} * 3) {
    found = true;
    ++g_n.set0_history;
    // With out null, only the counters and the entry change.
    if (out) {
      if (out_prev_matrix) std::memcpy(out_prev_matrix, e.matrix, sizeof e.matrix);
      for (uint32_t i = 0; i < count; ++i) std::memcpy(out[i].prev, e.positions.data() + uint64_t{i} * 3, 12);
    }
  }
  e.frame = batch.frame;
  std::memcpy(e.matrix, batch.matrix, sizeof e.matrix);
  SetPositions(g_hist0, e, uint64_t{count} * 3);
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(e.positions.data() + uint64_t{i} * 3, vertices + uint64_t{i} * sizeof(GpuNativeVertex), 12);
  return found;
}

void Vsync(uint32_t v) {
  // The counters are cumulative; only ResetForTest clears them.
  if (v % 600 == 0) {
    auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
    std::fprintf(stderr,
                 "[native] vsync %u: set 2: %llu batches, %llu vertices, %llu triangles (%llu ADC/facing-culled), "
                 "%llu with history, %llu off-palette bones, %llu set-0 lit batches; set 0: %llu/%llu with history\n",
                 v, u(g_n.batches), u(g_n.vertices), u(g_n.triangles), u(g_n.culled), u(g_n.with_history),
                 u(g_n.off_palette), u(g_n.lit), u(g_n.set0_history), u(g_n.set0));
  }
  if (v % 60 == 0) {
    // v serves as the current time that entry ages are measured against.
    PruneMap(g_hist2, v);
    PruneMap(g_hist0, v);
  }
}

bool Drawable(const Draw& d) {
  if (!d.index_count) return false;
  if (d.mode != 4 && (d.palette_id == 0 || g_pal - d.palette_id >= kPaletteWindow)) return false;
  // Indices and the block were reserved after the vertices, so if the vertices are within the
  // window, they are too.
  return g_head - d.vertex_offset <= kArenaWindow;
}

void Begin() { FlushStage(); }

uint32_t Bind(Vulkan::CommandBuffer& cmd, const Draw& d, int32_t) {
  // The program and topology are set before the Drawable check, so a 0 result can still leave them
  // bound.
  if (!g_prog || !g_arenabuf || !g_palbuf) return 0;
  cmd.set_program(g_prog);
  cmd.set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  if (!Drawable(d)) return 0;
  cmd.set_vertex_binding(0, *g_arenabuf, d.vertex_offset & kArenaMask, kArenaVertexSize);
  cmd.set_index_buffer(*g_arenabuf, d.index_offset & kArenaMask, VK_INDEX_TYPE_UINT16);
  cmd.set_storage_buffer(0, 3, *g_palbuf);
  // Six vec4 attributes, one every 16 bytes of the 96-byte stride; attribute 3 is the bone words
  // read as uint, and attribute 5 is the previous position.
  cmd.set_vertex_attrib(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
  cmd.set_vertex_attrib(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16);
  cmd.set_vertex_attrib(2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32);
  cmd.set_vertex_attrib(3, 0, VK_FORMAT_R32G32B32A32_UINT, 48);
  cmd.set_vertex_attrib(4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64);
  cmd.set_vertex_attrib(5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 80);
  cmd.set_storage_buffer(0, 2, *g_arenabuf, d.uniform_offset & kArenaMask, sizeof(SkinUbo));
  cmd.set_specialization_constant(qvnnative::kLightSpecId, d.per_pixel);
  return d.index_count;
}

uint32_t BindShadow(Vulkan::CommandBuffer& cmd, const Draw& d, const float* matrix, const float* scale,
                    const float* offset) {
  // Bind's arena block is then replaced at binding 2 by a copy carrying the shadow map's matrix
  // and screen mapping, with per-pixel lighting off and no mirror or history flags.
  const uint32_t n = Bind(cmd, d, 0);
  if (!n) return 0;
  SkinUbo u;
  BuildUbo(d, &u);
  std::memcpy(u.m0, matrix, sizeof u.m0);
  std::memcpy(u.m1, scale, sizeof u.m1);
  std::memcpy(u.m2, offset, sizeof u.m2);
  u.m14[2] = 0;
  cmd.set_specialization_constant(qvnnative::kLightSpecId, 0);
  u.m14[3] &= ~(kFlagMirror | kFlagHistory | kFlagPrevMirror);
  void* p = cmd.allocate_storage_data(0, 2, sizeof u);
  if (!p) return 0;
  std::memcpy(p, &u, sizeof u);
  return n;
}

// The count is read from the received header, and is 0 whenever Bind would draw nothing.
uint32_t ShadowVertices(const Draw& d) { return Drawable(d) ? U32(d.header + kSkinCount) : 0; }

bool SkinShadow(Vulkan::CommandBuffer& cmd, const ShadowCaster* casters, size_t n, const float* scale,
                const float* offset, uint32_t map_size, float depth_scale, const Vulkan::Buffer& positions) {
  if (!g_shadow_prog || !g_arenabuf || !g_palbuf || !map_size) return false;
  ShadowSkinPush push;
  std::memcpy(push.scale, scale, sizeof push.scale);
  std::memcpy(push.offset, offset, sizeof push.offset);
  push.inv_size = 1.0f / static_cast<float>(map_size);
  push.depth_scale = depth_scale;
  // One dispatch per run of casters whose vertices lie within one bindable range of the
  // arena (bound from a 256-byte boundary, any device's storage offset alignment).
  const uint64_t limit = std::min<uint64_t>(g_arenabuf->get_size(), cmd.get_device().get_gpu_properties().limits.maxStorageBufferRange);
  size_t i = 0;
  while (i < n) {
    uint64_t lo = ~uint64_t{0}, hi = 0;
    uint32_t most = 0;
    size_t j = i;
    for (; j < n; ++j) {
      const Draw& d = *casters[j].draw;
      const uint64_t at = d.vertex_offset & kArenaMask, end = at + uint64_t{kArenaVertexSize} * ShadowVertices(d);
      // The run's range starts at a 256-aligned offset. The first caster is always admitted even
      // when it alone exceeds limit, and the bound size is then clamped to limit.
      const uint64_t l = std::min(lo, at & ~uint64_t{255}), h = std::max(hi, end);
      if (j > i && h - l > limit) break;
      lo = l;
      hi = h;
      most = std::max(most, ShadowVertices(d));
    }
    auto* rec = static_cast<ShadowSkinCaster*>(cmd.allocate_storage_data(0, 4, sizeof(ShadowSkinCaster) * (j - i)));
    if (!rec) return false;
    for (size_t k = i; k < j; ++k) {
      const Draw& d = *casters[k].draw;
      ShadowSkinCaster& r = rec[k - i];
      std::memcpy(r.rows, casters[k].matrix, sizeof r.rows);
      r.mode = static_cast<int32_t>(d.mode);
      r.palette_base = PaletteBase(d.palette_id);
      // Vertex offsets are 16-aligned and lo is 256-aligned, so dividing by 16 gives an exact vec4
      // index.
      r.first = static_cast<uint32_t>(((d.vertex_offset & kArenaMask) - lo) / 16);
      r.count = ShadowVertices(d);
      r.out_first = casters[k].first;
      r.pad[0] = r.pad[1] = r.pad[2] = 0;
    }
    cmd.set_program(g_shadow_prog);
    cmd.set_storage_buffer(0, 0, *g_arenabuf, lo, std::min(hi - lo, limit));
    cmd.set_storage_buffer(0, 1, positions);
    cmd.set_storage_buffer(0, 3, *g_palbuf);
    cmd.push_constants(&push, 0, sizeof push);
    // x covers the run's largest caster in groups of 64 vertices (100 vertices give 2 groups), and
    // y gives one row per caster.
    cmd.dispatch((most + 63) / 64, static_cast<uint32_t>(j - i), 1);
    i = j;
  }
  return true;
}

uint32_t BindShadowIndices(Vulkan::CommandBuffer& cmd, const Draw& d) {
  if (!g_arenabuf || !Drawable(d)) return 0;
  cmd.set_index_buffer(*g_arenabuf, d.index_offset & kArenaMask, VK_INDEX_TYPE_UINT16);
  return d.index_count;
}

// ---- State for tests ----

uint64_t PaletteSeq() { return g_pal; }
uint64_t ArenaHead() { return g_head; }
const uint8_t* ArenaBytes() { return g_arena; }
const uint8_t* PaletteBytes() { return g_palmap; }
size_t StagedSpans() { return g_spans.size(); }
const Hist* History2(uint64_t key) { return Find(g_hist2.table, key); }
const Hist* History0(uint64_t key) { return Find(g_hist0.table, key); }
size_t History2Size() { return g_hist2.table.entries.size(); }
size_t History0Size() { return g_hist0.table.entries.size(); }
Counters Stats() { return g_n; }

void UseHostMemoryForTest() {
  // calloc'd pages stay untouched (and cost nothing) until written.
  if (!g_host_arena) g_host_arena = static_cast<uint8_t*>(std::calloc(kArenaBytes, 1));
  if (!g_host_pal) g_host_pal = static_cast<uint8_t*>(std::calloc(kPaletteRingBytes, 1));
  // The host blocks are allocated once and kept across ResetForTest, which only detaches them.
  g_arena = g_host_arena;
  g_palmap = g_host_pal;
}
void SetArenaHeadForTest(uint64_t head) { g_head = head; }
void SetPaletteSeqForTest(uint64_t seq) { g_pal = seq; }
void SetHistoryCapsForTest(size_t entries2, size_t entries0, uint64_t bytes) {
  g_hist2.cap = entries2;
  g_hist0.cap = entries0;
  g_hist_bytes_cap = bytes;
}

void ResetForTest() {
  // Staged spans are copied out before the arena pointer is cleared, so none carry over to the
  // next test.
  FlushStage();
  g_dev = nullptr;
  g_prog = g_shadow_prog = nullptr;
  g_arenabuf.reset();
  g_palbuf.reset();
  g_arena = g_palmap = nullptr;
  g_pal = g_head = 0;
  Clear(g_hist2.table);
  Clear(g_hist0.table);
  g_hist2.bytes = g_hist0.bytes = 0;
  g_hist2.logged = g_hist0.logged = false;
  // Restores the caps the maps are built with.
  SetHistoryCapsForTest(4 * 4096, 4 * 16384, uint64_t{128} << 20);
  g_n = Counters{};
  g_light_ver = ~0u;
  MotionResetForTest();
}

}  // namespace qvnskin
