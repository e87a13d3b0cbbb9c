// Upscale jobs on the process's worker pool, as background work: at most two run at once.
// The queue holds at most one job per purpose (the caller cancels the one it replaces), so a
// burst of changes to one image costs one upscale, and the main thread never waits for a
// worker.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pool/pool.h"
#include "ui/art.h"
#include "ui/art_internal.h"

namespace qvnui::art {
namespace {

constexpr int kRunners = 2;

// Shared with the runners; leaked on purpose so that exiting never destroys a mutex a
// runner waits on.
struct Pool {
  std::mutex m;
  std::condition_variable work;  // the gate opened
  std::condition_variable idle;  // a job ended
  std::deque<JobRef> queue;
  int runners = 0;  // runner jobs posted to the pool and not yet returned
  int running = 0;
  int held = 0;  // running jobs waiting at the closed gate
  bool gate_closed = false;  // test seam: hold taken jobs before running them
  uint64_t started = 0;
  uint64_t run = 0;
};

Pool& P() {
  static Pool* p = new Pool;
  return *p;
}

// Main thread only.
bool g_disabled = false;  // test seam
bool g_logged = false;

// A pool job: runs queued upscales until the queue is empty.
void Runner(void*) {
  Pool& p = P();
  for (;;) {
    JobRef job;
    {
      std::unique_lock<std::mutex> lock(p.m);
      if (p.queue.empty()) {
        --p.runners;
        p.idle.notify_all();
        return;
      }
      job = std::move(p.queue.front());
      p.queue.pop_front();
      ++p.running;
      if (p.gate_closed) {
        ++p.held;
        p.work.wait(lock, [&] { return !p.gate_closed; });
        --p.held;
      }
    }
    if (!job->cancelled.load(std::memory_order_relaxed)) {
      job->result = Upscale(job->src.data(), job->width, job->height, job->factor, job->opaque);
      std::lock_guard<std::mutex> lock(p.m);
      ++p.run;
    }
    std::vector<uint32_t>().swap(job->src);
    if (job->cancelled.load(std::memory_order_relaxed)) std::vector<uint32_t>().swap(job->result);
    job->done.store(true, std::memory_order_release);
    job.reset();
    std::lock_guard<std::mutex> lock(p.m);
    --p.running;
    p.idle.notify_all();
  }
}

}  // namespace

bool JobStart(const JobRef& job) {
  if (qvnpool::Workers() == 0 || g_disabled) {
    if (!g_logged) {
      Log("no upscale worker could be started; art is shown at its own resolution");
      g_logged = true;
    }
    return false;
  }
  Pool& p = P();
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.queue.push_back(job);
    ++p.started;
    // A runner busy with a job cannot take this one: only the ones not running a job count.
    if (p.runners < kRunners && p.runners - p.running < static_cast<int>(p.queue.size())) {
      ++p.runners;
      post = true;
    }
  }
  if (post && !qvnpool::Post(Runner, nullptr)) {
    // Only without a worker, which was ruled out above; undone all the same, so that
    // nothing waits for a runner that never comes.
    std::lock_guard<std::mutex> lock(p.m);
    --p.runners;
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
      if (*it == job) {
        p.queue.erase(it);
        break;
      }
    }
    p.idle.notify_all();
    return false;
  }
  return true;
}

void JobCancel(const JobRef& job) {
  if (!job) return;
  job->cancelled.store(true, std::memory_order_relaxed);
  Pool& p = P();
  std::lock_guard<std::mutex> lock(p.m);
  for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
    if (*it == job) {
      p.queue.erase(it);
      break;
    }
  }
}

bool JobDone(const JobRef& job) { return job->done.load(std::memory_order_acquire); }

}  // namespace qvnui::art

namespace qvnui {

void ArtJobsWaitForTest() {
  art::Pool& p = art::P();
  std::unique_lock<std::mutex> lock(p.m);
  p.idle.wait(lock, [&] { return p.queue.empty() && p.running == 0 && p.runners == 0; });
}

void ArtJobsGateForTest(bool closed) {
  art::Pool& p = art::P();
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.gate_closed = closed;
  }
  p.work.notify_all();
}

uint64_t ArtJobsStartedForTest() {
  std::lock_guard<std::mutex> lock(art::P().m);
  return art::P().started;
}

uint64_t ArtJobsRunForTest() {
  std::lock_guard<std::mutex> lock(art::P().m);
  return art::P().run;
}

int ArtJobsHeldForTest() {
  std::lock_guard<std::mutex> lock(art::P().m);
  return art::P().held;
}

void ArtJobsDisableForTest(bool disabled) {
  art::g_disabled = disabled;
  if (!disabled) art::g_logged = false;
}

}  // namespace qvnui
