// The texture cache: GS textures (TEX0, second register, texture set) decoded once into
// overlay textures, checked for changes at a cadence that suits where they live, 2x
// upscaled for region snapshots; drawing pieces of them; replacement art from PNG files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cfg/cfg.h"
#include "gsmem/clut.h"
#include "gsmem/decode.h"
#include "prof/prof.h"
#include "ui/art.h"
#include "ui/art_internal.h"
#include "ui/png.h"

namespace qvnui {
namespace art {
namespace {

// The cache keeps at most this much image memory; least recently drawn entries go first.
constexpr uint64_t kCacheBudget = uint64_t{256} << 20;
// Region-snapshot textures up to this many texels get a 2x image.
constexpr uint64_t kUpscaleMaxTexels = 0x80000;
// Live textures read from the real GS memory are looked at again after this many frames,
// and so is a set texture that got no overlay texture.
constexpr uint32_t kRealGsFrames = 30;
// Live textures of the mirror: every other frame.
constexpr uint32_t kMirrorFrames = 2;

struct Tex {
  uint64_t handle = 0;  // overlay texture id, 0 while none
  uint32_t w = 0, h = 0;
  int32_t gen = -1;  // texture generation at the last decode, -1 stale
  uint32_t probe_frame = 0;
  uint64_t hash = 0;  // of the last uploaded pixels (live textures)
  uint32_t set = 0;
  uint64_t tex0 = 0;  // masked
  uint32_t serial = 0;  // of its last upscale job
  bool probed = false;  // looked at (decoded) at least once
  uint32_t used_frame = 0;
  uint64_t bytes = 0;  // its image in the overlay
};

// Node-based: an entry stays where it is while others come and go.
std::unordered_map<uint64_t, Tex> g_tex;
std::vector<uint64_t> g_free_ids;  // texture ids of removed entries, reused
uint64_t g_tex_bytes = 0;
uint32_t g_serial = 0;

// Replacement art larger than this a side is refused before it is decoded: every device
// takes 2D images of 4096 texels a side, and the decode of a small file claiming far more
// would allocate gigabytes.
constexpr int kMaxOverrideSide = 4096;

struct Override {
  uint64_t id = 0;
  uint32_t w = 0, h = 0;
  bool tried = false;
};
std::unordered_map<std::string, Override> g_overrides;

uint32_t g_ui_version = ~0u;
bool g_ui_rebuilt = false;

bool UiRebuilt() {
  const uint32_t v = qvncfg::Version();
  if (v != g_ui_version) {
    g_ui_version = v;
    const char* ui = qvncfg::CStr("display.ui");
    g_ui_rebuilt = ui && std::strcmp(ui, "rebuilt") == 0;
  }
  return g_ui_rebuilt;
}

void AlphaFix(std::vector<uint32_t>& px) {
  for (uint32_t& p : px) {
    const uint32_t a = p >> 24;
    p = (p & 0xFFFFFFu) | (a >= 0x80 ? 0xFFu : a * 2) << 24;
  }
}

uint64_t PixelHash(const std::vector<uint32_t>& px) {
  uint64_t h = kSeed;
  for (uint32_t p : px) h = (h ^ p) * kPrime;
  return h;
}

void DropJobs(uint64_t key) {
  for (size_t i = 0; i < g_upscales.size();) {
    if (g_upscales[i].key == key) {
      JobCancel(g_upscales[i].job);
      g_upscales.erase(g_upscales.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// Removes an entry; its texture id goes to the free list.
void Remove(std::unordered_map<uint64_t, Tex>::iterator it) {
  DropJobs(it->first);
  if (it->second.handle) g_free_ids.push_back(it->second.handle);
  g_tex_bytes -= it->second.bytes;
  g_tex.erase(it);
}

// Evicts least recently drawn entries (none drawn this frame, never keep) until need
// more bytes fit.
void MakeRoom(uint64_t need, uint64_t keep) {
  while (g_tex_bytes + need > kCacheBudget) {
    auto victim = g_tex.end();
    for (auto it = g_tex.begin(); it != g_tex.end(); ++it) {
      const Tex& e = it->second;
      if (it->first == keep || e.used_frame == g_frame || e.bytes == 0) continue;
      if (victim == g_tex.end() || static_cast<int32_t>(e.used_frame - victim->second.used_frame) < 0) victim = it;
    }
    if (victim == g_tex.end()) return;
    Remove(victim);
  }
}

// Puts pixels under the entry's texture id (a reused or new one when it has none).
bool SetImage(uint64_t key, Tex& e, const uint32_t* px, uint32_t w, uint32_t h) {
  const uint64_t bytes = uint64_t{w} * h * 4;
  if (bytes > e.bytes) MakeRoom(bytes - e.bytes, key);
  uint64_t id = e.handle;
  const bool reused = !id && !g_free_ids.empty();
  if (reused) {
    id = g_free_ids.back();
    g_free_ids.pop_back();
  }
  const uint64_t t = Upload(id, px, w, h);
  if (!t) {
    if (reused) g_free_ids.push_back(id);
    return false;
  }
  e.handle = t;
  g_tex_bytes = g_tex_bytes - e.bytes + bytes;
  e.bytes = bytes;
  return true;
}

void StartUpscale(uint64_t key, Tex& e, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
  DropJobs(key);  // one job per entry: an older one's result is no longer wanted
  e.serial = ++g_serial;
  JobRef job = std::make_shared<Job>();
  job->src = px;
  job->width = w;
  job->height = h;
  job->factor = 2;
  job->opaque = false;
  if (JobStart(job)) g_upscales.push_back({key, e.serial, w * 2, h * 2, job});
}

}  // namespace

void CacheStaleSet(uint32_t set) {
  for (auto& [key, e] : g_tex)
    if (e.set == set) e.gen = -1;
}

void CacheStaleTex(uint32_t set, uint64_t masked_tex0) {
  for (auto& [key, e] : g_tex)
    if (e.set == set && e.tex0 == masked_tex0) e.gen = -1;
}

void CacheDropMissingSets() {
  for (auto it = g_tex.begin(); it != g_tex.end();) {
    auto next = std::next(it);
    if (it->second.set != 0 && !FindSet(it->second.set)) Remove(it);
    it = next;
  }
}

void CacheLanded(const Upscaling& u) {
  auto it = g_tex.find(u.key);
  if (it == g_tex.end()) return;
  Tex& e = it->second;
  const Job& j = *u.job;
  if (e.serial != u.serial || !e.handle || j.result.empty()) return;
  SetImage(u.key, e, j.result.data(), u.width, u.height);
}

void CacheReset() {
  for (auto& u : g_upscales) JobCancel(u.job);
  g_upscales.clear();
  g_tex.clear();
  g_free_ids.clear();
  g_tex_bytes = 0;
  g_overrides.clear();
  g_ui_version = ~0u;
}

}  // namespace art

using namespace art;

uint64_t ArtTexture(uint64_t tex0, uint64_t tex1, uint32_t* w, uint32_t* h, uint32_t set) {
  const bool prof = qvnprof::g_on;
  const uint64_t t0 = prof ? qvnprof::Now() : 0;
  ps2host::gs::Memory* mem = nullptr;
  if (set) {
    mem = FindSet(set);
    if (!mem) return 0;  // and no entry for it
  }
  const uint64_t key = CacheKey(set, tex1, tex0);
  Tex& e = g_tex[key];
  e.used_frame = g_frame;
  e.set = set;
  e.tex0 = tex0 & kTex0KeyMask;
  bool decoded = false;
  const bool native = NativeOn();

  if (set) {
    if (e.gen == -1 || (!e.handle && g_frame - e.probe_frame >= kRealGsFrames)) {
      ++g_decodes;
      decoded = true;
      uint32_t dw = 0, dh = 0;
      std::vector<uint32_t> px = qvnnative::DecodeVramTexture(mem->data(), tex0, tex1, &dw, &dh);
      e.probe_frame = g_frame;
      e.probed = true;
      if (!px.empty()) {
        AlphaFix(px);
        SetImage(key, e, px.data(), dw, dh);
        e.w = dw;
        e.h = dh;
        if (e.handle && uint64_t{dw} * dh <= kUpscaleMaxTexels && (set >> 24) == 0x5A) StartUpscale(key, e, px, dw, dh);
      }
      e.gen = 0;
    }
  } else {
    std::vector<uint32_t> px;
    uint32_t dw = 0, dh = 0, gen = 0;
    bool look = true;
    if (!native && !UiRebuilt()) {
      // The mirror does not follow the stream: read the real GS memory, rarely.
      if ((e.handle || e.probed) && g_frame - e.probe_frame < kRealGsFrames) look = false;
      if (look) {
        e.probe_frame = g_frame;
        e.probed = true;
        ++g_decodes;
        decoded = true;
        const uint8_t* vram = ReadVram();
        if (vram) px = qvnnative::DecodeVramTexture(vram, tex0, tex1, &dw, &dh);
      }
    } else {
      if (e.handle || e.probed) {
        if (g_frame - e.probe_frame < kMirrorFrames) {
          look = false;
        } else {
          e.probe_frame = g_frame;
          if (qvnnative::TextureGen(tex0) == static_cast<uint32_t>(e.gen)) look = false;
        }
      }
      if (look) {
        ++g_decodes;
        decoded = true;
        gen = qvnnative::TextureGen(tex0);
        px = qvnnative::DecodeMirrorTexture(tex0, tex1, &dw, &dh);
      }
    }
    if (look) {
      e.probe_frame = g_frame;
      e.probed = true;
      if (!px.empty()) {
        AlphaFix(px);
        const uint64_t hash = PixelHash(px);
        if (hash != e.hash || !e.handle) {
          if (SetImage(key, e, px.data(), dw, dh)) e.hash = hash;
        }
        e.gen = static_cast<int32_t>(gen);
        e.w = dw;
        e.h = dh;
      }
    }
  }

  if (w) *w = e.w;
  if (h) *h = e.h;
  if (prof && qvnprof::g_on) {
    const uint64_t ns = qvnprof::Now() - t0;
    g_decode_ns += ns;
    if (decoded && ns > 3000000)
      std::fprintf(stderr, "[ui] [prof]   decode set %08x mirror %d %ux%u: %.1f ms\n", set, native ? 1 : 0, e.w,
                   e.h, static_cast<double>(ns) / 1e6);
  }
  return e.handle;
}

void ArtSprite(ImDrawList* list, uint64_t tex0, uint64_t tex1, float u, float v, float tw, float th, ImVec2 p0,
               ImVec2 p1, uint32_t colour, float alpha, bool dim, uint32_t set) {
  uint32_t W = 0, H = 0;
  const uint64_t tex = ArtTexture(tex0, tex1, &W, &H, set);
  if (!tex || !W || !H || !list) return;
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  const ImVec2 uv0(u / fw, v / fh), uv1((u + tw) / fw, (v + th) / fh);
  auto ps2 = [](uint32_t b) { return b >= 0x80 ? 255u : b * 2; };
  const uint32_t r = ps2(colour & 0xFF), g = ps2((colour >> 8) & 0xFF), b = ps2((colour >> 16) & 0xFF);
  const float f = alpha < 0.f ? 0.f : alpha > 1.f ? 1.f : alpha;
  float af = f * static_cast<float>(ps2(colour >> 24));
  uint32_t a = af >= 255.f ? 255u : static_cast<uint32_t>(af);
  if (dim) a = (a * 3) >> 2;
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex)), p0, p1, uv0, uv1, IM_COL32(r, g, b, a));
}

size_t ArtCacheEntriesForTest() { return g_tex.size(); }

uint64_t ArtOverride(const char* name, uint32_t* w, uint32_t* h) {
  if (!name) return 0;
  Override& o = g_overrides[name];
  if (!o.tried) {
    o.tried = true;
    std::string dir;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
      dir = std::string(xdg) + "/qvn/art";
    } else {
      const char* home = std::getenv("HOME");
      dir = std::string(home ? home : ".") + "/.config/qvn/art";
    }
    const std::string path = dir + "/" + name + ".png";
    PngImage img;
    const PngStatus st = LoadPng(path, kMaxOverrideSide, &img);
    if (st == PngStatus::kOk) {
      o.id = Upload(0, img.rgba.data(), img.width, img.height);
      if (o.id) {
        o.w = img.width;
        o.h = img.height;
        std::fprintf(stderr, "[ui] art override %s: %ux%u\n", name, img.width, img.height);
      } else {
        std::fprintf(stderr, "[ui] art override %s: %ux%u, no texture made for it\n", name, img.width, img.height);
      }
    } else if (st != PngStatus::kMissing) {
      std::fprintf(stderr, "[ui] art override %s: %s\n", name,
                   st == PngStatus::kNotPng     ? "not a PNG file"
                   : st == PngStatus::kTooLarge ? "refused (at most 4096 pixels a side)"
                                                : "cannot be decoded");
    }
  }
  if (w) *w = o.w;
  if (h) *h = o.h;
  return o.id;
}

}  // namespace qvnui
