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

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/peer.h"
#include "peer/scene.h"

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

// Starts qvn-gpu, plays the scene for the given time and says what happened; the exit
// code of the demo.
int Play(peer::Peer& p, const peer::Options& o, double seconds) {
  std::printf("qvn-demo: starting %s\n", o.exe.empty() ? peer::DefaultExe() : o.exe.c_str());
  std::fflush(stdout);
  if (!p.Start(o) || p.WaitStatus() != kStatusReady) {
    if (g_signal) return 1;
    std::fprintf(stderr, "qvn-demo: qvn-gpu did not become ready\n%s", p.Log().c_str());
    return 1;
  }

  uint64_t bytes = 0, packets = 0;
  peer::SceneSetup(p, &bytes, &packets);
  const uint32_t frames = uint32_t(seconds * 60);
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
  // How far the picture trails the scene as the play ends: vblanks sent, not yet processed.
  const uint32_t behind = p.Base() ? n - qvnshm::Load(p.Header().gpu_vsync) : 0;

  // What the GS holds at the end: count the pixels the scene lit.
  std::vector<uint8_t> vram;
  uint32_t lit = 0;
  bool read = p.VramRead(&vram);
  if (read)
    for (uint32_t i = 0; i < kW * kH; i++) lit += (vram[i * 4] | vram[i * 4 + 1] | vram[i * 4 + 2]) != 0;
  uint32_t shown = p.Base() ? p.Header().gpu_vsync : 0;
  int code = p.Stop();
  std::string log = p.Log();
  bool windowed = log.find(", windowed,") != std::string::npos;

  std::printf("qvn-demo: played %u vblanks in %.1f s (%u GIF packets, %.1f KiB), %s\n", n, took,
              unsigned(packets), bytes / 1024.0, windowed ? "in a window" : "headless");
  std::printf("qvn-demo: qvn-gpu processed %u vblanks (%u behind the scene when it ended), %s; frame buffer %s%u of "
              "%u pixels lit; exit code %d\n",
              shown, behind, Composites(log).c_str(), read ? "" : "(not read) ", lit, kW * kH, code);
  std::printf("qvn-demo: qvn-gpu said:\n%s", log.c_str());
  return code == 0 && n == frames ? 0 : 1;
}

const char kUsage[] =
    "usage: qvn-demo [--seconds=N] [--headless] [--native=0|1] [--gpu=PATH] [--stream=PATH]\n"
    "  --seconds=N     play N seconds of the scene (default 5)\n"
    "  --headless      no window, even when a display exists\n"
    "  --native=0|1    the native renderer off or on (default on)\n"
    "  --gpu=PATH      the qvn-gpu binary to start\n"
    "  --stream=PATH   have qvn-gpu write every frame (512 x 448 RGB) to PATH\n"
    "  --help          this text\n"
    "With QVN_CONFIG set, qvn-demo runs at that settings file's values (the options above\n"
    "override them; its own defaults apply only where the file has none) on a copy of it:\n"
    "the file itself is never written.\n";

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

// The settings text with each setting applied: its section's "key = value" line replaced
// or added (the section added at the end when missing); every other line as it was.
std::string Merge(const std::string& text, const std::vector<Setting>& settings) {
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
    int header = -1, found = -1;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string l = Trim(lines[i]);
      if (!l.empty() && l[0] == '[') {
        const size_t close = l.find(']');
        section = Lower(Trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
        if (section == set.section && header < 0) header = int(i);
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
    } else if (header >= 0) {
      lines.insert(lines.begin() + header + 1, line);
    } else {
      lines.push_back("[" + set.section + "]");
      lines.push_back(line);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void OnSignal(int sig) { g_signal = sig; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool headless = !HasDisplay(), headless_given = false;
  bool native = true, native_given = false;
  std::string gpu, stream;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strcmp(argv[i], "--native") == 0 || std::strcmp(argv[i], "--native=1") == 0) {
      native = native_given = true;
    } else if (std::strcmp(argv[i], "--native=0") == 0) {
      native = false;
      native_given = true;
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      headless = headless_given = true;
    } else if (std::strncmp(argv[i], "--stream=", 9) == 0) {
      stream = argv[i];
    } else if (std::strncmp(argv[i], "--gpu=", 6) == 0) {
      gpu = argv[i] + 6;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qvn-demo: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!(seconds > 0)) seconds = 5;

  // The settings qvn-gpu runs at: the user's file (QVN_CONFIG) when there is one, read
  // only; what qvn-gpu reads and saves is a copy in the demo's temporary folder.
  std::string base;
  const char* config = std::getenv("QVN_CONFIG");
  if (config && *config) {
    std::ifstream f(config, std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      base = ss.str();
      std::printf("qvn-demo: settings from %s (not written)\n", config);
    } else {
      std::printf("qvn-demo: cannot read %s; the demo's own settings\n", config);
    }
  }
  peer::Options o;
  o.exe = gpu;
  if (!stream.empty()) o.args.push_back(stream);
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
