// The worker pool: detached threads taking jobs from two queues under one mutex (group jobs
// first, then background jobs up to their limit). An idle worker spins briefly before it
// sleeps, so a burst of small jobs costs no wake-up each.
#include "pool/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qvnpool {

struct GroupAccess {
  static std::atomic<uint32_t>& Pending(Group& g) { return g.pending_; }
};

namespace {

void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] pool: %s\n", buf);
}

constexpr uint32_t kMaxWorkers = 64;
// How long an idle worker, or a caller waiting for its group, spins before it sleeps.
constexpr std::chrono::microseconds kIdleSpin{20};
constexpr std::chrono::microseconds kWaitSpin{50};

struct Job {
  JobFn fn = nullptr;  // null: taken out of turn by its group's caller
  void* arg = nullptr;
  Group* group = nullptr;
};

// A FIFO ring that grows when full and never shrinks.
struct Queue {
  std::vector<Job> slots = std::vector<Job>(64);
  size_t head = 0, count = 0;  // count includes jobs taken out of turn
  size_t live = 0;             // jobs still to run

  void Push(const Job& j) {
    if (count == slots.size()) {
      std::vector<Job> bigger(slots.size() * 2);
      for (size_t i = 0; i < count; ++i) bigger[i] = slots[(head + i) % slots.size()];
      slots.swap(bigger);
      head = 0;
    }
    slots[(head + count) % slots.size()] = j;
    ++count;
    ++live;
  }
  bool Pop(Job& out) {
    while (count) {
      out = slots[head];
      head = (head + 1) % slots.size();
      --count;
      if (out.fn) {
        --live;
        return true;
      }
    }
    return false;
  }
  // The oldest job of group g, taken out of turn.
  bool Take(const Group* g, Job& out) {
    for (size_t i = 0; i < count && live; ++i) {
      Job& s = slots[(head + i) % slots.size()];
      if (s.fn && s.group == g) {
        out = s;
        s.fn = nullptr;
        --live;
        return true;
      }
    }
    return false;
  }
};

struct Pool {
  std::mutex m;
  std::condition_variable work;  // a job was queued
  Queue group_jobs, background;
  uint32_t background_running = 0, background_limit = 1;
  uint32_t workers = 0;
  std::atomic<uint32_t> waiting{0};  // group jobs queued (mirrors group_jobs.live)
  std::atomic<uint32_t> runnable{0};  // jobs a worker could take now
  std::atomic<uint32_t> sleepers{0}, spinners{0};
  // A group's last job ended; its caller may sleep here.
  std::mutex done_m;
  std::condition_variable done;
  std::atomic<uint32_t> done_waiters{0};

  // Under m.
  void Count() {
    waiting.store(static_cast<uint32_t>(group_jobs.live), std::memory_order_relaxed);
    const bool bg = background.live && background_running < background_limit;
    runnable.store(static_cast<uint32_t>(group_jobs.live + (bg ? background.live : 0)), std::memory_order_seq_cst);
  }
  bool Take(Job& j, bool& bg) {
    bg = false;
    if (group_jobs.Pop(j)) return true;
    if (background_running < background_limit && background.Pop(j)) {
      ++background_running;
      bg = true;
      return true;
    }
    return false;
  }
  // After queueing: wakes a sleeper unless the spinning workers can take every job.
  void Wake() {
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    if (runnable.load(std::memory_order_seq_cst) <= spinners.load(std::memory_order_seq_cst)) return;
    work.notify_one();
  }
};

std::atomic<int32_t> g_requested{-1};  // -1: from the machine
std::atomic<bool> g_started{false};
thread_local bool t_may_spin = false;
thread_local bool t_on_worker = false;

void Finish(Pool& p, Group* g) {
  if (!g) return;
  // After the decrement that reaches 0 the group may be gone: only the pool is touched.
  if (GroupAccess::Pending(*g).fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      p.done_waiters.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard<std::mutex> lock(p.done_m); }
    p.done.notify_all();
  }
}

void* WorkerMain(void* arg) {
  Pool& p = *static_cast<Pool*>(arg);
  t_on_worker = true;
  for (;;) {
    Job j;
    bool bg = false;
    bool got;
    {
      std::unique_lock<std::mutex> lock(p.m);
      got = p.Take(j, bg);
      if (got) p.Count();
    }
    if (!got) {
      p.spinners.fetch_add(1, std::memory_order_seq_cst);
      SpinFor(kIdleSpin, [&] { return p.runnable.load(std::memory_order_relaxed) > 0; });
      p.spinners.fetch_sub(1, std::memory_order_seq_cst);
      std::unique_lock<std::mutex> lock(p.m);
      if (!p.Take(j, bg)) {
        p.sleepers.fetch_add(1, std::memory_order_seq_cst);
        p.work.wait(lock, [&] { return p.Take(j, bg); });
        p.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      }
      p.Count();
    }
    t_may_spin = true;
    j.fn(j.arg);
    t_may_spin = false;
    if (bg) {
      std::lock_guard<std::mutex> lock(p.m);
      --p.background_running;
      p.Count();
      if (p.background.live) p.work.notify_one();
    }
    Finish(p, j.group);
  }
  return nullptr;
}

uint32_t FromMachine() {
  const int32_t asked = g_requested.load();
  if (asked >= 0) return static_cast<uint32_t>(asked);
  if (const char* env = std::getenv("QVN_WORKERS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= static_cast<long>(kMaxWorkers)) return static_cast<uint32_t>(v);
    Log("QVN_WORKERS=%s ignored (1..%u)", env, kMaxWorkers);
  }
  // The cores this process may run on (a container or taskset may allow fewer than the
  // machine has).
  uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  return std::clamp(cores - 1, 1u, kMaxWorkers);
}

// Built on first use and never destroyed: detached workers wait on it for the life of the
// process, so tearing it down at exit could hang.
Pool& P() {
  static Pool* pool = [] {
    g_started = true;
    auto* p = new Pool();
    const uint32_t want = FromMachine();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (uint32_t i = 0; i < want; ++i) {
      pthread_t t;
      const int rc = pthread_create(&t, &attr, WorkerMain, p);
      if (rc != 0) {
        Log("worker %u of %u failed to start (%d)%s", i + 1, want, rc,
            i == 0 ? "; jobs run on their callers" : "");
        break;
      }
      char name[16];
      std::snprintf(name, sizeof name, "qvn-pool-%u", i % 100);
      pthread_setname_np(t, name);
      // Under m: a worker that started already reads the count.
      std::lock_guard<std::mutex> lock(p->m);
      ++p->workers;
      p->background_limit = std::max(1u, p->workers / 2);
    }
    pthread_attr_destroy(&attr);
    return p;
  }();
  return *pool;
}

uint32_t WorkersOf(Pool& p) {
  std::lock_guard<std::mutex> lock(p.m);
  return p.workers;
}

}  // namespace

uint32_t Workers() { return WorkersOf(P()); }

bool SetWorkers(uint32_t n) {
  if (g_started.load()) return false;
  g_requested = static_cast<int32_t>(std::min(n, kMaxWorkers));
  return true;
}

bool MaySpin() { return t_may_spin; }

bool JobsWaiting() {
  if (!g_started.load(std::memory_order_relaxed)) return false;
  // Jobs that idle workers (spinning, or asleep and being woken) will take need nobody to
  // give way to them.
  Pool& p = P();
  const uint32_t queued = p.waiting.load(std::memory_order_relaxed);
  return queued > 0 && queued > p.spinners.load(std::memory_order_relaxed) + p.sleepers.load(std::memory_order_relaxed);
}

void Group::Run(JobFn fn, void* arg) {
  Pool& p = P();
  {
    std::lock_guard<std::mutex> lock(p.m);
    if (p.workers > 0) {
      pending_.fetch_add(1, std::memory_order_relaxed);
      p.group_jobs.Push({fn, arg, this});
      p.Count();
      fn = nullptr;
    }
  }
  if (fn) {
    fn(arg);
    return;
  }
  p.Wake();
}

bool Group::RunQueued() {
  if (pending_.load(std::memory_order_acquire) == 0) return false;
  Pool& p = P();
  Job j;
  {
    std::lock_guard<std::mutex> lock(p.m);
    if (!p.group_jobs.Take(this, j)) return false;
    p.Count();
  }
  const bool spin = t_may_spin;
  t_may_spin = false;
  j.fn(j.arg);
  t_may_spin = spin;
  Finish(p, this);
  return true;
}

void Group::Wait() {
  if (pending_.load(std::memory_order_acquire) == 0) return;
  Pool& p = P();
  while (RunQueued()) {
  }
  // The rest run on workers: nothing of this group can be queued any more.
  if (SpinFor(kWaitSpin, [&] { return pending_.load(std::memory_order_acquire) == 0; })) return;
  std::unique_lock<std::mutex> lock(p.done_m);
  p.done_waiters.fetch_add(1, std::memory_order_seq_cst);
  p.done.wait(lock, [&] { return pending_.load(std::memory_order_seq_cst) == 0; });
  p.done_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

bool Post(JobFn fn, void* arg) {
  Pool& p = P();
  {
    std::lock_guard<std::mutex> lock(p.m);
    if (p.workers == 0) return false;
    p.background.Push({fn, arg, nullptr});
    p.Count();
  }
  p.Wake();
  return true;
}

}  // namespace qvnpool
