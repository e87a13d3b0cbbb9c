// What the art sets and images (art.cpp), the texture cache (texcache.cpp) and the upscale
// workers (art_jobs.cpp) share inside the rebuilt UI. Main thread only unless said so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "gsmem/gs_memory.h"

namespace qvngs {
class GSInterface;
}

namespace qvnui::art {

// ---- Upscale jobs (art_jobs.cpp) ----

// One upscale: the main thread fills the input and hands it to JobStart; a worker runs it
// and stores the result before setting done. After done the main thread owns everything.
struct Job {
  std::vector<uint32_t> src;  // input copy; freed by the worker when it finishes
  uint32_t width = 0, height = 0, factor = 1;
  bool opaque = false;
  std::atomic<bool> cancelled{false};  // main thread: the result is no longer wanted
  std::atomic<bool> done{false};       // worker: result written (release)
  std::vector<uint32_t> result;        // worker until done, then main thread
};
using JobRef = std::shared_ptr<Job>;

// Queues a job for the worker pool (two at a time at most). False (logged once) when the
// pool has no worker; the job is then not run.
bool JobStart(const JobRef& job);
// Drops a job whose result is no longer wanted: taken off the queue when it has not
// started, otherwise its result is thrown away when it ends. Never waits.
void JobCancel(const JobRef& job);
bool JobDone(const JobRef& job);

// ---- Shared state of the art sets (art.cpp) ----

// The memory image of a texture set, or null.
ps2host::gs::Memory* FindSet(uint32_t set);

extern uint32_t g_frame;         // art frame counter
extern uint32_t g_decodes;       // texture decodes in the current frame
extern uint64_t g_decode_ns;     // their time (profiler on)
extern qvngs::GSInterface* g_gs;

// Overlay texture upload (qvnmenu::RenderTexture unless a test replaced it).
uint64_t Upload(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height);
// The real GS memory (flushed), or null without a GS.
const uint8_t* ReadVram();
// Whether the native renderer is on.
bool NativeOn();

// A 2x upscale of a cache entry's texture.
struct Upscaling {
  uint64_t key;
  uint32_t serial;
  uint32_t width, height;  // of the upscaled image
  JobRef job;
};
extern std::vector<Upscaling> g_upscales;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// FNV-1a over the little-endian 64-bit words of bytes (a multiple of 8).
uint64_t Hash64(uint64_t h, const uint8_t* bytes, size_t size);
inline constexpr uint64_t kSeed = 0x14650FB0739D0383ull;
inline constexpr uint64_t kPrime = 0x100000001B3ull;

// ---- Texture cache (texcache.cpp), called by the set side ----

inline constexpr uint64_t kTex0KeyMask = 0x00FFFFE03FFFFFFFull;
inline uint64_t CacheKey(uint32_t set, uint64_t tex1, uint64_t tex0) {
  return uint64_t{set} * 0xC2B2AE3D27D4EB4Full ^ tex1 * 0x9E3779B97F4A7C15ull ^ (tex0 & kTex0KeyMask);
}

// Marks every entry of set stale (with set 0 the live textures).
void CacheStaleSet(uint32_t set);
// Marks the entries of set with this masked TEX0 stale.
void CacheStaleTex(uint32_t set, uint64_t masked_tex0);
// Removes the entries of sets that no longer exist; their texture ids are reused.
void CacheDropMissingSets();
// A finished 2x upscale: replaces the entry's image when the entry still exists, still
// carries serial and has a texture.
void CacheLanded(const Upscaling& u);
void CacheReset();

}  // namespace qvnui::art
