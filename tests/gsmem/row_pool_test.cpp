/*
 * Tests ParallelRows, which hands a callback half-open row ranges [first, last). The first test
 * checks that every row is visited exactly once, that fewer than 64 rows run as one piece on the
 * calling thread, and that larger counts split into four ceiling-sized pieces. The second checks
 * that two threads' jobs never run pieces at the same time, and the third that a call made from
 * inside a piece completes inline.
 */
#include "gsmem/row_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(RowPool, PiecesCoverRowsExactlyOnce) {
  // The counts straddle the 64-row split and include zero, which must still yield one empty piece
  // (0, 0), as well as counts that are not multiples of four.
  for (uint32_t rows : {0u, 1u, 63u, 64u, 65u, 448u, 1001u}) {
    std::vector<std::atomic<int>> hits(rows);
    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    std::atomic<bool> other_thread{false};
    const auto caller = std::this_thread::get_id();
    qvnnative::ParallelRows(rows, [&](uint32_t first, uint32_t last) {
      if (std::this_thread::get_id() != caller) other_thread = true;
      for (uint32_t r = first; r < last; ++r) hits[r]++;
      std::lock_guard<std::mutex> lock(m);
      pieces.push_back({first, last});
    });
    for (uint32_t r = 0; r < rows; ++r) ASSERT_EQ(hits[r].load(), 1) << rows << " row " << r;
    if (rows < 64) {
      EXPECT_FALSE(other_thread.load()) << rows;
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0], std::make_pair(0u, rows));
    } else {
      // chunk is the ceiling of rows / 4. For 65 rows it is 17, giving [0,17), [17,34), [34,51),
      // [51,65). For 1001 rows it is 251, and the min clips the last piece to [753,1001).
      const uint32_t chunk = (rows + 3) / 4;
      std::sort(pieces.begin(), pieces.end());
      ASSERT_EQ(pieces.size(), 4u) << rows;
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pieces[i].first, i * chunk);
        EXPECT_EQ(pieces[i].second, std::min(rows, i * chunk + chunk));
      }
    }
  }
}

TEST(RowPool, CallersTakeTurns) {
  std::atomic<int> active[2] = {0, 0};
  std::atomic<bool> overlap{false};
  auto caller = [&](int me) {
    for (int job = 0; job < 200; ++job) {
      qvnnative::ParallelRows(256, [&](uint32_t first, uint32_t last) {
        active[me]++;
        if (active[1 - me].load() != 0) overlap = true;
        volatile uint32_t sink = 0;
        // Busy work keeps each piece running long enough that the two callers' jobs would overlap
        // if both ran at once.
        for (uint32_t i = first; i < last * 20; ++i) sink = sink + i;
        if (active[1 - me].load() != 0) overlap = true;
        active[me]--;
      });
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
}

#ifdef NDEBUG
TEST(RowPool, NestedCallRunsInlineWithoutDeadlock) {
  std::atomic<uint32_t> inner_rows{0};
  qvnnative::ParallelRows(128, [&](uint32_t, uint32_t) {
    qvnnative::ParallelRows(100, [&](uint32_t first, uint32_t last) { inner_rows += last - first; });
  });
  // Each of the four outer pieces of 128 rows runs all 100 inner rows itself, so the total is 4 x
  // 100 = 400.
  EXPECT_EQ(inner_rows.load(), 4u * 100);
}
#endif

}  // namespace
