// The motion histories' table: entries in one vector, an open-addressing index over them.
#include <algorithm>
#include <bit>

#include "native/skin/internal.h"

namespace qvnskin {

namespace {

constexpr size_t kMinSlots = 16;

// Enters entry i into the index (the index has a free slot).
void Place(HistTable& t, uint32_t i) {
  const size_t mask = t.slots.size() - 1;
  size_t s = KeyHash{}(t.keys[i]) & mask;
  while (t.slots[s]) s = (s + 1) & mask;
  t.slots[s] = i + 1;
}

// Makes the index n slots long (a power of two) and enters every entry anew.
void Rebuild(HistTable& t, size_t n) {
  t.slots.assign(n, 0);
  for (uint32_t i = 0; i < t.entries.size(); ++i) Place(t, i);
}

size_t SlotsFor(size_t entries) { return std::bit_ceil(std::max(kMinSlots, 2 * entries)); }

}  // namespace

void Reserve(HistTable& t, size_t n) {
  t.keys.reserve(n);
  t.entries.reserve(n);
  if (t.slots.size() < SlotsFor(n)) Rebuild(t, SlotsFor(n));
}

Hist* Find(HistTable& t, uint64_t key) {
  if (t.slots.empty()) return nullptr;
  const size_t mask = t.slots.size() - 1;
  for (size_t s = KeyHash{}(key) & mask; t.slots[s]; s = (s + 1) & mask)
    if (t.keys[t.slots[s] - 1] == key) return &t.entries[t.slots[s] - 1];
  return nullptr;
}

Hist& Insert(HistTable& t, uint64_t key) {
  if (2 * (t.entries.size() + 1) > t.slots.size()) Rebuild(t, SlotsFor(t.entries.size() + 1));
  t.keys.push_back(key);
  t.entries.emplace_back();
  Place(t, static_cast<uint32_t>(t.entries.size() - 1));
  return t.entries.back();
}

uint64_t Prune(HistTable& t, uint32_t v, uint32_t age) {
  uint64_t floats = 0;
  size_t w = 0;
  const size_t n = t.entries.size();
  for (size_t r = 0; r < n; ++r) {
    Hist& e = t.entries[r];
    if (v - e.frame > age) {
      floats += e.positions.size();
      continue;
    }
    if (w != r) {
      t.keys[w] = t.keys[r];
      t.entries[w] = std::move(e);  // frees the positions of the entry it replaces
    }
    ++w;
  }
  if (w == n) return 0;
  t.keys.resize(w);
  t.entries.resize(w);
  Rebuild(t, t.slots.size());
  return floats;
}

void Clear(HistTable& t) {
  t.keys.clear();
  t.entries.clear();
  std::fill(t.slots.begin(), t.slots.end(), 0u);
}

}  // namespace qvnskin
