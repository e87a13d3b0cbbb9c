// First-run setup screen: its state, the candidate checks, CONTINUE / QUIT and the desktop
// file chooser (zenity or kdialog, started without a shell; a thread reads its answer).
#include "menu/setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cfg/cfg.h"
#include "menu/disc_check.h"
#include "menu/host.h"

extern char** environ;

namespace qvnmenu {

namespace {

// The chooser's side of the state: written by its reader thread, taken by the frame.
// Kept on the heap and never freed so a reader thread still running at exit finds it.
struct Dialog {
  std::mutex mutex;
  bool done = false;
  std::string path;   // the chosen file ("" when cancelled)
  std::string error;  // why the chooser failed ("" when it did not)
  uint64_t gen = 0;   // the chooser whose answer is awaited; older answers are dropped
  pid_t pid = 0;      // the running chooser, 0 once reaped
};

struct Setup {
  bool active = false;
  int result = 0;
  std::string path;
  std::string game_dir;
  int status = kDiscEmpty;
  std::string message;
  std::string detail;
  int focus_req = -1;
  bool pending = false;
  bool saved = false;
  Dialog* dialog = new Dialog;
};

Setup g_setup;

// The next ImGui frame starts with no keys or buttons down.
void SetupResetInput() { g_reset = true; }

thread_local std::string t_chooser_error;

// Ends a chooser still showing and forgets its answer.
void EndChooser() {
  Dialog& d = *g_setup.dialog;
  std::lock_guard<std::mutex> lock(d.mutex);
  d.gen++;
  d.done = false;
  d.path.clear();
  d.error.clear();
  // The reader thread reaps the child only under this mutex, so the pid is still ours.
  if (d.pid > 0) kill(d.pid, SIGTERM);
  g_setup.pending = false;
}

// ---- the chooser process

struct Reader {
  pid_t pid;
  int fd;
  uint64_t gen;
  const char* program;
};

constexpr size_t kMaxAnswer = 64 * 1024;

void* ReadAnswer(void* arg) {
  Reader r = *static_cast<Reader*>(arg);
  delete static_cast<Reader*>(arg);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() >= kMaxAnswer) break;  // closing the pipe ends a chooser that goes on
  }
  close(r.fd);
  // Wait for the exit without reaping, so the pid cannot be handed out again while
  // EndChooser may still signal it; then reap under the mutex.
  siginfo_t info{};
  while (waitid(P_PID, id_t(r.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    Dialog& d = *g_setup.dialog;
    std::lock_guard<std::mutex> lock(d.mutex);
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (d.pid == r.pid) d.pid = 0;
  }
  size_t nl = out.find('\n');
  std::string line = out.substr(0, nl);
  void* tag = reinterpret_cast<void*>(uintptr_t(r.gen));
  char text[160];
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) {
    const char* one[] = {line.c_str(), nullptr};
    const char* none[] = {nullptr};
    SetupDialogDone(tag, WEXITSTATUS(status) == 0 && !line.empty() ? one : none, -1);
    return nullptr;
  }
  if (WIFEXITED(status))
    std::snprintf(text, sizeof text, "%s exited with status %d", r.program, WEXITSTATUS(status));
  else
    std::snprintf(text, sizeof text, "%s ended by signal %d", r.program,
                  WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  t_chooser_error = text;
  SetupDialogDone(tag, nullptr, -1);
  return nullptr;
}

bool NamesKde(const char* desktops) {
  if (!desktops) return false;
  std::string all(desktops);
  size_t at = 0;
  while (at <= all.size()) {
    size_t colon = all.find(':', at);
    std::string one = all.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (one.size() == 3 && (one[0] | 0x20) == 'k' && (one[1] | 0x20) == 'd' && (one[2] | 0x20) == 'e')
      return true;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return false;
}

// The chooser's arguments: single selection, the default folder, the two filters.
std::vector<std::string> ChooserArgs(const std::string& program, const std::string& folder) {
  if (program == "kdialog") {
    // A start folder of ":name" makes kdialog reopen the folder used last.
    return {"kdialog", "--getopenfilename", folder.empty() ? ":qvn-disc-image" : folder,
            "*.iso *.bin *.img|Disc images (*.iso, *.bin, *.img)\n*|All files"};
  }
  std::vector<std::string> a = {"zenity", "--file-selection"};
  if (!folder.empty()) a.push_back("--filename=" + folder);
  a.push_back("--file-filter=Disc images (*.iso, *.bin, *.img) | *.iso *.bin *.img");
  a.push_back("--file-filter=All files | *");
  return a;
}

// Starts `program` with stdin /dev/null, stdout the pipe's write end and every other
// descriptor but stderr closed. 0 on success, else the error number.
int Spawn(const std::vector<std::string>& args, int out_fd, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The chooser starts with default signal handling (this process ignores SIGPIPE) and
  // nothing blocked.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Starts the chooser for answer generation `gen`; on failure the answer is an error.
void StartChooser(uint64_t gen, const std::string& folder) {
  void* tag = reinterpret_cast<void*>(uintptr_t(gen));
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    t_chooser_error = std::string("cannot start the file chooser: ") + std::strerror(errno);
    SetupDialogDone(tag, nullptr, -1);
    return;
  }
  const char* order[2] = {"zenity", "kdialog"};
  if (NamesKde(std::getenv("XDG_CURRENT_DESKTOP"))) std::swap(order[0], order[1]);
  Dialog& d = *g_setup.dialog;
  pid_t pid = 0;
  const char* used = nullptr;
  {
    // Under the mutex, so the pid is known before its reader can reap it.
    std::lock_guard<std::mutex> lock(d.mutex);
    for (const char* program : order) {
      if (Spawn(ChooserArgs(program, folder), p[1], &pid) == 0) {
        used = program;
        d.pid = pid;
        break;
      }
    }
  }
  close(p[1]);
  if (!used) {
    close(p[0]);
    t_chooser_error = "no file chooser (zenity or kdialog) installed";
    SetupDialogDone(tag, nullptr, -1);
    return;
  }
  Reader* r = new Reader{pid, p[0], gen, used};
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread, &attr, ReadAnswer, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete r;
    close(p[0]);
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      kill(pid, SIGTERM);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      d.pid = 0;
    }
    t_chooser_error = std::string("cannot start the file chooser: ") + std::strerror(rc);
    SetupDialogDone(tag, nullptr, -1);
  }
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the settings file gives back exactly this value: it trims blanks at both ends
// and cuts a value at " #".
bool ReadsBack(const std::string& v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (!v.empty() && (blank(v.front()) || blank(v.back()))) return false;
  return v.find(" #") == std::string::npos;
}

}  // namespace

void SetupBegin(int reason, const std::string& disc_image, const std::string& game_dir) {
  EndChooser();
  g_setup.active = true;
  g_setup.result = 0;
  g_setup.saved = false;
  g_setup.game_dir = game_dir;
  g_setup.focus_req = 0;
  SetupResetInput();
  if (reason != 1 && !disc_image.empty()) {
    SetupCandidate(disc_image, true);
    if (g_setup.status == kDiscOk) g_setup.focus_req = 1;
  } else {
    g_setup.path.clear();
    g_setup.status = kDiscEmpty;
    g_setup.message = "No disc image found";
    g_setup.detail = game_dir.empty() ? "Choose the disc image of Quorvane Book One (SLUS-27713)."
                                      : "No .iso file in " + game_dir + ".";
  }
  Log("setup screen: %s", g_setup.message.c_str());
}

int SetupResult(std::string* path) {
  // (Without the overlay renderer the host shell never opens the screen: it answers the
  // game that nothing can be shown rather than that the user quit.)
  if (!g_setup.active || g_setup.result == 0) return 0;
  int r = g_setup.result;
  if (r == 1) *path = g_setup.path;
  Log("setup screen: %s", r == 1 ? "continue" : "quit");
  EndChooser();
  g_setup.active = false;
  SetupResetInput();
  return r;
}

bool SetupSaved() { return g_setup.saved; }
bool SetupActive() { return g_setup.active; }

void SetupClose() {
  EndChooser();
  g_setup.active = false;
}

void SetupCandidate(const std::string& path, bool remembered) {
  DiscVerdict v = CheckDiscPath(path, remembered);
  g_setup.path = path;
  g_setup.status = v.status;
  g_setup.message = v.message;
  g_setup.detail = v.detail;
  if (v.focus) g_setup.focus_req = 1;
  Log("setup: %s -> %s", path.c_str(), v.message.c_str());
}

std::string SetupDefaultFolder() {
  std::string folder;
  size_t slash = g_setup.path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    folder = g_setup.path.substr(0, slash + 1);
  } else {
    const char* home = std::getenv("HOME");
    if (home && *home) folder = std::string(home) + "/";
  }
  return IsFolder(folder) ? folder : std::string();
}

void SetupChoose() {
  if (g_setup.pending) return;
  std::string folder = SetupDefaultFolder();
  uint64_t gen;
  {
    Dialog& d = *g_setup.dialog;
    std::lock_guard<std::mutex> lock(d.mutex);
    gen = ++d.gen;
    d.done = false;
  }
  g_setup.pending = true;
  Log("setup: file dialog");
  StartChooser(gen, folder);
}

const char* SetupChooserError() { return t_chooser_error.c_str(); }

void SetupDialogDone(void* userdata, const char* const* files, int) {
  Dialog& d = *g_setup.dialog;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (uint64_t(reinterpret_cast<uintptr_t>(userdata)) != d.gen) return;  // a late answer
  d.done = true;
  if (files) {
    d.path = files[0] ? files[0] : "";
    d.error.clear();
  } else {
    d.path.clear();
    d.error = SetupChooserError();
  }
}

void SetupPoll() {
  std::string path, error;
  {
    Dialog& d = *g_setup.dialog;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.done) return;  // still open (or never opened): CHOOSE stays as it is
    path.swap(d.path);
    error.swap(d.error);
    d.done = false;
    g_setup.pending = false;
  }
  if (!path.empty()) {
    SetupCandidate(path, false);
  } else if (!error.empty()) {
    Log("setup: file dialog failed: %s", error.c_str());
    g_setup.status = kDiscEmpty;
    g_setup.message = "The file dialog could not open";
    g_setup.detail = "Drop the .iso file on this window instead.  (" + error + ")";
  }
}

void SetupContinue() {
  if (g_setup.status != kDiscOk) return;
  SetupCandidate(g_setup.path, false);
  if (g_setup.status != kDiscOk) return;
  // The game gets the path either way; only a value the settings file keeps as it is
  // counts as saved.
  bool stored = ReadsBack(g_setup.path) && qvncfg::Set("game.iso", g_setup.path);
  bool saved = stored && qvncfg::SaveNow();
  if (!stored)
    Log("setup: %s is not saved: the settings file cannot hold it as [game] iso",
        g_setup.path.c_str());
  else if (!saved)
    Log("setup: %s is not saved: writing %s failed", g_setup.path.c_str(), qvncfg::Path().c_str());
  // The game starts with this path (it comes in the reply), so it is the value the game
  // started with: no restart is due for it.
  if (stored) {
    for (auto& [key, value] : g_boot_values)
      if (key == "game.iso") value = qvncfg::Get("game.iso");
  }
  g_setup.saved = saved;
  g_setup.result = 1;
}

void SetupQuit() { g_setup.result = -1; }

SetupView SetupPeek() {
  return SetupView{g_setup.active, g_setup.result, g_setup.status, g_setup.pending,
                   g_setup.focus_req, &g_setup.path, &g_setup.message, &g_setup.detail};
}

const char* SetupStatusLine() {
  return g_setup.pending ? "Waiting for the file dialog\xE2\x80\xA6" : g_setup.message.c_str();
}

int SetupTakeFocus() {
  int f = g_setup.focus_req;
  g_setup.focus_req = -1;
  return f;
}

}  // namespace qvnmenu
