// Run-time loading of the Vulkan loader library and its entry points.
#include <dlfcn.h>

#include <cstdio>

#include "platform/vk/internal.h"

// Each entry point in the list becomes a null-initialised global with the qvn_ prefix. Both macros
// define the same thing here; global and instance-level functions differ only in how init_loader
// and load_instance fill them.
#define QVN_VK_GLOBAL(name) PFN_##name qvn_##name = nullptr;
#define QVN_VK_FN(name) PFN_##name qvn_##name = nullptr;
#include "platform/vk/vk_functions.inc"
#undef QVN_VK_GLOBAL
#undef QVN_VK_FN
// Declared outside the list because init_loader sets it directly and every other lookup goes
// through it.
PFN_vkGetInstanceProcAddr qvn_vkGetInstanceProcAddr = nullptr;

namespace {
// Handle of the opened loader library, kept for the whole process; later init_loader calls without
// an address reuse it instead of opening it again.
void *g_lib = nullptr;
// Each thread has its own copy, which reads 0 until register_thread_index runs on that thread.
thread_local unsigned g_thread_index = 0;
}  // namespace

namespace qvnvk {

// Messages longer than 1023 characters are cut off by vsnprintf before the prefix and newline are
// added.
void Log(const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  fprintf(stderr, "[qvn-gpu] vk: %s\n", buf);
}

// Any code not listed, including other error codes, maps to "error".
const char *ResultName(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "success";
    case VK_NOT_READY: return "not ready";
    case VK_TIMEOUT: return "timeout";
    case VK_SUBOPTIMAL_KHR: return "suboptimal";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
    case VK_ERROR_INITIALIZATION_FAILED: return "initialization failed";
    case VK_ERROR_DEVICE_LOST: return "device lost";
    case VK_ERROR_LAYER_NOT_PRESENT: return "layer not present";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "extension not present";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "feature not present";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "incompatible driver";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "format not supported";
    case VK_ERROR_SURFACE_LOST_KHR: return "surface lost";
    case VK_ERROR_OUT_OF_DATE_KHR: return "out of date";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "native window in use";
    default: return "error";
  }
}

// Covers depth-only and combined depth-stencil formats; a stencil-only format returns false.
bool IsDepthFormat(VkFormat f) {
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return true;
    default: return false;
  }
}

bool HasStencil(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
         f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Bytes per texel. Formats not listed return 0, including D16_UNORM_S8_UINT and
// D32_SFLOAT_S8_UINT, so callers must treat 0 as unknown.
uint32_t FormatBytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_UINT: return 1;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_R8G8_UNORM: return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT: return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SFLOAT: return 8;
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
    default: return 0;
  }
}

}  // namespace qvnvk

namespace Util {
void register_thread_index(unsigned index) { g_thread_index = index; }
unsigned get_current_thread_index() { return g_thread_index; }
}  // namespace Util

namespace Vulkan {

bool Context::init_loader(PFN_vkGetInstanceProcAddr addr, bool force_reload) {
  // Returns early only when already loaded, with no reload asked for and no address given; passing
  // addr always re-resolves through it.
  if (qvn_vkGetInstanceProcAddr && !force_reload && !addr) return true;
  if (!addr) {
    // Tries the versioned library name first, then the plain one. RTLD_LOCAL keeps the library's
    // symbols out of the global namespace.
    if (!g_lib) g_lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) g_lib = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
      qvnvk::Log("cannot open libvulkan.so.1: %s", dlerror());
      return false;
    }
    addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(g_lib, "vkGetInstanceProcAddr"));
    if (!addr) {
      qvnvk::Log("the Vulkan loader has no vkGetInstanceProcAddr");
      return false;
    }
  }
  qvn_vkGetInstanceProcAddr = addr;
// This expansion resolves only the global entry points, with a null instance; QVN_VK_FN expands to
// nothing, so instance-level pointers keep their values until load_instance.
#define QVN_VK_GLOBAL(name) \
  qvn_##name = reinterpret_cast<PFN_##name>(addr(VK_NULL_HANDLE, #name));
#define QVN_VK_FN(name)
#include "platform/vk/vk_functions.inc"
#undef QVN_VK_GLOBAL
#undef QVN_VK_FN
  // Checked because no instance can be created without it, which leaves every later step unusable.
  if (!qvn_vkCreateInstance) {
    qvnvk::Log("the Vulkan loader gives no vkCreateInstance");
    return false;
  }
  return true;
}

void Context::load_instance(VkInstance instance) {
  // Does nothing before init_loader has succeeded or when given a null instance.
  if (!qvn_vkGetInstanceProcAddr || !instance) return;
  PFN_vkGetInstanceProcAddr gipa = qvn_vkGetInstanceProcAddr;
#define QVN_VK_GLOBAL(name)
// A pointer is replaced only when the lookup returns non-null, so a function this instance lacks
// keeps its previous value, either null or one resolved earlier.
#define QVN_VK_FN(name)                                              \
  if (PFN_vkVoidFunction f = gipa(instance, #name)) \
    qvn_##name = reinterpret_cast<PFN_##name>(f);
#include "platform/vk/vk_functions.inc"
#undef QVN_VK_GLOBAL
#undef QVN_VK_FN
}

}  // namespace Vulkan
