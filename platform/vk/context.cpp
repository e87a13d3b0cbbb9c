// Vulkan instance, physical device choice and logical device.
#include <cstring>
#include <string>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace {

// Process-wide switch read by init_instance. Because init_instance returns early once an instance
// exists, changing it afterwards only affects contexts whose instance is created later.
std::atomic<bool> g_validation{false};
// Shared by every context and never reset by this code, so it counts error messages since process
// start.
std::atomic<uint32_t> g_validation_errors{0};
// Shared source of RefCounted serials. The pre-increment result is used, so the first serial
// handed out is 1 and this code never issues 0.
std::atomic<uint64_t> g_serial{0};

constexpr const char *kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Warnings also reach this callback because the messenger requests them, but only error severity
// is counted and logged. Returning VK_FALSE tells the layer not to abort the Vulkan call that
// produced the message.
VKAPI_ATTR VkBool32 VKAPI_CALL OnDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT *data,
                                              void *) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    g_validation_errors.fetch_add(1);
    Log("validation: %s", data && data->pMessage ? data->pMessage : "(no message)");
  }
  return VK_FALSE;
}

// Uses the two-call pattern: the first call gets the count, the second fills the vector. With a
// layer name it searches that layer's own extensions instead of the implementation's. A failed
// count query reads as absent.
bool HasInstanceExtension(const char *name, const char *layer = nullptr) {
  uint32_t n = 0;
  if (vkEnumerateInstanceExtensionProperties(layer, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> ext(n);
  vkEnumerateInstanceExtensionProperties(layer, &n, ext.data());
  for (auto &e : ext)
    if (!strcmp(e.extensionName, name)) return true;
  return false;
}

// Same two-call lookup for the device extensions of gpu, from the implementation only, with no
// layer.
bool HasDeviceExtension(VkPhysicalDevice gpu, const char *name) {
  uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> ext(n);
  vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, ext.data());
  for (auto &e : ext)
    if (!strcmp(e.extensionName, name)) return true;
  return false;
}

// Query and enable chain for core 1.0 to 1.3 features. The links are raw pointers into this
// object, so they are valid only after chain(), and a copied Features must call chain() again.
struct Features {
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  void chain() {
    f2.pNext = &f11;
    f11.pNext = &f12;
    f12.pNext = &f13;
    f13.pNext = nullptr;
  }
};

// Linking first lets the driver fill the 1.1, 1.2 and 1.3 structs along with f2.
void QueryFeatures(VkPhysicalDevice gpu, Features &f) {
  f.chain();
  vkGetPhysicalDeviceFeatures2(gpu, &f.f2);
}

// Index of a graphics+compute queue family (that presents to surface when given),
// preferring one with timestamps; -1 when there is none.
int PickQueueFamily(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint32_t *timestamp_bits) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, nullptr);
  std::vector<VkQueueFamilyProperties> q(n);
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, q.data());
  int best = -1;
  for (uint32_t i = 0; i < n; i++) {
    const VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // A family must offer both graphics and compute and have at least one queue.
    if ((q[i].queueFlags & need) != need || q[i].queueCount == 0) continue;
    // Presentation support is checked only when a surface is given. A failed query skips the
    // family.
    if (surface) {
      VkBool32 ok = VK_FALSE;
      if (vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &ok) != VK_SUCCESS || !ok) continue;
    }
    // The first match wins unless a later family has timestamps and the current best has none. For
    // example, with family 0 (no timestamps) and family 2 (64 bits), best becomes 0, then 2; a
    // third family with timestamps would not replace 2.
    if (best < 0 || (q[best].timestampValidBits == 0 && q[i].timestampValidBits != 0)) best = int(i);
  }
  // When no family qualifies, *timestamp_bits is left untouched.
  if (best >= 0 && timestamp_bits) *timestamp_bits = q[best].timestampValidBits;
  return best;
}

}  // namespace

namespace Vulkan {

// fetch_add is atomic, so objects built on different threads get distinct serials: 1, 2, 3 and so
// on.
RefCounted::RefCounted() : serial_(g_serial.fetch_add(1) + 1) {}
RefCounted::~RefCounted() = default;
// Gives the object a fresh serial larger than any issued before it.
void RefCounted::renew_serial() { serial_ = g_serial.fetch_add(1) + 1; }

void Context::set_validation(bool on) { g_validation = on; }
uint32_t Context::validation_error_count() { return g_validation_errors.load(); }

// init_loader must succeed before layers can be enumerated. The match is an exact string compare
// on the layer name.
bool Context::validation_available() {
  if (!init_loader()) return false;
  uint32_t n = 0;
  if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  for (auto &l : layers)
    if (!strcmp(l.layerName, kValidationLayer)) return true;
  return false;
}

Context::Context() = default;
Context::Context(unsigned num_thread_indices) { set_num_thread_indices(num_thread_indices); }

// Teardown runs in reverse creation order. Waiting idle ensures no queued work still uses the
// device; the messenger belongs to instance_, so it goes before the instance.
Context::~Context() {
  if (device_) {
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
  }
  if (messenger_) vkDestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

bool Context::init_instance(const char **instance_ext, uint32_t instance_ext_count,
                            ContextCreationFlags flags) {
  // A second call keeps the existing instance and ignores its new arguments and the current
  // validation switch.
  if (instance_) return true;
  if (!init_loader()) return false;
  // A null vkEnumerateInstanceVersion means a 1.0 loader, so version stays 1.0 and is rejected
  // below.
  uint32_t version = VK_API_VERSION_1_0;
  if (vkEnumerateInstanceVersion) vkEnumerateInstanceVersion(&version);
  if (version < VK_API_VERSION_1_3) {
    Log("the Vulkan loader offers %u.%u; 1.3 is needed", VK_API_VERSION_MAJOR(version),
        VK_API_VERSION_MINOR(version));
    return false;
  }
  // Copies the caller's list so validation extensions can be appended without touching it.
  std::vector<const char *> ext(instance_ext, instance_ext + instance_ext_count);
  std::vector<const char *> layers;
  const bool validate = g_validation && validation_available();
  if (g_validation && !validate) Log("validation requested but %s is not installed", kValidationLayer);
  // Synchronisation hazards count as errors too.
  VkValidationFeatureEnableEXT sync_validation = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  // Built unconditionally but linked into ci only when the layer offers validation features. It
  // stays on the stack until vkCreateInstance returns.
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = &sync_validation;
  bool sync_checks = false;
  if (validate) {
    layers.push_back(kValidationLayer);
    if (HasInstanceExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME))
      ext.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Looked up in the validation layer's list, since that layer is what provides this extension.
    if (HasInstanceExtension(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME, kValidationLayer)) {
      ext.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
      sync_checks = true;
    }
  }
  // Each extension must come from the implementation or, with validation on, from the layer. One
  // missing name fails the call before any instance is created.
  for (const char *e : ext) {
    if (!HasInstanceExtension(e) && !(validate && HasInstanceExtension(e, kValidationLayer))) {
      Log("instance extension %s is missing", e);
      return false;
    }
  }
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "qvn-gpu";
  app.pEngineName = "qvn-gpu";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = uint32_t(ext.size());
  ci.ppEnabledExtensionNames = ext.data();
  ci.enabledLayerCount = uint32_t(layers.size());
  ci.ppEnabledLayerNames = layers.data();
  if (sync_checks) ci.pNext = &features;
  VkResult r = vkCreateInstance(&ci, nullptr, &instance_);
  if (r != VK_SUCCESS) {
    Log("vkCreateInstance: %s", ResultName(r));
    // Resetting keeps the handle null, so a retry starts over and the destructor does not destroy
    // a failed handle.
    instance_ = VK_NULL_HANDLE;
    return false;
  }
  load_instance(instance_);
  // The messenger is optional. If debug utils is unavailable or creation fails, the instance is
  // still kept and validation messages are simply not counted.
  if (validate && vkCreateDebugUtilsMessengerEXT) {
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = OnDebugMessage;
    if (vkCreateDebugUtilsMessengerEXT(instance_, &mi, nullptr, &messenger_) != VK_SUCCESS)
      messenger_ = VK_NULL_HANDLE;
  }
  return true;
}

// Hard requirements are Vulkan 1.3, synchronization2, dynamic rendering, a suitable queue family
// and, with a surface, swapchain support. Passing devices are ranked, and the strict > keeps the
// earliest on ties. For example, discrete and integrated both score 3 without the prefer flag, so
// enumeration order decides. With the timestamps flag, an integrated GPU with timestamps (11)
// beats a discrete one without (3 or 4). gpu_ is only written on success, so callers clear it
// first.
bool Context::pick_gpu(VkSurfaceKHR surface, ContextCreationFlags flags, VkPhysicalDevice want) {
  uint32_t n = 0;
  if (vkEnumeratePhysicalDevices(instance_, &n, nullptr) != VK_SUCCESS || n == 0) {
    Log("no Vulkan physical device");
    return false;
  }
  std::vector<VkPhysicalDevice> gpus(n);
  vkEnumeratePhysicalDevices(instance_, &n, gpus.data());
  int best_rank = -1;
  for (VkPhysicalDevice g : gpus) {
    // A non-null want restricts the choice to that one device. It still has to pass every check.
    if (want && g != want) continue;
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(g, &p);
    if (p.apiVersion < VK_API_VERSION_1_3) {
      Log("skipping \"%s\": Vulkan %u.%u", p.deviceName, VK_API_VERSION_MAJOR(p.apiVersion),
          VK_API_VERSION_MINOR(p.apiVersion));
      continue;
    }
    Features f;
    QueryFeatures(g, f);
    if (!f.f13.synchronization2 || !f.f13.dynamicRendering) {
      Log("skipping \"%s\": no synchronization2 or dynamic rendering", p.deviceName);
      continue;
    }
    uint32_t ts = 0;
    if (PickQueueFamily(g, surface, &ts) < 0) continue;
    if (surface && !HasDeviceExtension(g, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) continue;
    int rank = 0;
    switch (p.deviceType) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        rank = (flags & CONTEXT_CREATION_PREFER_DISCRETE_GPU_BIT) ? 4 : 3;
        break;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: rank = 3; break;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: rank = 2; break;
      default: rank = 1; break;
    }
    // ts is the timestampValidBits of the family PickQueueFamily prefers for this device.
    if ((flags & CONTEXT_CREATION_TIMESTAMPS_BIT) && ts) rank += 8;
    if (rank > best_rank) {
      best_rank = rank;
      gpu_ = g;
    }
  }
  if (!gpu_) {
    Log("no usable Vulkan device (1.3 with synchronization2 and dynamic rendering%s)",
        surface ? ", presenting to the surface" : "");
    return false;
  }
  return true;
}

bool Context::init_device(VkPhysicalDevice gpu, VkSurfaceKHR surface, const char **device_ext,
                          uint32_t device_ext_count, ContextCreationFlags flags) {
  // Idempotent once a device exists. Without an instance there is nothing to enumerate.
  if (device_) return true;
  if (!instance_) return false;
  // Cleared so the null check at the end of pick_gpu reflects only this call.
  gpu_ = VK_NULL_HANDLE;
  if (!pick_gpu(surface, flags, gpu)) return false;
  vkGetPhysicalDeviceProperties(gpu_, &props_);
  vkGetPhysicalDeviceMemoryProperties(gpu_, &mem_props_);
  // Repeats the family choice pick_gpu already accepted for this gpu, this time storing the
  // timestamp bits in the member.
  int family = PickQueueFamily(gpu_, surface, &timestamp_bits_);
  if (family < 0) return false;
  queue_family_ = uint32_t(family);
  // Without a positive period, ticks have no nanosecond scale, so timestamps are treated as
  // unsupported.
  if (props_.limits.timestampPeriod <= 0.0f) timestamp_bits_ = 0;

  std::vector<const char *> ext(device_ext, device_ext + device_ext_count);
  // Compares by string content, so a swapchain name the caller already passed is not listed twice.
  auto add = [&](const char *e) {
    for (const char *x : ext)
      if (!strcmp(x, e)) return;
    ext.push_back(e);
  };
  if (surface) add(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  // Every extension, including the added swapchain one, must be present on the chosen device, or
  // no device is created.
  for (const char *e : ext) {
    if (!HasDeviceExtension(gpu_, e)) {
      Log("device extension %s is missing on \"%s\"", e, props_.deviceName);
      return false;
    }
  }

  // have holds what the device supports, and en starts all false. Each optional feature is enabled
  // exactly when supported, while synchronization2 and dynamic rendering are forced on because
  // pick_gpu required them.
  Features have;
  QueryFeatures(gpu_, have);
  Features en;
  en.chain();
  VkPhysicalDeviceFeatures &c = en.f2.features;
  const VkPhysicalDeviceFeatures &h = have.f2.features;
  c.fragmentStoresAndAtomics = h.fragmentStoresAndAtomics;
  c.vertexPipelineStoresAndAtomics = h.vertexPipelineStoresAndAtomics;
  c.shaderStorageImageReadWithoutFormat = h.shaderStorageImageReadWithoutFormat;
  c.shaderStorageImageWriteWithoutFormat = h.shaderStorageImageWriteWithoutFormat;
  c.shaderStorageImageExtendedFormats = h.shaderStorageImageExtendedFormats;
  c.shaderInt16 = h.shaderInt16;
  c.shaderInt64 = h.shaderInt64;
  c.independentBlend = h.independentBlend;
  c.depthClamp = h.depthClamp;
  c.samplerAnisotropy = h.samplerAnisotropy;
  c.shaderImageGatherExtended = h.shaderImageGatherExtended;
  en.f11.storageBuffer16BitAccess = have.f11.storageBuffer16BitAccess;
  en.f11.uniformAndStorageBuffer16BitAccess = have.f11.uniformAndStorageBuffer16BitAccess;
  en.f12.hostQueryReset = have.f12.hostQueryReset;
  en.f12.scalarBlockLayout = have.f12.scalarBlockLayout;
  en.f12.shaderInt8 = have.f12.shaderInt8;
  en.f12.shaderFloat16 = have.f12.shaderFloat16;
  en.f12.storageBuffer8BitAccess = have.f12.storageBuffer8BitAccess;
  en.f12.uniformAndStorageBuffer8BitAccess = have.f12.uniformAndStorageBuffer8BitAccess;
  en.f12.timelineSemaphore = have.f12.timelineSemaphore;
  en.f13.synchronization2 = VK_TRUE;
  en.f13.dynamicRendering = VK_TRUE;
  en.f13.maintenance4 = have.f13.maintenance4;
  // A timestamp_bits_ of 0 is how the rest of the context sees timestamps as disabled.
  if (!have.f12.hostQueryReset) timestamp_bits_ = 0;  // timestamps are reset from the host

  // One queue at priority 1.0. prio only needs to outlive vkCreateDevice.
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = queue_family_;
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The features go through pNext with pEnabledFeatures left null, as Vulkan requires when
  // VkPhysicalDeviceFeatures2 is chained.
  ci.pNext = &en.f2;
  ci.queueCreateInfoCount = 1;
  ci.pQueueCreateInfos = &qi;
  ci.enabledExtensionCount = uint32_t(ext.size());
  ci.ppEnabledExtensionNames = ext.data();
  VkResult r = vkCreateDevice(gpu_, &ci, nullptr, &device_);
  if (r != VK_SUCCESS) {
    Log("vkCreateDevice on \"%s\": %s", props_.deviceName, ResultName(r));
    device_ = VK_NULL_HANDLE;
    return false;
  }
  vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
  // Only the core 1.0 block is kept; the 1.1 to 1.3 enables are not stored here.
  enabled_features_ = en.f2.features;
  return true;
}

// Headless path: with no surface and no preferred device, any GPU that passes pick_gpu may be
// chosen, and swapchain is not added.
bool Context::init_instance_and_device(const char **instance_ext, uint32_t instance_ext_count,
                                       const char **device_ext, uint32_t device_ext_count,
                                       ContextCreationFlags flags) {
  if (!init_instance(instance_ext, instance_ext_count, flags)) return false;
  return init_device(VK_NULL_HANDLE, VK_NULL_HANDLE, device_ext, device_ext_count, flags);
}

}  // namespace Vulkan
