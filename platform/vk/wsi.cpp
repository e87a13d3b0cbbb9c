// Swapchain on a surface that the platform makes.
#include <algorithm>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace Vulkan {

// ---------------------------------------------------------------------------
// WSIPlatform defaults.

WSIPlatform::~WSIPlatform() = default;

// Each argument and the loaded function pointer are checked, so a null surface or a loader that
// never resolved vkDestroySurfaceKHR makes this a no-op.
void WSIPlatform::destroy_surface(VkInstance instance, VkSurfaceKHR surface) {
  if (instance && surface && vkDestroySurfaceKHR) vkDestroySurfaceKHR(instance, surface, nullptr);
}

std::vector<const char *> WSIPlatform::get_device_extensions() { return {VK_KHR_SWAPCHAIN_EXTENSION_NAME}; }

VkFormat WSIPlatform::get_preferred_format() { return VK_FORMAT_UNDEFINED; }

// Besides recording the size, this clears the platform's resize flag, so should_resize() stops
// asking begin_frame to rebuild the swapchain.
void WSIPlatform::notify_current_swapchain_dimensions(unsigned width, unsigned height) {
  swapchain_width_ = width;
  swapchain_height_ = height;
  resize = false;
}

float WSIPlatform::get_aspect_ratio() {
  uint32_t h = get_surface_height();
  // A zero height gives 1.0 instead of dividing by zero; 1920 by 1080 gives about 1.78.
  return h ? float(get_surface_width()) / float(h) : 1.0f;
}

// ---------------------------------------------------------------------------
// WSI.

namespace {

// Any enum value outside the four cases falls back to FIFO, the one present mode every Vulkan
// surface must support.
VkPresentModeKHR ModeOf(WSI::PresentMode m) {
  switch (m) {
    case WSI::PresentMode::SyncToVBlank: return VK_PRESENT_MODE_FIFO_KHR;
    case WSI::PresentMode::UnlockedMaybeTear: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case WSI::PresentMode::UnlockedForceTearing: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case WSI::PresentMode::UnlockedNoTearing: return VK_PRESENT_MODE_MAILBOX_KHR;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

// Only these three 8-bit sRGB formats count as sRGB for format scoring; every other format,
// including wider sRGB ones, scores as linear.
bool IsSrgb(VkFormat f) {
  return f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

}  // namespace

WSI::WSI() = default;

// Teardown runs in dependency order: wait for the GPU, drop the image wrappers and semaphores,
// destroy the swapchain, then the device, and only then the surface and the context that owns the
// instance.
WSI::~WSI() {
  if (device_) device_->wait_idle();
  images_.clear();
  destroy_frame_sync();
  if (swapchain_) vkDestroySwapchainKHR(context_->get_device(), swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
  device_.reset();
  if (surface_ && context_) {
    if (platform_)
      platform_->destroy_surface(context_->get_instance(), surface_);
    else
      vkDestroySurfaceKHR(context_->get_instance(), surface_, nullptr);
  }
  surface_ = VK_NULL_HANDLE;
  context_.reset();
}

// Without a context or device there is nothing to destroy them with, so the semaphore lists are
// left as they are.
void WSI::destroy_frame_sync() {
  if (!context_ || !context_->get_device()) return;
  for (VkSemaphore s : acquire_sems_) vkDestroySemaphore(context_->get_device(), s, nullptr);
  for (VkSemaphore s : release_sems_) vkDestroySemaphore(context_->get_device(), s, nullptr);
  acquire_sems_.clear();
  release_sems_.clear();
}

// Setup runs loader, instance, surface, then device, because the instance must exist to create the
// surface and the surface is handed to device setup. Any failure resets the context, leaving the
// object as it was before the call.
bool WSI::init_context_from_platform(unsigned num_thread_indices, const Context::SystemHandles &handles,
                                     ContextCreationFlags flags, uint32_t) {
  if (!platform_) {
    Log("WSI: no platform");
    return false;
  }
  if (!Context::init_loader()) return false;
  context_ = std::make_unique<Context>(num_thread_indices);
  context_->set_system_handles(handles);
  std::vector<const char *> iext = platform_->get_instance_extensions();
  if (iext.empty()) {
    Log("WSI: the platform names no instance extensions");
    context_.reset();
    return false;
  }
  if (!context_->init_instance(iext.data(), uint32_t(iext.size()), flags)) {
    context_.reset();
    return false;
  }
  surface_ = platform_->create_surface(context_->get_instance(), VK_NULL_HANDLE);
  if (!surface_) {
    Log("WSI: no surface");
    context_.reset();
    return false;
  }
  std::vector<const char *> dext = platform_->get_device_extensions();
  if (!context_->init_device(VK_NULL_HANDLE, surface_, dext.data(), uint32_t(dext.size()), flags)) {
    // The surface belongs to the instance, so it is destroyed before context_.reset() takes the
    // instance down.
    platform_->destroy_surface(context_->get_instance(), surface_);
    surface_ = VK_NULL_HANDLE;
    context_.reset();
    return false;
  }
  return true;
}

bool WSI::init_device() {
  if (!context_ || !context_->get_device()) return false;
  device_ = std::make_unique<Device>();
  device_->set_context(*context_);
  if (!device_->get_device()) {
    device_.reset();
    return false;
  }
  // Two frame contexts are set up; create_swapchain later makes one acquire semaphore for each of
  // them.
  device_->init_frame_contexts(2);
  return true;
}

bool WSI::init_surface_swapchain() {
  if (!device_ || !surface_) return false;
  return create_swapchain(VK_NULL_HANDLE);
}

// The surface and device survive this call; only the swapchain, its images and its semaphores go.
// A zero extent_ marks that no swapchain is live.
void WSI::deinit_surface_and_swapchain() {
  if (!device_) return;
  device_->wait_idle();
  images_.clear();
  destroy_frame_sync();
  if (swapchain_) vkDestroySwapchainKHR(context_->get_device(), swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
  extent_ = {0, 0};
}

// Whatever happens, the old swapchain passed in is destroyed before this returns: on each early
// failure, and right after vkCreateSwapchainKHR has had a chance to reuse its resources.
bool WSI::create_swapchain(VkSwapchainKHR old) {
  VkDevice dev = context_->get_device();
  VkPhysicalDevice gpu = context_->get_gpu();
  images_.clear();
  destroy_frame_sync();
  swapchain_ = VK_NULL_HANDLE;

  VkSurfaceCapabilitiesKHR caps;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface_, &caps);
  if (r != VK_SUCCESS) {
    Log("WSI: surface capabilities: %s", ResultName(r));
    if (old) vkDestroySwapchainKHR(dev, old, nullptr);
    return false;
  }
  VkExtent2D ext = caps.currentExtent;
  // A width of 0xFFFFFFFF in currentExtent means the surface takes its size from the swapchain, so
  // the platform's size is used, clamped to the surface limits: a 5000-wide window with
  // maxImageExtent.width 4096 gets 4096.
  if (ext.width == 0xFFFFFFFFu) {
    ext.width = std::clamp(platform_->get_surface_width(), caps.minImageExtent.width, caps.maxImageExtent.width);
    ext.height = std::clamp(platform_->get_surface_height(), caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  // A zero extent returns true with swapchain_ left null and extent_ zeroed; begin_frame treats
  // that as a minimised window and returns false without acquiring.
  if (ext.width == 0 || ext.height == 0) {
    // Minimised: no swapchain until the platform asks for a resize.
    if (old) vkDestroySwapchainKHR(dev, old, nullptr);
    extent_ = {0, 0};
    return true;
  }

  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface_, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface_, &n, formats.data());
  if (formats.empty()) {
    Log("WSI: the surface has no formats");
    if (old) vkDestroySwapchainKHR(dev, old, nullptr);
    return false;
  }
  const bool want_srgb = backbuffer_format_ == BackbufferFormat::sRGB;
  const VkFormat preferred = platform_->get_preferred_format();
  // Each format is scored: preferred format 8, matching sRGB-ness 4, common 8-bit BGRA/RGBA 2,
  // sRGB nonlinear colour space 1. With sRGB wanted and no preferred format, B8G8R8A8_SRGB scores
  // 7 and beats B8G8R8A8_UNORM at 3.
  VkSurfaceFormatKHR chosen = formats[0];
  int best = -1;
  for (const VkSurfaceFormatKHR &f : formats) {
    int score = 0;
    if (f.format == preferred) score += 8;
    if (IsSrgb(f.format) == want_srgb) score += 4;
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM ||
        f.format == VK_FORMAT_B8G8R8A8_SRGB || f.format == VK_FORMAT_R8G8B8A8_SRGB)
      score += 2;
    if (f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) score += 1;
    // The strict comparison keeps the first of equally scored formats, and best starting at -1
    // makes sure the first entry is always taken at least once.
    if (score > best) {
      best = score;
      chosen = f;
    }
  }

  uint32_t nm = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface_, &nm, nullptr);
  std::vector<VkPresentModeKHR> modes(nm);
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface_, &nm, modes.data());
  VkPresentModeKHR mode = ModeOf(present_mode_);
  // An unsupported requested mode falls back to FIFO, and active_mode_ records what was actually
  // used, not present_mode_.
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) mode = VK_PRESENT_MODE_FIFO_KHR;

  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | extra_usage_;
  // Unsupported usage bits are dropped rather than failing, so callers relying on extra_usage_
  // should check the logged mask.
  if ((usage & caps.supportedUsageFlags) != usage) {
    Log("WSI: the surface lacks image usage 0x%x", usage & ~caps.supportedUsageFlags);
    usage &= caps.supportedUsageFlags;
  }
  // Three images are requested unless the surface needs more, then capped by maxImageCount, where
  // 0 means no cap: min 2 and max 2 gives 2, min 2 and max 8 gives 3.
  uint32_t count = std::max(caps.minImageCount, 3u);
  if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  if (!(caps.supportedCompositeAlpha & alpha)) {
    // With opaque unsupported, the lowest set bit of supportedCompositeAlpha is used; the shift
    // ends the loop once the bit leaves the 32-bit range.
    for (uint32_t b = 1; b; b <<= 1)
      if (caps.supportedCompositeAlpha & b) {
        alpha = VkCompositeAlphaFlagBitsKHR(b);
        break;
      }
  }
  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = surface_;
  ci.minImageCount = count;
  ci.imageFormat = chosen.format;
  ci.imageColorSpace = chosen.colorSpace;
  ci.imageExtent = ext;
  ci.imageArrayLayers = 1;
  ci.imageUsage = usage;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = alpha;
  ci.presentMode = mode;
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = old;
  r = vkCreateSwapchainKHR(dev, &ci, nullptr, &swapchain_);
  if (old) vkDestroySwapchainKHR(dev, old, nullptr);
  if (r != VK_SUCCESS) {
    Log("WSI: vkCreateSwapchainKHR: %s", ResultName(r));
    swapchain_ = VK_NULL_HANDLE;
    return false;
  }
  format_ = chosen.format;
  extent_ = ext;
  active_mode_ = mode;

  uint32_t ni = 0;
  vkGetSwapchainImagesKHR(dev, swapchain_, &ni, nullptr);
  std::vector<VkImage> vimgs(ni);
  vkGetSwapchainImagesKHR(dev, swapchain_, &ni, vimgs.data());
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (VkImage vi : vimgs) {
    // Each swapchain VkImage is wrapped in an Image marked as a swapchain image, carrying the
    // extent, format and the possibly reduced usage used at creation.
    Image *img = new Image;
    img->device_ = device_.get();
    img->link_ = device_->impl()->link;
    img->image_ = vi;
    img->swapchain_ = true;
    img->info_.width = ext.width;
    img->info_.height = ext.height;
    img->info_.format = format_;
    img->info_.usage = usage;
    ImageHandle h(img);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = vi;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format_;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(dev, &vci, nullptr, &img->view_) != VK_SUCCESS) {
      img->view_ = VK_NULL_HANDLE;
      Log("WSI: cannot create a swapchain image view");
      return false;
    }
    images_.push_back(h);
    // Release semaphores are per image because begin_frame picks them by image index. Acquire
    // semaphores below are per frame context, since the image index is unknown until the acquire
    // has already used one.
    VkSemaphore s = VK_NULL_HANDLE;
    vkCreateSemaphore(dev, &si, nullptr, &s);
    release_sems_.push_back(s);
  }
  for (unsigned i = 0; i < device_->get_num_frame_contexts(); i++) {
    VkSemaphore s = VK_NULL_HANDLE;
    vkCreateSemaphore(dev, &si, nullptr, &s);
    acquire_sems_.push_back(s);
  }
  // The reported size also clears the platform's resize request.
  platform_->notify_current_swapchain_dimensions(ext.width, ext.height);
  return true;
}

bool WSI::set_present_mode(PresentMode mode) {
  if (mode == present_mode_) return true;
  present_mode_ = mode;
  // Without a live swapchain the new mode is only stored and applies at the next creation.
  if (!swapchain_ || !device_) return true;
  device_->wait_idle();
  VkSwapchainKHR old = swapchain_;
  images_.clear();
  return create_swapchain(old);
}

bool WSI::begin_frame() {
  if (!device_ || !surface_ || !platform_) return false;
  // A frame still open is closed and presented first, so begin_frame can be called back to back.
  if (frame_active_) end_frame();
  Device::Impl &d = *device_->impl();
  // Two passes allow one rebuild after an out-of-date acquire; a second out-of-date result ends
  // the loop and returns false.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!swapchain_ || platform_->should_resize() || recreate_) {
      device_->wait_idle();
      VkSwapchainKHR old = swapchain_;
      images_.clear();
      recreate_ = false;
      if (!create_swapchain(old)) return false;
      if (!swapchain_) return false;  // minimised
    }
    // The frame context advances before the semaphore is chosen, so d.frame_index here is the new
    // frame's index.
    device_->next_frame_context();
    VkSemaphore sem = acquire_sems_[d.frame_index % acquire_sems_.size()];
    uint32_t index = 0;
    VkResult r;
    {
      // Acquisition uses the device through d, so it is serialised with other users of d.mu.
      std::lock_guard<std::recursive_mutex> lock(d.mu);
      r = vkAcquireNextImageKHR(d.dev, swapchain_, UINT64_MAX, sem, VK_NULL_HANDLE, &index);
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      recreate_ = true;
      continue;
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
      Log("WSI: vkAcquireNextImageKHR: %s", ResultName(r));
      return false;
    }
    // A suboptimal image is still used for this frame; the swapchain is rebuilt at the next
    // begin_frame.
    if (r == VK_SUBOPTIMAL_KHR) recreate_ = true;
    acquired_ = index;
    Image *img = images_[index].get();
    // The layout is reset to undefined because a freshly acquired image's contents are not kept
    // between presents.
    img->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
    std::lock_guard<std::recursive_mutex> lock(d.mu);
    d.swapchain_image = img;
    d.acquire_sem = sem;
    d.release_sem = release_sems_[index];
    d.swapchain_consumed = false;
    frame_active_ = true;
    return true;
  }
  return false;
}

bool WSI::end_frame() {
  if (!frame_active_ || !device_) return false;
  Device::Impl &d = *device_->impl();
  Image *img = images_[acquired_].get();
  // An image nothing drew into is moved to the present layout by a barrier-only submission.
  if (!d.swapchain_consumed) {
    // Nothing drew into the image: hand it over as it is.
    CommandBufferHandle cmd = device_->request_command_buffer();
    if (cmd) {
      cmd->image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_NONE, 0);
      device_->submit(cmd);
    }
  }
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> lock(d.mu);
    // This empty submission signals release_sem once all earlier work on the queue is done, so the
    // present below waits on every submission, not just the last.
    if (d.swapchain_consumed) {
      // Signalled after everything submitted before it, whichever submissions drew.
      VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
      signal.semaphore = d.release_sem;
      signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      si.signalSemaphoreInfoCount = 1;
      si.pSignalSemaphoreInfos = &signal;
      VkResult sr = vkQueueSubmit2(d.queue, 1, &si, VK_NULL_HANDLE);
      if (sr != VK_SUCCESS) Log("WSI: present semaphore: %s", ResultName(sr));
    }
    // Presenting happens only when swapchain_consumed is set at this point; otherwise the frame
    // ends without a present and ok stays false.
    if (d.swapchain_consumed) {
      VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
      pi.waitSemaphoreCount = 1;
      pi.pWaitSemaphores = &d.release_sem;
      pi.swapchainCount = 1;
      pi.pSwapchains = &swapchain_;
      pi.pImageIndices = &acquired_;
      VkResult r = vkQueuePresentKHR(d.queue, &pi);
      // Out-of-date and suboptimal both rebuild at the next begin_frame, but only suboptimal
      // counts as a successful present.
      if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        recreate_ = true;
        ok = r == VK_SUBOPTIMAL_KHR;
      } else if (r != VK_SUCCESS) {
        Log("WSI: vkQueuePresentKHR: %s", ResultName(r));
      } else {
        ok = true;
      }
    }
    // Clearing the device's swapchain image and semaphores and marking it consumed keeps later
    // submissions from touching the presented image.
    d.swapchain_image = nullptr;
    d.acquire_sem = VK_NULL_HANDLE;
    d.release_sem = VK_NULL_HANDLE;
    d.swapchain_consumed = true;
  }
  frame_active_ = false;
  // UINT32_MAX marks that no image is held until the next begin_frame.
  acquired_ = UINT32_MAX;
  return ok;
}

}  // namespace Vulkan
