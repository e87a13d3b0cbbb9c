// One pad-record publish (keys held, two gamepads' worth of axes) against the 16.7 ms
// vblank: the counter "of_vblank" is the publish's share of one vblank.
// QVN_BENCH_LIBS: qvn_shell
#include <benchmark/benchmark.h>

#include <chrono>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "input/input.h"
#include "platform/sdl/sdl.h"

namespace {

void BM_Publish(benchmark::State& state) {
  qvncfg::ResetForTest("/nonexistent/settings.ini");
  qvncfg::Set("debug.input_test", "4000000000:KEY:Return:1");  // adds the virtual test pad
  static GpuPad pad;
  qvninput::Init(&pad, true);
  const int held = static_cast<int>(state.range(0));
  const int keys[] = {40, 82, 81, 80, 79, 14, 15, 13, 12, 44, 20, 8, 30, 32, 29, 6};
  for (int i = 0; i < held; i++) {
    qvnsdl::Event e;
    e.type = qvnsdl::EventType::KeyDown;
    e.key.scancode = keys[i];
    qvninput::Event(e);
  }
  qvnsdl::Event axis;
  axis.type = qvnsdl::EventType::GamepadAxisMotion;
  axis.gaxis.which = qvninput::kTestPad;
  axis.gaxis.value = 20000;
  qvninput::Event(axis);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qvninput::Publish();
    benchmark::DoNotOptimize(pad.frame);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["of_vblank"] = s / static_cast<double>(state.iterations()) / (1.0 / 60.0);
  qvninput::Init(nullptr, false);
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
