// Splits row work four ways over the calling thread and the process's worker pool.
#pragma once

#include <cstdint>
#include <functional>

namespace qvnnative {

// Calls fn(first, last) for half-open row ranges that together cover [0, rows) once each,
// and returns when all calls have returned. Up to four calls run at once (the caller and
// three pool workers), so fn must touch only what belongs to its rows. Fewer than 64 rows
// run on the caller alone; pieces no worker has taken by the time the caller is done with
// its own run on the caller too (with no worker at all, everything does). Callers from any
// thread take turns. Calling ParallelRows from inside fn is a programming error: it asserts,
// and in builds without assertions runs inline.
void ParallelRows(uint32_t rows, const std::function<void(uint32_t, uint32_t)>& fn);

}  // namespace qvnnative
