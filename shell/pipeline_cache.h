// The Vulkan pipeline cache kept between runs in "pipeline_cache.bin": loaded at start-up,
// saved at most every 10 s from a short-lived thread while it grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vulkan {
class Device;
}

// The device set up a pipeline cache at start-up.
extern bool g_pcache;

// $XDG_CACHE_HOME/qvn (when set and not empty), else $HOME/.cache/qvn (when HOME is set),
// created one level deep, followed by "/pipeline_cache.bin"; empty without a folder.
std::string PipelineCachePath();

// Start-up: reads the cache file (when there is one) into the device's pipeline cache and
// sets g_pcache.
void PipelineCacheLoad(Vulkan::Device& device);

// Once per vblank: the first call records the time; afterwards, at most every 10 s, hands a
// grown cache to a save thread (one at a time).
void PipelineCacheSave(Vulkan::Device* device);

namespace qvnpcache {
// The save thread's work: writes blob to path + ".tmp" and renames it over path only when
// every byte was written and the file closed cleanly. False (old file untouched) otherwise.
bool Write(const std::string& path, const std::vector<uint8_t>& blob);
// The check of PipelineCacheSave with an explicit clock (nanoseconds).
void SaveCheck(Vulkan::Device* device, int64_t now_ns);
// Waits (bounded) until no save thread runs; for tests.
bool WaitSaved(int timeout_ms);
}  // namespace qvnpcache
