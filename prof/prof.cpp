// Stage profiler: calibration and the 600-vblank report.
#include "prof/prof.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "cfg/cfg.h"

namespace qvnprof {

// Index is the stage number given to Scope; Nested lists stages 4, 6, 7, 8 and 13 by these
// positions, so reordering the names breaks that sum.
const char* const kName[kStages] = {
    "gif-parse",  "gif-fx",     "gif-main",   "gif-own",  "own-wait",    "batch",
    "tex-decode", "batch-skin", "batch-snap", "snapshot", "fx-vsync",    "live-wait",
    "live-decode", "own-read",  "live-record", "live-submit", "other",
};

bool g_on = false;
double g_ns_per_tick = 1.0;
uint64_t g_ns[kStages] = {};
double g_gpu_ms[4] = {};
uint64_t g_gpu_n = 0;

namespace {

constexpr uint32_t kReportEvery = 600;
constexpr uint64_t kCalibrateNs = 20000000;

// The first report's wall time therefore covers from calibration on.
uint64_t g_last = 0;                 // time of the last report or of the calibration
uint64_t (*g_clock)() = nullptr;     // test clock, else the counter

// A test clock makes the reports' wall time deterministic; Now scales the counter by the
// calibration.
uint64_t Clock() { return g_clock ? g_clock() : Now(); }

// Stages that run inside other stages and so stay out of the "outside native" sum.
bool Nested(int i) { return i == 4 || i == 6 || i == 7 || i == 8 || i == 13; }

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Init() {
  const char* p = qvncfg::CStr("debug.gpu_prof");
  if (!p || std::strcmp(p, "0") == 0) {
    g_on = false;
    return;
  }
  g_on = true;
  // Busy-waits at least 20 ms of steady clock and divides the elapsed ns by the elapsed ticks:
  // 20,000,000 ns over 60,000,000 ticks gives 0.333 ns per tick. A counter that did not advance
  // keeps 1.0.
  const int64_t t0 = SteadyNs();
  const uint64_t c0 = __rdtsc();
  int64_t t1 = t0;
  while (t1 - t0 < static_cast<int64_t>(kCalibrateNs)) t1 = SteadyNs();
  const uint64_t c1 = __rdtsc();
  if (c1 > c0) g_ns_per_tick = static_cast<double>(t1 - t0) / static_cast<double>(c1 - c0);
  g_last = Clock();
}

void Vsync(uint32_t v) {
  if (!g_on || v % kReportEvery != 0) return;
  const uint64_t now = Clock();
  // Nanoseconds since the last report spread over 600 vblanks: 10,020,000,000 ns gives 16.70 ms
  // per vblank.
  const double wall = static_cast<double>(now - g_last) / kReportEvery / 1000000.0;
  char line[1024];
  size_t n = 0;
  // A negative snprintf result adds nothing, and n is kept below the buffer's end so later appends
  // get at least the terminator byte and the line stays cut rather than overrun.
  auto add = [&](int w) {
    if (w > 0) n += static_cast<size_t>(w);
    if (n >= sizeof line) n = sizeof line - 1;
  };
  add(std::snprintf(line, sizeof line, "[prof] vsync %u: wall %.2f ms/vsync;", v, wall));
  double sum = 0.0;
  for (int i = 0; i < kStages; i++) {
    const double ms = static_cast<double>(g_ns[i]) / kReportEvery / 1000000.0;
    g_ns[i] = 0;
    // Nested stages are already inside their parents' time, so only top-level stages are
    // subtracted from wall for "outside native".
    if (!Nested(i)) sum += ms;
    add(std::snprintf(line + n, sizeof line - n, " %s %.2f", kName[i], ms));
  }
  add(std::snprintf(line + n, sizeof line - n, "; outside native %.2f", wall - sum));
  // GPU times are averaged per live frame and, like the stage counters, cleared after every
  // report.
  if (g_gpu_n > 0) {
    const double k = static_cast<double>(g_gpu_n);
    add(std::snprintf(line + n, sizeof line - n,
                      "; GPU/live frame (%llu): Sx %.2f 1x %.2f post %.2f ms",
                      static_cast<unsigned long long>(g_gpu_n), g_gpu_ms[0] / k, g_gpu_ms[1] / k,
                      g_gpu_ms[2] / k));
  }
  for (double& g : g_gpu_ms) g = 0.0;
  g_gpu_n = 0;
  std::fprintf(stderr, "%s\n", line);
  g_last = now;
}

void ResetForTest() {
  g_on = false;
  g_ns_per_tick = 1.0;
  for (uint64_t& c : g_ns) c = 0;
  for (double& g : g_gpu_ms) g = 0.0;
  g_gpu_n = 0;
  g_last = 0;
}

void SetClockForTest(uint64_t (*now_ns)()) { g_clock = now_ns; }

}  // namespace qvnprof
