// Entry point of qvn-gpu. The game process starts it with a shared-memory descriptor,
// and this function is the whole life of the process: map and check the channel, bring
// every component up, report ready, then consume the message ring.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "input/input.h"
#include "menu/menu.h"
#include "native/native.h"
#include "platform/sdl/sdl.h"
#include "shell/audio/audio.h"
#include "shell/log.h"
#include "shell/loop.h"
#include "shell/pipeline_cache.h"
#include "shell/platform.h"
#include "shell/renderer.h"
#include "shell/stream.h"
#include "ui/art.h"
#include "ui/dialog.h"
#include "ui/glyph.h"
#include "ui/menu.h"
#include "ui/pointer.h"

namespace {

void SetStatus(uint32_t s) {
  qvnshm::Store(Header().gpu_status, s);
  Futex(&Header().gpu_status, 1, qvnshm::kWakeAll, 0);
}

// What a start without the game's shared memory is told after the line saying why.
void NotStartedByTheGame() {
  Log("qvn-gpu is started by the game, or by qvn-demo, with the descriptor of the shared memory "
      "(usage: qvn-gpu [FD] [--stream=PATH]; a word that is not a number is descriptor 0); see README.md");
}

int Fail() {
  SetStatus(kStatusFailed);
  return 1;
}

uint32_t SsaaRate() {
  std::string t = qvncfg::Get("renderer.ssaa");
  if (t.empty()) return 1;
  long v = std::strtol(t.c_str(), nullptr, 10);
  return (v == 2 || v == 4 || v == 8 || v == 16) ? static_cast<uint32_t>(v) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_parent = getppid();
  qvnloop::CatchTerm();
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  qvnloop::Args args = qvnloop::ParseArgs(argc, argv);
  // A region shorter than the layout maps all the same, and then faults at the first
  // touch of its missing end.
  struct stat st {};
  if (fstat(args.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(kShmSize)) {
    Log("shared memory of fd %d holds %lld bytes, fewer than the %u of the channel", args.fd,
        static_cast<long long>(st.st_size), kShmSize);
    NotStartedByTheGame();
    return 1;
  }
  void* m = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, args.fd, 0);
  if (m == MAP_FAILED) {
    Log("mmap of fd %d failed (run by the game with QVN_GS=gpu|both)", args.fd);
    NotStartedByTheGame();
    return 1;
  }
  shm = static_cast<uint8_t*>(m);
  if (qvnshm::Load(Header().magic) != kGpuMagic || qvnshm::Load(Header().version) != kGpuVersion) {
    Log("bad shm header");
    return 1;
  }
  ring = shm + kRingOffset;
  reply = shm + kReplyOffset;
  qvnaudio::Init(shm);

  if (!args.stream.empty()) {
    // The stream runs even when its path cannot be opened now (it is tried again with
    // every frame), but a path that cannot take frames is said to be one.
    const qvnstream::Opened o = qvnstream::Start(args.stream);
    if (o.ok)
      Log("stream 512x448 rgb24 -> %s%s", args.stream.c_str(),
          o.waiting ? " (a FIFO without a reader yet: frames are dropped until one opens it)" : "");
    else
      Log("stream FAILED: cannot open %s for writing (%s); no frames are written until it can be",
          args.stream.c_str(), o.error);
  }

  qvncfg::Load();
  static Renderer r;
  qvnplatform::ReadPictureSettings(r);

  if (!Vulkan::Context::init_loader(nullptr, false)) {
    Log("no Vulkan loader");
    return Fail();
  }
  if (!qvncfg::GetBool("debug.headless") && !qvnplatform::BringUpWindow(r))
    Log("no window; running headless");

  bool sdl_input = r.windowed;
  if (!sdl_input && !qvncfg::Get("debug.input_test").empty()) sdl_input = qvnsdl::Init(qvnsdl::kInitEvents);
  qvninput::Init(reinterpret_cast<GpuPad*>(shm + kPadOffset), sdl_input);

  if (!r.device) {
    r.ctx = std::make_unique<Vulkan::Context>(1u);
    if (!r.ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) {
      Log("no Vulkan device");
      return Fail();
    }
    r.own_device = std::make_unique<Vulkan::Device>();
    r.own_device->set_context(*r.ctx);
    r.own_device->init_frame_contexts(4);
    r.device = r.own_device.get();
  }

  PipelineCacheLoad(*r.device);

  qvngs::GSOptions opt;
  opt.super_sampling = SsaaRate();
  opt.vram_size = 0x400000;
  opt.dynamic_super_sampling = true;
  opt.ordered_super_sampling = true;
  opt.super_sampled_textures = opt.super_sampling >= 2 && qvncfg::GetBool("renderer.ssaa_textures");
  r.hires = opt.super_sampling >= 4 && qvncfg::GetBool("renderer.hires_scanout");
  if (!r.gs.init(r.device, opt)) {
    Log("GSInterface::init failed");
    return Fail();
  }

  qvnnative::Init(r.device);  // its result only says whether it is on
  g_r = &r;
  qvnmenu::Init(r.device, r.platform ? r.platform->window : nullptr, shm + kSettingsOffset,
                qvnplatform::MenuHost());
  r.InitCrt();
  qvnglyph::Init();
  qvnglyph::SetGs(&r.gs);
  qvnui::ArtInit(&r.gs);
  qvnui::ArtSetNativeQuery(&qvnnative::On);
  qvnui::Init(shm);
  qvnui::MenuInit(shm);
  qvnui::PointerInit(shm);

  uint32_t api = r.device->get_api_version();
  const uint32_t lanes = r.gs.worker_threads();
  Log("software GS on the CPU (%u drawing lane%s), presenting with \"%s\" (Vulkan %u.%u), %s, SSAA %dx%s%s", lanes,
      lanes == 1 ? "" : "s", r.device->get_device_name(), (api >> 22) & 0x7F, (api >> 12) & 0x3FF,
      r.windowed ? "windowed" : "headless",
      static_cast<int>(opt.super_sampling), opt.super_sampled_textures ? " +textures" : "",
      r.hires ? " +hires scanout" : "");

  SetStatus(kStatusReady);
  return qvnloop::Run(r);
}
