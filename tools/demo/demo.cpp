// qvn-demo: starts qvn-gpu as the game would and plays a built-in animated scene made of
// GIF packets (texture and CLUT uploads, Gouraud triangles, textured sprites, a paletted
// texture with a cycling CLUT) at 60 vblanks a second, in a window when a display exists,
// headless otherwise; then says what it did. As the game does, the triangles and the CT32
// sprite are native draws: each goes as its batch followed by its GS draw on path 1, and
// the native renderer (on by default, scale 2) redraws them and composites them over the
// GS picture; --native=0 shows the GS picture alone. The game's vblank counter goes into
// the channel header, so qvn-gpu can catch up after a stall. With QVN_CONFIG set it runs
// at that file's settings, on a copy (see kUsage).
//
//   qvn-demo [--seconds=N] [--headless] [--native=0|1] [--gpu=PATH] [--stream=PATH] [--help]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "channel/seqword.h"
#include "peer/peer.h"
#include "peer/scene.h"
#include "tools/bench_settings.h"

namespace peer = qvnpeer;

namespace {

volatile sig_atomic_t g_signal = 0;  // the signal that asked the demo to stop

constexpr uint32_t kW = 512, kH = 448;

// What qvn-gpu's log last says of its native composites ("native composites N made, M
// skipped"), or "no native composites counted".
std::string Composites(const std::string& log) {
  const size_t at = log.rfind("native composites ");
  if (at == std::string::npos) return "no native composites counted";
  return log.substr(at, log.find_first_of(";\n", at) - at);
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The folder of this executable ("" when the system does not say).
std::string SelfDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, size_t(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Why path cannot be started as a program, or "" when it can be tried.
std::string WhyNotRunnable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (access(path.c_str(), X_OK) != 0) return std::string("it is not executable (") + std::strerror(errno) + ")";
  return std::string();
}

// The qvn-gpu to start when --gpu is not given: the one beside this executable, else the
// one in the build folder this executable lies in (found from where this executable is
// now, so a build folder moved or copied elsewhere starts its own). Empty when neither
// exists; *looked says where it looked.
std::string FindGpu(std::string* looked) {
  const std::string dir = SelfDir();
  if (dir.empty()) {
    *looked = "(the demo's own folder is unknown)";
    return std::string();
  }
  const std::string beside = dir + "/qvn-gpu", built = dir + "/" QVN_GPU_FROM_DEMO;
  *looked = beside + " and " + built;
  for (const std::string& c : {beside, built}) {
    if (!WhyNotRunnable(c).empty()) continue;
    char* real = realpath(c.c_str(), nullptr);
    const std::string found = real ? real : c;
    std::free(real);
    return found;
  }
  return std::string();
}

// What an exit code of qvn-gpu, as the peer reports it, says.
std::string Ending(int code) {
  char buf[96];
  if (code > 128)
    std::snprintf(buf, sizeof buf, "ended by signal %d", code - 128);
  else if (code == 127)
    std::snprintf(buf, sizeof buf, "ended with exit code 127 (it could not be executed)");
  else
    std::snprintf(buf, sizeof buf, "ended with exit code %d", code);
  return buf;
}

constexpr int kReadyMs = 30000;        // start-up: qvn-gpu says it is ready within this
constexpr int kStallMs = 30000;        // catching up: longest time without a vblank processed
constexpr int kQuitMs = 30000;         // quitting: qvn-gpu ends within this after the quit message
constexpr int kReportMs = 5000;        // catching up: a line about progress this often

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts qvn-gpu, plays the scene for the given time and says what happened; the exit
// code of the demo.
int Play(peer::Peer& p, const peer::Options& o, double seconds) {
  std::printf("qvn-demo: starting %s\n", o.exe.c_str());
  std::fflush(stdout);
  if (!p.Start(o)) {
    std::fprintf(stderr, "qvn-demo: cannot start %s: %s\n", o.exe.c_str(), std::strerror(errno));
    return 1;
  }
  const uint32_t status = p.WaitStatus(kReadyMs);
  if (status != kStatusReady) {
    if (g_signal) return 1;
    std::string why;
    if (status == kStatusFailed) {
      why = "it reported that its start-up failed";
    } else if (!p.Running()) {
      why = "it " + Ending(p.Wait(0)) + " before it was ready";
    } else {
      why = "it was not ready after " + std::to_string(kReadyMs / 1000) + " s; stopped it";
      p.Kill(SIGKILL);
      p.Wait(5000);
    }
    const std::string log = p.Log();
    std::fprintf(stderr, "qvn-demo: qvn-gpu (%s) did not become ready: %s\n", o.exe.c_str(), why.c_str());
    if (log.empty())
      std::fprintf(stderr, "qvn-demo: qvn-gpu said nothing\n");
    else
      std::fprintf(stderr, "qvn-demo: qvn-gpu said:\n%s", log.c_str());
    return 1;
  }

  uint64_t bytes = 0, packets = 0;
  peer::SceneSetup(p, &bytes, &packets);
  const uint32_t frames = uint32_t(std::lround(seconds * 60)) > 0 ? uint32_t(std::lround(seconds * 60)) : 1;
  auto start = std::chrono::steady_clock::now();
  uint32_t n = 0;
  for (; n < frames && p.Running() && !g_signal; n++) {
    auto due = start + std::chrono::microseconds(int64_t(n) * 1000000 / 60);
    std::this_thread::sleep_until(due);
    peer::SceneFrame(p, n, n / 60.0, &bytes, &packets);
    p.Vsync(n + 1);
  }
  if (g_signal) return 1;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both counts of one moment: the vblanks sent, and those qvn-gpu had processed then.
  const uint32_t done = qvnshm::Load(p.Header().gpu_vsync);
  const uint32_t behind = n > done ? n - done : 0;
  const bool windowed = p.Log().find(", windowed,") != std::string::npos;
  std::printf("qvn-demo: played %u vblanks in %.1f s (%u GIF packets, %.1f KiB), %s\n", n, took,
              unsigned(packets), bytes / 1024.0, windowed ? "in a window" : "headless");
  std::printf("qvn-demo: qvn-gpu processed %u of them by the end of the play (%u behind the scene when it ended)\n",
              done, behind);
  std::fflush(stdout);

  // qvn-gpu works through what is left; the wait lasts as long as it makes progress.
  bool stalled = false;
  if (behind > 0 && p.Running()) {
    std::printf("qvn-demo: waiting for qvn-gpu to process the %u vblanks left, then to hand back its frame buffer\n",
                behind);
    std::fflush(stdout);
    uint32_t seen = done;
    int64_t moved = NowMs(), said = moved;
    while (p.Running() && !g_signal) {
      const uint32_t now_done = qvnshm::Load(p.Header().gpu_vsync);
      if (now_done >= n) break;
      const int64_t t = NowMs();
      if (now_done != seen) {
        seen = now_done;
        moved = t;
      }
      if (t - moved > kStallMs) {
        std::printf("qvn-demo: qvn-gpu processed no vblank for %d s (%u of %u done); not waiting any longer\n",
                    kStallMs / 1000, seen, n);
        stalled = true;
        break;
      }
      if (t - said >= kReportMs) {
        std::printf("qvn-demo: still waiting: qvn-gpu has processed %u of %u vblanks\n", seen, n);
        std::fflush(stdout);
        said = t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (g_signal) return 1;
  }

  // What the GS holds at the end: count the pixels the scene lit.
  std::vector<uint8_t> vram;
  uint32_t lit = 0;
  const bool read = !stalled && p.Running() && p.VramRead(&vram);
  if (g_signal) return 1;
  if (read)
    for (uint32_t i = 0; i < kW * kH; i++) lit += (vram[i * 4] | vram[i * 4 + 1] | vram[i * 4 + 2]) != 0;

  // The end: qvn-gpu is asked to quit and given the time to; one that does not is stopped.
  const bool ran = p.Running();
  bool killed = false;
  int code = -1;
  if (ran) {
    p.Quit();
    code = p.Wait(stalled ? 2000 : kQuitMs);
    if (code < 0 && !g_signal) {
      std::printf("qvn-demo: qvn-gpu did not quit within %d s of being asked; stopping it\n",
                  (stalled ? 2000 : kQuitMs) / 1000);
      p.Kill(SIGKILL);
      p.Wait(5000);
      killed = true;
    }
  } else {
    code = p.Wait(0);
  }
  if (g_signal) return 1;

  std::string ending;
  if (killed)
    ending = "qvn-gpu had to be stopped (killed): it did not end by itself";
  else if (!ran)
    ending = "qvn-gpu " + Ending(code) + " before it was asked to quit";
  else
    ending = "qvn-gpu quit: " + Ending(code);
  // qvn-gpu's last line says how many native composites it made and skipped.
  const std::string log = p.Log();
  if (read)
    std::printf("qvn-demo: frame buffer %u of %u pixels lit; %s; %s\n", lit, kW * kH, ending.c_str(),
                Composites(log).c_str());
  else
    std::printf("qvn-demo: frame buffer not read; %s; %s\n", ending.c_str(), Composites(log).c_str());
  std::printf("qvn-demo: qvn-gpu said:\n%s", log.c_str());

  std::string failed;
  auto fail = [&](const std::string& why) { failed += (failed.empty() ? "" : "; ") + why; };
  if (n != frames) fail("played " + std::to_string(n) + " of " + std::to_string(frames) + " vblanks");
  if (!read) fail("the frame buffer could not be read");
  if (killed) {
    fail("qvn-gpu had to be stopped");
  } else if (code != 0) {
    fail("qvn-gpu " + Ending(code));
  }
  if (failed.empty()) return 0;
  std::printf("qvn-demo: FAILED: %s\n", failed.c_str());
  return 1;
}

const char kUsage[] =
    "usage: qvn-demo [--seconds=N] [--headless] [--native=0|1] [--gpu=PATH] [--stream=PATH]\n"
    "  --seconds=N     play N seconds of the scene (default 5; more than 0, at most 86400)\n"
    "  --headless      no window, even when a display exists\n"
    "  --native=0|1    the native renderer off or on (default on)\n"
    "  --gpu=PATH      the qvn-gpu binary to start (default: the one beside qvn-demo, else\n"
    "                  the one of the build folder qvn-demo lies in)\n"
    "  --stream=PATH   have qvn-gpu write the displayed frame (512 x 448 RGB bytes, no header)\n"
    "                  to PATH, an existing file or FIFO, at most once a vblank: frames come\n"
    "                  while the reader keeps up and are dropped while it is busy; a file is\n"
    "                  written from its start and not truncated (a longer one keeps its tail)\n"
    "  --help          this text\n"
    "With QVN_CONFIG set, qvn-demo runs at that settings file's values (the options above\n"
    "override them; its own defaults apply only where the file has none) on a copy of it:\n"
    "the file itself is never written.\n"
    "Exit code 0 when every vblank was played, the frame buffer read back and qvn-gpu quit\n"
    "by itself with 0; 1 otherwise; 2 for a wrong option.\n";

// --seconds' value: a number of seconds above 0 and at most a day, in decimal.
bool ParseSeconds(const char* text, double* out) {
  double v = 0;
  if (!qvnbenchtool::Real(text, 0, 86400, &v) || !(v > 0)) return false;
  *out = v;
  return true;
}

// Why --stream's path cannot take the frames, or "" when it can: qvn-gpu writes only into
// an existing file or FIFO.
std::string WhyNoStream(const std::string& path) {
  struct stat st {};
  if (path.empty()) return "no path given";
  if (stat(path.c_str(), &st) != 0)
    return std::string(std::strerror(errno)) + " (qvn-gpu creates nothing: make it first, e.g. mkfifo " + path + ")";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (access(path.c_str(), W_OK) != 0) return std::string("it cannot be written (") + std::strerror(errno) + ")";
  return std::string();
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// One value the demo sets in the settings it hands qvn-gpu. Given on the command line, it
// replaces the file's; otherwise it is the demo's default, written only where the file
// has no such key.
struct Setting {
  std::string section, key, value;
  bool given;
};

// The settings text with each setting applied: its section's "key = value" line replaced,
// or added below the file's last line under a header of that section (a section may have
// more than one); every line of the file stays where it was, so what qvn-gpu says of a
// line of the copy holds for the same line of the file.
std::string Merge(const std::string& text, const std::vector<Setting>& settings) {
  std::vector<std::pair<std::string, std::vector<std::string>>> added;  // section, its new lines
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (const Setting& set : settings) {
    std::string section;
    int found = -1;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string l = Trim(lines[i]);
      if (!l.empty() && l[0] == '[') {
        const size_t close = l.find(']');
        section = Lower(Trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
        continue;
      }
      const size_t eq = l.find('=');
      if (section == set.section && eq != std::string::npos && l[0] != '#' && l[0] != ';' &&
          Lower(Trim(l.substr(0, eq))) == set.key)
        found = int(i);  // the last one wins, as when the file is read
    }
    const std::string line = set.key + " = " + set.value;
    if (found >= 0) {
      if (set.given) lines[found] = line;
      continue;
    }
    auto it = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == set.section; });
    if (it == added.end()) it = added.insert(added.end(), {set.section, {}});
    it->second.push_back(line);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  for (const auto& [section, add] : added) {
    out += "[" + section + "]\n";
    for (const std::string& l : add) out += l + "\n";
  }
  return out;
}

void OnSignal(int sig) { g_signal = sig; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool headless = !HasDisplay(), headless_given = false;
  bool native = true, native_given = false;
  std::string gpu, stream;
  bool stream_given = false;
  auto parse = [&]() -> qvnbenchtool::CommandLine {
    using namespace qvnbenchtool;
    for (int i = 1; i < argc; i++) {
      const char* a = argv[i];
      auto val = [&](const char* name) { return OptionValue(a, name); };
      if (IsHelp(a)) {
        return Help();
      } else if (const char* v = val("--seconds")) {
        if (!ParseSeconds(v, &seconds)) return Wrong("--seconds", v, "a number of seconds above 0 and at most 86400");
      } else if (std::strcmp(a, "--native") == 0) {
        native = native_given = true;
      } else if (const char* v = val("--native")) {
        if (!Flag(v, &native)) return Wrong("--native", v, "0 or 1");
        native_given = true;
      } else if (std::strcmp(a, "--headless") == 0) {
        headless = headless_given = true;
      } else if (const char* v = val("--stream")) {
        stream = v;
        stream_given = true;
      } else if (const char* v = val("--gpu")) {
        gpu = v;
        if (gpu.empty()) return {false, "--gpu wants the path of a qvn-gpu binary"};
      } else {
        return Unknown(a);
      }
    }
    if (stream_given) {
      const std::string why = WhyNoStream(stream);
      if (!why.empty()) return {false, "--stream=" + stream + ": " + why};
    }
    return {};
  };
  if (const int code = qvnbenchtool::Answer("qvn-demo", kUsage, parse()); code >= 0) return code;
  if (gpu.empty()) {
    std::string looked;
    gpu = FindGpu(&looked);
    if (gpu.empty()) {
      std::fprintf(stderr, "qvn-demo: no qvn-gpu found (looked at %s); give its path with --gpu=PATH\n",
                   looked.c_str());
      return 1;
    }
  } else if (const std::string why = WhyNotRunnable(gpu); !why.empty()) {
    std::fprintf(stderr, "qvn-demo: cannot start qvn-gpu at %s: %s\n", gpu.c_str(), why.c_str());
    return 1;
  }

  // The settings qvn-gpu runs at: the user's file (QVN_CONFIG) when there is one, read
  // only; what qvn-gpu reads and saves is a copy in the demo's temporary folder.
  std::string base;
  const char* config = std::getenv("QVN_CONFIG");
  if (config && *config) {
    // Read as qvn-gpu reads a settings file: a FIFO, a device or an endless file is refused
    // at once rather than holding up the demo.
    std::string why;
    switch (qvncfg::ReadFile(config, &base, &why)) {
      case qvncfg::Read::kDone:
        std::printf("qvn-demo: settings from %s (not written; qvn-gpu reads a copy whose lines are the file's)\n",
                    config);
        break;
      case qvncfg::Read::kMissing:
        std::printf("qvn-demo: cannot read %s: there is no such file; the demo's own settings\n", config);
        break;
      case qvncfg::Read::kRefused:
        base.clear();
        std::printf("qvn-demo: %s; the demo's own settings\n", why.c_str());
        break;
    }
  }
  peer::Options o;
  o.exe = gpu;
  if (stream_given) o.args.push_back("--stream=" + stream);
  o.settings = Merge(base, {{"debug", "headless", headless ? "1" : "0", headless_given || !HasDisplay()},
                            {"display", "fullscreen", "0", false},
                            {"display", "window_scale", "2", false},
                            {"renderer", "native", native ? "1" : "0", native_given},
                            {"renderer", "native_scale", "2", false}});

  // A signal ends the play: qvn-gpu is stopped and the temporary folder removed, then the
  // signal takes its usual course.
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  int code = 1;
  {
    peer::Peer p;
    p.SetCancel(&g_signal);
    code = Play(p, o, seconds);
    if (g_signal) {
      p.SetCancel(nullptr);
      p.Stop(2000);
    }
  }
  if (g_signal) {
    std::printf("qvn-demo: stopped by signal %d\n", int(g_signal));
    std::fflush(stdout);
    signal(g_signal, SIG_DFL);
    raise(g_signal);
  }
  return code;
}
