// The row pool: three detached workers sleeping on a condition variable between jobs.
#include "gsmem/row_pool.h"

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qvnnative {
namespace {

void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] rows: %s\n", buf);
}

constexpr uint32_t kWorkers = 3;
constexpr uint32_t kMinParallelRows = 64;

// Touched by the workers and the caller, always under mutex.
struct RowPool {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  const std::function<void(uint32_t, uint32_t)>* fn = nullptr;
  uint32_t rows = 0;
  uint32_t chunk = 0;
  uint32_t job = 0;
  uint32_t pending = 0;
  bool ok = false;  // all workers started
};

struct WorkerArg {
  RowPool* pool;
  uint32_t index;
};

// True on a thread while it runs a piece of a job (nested calls are refused).
thread_local bool t_in_job = false;

void* Worker(void* p) {
  WorkerArg arg = *static_cast<WorkerArg*>(p);
  delete static_cast<WorkerArg*>(p);
  RowPool& pool = *arg.pool;
  uint32_t last_job = 0;
  t_in_job = true;
  for (;;) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.start.wait(lock, [&] { return pool.job != last_job; });
    last_job = pool.job;
    const auto* fn = pool.fn;
    const uint32_t rows = pool.rows, chunk = pool.chunk;
    lock.unlock();
    const uint64_t first64 = uint64_t{arg.index} * chunk;
    const uint32_t first = first64 < rows ? static_cast<uint32_t>(first64) : rows;
    const uint32_t last = first64 + chunk < rows ? static_cast<uint32_t>(first64 + chunk) : rows;
    if (first < last) (*fn)(first, last);
    lock.lock();
    if (--pool.pending == 0) pool.done.notify_one();
  }
  return nullptr;
}

// Built on the first parallel call and never destroyed: detached workers wait on its
// condition variables for the life of the process, so tearing them down at exit could hang.
RowPool* Pool() {
  static RowPool* pool = [] {
    auto* p = new RowPool();
    p->ok = true;
    for (uint32_t i = 1; i <= kWorkers; ++i) {
      pthread_t t;
      auto* arg = new WorkerArg{p, i};
      if (pthread_create(&t, nullptr, Worker, arg) != 0) {
        delete arg;
        p->ok = false;
        Log("worker %u failed to start; row jobs run on the caller", i);
        break;
      }
      pthread_detach(t);
    }
    return p;
  }();
  return pool;
}

std::mutex& Busy() {
  static std::mutex* busy = new std::mutex();
  return *busy;
}

}  // namespace

void ParallelRows(uint32_t rows, const std::function<void(uint32_t, uint32_t)>& fn) {
  if (rows < kMinParallelRows) {
    fn(0, rows);
    return;
  }
  if (t_in_job) {
    assert(!"ParallelRows called from inside a row function");
    fn(0, rows);
    return;
  }
  RowPool* pool = Pool();
  std::lock_guard<std::mutex> busy(Busy());
  if (!pool->ok) {
    t_in_job = true;
    fn(0, rows);
    t_in_job = false;
    return;
  }
  const uint32_t chunk = static_cast<uint32_t>((uint64_t{rows} + 3) / 4);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->job++;
    if (pool->job == 0) pool->job = 1;  // 0 is every worker's "nothing run yet"
    pool->chunk = chunk;
    pool->rows = rows;
    pool->fn = &fn;
    pool->pending = kWorkers;
  }
  pool->start.notify_all();
  t_in_job = true;
  fn(0, chunk < rows ? chunk : rows);
  t_in_job = false;
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->done.wait(lock, [&] { return pool->pending == 0; });
  pool->fn = nullptr;
}

}  // namespace qvnnative
