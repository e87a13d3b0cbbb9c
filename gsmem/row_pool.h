// Splits row work over the calling thread and three long-lived worker threads.
#pragma once

#include <cstdint>
#include <functional>

namespace qvnnative {

// Calls fn(first, last) for half-open row ranges that together cover [0, rows) once each,
// and returns when all calls have returned. Up to four calls run at once (the caller and
// three workers), so fn must touch only what belongs to its rows. Fewer than 64 rows run
// on the caller alone. Callers from any thread take turns. Calling ParallelRows from inside
// fn is a programming error: it asserts, and in builds without assertions runs inline.
void ParallelRows(uint32_t rows, const std::function<void(uint32_t, uint32_t)>& fn);

}  // namespace qvnnative
