// Heap-allocation counting for tests. Linked into a test binary (never into the product),
// count.cpp replaces every form of the global operator new and delete and the malloc
// family, and counts each allocation made while a window is open. Each allocation in a
// window also keeps its call stack (up to a cap), so a test can say where they came from
// and tell its own code's allocations from those a system library (the Vulkan driver,
// Xlib, SDL) makes for itself.
//
// Test binaries using it are linked with exported symbols (ENABLE_EXPORTS), so the stacks
// name our own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvnalloc {

enum class Kind : uint8_t { New, Malloc, ImGui };

// One allocation seen in a window.
struct Site {
  Kind kind = Kind::New;
  bool window_thread = false;  // made by the thread that opened the window
  size_t bytes = 0;
  std::string owner;           // "ours" (this binary) or the system library that made it
  std::vector<std::string> frames;  // innermost first, allocator plumbing left out
  bool Under(const char* function) const;  // some frame names this function
};

struct Counts {
  uint64_t news = 0;     // operator new, every form, on the window's thread
  uint64_t mallocs = 0;  // malloc, calloc, realloc, memalign and friends, on the window's thread
  uint64_t imgui = 0;    // through ImGui's allocator hooks (ImGuiAlloc), on the window's thread
  uint64_t other_threads = 0;  // every kind, on any other thread
  uint64_t recorded = 0;       // sites kept (the first kCap)
  std::vector<Site> sites;
  // Functions in the sites' frames that were linked in from a library without line
  // information, with the object file they came from ("imgui_draw.o").
  std::map<std::string, std::string> objects;
  uint64_t Total() const { return news + mallocs + imgui + other_threads; }
  // Sites that our own code asked for (owner "ours"), leaving out ImGui's own and those
  // made under a function named in `except` (substrings of a frame's name).
  std::vector<const Site*> Ours(const std::vector<const char*>& except = {}) const;
  // The sites the system libraries made for themselves.
  std::vector<const Site*> System() const;
  // Sites that went through ImGui's allocator hooks but were not made by ImGui's own code:
  // between the allocator and the first function that is not ImGui's, only ImGui's
  // allocation entry points and its containers (ImVector and the like, which code outside
  // ImGui may own) stand. An ImGui container of ours growing lands here; ImGui growing its
  // own draw lists or windows for a call of ours does not.
  std::vector<const Site*> ImGuiNotInside() const;
};

inline constexpr size_t kCap = 32768;  // sites kept per window

// Opens a window on the calling thread (nothing is counted outside a window; windows do
// not nest). With keep_stacks false only the counters run.
void Begin(bool keep_stacks = true);
// Closes the window and returns what it saw, the stacks resolved to names.
Counts End();

// A short text for a failing check: counts, then each listed site with its stack.
std::string Describe(const Counts& c, const std::vector<const Site*>& sites, size_t max_sites = 6);

// Allocator functions for ImGui::SetAllocatorFunctions: counted as ImGui's.
void* ImGuiAlloc(size_t size, void* user);
void ImGuiFree(void* p, void* user);

}  // namespace qvnalloc
