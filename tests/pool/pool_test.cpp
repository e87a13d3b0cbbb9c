// The process's worker pool: every job runs once, a caller's group finishes however busy
// the pool is, background work keeps to its share, and with no worker jobs run inline.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Four workers in this process, whatever the machine: background work gets two.
const bool g_set = qvnpool::SetWorkers(4);

struct Count {
  std::atomic<int> runs{0};
};
void Bump(void* arg) { static_cast<Count*>(arg)->runs++; }

// Holds a worker until the test lets it go.
struct Hold {
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
};
void Held(void* arg) {
  auto* h = static_cast<Hold*>(arg);
  h->holding++;
  while (!h->release.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  h->holding--;
}

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

TEST(Pool, StartsTheWorkersAskedFor) {
  EXPECT_TRUE(g_set);
  EXPECT_EQ(qvnpool::Workers(), 4u);
  EXPECT_FALSE(qvnpool::SetWorkers(2));  // too late: the pool runs
  EXPECT_EQ(qvnpool::Workers(), 4u);
}

TEST(Pool, EveryJobRunsOnceAndWaitSeesThemAll) {
  for (int round = 0; round < 50; ++round) {
    std::vector<Count> counts(37);
    qvnpool::Group g;
    for (auto& c : counts) g.Run(Bump, &c);
    g.Wait();
    EXPECT_TRUE(g.Idle());
    for (auto& c : counts) ASSERT_EQ(c.runs.load(), 1) << round;
  }
}

// Every worker held by another thread's jobs: the caller's own jobs run on the caller, and
// Wait returns.
TEST(Pool, CallerRunsItsOwnJobsWhenEveryWorkerIsBusy) {
  Hold hold;
  qvnpool::Group blockers;
  for (int i = 0; i < 4; ++i) blockers.Run(Held, &hold);
  ASSERT_TRUE(Eventually([&] { return hold.holding.load() == 4; }));
  struct Where {
    std::thread::id id;
  };
  std::vector<Where> where(10);
  qvnpool::Group g;
  for (auto& w : where) g.Run([](void* a) { static_cast<Where*>(a)->id = std::this_thread::get_id(); }, &w);
  g.Wait();
  for (const auto& w : where) EXPECT_EQ(w.id, std::this_thread::get_id());
  hold.release = true;
  blockers.Wait();
}

// Jobs that hand out and wait for jobs of their own, more of them than workers: no job
// waits for a worker that never comes.
struct Nest {
  std::atomic<int>* leaves;
  int depth;
};
void Nested(void* arg) {
  const Nest& n = *static_cast<Nest*>(arg);
  if (n.depth == 0) {
    (*n.leaves)++;
    return;
  }
  Nest inner[3];
  qvnpool::Group g;
  for (auto& i : inner) {
    i = {n.leaves, n.depth - 1};
    g.Run(Nested, &i);
  }
  g.Wait();
}

TEST(Pool, JobsWaitingForTheirOwnJobsNeverDeadlock) {
  std::atomic<int> leaves{0};
  Nest top{&leaves, 5};
  Nested(&top);
  EXPECT_EQ(leaves.load(), 243);
}

TEST(Pool, BackgroundWorkKeepsToHalfTheWorkers) {
  Hold hold;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(qvnpool::Post(Held, &hold));
  ASSERT_TRUE(Eventually([&] { return hold.holding.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hold.holding.load(), 2);
  // The other two workers still take group jobs.
  std::set<std::thread::id> ids;
  std::mutex m;
  struct Arg {
    std::set<std::thread::id>* ids;
    std::mutex* m;
    std::atomic<int>* started;
  };
  std::atomic<int> started{0};
  Arg arg{&ids, &m, &started};
  qvnpool::Group g;
  for (int i = 0; i < 2; ++i) {
    g.Run(
        [](void* a) {
          auto& x = *static_cast<Arg*>(a);
          x.started->fetch_add(1);
          // Both jobs run at once, so they are on the two free workers (or the caller). (The
          // bound, 10 s at least, only ends a run whose second job never starts.)
          for (int k = 0; k < 100000 && x.started->load() < 2; ++k)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          std::lock_guard<std::mutex> lock(*x.m);
          x.ids->insert(std::this_thread::get_id());
        },
        &arg);
  }
  g.Wait();
  EXPECT_EQ(ids.size(), 2u);
  hold.release = true;
  EXPECT_TRUE(Eventually([&] { return hold.holding.load() == 0; }));
}

// The pool as it is when no worker thread can be started: group jobs run at once on the
// caller, background work is refused. In a child process of its own, with no worker.
TEST(PoolDeathTest, WithoutWorkersJobsRunOnTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qvnpool::SetWorkers(0);
        bool ok = qvnpool::Workers() == 0;
        Count c;
        qvnpool::Group g;
        g.Run(Bump, &c);
        ok = ok && c.runs.load() == 1 && g.Idle();  // ran before Run returned
        g.Wait();
        ok = ok && !qvnpool::Post(Bump, &c) && c.runs.load() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
