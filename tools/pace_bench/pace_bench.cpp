// qvn-pace-bench: whether the real qvn-gpu keeps pace with the game while its native
// renderer redraws and composites the picture. It starts the process as the game would, with
// the native renderer on at each scale asked for, plays the demo's scene at the game's 60
// vblanks a second for N vblanks, and prints for each scale: the vblanks processed a second
// while the scene played, how far the process trailed the scene when the last vblank was
// sent (the lag at the end), the native composites made and skipped (from the process's
// log) and the process's CPU time (all threads, the device's among them on a CPU Vulkan
// device) in cores and per vblank.
//
//   qvn-pace-bench [--vblanks=N] [--scales=2,4] [--window] [--gpu=PATH] [--set=section.key=value ...]
//                  [--help]
//
// Headless unless --window (which needs a display). --gpu runs another build's qvn-gpu (an
// older one that does not count skipped composites reports only those made).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/peer.h"
#include "peer/scene.h"
#include "tools/bench_settings.h"

namespace peer = qvnpeer;

namespace {

struct Args {
  uint32_t vblanks = 1200;
  std::vector<int> scales = {2, 4};
  bool window = false;
  std::string gpu;
  qvnbenchtool::Sections extra;
};

const char kUsage[] =
    "usage: qvn-pace-bench [--vblanks=N] [--scales=2,4] [--window] [--gpu=PATH] [--set=section.key=value ...]\n"
    "                      [--help]\n";

qvnbenchtool::CommandLine Parse(int argc, char** argv, Args* a) {
  using namespace qvnbenchtool;
  for (int i = 1; i < argc; i++) {
    const char* s = argv[i];
    auto val = [&](const char* name) { return OptionValue(s, name); };
    if (IsHelp(s)) {
      return Help();
    } else if (const char* v = val("--vblanks")) {
      if (!Whole<uint32_t>(v, 1, 10000000, &a->vblanks))
        return Wrong("--vblanks", v, "a whole number of vblanks from 1 to 10000000");
    } else if (const char* v = val("--scales")) {
      if (!WholeList(v, 1, 8, &a->scales)) return Wrong("--scales", v, "internal scales from 1 to 8 separated by commas");
    } else if (std::strcmp(s, "--window") == 0) {
      a->window = true;
    } else if (const char* v = val("--gpu")) {
      a->gpu = v;
    } else if (const char* v = val("--set")) {
      if (!AddSet(v, &a->extra)) return Wrong("--set", v, "section.key=value");
    } else {
      return Unknown(s);
    }
  }
  return {};
}

// The settings of one run: the demo's own (window scale 2, not full screen), the native
// renderer on at scale, headless unless in a window, then the --set values.
std::string Settings(const Args& a, int scale) {
  qvnbenchtool::Sections s = {
      {"debug", {{"headless", a.window ? "0" : "1"}}},
      {"display", {{"fullscreen", "0"}, {"window_scale", "2"}}},
      {"renderer", {{"native", "1"}, {"native_scale", std::to_string(scale)}}},
  };
  return qvnbenchtool::IniText(s, a.extra);
}

// CPU time of every thread the process has had, in nanoseconds.
bool ProcessCpuNs(pid_t pid, int64_t* ns) {
  clockid_t clk;
  if (clock_getcpuclockid(pid, &clk) != 0) return false;
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return false;
  *ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  return true;
}

// The composites the log last counts: "native composites N made, M skipped" (this build),
// else the native renderer's "N live composites so far" (made only; skipped -1).
void Composites(const std::string& log, long long* made, long long* skipped) {
  *made = *skipped = -1;
  const size_t at = log.rfind("native composites ");
  if (at != std::string::npos &&
      std::sscanf(log.c_str() + at, "native composites %lld made, %lld skipped", made, skipped) == 2)
    return;
  *skipped = -1;
  const size_t so = log.rfind(" live composites so far");
  if (so == std::string::npos) return;
  const size_t num = log.rfind(' ', so - 1);
  *made = std::strtoll(log.c_str() + num + 1, nullptr, 10);
}

// One run at scale; false when the process did not start or ended badly.
bool Run(const Args& a, int scale) {
  peer::Peer p;
  peer::Options o;
  o.exe = a.gpu;
  o.settings = Settings(a, scale);
  if (!p.StartReady(o)) {
    std::fprintf(stderr, "qvn-gpu did not start:\n%s\n", p.Log().c_str());
    return false;
  }
  const bool windowed = p.Log().find(", windowed,") != std::string::npos;
  uint64_t bytes = 0, packets = 0;
  peer::SceneSetup(p, &bytes, &packets);
  int64_t cpu0 = 0, cpu1 = 0;
  ProcessCpuNs(p.Pid(), &cpu0);
  const uint32_t done0 = qvnshm::Load(p.Header().gpu_vsync);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint32_t n = 0;
  for (; n < a.vblanks && p.Running(); n++) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n) * 1000000 / 60));
    peer::SceneFrame(p, n, n / 60.0, &bytes, &packets);
    if (!p.Vsync(n + 1)) break;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const uint32_t done = qvnshm::Load(p.Header().gpu_vsync);
  const bool cpu = ProcessCpuNs(p.Pid(), &cpu1);
  const int code = p.Stop(600000);
  long long made = -1, skipped = -1;
  Composites(p.Log(), &made, &skipped);
  const uint32_t processed = done - done0;
  std::printf("scale %d%s: %u vblanks sent in %.1f s; processed %.1f vblanks/s, %u behind at the end; ", scale,
              windowed ? " (window)" : " (headless)", n, wall, processed / wall, n - done);
  if (made < 0) {
    std::printf("composites not counted; ");
  } else if (skipped < 0) {
    std::printf("%lld composites made (1 in %.1f vblanks); ", made, made ? double(n) / double(made) : 0.0);
  } else {
    std::printf("%lld composites made (1 in %.1f vblanks), %lld skipped; ", made,
                made ? double(n) / double(made) : 0.0, skipped);
  }
  if (cpu)
    std::printf("process CPU %.2f cores (%.1f ms per vblank sent)", (cpu1 - cpu0) / 1e9 / wall,
                (cpu1 - cpu0) / 1e6 / (n ? n : 1));
  std::printf("; exit code %d\n", code);
  std::fflush(stdout);
  return code == 0 && n == a.vblanks;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const int code = qvnbenchtool::Answer("qvn-pace-bench", kUsage, Parse(argc, argv, &a)); code >= 0) return code;
  if (a.window && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "--window needs a display\n");
    return 2;
  }
  std::printf("qvn-pace-bench: the demo scene for %u vblanks at 60 a second, %s, %u online processors, load "
              "average now ",
              a.vblanks, a.window ? "in a window" : "headless", static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("%.1f %.1f %.1f\n", load[0], load[1], load[2]);
  else std::printf("unknown\n");
  int failed = 0;
  for (int scale : a.scales) failed |= !Run(a, scale);
  return failed;
}
