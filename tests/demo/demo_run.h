// Runs the real qvn-demo for the tests: a fresh folder, the demo started with arguments
// and environment (its output in a file) and waited for, the peer folders it leaves.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvndemo {

namespace fs = std::filesystem;

inline bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qvn_demo_test_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// qvn-demo started with args and extra environment, its standard output and error in a
// file.
struct Demo {
  pid_t pid = -1;
  std::string out;
  std::string exe = QVN_DEMO_EXE;  // the demo binary to run

  bool Start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& out_path) {
    out = out_path;
    std::vector<std::string> a{exe};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // A group of its own under this process: a qvn-gpu a test stops with SIGSTOP is then
      // never in an orphaned group (which the kernel sends SIGHUP when a member exits), even
      // when the test runner was started in the background of a shell that has gone.
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      FILE* f = std::freopen(out_path.c_str(), "w", stdout);
      if (!f) _exit(126);
      dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }
  // The raw wait status, or -1 when it still runs after timeout_ms (it is then killed).
  int Wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return st;
  }
  std::string Output() const { return ReadAll(out); }
};

// The qvnpeer folders the demo made in dir.
inline std::vector<std::string> PeerFolders(const std::string& dir) {
  std::vector<std::string> r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("qvnpeer.", 0) == 0) r.push_back(e.path());
  return r;
}

// The child pid has ended (it stays unreaped for Demo::Wait).
inline bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// The process ids of pid's children.
inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> r;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; f >> c;) r.push_back(c);
  return r;
}

// Waits until the qvn-gpu of a demo whose TMPDIR is dir has said it is up (or the demo
// ended, or a minute passed: a failure); its log path, or "" on failure.
inline std::string WaitGpuUp(const std::string& dir, const Demo& d) {
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& f : PeerFolders(dir))
      if (Has(ReadAll(f + "/stderr.log"), "software GS on the CPU")) return f + "/stderr.log";
    if (Ended(d.pid)) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::string();
}

// Waits until the demo's output holds text (false when the demo ended without it, or
// after two minutes).
inline bool WaitOutput(const Demo& d, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (Has(d.Output(), text)) return true;
    if (Ended(d.pid)) return Has(d.Output(), text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qvndemo
