#include "shell/renderer.h"

#include "cfg/cfg.h"

#if __has_include("shell/platform.h")
#include "shell/platform.h"
#define QVN_HAVE_PLATFORM 1
#endif

Renderer* g_r = nullptr;

void SdlPlatformDelete::operator()(SdlPlatform* p) const {
#ifdef QVN_HAVE_PLATFORM
  delete p;
#else
  (void)p;  // never created without the platform
#endif
}

Renderer::Renderer()
    : pmode_raw(qvncfg::GetBool("debug.pmode_raw")), report_start(std::chrono::steady_clock::now()) {}

// Members go in reverse order of declaration: the presentation block, aspect, shot_path,
// the GS interface, the WSI, the platform, own_device, ctx.
Renderer::~Renderer() = default;
