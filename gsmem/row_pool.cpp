// Row jobs on the process's worker pool: the caller draws the first quarter and hands the
// other three to the pool, running any the pool has not taken yet itself.
#include "gsmem/row_pool.h"

#include <cassert>
#include <mutex>

#include "pool/pool.h"

namespace qvnnative {
namespace {

constexpr uint32_t kPieces = 4;
constexpr uint32_t kMinParallelRows = 64;

struct Piece {
  const std::function<void(uint32_t, uint32_t)>* fn;
  uint32_t first, last;
};

// True on a thread while it runs a piece of a job (nested calls are refused).
thread_local bool t_in_job = false;

void RunPiece(void* arg) {
  const Piece& p = *static_cast<const Piece*>(arg);
  const bool outer = t_in_job;
  t_in_job = true;
  if (p.first < p.last) (*p.fn)(p.first, p.last);
  t_in_job = outer;
}

// Callers take turns: one job at a time, whoever calls. Never destroyed, so a caller on
// another thread at exit never finds it gone.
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
  std::lock_guard<std::mutex> busy(Busy());
  const uint32_t chunk = static_cast<uint32_t>((uint64_t{rows} + kPieces - 1) / kPieces);
  Piece pieces[kPieces];
  for (uint32_t i = 0; i < kPieces; ++i) {
    const uint64_t first = uint64_t{i} * chunk, last = first + chunk;
    pieces[i] = {&fn, static_cast<uint32_t>(first < rows ? first : rows), static_cast<uint32_t>(last < rows ? last : rows)};
  }
  qvnpool::Group group;
  for (uint32_t i = 1; i < kPieces; ++i) group.Run(RunPiece, &pieces[i]);
  RunPiece(&pieces[0]);
  group.Wait();
}

}  // namespace qvnnative
