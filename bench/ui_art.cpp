// Rebuilt-UI art: the upscaler per output pixel (goal: at most 15 ns on one thread, so a
// 256 x 256 texture at 2x takes 4 ms, a quarter of the vblank), an art mark over an
// unchanged region (goal: at most 0.1 ms) and an art frame with 16 jobs still running
// (goal: at most 20 us), and the first look at a hostile file at the title logo's or a
// prompt icon's path, each an inflate bomb, a damaged or oversized PNG or no file at all
// (goal: well within a vblank, at most 50 ms each).
// QVN_BENCH_LIBS: qvn_ui
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "ui/art.h"
#include "ui/png_files.h"
#include "ui/prompts.h"

namespace {

void BM_Upscale(benchmark::State& st) {
  const uint32_t side = static_cast<uint32_t>(st.range(0)), s = static_cast<uint32_t>(st.range(1));
  std::vector<uint32_t> src(size_t{side} * side);
  std::mt19937 rng(1);
  for (uint32_t& p : src) p = rng();
  for (auto _ : st) benchmark::DoNotOptimize(qvnui::Upscale(src.data(), side, side, s, false));
  const double out = double(side) * side * s * s;
  st.counters["ns_per_px"] = benchmark::Counter(out * double(st.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Upscale)->Args({256, 2})->Args({256, 4})->Unit(benchmark::kMillisecond);

void BM_RegionSnapshotUnchanged(benchmark::State& st) {
  qvnui::ArtResetForTest();
  uint8_t* m = qvnnative::MirrorMemory().data();
  std::mt19937 rng(2);
  for (uint32_t i = 0x3C0000; i < 0x400000; ++i) m[i] = static_cast<uint8_t>(rng());
  qvnui::ArtSnapshot(1);
  for (auto _ : st) qvnui::ArtSnapshot(1);
  st.SetLabel("goal 0.1 ms");
}
BENCHMARK(BM_RegionSnapshotUnchanged)->Unit(benchmark::kMicrosecond);

uint64_t NoUpload(uint64_t id, const uint32_t*, uint32_t, uint32_t) { return id ? id : 2; }

void BM_ArtFrameWithRunningJobs(benchmark::State& st) {
  qvnui::ArtResetForTest();
  qvnui::ArtSetUploaderForTest(NoUpload);
  qvnui::ArtJobsGateForTest(true);
  std::vector<uint32_t> px(64 * 64);
  for (uint32_t id = 0; id < 16; ++id) {
    px[0] = id;
    qvnui::ArtImageSet(id, 64, 64, px.data(), static_cast<uint32_t>(px.size() * 4));
  }
  for (auto _ : st) qvnui::ArtFrame();
  st.SetLabel("goal 20 us");
  qvnui::ArtJobsGateForTest(false);
  qvnui::ArtJobsWaitForTest();
  qvnui::ArtResetForTest();
}
BENCHMARK(BM_ArtFrameWithRunningJobs)->Unit(benchmark::kMicrosecond);

uint64_t AnyTexture(uint64_t, const uint32_t*, uint32_t, uint32_t) { return 7; }

// Args: the hostile file's index, then 0 for the title logo override or 1 for a prompt icon.
void BM_HostileArtFirstLook(benchmark::State& st) {
  const bool icon = st.range(1) != 0;
  const std::vector<qvntest::ArtFile> files = qvntest::HostileArt(icon ? 1024 : 4096);
  const qvntest::ArtFile& f = files[size_t(st.range(0))];
  char tmpl[] = "/tmp/qvn-bench-art-XXXXXX";
  if (!mkdtemp(tmpl)) {
    st.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = tmpl;
  if (!qvntest::PlaceArt(f, root + (icon ? "/usr/share/qvn/prompts/keyboard/default/south.png"
                                         : "/qvn/art/title_logo.png"))) {
    st.SkipWithError("cannot place the file");
    std::filesystem::remove_all(root);
    return;
  }
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  setenv("APPDIR", root.c_str(), 1);
  qvncfg::ResetForTest();
  qvncfg::Set("display.prompts", "keyboard");
  qvnui::ArtSetUploaderForTest(AnyTexture);
  qvnui::PromptsSetUploadForTest(AnyTexture);
  // Each override's line would be written once per iteration: standard error is muted.
  std::fflush(stderr);
  const int err = dup(2), null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 2);
  uint64_t loaded = 0;
  for (auto _ : st) {
    // Looked at once per process: forget it, so every iteration is a first look.
    qvnui::ArtResetForTest();
    qvnui::PromptsResetForTest();
    loaded += icon ? qvnui::PromptIcon(0) : qvnui::ArtOverride("title_logo", nullptr, nullptr);
  }
  std::fflush(stderr);
  if (err >= 0) dup2(err, 2);
  for (int fd : {err, null})
    if (fd >= 0) close(fd);
  st.SetLabel(f.what);
  st.counters["loaded"] = double(loaded);
  st.counters["budget_ms"] = 50;
  qvnui::ArtResetForTest();
  qvnui::PromptsResetForTest();
  qvnui::ArtSetUploaderForTest(nullptr);
  qvnui::PromptsSetUploadForTest(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HostileArtFirstLook)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
