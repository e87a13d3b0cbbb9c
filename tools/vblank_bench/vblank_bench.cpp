// qvn-vblank-bench: what one vblank with nothing new costs the real qvn-gpu. It starts the
// process headless as the game would, uploads a 512 x 448 CT32 picture and shows it, lets
// the process warm up, then sends vblanks (paced as the game paces them, or back to back)
// and reads the process's CPU time, all threads, before and after. It prints the process
// time per vblank and each thread's share, and (paced) the floor: what a process that only
// sleeps and wakes at the same pace costs on this machine.
//
//   qvn-vblank-bench [--vblanks=N] [--warm=N] [--hz=R] [--runs=N] [--gpu=PATH]
//                    [--set=section.key=value ...] [--help]
//
// --hz=0 sends the vblanks back to back (the work alone, no idle time between them);
// the default 59.94 is the game's own rate, so idle threads' polling counts too.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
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
#include "peer/gif.h"
#include "peer/peer.h"
#include "tools/bench_settings.h"

namespace peer = qvnpeer;

namespace {

constexpr uint32_t kW = 512, kH = 448;

struct Args {
  int vblanks = 600;
  int warm = 240;
  double hz = 59.94;
  int runs = 1;
  std::string gpu;
  std::string settings;
};

const char kUsage[] =
    "usage: qvn-vblank-bench [--vblanks=N] [--warm=N] [--hz=R] [--runs=N] [--gpu=PATH] [--set=section.key=value ...]\n"
    "                        [--help]\n";

qvnbenchtool::CommandLine Parse(int argc, char** argv, Args* a) {
  using namespace qvnbenchtool;
  Sections extra;
  for (int i = 1; i < argc; i++) {
    const char* s = argv[i];
    auto val = [&](const char* name) { return OptionValue(s, name); };
    if (IsHelp(s)) {
      return Help();
    } else if (const char* v = val("--vblanks")) {
      if (!Whole(v, 1, 10000000, &a->vblanks)) return Wrong("--vblanks", v, "a whole number from 1 to 10000000");
    } else if (const char* v = val("--warm")) {
      if (!Whole(v, 0, 10000000, &a->warm)) return Wrong("--warm", v, "a whole number from 0 to 10000000");
    } else if (const char* v = val("--hz")) {
      if (!Real(v, 0, 1000, &a->hz)) return Wrong("--hz", v, "vblanks a second from 0 (back to back) to 1000");
    } else if (const char* v = val("--runs")) {
      if (!Whole(v, 1, 1000, &a->runs)) return Wrong("--runs", v, "a whole number from 1 to 1000");
    } else if (const char* v = val("--gpu")) {
      a->gpu = v;
    } else if (const char* v = val("--set")) {
      if (!AddSet(v, &extra)) return Wrong("--set", v, "section.key=value");
    } else {
      return Unknown(s);
    }
  }
  a->settings = IniText({{"debug", {{"headless", "1"}}}}, extra);
  return {};
}

// CPU time of every thread the process has had, in nanoseconds (its process CPU clock).
bool ProcessCpuNs(pid_t pid, int64_t* ns) {
  clockid_t clk;
  if (clock_getcpuclockid(pid, &clk) != 0) return false;
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return false;
  *ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  return true;
}

// Each live thread's name and CPU time so far (its scheduler statistics, nanoseconds).
std::map<std::string, int64_t> ThreadCpuNs(pid_t pid) {
  std::map<std::string, int64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name;
    char comm[64] = "?";
    if (FILE* f = std::fopen((t + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = 0;
      std::fclose(f);
    }
    long long run = 0;
    if (FILE* f = std::fopen((t + "/schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%lld", &run) != 1) run = 0;
      std::fclose(f);
    }
    // Threads of one name (a pool's workers) add up; the thread id keeps the main one apart.
    const std::string name = std::string(comm) + (std::to_string(pid) == e->d_name ? " (main)" : "");
    out[name] += run;
  }
  closedir(d);
  return out;
}

uint32_t PixelAt(uint32_t x, uint32_t y) {
  const uint32_t bx = x / 32, by = y / 32;
  return (bx * 15) | ((by * 17) << 8) | (((bx + by) * 7 & 0xFF) << 16) | 0x80000000u;
}

// The picture: a 512 x 448 CT32 frame buffer at block 0, shown by circuit 1.
bool Picture(peer::Peer& p) {
  std::vector<uint32_t> px(kW * kH);
  for (uint32_t y = 0; y < kH; y++)
    for (uint32_t x = 0; x < kW; x++) px[y * kW + x] = PixelAt(x, y);
  for (uint32_t y = 0; y < kH; y += 112) {
    peer::GifPacket g;
    g.Upload(0, kW / 64, 0, 0, y, kW, 112, &px[y * kW], kW * 112 * 4);
    if (!p.Gif(2, g.q)) return false;
  }
  return p.PrivReg(peer::kPMODE, 1) && p.PrivReg(peer::kDISPFB1, uint64_t(kW / 64) << 9) &&
         p.PrivReg(peer::kDISPLAY1, (4ull << 23) | (uint64_t(kW * 5 - 1) << 32) | (uint64_t(kH - 1) << 44));
}

// Sends n vblanks from number *next on, paced at hz (0: at once), and waits until the
// process has finished the last.
bool Vblanks(peer::Peer& p, uint32_t* next, int n, double hz) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    if (hz > 0) std::this_thread::sleep_until(t0 + std::chrono::duration<double>(i / hz));
    ++*next;
    p.Header().game_vsync = *next;
    if (!p.Vsync(*next, *next & 1)) return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (qvnshm::Load(p.Header().gpu_vsync) < *next) {
    if (Clock::now() > deadline || !p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The floor under any reader paced this way: a child process that does nothing but sleep
// on a shared word and wake when it changes (as qvn-gpu's reader does), woken n times at
// hz. Its CPU time per wake-up is what the machine charges for the sleep and the wake alone.
double WakeFloorMs(int n, double hz) {
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return -1;
  uint32_t& word = *static_cast<uint32_t*>(m);
  word = 0;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    uint32_t seen = 0;
    while (seen < static_cast<uint32_t>(n) + 1) {
      const uint32_t now = qvnshm::Load(word);
      if (now == seen) {
        qvnshm::FutexWait(word, seen, 100000000);
        continue;
      }
      seen = now;
      (void)getppid();
    }
    _exit(0);
  }
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t cpu0 = 0, cpu1 = 0;
  ProcessCpuNs(child, &cpu0);
  const auto t0 = Clock::now();
  for (int i = 1; i <= n; i++) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(i / hz));
    qvnshm::Store(word, static_cast<uint32_t>(i));
    qvnshm::FutexWake(word, 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessCpuNs(child, &cpu1);
  qvnshm::Store(word, static_cast<uint32_t>(n) + 1);
  qvnshm::FutexWake(word, 1);
  int status = 0;
  waitpid(child, &status, 0);
  munmap(m, 4096);
  return (cpu1 - cpu0) / 1e6 / n;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const int code = qvnbenchtool::Answer("qvn-vblank-bench", kUsage, Parse(argc, argv, &a)); code >= 0) return code;
  std::printf("qvn-vblank-bench: %d vblanks after %d to warm up, %s, settings:\n%s", a.vblanks, a.warm,
              a.hz > 0 ? (std::to_string(a.hz) + " Hz").c_str() : "back to back", a.settings.c_str());
  int failed = 0;
  for (int run = 0; run < a.runs; run++) {
    peer::Peer p;
    peer::Options o;
    o.exe = a.gpu;
    o.settings = a.settings;
    if (!p.StartReady(o)) {
      std::fprintf(stderr, "qvn-gpu did not start:\n%s\n", p.Log().c_str());
      return 1;
    }
    uint32_t next = 0;
    if (!Picture(p) || !Vblanks(p, &next, a.warm, a.hz)) {
      std::fprintf(stderr, "warm-up failed:\n%s\n", p.Log().c_str());
      return 1;
    }
    int64_t cpu0 = 0, cpu1 = 0;
    const std::map<std::string, int64_t> th0 = ThreadCpuNs(p.Pid());
    if (!ProcessCpuNs(p.Pid(), &cpu0)) {
      std::fprintf(stderr, "cannot read the process's CPU clock\n");
      return 1;
    }
    const auto w0 = std::chrono::steady_clock::now();
    const bool ok = Vblanks(p, &next, a.vblanks, a.hz);
    const auto w1 = std::chrono::steady_clock::now();
    if (!ok || !ProcessCpuNs(p.Pid(), &cpu1)) {
      std::fprintf(stderr, "the counted vblanks failed:\n%s\n", p.Log().c_str());
      return 1;
    }
    const std::map<std::string, int64_t> th1 = ThreadCpuNs(p.Pid());
    const double per = (cpu1 - cpu0) / 1e6 / a.vblanks;
    const double wall = std::chrono::duration<double, std::milli>(w1 - w0).count();
    std::printf("run %d: process CPU %.3f ms per vblank (%.1f ms over %d vblanks in %.0f ms wall)\n", run + 1, per,
                (cpu1 - cpu0) / 1e6, a.vblanks, wall);
    for (const auto& [name, ns] : th1) {
      auto it = th0.find(name);
      const int64_t d = ns - (it == th0.end() ? 0 : it->second);
      if (d > 0) std::printf("  %-28s %.4f ms per vblank\n", name.c_str(), d / 1e6 / a.vblanks);
    }
    if (p.Stop() != 0) {
      std::fprintf(stderr, "qvn-gpu did not end cleanly:\n%s\n", p.Log().c_str());
      failed = 1;
    }
  }
  if (a.hz > 0)
    std::printf("floor: a process that only sleeps and wakes at this pace costs %.3f ms per wake-up\n",
                WakeFloorMs(a.vblanks, a.hz));
  return failed;
}
