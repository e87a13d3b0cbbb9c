// Access to the words of the shared region that both processes touch at the same time,
// the shared futex on them, and the sequence-word protocol that guards the records.
// Header-only: the game-side peer of the tests uses the same code from the other side.
//
// Sequence-word protocol: the writer makes the word odd, writes the fields, makes it even
// again; a reader copies the record and keeps the copy only when the word was even and
// unchanged around the copy, retrying a bounded number of times.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvnshm {

inline uint32_t Load(const uint32_t& w, std::memory_order o = std::memory_order_acquire) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(o);
}
inline void Store(uint32_t& w, uint32_t v, std::memory_order o = std::memory_order_release) {
  std::atomic_ref<uint32_t>(w).store(v, o);
}
// Sequentially consistent: the waiting-flag handshakes rely on it (no lost wake).
inline uint32_t Exchange(uint32_t& w, uint32_t v) {
  return std::atomic_ref<uint32_t>(w).exchange(v, std::memory_order_seq_cst);
}

// Waits while w == expected, at most timeout_ns (0: no timeout). Shared futex: the other
// side is another process. Returns 0 when woken (or spuriously), -1 on timeout or when w
// already differed; callers re-check the word either way.
inline long FutexWait(const uint32_t& w, uint32_t expected, int64_t timeout_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  return syscall(SYS_futex, const_cast<uint32_t*>(&w), FUTEX_WAIT, expected,
                 timeout_ns > 0 ? &ts : nullptr, nullptr, 0);
}
// Returns the number of waiters woken.
inline long FutexWake(uint32_t& w, int count) {
  return syscall(SYS_futex, &w, FUTEX_WAKE, count, nullptr, nullptr, 0);
}
inline constexpr int kWakeAll = 0x7FFFFFFF;

// Writer side: seq becomes odd, fill() writes the fields, seq becomes even.
template <class Fill>
inline void SeqWrite(uint32_t& seq, Fill&& fill) {
  uint32_t s = Load(seq, std::memory_order_relaxed);
  Store(seq, s | 1u, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  fill();
  Store(seq, (s | 1u) + 1u, std::memory_order_release);
}

// Reader side: copies size bytes from src into dst and returns true when the sequence word
// (which may lie inside src) was even and unchanged around the copy. At most tries copies.
// On false, dst holds an unusable copy: keep the caller's previous one.
// The writer may be storing while we copy: every byte is read as a relaxed atomic (whole
// words where src is word-aligned), so the compiler keeps the copy between the two reads of
// the word and race checkers see no plain read racing the writer's stores.
inline void SeqCopy(const void* src, void* dst, size_t size) {
  auto* s = static_cast<uint8_t*>(const_cast<void*>(src));
  auto* d = static_cast<uint8_t*>(dst);
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(s) % alignof(uint32_t) == 0) {
    for (; i + 4 <= size; i += 4) {
      const uint32_t v = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(s + i)).load(std::memory_order_relaxed);
      std::memcpy(d + i, &v, 4);
    }
  }
  for (; i < size; i++) d[i] = std::atomic_ref<uint8_t>(s[i]).load(std::memory_order_relaxed);
}

// The general form: copy() takes the copy (reading the shared words with SeqCopy or
// relaxed loads, e.g. counts first, then only the bytes they cover); true when the word was
// even and unchanged around it.
template <class Copy>
inline bool SeqReadWith(const uint32_t& seq, int tries, Copy&& copy) {
  for (int i = 0; i < tries; i++) {
    uint32_t s1 = Load(seq, std::memory_order_acquire);
    if (s1 & 1u) continue;
    // The copy is validated by the re-read below.
    copy();
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t s2 = Load(seq, std::memory_order_relaxed);
    if (s1 == s2) return true;
  }
  return false;
}

inline bool SeqRead(const uint32_t& seq, const void* src, void* dst, size_t size, int tries) {
  return SeqReadWith(seq, tries, [&] { SeqCopy(src, dst, size); });
}

template <class T>
inline bool SeqRead(const uint32_t& seq, const T& src, T* dst, int tries) {
  return SeqRead(seq, &src, dst, sizeof(T), tries);
}

}  // namespace qvnshm
