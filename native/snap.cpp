// Batch state snapshot: the GS registers a batch draws with, taken from the mirror when the
// batch arrives, and its texture decoded to RGBA8, cached by content so that a texture is
// decoded again only when the bytes of its pages or its palette changed.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "gsmem/clut.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "native/intake.h"
#include "native/store.h"
#include "prof/prof.h"

namespace qvnnative {

namespace {

// TEX0 without CLD, TEXA, content key (0 in the version map).
struct K3 {
  uint64_t tex0, texa, key;
  bool operator==(const K3&) const = default;
};
struct H3 {
  size_t operator()(const K3& k) const {
    uint64_t h = k.tex0 * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) ^ k.texa * 0xC2B2AE3D27D4EB4Full;
    h ^= (h >> 32) ^ k.key * 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};
struct Ver {
  uint32_t gen = 0;   // the texture's generation when the hash was taken
  uint64_t hash = 0;  // content hash of its pages; 0 not yet taken
};

constexpr uint64_t kNoCld = 0x1FFFFFFFFFFFFFFFull;
constexpr size_t kVerMax = 4096;
constexpr size_t kCacheMax = 1024;
constexpr size_t kSnapsMax = 256;
// Decoded texels the cache may hold before it is emptied (1024 textures of 1024 x 1024
// would be 4 GiB).
constexpr uint64_t kCacheBytes = 512ull << 20;
uint64_t g_cache_budget = kCacheBytes;

std::unordered_map<K3, Ver, H3> g_ver;
std::unordered_map<K3, std::shared_ptr<const Tex>, H3> g_cache;
uint64_t g_cache_bytes = 0;
std::unordered_map<uint64_t, std::shared_ptr<const ClutCopy>> g_snaps;
uint64_t g_ntex = 0;

const std::shared_ptr<const Tex>& White() {
  static const std::shared_ptr<const Tex> white = [] {
    auto t = std::make_shared<Tex>();
    t->width = 1;
    t->height = 1;
    t->texels.assign(1, 0xFFFFFFFFu);
    return std::shared_ptr<const Tex>(std::move(t));
  }();
  return white;
}

// gs_tex: the GS drew the texture itself. The composite decodes it afresh from the GS's
// memory with the batch's palette, so its decode here is kept once per content of its
// pages whatever the palette (a palette reloaded every vblank would otherwise leave a
// decode per palette in the cache).
std::shared_ptr<const Tex> Texture(uint64_t tex0, uint64_t texa, bool gs_tex) {
  if (g_cache.size() > kCacheMax || g_cache_bytes > g_cache_budget) {
    g_cache.clear();
    g_cache_bytes = 0;
  }
  if (g_ver.size() > kVerMax) g_ver.clear();
  const uint64_t t = tex0 & kNoCld;
  const uint32_t gen = TextureGen(tex0);
  Ver& v = g_ver[K3{t, texa, 0}];
  if (v.hash == 0 || v.gen != gen) {
    v.gen = gen;
    v.hash = TextureHash(tex0) | 1;  // the page range is never empty
  }
  uint64_t key = v.hash;
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  if (psm > 18 && !gs_tex) key ^= ClutHash() * 31;
  std::shared_ptr<const Tex>& slot = g_cache[K3{t, texa, key}];
  if (!slot) {
    qvnprof::Scope s(6);
    auto tex = std::make_shared<Tex>();
    tex->texels = DecodeTexture(MirrorData(), tex0, texa, &tex->width, &tex->height, CurrentClut().entries);
    g_cache_bytes += tex->texels.size() * sizeof(uint32_t);
    slot = std::move(tex);
    ++g_ntex;
  }
  return slot;
}

std::shared_ptr<const ClutCopy> ClutSnapshot() {
  const uint64_t h = ClutHash();
  if (g_snaps.size() > kSnapsMax && !g_snaps.count(h)) g_snaps.clear();
  std::shared_ptr<const ClutCopy>& slot = g_snaps[h];
  if (!slot) {
    auto c = std::make_shared<ClutCopy>();
    std::memcpy(c->data(), CurrentClut().entries, sizeof(ClutCopy));
    slot = std::move(c);
  }
  return slot;
}

}  // namespace

void Snap(Stored& s, const uint32_t* gif_tag) {
  qvnprof::Scope scope(8);
  const uint64_t* r = Regs();
  s.obj = CurrentObject();
  const uint64_t prim = BatchPrim(gif_tag);
  const uint32_t c = static_cast<uint32_t>(prim >> 9 & 1);
  s.reg[kRegPrim] = prim;
  s.reg[kRegTex0] = r[0x06 + c];
  s.reg[kRegClamp] = r[0x08 + c];
  s.reg[kRegTex1] = r[0x14 + c];
  s.reg[kRegXyoffset] = r[0x18 + c];
  s.reg[kRegTexa] = r[0x3B];
  s.reg[kRegFogcol] = r[0x3D];
  s.reg[kRegScissor] = r[0x40 + c];
  s.reg[kRegAlpha] = r[0x42 + c];
  s.reg[kRegTest] = r[0x47 + c];
  s.reg[kRegFrame] = r[0x4C + c];
  s.reg[kRegZbuf] = r[0x4E + c];
  s.tex = White();
  if ((prim >> 4 & 1) == 0) return;

  const uint64_t tex0 = s.reg[kRegTex0];
  s.gs_tex = qvnfx::GsRenderedTexture(tex0);
  s.tex = Texture(tex0, s.reg[kRegTexa], s.gs_tex);
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  if (psm > 18 && s.gs_tex) s.clut = ClutSnapshot();
}

uint64_t TexDecodes() { return g_ntex; }

void SnapResetForTest() {
  g_ver.clear();
  g_cache.clear();
  g_cache_bytes = 0;
  g_snaps.clear();
  g_ntex = 0;
  g_cache_budget = kCacheBytes;
}

size_t TexCacheSizeForTest() { return g_cache.size(); }
void SetTexCacheBudgetForTest(uint64_t bytes) { g_cache_budget = bytes; }

}  // namespace qvnnative
