/*
 * Keeps the device's pipeline cache across runs: PipelineCacheLoad fills the device from the cache
 * file at start-up and sets g_pcache, and SaveCheck, called repeatedly, takes a snapshot of the
 * device's cache and hands it to a detached thread that writes it through a temporary file. The
 * main thread and the save thread share only g_writing, which allows one save at a time; g_saved,
 * g_last_save and g_checked are touched by the main thread alone.
 */
#include "shell/pipeline_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/vk/vulkan.h"
#include "shell/log.h"

bool g_pcache = false;

namespace {

// A save thread is running (set by the main thread, cleared by the save thread).
std::atomic<bool> g_writing{false};
// Size of the last blob handed to a save thread.
uint64_t g_saved = 0;
// Time of the last check; 0 before the first.
int64_t g_last_save = 0;
// The first SaveCheck only starts the clock, so nothing is saved during the first 10 s.
bool g_checked = false;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SaveThread(std::vector<uint8_t> blob) {
  std::string path = PipelineCachePath();
  if (!path.empty()) qvnpcache::Write(path, blob);
  // Cleared whatever Write returned, so a failed write does not block later saves.
  g_writing.exchange(false);
}

}  // namespace

std::string PipelineCachePath() {
  std::string dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg) {
    dir = std::string(xdg) + "/qvn";
  } else if (home) {
    dir = std::string(home) + "/.cache/qvn";
  } else {
    return std::string();
  }
  // The result is ignored: an existing folder is fine, and a folder that cannot be made makes the
  // later fopen fail instead.
  mkdir(dir.c_str(), 0755);
  return dir + "/pipeline_cache.bin";
}

void PipelineCacheLoad(Vulkan::Device& device) {
  std::string path = PipelineCachePath();
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) {
    g_pcache = device.init_pipeline_cache(nullptr, 0, false);
    return;
  }
  std::vector<uint8_t> data;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    // An empty file or a failed ftell leaves data empty, and a short read clears it, so a partial
    // file is never given to the device; empty data is passed as null, as with no file.
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      data.resize(static_cast<size_t>(size));
      if (std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    }
  }
  std::fclose(f);
  g_pcache = device.init_pipeline_cache(data.empty() ? nullptr : data.data(), data.size(), false);
  if (g_pcache) Log("pipeline cache: %zu KB from %s", data.size() / 1024, path.c_str());
}

void PipelineCacheSave(Vulkan::Device* device) { qvnpcache::SaveCheck(device, NowNs()); }

namespace qvnpcache {

bool Write(const std::string& path, const std::vector<uint8_t>& blob) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  // fclose runs even after a short fwrite, so the file is always closed before the remove.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return false;
  }
  // rename replaces path in one step, so the cache file is either the old one or the new one,
  // never half-written.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void SaveCheck(Vulkan::Device* device, int64_t now_ns) {
  if (!g_checked) {
    g_checked = true;
    g_last_save = now_ns;
    return;
  }
  // The clock advances even when g_pcache is off, but not while device is null.
  if (!device || now_ns - g_last_save <= 10000000000ll) return;
  g_last_save = now_ns;
  if (!g_pcache) return;
  // Up to four tries when the data read fails; a size of 0, or one equal to the last saved size
  // (say 120000 again), ends the check with nothing written.
  for (int attempt = 0; attempt < 4; attempt++) {
    size_t size = device->get_pipeline_cache_size();
    if (size == 0 || size == g_saved) return;
    std::vector<uint8_t> blob(size);
    if (!device->get_pipeline_cache_data(blob.data(), size)) continue;
    // g_saved is still unchanged here, so the same size is tried again at the next check.
    if (g_writing.exchange(true)) return;  // a save still runs: drop this blob
    g_saved = size;
    std::thread(SaveThread, std::move(blob)).detach();
    return;
  }
}

bool WaitSaved(int timeout_ms) {
  for (int i = 0; i < timeout_ms; i++) {
    if (!g_writing.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the loop, so timeout_ms 0 still checks once.
  return !g_writing.load();
}

}  // namespace qvnpcache
