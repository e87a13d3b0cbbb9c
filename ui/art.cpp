// Art sets, art marks, raw art dumps, the game's images and the once-per-frame collection
// of finished upscale jobs.
#include "ui/art.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cfg/cfg.h"
#include "gsmem/clut.h"
#include "gsmem/debug_out.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"
#include "overlay/render.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"
#include "ui/art_internal.h"

namespace qvnui {
namespace art {

uint32_t g_frame = 0;
uint32_t g_decodes = 0;
uint64_t g_decode_ns = 0;
qvngs::GSInterface* g_gs = nullptr;
std::vector<Upscaling> g_upscales;

namespace {

constexpr uint32_t kMaxUploadedSets = 6;
constexpr uint32_t kRegionBase = 0x3C0000;  // the mirror's top 256 KiB
constexpr uint32_t kRegionSize = 0x40000;
constexpr uint32_t kMaxDumps = 40;
constexpr uint32_t kMaxImageSide = 1024;  // 4x stays within 4096, every device's minimum
// The game's images and their 4x textures together stay below this.
constexpr uint64_t kImageBudget = uint64_t{1} << 30;

bool IsSnapshotSet(uint32_t set) { return (set >> 24) == 0x5A || (set >> 24) == 0x5B; }

std::unordered_map<uint32_t, std::unique_ptr<ps2host::gs::Memory>> g_sets;
std::vector<uint32_t> g_set_order;  // uploaded sets, oldest first
std::unordered_map<uint32_t, uint64_t> g_region_last;  // region snapshot hash by set
struct TexLast {
  uint32_t set;
  uint64_t hash;
};
std::unordered_map<uint64_t, TexLast> g_tex_last;  // texture snapshot hash by key
uint32_t g_dumps = 0;
qvndebug::Dir g_dump_dir;  // opened at the first dump, again when debug.art_dir changes

struct PendingImage {
  uint32_t width, height;  // of the upscaled image
  JobRef job;
};
std::unordered_map<uint32_t, uint64_t> g_image_hash;
std::unordered_map<uint32_t, PendingImage> g_pending;
std::unordered_map<uint32_t, uint64_t> g_images;
std::unordered_map<uint32_t, uint64_t> g_image_bytes;  // per id: its image and texture
uint64_t g_image_total = 0;
bool g_logged_side = false;
bool g_logged_budget = false;

uint64_t (*g_upload)(uint64_t, const uint32_t*, uint32_t, uint32_t) = nullptr;
const uint8_t* (*g_read_vram)(qvngs::GSInterface*) = nullptr;
bool (*g_native_on)() = nullptr;

ps2host::gs::Memory& SetOrCreate(uint32_t set, bool* created) {
  auto& slot = g_sets[set];
  *created = !slot;
  if (!slot) slot = std::make_unique<ps2host::gs::Memory>();
  return *slot;
}

void DestroySet(uint32_t set) {
  g_sets.erase(set);
  g_region_last.erase(set);
  for (auto it = g_tex_last.begin(); it != g_tex_last.end();) it = it->second.set == set ? g_tex_last.erase(it) : ++it;
}

void DumpLog(const char* line) { Log("%s", line); }

// The dump folder (debug.art_dir, else "/tmp/qvn_art") through the debug-file writer:
// opened, or made 0700, on first use and whenever the setting names another folder.
qvndebug::Dir& DumpDir() {
  const char* set = qvncfg::CStr("debug.art_dir");
  const char* path = set && *set ? set : "/tmp/qvn_art";
  if (g_dump_dir.path != path) {
    Log("raw art dumps to %s", path);
    qvndebug::Open(g_dump_dir, path, DumpLog);  // a refusal is logged; the writes then fail
  }
  return g_dump_dir;
}

// Raw dumps of the textures that debug.art_dump names, decoded from a changed snapshot.
void Dump(const ps2host::gs::Memory& mem) {
  const char* list = qvncfg::CStr("debug.art_dump");
  if (!list) return;
  const char* p = list;
  while (*p && g_dumps < kMaxDumps) {
    char* end = nullptr;
    const unsigned long long tex0 = std::strtoull(p, &end, 16);
    if (end == p) break;
    p = *end ? end + 1 : end;
    uint32_t w = 0, h = 0;
    const std::vector<uint32_t> px = qvnnative::DecodeVramTexture(mem.data(), tex0, 0, &w, &h);
    char name[128];
    std::snprintf(name, sizeof name, "art_%02u_%llx_%ux%u.rgba", g_dumps, tex0, w, h);
    ++g_dumps;
    qvndebug::Write(DumpDir(), name, px.data(), px.size() * 4);
  }
}

}  // namespace

ps2host::gs::Memory* FindSet(uint32_t set) {
  auto it = g_sets.find(set);
  return it == g_sets.end() ? nullptr : it->second.get();
}

uint64_t Upload(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height) {
  return g_upload ? g_upload(id, rgba, width, height) : qvnmenu::RenderTexture(id, rgba, width, height);
}

const uint8_t* ReadVram() {
  if (!g_gs) return nullptr;
  if (g_read_vram) return g_read_vram(g_gs);
  g_gs->flush();
  return static_cast<const uint8_t*>(g_gs->map_vram_read(0, ps2host::gs::kMemorySize));
}

bool NativeOn() { return g_native_on && g_native_on(); }

void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[ui] %s\n", buf);
}

uint64_t Hash64(uint64_t h, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * kPrime;
  }
  return h;
}

}  // namespace art

using namespace art;

void ArtInit(qvngs::GSInterface* gs) {
  g_gs = gs;
  qvnnative::SetArtHooks(&ArtSnapshot, &ArtSnapshotTex);
}

void ArtSetNativeQuery(bool (*native_on)()) { g_native_on = native_on; }

void ArtTexset(uint32_t set, uint32_t count, const void* payload, uint32_t bytes) {
  const uint64_t headers = uint64_t{20} * count;
  if (bytes < headers || (!payload && bytes)) return;
  const uint8_t* p = static_cast<const uint8_t*>(payload);
  bool created;
  ps2host::gs::Memory& mem = SetOrCreate(set, &created);
  bool destroyed = false;
  if (created && !IsSnapshotSet(set)) {
    g_set_order.push_back(set);
    while (g_set_order.size() > kMaxUploadedSets) {
      DestroySet(g_set_order.front());
      g_set_order.erase(g_set_order.begin());
      destroyed = true;
    }
  }
  // The set's contents change under any hash a snapshot remembered for it.
  g_region_last.erase(set);
  for (auto it = g_tex_last.begin(); it != g_tex_last.end();) it = it->second.set == set ? g_tex_last.erase(it) : ++it;

  uint64_t pos = headers;
  std::vector<uint32_t> row;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t h[5];  // the channel's GpuArtUpload record: bp, bw, width, rows, words
    std::memcpy(h, p + uint64_t{20} * i, 20);
    const uint64_t size = uint64_t{h[4]} * 4;
    if (size > bytes - pos) break;
    // Only whole rows inside the upload's own words.
    const uint64_t width = h[2];
    const uint64_t rows = width ? std::min<uint64_t>(h[3], h[4] / width) : 0;
    if (rows) row.resize(width);
    for (uint64_t r = 0; r < rows; ++r) {
      std::memcpy(row.data(), p + pos + r * width * 4, width * 4);
      mem.WriteRun(h[0], h[1], 0, static_cast<uint32_t>(r), ps2host::gs::PSMCT32, row.data(),
                   static_cast<uint32_t>(width));
    }
    pos += size;
  }
  CacheStaleSet(set);
  if (destroyed) CacheDropMissingSets();
}

void ArtSnapshot(uint32_t n) {
  const uint8_t* mirror = qvnnative::MirrorData();
  const uint64_t h = Hash64(kSeed, mirror + kRegionBase, kRegionSize);
  const uint32_t set = 0x5A000000u + n;
  auto last = g_region_last.find(set);
  if (last != g_region_last.end() && last->second == h && FindSet(set)) return;
  bool created;
  ps2host::gs::Memory& mem = SetOrCreate(set, &created);
  std::memcpy(mem.data() + kRegionBase, mirror + kRegionBase, kRegionSize);
  g_region_last[set] = h;
  Dump(mem);
  CacheStaleSet(set);
}

void ArtSnapshotTex(uint32_t set, uint64_t tex0, const unsigned char* mem) {
  // The mirror may still hold transfer pixels it has not written.
  qvnnative::XferFlush();
  const uint32_t tbp0 = tex0 & 0x3FFF, psm = (tex0 >> 20) & 0x3F;
  const uint32_t tw = (tex0 >> 26) & 0xF, th = (tex0 >> 30) & 0xF, cbp = (tex0 >> 37) & 0x3FFF;
  const uint32_t bits = (psm == 2 || psm == 10) ? 16 : psm == 19 ? 8 : psm == 20 ? 4 : 32;
  // Byte ranges: the texture's bytes laid out linearly, every page its texels reach at its
  // buffer width (a wide buffer puts its later rows pages away; a texture wider than its
  // buffer runs on into the pages of later rows), and 8 KiB of CLUT.
  struct Range {
    uint32_t pos, len;
  };
  Range ranges[2 + 512];
  int nr = 0;
  const uint64_t texels = (uint64_t{1} << std::min(tw, 10u)) << std::min(th, 10u);
  uint64_t len = (bits * texels / 8 + 8191) & ~uint64_t{8191};
  const uint32_t pos = tbp0 * 256;
  len = std::min<uint64_t>(len, ps2host::gs::kMemorySize - pos);
  ranges[nr++] = {pos, static_cast<uint32_t>(len)};
  uint32_t first = 0, count = 0;
  qvnnative::TexturePages(tex0, &first, &count);
  for (uint32_t i = 0; i < count; ++i) ranges[nr++] = {((first + i) % 512) * 8192, 8192};
  const uint32_t off = cbp * 256;
  ranges[nr++] = {off, std::min<uint32_t>(8192, ps2host::gs::kMemorySize - off)};

  uint64_t h = kSeed;
  for (int i = 0; i < nr; ++i) h = Hash64(h, mem + ranges[i].pos, ranges[i].len);
  h ^= tex0 * 0x9E3779B97F4A7C15ull;
  const uint64_t key = CacheKey(set, 0, tex0);
  auto last = g_tex_last.find(key);
  if (last != g_tex_last.end() && last->second.hash == h && FindSet(set)) return;
  bool created;
  ps2host::gs::Memory& dst = SetOrCreate(set, &created);
  for (int i = 0; i < nr; ++i) std::memcpy(dst.data() + ranges[i].pos, mem + ranges[i].pos, ranges[i].len);
  g_tex_last[key] = {set, h};
  CacheStaleTex(set, tex0 & kTex0KeyMask);
}

void ArtImageSet(uint32_t id, uint32_t width, uint32_t height, const void* rgba, uint32_t bytes) {
  if (width == 0 || height == 0 || !rgba) return;
  if (width > kMaxImageSide || height > kMaxImageSide) {
    if (!g_logged_side) {
      Log("art image %u of %ux%u is larger than %u on a side; ignored", id, width, height, kMaxImageSide);
      g_logged_side = true;
    }
    return;
  }
  const uint64_t texels = uint64_t{width} * height;
  if (bytes < texels * 4) return;
  const uint8_t* p = static_cast<const uint8_t*>(rgba);
  uint64_t h = Hash64((uint64_t{width} << 32 | height) ^ 0xCBF29CE484222325ull, p, texels / 2 * 8);
  if (texels & 1) {  // the odd last pixel counts too
    uint32_t last;
    std::memcpy(&last, p + (texels - 1) * 4, 4);
    h = (h ^ last) * kPrime;
  }
  auto known = g_image_hash.find(id);
  if (known != g_image_hash.end() && known->second == h) return;

  const uint64_t cost = texels * 4 * 17;  // the copy and its 4x texture
  auto it = g_image_bytes.find(id);
  const uint64_t before = it == g_image_bytes.end() ? 0 : it->second;
  if (g_image_total - before + cost > kImageBudget) {
    if (!g_logged_budget) {
      Log("art image %u of %ux%u is beyond the %llu MiB art image budget; ignored", id, width, height,
          static_cast<unsigned long long>(kImageBudget >> 20));
      g_logged_budget = true;
    }
    return;
  }
  g_image_hash[id] = h;
  g_image_total = g_image_total - before + cost;
  g_image_bytes[id] = cost;

  JobRef job = std::make_shared<Job>();
  job->src.resize(texels);
  std::memcpy(job->src.data(), p, texels * 4);
  job->width = width;
  job->height = height;
  job->factor = 4;
  job->opaque = false;
  auto pending = g_pending.find(id);
  if (pending != g_pending.end()) {
    JobCancel(pending->second.job);
    g_pending.erase(pending);
  }
  if (JobStart(job)) {
    g_pending[id] = {width * 4, height * 4, job};
    return;
  }
  // No worker: the image is shown at its own size.
  const uint64_t t = Upload(g_images.count(id) ? g_images[id] : 0, job->src.data(), width, height);
  if (t) g_images[id] = t;
}

uint64_t ArtImage(uint32_t id) {
  auto it = g_images.find(id);
  return it == g_images.end() ? 0 : it->second;
}

void ArtFrame() {
  if (qvnprof::g_on && g_decode_ns > 5000000)
    std::fprintf(stderr, "[ui] [prof] frame %u: %u art decodes, %.1f ms\n", g_frame, g_decodes,
                 static_cast<double>(g_decode_ns) / 1e6);
  ++g_frame;
  g_decodes = 0;
  g_decode_ns = 0;

  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (!JobDone(it->second.job)) {
      ++it;
      continue;
    }
    const Job& j = *it->second.job;
    if (!j.result.empty()) {
      auto img = g_images.find(it->first);
      const uint64_t t = Upload(img == g_images.end() ? 0 : img->second, j.result.data(), it->second.width,
                                it->second.height);
      if (t) g_images[it->first] = t;
    }
    it = g_pending.erase(it);
  }

  // Finished 2x upscales leave the list first: landing one may evict cache entries,
  // which drops their records from it.
  std::vector<Upscaling> landed;
  size_t keep = 0;
  for (size_t i = 0; i < g_upscales.size(); ++i) {
    Upscaling& u = g_upscales[i];
    if (JobDone(u.job)) {
      landed.push_back(std::move(u));
    } else {
      if (keep != i) g_upscales[keep] = std::move(u);
      ++keep;
    }
  }
  g_upscales.resize(keep);
  for (const Upscaling& u : landed) CacheLanded(u);
}

void ArtResetForTest() {
  for (auto& p : g_pending) JobCancel(p.second.job);
  for (auto& u : g_upscales) JobCancel(u.job);
  g_pending.clear();
  g_upscales.clear();
  g_sets.clear();
  g_set_order.clear();
  g_region_last.clear();
  g_tex_last.clear();
  g_image_hash.clear();
  g_images.clear();
  g_image_bytes.clear();
  g_image_total = 0;
  g_logged_side = g_logged_budget = false;
  g_dumps = 0;
  qvndebug::Close(g_dump_dir);
  g_dump_dir.path.clear();
  g_frame = 0;
  g_decodes = 0;
  g_decode_ns = 0;
  CacheReset();
}

void ArtSetUploaderForTest(uint64_t (*upload)(uint64_t, const uint32_t*, uint32_t, uint32_t)) { g_upload = upload; }
void ArtSetVramReaderForTest(const uint8_t* (*read)(qvngs::GSInterface*)) { g_read_vram = read; }

}  // namespace qvnui
