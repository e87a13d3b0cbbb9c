/*
 * When debug.glyph_log is set, GIF data fed per path is parsed into a register shadow. Textured
 * sprites are recognised there from their two vertices, and each new small sprite is catalogued
 * once. A new sprite gets the next number, its texture is decoded from GS memory, and it is
 * written as PNGs to the debug directory: the whole sheet once per TBP0/CBP pair, plus the
 * sprite's cut-out. Init must run first; it reads the config and resets all state. Without a GS
 * from SetGs, sprites are numbered but nothing is written. All paths share one shadow and one
 * catalogue.
 */
#include "ui/glyph.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/debug_out.h"
#include "gsmem/decode.h"
#include "gsmem/gif.h"
#include "platform/gs/gs_interface.h"

namespace qvnglyph {

namespace {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Messages longer than the 1023-character buffer are cut short by vsnprintf.
void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[glyphs] %s\n", buf);
}

// Adapts Log to the line callback handed to qvndebug::Open.
void LogLine(const char* line) { Log("%s", line); }

// GS register addresses the shadow keeps.
enum : uint32_t {
  kPrim = 0x00, kUv = 0x03, kXyzf2 = 0x04, kXyz2 = 0x05, kTex0_1 = 0x06, kTex0_2 = 0x07,
  kXyzf3 = 0x0C, kXyz3 = 0x0D, kTexa = 0x3B,
};

struct Vertex {
  uint32_t x, y;  // 1/16 pixel
  uint32_t u, v;  // 1/16 texel
};

// The registers the catalogue needs, shared by all paths, and the sprite being collected.
struct Shadow {
  uint64_t prim = 0;
  uint64_t uv = 0;
  uint64_t tex0[2] = {0, 0};
  uint64_t texa = 0;
  // Vertices of the sprite in progress; count is how many are held, and a PRIM write resets it.
  Vertex v[2] = {};
  uint32_t count = 0;
};

// A sprite's identity: TBP0, PSM, CBP, left, top (a), width, height (b).
struct Key {
  // Bits 0-13 TBP0, 14-19 PSM, 20-33 CBP, 34-43 left, 44-53 top; b is width | height << 8.
  uint64_t a;
  uint32_t b;
  bool operator==(const Key& o) const { return a == o.a && b == o.b; }
};

// Sprite identity to catalogue number: open addressing, twice the sprite limit.
struct IconTable {
  // Twice the sprite limit keeps the table at most half full, so probing always finds an empty
  // slot. The mask treats kSlots as a power of two.
  static constexpr uint32_t kSlots = 2 * kMaxSprites;
  Key key[kSlots];
  int32_t num[kSlots];
  // One-entry lookup cache. Sprite never sets bits above 53 of a, so the all-ones key matches no
  // real sprite.
  Key last_key{~0ull, ~0u};
  int32_t last_num = -1;

  // Only the numbers are reset: a slot is empty when its number is negative, whatever key it
  // holds.
  void Clear() {
    for (int32_t& n : num) n = -1;
    last_key = Key{~0ull, ~0u};
    last_num = -1;
  }
  static uint32_t Hash(const Key& k) {
    const uint64_t h = (k.a ^ (uint64_t{k.b} << 50) ^ (uint64_t{k.b} >> 14)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 40) & (kSlots - 1);
  }
  // The number of k, or -1 with *slot the free slot it would take.
  int32_t Find(const Key& k, uint32_t* slot) {
    // A repeat of the last key found or put skips the probe.
    if (k == last_key) return last_num;
    uint32_t i = Hash(k);
    // Linear probing until a match or an empty slot.
    while (num[i] >= 0) {
      if (key[i] == k) {
        last_key = k;
        last_num = num[i];
        return num[i];
      }
      i = (i + 1) & (kSlots - 1);
    }
    *slot = i;
    return -1;
  }
  // Also updates the cache, so the next Find of the same key returns at once.
  void Put(uint32_t slot, const Key& k, int32_t n) {
    key[slot] = k;
    num[slot] = n;
    last_key = k;
    last_num = n;
  }
};

bool g_log = false;
std::string g_dir_path;
qvndebug::Dir g_dir;
qvngs::GSInterface* g_gs = nullptr;
// One GIF parser state per path, chosen by path & 3 in Feed.
qvngif::Path g_path[4];
Shadow g_sh;
IconTable g_icons;
int32_t g_icon_n = 0;
bool g_full_sprites_logged = false;
bool g_full_sheets_logged = false;

std::unordered_set<uint32_t>& Sheets() {
  // Sheet ids already written, as tbp0 << 14 | cbp.
  static std::unordered_set<uint32_t> sheets;
  return sheets;
}

// The GS's alpha (0x80 = opaque) as PNG alpha.
uint32_t PngAlpha(uint32_t c) {
  const uint32_t a = c >> 24;
  return (c & 0x00FFFFFFu) | (a >= 0x80 ? 255u : 2 * a) << 24;
}

void Sprite() {
  const Vertex& p = g_sh.v[0];
  const Vertex& q = g_sh.v[1];
  const uint32_t umin = p.u < q.u ? p.u : q.u, umax = p.u < q.u ? q.u : p.u;
  const uint32_t vmin = p.v < q.v ? p.v : q.v, vmax = p.v < q.v ? q.v : p.v;
  const uint32_t left = umin >> 4, top = vmin >> 4;
  // The texel rectangle is rounded outward: u from 0x35 to 0x1A0 gives left 3 and width 23.
  const uint32_t width = ((umax + 15) >> 4) - left, height = ((vmax + 15) >> 4) - top;
  if (width < 6 || width > 64 || height < 6 || height > 64) return;
  const uint32_t dx = p.x > q.x ? p.x - q.x : q.x - p.x;
  const uint32_t dy = p.y > q.y ? p.y - q.y : q.y - p.y;
  if (dx >= 1552 || dy >= 1552) return;  // 97 pixels or more on screen

  // PRIM bit 9 picks which of the two TEX0 registers applies.
  const uint64_t tex0 = g_sh.tex0[(g_sh.prim >> 9) & 1];
  const uint32_t tbp0 = static_cast<uint32_t>(tex0) & 0x3FFF;
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  const uint32_t cbp = static_cast<uint32_t>(tex0 >> 37) & 0x3FFF;
  const Key key{uint64_t{tbp0} | uint64_t{psm} << 14 | uint64_t{cbp} << 20 | uint64_t{left} << 34 |
                    uint64_t{top} << 44,
                width | height << 8};
  uint32_t slot = 0;
  if (g_icons.Find(key, &slot) >= 0) return;
  if (g_icon_n >= static_cast<int32_t>(kMaxSprites)) {
    if (!g_full_sprites_logged) {
      g_full_sprites_logged = true;
      Log("catalogue full (%u sprites): further new sprites are not recorded", kMaxSprites);
    }
    return;
  }
  // The number is taken before the GS check, so sprites are counted even when nothing can be
  // written.
  const int32_t n = g_icon_n++;
  g_icons.Put(slot, key, n);
  if (!g_gs) return;

  char name[64];
  std::snprintf(name, sizeof name, "%04x_%02x_%04x_%u_%u_%u_%u", tbp0, psm, cbp, left, top, width, height);
  g_gs->flush();
  // The whole 4 MiB of GS local memory.
  const auto* mem = static_cast<const uint8_t*>(g_gs->map_vram_read(0, 0x400000));
  if (!mem) return;
  uint32_t tw = 0, th = 0;
  std::vector<uint32_t> tex = qvnnative::DecodeVramTexture(mem, tex0, g_sh.texa, &tw, &th);
  // Converted once, before both the sheet and the cut-out are written.
  for (uint32_t& c : tex) c = PngAlpha(c);

  char file[128];
  auto& sheets = Sheets();
  const uint32_t sheet = tbp0 << 14 | cbp;
  if (!sheets.count(sheet)) {
    if (sheets.size() < kMaxSheets) {
      sheets.insert(sheet);
      std::snprintf(file, sizeof file, "sheet_%04x_%04x_%04d.png", tbp0, cbp, n);
      qvndebug::WritePngWords(g_dir, file, tw, th, tex.data(), true);
    } else if (!g_full_sheets_logged) {
      g_full_sheets_logged = true;
      Log("catalogue full (%u sheets): further new textures get no sheet", kMaxSheets);
    }
  }
  std::vector<uint32_t> spr(size_t{width} * height);
  for (uint32_t j = 0; j < height; ++j)
    for (uint32_t i = 0; i < width; ++i)
      spr[size_t{j} * width + i] = tex[size_t{(top + j) % th} * tw + (left + i) % tw];
  std::snprintf(file, sizeof file, "spr_%04d_%s.png", n, name);
  qvndebug::WritePngWords(g_dir, file, width, height, spr.data(), true);

  // Screen size and top-left corner, in whole pixels.
  Log("sprite %d %s tex0 %#llx screen %ux%u at (%u,%u)", n, name, static_cast<unsigned long long>(tex0), dx >> 4,
      dy >> 4, (p.x < q.x ? p.x : q.x) >> 4, (p.y < q.y ? p.y : q.y) >> 4);
}

inline void Vtx(uint64_t xyz) {
  // Any other primitive drops the partial sprite. The UV latched at each vertex write goes with
  // that vertex, and every second vertex completes a sprite.
  if ((g_sh.prim & 0x117) != 0x116) {  // a textured sprite with UV coordinates
    g_sh.count = 0;
    return;
  }
  Vertex& v = g_sh.v[g_sh.count];
  v.x = static_cast<uint32_t>(xyz) & 0xFFFF;
  v.y = static_cast<uint32_t>(xyz >> 16) & 0xFFFF;
  v.u = static_cast<uint32_t>(g_sh.uv) & 0x3FFF;
  v.v = static_cast<uint32_t>(g_sh.uv >> 16) & 0x3FFF;
  if (++g_sh.count == 2) {
    g_sh.count = 0;
    Sprite();
  }
}

inline void Reg(uint32_t addr, uint64_t value) {
  switch (addr) {
    case kPrim:
      g_sh.prim = value;
      // A new PRIM starts the vertex count again, so a sprite never mixes vertices of two
      // primitives.
      g_sh.count = 0;
      break;
    case kUv:
      g_sh.uv = value;
      break;
    case kXyzf2:
    case kXyz2:
    case kXyzf3:
    case kXyz3:
      Vtx(value);
      break;
    case kTex0_1:
      g_sh.tex0[0] = value;
      break;
    case kTex0_2:
      g_sh.tex0[1] = value;
      break;
    case kTexa:
      g_sh.texa = value;
      break;
    default:
      break;
  }
}

// The shadow parser: the GIF state machine's events as register writes.
struct Sink : qvngif::Sink {
  uint32_t q = 0;  // PACKED Q, unused here
  // With PRE set on a PACKED tag, the tag's PRIM acts as a PRIM write; the result is true only for
  // PACKED and REGLIST tags.
  bool OnTag(const qvngif::Tag& t) {
    if (t.pre && t.flg == qvngif::kPacked) {
      g_sh.prim = t.prim;
      g_sh.count = 0;
    }
    return t.flg == qvngif::kPacked || t.flg == qvngif::kReglist;
  }
  void OnPacked(uint32_t desc, const uint8_t* qword) {
    // PRIM is cut to its 11 bits, UV repacked and the vertices' x, y moved to the
    // register layout, as the GS does.
    uint32_t addr;
    uint64_t value;
    if (qvngif::PackedToRegister(desc, qword, &q, &addr, &value)) Reg(addr, value);
  }
  void OnReg(uint32_t addr, uint64_t value) { Reg(addr, value); }
};

}  // namespace

// Every call resets the parsers, the shadow, the catalogue numbering and the sheet set, and closes
// the directory; it reopens the directory only when logging is on.
void Init() {
  g_log = qvncfg::GetBool("debug.glyph_log");
  const char* dir = qvncfg::CStr("debug.glyph_dir");
  g_dir_path = dir && *dir ? dir : "/tmp/qvn_glyphs";
  for (qvngif::Path& p : g_path) p = qvngif::Path();
  g_sh = Shadow();
  g_icons.Clear();
  g_icon_n = 0;
  g_full_sprites_logged = g_full_sheets_logged = false;
  Sheets().clear();
  qvndebug::Close(g_dir);
  if (!g_log) return;
  Log("logging small uploads to %s", g_dir_path.c_str());
  qvndebug::Open(g_dir, g_dir_path.c_str(), LogLine);
}

void SetGs(qvngs::GSInterface* gs) { g_gs = gs; }

// Nothing happens unless logging is on. len is in bytes, but only whole 16-byte qwords are parsed.
void Feed(uint32_t path, const unsigned char* bytes, uint32_t len) {
  if (!g_log) return;
  Sink sink;
  qvngif::Feed(g_path[path & 3], bytes, len / 16, sink);
}

}  // namespace qvnglyph
