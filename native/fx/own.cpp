// The ownership GS: a second software GS at 1x on a Vulkan device of its own, fed with the
// rewritten copy of the GIF stream the parser builds (native batches drawn in the marker
// colour), by an owner thread of its own or on the main thread.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"
#include "prof/prof.h"

namespace qvnfx {

namespace {

using ps2host::gs::kMemorySize;

constexpr uint32_t kOwnCall = 254;
constexpr uint32_t kOwnFlushItem = 255;
constexpr size_t kQueueBytes = 0x80000;      // pieces handed over from this size on
constexpr size_t kMaxQueued = 64u << 20;     // the main thread waits past this much queued
constexpr size_t kMaxFree = 4;               // emptied buffers kept for reuse

qvngs::GSInterface* g_own = nullptr;
// Made once and kept for the life of the process (no destructors at exit: the owner thread
// may still be inside the GS then); only the test reset frees them.
qvngs::GSInterface* g_own_gs = nullptr;
Vulkan::Context* g_own_ctx = nullptr;
Vulkan::Device* g_own_dev = nullptr;
bool g_own_on = true;
bool g_init_done = false;

// The pending bytes; growth leaves new bytes uninitialised.
struct Buf {
  std::unique_ptr<uint8_t[]> p;
  size_t size = 0, cap = 0;
};
Buf g_obuf;
uint32_t g_obuf_path = 0;
std::vector<uint8_t>* g_tap = nullptr;

struct OwnItem {
  uint32_t path = 0;  // 0-3 GIF path, kOwnCall, kOwnFlushItem
  Buf bytes;
  std::function<void()> fn;
};

// First in, first out, in one array that grows (doubling) only when it is full: queueing
// and taking items allocates nothing once the array has grown.
class ItemRing {
 public:
  bool empty() const { return count_ == 0; }
  void push(OwnItem&& item) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }
  OwnItem pop() {
    OwnItem out = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return out;
  }

 private:
  void Grow() {
    std::vector<OwnItem> s(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) s[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(s);
    head_ = 0;
  }
  std::vector<OwnItem> slots_;
  size_t head_ = 0, count_ = 0;
};

// The owner thread's state; allocated once and never freed (the thread is detached and
// lives until the process ends).
struct OwnWorker {
  qvngs::GSInterface* gs = nullptr;
  std::mutex mutex;
  std::condition_variable work, idle, room;
  ItemRing queue;
  std::vector<Buf> free;
  size_t queued = 0;  // bytes in queue
  bool busy = false;
};
OwnWorker* g_worker = nullptr;

void OwnerThread(OwnWorker* w) {
  Util::register_thread_index(0);
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    while (w->queue.empty()) w->work.wait(lock);
    OwnItem item = w->queue.pop();
    w->busy = true;
    lock.unlock();
    if (item.path == kOwnFlushItem) {
      w->gs->flush();
    } else if (item.path == kOwnCall) {
      if (item.fn) item.fn();
    } else if (item.bytes.size) {
      w->gs->gif_transfer(item.path, item.bytes.p.get(), item.bytes.size);
    }
    const size_t n = item.bytes.size;
    item.bytes.size = 0;
    lock.lock();
    w->queued -= n;
    // Only byte items give their buffer back, and a few are enough to stream without
    // allocating.
    if (item.bytes.p && w->free.size() < kMaxFree) w->free.push_back(std::move(item.bytes));
    w->busy = false;
    w->room.notify_all();
    if (w->queue.empty()) w->idle.notify_all();
    item.fn = nullptr;
  }
}

// Queues an item on the owner thread, waiting while too much is queued already.
void Push(OwnItem&& item, Buf* reuse) {
  OwnWorker* w = g_worker;
  {
    std::unique_lock<std::mutex> lock(w->mutex);
    while (w->queued >= kMaxQueued) w->room.wait(lock);
    w->queued += item.bytes.size;
    w->queue.push(std::move(item));
    if (reuse && !w->free.empty()) {
      *reuse = std::move(w->free.back());
      w->free.pop_back();
    }
  }
  w->work.notify_one();
}

// Starts the owner thread over gs; without a thread the stream is fed on the main thread.
void StartWorker(qvngs::GSInterface* gs) {
  auto* w = new OwnWorker;
  w->gs = gs;
  std::thread t;
  bool ok = true;
  try {
    t = std::thread(OwnerThread, w);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    delete w;
    Log("ownership GS: no owner thread; feeding it on the main thread");
    return;
  }
  t.detach();
  g_worker = w;  // published only once the thread runs
}

// The decimal setting's value (absent or empty: fallback).
bool Flag(const char* key, bool fallback) {
  const char* t = qvncfg::CStr(key);
  if (!t || !*t) return fallback;
  return std::strtol(t, nullptr, 10) != 0;
}

void Grow(size_t need) {
  size_t cap = g_obuf.size + need + 0x40000;
  if (cap < 2 * g_obuf.cap) cap = 2 * g_obuf.cap;
  std::unique_ptr<uint8_t[]> p(new uint8_t[cap]);
  if (g_obuf.size) std::memcpy(p.get(), g_obuf.p.get(), g_obuf.size);
  g_obuf.p = std::move(p);
  g_obuf.cap = cap;
}

}  // namespace

bool OwnOn() { return g_own != nullptr; }
bool OwnThread() { return g_worker != nullptr; }
bool OwnPending() { return g_obuf.size != 0; }
void OwnSetPath(uint32_t path) { g_obuf_path = path; }
uint32_t OwnPath() { return g_obuf_path; }

void OwnAppend(const uint8_t* bytes, size_t n) {
  if (g_obuf.cap - g_obuf.size < n) Grow(n);
  std::memcpy(g_obuf.p.get() + g_obuf.size, bytes, n);
  g_obuf.size += n;
}

void OwnAd(uint32_t reg, uint64_t value) {
  uint64_t q[4] = {0x1000000000008001ull, 0xE, value, reg};
  uint8_t b[32];
  std::memcpy(b, q, 32);
  OwnAppend(b, 32);
}

void OwnQueue() {
  if (!g_worker || !g_obuf.size) return;
  OwnItem item;
  item.path = g_obuf_path;
  item.bytes = std::move(g_obuf);
  g_obuf = Buf();
  Push(std::move(item), &g_obuf);
  g_obuf.size = 0;
}

void OwnSync() {
  if (!g_worker) return;
  qvnprof::Scope stage(4);
  OwnQueue();
  OwnWorker* w = g_worker;
  std::unique_lock<std::mutex> lock(w->mutex);
  while (!w->queue.empty() || w->busy) w->idle.wait(lock);
}

void OwnFlush(uint32_t path) {
  qvnprof::Scope stage(3);
  if (!g_own) {
    g_obuf.size = 0;
    return;
  }
  if (!g_obuf.size) return;
  if (g_tap) g_tap->insert(g_tap->end(), g_obuf.p.get(), g_obuf.p.get() + g_obuf.size);
  if (g_worker) {
    g_obuf_path = path;
    if (g_obuf.size > kQueueBytes - 1) OwnQueue();
    return;
  }
  g_own->gif_transfer(path, g_obuf.p.get(), g_obuf.size);
  g_obuf.size = 0;
}

void OwnVsync() {
  if (!g_own) return;
  if (g_worker) {
    OwnQueue();
    OwnItem item;
    item.path = kOwnFlushItem;
    Push(std::move(item), nullptr);
    return;
  }
  g_own->flush();
}

void OwnCall(std::function<void(qvngs::GSInterface&)> fn) {
  if (!g_own) return;
  if (!g_worker) {
    if (g_obuf.size) OwnFlush(g_obuf_path);
    fn(*g_own);
    return;
  }
  // Every byte parsed so far goes first.
  OwnQueue();
  OwnItem item;
  item.path = kOwnCall;
  item.fn = [gs = g_own, fn = std::move(fn)] { fn(*gs); };
  Push(std::move(item), nullptr);
}

void OwnSnapshot(uint32_t count, uint32_t first, std::shared_ptr<std::vector<uint8_t>> target) {
  if (!target) return;
  // The item holds the target, so a snapshot dropped meanwhile is freed only after the copy.
  OwnCall([count, first, t = std::move(target)](qvngs::GSInterface& gs) {
    gs.flush();
    t->resize(kMemorySize);
    CopyPages(gs, first, count, *t);
  });
}

void SeedOwn(const uint8_t* vram) {
  OwnSync();
  g_post.clear();
  CutsReset();  // their starts are of the memory the image replaces
  if (!g_own || !vram) return;
  void* dst = g_own->map_vram_write(0, kMemorySize);
  if (dst) std::memcpy(dst, vram, kMemorySize);
  g_own->end_vram_write(0, kMemorySize);
}

void OwnReset() {
  // The owner thread drains and stays behind idle; its GS belongs to the test that made it.
  OwnSync();
  g_worker = nullptr;
  g_own = nullptr;
  delete g_own_gs;
  delete g_own_dev;
  delete g_own_ctx;
  g_own_gs = nullptr;
  g_own_dev = nullptr;
  g_own_ctx = nullptr;
  g_init_done = false;
  g_own_on = true;
  g_obuf.size = 0;
  g_obuf_path = 0;
  g_tap = nullptr;
}

void OwnAttachForTest(qvngs::GSInterface* gs) { g_own = gs; }
void OwnThreadForTest() {
  if (g_own && !g_worker) StartWorker(g_own);
}
qvngs::GSInterface* OwnGs() {
  OwnSync();
  return g_own;
}

bool InitOwn(Vulkan::Device* device) {
  if (g_init_done) return true;  // the GS, its thread and the program stay
  g_init_done = true;
  g_own_on = Flag("debug.native_owner", true);
  if (g_own_on) {
    auto ctx = std::make_unique<Vulkan::Context>(1u);
    if (ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) {
      auto dev = std::make_unique<Vulkan::Device>();
      dev->set_context(*ctx);
      dev->init_frame_contexts(4);
      auto gs = std::make_unique<qvngs::GSInterface>();
      qvngs::GSOptions opt;
      opt.super_sampling = 1;
      opt.vram_size = kMemorySize;
      opt.dynamic_super_sampling = false;
      opt.ordered_super_sampling = true;
      opt.super_sampled_textures = false;
      // Four drawing lanes (bench_fx_replay's BM_OwnerGsFrame on a quiet 8-core machine:
      // 6.5 ms on one lane, 6.6 on two, 5.2 on four).
      gs->set_worker_threads(4);
      if (gs->init(dev.get(), opt)) {
        g_own_gs = gs.release();
        g_own = g_own_gs;
      }
      g_own_dev = dev.release();
      g_own_ctx = ctx.release();
    }
    if (device && device->get_instance()) Vulkan::Context::load_instance(device->get_instance());
    if (!g_own) {
      Log("ownership GS: init failed");
      g_own_on = false;
    }
  }
  if (g_own && Flag("debug.owner_thread", true)) StartWorker(g_own);
  return true;
}

const char* OwnMode() { return !g_own ? "off" : g_worker ? "exact (second GS, own thread)" : "exact (second GS)"; }
void OwnTapForTest(std::vector<uint8_t>* tap) { g_tap = tap; }

}  // namespace qvnfx
