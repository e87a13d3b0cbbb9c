// qvn-menu-keys-bench: how fast the open settings menu of the real qvn-gpu takes keys typed
// at a person's rate, in a window. It starts the process as the game would (window scale 2,
// the native renderer off or on), plays the demo's scene at the game's 60 vblanks a second,
// opens the menu on its GAME page and moves the focus to the Master volume row. Then, in
// rounds, it types a burst of Right (or Left, every other round) presses a fixed interval
// apart straight to the window, each held a while, and watches the settings record the
// process publishes to the game: every press steps the master volume by 5, so the record's
// value tells which press has taken effect and when (the record follows one frame after the
// frame that took the key). It prints, per round, each press's delay from the moment it was
// sent to the moment its value was published, the last press's delay and the presses lost;
// the frames presented and the vblanks processed a second between the process's report lines
// at vblanks 600 and 1200 (or --to), between which the rounds are typed; and the vblanks the
// process was behind the game when the last one was sent.
//
//   qvn-menu-keys-bench [--native=0|1] [--native-scale=N] [--window-scale=N] [--presses=N]
//                       [--interval-ms=T] [--hold-ms=T] [--to=N] [--log] [--gpu=PATH]
//                       [--set=section.key=value ...] [--help]
//
// --log copies the process's log to standard error at the end. Needs an X display:
// xvfb-run -a -s "-screen 0 1280x1024x24" qvn-menu-keys-bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/seqword.h"
#include "peer/peer.h"
#include "peer/scene.h"
#include "tools/bench_settings.h"

#include "window/xwin.h"  // Xlib last
#include <X11/keysym.h>

namespace peer = qvnpeer;

namespace {

using Clock = std::chrono::steady_clock;

// The process's report lines come every 600 vblanks; the rounds are typed from the first on,
// until --to (a multiple of 600, default 1200).
constexpr uint32_t kWindowFrom = 600;
// Rows above Master volume on the GAME page with every row enabled: FPS limit, Play movies,
// Uncensored 4716K, English subtitles, Uncensored folder, Audio, Sound driver.
constexpr int kDowns = 7;
constexpr int kStep = 5;  // the volume slider's step

struct Args {
  int native = 0;
  int native_scale = 2;
  int window_scale = 2;
  int presses = 13;
  double interval_ms = 125;
  double hold_ms = 50;
  uint32_t to = 1200;
  std::string gpu;
  bool log = false;
  qvnbenchtool::Sections extra;
};

const char kUsage[] =
    "usage: qvn-menu-keys-bench [--native=0|1] [--native-scale=N] [--window-scale=N] [--presses=N] [--interval-ms=T]\n"
    "                           [--hold-ms=T] [--to=N] [--log] [--gpu=PATH] [--set=section.key=value ...] [--help]\n";

qvnbenchtool::CommandLine Parse(int argc, char** argv, Args* a) {
  using namespace qvnbenchtool;
  // A round runs one way from 5 and must stay inside the slider's 0..100.
  constexpr int kMaxPresses = (100 - 5) / kStep;
  for (int i = 1; i < argc; i++) {
    const char* s = argv[i];
    auto val = [&](const char* name) { return OptionValue(s, name); };
    if (IsHelp(s)) {
      return Help();
    } else if (const char* v = val("--native")) {
      bool on = false;
      if (!Flag(v, &on)) return Wrong("--native", v, "0 or 1");
      a->native = on;
    } else if (const char* v = val("--native-scale")) {
      if (!Whole(v, 1, 8, &a->native_scale)) return Wrong("--native-scale", v, "a whole number from 1 to 8");
    } else if (const char* v = val("--window-scale")) {
      if (!Whole(v, 1, 4, &a->window_scale)) return Wrong("--window-scale", v, "a whole number from 1 to 4");
    } else if (const char* v = val("--presses")) {
      if (!Whole(v, 1, kMaxPresses, &a->presses))
        return Wrong("--presses", v, "a whole number from 1 to " + std::to_string(kMaxPresses));
    } else if (const char* v = val("--interval-ms")) {
      if (!Real(v, 0, 60000, &a->interval_ms) || a->interval_ms <= 0)
        return Wrong("--interval-ms", v, "milliseconds above 0 and at most 60000");
    } else if (const char* v = val("--to")) {
      if (!Whole<uint32_t>(v, 2 * kWindowFrom, 60 * 3600, &a->to) || a->to % kWindowFrom != 0)
        return Wrong("--to", v, "a multiple of 600 from 1200 to 216000");
    } else if (const char* v = val("--hold-ms")) {
      if (!Real(v, 0, 60000, &a->hold_ms) || a->hold_ms <= 0)
        return Wrong("--hold-ms", v, "milliseconds above 0 and at most 60000");
    } else if (std::strcmp(s, "--log") == 0) {
      a->log = true;
    } else if (const char* v = val("--gpu")) {
      a->gpu = v;
    } else if (const char* v = val("--set")) {
      if (!AddSet(v, &a->extra)) return Wrong("--set", v, "section.key=value");
    } else {
      return Unknown(s);
    }
  }
  if (a->hold_ms >= a->interval_ms) return {false, "--hold-ms must be shorter than --interval-ms"};
  return {};
}

std::string Settings(const Args& a) {
  qvnbenchtool::Sections s = {
      {"debug", {{"headless", "0"}, {"menu_test_set", "3:TAB=2,OPEN=1"}}},
      {"display", {{"fullscreen", "0"}, {"window_scale", std::to_string(a.window_scale)}}},
      {"renderer", {{"native", a.native ? "1" : "0"}, {"native_scale", std::to_string(a.native_scale)}}},
      // Every row above Master volume enabled (the keyboard's focus skips disabled rows).
      {"game", {{"movies", "1"}, {"uncensored", "1"}}},
      {"audio", {{"enabled", "1"}, {"master", "0"}}},
  };
  return qvnbenchtool::IniText(s, a.extra);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the watcher saw of the process: the published master volume's changes, whether the
// menu is open, when the processed vblanks reached the report window's ends.
struct Watch {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, int>> changes;  // (when, new master volume)
  std::atomic<int> master{-1};
  std::atomic<bool> open{false};
  std::atomic<bool> stop{false};
  uint32_t to = 0;  // the report window's end
  Clock::time_point from_at{}, to_at{};
  std::atomic<bool> from_seen{false}, to_seen{false};
};

void Watcher(peer::Peer& p, Watch& w) {
  while (!w.stop) {
    GpuSettings s{};
    if (p.ReadRecord(kSettingsOffset, &s, sizeof s) && s.valid) {
      const auto now = Clock::now();
      const int m = static_cast<int>(s.audio_master);
      if (m != w.master) {
        std::lock_guard<std::mutex> l(w.mu);
        w.changes.emplace_back(now, m);
        w.master = m;
      }
      w.open = s.menu_open != 0;
    }
    const uint32_t done = qvnshm::Load(p.Header().gpu_vsync);
    if (!w.from_seen && done >= kWindowFrom) {
      w.from_at = Clock::now();
      w.from_seen = true;
    }
    if (!w.to_seen && done >= w.to) {
      w.to_at = Clock::now();
      w.to_seen = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
}

// One round's result.
struct Round {
  KeySym key = 0;
  int from = 0;
  std::vector<double> delay_ms;  // per press; negative: not seen
  int lost = 0;
};

// The typist: finds the window, moves the focus, types rounds while the processed vblanks
// are inside the report window. Returns an error text, empty when it went through.
// *late_ms: how late, at most, a key change was sent after its time (a busy machine).
std::string Type(const Args& a, peer::Peer& p, Watch& w, std::vector<Round>* rounds, int* win_w, int* win_h,
                 double* late_ms) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "cannot open the display";
  XSetErrorHandler(qvntest::IgnoreXErrors);
  const Window win = qvntest::WaitForWindow(d, p.Pid());
  if (!win) {
    XCloseDisplay(d);
    return "no window";
  }
  // Each key change carries the time it was due at, as a keyboard stamps it, whenever this
  // thread gets to send it: a release sent late right before the next press must not read
  // as the keyboard's own repeat (a release and a press at one time).
  const Time xtime = 100000;
  const auto t_base = Clock::now();
  auto key = [&](KeySym k, bool press, Clock::time_point due) {
    qvntest::SendKey(d, win, k, press, xtime + Time(Ms(due - t_base)));
    *late_ms = std::max(*late_ms, Ms(Clock::now() - due));
  };
  auto running = [&] { return p.Running(); };
  auto done = [&] { return qvnshm::Load(p.Header().gpu_vsync); };
  std::string err;
  // The menu open, and two seconds of vblanks processed for the window's first pictures.
  while (running() && !(w.open && done() >= 120)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  XWindowAttributes at{};
  if (XGetWindowAttributes(d, win, &at)) {
    *win_w = at.width;
    *win_h = at.height;
  }
  // Down to Master volume, then one Right: 0 -> 5 shows the focus is there.
  for (int i = 0; i < kDowns + 1 && running(); i++) {
    const KeySym k = i < kDowns ? XK_Down : XK_Right;
    key(k, true, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    key(k, false, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  for (int i = 0; i < 2000 && running() && w.master != kStep; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (w.master != kStep) {
    err = "the focus did not reach Master volume (its value is " + std::to_string(w.master.load()) + ")";
  }
  while (err.empty() && running() && done() < kWindowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A round takes the presses' time, usually a few frames for the last to show (up to 5 s
  // are waited for), and a pause: one starts while the vblanks of three seconds are left.
  const double round_ms = a.presses * a.interval_ms;
  while (err.empty() && running() && done() + 180 + uint32_t(round_ms * 0.06) < a.to) {
    Round r;
    r.key = rounds->size() % 2 == 0 ? XK_Right : XK_Left;
    r.from = w.master;
    const int dir = r.key == XK_Right ? 1 : -1;
    size_t seen_from;
    {
      std::lock_guard<std::mutex> l(w.mu);
      seen_from = w.changes.size();
    }
    std::vector<Clock::time_point> sent(static_cast<size_t>(a.presses));
    const auto t0 = Clock::now() + std::chrono::milliseconds(20);
    auto at_ms = [&](double ms) { return t0 + std::chrono::microseconds(int64_t(ms * 1000)); };
    for (int i = 0; i < a.presses; i++) {
      std::this_thread::sleep_until(at_ms(i * a.interval_ms));
      key(r.key, true, at_ms(i * a.interval_ms));
      sent[size_t(i)] = Clock::now();
      std::this_thread::sleep_until(at_ms(i * a.interval_ms + a.hold_ms));
      key(r.key, false, at_ms(i * a.interval_ms + a.hold_ms));
    }
    const int want = r.from + dir * kStep * a.presses;
    const auto last = sent.back();
    while (running() && w.master != want && Clock::now() - last < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::pair<Clock::time_point, int>> ch;
    {
      std::lock_guard<std::mutex> l(w.mu);
      ch.assign(w.changes.begin() + ptrdiff_t(seen_from), w.changes.end());
    }
    for (int i = 0; i < a.presses; i++) {
      const int v = r.from + dir * kStep * (i + 1);
      double delay = -1;
      for (const auto& [t, m] : ch)
        if ((m - v) * dir >= 0) {
          delay = Ms(t - sent[size_t(i)]);
          break;
        }
      r.delay_ms.push_back(delay);
    }
    r.lost = a.presses - std::abs(w.master - r.from) / kStep;
    rounds->push_back(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  XCloseDisplay(d);
  return err;
}

// From the process's report line "vsync N: R vsyncs/s, ... P presents (...); ... S skipped
// behind the game": P and S.
bool ReportAt(const std::string& log, uint32_t vsync, unsigned long long* presents, unsigned long long* skipped) {
  const std::string tag = "vsync " + std::to_string(vsync) + ": ";
  // Other components report at the same vblanks: the line that reads as the process's own.
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    double rate = 0, mb = 0, worst = 0;
    unsigned v = 0, worst_at = 0, over = 0;
    unsigned long long native = 0, repeats = 0;
    if (std::sscanf(log.c_str() + at,
                    "vsync %u: %lf vsyncs/s, %lf MB/s GIF, %llu presents (%llu native); worst %lf ms at vsync %u, %u "
                    "over 20 ms, %llu repeats not presented, %llu skipped behind the game",
                    &v, &rate, &mb, presents, &native, &worst, &worst_at, &over, &repeats, skipped) == 10)
      return true;
  }
  return false;
}

bool Run(const Args& a) {
  peer::Peer p;
  peer::Options o;
  o.exe = a.gpu;
  o.settings = Settings(a);
  o.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  if (!p.StartReady(o)) {
    std::fprintf(stderr, "qvn-gpu did not start:\n%s\n", p.Log().c_str());
    return false;
  }
  uint64_t bytes = 0, packets = 0;
  peer::SceneSetup(p, &bytes, &packets);
  Watch w;
  w.to = a.to;
  std::thread watcher([&] { Watcher(p, w); });
  std::vector<Round> rounds;
  std::string err;
  std::atomic<bool> typed{false};
  int win_w = 0, win_h = 0;
  double late_ms = 0;
  std::thread typist([&] {
    err = Type(a, p, w, &rounds, &win_w, &win_h, &late_ms);
    typed = true;
  });
  // The game: the scene's frame and a vblank every 1/60 s, on until the window's end is
  // sent and the typist is through (five minutes more at most).
  const auto start = Clock::now();
  uint32_t n = 0, behind = 0;
  while (p.Running() && n < a.to + 60 * 300 && (n < a.to + 60 || !typed)) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n) * 1000000 / 60));
    peer::SceneFrame(p, n, n / 60.0, &bytes, &packets);
    if (!p.Vsync(n + 1)) break;
    n++;
    behind = n - qvnshm::Load(p.Header().gpu_vsync);
  }
  typist.join();
  // The window's last report line, however far behind the process is.
  for (int i = 0; i < 60000 && p.Running() && !w.to_seen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.stop = true;
  watcher.join();
  const int code = p.Stop(600000);
  const std::string log = p.Log();
  if (a.log) std::fputs(log.c_str(), stderr);

  std::printf("native renderer %s%s, window %d x %d:\n", a.native ? "on at scale " : "off",
              a.native ? std::to_string(a.native_scale).c_str() : "", win_w, win_h);
  if (!err.empty()) std::printf("  stopped: %s\n", err.c_str());
  int lost = 0, late = 0;
  double worst = 0, worst_last = 0;
  for (size_t k = 0; k < rounds.size(); k++) {
    const Round& r = rounds[k];
    std::printf("  round %zu, %d x %s from %d: delays ms", k + 1, a.presses, r.key == XK_Right ? "Right" : "Left",
                r.from);
    for (double dly : r.delay_ms) {
      if (dly < 0)
        std::printf(" -");
      else
        std::printf(" %.0f", dly);
      worst = std::max(worst, dly);
    }
    const double last = r.delay_ms.back();
    std::printf("; last %s; lost %d\n", last < 0 ? "not seen" : (std::to_string(int(std::lround(last))) + " ms").c_str(),
                r.lost);
    lost += r.lost;
    if (last < 0 || last > 300) late++;
    worst_last = std::max(worst_last, last);
  }
  unsigned long long p0 = 0, p1 = 0, s0 = 0, s1 = 0;
  double fps = -1, vps = -1;
  if (ReportAt(log, kWindowFrom, &p0, &s0) && ReportAt(log, a.to, &p1, &s1) && w.from_seen && w.to_seen) {
    const double s = std::chrono::duration<double>(w.to_at - w.from_at).count();
    if (s > 0) {
      fps = double(p1 - p0) / s;
      vps = (a.to - kWindowFrom) / s;
    }
  }
  std::printf("  %zu rounds, %zu presses: lost %d, worst delay %.0f ms, worst last-press delay %.0f ms", rounds.size(),
              rounds.size() * size_t(a.presses), lost, worst, worst_last);
  if (fps >= 0)
    std::printf("; vblanks %u-%u: %.1f frames presented a second (%llu vblanks not presented, the process behind "
                "the game), %.1f vblanks processed a second",
                kWindowFrom, a.to, fps, s1 - s0, vps);
  else
    std::printf("; frames presented not counted (no report lines)");
  std::printf("; %u vblanks behind when the last was sent; keys sent up to %.0f ms after their time; exit code %d\n",
              behind, late_ms, code);
  const bool met = err.empty() && !rounds.empty() && lost == 0 && late == 0 && fps >= 30;
  std::printf("  goal (no press lost, the last within 300 ms, >= 30 frames a second): %s\n", met ? "met" : "missed");
  std::fflush(stdout);
  return code == 0 && err.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const int code = qvnbenchtool::Answer("qvn-menu-keys-bench", kUsage, Parse(argc, argv, &a)); code >= 0)
    return code;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "qvn-menu-keys-bench needs an X display\n");
    return 2;
  }
  std::printf("qvn-menu-keys-bench: %d presses %.0f ms apart (held %.0f ms) into the open menu, the demo scene at "
              "60 vblanks a second, %u online processors, load average now ",
              a.presses, a.interval_ms, a.hold_ms, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("%.1f %.1f %.1f\n", load[0], load[1], load[2]);
  else
    std::printf("unknown\n");
  return Run(a) ? 0 : 1;
}
