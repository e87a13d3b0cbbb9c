// Stand-in for the per-vblank pipeline until the real one lands here: the essentials a
// headless run needs (flush, raw stream, vblank count, frame context, cache save).
// Weak, so that real definitions elsewhere take precedence.
#include "shell/loop.h"
#include "shell/pipeline_cache.h"
#include "shell/renderer.h"
#include "shell/seqword.h"
#include "shell/stream.h"

__attribute__((weak)) void Renderer::Vsync(uint32_t, uint32_t) {
  gs.flush();
  qvnstream::Frame(gs);
  if (!windowed && device) device->next_frame_context();
  vsyncs++;
  qvnshm::Store(Header().gpu_vsync, static_cast<uint32_t>(vsyncs));
  batches = 0;
  PipelineCacheSave(device);
}

__attribute__((weak)) void Renderer::InitCrt() {}
