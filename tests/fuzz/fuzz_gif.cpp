// GIF packets into everything that reads the GS stream, fed together as the message loop
// feeds them: the effects layer's parser (with the GS mirror's hooks, an ownership GS
// attached, native draws announced) forwarding to the software GS, or, with the native
// renderer off, the mirror's own tracker and then the GS; the sprite catalogue after every
// packet. The effects layer may cut a packet where it must read memory, but the GS it
// feeds must end with the same 4 MiB as a second GS fed every packet directly: any
// difference aborts.
//
// Input: chunks of  op:u8  len:u16 (little-endian)  bytes[len]  (len cut at the input's end).
//   op & 3         GIF path
//   op >> 2 & 3    0, 3: a packet through the effects parser; 1: a packet through the
//                  mirror's tracker and the GS; 2: a control step, picked by op >> 4:
//                  0 the effects layer's vblank, 1 native draws announced (bytes: fbp, zbp,
//                  count), 2 the mirror stops and starts following, 3 the effects layer
//                  resumes after a pause, anything else a flush of both GS.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "fuzz/fuzz.h"
#include "fuzz/gif_seeds.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "platform/gs/gs_interface.h"
#include "ui/glyph.h"

namespace {

struct Gs {
  std::unique_ptr<qvngs::GSInterface> fed;     // through the effects layer or tracker
  std::unique_ptr<qvngs::GSInterface> direct;  // every packet as sent
  std::unique_ptr<qvngs::GSInterface> own;     // the ownership GS
};
Gs g_gs;
uint32_t g_mirror_gen = 0;  // the mirror's upload generation at the last reset

// Under the sanitizers a pixel costs many times what it costs in a release build, and the
// fuzzer soon finds hundreds of primitives that each cover the frame: a primitive draws at
// most this box of its pixels (in every GS alike), so an input stays within milliseconds.
constexpr uint32_t kWindowW = 128, kWindowH = 8;

std::unique_ptr<qvngs::GSInterface> NewGs() {
  auto gs = std::make_unique<qvngs::GSInterface>();
  gs->set_worker_threads(1);
  if (!gs->init(nullptr, {})) {
    std::fprintf(stderr, "fuzz_gif: GS init failed\n");
    std::abort();
  }
  gs->set_draw_window(kWindowW, kWindowH);
  return gs;
}

// The first page from `first` on, every `step`th, of a 4 MiB memory that is not all zero,
// or 512.
uint32_t FirstUsedPage(const uint8_t* mem, uint32_t first, uint32_t step) {
  static const uint8_t kZero[ps2host::gs::kPageSize] = {};
  for (uint32_t p = first; p < 512; p += step) {
    if (std::memcmp(mem + size_t{p} * ps2host::gs::kPageSize, kZero, sizeof kZero) != 0) return p;
  }
  return 512;
}

// Pages the check after each reset looks at: all of them when replaying inputs, a sixteenth
// in turn under libFuzzer (a page the reset missed stays written, so it is found within 16
// inputs; replaying them finds the one that wrote it).
uint32_t g_check_step = 16;
uint32_t g_check_turn = 0;

// Every reader back to the state of a fresh process. The resets clear only what was written
// (the pages each GS and the mirror count as written); that they missed nothing is checked.
void Reset() {
  qvnfx::ResetForTest();
  qvnfx::OwnAttachForTest(g_gs.own.get());
  g_gs.fed->reset();
  g_gs.direct->reset();
  g_gs.own->reset();
  // The mirror: no transfer open, registers and memory zero, every path at a tag.
  const uint8_t end_transfer[32] = {1, 0x80, 0, 0, 0, 0, 0, 0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0,  // NLOOP 1, EOP, A+D
                                    3, 0, 0, 0, 0, 0, 0, 0, 0x53, 0, 0, 0, 0, 0, 0, 0};        // TRXDIR 3
  qvnnative::Follow(true);
  qvnnative::TrackRestart();
  qvnnative::Track(0, end_transfer, sizeof end_transfer);
  std::memset(qvnnative::Regs(), 0, 256 * 8);
  qvnnative::XferFlush();
  uint8_t* mirror = qvnnative::MirrorMemory().data();
  for (uint32_t p = 0; p < 512; ++p) {
    if (qvnnative::PageGen(p) != g_mirror_gen) std::memset(mirror + size_t{p} * ps2host::gs::kPageSize, 0, ps2host::gs::kPageSize);
  }
  qvnnative::MirrorRenewAll();
  g_mirror_gen = qvnnative::MirrorGen();
  qvnnative::TrackRestart();
  qvnglyph::Init();
  qvnglyph::SetGs(g_gs.fed.get());
  const struct {
    const char* name;
    const uint8_t* mem;
  } mems[] = {{"fed GS", static_cast<const uint8_t*>(g_gs.fed->map_vram_read(0, 0x400000))},
              {"direct GS", static_cast<const uint8_t*>(g_gs.direct->map_vram_read(0, 0x400000))},
              {"ownership GS", static_cast<const uint8_t*>(g_gs.own->map_vram_read(0, 0x400000))},
              {"mirror", mirror}};
  const uint32_t first = g_check_turn++ % g_check_step;
  for (const auto& m : mems) {
    const uint32_t p = FirstUsedPage(m.mem, first, g_check_step);
    if (p < 512) {
      std::fprintf(stderr, "fuzz_gif: after a reset, page %u of the %s still holds data: a write the "
                   "reset was not told of%s\n", p, m.name,
                   g_check_step > 1 ? " (in this input or one of the 15 before: replay them)" : "");
      std::abort();
    }
  }
}

uint32_t Word(const uint8_t* p, uint32_t n, uint32_t i) {
  uint32_t v = 0;
  if (4 * i + 4 <= n) std::memcpy(&v, p + 4 * i, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = "/tmp/qvn_fuzz_gif_" + std::to_string(getpid());
  qvncfg::ResetForTest(dir + "/settings.ini");
  qvncfg::Set("debug.glyph_log", "1");
  qvncfg::Set("debug.glyph_dir", dir + "/glyphs");
  g_gs.fed = NewGs();
  g_gs.direct = NewGs();
  g_gs.own = NewGs();
  if (qvnfuzz::Replaying()) g_check_step = 1;
  Reset();
  static std::string s_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
  });
  return 0;
}

// Each input starts from the state Reset() leaves and ends by calling it, so what one input
// allocates it also frees (libFuzzer runs an input again to look for a leak otherwise).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvngs::GSInterface& fed = *g_gs.fed;
  qvngs::GSInterface& direct = *g_gs.direct;
  size_t at = 0;
  uint32_t vsync = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    uint32_t len = data[at + 1] | uint32_t{data[at + 2]} << 8;
    at += 3;
    if (len > size - at) len = static_cast<uint32_t>(size - at);
    // A copy of its own size, so a read past the packet is a read past an allocation.
    std::vector<uint8_t> bytes(data + at, data + at + len);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    at += len;
    const uint32_t path = op & 3;
    switch (op >> 2 & 3) {
      case 0:
      case 3:
        qvnnative::Follow(true);
        qvnfx::Gif(path, p, len, fed, qvnnative::TrackQword, qvnnative::TrackPath(path), qvnnative::TrackImage);
        qvnnative::XferFlush();
        direct.gif_transfer(path, p, len);
        qvnglyph::Feed(path, p, len);
        break;
      case 1:
        qvnnative::Follow(true);
        qvnnative::Track(path, p, len);
        fed.gif_transfer(path, p, len);
        direct.gif_transfer(path, p, len);
        qvnglyph::Feed(path, p, len);
        break;
      default:
        switch (op >> 4) {
          case 0:
            qvnfx::Vsync(++vsync, fed);
            break;
          case 1:
            qvnfx::NativeFbp(Word(p, len, 0), Word(p, len, 1));
            qvnfx::NativeNext(Word(p, len, 2) & 0xFF);
            break;
          case 2:
            qvnnative::Follow(false);
            qvnnative::Follow(true);
            break;
          case 3:
            qvnfx::Resume();
            break;
          default:
            fed.flush();
            direct.flush();
            break;
        }
        break;
    }
  }
  fed.flush();
  direct.flush();
  const void* a = fed.map_vram_read(0, 0x400000);
  const void* b = direct.map_vram_read(0, 0x400000);
  if (std::memcmp(a, b, 0x400000) != 0) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    size_t i = 0;
    while (x[i] == y[i]) i++;
    std::fprintf(stderr, "fuzz_gif: GS memory fed through the stream readers differs from the direct GS "
                 "at byte 0x%zx (0x%02x, direct 0x%02x)\n", i, x[i], y[i]);
    std::abort();
  }
  Reset();
  return 0;
}

namespace qvnfuzz {

__attribute__((weak)) bool Replaying() { return false; }

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  const std::vector<Packet> packets = GifSeedPackets();
  for (const Packet& pk : packets) {
    std::vector<uint8_t> in;
    // Each packet through the effects parser, then through the tracker, in one input.
    for (uint8_t kind : {0, 1}) {
      for (const Part& part : pk.parts) {
        if (part.native && kind == 0) {
          const uint32_t w[3] = {part.fbp, part.zbp, part.native};
          AppendChunk(in, 0x18, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(w),
                                                     reinterpret_cast<const uint8_t*>(w) + sizeof w));
        }
        AppendChunk(in, static_cast<uint8_t>((part.path & 3) | kind << 2), part.bytes);
        if (part.vsync_after) AppendChunk(in, 0x08, {});
      }
    }
    out.push_back(std::move(in));
  }
  // All of them in one stream with a pause of the mirror, a resume and a flush between.
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& in : out) all.insert(all.end(), in.begin(), in.end());
  AppendChunk(all, 0x28, {});
  AppendChunk(all, 0x38, {});
  AppendChunk(all, 0x48, {});
  out.push_back(std::move(all));
}

}  // namespace qvnfuzz
