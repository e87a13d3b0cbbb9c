// The pipeline cache: its path, the blob the device hands out and takes back, the save
// through a temporary file, and the save cadence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/vk/internal.h"
#include "platform/vk/vulkan.h"
#include "shell/pipeline_cache.h"

namespace fs = std::filesystem;

namespace {

// Makes a unique directory under /tmp on construction and removes it with everything in it on
// destruction; the error_code keeps the removal from throwing.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qvnpcache.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A null value unsets the variable, so a case can tell an unset variable from one set to the empty
// string.
void SetOrUnset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// A headless device on the CPU Vulkan driver.
struct Gpu {
  Vulkan::Context ctx{1};
  Vulkan::Device dev;
  bool ok = false;
  // ok stays false if the loader or the instance and device cannot be set up, and each device test
  // asserts on it before using dev.
  Gpu() {
    if (!Vulkan::Context::init_loader(nullptr, false)) return;
    if (!ctx.init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) return;
    dev.set_context(ctx);
    dev.init_frame_contexts(2);
    ok = true;
  }
};

}  // namespace

TEST(PipelineCache, PathFromEnvironment) {
  TempDir t;
  std::string xdg = t.path + "/xdg", home = t.path + "/home";
  fs::create_directories(xdg);
  fs::create_directories(home + "/.cache");
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
    std::string dir_made;
  } cases[] = {
      {xdg.c_str(), home.c_str(), xdg + "/qvn/pipeline_cache.bin", xdg + "/qvn"},
      {"", home.c_str(), home + "/.cache/qvn/pipeline_cache.bin", home + "/.cache/qvn"},
      {nullptr, home.c_str(), home + "/.cache/qvn/pipeline_cache.bin", home + "/.cache/qvn"},
      {nullptr, "", "/.cache/qvn/pipeline_cache.bin", ""},
      {"", nullptr, "", ""},
      {nullptr, nullptr, "", ""},
  };
  // The old values are copied into strings because setenv can invalidate the pointers getenv
  // returned; the null checks let the end restore an unset variable as unset.
  const char* old_xdg = getenv("XDG_CACHE_HOME");
  const char* old_home = getenv("HOME");
  std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  for (const Case& c : cases) {
    SetOrUnset("XDG_CACHE_HOME", c.xdg);
    SetOrUnset("HOME", c.home);
    EXPECT_EQ(PipelineCachePath(), c.want);
    // PipelineCachePath itself creates the directory, checked only where a case names one.
    if (!c.dir_made.empty()) {
      EXPECT_TRUE(fs::is_directory(c.dir_made)) << c.dir_made;
    }
  }
  SetOrUnset("XDG_CACHE_HOME", old_xdg ? keep_xdg.c_str() : nullptr);
  SetOrUnset("HOME", old_home ? keep_home.c_str() : nullptr);
}

TEST(PipelineCache, Fnv1) {
  EXPECT_EQ(qvnvk::Fnv1("a", 1), 0xaf63bd4c8601b7beull);
  // FNV-1 of empty input is the 64-bit offset basis.
  EXPECT_EQ(qvnvk::Fnv1("", 0), 0xcbf29ce484222325ull);
}

TEST(PipelineCache, WriteReplacesOnlyWhenComplete) {
  TempDir t;
  std::string path = t.path + "/pipeline_cache.bin";
  std::vector<uint8_t> blob{1, 2, 3, 4, 5};
  ASSERT_TRUE(qvnpcache::Write(path, blob));
  EXPECT_EQ(ReadFile(path), std::string("\1\2\3\4\5"));
  // Write goes through path + ".tmp", which is gone after a successful save.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // The temporary file cannot be made: the old file stays as it was.
  fs::create_directory(path + ".tmp");
  EXPECT_FALSE(qvnpcache::Write(path, std::vector<uint8_t>(100, 9)));
  EXPECT_EQ(ReadFile(path), std::string("\1\2\3\4\5"));
}

// The blob starts with a 24-byte header: bytes 0 to 15 are the device's pipelineCacheUUID and
// bytes 16 to 23 are Fnv1 of everything after them.
TEST(PipelineCacheDevice, BlobRoundTripAndRejections) {
  Gpu g;
  ASSERT_TRUE(g.ok);
  ASSERT_TRUE(g.dev.init_pipeline_cache(nullptr, 0, false));
  size_t size = g.dev.get_pipeline_cache_size();
  ASSERT_GE(size, 24u);
  std::vector<uint8_t> blob(size);
  ASSERT_TRUE(g.dev.get_pipeline_cache_data(blob.data(), size));
  EXPECT_EQ(std::memcmp(blob.data(), g.dev.get_gpu_properties().pipelineCacheUUID, 16), 0);
  uint64_t h;
  std::memcpy(&h, blob.data() + 16, 8);
  EXPECT_EQ(h, qvnvk::Fnv1(blob.data() + 24, size - 24));

  EXPECT_TRUE(g.dev.init_pipeline_cache(blob.data(), blob.size(), false));
  // from_blob is true only when the blob carried data past the header.
  EXPECT_EQ(g.dev.pipeline_cache_from_blob(), size > 24);

  struct Case {
    const char* what;
    size_t at;  // byte to flip; SIZE_MAX: cut the blob to 23 bytes
  } cases[] = {{"short", SIZE_MAX}, {"uuid", 3}, {"hash", 20}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = blob;
    if (c.at == SIZE_MAX)
      bad.resize(23);
    else
      bad[c.at] ^= 0x5A;
    // A rejected blob does not fail init: the device starts an empty cache instead.
    EXPECT_TRUE(g.dev.init_pipeline_cache(bad.data(), bad.size(), false)) << c.what;  // fresh cache
    EXPECT_FALSE(g.dev.pipeline_cache_from_blob()) << c.what;
  }
}

// Saves happen at most every 10 s, only when the cache size changed, through the path.
TEST(PipelineCacheDevice, SaveCadence) {
  TempDir t;
  setenv("XDG_CACHE_HOME", t.path.c_str(), 1);
  Gpu g;
  ASSERT_TRUE(g.ok);
  PipelineCacheLoad(g.dev);  // no file yet: a fresh cache
  ASSERT_TRUE(g_pcache);
  std::string path = PipelineCachePath();
  // Times are in nanoseconds, so s is one second.
  const int64_t s = 1000000000;
  qvnpcache::SaveCheck(&g.dev, 100 * s);  // first check: records the time only
  // 105 s is only 5 s after the first check at 100 s, under the 10 s spacing.
  qvnpcache::SaveCheck(&g.dev, 105 * s);  // too early
  // Saves finish on another thread, so each check waits for it before looking at the file.
  ASSERT_TRUE(qvnpcache::WaitSaved(5000));
  EXPECT_FALSE(fs::exists(path));
  // 11 s after the first check, so this one saves.
  qvnpcache::SaveCheck(&g.dev, 111 * s);
  ASSERT_TRUE(qvnpcache::WaitSaved(5000));
  ASSERT_TRUE(fs::exists(path));
  std::string saved = ReadFile(path);
  EXPECT_EQ(saved.size(), g.dev.get_pipeline_cache_size());
  fs::remove(path);
  // 11 s after the last save but with the same cache size, so nothing is written.
  qvnpcache::SaveCheck(&g.dev, 122 * s);  // same size: nothing new to save
  ASSERT_TRUE(qvnpcache::WaitSaved(5000));
  EXPECT_FALSE(fs::exists(path));

  // A later start loads what was saved.
  ASSERT_TRUE(qvnpcache::Write(path, std::vector<uint8_t>(saved.begin(), saved.end())));
  Gpu g2;
  ASSERT_TRUE(g2.ok);
  PipelineCacheLoad(g2.dev);
  EXPECT_TRUE(g_pcache);
  EXPECT_EQ(g2.dev.pipeline_cache_from_blob(), saved.size() > 24);
}
