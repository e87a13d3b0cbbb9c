// Shared set-up of the art tests: the overlay's texture upload replaced by a recorder,
// every art state, the settings store and the GS mirror's memory cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "pool/pool.h"
#include "ui/art.h"
#include "ui/art_internal.h"

namespace arttest {

struct Upload {
  uint64_t id_in, id_out;
  uint32_t w, h;
  std::vector<uint32_t> px;  // empty unless keep_pixels
};

// Enough pool workers for both upscale runners to be held at the test gate at once, on any
// machine (background work gets half the workers).
inline const bool g_pool_set = qvnpool::SetWorkers(4);

inline std::vector<Upload> g_uploads;
inline uint64_t g_next_id = 2;
inline bool g_keep_pixels = true;

// Behaves as the overlay renderer: id 0 takes a new id, an empty size gives 0.
inline uint64_t Recorder(uint64_t id, const uint32_t* px, uint32_t w, uint32_t h) {
  if (!w || !h) return 0;
  const uint64_t out = id ? id : g_next_id++;
  Upload u{id, out, w, h, {}};
  if (g_keep_pixels) u.px.assign(px, px + size_t{w} * h);
  g_uploads.push_back(std::move(u));
  return out;
}

class ArtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two upscale runners whatever the machine: the pool runs background work on half its
    // workers.
    qvnpool::SetWorkers(4);
    qvnui::ArtJobsGateForTest(false);
    qvnui::ArtJobsWaitForTest();
    qvnui::ArtResetForTest();
    qvnui::ArtJobsDisableForTest(false);
    qvnui::ArtSetUploaderForTest(Recorder);
    qvnui::ArtSetVramReaderForTest(nullptr);
    qvnui::ArtSetNativeQuery(nullptr);
    qvncfg::ResetForTest();
    std::memset(qvnnative::MirrorMemory().data(), 0, ps2host::gs::kMemorySize);
    g_uploads.clear();
    g_next_id = 2;
    g_keep_pixels = true;
  }
  void TearDown() override {
    qvnui::ArtJobsGateForTest(false);
    qvnui::ArtJobsWaitForTest();
    qvnui::ArtResetForTest();
  }
};

// PSMCT32 TEX0 of a 2^tw x 2^th texture at base block tbp0, buffer width tbw.
inline uint64_t Tex0(uint32_t tbp0, uint32_t tbw, uint32_t tw, uint32_t th, uint32_t psm = 0, uint32_t cbp = 0) {
  return uint64_t{tbp0} | uint64_t{tbw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30 |
         uint64_t{cbp} << 37;
}

}  // namespace arttest
