/*
 * Host-side reader of the game's message ring: Run alternates Drain, which checks each message
 * header and hands it to Handle, with futex sleeps on the ring's write position, and runs the
 * renderer's idle work while the ring stays empty. Handle dispatches by type to the GS, the native
 * renderer, the UI art, the setup screen or a reply written into `reply` and published through the
 * header's reply sequence. A broken channel makes Run return 1. A quit message, a lost parent or
 * SIGTERM ends the process through End or EndGone, which save the configuration first.
 */
#include "shell/loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "menu/menu.h"
#include "menu/setup.h"
#include "native/native.h"
#include "input/input.h"
#include "shell/platform.h"
#include "shell/log.h"
#include "prof/prof.h"
#include "shell/renderer.h"
#include "channel/seqword.h"
#include "ui/art.h"
#include "ui/glyph.h"

uint8_t* shm = nullptr;
uint8_t* ring = nullptr;
uint8_t* reply = nullptr;
pid_t g_parent = 0;

// Op 0 sleeps while *word still equals value, bounded by timeout_ns; any other op wakes up to
// value waiters.
void Futex(uint32_t* word, int op, uint32_t value, int64_t timeout_ns) {
  if (op == 0) {
    qvnshm::FutexWait(*word, value, timeout_ns);
  } else {
    qvnshm::FutexWake(*word, static_cast<int>(value));
  }
}

void Renderer::Reply(uint32_t seq) {
  // Release: the reply data written before is visible to whoever sees the new sequence.
  qvnshm::Store(Header().reply_seq, seq, std::memory_order_release);
  Futex(&Header().reply_seq, 1, qvnshm::kWakeAll, 0);
}

namespace {

// Set by SIGTERM: the process is to end (Gone, EndGone).
volatile sig_atomic_t g_term = 0;
// What a SIGTERM's end may take before the alarm ends the process regardless.
constexpr unsigned kTermGraceSeconds = 3;

// Only sets a flag and arms the alarm: the loop sees the flag through Gone, and if ending takes
// longer than the grace the alarm's default action ends the process.
void OnTerm(int) {
  g_term = 1;
  alarm(kTermGraceSeconds);
}

// GS flush threshold in KiB (read at the first GIF packet) and GIF bytes since the last
// periodic flush.
bool g_kb_read = false;
uint64_t g_kb = 512;
uint64_t g_since = 0;
// The setup request, copied out of the ring.
GpuSetupRequest g_req;

// Whether the GS mirror follows the stream on its own (rebuilt UI, native renderer off):
// re-read only when the settings changed. When it starts following again, its parse state
// from before the pause is dropped so a half-read tag cannot desynchronise it (Follow).
uint32_t g_ui_version = ~0u;
bool g_ui_rebuilt = false;

// Re-reads display.ui only when the config version changes, so each GIF packet normally costs one
// version compare.
bool MirrorFollows() {
  uint32_t v = qvncfg::Version();
  if (v != g_ui_version) {
    g_ui_version = v;
    const char* ui = qvncfg::CStr("display.ui");
    g_ui_rebuilt = ui && std::strcmp(ui, "rebuilt") == 0;
  }
  return g_ui_rebuilt;
}

// With the native renderer off, the mirror is fed only while MirrorFollows says so. The flush
// threshold is read once: empty text gives 512 KiB, while non-numeric text parses as 0, which
// turns periodic flushes off.
void Gif(Renderer& r, uint32_t path, const uint8_t* data, uint32_t size) {
  if (qvnnative::On()) {
    qvnnative::Gif(path, data, size, r.gs);  // the native renderer feeds the mirror itself
  } else {
    const bool follow = MirrorFollows();
    qvnnative::Follow(follow);
    if (follow) qvnnative::Track(path, data, size);
    r.gs.gif_transfer(path, data, size);
  }
  qvnglyph::Feed(path, data, size);
  r.gif_bytes += size;
  if (!g_kb_read) {
    g_kb_read = true;
    std::string t = qvncfg::Get("debug.gs_flush_kb");
    g_kb = t.empty() ? 512 : std::strtoull(t.c_str(), nullptr, 10);
  }
  if (qvnloop::FlushDue(&g_since, g_kb, size)) r.gs.flush();
}

// The register's offset within its block selects a 16-byte slot (offset 0x10 is slot 1). Offset 0
// is PMODE, which goes through PmodeRewrite and logs only its first change.
void PrivReg(Renderer& r, uint32_t addr, uint64_t v) {
  uint32_t o = addr & 0x1FF0;
  qvngs::PrivRegisterState& st = r.gs.get_priv_register_state();
  if (o != 0) {
    st[o / 16] = v;
    return;
  }
  uint64_t w = qvnloop::PmodeRewrite(v, r.pmode_raw);
  if (w != v && !r.pmode_logged) {
    Log("PMODE 0x%llx -> 0x%llx (circuit 1 opaque, as the software GS shows it)",
        static_cast<unsigned long long>(v), static_cast<unsigned long long>(w));
    r.pmode_logged = true;
  }
  st[0] = w;
}

// The ring's text fields need not be terminated; strnlen stops at cap.
std::string Text(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

// A short payload leaves the rest of the request zeroed, and the zeroed reply leaves the path
// empty unless one is chosen. Without a window or overlay it replies kSetupNoWindow at once;
// otherwise it shows the setup screen inside this message until SetupResult is non-zero.
void Setup(Renderer& r, uint32_t seq, const uint8_t* payload, uint32_t size) {
  std::memset(&g_req, 0, sizeof g_req);
  std::memcpy(&g_req, payload, std::min<uint32_t>(size, sizeof g_req));
  std::memset(reply, 0, sizeof(GpuSetupReply));
  std::string disc = Text(g_req.disc_image, sizeof g_req.disc_image);
  std::string folder = Text(g_req.game_folder, sizeof g_req.game_folder);
  GpuSetupReply* out = reinterpret_cast<GpuSetupReply*>(reply);
  if (const char* why = qvnloop::SetupUnshown(r.windowed && r.platform, qvnmenu::Ready())) {
    Log("setup: %s; set [game] iso in %s", why, qvncfg::Path().c_str());
    out->status = kSetupNoWindow;
    r.Reply(seq);
    return;
  }
  Log("setup: no usable disc image (reason %u, '%s'): the setup screen", g_req.reason, disc.c_str());
  qvnmenu::SetupBegin(static_cast<int>(g_req.reason), disc, folder);
  std::string path;
  int result = 0;
  // About 60 frames a second: each frame sleeps until 16.667 ms after its start. A closed window
  // or Gone ends the process from inside the loop, since End and EndGone do not return.
  for (uint32_t n = 1; result == 0; n++) {
    auto t0 = std::chrono::steady_clock::now();
    qvninput::BeginFrame(n);
    r.platform->poll_input();
    if (!r.platform->alive_flag) {
      Log("setup: window closed");
      qvnmenu::SetupClose();  // ends a file chooser still showing
      qvnloop::End();
    }
    if (qvnloop::Gone(true)) {
      qvnmenu::SetupClose();
      qvnloop::EndGone();
    }
    qvnmenu::Stats st;
    st.win_w = r.platform->width;
    st.win_h = r.platform->height;
    st.present = qvnplatform::PresentModeName(r.wsi->get_present_mode());
    st.real_window = true;
    st.presents = 0;
    qvnmenu::Frame(n, st);
    result = qvnmenu::SetupResult(&path);
    r.Present(qvngs::ScanoutResult{}, true);
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(16667000));
  }
  if (result > 0) {
    out->status = kSetupChosen;
    // The path is cut to the field's size minus one so it always ends in a zero.
    size_t len = std::min<size_t>(path.size(), sizeof out->path - 1);
    std::memcpy(out->path, path.data(), len);
    out->path[len] = 0;
    if (qvnmenu::SetupSaved())
      Log("setup: %s (saved as [game] iso in %s)", path.c_str(), qvncfg::Path().c_str());
    else
      Log("setup: %s (not saved as [game] iso in %s)", path.c_str(), qvncfg::Path().c_str());
  } else {
    Log("setup: quit");
  }
  r.Reply(seq);
}

}  // namespace

namespace qvnloop {

// Anything but --stream= is parsed as the descriptor, so the last such argument wins and text that
// is not a number gives 0.
Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    const char* s = argv[i];
    if (std::strncmp(s, "--stream=", 9) == 0) {
      a.stream = s + 9;
    } else {
      a.fd = static_cast<int>(std::strtol(s, nullptr, 10));
    }
  }
  return a;
}

const char* SetupUnshown(bool window, bool overlay_ready) {
  if (!window) return "no window (headless)";
  if (!overlay_ready) return "no overlay renderer to show the setup screen with";
  return nullptr;
}

// Values whose low two bits are 2, or any value when raw, pass unchanged; others get mask 0xFFE3
// cleared and 0xFF21 set, so 1 becomes 0xFF21.
uint64_t PmodeRewrite(uint64_t v, bool raw) {
  if (raw || (v & 3) == 2) return v;
  return (v & ~uint64_t(0xFFE3)) | uint64_t(0xFF21);
}

// Example: kb 512 flushes once the sum reaches 524288 bytes; the counter then restarts at 0,
// dropping the excess. kb 0 never flushes.
bool FlushDue(uint64_t* since, uint64_t kb, uint32_t size) {
  *since += size;
  if (kb == 0 || *since < kb * 1024) return false;
  *since = 0;
  return true;
}

// Unsigned distance survives the 32-bit wrap: p 0xFFFFFFF0 and w 0x10 are 0x20 apart. A distance
// over the ring is re-read once before it is called broken.
uint32_t WritePosition(uint32_t p, uint32_t (*load)(void* ctx), void* ctx, bool* broken) {
  uint32_t w = load(ctx);
  if (w - p > kRingSize) w = load(ctx);
  *broken = w - p > kRingSize;
  return w;
}

// A wrap message spans to the ring's end so the next header starts at offset 0; any other spans
// its 16-byte header plus payload. 0 means the header or body runs past the ring's end or past the
// published bytes.
uint64_t MessageSpan(uint32_t p, uint32_t w, const GpuMsg& m) {
  uint64_t off = p & kRingMask;
  uint64_t avail = static_cast<uint32_t>(w - p);
  uint64_t span = m.type == MsgWrap ? kRingSize - off : 16 + uint64_t(m.size);
  if (off + 16 > kRingSize || off + span > kRingSize || span > avail) return 0;
  return span;
}

// Wrap and vsync messages are not counted in messages. With profiling on, a message taking over 8
// ms is logged.
bool Handle(Renderer& r, const GpuMsg& m, const uint8_t* payload) {
  const bool prof = qvnprof::g_on;
  const uint64_t t0 = prof ? qvnprof::Now() : 0;
  if (m.type != MsgWrap && m.type != MsgVsync) r.messages++;
  switch (m.type) {
    case MsgWrap:
      break;
    case MsgGif:
      Gif(r, m.a, payload, m.size);
      break;
    case MsgPrivReg:
      if (m.size >= 8) {
        uint64_t v;
        std::memcpy(&v, payload, 8);
        PrivReg(r, m.a, v);
      }
      break;
    case MsgVsync:
      r.Vsync(m.a, m.b);
      break;
    case MsgVramRead: {
      // The flush lets drawing still pending in the GS reach VRAM before the 4 MiB copy.
      r.gs.flush();
      const void* src = r.gs.map_vram_read(0, 0x400000);
      if (src) std::memcpy(reply, src, 0x400000);
      r.Reply(m.a);
      break;
    }
    case MsgFifoRead:
      r.gs.read_transfer_fifo(reply, std::min<uint32_t>(m.b, kFifoReadMaxQwords));
      r.Reply(m.a);
      break;
    case MsgQuit:
      Log("quit after %llu vsyncs; native composites %llu made, %llu skipped", static_cast<unsigned long long>(r.vsyncs),
          static_cast<unsigned long long>(qvnnative::CompositesMade()),
          static_cast<unsigned long long>(qvnnative::CompositesSkipped()));
      // False tells Drain to stop without consuming this message.
      return false;
    case MsgBatch:
      qvnnative::Batch(m.a, m.b, payload, m.size);
      r.batches++;
      break;
    case MsgArtTexset:
      qvnui::ArtTexset(m.a, m.b, payload, m.size);
      break;
    case MsgArtImage:
      qvnui::ArtImageSet(m.a, m.b & 0xFFFF, m.b >> 16, payload, m.size);
      break;
    case MsgSetup:
      Setup(r, m.a, payload, m.size);
      break;
  }
  if (prof) {
    double ms = static_cast<double>(qvnprof::Now() - t0) / 1e6;
    if (ms > 8.0)
      Log("[prof] slow message type %u (a %u b %u, %u bytes) at vsync %llu: %.1f ms", m.type,
          m.a, m.b, m.size, static_cast<unsigned long long>(r.vsyncs), ms);
  }
  return true;
}

// Publishes read_pos after every message, so the game can reuse the space at once, and wakes it
// only when it flagged that it waits. On quit, *pos stays at the quit message.
Drained Drain(Renderer& r, uint32_t* pos) {
  GpuHeader& h = Header();
  uint32_t p = *pos;
  auto load = [](void* word) { return qvnshm::Load(*static_cast<uint32_t*>(word)); };
  for (;;) {
    bool broken = false;
    const uint32_t w = WritePosition(p, load, &h.write_pos, &broken);
    if (broken) {
      Log("broken channel: the write position %u is %u bytes past the read position %u, more than the ring holds",
          w, w - p, p);
      return Drained::kBroken;
    }
    if (w == p) return Drained::kEmpty;

    uint32_t off = p & kRingMask;
    uint32_t avail = w - p;
    if (off + 16 > kRingSize || avail < 16) {
      Log("broken message header at %u (write position %u)", p, w);
      return Drained::kBroken;
    }
    GpuMsg m;
    std::memcpy(&m, ring + off, sizeof m);
    // The type is checked before the span, so MessageSpan only sees known types.
    if (m.type >= MsgTypeCount) {
      r.messages++;
      Log("bad message type %u at %u", m.type, p);
      return Drained::kBroken;
    }
    uint64_t advance = MessageSpan(p, w, m);
    if (advance == 0) {
      Log("broken message type %u at %u: %u payload bytes run past the ring or the write "
          "position %u", m.type, p, m.size, w);
      return Drained::kBroken;
    }
    if (!Handle(r, m, ring + off + 16)) {
      *pos = p;
      return Drained::kQuit;
    }
    p += static_cast<uint32_t>(advance);
    *pos = p;
    qvnshm::Exchange(h.read_pos, p);
    if (qvnshm::Load(h.writer_waiting, std::memory_order_seq_cst) != 0) Futex(&h.read_pos, 1, 1, 0);
  }
}

int Run(Renderer& r) {
  GpuHeader& h = Header();
  uint32_t p = qvnshm::Load(h.read_pos);
  for (;;) {
    switch (Drain(r, &p)) {
      case Drained::kBroken:
        return 1;
      case Drained::kQuit:
        // End never returns, so there is no fall-through into kEmpty.
        End(&r);
      case Drained::kEmpty:
        break;
    }
    // Sleep on the write position with the waiting flag up, unless the game published
    // before it saw the flag. While it stays empty, the renderer's idle work (the window,
    // and pictures that waited for the device) runs at every wake.
    qvnshm::Exchange(h.reader_waiting, 1);
    // The game may have published between the drain and the flag: sleeping now could miss that
    // wake, so the loop drains again instead.
    if (qvnshm::Load(h.write_pos, std::memory_order_seq_cst) != p) {
      qvnshm::Exchange(h.reader_waiting, 0);
      continue;
    }
    // Returns at once if write_pos already differs from p; IdleWaitNs bounds the sleep so the idle
    // work runs even without messages.
    Futex(&h.write_pos, 0, p, r.IdleWaitNs());
    qvnshm::Exchange(h.reader_waiting, 0);
    if (Gone(true)) EndGone();
    // Idle work runs only when the wake brought no message.
    if (qvnshm::Load(h.write_pos, std::memory_order_seq_cst) == p) r.Idle();
  }
}

// Saves the configuration, lets the device finish its work, then _Exit skips static destructors.
void End(Renderer* idle) {
  qvncfg::SaveTick(true);
  if (idle && idle->device) idle->device->wait_idle();
  std::_Exit(0);
}

void CatchTerm() {
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
}

// A parent that died leaves the process re-parented, so getppid no longer matches.
bool Gone(bool parent) { return g_term || (parent && getppid() != g_parent); }

// A lost parent exits with status 0 through End; otherwise the default SIGTERM action is restored
// and re-raised so the process ends by the signal, with _Exit behind it.
void EndGone() {
  if (getppid() != g_parent) {
    Log("game went away");
    End();
  }
  Log("SIGTERM: ending");
  qvncfg::SaveTick(true);
  // Ended by the signal, as without this handler.
  signal(SIGTERM, SIG_DFL);
  raise(SIGTERM);
  std::_Exit(0);
}

}  // namespace qvnloop
