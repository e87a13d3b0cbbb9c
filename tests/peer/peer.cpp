/*
 * Runs the GPU process under test and plays the game's side of its shared memory: a memfd mapped
 * as the region, holding a header, a byte ring of messages and sequence-word records. Start
 * prepares the region and a temporary directory with settings and a stderr log. It then spawns the
 * child either directly or through a middle process that stays alive until released. Send and its
 * helpers write messages into the ring and publish the write position, blocking on the read
 * position's futex when the ring is full. Request tags a message with a sequence number and waits
 * for the reply word, while Running, Wait and Stop reap the child and decode its exit.
 */
#include "peer/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/seqword.h"

extern char** environ;

namespace qvnpeer {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int DecodeStatus(int st) {
  // Codes follow the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137, anything
  // else -1.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

const char* DefaultExe() {
#ifdef QVN_GPU_EXE
  return QVN_GPU_EXE;
#else
  return "qvn-gpu";
#endif
}

Peer::Peer() = default;

Peer::~Peer() {
  // The child is killed before Orphan releases the middle process and before the log is echoed.
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  if (middle_ > 0) Orphan();
  if (echo_) {
    std::string log = Log();
    std::fprintf(stderr, "---- qvn-gpu (pid %d) ----\n%s----\n", pid_, log.c_str());
  }
  if (base_) munmap(base_, kShmSize);
  if (memfd_ >= 0) close(memfd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Peer::Start(const Options& o) {
  echo_ = o.echo_log;
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvnpeer.XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  dir_ = tmpl;
  {
    std::ofstream f(dir_ + "/settings.ini");
    f << o.settings;
    // Checked after writing, so a failed open and a failed write both return false; dir_ is
    // already set, so the destructor still removes the directory.
    if (!f) return false;
  }
  memfd_ = memfd_create("qvn-shm", MFD_CLOEXEC);
  if (memfd_ < 0) return false;
  // The memfd's size comes from o.region_size while the mapping always spans kShmSize, so a test
  // can give the child a region sized differently from the mapping.
  if (ftruncate(memfd_, o.region_size) != 0) return false;
  void* p = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  // Every header field comes from Options, so a test can start the child with any magic, version,
  // ring position or status.
  GpuHeader& h = Header();
  h.magic = o.magic;
  h.version = o.version;
  h.write_pos = o.start_pos;
  h.read_pos = o.start_pos;
  h.gpu_status = o.status;
  // wpos_ mirrors write_pos locally; only Publish advances it afterwards.
  wpos_ = o.start_pos;

  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::string exe = o.exe.empty() ? DefaultExe() : o.exe;
  std::vector<std::string> args{exe};
  // The fd number is passed as an argument only when it is not 3; with fd -1 nothing is passed and
  // no fd is mapped.
  if (o.fd >= 0 && o.fd != 3) args.push_back(std::to_string(o.fd));
  for (const auto& a : o.args) args.push_back(a);
  std::vector<std::pair<std::string, std::string>> over{
      {"QVN_CONFIG", dir_ + "/settings.ini"}, {"XDG_CACHE_HOME", dir_ + "/cache"}};
  for (const auto& e : o.env) over.push_back(e);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    for (const auto& kv : over) {
      size_t n = kv.first.size();
      // The name must be followed by '=', so QVN_CONFIG2 is not dropped for QVN_CONFIG.
      if (std::strncmp(*e, kv.first.c_str(), n) == 0 && (*e)[n] == '=') replaced = true;
    }
    if (!replaced) envs.push_back(*e);
  }
  // o.env may name QVN_CONFIG or XDG_CACHE_HOME too: the last of a name wins.
  for (size_t i = 0; i < over.size(); ++i) {
    bool later = false;
    // If QVN_CONFIG appears twice in over, only the second entry is kept.
    for (size_t j = i + 1; j < over.size(); ++j) later = later || over[j].first == over[i].first;
    if (!later) envs.push_back(over[i].first + "=" + over[i].second);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log_path = dir_ + "/stderr.log";
  // O_CLOEXEC closes this descriptor at exec, while its dup2 copy on fd 2 stays open.
  int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logfd < 0) return false;
  int target = o.fd;
  int memfd = memfd_;

  auto exec_child = [&]() {
    dup2(logfd, 2);
    if (target >= 0) {
      // dup2 onto its own number does nothing and would leave MFD_CLOEXEC set, so the flag is
      // cleared directly instead.
      if (memfd == target) {
        fcntl(memfd, F_SETFD, 0);
      } else {
        dup2(memfd, target);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, so Wait reports 127.
    _exit(127);
  };

  if (!o.via_middle) {
    pid_t pid = fork();
    if (pid < 0) {
      close(logfd);
      return false;
    }
    if (pid == 0) exec_child();
    pid_ = pid;
    close(logfd);
    return true;
  }

  // As a subreaper, this process inherits the grandchild when the middle exits, so waitpid can
  // still reap it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int to_parent[2], hold[2];
  if (pipe2(to_parent, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
    close(logfd);
    return false;
  }
  pid_t middle = fork();
  if (middle < 0) {
    close(logfd);
    return false;
  }
  if (middle == 0) {
    sigset_t set;
    sigemptyset(&set);
    // With middle_blocks_term the middle ignores SIGTERM until unblocked. The blocked mask passes
    // through fork and execve to the child as well.
    if (o.middle_blocks_term) sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pid_t child = fork();
    if (child == 0) exec_child();
    // Sends the grandchild's pid, which is -1 if that fork failed. The middle then blocks until
    // every write end of hold is closed, which Orphan does for the parent's end.
    ssize_t w = write(to_parent[1], &child, sizeof child);
    (void)w;
    close(hold[1]);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(logfd);
  close(to_parent[1]);
  close(hold[0]);
  pid_t child = -1;
  ssize_t r = read(to_parent[0], &child, sizeof child);
  close(to_parent[0]);
  middle_ = middle;
  middle_pipe_ = hold[1];
  // middle_ and middle_pipe_ are stored before this check, so the destructor still releases the
  // middle when the pid did not arrive.
  if (r != sizeof child || child <= 0) return false;
  pid_ = child;
  return true;
}

uint32_t Peer::WaitStatus(int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    // Returns the final status, or 0 once the child has exited, the time is up or the test is
    // cancelled. The 20 ms futex wait only paces the polling.
    uint32_t s = qvnshm::Load(Header().gpu_status);
    if (s == kStatusReady || s == kStatusFailed) return s;
    if (!Running() || NowMs() > end || Cancelled()) return 0;
    qvnshm::FutexWait(Header().gpu_status, s, 20000000);
  }
}

bool Peer::StartReady(const Options& o) { return Start(o) && WaitStatus() == kStatusReady; }

bool Peer::Running() {
  // exit_code_ caches the first reaped status, because waitpid cannot report it again once the
  // child is reaped.
  if (pid_ <= 0 || exit_code_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exit_code_ = DecodeStatus(st);
    return false;
  }
  if (r < 0) return kill(pid_, 0) == 0;  // not (yet) our child: reparenting pending
  return true;
}

bool Peer::Reserve(uint32_t bytes, int timeout_ms) {
  GpuHeader& h = Header();
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    uint32_t rpos = qvnshm::Load(h.read_pos);
    // The unsigned difference is the number of bytes in flight even across 32-bit wrap: wpos 0x10
    // with rpos 0xFFFFFFF0 gives 0x20.
    if (uint64_t(wpos_ - rpos) + bytes <= kRingSize) return true;
    // The flag is set before read_pos is loaded again with seq_cst. A reader that advances after
    // the first check therefore either sees the flag or has its new position seen by the recheck.
    qvnshm::Exchange(h.writer_waiting, 1);
    rpos = qvnshm::Load(h.read_pos, std::memory_order_seq_cst);
    if (uint64_t(wpos_ - rpos) + bytes > kRingSize &&
        qvnshm::FutexWait(h.read_pos, rpos, int64_t(full_wait_ms_) * 1000000) == 0)
      writer_woken_++;
    qvnshm::Exchange(h.writer_waiting, 0);
    if (!Running() || NowMs() > end || Cancelled()) return false;
  }
}

void Peer::Publish(uint32_t new_pos) {
  GpuHeader& h = Header();
  wpos_ = new_pos;
  qvnshm::Exchange(h.write_pos, new_pos);
  // Mirrors Reserve: the wake is only issued when the reader has set reader_waiting.
  if (qvnshm::Load(h.reader_waiting, std::memory_order_seq_cst) != 0) {
    long n = qvnshm::FutexWake(h.write_pos, qvnshm::kWakeAll);
    if (n > 0) reader_wakes_ += static_cast<uint64_t>(n);
  }
}

bool Peer::SendWrap(int timeout_ms) {
  // Only the 16-byte wrap header is stored, but the whole remainder up to the ring's end is
  // reserved and published as written.
  uint32_t off = wpos_ & kRingMask;
  uint32_t skip = kRingSize - off;
  if (!Reserve(skip, timeout_ms)) return false;
  GpuMsg m{MsgWrap, 0, 0, 0};
  std::memcpy(base_ + kRingOffset + off, &m, sizeof m);
  Publish(wpos_ + skip);
  return true;
}

bool Peer::Send(uint32_t type, uint32_t a, uint32_t b, const void* payload, uint32_t size,
                int timeout_ms) {
  uint64_t need = 16ull + size;
  // Anything larger than the ring less one header is refused before any waiting.
  if (need > kRingSize - 16) return false;
  uint64_t off = wpos_ & kRingMask;
  // A message either ends exactly at the ring's end or leaves room for a wrap header.
  if (off + need != kRingSize && off + need + 16 > kRingSize) {
    if (!SendWrap(timeout_ms)) return false;
    off = 0;
  }
  if (!Reserve(static_cast<uint32_t>(need), timeout_ms)) return false;
  GpuMsg m{type, size, a, b};
  uint8_t* at = base_ + kRingOffset + off;
  std::memcpy(at, &m, sizeof m);
  if (size) std::memcpy(at + 16, payload, size);
  Publish(wpos_ + static_cast<uint32_t>(need));
  return true;
}

bool Peer::SendRaw(const void* bytes, uint32_t size, int timeout_ms) {
  // Bytes are copied one at a time modulo the ring, so raw data may straddle the ring's end with
  // no wrap message.
  if (size > kRingSize || !Reserve(size, timeout_ms)) return false;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < size; i++) base_[kRingOffset + ((wpos_ + i) & kRingMask)] = src[i];
  Publish(wpos_ + size);
  return true;
}

bool Peer::Vsync(uint32_t n, uint32_t field) {
  uint32_t& game = Header().game_vsync;
  // game_vsync is raised only when n is ahead by signed 32-bit difference, which also works across
  // wrap. A lower n is still sent but not stored.
  if (static_cast<int32_t>(n - qvnshm::Load(game)) > 0) qvnshm::Store(game, n);
  return Send(MsgVsync, n, field);
}

bool Peer::Request(uint32_t type, uint32_t b, const void* payload, uint32_t size,
                   int timeout_ms) {
  // The sequence number travels in word a, and reply_seq equal to it means the reply area holds
  // this request's answer.
  uint32_t seq = ++seq_;
  if (!Send(type, seq, b, payload, size, timeout_ms)) return false;
  GpuHeader& h = Header();
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    uint32_t r = qvnshm::Load(h.reply_seq);
    if (r == seq) return true;
    if (!Running() || NowMs() > end || Cancelled()) return false;
    qvnshm::FutexWait(h.reply_seq, r, 20000000);
  }
}

bool Peer::VramRead(std::vector<uint8_t>* out, int timeout_ms) {
  if (!Request(MsgVramRead, 0, nullptr, 0, timeout_ms)) return false;
  // Copies a fixed 0x400000 bytes from the reply area.
  out->assign(Reply(), Reply() + 0x400000);
  return true;
}

bool Peer::FifoRead(uint32_t qwords, std::vector<uint8_t>* out, int timeout_ms) {
  if (!Request(MsgFifoRead, qwords, nullptr, 0, timeout_ms)) return false;
  // The copy is capped at kFifoReadMaxQwords quadwords of 16 bytes, whatever count was asked for.
  uint32_t n = qwords < kFifoReadMaxQwords ? qwords : kFifoReadMaxQwords;
  out->assign(Reply(), Reply() + size_t(n) * 16);
  return true;
}

int Peer::Wait(int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  while (Running()) {
    // Returns -1 on timeout or cancel; otherwise the decoded exit code is returned.
    if (NowMs() > end || Cancelled()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return exit_code_;
}

int Peer::Stop(int timeout_ms) {
  if (Running()) Quit();
  int code = Wait(timeout_ms);
  // After a failed graceful stop the child is killed and reaped, but the returned code stays -1.
  if (code < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  return code;
}

void Peer::Kill(int sig) {
  if (pid_ > 0 && Running()) kill(pid_, sig);
}

void Peer::Orphan() {
  if (middle_pipe_ >= 0) close(middle_pipe_);
  middle_pipe_ = -1;
  // Closing the hold pipe ends the middle's read loop so it exits, and it is then reaped here.
  if (middle_ > 0) waitpid(middle_, nullptr, 0);
  middle_ = -1;
}

bool Peer::ReadPad(GpuPad* out, int tries) {
  const GpuPad& pad = *reinterpret_cast<const GpuPad*>(base_ + kPadOffset);
  return qvnshm::SeqRead(pad.seq, pad, out, tries);
}

bool Peer::ReadRecord(uint32_t offset, void* out, size_t size, int tries) {
  // Each record begins with its sequence word, so anything shorter than 4 bytes or reaching past
  // kShmSize is refused.
  if (size < 4 || size_t(offset) + size > kShmSize) return false;
  const uint32_t& seq = *reinterpret_cast<const uint32_t*>(base_ + offset);
  return qvnshm::SeqRead(seq, base_ + offset, out, size, tries);
}

void Peer::WriteRecord(uint32_t offset, const void* data, size_t size) {
  if (size < 4 || size_t(offset) + size > kShmSize) return;
  uint32_t& seq = *reinterpret_cast<uint32_t*>(base_ + offset);
  // The first 4 bytes of data are skipped, because the sequence word is driven by SeqWrite rather
  // than copied.
  qvnshm::SeqWrite(seq, [&] { std::memcpy(base_ + offset + 4, static_cast<const uint8_t*>(data) + 4, size - 4); });
}

std::string Peer::Log() const {
  // Reads the child's stderr log from the temporary directory, which the destructor deletes.
  std::ifstream f(dir_ + "/stderr.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qvnpeer
