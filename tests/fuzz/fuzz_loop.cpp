// The message loop over a whole ring image, in process and headless on lavapipe: the same
// start-up as the program (own device, software GS, native renderer, overlay menu, CRT pass,
// sprite catalogue, art cache, UI records), then qvnloop::Drain, the loop's own consuming
// step, over the ring the input describes. Every message type with its payload reaches its
// handler: GIF on each path (through the effects layer with the native renderer on, through
// the mirror's tracker with the rebuilt UI), privileged registers, vblanks, readbacks,
// native batches of every kind, art sets and images, setup requests, quits and wraps.
//
// Input: u32 start, u32 flags, then the ring's bytes from the start position on (the game
// writes them at increasing free-running positions, continuing at the ring's start after its
// end). The start is moved into the ring's last 64 KiB, so that an image wraps early; its
// high bits stay (positions may pass 2^32). Flags: bit 0 native renderer, bit 1 rebuilt UI
// (else original), bit 2 raw PMODE, bit 8 native scale 2 (else 1); bits 9-11 are ignored.
//
// Checked after each input against an independent walk of the same framing: the loop stops
// where the framing says (empty, a quit, or a broken message), publishes its read position
// there, and answers the last readback or setup request with its sequence word.
//
// Bounds per input, so that one input stays well under a second: the image is cut after
// kMaxVsyncs vblanks and kMaxRequests readbacks (the rest is left unpublished), the
// native scale is 1x or 2x, every primitive of both software GSs (the main one and the
// ownership GS) draws at most a kDrawW x kDrawH box of its pixels, and every primitive of the
// effects layer's replay has its box cut to kReplayW x kReplayH output pixels.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "menu/menu.h"
#include "native/fx/fx.h"
#include "native/fx/internal.h"
#include "native/native.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "shell/audio/audio.h"
#include "channel/channel.h"
#include "input/input.h"
#include "shell/loop.h"
#include "shell/pipeline_cache.h"
#include "shell/platform.h"
#include "shell/renderer.h"
#include "channel/seqword.h"
#include "ui/art.h"
#include "ui/dialog.h"
#include "ui/glyph.h"
#include "ui/menu.h"
#include "ui/pointer.h"
#include "fuzz/gif_seeds.h"

namespace {

constexpr uint32_t kHeader = 8;
constexpr uint32_t kWindow = 0x10000;  // the start lies in the ring's last kWindow bytes
constexpr uint32_t kMaxVsyncs = 1;
constexpr uint32_t kMaxRequests = 4;
// Under the sanitizers a pixel of the software GS costs many times what it costs in a
// release build, and each GIF primitive is drawn twice (the main GS and the ownership GS):
// 60 KB of frame-sized textured triangles took two seconds. The loop's paths do not depend
// on how many pixels a primitive covers.
constexpr uint32_t kDrawW = 64, kDrawH = 16;
// Likewise on the device: lavapipe takes two page-aligned blocks per work group of a
// dispatch, each a fresh page or two under AddressSanitizer once the allocator has been
// purged; 90 frame-sized primitives replayed one dispatch each took 13 to 27 s.
constexpr uint32_t kReplayW = 64, kReplayH = 32;
constexpr uint32_t kMaxImage = 0x30000;  // ring bytes the mutator writes at most

Renderer* g_rr = nullptr;
std::string g_dir;
uint32_t g_flags = ~0u;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The free-running start position the harness uses for the input's start word.
uint32_t StartPos(uint32_t start) {
  return (start & ~kRingMask) | (kRingSize - kWindow + (start & (kWindow - 1)));
}

void Die(const char* what) {
  std::fprintf(stderr, "fuzz_loop: %s\n", what);
  std::abort();
}

// What the loop must do with a ring image, by the framing alone.
struct Walk {
  qvnloop::Drained end = qvnloop::Drained::kEmpty;
  uint32_t stop = 0;        // where it stops
  uint32_t publish = 0;     // the write position published (the image cut at the bounds)
  bool answered = false;    // a readback or setup was answered
  uint32_t last_seq = 0;    // its sequence word
};

Walk Frame(uint32_t p, uint32_t w) {
  Walk k;
  uint32_t vsyncs = 0, requests = 0;
  for (;;) {
    k.stop = p;
    k.publish = w;
    if (p == w) return k;
    const uint32_t off = p & kRingMask;
    if (off + 16 > kRingSize || w - p < 16) {
      k.end = qvnloop::Drained::kBroken;
      return k;
    }
    GpuMsg m;
    std::memcpy(&m, ring + off, 16);
    if (m.type >= MsgTypeCount) {
      k.end = qvnloop::Drained::kBroken;
      return k;
    }
    const uint64_t span = m.type == MsgWrap ? kRingSize - off : 16 + uint64_t{m.size};
    if (off + span > kRingSize || span > w - p) {
      k.end = qvnloop::Drained::kBroken;
      return k;
    }
    if (m.type == MsgQuit) {
      k.end = qvnloop::Drained::kQuit;
      return k;
    }
    const bool request = m.type == MsgVramRead || m.type == MsgFifoRead || m.type == MsgSetup;
    if ((m.type == MsgVsync && ++vsyncs > kMaxVsyncs) || (request && ++requests > kMaxRequests)) {
      k.publish = p;  // the rest stays unpublished
      return k;
    }
    if (request) {
      k.answered = true;
      k.last_seq = m.a;
    }
    p += static_cast<uint32_t>(span);
  }
}

// The settings an input's flags select, applied as the menu would (the next vblank re-reads
// them; the native renderer is told at once, as the vblank's re-apply does).
void ApplyFlags(uint32_t flags) {
  flags &= 0x107;  // only the bits that pick a setting, so that ignored ones reapply nothing
  if (flags == g_flags) return;
  g_flags = flags;
  qvncfg::Set("renderer.native", flags & 1 ? "1" : "0");
  qvncfg::Set("display.ui", flags & 2 ? "rebuilt" : "original");
  // 1x and 2x only: 3x and 4x take the 2x paths with larger images, and on a CPU device their
  // replays take seconds per vblank, which would hide a slow input among slow scales.
  qvncfg::Set("renderer.native_scale", std::to_string(1 + (flags >> 8 & 1)));
  g_rr->pmode_raw = (flags & 4) != 0;
  qvnnative::Apply(g_rr->gs);
}

void Startup() {
  g_dir = "/tmp/qvn_fuzz_loop_" + std::to_string(getpid());
  std::filesystem::create_directories(g_dir);
  // Our own files (settings, pipeline cache) go to the process's folder; lavapipe's shader
  // cache stays where it would be without that, so that runs after the first load the
  // programs they share instead of compiling them (a second or more each under the sanitizers).
  // Mesa makes only the folder's last component: on a fresh machine (no ~/.cache yet) it
  // would find no cache folder and compile every program again in every process.
  if (!getenv("MESA_SHADER_CACHE_DIR")) {
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    std::string mesa;
    if (xdg && *xdg)
      mesa = std::string(xdg) + "/mesa_shader_cache";
    else if (home && *home)
      mesa = std::string(home) + "/.cache/mesa_shader_cache";
    if (!mesa.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(mesa, ec);
      setenv("MESA_SHADER_CACHE_DIR", mesa.c_str(), 1);
    }
  }
  setenv("XDG_CACHE_HOME", g_dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", g_dir.c_str(), 1);
  qvncfg::ResetForTest(g_dir + "/settings.ini");
  qvncfg::Set("debug.headless", "1");

  void* m = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) Die("mmap failed");
  shm = static_cast<uint8_t*>(m);
  ring = shm + kRingOffset;
  reply = shm + kReplyOffset;
  Header().magic = kGpuMagic;
  Header().version = kGpuVersion;
  g_parent = getppid();
  qvnaudio::Init(shm);

  // Never destroyed: the process ends with the fuzzer.
  Renderer& r = *new Renderer;
  g_rr = &r;
  if (!Vulkan::Context::init_loader(nullptr, false)) Die("no Vulkan loader");
  qvninput::Init(reinterpret_cast<GpuPad*>(shm + kPadOffset), false);
  r.ctx = std::make_unique<Vulkan::Context>(1u);
  if (!r.ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) Die("no Vulkan device");
  r.own_device = std::make_unique<Vulkan::Device>();
  r.own_device->set_context(*r.ctx);
  r.own_device->init_frame_contexts(4);
  r.device = r.own_device.get();
  PipelineCacheLoad(*r.device);
  qvngs::GSOptions opt;
  opt.vram_size = 0x400000;
  r.gs.set_worker_threads(1);
  if (!r.gs.init(r.device, opt)) Die("GS init failed");
  // The native renderer's resources are built once here; inputs turn it on and off.
  qvncfg::Set("renderer.native", "1");
  qvnnative::Init(r.device);
  r.gs.set_draw_window(kDrawW, kDrawH);
  if (qvngs::GSInterface* own = qvnfx::OwnGs()) own->set_draw_window(kDrawW, kDrawH);
  qvnfx::ReplayWindowForTest(kReplayW, kReplayH);
  g_r = &r;
  qvnmenu::Init(r.device, nullptr, shm + kSettingsOffset, qvnplatform::MenuHost());
  r.InitCrt();
  qvnglyph::Init();
  qvnglyph::SetGs(&r.gs);
  qvnui::ArtInit(&r.gs);
  qvnui::ArtSetNativeQuery(&qvnnative::On);
  qvnui::Init(shm);
  qvnui::MenuInit(shm);
  qvnui::PointerInit(shm);
}

}  // namespace

namespace qvnfuzz {
void Seeds(std::vector<std::vector<uint8_t>>& out);
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// AddressSanitizer's defaults for this target (ASAN_OPTIONS still wins). Lavapipe's compute
// shaders take a page-aligned block of a few hundred bytes per group of invocations (some
// thousands per vblank with the native renderer on); under AddressSanitizer each takes a page
// of its own, and the quarantine counts only the bytes asked for. In the default 256 MB
// quarantine those pages grew the process past 2.5 GB in 600 inputs; in 16 MB a native input
// still spent a second or more faulting in fresh pages. A block freed by our code stays
// poisoned until 4 MB more have been freed.
//
// Freed memory stays with the allocator instead of going back to the system every few
// seconds: each return was a madvise whose TLB shootdown interrupted every core running the
// process's threads (lavapipe's included), and took a fifth of the target's time; the
// process's size stays at its peak, about what it was. Inputs run 1.3 to 1.6 times as fast.
// For the same reason libFuzzer purges the allocator every 30 s, not every second
// (tests/fuzz/options/loop): once the process passed half its memory limit, returning every
// free page each second took 40% of the time. Without any purge the allocator's free lists
// grew the process by some 400 MB in ten minutes.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:allocator_release_to_os_interval_ms=-1";
}

// Clang's coverage runtime, linked only into a coverage build: it writes its profile at a
// normal exit, which _Exit skips.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two lavapipe threads (unless the environment says otherwise): with one per core, their
  // page faults under AddressSanitizer contend for the process's address space, and a
  // native input took several times longer. The fuzzer's own target is our code, not how
  // lavapipe spreads its work.
  setenv("LP_NUM_THREADS", "2", 0);
  Startup();
  // Every seed once before inputs are timed: the device compiles each pipeline at its first
  // use, which takes seconds on lavapipe.
  std::vector<std::vector<uint8_t>> seeds;
  qvnfuzz::Seeds(seeds);
  for (const std::vector<uint8_t>& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  // At the end the process leaves as the program does, with _Exit: static destructors
  // would run while the device's compile threads may still work.
  std::atexit([] {
    g_rr->device->wait_idle();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    std::fflush(nullptr);
    if (__llvm_profile_write_file) __llvm_profile_write_file();
    std::_Exit(0);
  });
  return 0;
}

namespace {

// What an input that ran over a second left behind, for telling a slow input from one slowed
// by what earlier inputs left (records the effects layer replays, at the native scale). To
// stderr, or appended to the file QVN_FUZZ_SLOW_LOG names (libFuzzer's -close_fd_mask closes
// the target's stderr).
void SlowReport(double ms, const qvnfx::ReplayCounts& before) {
  const qvnfx::ReplayCounts& rc = qvnfx::ReplayCount();
  size_t post_prims = 0, ov_prims = 0, complete = 0;
  for (const auto& [fbp, rec] : qvnfx::g_post) post_prims += rec.prims.size(), complete += rec.complete;
  for (const auto& [fbp, rec] : qvnfx::g_ov) ov_prims += rec.prims.size();
  const char* path = getenv("QVN_FUZZ_SLOW_LOG");
  FILE* out = path && *path ? std::fopen(path, "a") : nullptr;
  std::fprintf(out ? out : stderr,
               "[fuzz] slow input: %.0f ms, flags %#x; the replay: %llu dispatches, %llu tiled, %llu tile entries; "
               "held: %zu post records (%zu complete, %zu draws), %zu overlay records (%zu draws)\n",
               ms, g_flags, static_cast<unsigned long long>(rc.dispatches - before.dispatches),
               static_cast<unsigned long long>(rc.tiled - before.tiled),
               static_cast<unsigned long long>(rc.tile_entries - before.tile_entries), qvnfx::g_post.size(), complete,
               post_prims, qvnfx::g_ov.size(), ov_prims);
  if (out) std::fclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size - kHeader > kRingSize - kWindow) return 0;
  Renderer& r = *g_rr;
  const auto t0 = std::chrono::steady_clock::now();
  const qvnfx::ReplayCounts rc0 = qvnfx::ReplayCount();
  ApplyFlags(U32(data + 4));
  // Each input starts from a blank GS and parsers at a tag; the rest of the state (stored
  // batches, art sets, menu) carries on as in a long session.
  r.gs.reset();
  qvnnative::XferFlush();
  qvnnative::TrackRestart();
  qvnfx::Resume();

  const uint32_t p0 = StartPos(U32(data));
  const uint32_t n = static_cast<uint32_t>(size - kHeader);
  const uint32_t off = p0 & kRingMask;
  const uint32_t first = std::min(n, kRingSize - off);
  std::memcpy(ring + off, data + kHeader, first);
  std::memcpy(ring, data + kHeader + first, n - first);

  const Walk want = Frame(p0, p0 + n);
  GpuHeader& h = Header();
  constexpr uint32_t kNoReply = 0xFEEDF00Du;
  qvnshm::Store(h.reply_seq, kNoReply);
  qvnshm::Store(h.read_pos, p0);
  qvnshm::Store(h.write_pos, want.publish);
  uint32_t p = p0;
  const qvnloop::Drained got = qvnloop::Drain(r, &p);

  if (got != want.end) Die("the loop ended otherwise than the framing says");
  if (p != want.stop) Die("the loop stopped at another position than the framing says");
  if (got != qvnloop::Drained::kQuit && qvnshm::Load(h.read_pos) != p) Die("read position not published");
  const uint32_t seq = qvnshm::Load(h.reply_seq);
  if (want.answered ? seq != want.last_seq : seq != kNoReply) Die("readback answered with the wrong sequence");
  // The device's work and the ownership GS's (on a thread of its own) end with the input: a
  // slow frame or drawing is charged to the input that made it, not to a later one waiting
  // for a frame context or for the ownership GS, and an input replays alone as it ran.
  qvnfx::OwnSync();
  r.device->wait_idle();
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
  if (ms.count() > 1000.0) SlowReport(ms.count(), rc0);
  return 0;
}

// ---- Structure-aware mutation ----------------------------------------------------------
// An input is parsed into its messages by the framing, one of them is changed (payload
// bytes, type, words a and b, inserted, removed, copied, moved), and the list is written
// back as the game writes it: a wrap message and filler wherever the next message would not
// leave room for a header before the ring's end. Sometimes the raw image is mutated instead,
// so broken framings are tried too.

namespace {

struct Msg {
  GpuMsg h{};
  std::vector<uint8_t> payload;
};

struct Parsed {
  uint32_t start = 0, flags = 0;
  std::vector<Msg> msgs;
};

Parsed Parse(const uint8_t* data, size_t size) {
  Parsed out;
  if (size < kHeader) return out;
  out.start = U32(data);
  out.flags = U32(data + 4);
  const uint8_t* img = data + kHeader;
  const uint64_t n = size - kHeader;
  uint64_t at = 0;  // offset in the image
  uint32_t off = StartPos(out.start) & kRingMask;
  while (at + 16 <= n && off + 16 <= kRingSize) {
    Msg m;
    std::memcpy(&m.h, img + at, 16);
    if (m.h.type == MsgWrap) {
      const uint64_t skip = kRingSize - off;
      if (at + skip > n) break;
      at += skip;
      off = 0;
      continue;  // wraps are written again where needed
    }
    if (m.h.type >= MsgTypeCount || at + 16 + m.h.size > n || off + 16 + uint64_t{m.h.size} > kRingSize) break;
    m.payload.assign(img + at + 16, img + at + 16 + m.h.size);
    at += 16 + m.h.size;
    off += 16 + m.h.size;
    out.msgs.push_back(std::move(m));
  }
  return out;
}

// Writes the messages as the game writes them; stops before a message that would pass max.
size_t Serialise(const Parsed& in, uint8_t* out, size_t max) {
  if (max < kHeader) return 0;
  std::memcpy(out, &in.start, 4);
  std::memcpy(out + 4, &in.flags, 4);
  size_t at = kHeader;
  uint32_t off = StartPos(in.start) & kRingMask;
  for (const Msg& m : in.msgs) {
    const uint64_t need = 16 + uint64_t{m.payload.size()};
    if (need > kRingSize - 16) break;
    if (off + need != kRingSize && off + need + 16 > kRingSize) {
      const uint64_t skip = kRingSize - off;
      // A start in the ring's last 15 bytes leaves no room for the wrap's own header.
      if (skip < 16 || at + skip > max) break;
      GpuMsg w{MsgWrap, 0, 0, 0};
      std::memcpy(out + at, &w, 16);
      std::memset(out + at + 16, 0, skip - 16);
      at += skip;
      off = 0;
    }
    if (at + need > max) break;
    GpuMsg h = m.h;
    h.size = static_cast<uint32_t>(m.payload.size());
    std::memcpy(out + at, &h, 16);
    if (!m.payload.empty()) std::memcpy(out + at + 16, m.payload.data(), m.payload.size());
    at += need;
    off = static_cast<uint32_t>((off + need) & kRingMask);
  }
  return at;
}

uint32_t Wild(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return ~0u;
    case 2: return 1u << (rng() % 32);
    case 3: return rng() % 16;
    case 4: return rng() % 4096;
    default: return static_cast<uint32_t>(rng());
  }
}

}  // namespace

// libFuzzer's own mutator (absent from the replay binary, which never mutates).
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::mt19937 rng(seed);
  if (size < kHeader || rng() % 16 == 0) return LLVMFuzzerMutate(data, size, max_size);
  Parsed in = Parse(data, size);
  const size_t cap = std::min<size_t>(max_size, kHeader + kMaxImage);
  const uint32_t count = static_cast<uint32_t>(in.msgs.size());
  switch (count ? rng() % 10 : 7) {
    case 0:
    case 1:
    case 2: {  // payload bytes, through libFuzzer's own mutations
      Msg& m = in.msgs[rng() % count];
      const size_t room = std::max<size_t>(m.payload.size() * 2 + 64, 256);
      m.payload.resize(std::max<size_t>(m.payload.size(), 1));
      const size_t old = m.payload.size();
      m.payload.resize(std::min<size_t>(room, cap));
      m.payload.resize(LLVMFuzzerMutate(m.payload.data(), old, m.payload.size()));
      break;
    }
    case 3: {  // type
      Msg& m = in.msgs[rng() % count];
      m.h.type = rng() % 64 == 0 ? Wild(rng) : 1 + static_cast<uint32_t>(rng() % (MsgTypeCount - 1));
      break;
    }
    case 4:
    case 5: {  // words a and b
      Msg& m = in.msgs[rng() % count];
      uint32_t& w = rng() % 2 ? m.h.a : m.h.b;
      w = rng() % 2 ? Wild(rng) : w + static_cast<uint32_t>(rng() % 9) - 4;
      break;
    }
    case 6: {  // remove, copy or move a message
      const uint32_t i = static_cast<uint32_t>(rng() % count);
      switch (rng() % 3) {
        case 0:
          in.msgs.erase(in.msgs.begin() + i);
          break;
        case 1:
          in.msgs.insert(in.msgs.begin() + rng() % (count + 1), Msg(in.msgs[i]));
          break;
        default: {
          Msg m = std::move(in.msgs[i]);
          in.msgs.erase(in.msgs.begin() + i);
          in.msgs.insert(in.msgs.begin() + rng() % count, std::move(m));
          break;
        }
      }
      break;
    }
    case 7: {  // a new short message of any type
      Msg m;
      m.h.type = 1 + static_cast<uint32_t>(rng() % (MsgTypeCount - 1));
      if (m.h.type == MsgQuit) m.h.type = MsgVsync;
      m.h.a = Wild(rng);
      m.h.b = Wild(rng);
      m.payload.resize(rng() % 3 == 0 ? 8 : rng() % 256);
      for (uint8_t& b : m.payload) b = static_cast<uint8_t>(rng());
      in.msgs.insert(in.msgs.begin() + (count ? rng() % (count + 1) : 0), std::move(m));
      break;
    }
    case 8:  // the start (where the ring's end falls) and the flags
      if (rng() % 2)
        in.start = rng() % 2 ? static_cast<uint32_t>(rng()) : in.start + static_cast<uint32_t>(rng() % 64) * 16;
      else
        in.flags ^= 1u << (rng() % 3);
      break;
    default: {  // the size field alone: a payload cut short or run long
      Msg& m = in.msgs[rng() % count];
      m.payload.resize(std::min<size_t>(rng() % 2 ? m.payload.size() / 2 : m.payload.size() + rng() % 64, cap));
      break;
    }
  }
  const size_t n = Serialise(in, data, cap);
  return n ? n : LLVMFuzzerMutate(data, size, max_size);
}

// ---- Seeds -----------------------------------------------------------------------------

namespace qvnfuzz {

namespace {

Msg Make(uint32_t type, uint32_t a, uint32_t b, std::vector<uint8_t> payload = {}) {
  Msg m;
  m.h = GpuMsg{type, static_cast<uint32_t>(payload.size()), a, b};
  m.payload = std::move(payload);
  return m;
}

template <typename T>
std::vector<uint8_t> Raw(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

void Add(std::vector<std::vector<uint8_t>>& out, uint32_t start, uint32_t flags, const std::vector<Msg>& msgs) {
  Parsed p;
  p.start = start;
  p.flags = flags;
  p.msgs = msgs;
  std::vector<uint8_t> buf(kHeader + kMaxImage + kWindow);
  buf.resize(Serialise(p, buf.data(), buf.size()));
  out.push_back(std::move(buf));
}

// The display set-up of a 512 x 448 frame at page 0 and the vblank that shows it.
void Display(std::vector<Msg>& m, uint32_t vsync) {
  m.push_back(Make(MsgPrivReg, qvnpeer::kPMODE, 0, Raw(uint64_t{1})));
  m.push_back(Make(MsgPrivReg, qvnpeer::kDISPFB1, 0, Raw(uint64_t{8} << 9)));
  m.push_back(Make(MsgPrivReg, qvnpeer::kDISPLAY1, 0, Raw((4ull << 23) | (2559ull << 32) | (447ull << 44))));
  m.push_back(Make(MsgPrivReg, qvnpeer::kBGCOLOR, 0, Raw(uint64_t{0x102030})));
  m.push_back(Make(MsgVsync, vsync, vsync & 1));
}

}  // namespace

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  const std::vector<Packet> packets = GifSeedPackets();
  // Every GIF seed on its path, with native draws and the vblank after, under each mode.
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    uint32_t vsync = 1;
    for (const Packet& pk : packets) {
      std::vector<Msg> m;
      for (const Part& part : pk.parts) {
        m.push_back(Make(MsgGif, part.path, 0, part.bytes));
        if (part.vsync_after) Display(m, vsync++);
      }
      Add(out, static_cast<uint32_t>(out.size()) * 0x1234567u, flags, m);
    }
  }
  // Native batches of every kind with the draws they come with, then a vblank.
  {
    std::vector<Msg> m;
    qvnpeer::GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, 0, 0x70, 0, 512, 448);
    m.push_back(Make(MsgGif, 2, 0, Bytes(g.Take())));
    std::vector<qvnpeer::NVert> v(4);
    for (int i = 0; i < 4; i++) {
      v[i].x = 100.0f + 200.0f * (i & 1);
      v[i].y = 100.0f + 200.0f * (i >> 1);
      v[i].z = 1000.0f + i;
      v[i].u = 16.0f * i;
    }
    const GpuNativeBatch hdr = qvnpeer::IdentityBatch(qvnpeer::kTriStrip);
    m.push_back(Make(MsgBatch, kBatchStrip, 4, qvnpeer::StripPayload(hdr, v, {0})));
    const float mat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float scale[4] = {256, -224, 1, 0}, offset[4] = {2048, 2048, 0, 0};
    m.push_back(Make(MsgBatch, kBatchCamera, 0, qvnpeer::CameraPayload(mat, scale, offset)));
    m.push_back(Make(MsgBatch, kBatchPalette, 0, qvnpeer::PalettePayload()));
    m.push_back(Make(MsgBatch, kBatchSkinned, 3, qvnpeer::SkinPayload(qvnpeer::kSkinLoop[0], 3, qvnpeer::kTriStrip)));
    m.push_back(Make(MsgBatch, kBatchLit, 3, qvnpeer::SkinPayload(qvnpeer::kLitLoop[1], 3, qvnpeer::kTri)));
    m.push_back(Make(MsgBatch, kBatchEnvRedraw, 0));
    m.push_back(Make(MsgBatch, kBatchObject, 9));
    Display(m, 1);
    for (uint32_t flags : {1u, 0x101u, 3u}) Add(out, 0x40 + flags, flags, m);
  }
  // Readbacks: a download then the FIFO read, the whole memory; a setup request; a quit.
  {
    std::vector<Msg> m;
    qvnpeer::GifPacket g;
    std::vector<uint8_t> px(64 * 64 * 4, 0x5A);
    g.Upload(0x100, 1, 0, 0, 0, 64, 64, px.data(), px.size());
    g.Download(0x100, 1, 0, 0, 0, 16, 16);
    m.push_back(Make(MsgGif, 2, 0, Bytes(g.Take())));
    m.push_back(Make(MsgFifoRead, 11, 64));
    m.push_back(Make(MsgVramRead, 12, 0));
    GpuSetupRequest req{};
    req.reason = 2;
    std::snprintf(req.disc_image, sizeof req.disc_image, "/nowhere/disc.iso");
    std::snprintf(req.game_folder, sizeof req.game_folder, "/nowhere");
    m.push_back(Make(MsgSetup, 13, 0, Raw(req)));
    m.push_back(Make(MsgPrivReg, 0x1000, 0, Raw(uint64_t{1})));  // CSR
    m.push_back(Make(MsgPrivReg, qvnpeer::kSMODE2, 0, Raw(uint64_t{3})));
    m.push_back(Make(MsgPrivReg, 0x00D0, 0, Raw(uint64_t{1})));  // EXTWRITE
    Display(m, 2);
    m.push_back(Make(MsgQuit, 0, 0));
    Add(out, 0xFFFFFF00u, 2, m);  // positions pass 2^32
  }
  // Art: a texture set of two uploads and an image, then a vblank with the rebuilt UI.
  {
    std::vector<Msg> m;
    GpuArtUpload up[2] = {{0, 1, 16, 8, 16 * 8}, {0x40, 2, 32, 4, 32 * 4}};
    std::vector<uint8_t> set(sizeof up);
    std::memcpy(set.data(), up, sizeof up);
    for (uint32_t i = 0; i < 16 * 8 + 32 * 4; i++) {
      const uint32_t px = i * 0x01030507u | 0x80000000u;
      set.insert(set.end(), reinterpret_cast<const uint8_t*>(&px), reinterpret_cast<const uint8_t*>(&px) + 4);
    }
    m.push_back(Make(MsgArtTexset, 3, 2, set));
    std::vector<uint8_t> img(24 * 10 * 4);
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 5);
    m.push_back(Make(MsgArtImage, 1, 24 | 10u << 16, img));
    qvnpeer::GifPacket mark;
    mark.Regs({{qvnpeer::TEXFLUSH, 0x51564E4Dull << 32 | 3}});
    m.push_back(Make(MsgGif, 2, 0, Bytes(mark.Take())));
    Display(m, 3);
    Add(out, 0x77, 2, m);
  }
  // A long stream that wraps: GIF packets until the ring's end passes, a vblank after it.
  {
    std::vector<Msg> m;
    for (int i = 0; i < 24; i++) {
      const Packet& pk = packets[i % packets.size()];
      for (const Part& part : pk.parts) m.push_back(Make(MsgGif, part.path, 0, part.bytes));
    }
    Display(m, 4);
    Add(out, 0xFFFF0000u | 0xF000u, 3, m);
  }
}

}  // namespace qvnfuzz
