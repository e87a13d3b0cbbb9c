// Stage profiler (its own library, below the native renderer and the rebuilt UI that time
// their work with it): a time-stamp-counter timer per named stage of the native renderer,
// summed between reports; every 600th game vblank one "[prof]" line gives the average
// milliseconds per vblank of each stage. Main thread only; the state is public so that
// the timers inline to a flag test when profiling is off.
#pragma once

#include <cstdint>
#include <x86intrin.h>

namespace qvnprof {

inline constexpr int kStages = 17;
// Stage names, index = stage number.
extern const char* const kName[kStages];

// Profiling on; only Init turns it on.
extern bool g_on;
// Nanoseconds per time-stamp-counter tick (1.0 until calibrated).
extern double g_ns_per_tick;
// Nanoseconds spent per stage since the last report.
extern uint64_t g_ns[kStages];
// GPU milliseconds of the native renderer's live passes since the last report (0 the
// super-sampled pass, 1 the 1x pass, 2 the post pass) and the live frames summed in them.
extern double g_gpu_ms[4];
extern uint64_t g_gpu_n;

// The time-stamp counter in nanoseconds.
inline uint64_t Now() { return static_cast<uint64_t>(static_cast<double>(__rdtsc()) * g_ns_per_tick); }

// Times one stage from construction to destruction. A timer started while profiling was
// off adds nothing, even when profiling was turned on meanwhile.
struct Scope {
  int32_t stage;  // -1: started while off
  uint64_t start;
  explicit Scope(int32_t s) : stage(g_on ? s : -1), start(g_on ? Now() : 0) {}
  ~Scope() {
    if (stage >= 0 && g_on) g_ns[stage] += Now() - start;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Reads debug.gpu_prof: empty or "0" leaves profiling off; any other text turns it on and
// calibrates the counter against the steady clock (a 20 ms busy wait).
void Init();
// Game vblank v: on a multiple of 600 writes the report line and clears the counters.
void Vsync(uint32_t v);

// Test seams. ResetForTest turns profiling off and clears every counter and the
// calibration; SetClockForTest replaces the nanosecond clock of the reports (null: the
// time-stamp counter).
void ResetForTest();
void SetClockForTest(uint64_t (*now_ns)());

}  // namespace qvnprof
