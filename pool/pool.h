// The process's worker threads: one pool shared by the software GS's drawing lanes, the row
// jobs and the art upscales.
//
// Rules every user relies on:
// - A caller never deadlocks itself. Group::Wait runs the group's jobs that no worker has
//   taken yet on the calling thread, so a group finishes however busy the pool is (with the
//   caller's own jobs or anyone else's), and also when Wait is called on a pool thread.
// - A worker that cannot be started makes jobs run inline: with no worker at all,
//   Group::Run runs the job at once on the caller and Post refuses.
// - Queueing allocates nothing once the queues have grown to the largest backlog seen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvnpool {

using JobFn = void (*)(void* arg);

// Worker threads of the pool, starting it on the first call: the number SetWorkers chose,
// else QVN_WORKERS from the environment (1..64), else one per core but one (the thread that
// hands out work works too), at least 1. 0 when no worker thread could be started.
uint32_t Workers();

// For tests and benchmarks, before the pool starts: the number of worker threads (at most
// 64; 0 starts none, as when no thread can be started). False once the pool runs (the
// number stays).
bool SetWorkers(uint32_t n);

// True inside a job that a pool thread took from the queue: such a job may spin briefly for
// more work of its own before it returns. False on a caller running its own jobs.
bool MaySpin();

// True while more jobs of groups wait in the queue than there are idle workers to take them:
// a job spinning for more work of its own should return instead and give the thread to them.
bool JobsWaiting();

// Jobs that one thread hands out and waits for. Only that thread calls Run, RunQueued and
// Wait.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { Wait(); }

  // Queues fn(arg) for a worker; runs it at once on the caller when the pool has no worker.
  void Run(JobFn fn, void* arg);
  // Runs on the calling thread the oldest of the group's jobs that no worker has taken yet;
  // false when there is none.
  bool RunQueued();
  // Returns when every job of the group has returned, running the ones still queued itself.
  void Wait();
  // No job of the group is queued or running.
  bool Idle() const { return pending_.load(std::memory_order_acquire) == 0; }

 private:
  friend struct GroupAccess;
  std::atomic<uint32_t> pending_{0};
};

// Background work nobody waits for (art upscales): runs after every queued group job, on at
// most half the workers (at least one) at a time, so the drawing lanes keep threads. False
// when the pool has no worker: nothing is queued, and the caller does without.
bool Post(JobFn fn, void* arg);

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done() is true or the time is up; true when done() became true. For waits
// that are usually short, before sleeping. It never yields the core: on a machine with more
// runnable threads than cores a yielded core may not come back for milliseconds, while a
// thread that sleeps after a short spin is woken as soon as it is wanted.
template <typename Done>
bool SpinFor(std::chrono::microseconds budget, Done done) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      CpuPause();
    }
    if (std::chrono::steady_clock::now() >= end) return done();
  }
}

}  // namespace qvnpool
