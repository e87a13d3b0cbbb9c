// An X server of a test's own (Xvfb, 1280 x 1024 x 24): there is one pointer and one
// keyboard focus per display, so tests that move the X pointer must not share the
// display other window tests run on. -displayfd lets the server pick a free display
// number and tell us.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace qvntest {

class OwnX {
 public:
  OwnX() = default;
  OwnX(const OwnX&) = delete;
  OwnX& operator=(const OwnX&) = delete;
  ~OwnX() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The display name (":N"), or empty when no server could be started.
  std::string Start() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return "";
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    return num.empty() ? "" : ":" + num;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qvntest
