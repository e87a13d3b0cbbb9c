// A Vulkan device on the first adapter with the overlay menu set up on it, for the menu's
// benchmarks; ok tells whether both came up.
#pragma once

#include <memory>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "platform/vk/vulkan.h"

namespace qvnbench {

struct MenuRig {
  std::unique_ptr<Vulkan::Context> ctx;
  std::unique_ptr<Vulkan::Device> dev;
  std::vector<uint8_t> shared = std::vector<uint8_t>(64);
  bool ok = false;
  MenuRig() {
    if (!Vulkan::Context::init_loader(nullptr, false)) return;
    ctx = std::make_unique<Vulkan::Context>(1u);
    if (!ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) return;
    dev = std::make_unique<Vulkan::Device>();
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
    qvncfg::ResetForTest();
    qvnmenu::Init(dev.get(), nullptr, shared.data(), qvnmenu::Host());
    ok = qvnmenu::Ready();
  }
};

}  // namespace qvnbench
