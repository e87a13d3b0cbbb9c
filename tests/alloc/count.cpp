// The counting allocator of count.h: operator new/delete in every form and the malloc family
// forward to glibc's own allocator (__libc_malloc and friends), counting and recording
// while a window is open.
#include "alloc/count.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <new>

extern "C" {
// The glibc-internal entry points that every replacement forwards to; calling these rather than
// malloc and its siblings keeps a replacement from reaching itself again.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace qvnalloc {
namespace {

// Caller frames kept per record; backtrace is asked for two more, because the first two it returns
// are Note and the allocation function that called it.
constexpr int kFrames = 28;

// One recorded allocation: its kind, whether the thread that opened the window made it, the
// requested size, and n return addresses in pc (innermost first, at most kFrames).
struct Record {
  Kind kind;
  bool window_thread;
  size_t bytes;
  int n;
  void* pc[kFrames];
};

// g_open gates all counting and g_stacks adds recording. Begin zeroes the counters and End reads
// them. g_next is the next free slot of g_rec; it keeps growing past kCap, so End clamps it.
std::atomic<bool> g_open{false};
std::atomic<bool> g_stacks{false};
std::atomic<uint64_t> g_news{0}, g_mallocs{0}, g_imgui{0}, g_other{0};
std::atomic<uint64_t> g_next{0};
Record g_rec[kCap];

// Only the thread that calls Begin has t_window set; allocations on any other thread go to g_other
// alone, but they are still recorded when stacks are kept.
thread_local bool t_window = false;  // this thread opened the window
thread_local bool t_busy = false;    // inside the hook: the stack walk's own allocations pass

// Two frames are the hook's own: Note and the allocation function that called it.
__attribute__((noinline)) void Note(Kind kind, size_t bytes) {
  // backtrace can allocate, which re-enters Note through malloc; t_busy lets those nested
  // allocations pass uncounted and unrecorded on this thread.
  if (!g_open.load(std::memory_order_relaxed) || t_busy) return;
  t_busy = true;
  if (!t_window) {
    g_other.fetch_add(1, std::memory_order_relaxed);
  } else if (kind == Kind::New) {
    g_news.fetch_add(1, std::memory_order_relaxed);
  } else if (kind == Kind::Malloc) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_imgui.fetch_add(1, std::memory_order_relaxed);
  }
  if (g_stacks.load(std::memory_order_relaxed)) {
    // fetch_add hands each concurrent caller its own slot; past kCap, allocations are still
    // counted but no longer recorded.
    const uint64_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i < kCap) {
      Record& r = g_rec[i];
      r.kind = kind;
      r.window_thread = t_window;
      r.bytes = bytes;
      void* pc[kFrames + 2];
      const int n = backtrace(pc, kFrames + 2);
      // Drops the two hook frames: 30 addresses returned keep 28, and two or fewer keep none.
      r.n = n > 2 ? n - 2 : 0;
      for (int k = 0; k < r.n; ++k) r.pc[k] = pc[k + 2];
    }
  }
  t_busy = false;
}

// Frames in these libraries are dropped from a site, so that its owner and first frame are the
// code that asked for memory rather than the allocation machinery.
bool Plumbing(const char* lib) {
  return std::strstr(lib, "/libc.so") || std::strstr(lib, "/libstdc++.so") || std::strstr(lib, "/libgcc_s.so") ||
         std::strstr(lib, "/ld-linux");
}

// "/usr/lib/libm.so.6" gives "libm.so.6"; a path without a slash is returned whole.
std::string Base(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// Names of addresses inside this binary, with inlined callers, by one addr2line run. Code
// linked in from a library without line information is named with its object file
// ("imgui.o:?"): those names go to *objects with the object.
std::map<uintptr_t, std::string> NamesInBinary(const std::vector<uintptr_t>& offsets,
                                               std::map<std::string, std::string>* objects) {
  // An empty map (no input, readlink failing, or no temp file) leaves every frame of this binary
  // named "?" in End.
  std::map<uintptr_t, std::string> out;
  if (offsets.empty()) return out;
  char exe[4096];
  // readlink writes no terminator; the read is capped one byte short of the buffer so the
  // terminator fits.
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) return out;
  exe[len] = 0;
  // The offsets go one per line into a temp file fed to addr2line's standard input, so a single
  // run names them all.
  char list[] = "/tmp/qvn_alloc_XXXXXX";
  const int fd = mkstemp(list);
  if (fd < 0) return out;
  FILE* f = fdopen(fd, "w");
  for (uintptr_t o : offsets) std::fprintf(f, "0x%zx\n", static_cast<size_t>(o));
  std::fclose(f);
  // With -a each address is echoed first; with -f and -i each function at it, the inlined one
  // first and then the callers it sits in, gives a name line followed by a file:line line.
  const std::string cmd = std::string("addr2line -a -f -C -i -e '") + exe + "' < " + list + " 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[8192];
    // at is the address whose names are being read; name_next tells a name line from a file:line
    // line, which alternate after each address line; last is the most recent name.
    uintptr_t at = 0;
    bool name_next = false;
    std::string last;
    while (std::fgets(line, sizeof line, p)) {
      line[strcspn(line, "\n")] = 0;
      if (std::strncmp(line, "0x", 2) == 0) {
        at = static_cast<uintptr_t>(std::strtoull(line, nullptr, 16));
        name_next = true;
        continue;
      }
      if (name_next) {
        std::string& s = out[at];
        // An address with one inlined level ends up as "inner < outer"; Unfolded splits it back.
        if (!s.empty()) s += " < ";  // an inlined function, then the one it sits in
        s += line;
        last = line;
        name_next = false;
      } else {
        const size_t n = std::strlen(line);
        // A relative "imgui.o:?" line maps the name just read to "imgui.o" (the ":?" is cut off):
        // "ImGui::NewFrame()" then "imgui.o:?" stores objects["ImGui::NewFrame()"] = "imgui.o".
        if (n > 4 && line[0] != '/' && std::strcmp(line + n - 4, ".o:?") == 0) (*objects)[last].assign(line, n - 2);
        name_next = true;  // the file:line line; the next is a name again
      }
    }
    pclose(p);
  }
  unlink(list);
  return out;
}

}  // namespace

// Substring test on each stored frame, joined "inner < outer" strings included, so a function
// inlined anywhere in the stack counts.
bool Site::Under(const char* function) const {
  for (const std::string& f : frames) {
    if (f.find(function) != std::string::npos) return true;
  }
  return false;
}

// Non-ImGui sites whose first kept frame lies in this binary, minus any site with a frame
// containing one of the except strings.
std::vector<const Site*> Counts::Ours(const std::vector<const char*>& except) const {
  std::vector<const Site*> v;
  for (const Site& s : sites) {
    if (s.kind == Kind::ImGui || s.owner != "ours") continue;
    bool skip = false;
    for (const char* e : except) skip = skip || s.Under(e);
    if (!skip) v.push_back(&s);
  }
  return v;
}

// The non-ImGui sites Ours leaves out: their owner is another library's base name or "?".
std::vector<const Site*> Counts::System() const {
  std::vector<const Site*> v;
  for (const Site& s : sites) {
    if (s.kind != Kind::ImGui && s.owner != "ours") v.push_back(&s);
  }
  return v;
}

namespace {

// Frames of a site, inlined functions split out (addr2line names them "inner < outer").
std::vector<std::string> Unfolded(const Site& s) {
  std::vector<std::string> out;
  for (const std::string& f : s.frames) {
    // "a < b < c" gives "a", "b" and "c" in that order, innermost first.
    size_t at = 0;
    for (;;) {
      const size_t sep = f.find(" < ", at);
      out.push_back(f.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 3;
    }
  }
  return out;
}

bool Starts(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// Dear ImGui's own code: whatever comes from its library's objects (imgui.o, imgui_draw.o
// and the rest; file-local functions included), and its namespace, Im* types and embedded
// stb code where they were inlined into ours.
bool ImGuiCode(const std::string& f, const std::map<std::string, std::string>& objects) {
  // A name known to come from an object file is judged by that object alone (ImGui when it starts
  // with "imgui"); name prefixes are tried only for the rest.
  if (auto it = objects.find(f); it != objects.end()) return Starts(it->second, "imgui");
  if (Starts(f, "ImGui::") || Starts(f, "ImStb::") || Starts(f, "stbtt") || Starts(f, "stb_") ||
      Starts(f, "stbrp") || Starts(f, "stbsp"))
    return true;
  // "Im" followed by a capital letter, as in ImVector or ImDrawList.
  return f.size() > 2 && f[0] == 'I' && f[1] == 'm' && f[2] >= 'A' && f[2] <= 'Z';
}

// ImGui code that allocates for whoever calls it: the allocation entry points and the
// containers.
bool ImGuiPassThrough(const std::string& f) {
  return Starts(f, "ImGui::MemAlloc") || Starts(f, "ImGui::MemFree") || Starts(f, "ImVector<") ||
         Starts(f, "ImPool<") || Starts(f, "ImChunkStream<") || Starts(f, "ImSpan") || Starts(f, "ImBitVector") ||
         Starts(f, "ImGuiTextBuffer::") || Starts(f, "ImGuiStorage::") || Starts(f, "ImGuiTextFilter::");
}

}  // namespace

// Frames are walked innermost first. Reaching ImGui code that is not pass-through means ImGui
// allocated for itself, and the site is dropped; hitting a frame outside ImGui first, or running
// out of frames, lists it, since then only allocation helpers and containers stand between the
// allocation and its caller.
std::vector<const Site*> Counts::ImGuiNotInside() const {
  std::vector<const Site*> v;
  for (const Site& s : sites) {
    if (s.kind != Kind::ImGui) continue;
    bool inside = false;
    for (const std::string& f : Unfolded(s)) {
      if (!ImGuiCode(f, objects)) break;
      if (!ImGuiPassThrough(f)) {
        inside = true;
        break;
      }
    }
    if (!inside) v.push_back(&s);
  }
  return v;
}

void Begin(bool keep_stacks) {
  // Takes the unwinder's one-time loading and its allocations out of the window.
  void* warm[4];
  backtrace(warm, 4);  // the unwinder loads itself (and allocates) once, outside any window
  t_window = true;
  // Counters and the slot index are reset before g_open is set, so a window starts from zero.
  g_news = g_mallocs = g_imgui = g_other = 0;
  g_next = 0;
  g_stacks.store(keep_stacks);
  g_open.store(true, std::memory_order_seq_cst);
}

Counts End() {
  // Closing first keeps End's own allocations (vectors, maps, the addr2line run) out of the
  // counts.
  g_open.store(false, std::memory_order_seq_cst);
  t_window = false;
  Counts c;
  c.news = g_news;
  c.mallocs = g_mallocs;
  c.imgui = g_imgui;
  c.other_threads = g_other;
  // Records past kCap were never written, so only the first kCap are read.
  const uint64_t n = std::min<uint64_t>(g_next, kCap);
  c.recorded = n;

  Dl_info self{};
  // Begin's address fixes this binary's load base; a frame is "ours" when dladdr gives it the same
  // dli_fbase.
  dladdr(reinterpret_cast<void*>(&Begin), &self);
  std::vector<uintptr_t> offsets;
  for (uint64_t i = 0; i < n; ++i) {
    for (int k = 0; k < g_rec[i].n; ++k) {
      Dl_info d{};
      if (dladdr(g_rec[i].pc[k], &d) && d.dli_fbase == self.dli_fbase) {
        // A return address: the call sits just before it.
        offsets.push_back(reinterpret_cast<uintptr_t>(g_rec[i].pc[k]) - reinterpret_cast<uintptr_t>(d.dli_fbase) - 1);
      }
    }
  }
  // Sorted and deduplicated, so each address goes to addr2line once however many records share it.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  const std::map<uintptr_t, std::string> names = NamesInBinary(offsets, &c.objects);

  for (uint64_t i = 0; i < n; ++i) {
    const Record& r = g_rec[i];
    Site s;
    s.kind = r.kind;
    s.window_thread = r.window_thread;
    s.bytes = r.bytes;
    for (int k = 0; k < r.n; ++k) {
      Dl_info d{};
      // A frame dladdr cannot place stays in the list as "?", keeping the frame order intact.
      if (!dladdr(r.pc[k], &d) || !d.dli_fname) {
        s.frames.push_back("?");
        continue;
      }
      const bool ours = d.dli_fbase == self.dli_fbase;
      // Plumbing frames are dropped before the owner is set, so the owner is the first library
      // that is not plumbing.
      if (!ours && Plumbing(d.dli_fname)) continue;
      if (s.owner.empty()) s.owner = ours ? std::string("ours") : Base(d.dli_fname);
      if (ours) {
        // The same offset as in the first pass, so the lookup hits the names map's keys.
        const uintptr_t o = reinterpret_cast<uintptr_t>(r.pc[k]) - reinterpret_cast<uintptr_t>(d.dli_fbase) - 1;
        auto it = names.find(o);
        s.frames.push_back(it != names.end() ? it->second : "?");
      } else {
        // Frames of other libraries read "libname:symbol", using dladdr's nearest exported symbol,
        // "?" when there is none.
        s.frames.push_back(Base(d.dli_fname) + ":" + (d.dli_sname ? d.dli_sname : "?"));
      }
    }
    // A site whose frames were all plumbing gets owner "?".
    if (s.owner.empty()) s.owner.assign(1, '?');
    c.sites.push_back(std::move(s));
  }
  return c;
}

std::string Describe(const Counts& c, const std::vector<const Site*>& sites, size_t max_sites) {
  char head[256];
  std::snprintf(head, sizeof head,
                "this thread: %llu operator new, %llu malloc, %llu ImGui; other threads: %llu; %zu listed\n",
                static_cast<unsigned long long>(c.news), static_cast<unsigned long long>(c.mallocs),
                static_cast<unsigned long long>(c.imgui), static_cast<unsigned long long>(c.other_threads),
                sites.size());
  std::string out = head;
  // Sites with the same innermost frames are one place in the code: listed once, most first.
  struct Group {
    const Site* first;
    size_t n;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const Site* s : sites) {
    std::string key;
    // The key is the first six frames: sites that differ only deeper in the stack merge, and the
    // first site seen speaks for its group.
    for (size_t k = 0; k < s->frames.size() && k < 6; ++k) key += s->frames[k] + "\n";
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      groups.push_back({s, 1});
    } else {
      ++groups[it->second].n;
    }
  }
  // Stable, so groups with equal counts keep the order they were first seen in.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.n > b.n; });
  static const char* const kKind[] = {"new", "malloc", "imgui"};
  for (size_t i = 0; i < groups.size() && i < max_sites; ++i) {
    const Site& s = *groups[i].first;
    char line[200];
    std::snprintf(line, sizeof line, "  %zu x %s (first of %zu bytes; %s, %s):\n", groups[i].n,
                  kKind[static_cast<int>(s.kind)], s.bytes, s.owner.c_str(),
                  s.window_thread ? "this thread" : "another thread");
    out += line;
    for (size_t k = 0; k < s.frames.size() && k < 10; ++k) {
      std::string f = s.frames[k];
      // A frame over 240 characters is cut to 237 plus "...", exactly 240, unless QVN_ALLOC_FULL
      // is set in the environment.
      if (f.size() > 240 && !getenv("QVN_ALLOC_FULL")) f = f.substr(0, 237) + "...";
      out += "      " + f + "\n";
    }
  }
  if (groups.size() > max_sites) out += "  (" + std::to_string(groups.size() - max_sites) + " more places)\n";
  return out;
}

// Dear ImGui's allocator hooks: counted as the ImGui kind and sent straight to __libc_malloc, so
// the same allocation is not counted again as a malloc; the user-data pointer is ignored.
void* ImGuiAlloc(size_t size, void*) {
  Note(Kind::ImGui, size);
  return __libc_malloc(size);
}

void ImGuiFree(void* p, void*) { __libc_free(p); }

}  // namespace qvnalloc

// ---------------------------------------------------------------- the replacements

using qvnalloc::Kind;
using qvnalloc::Note;

namespace {

// A zero-size request asks for one byte, so new still returns a distinct non-null pointer; a null
// result throws std::bad_alloc.
__attribute__((always_inline)) inline void* NewOrThrow(size_t n) {
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

__attribute__((always_inline)) inline void* AlignedOrThrow(size_t n, std::align_val_t a) {
  if (void* p = __libc_memalign(static_cast<size_t>(a), n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Kept out of line: GCC would otherwise pair an inlined free with the matching new.
__attribute__((noinline)) void* operator new(size_t n) {
  // Each form of operator new counts as New with the requested size before allocating, so a
  // failing request is counted too.
  Note(Kind::New, n);
  return NewOrThrow(n);
}
__attribute__((noinline)) void* operator new[](size_t n) {
  Note(Kind::New, n);
  return NewOrThrow(n);
}
// The nothrow forms return null on failure instead of throwing.
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  Note(Kind::New, n);
  return __libc_malloc(n ? n : 1);
}
__attribute__((noinline)) void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  Note(Kind::New, n);
  return __libc_malloc(n ? n : 1);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a) {
  Note(Kind::New, n);
  return AlignedOrThrow(n, a);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a) {
  Note(Kind::New, n);
  return AlignedOrThrow(n, a);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  Note(Kind::New, n);
  return __libc_memalign(static_cast<size_t>(a), n ? n : 1);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  Note(Kind::New, n);
  return __libc_memalign(static_cast<size_t>(a), n ? n : 1);
}
// Deletes are never counted; each form drops its size and alignment arguments, since __libc_free
// needs only the pointer.
__attribute__((noinline)) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  __libc_free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  __libc_free(p);
}

extern "C" {

__attribute__((noinline)) void* malloc(size_t n) {
  // Unlike operator new, a zero size is passed to libc unchanged.
  Note(Kind::Malloc, n);
  return __libc_malloc(n);
}
__attribute__((noinline)) void free(void* p) { __libc_free(p); }
__attribute__((noinline)) void* calloc(size_t n, size_t size) {
  // Counted with n * size as the recorded byte count.
  Note(Kind::Malloc, n * size);
  return __libc_calloc(n, size);
}
__attribute__((noinline)) void* realloc(void* p, size_t n) {
  // Counted whatever p is, so growing, shrinking and realloc(nullptr, n) all count alike.
  Note(Kind::Malloc, n);
  return __libc_realloc(p, n);
}
__attribute__((noinline)) void* reallocarray(void* p, size_t n, size_t size) {
  size_t bytes = 0;
  // On overflow the call returns null with ENOMEM before Note, so the request is not counted.
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  Note(Kind::Malloc, bytes);
  return __libc_realloc(p, bytes);
}
__attribute__((noinline)) void* memalign(size_t align, size_t n) {
  Note(Kind::Malloc, n);
  return __libc_memalign(align, n);
}
__attribute__((noinline)) void* aligned_alloc(size_t align, size_t n) {
  Note(Kind::Malloc, n);
  return __libc_memalign(align, n);
}
__attribute__((noinline)) int posix_memalign(void** out, size_t align, size_t n) {
  // Rejected before counting when the alignment is below pointer size or not a power of two (24
  // fails, since 24 & 23 is 16); *out is written only on success.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  Note(Kind::Malloc, n);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
__attribute__((noinline)) void* valloc(size_t n) {
  // Counted with the size asked for, not the page-rounded size the allocation receives.
  Note(Kind::Malloc, n);
  return __libc_valloc(n);
}
__attribute__((noinline)) void* pvalloc(size_t n) {
  Note(Kind::Malloc, n);
  return __libc_pvalloc(n);
}

}  // extern "C"
