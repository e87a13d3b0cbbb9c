#include "shell/renderer.h"

#include "cfg/cfg.h"
#include "shell/platform.h"

Renderer* g_r = nullptr;

void SdlPlatformDelete::operator()(SdlPlatform* p) const { delete p; }

Renderer::Renderer()
    : pmode_raw(qvncfg::GetBool("debug.pmode_raw")), report_start(std::chrono::steady_clock::now()) {}

// Members go in reverse order of declaration: the presentation block, aspect, shot_path,
// the GS interface, the WSI, the platform, own_device, ctx.
Renderer::~Renderer() = default;
