/*
 * Builds the three GPU programs of the skinned models: each function fills resource layouts by
 * hand and passes them to the device's program request with embedded SPIR-V. In every layout mask,
 * bit n stands for index n: a vertex input, a colour output, a specialization constant or a set-0
 * binding.
 */
#include "native/skin/programs.h"

#include "native/programs.h"
#include "shaders/qvn_spv.h"

namespace qvnskin {

const uint32_t* const kVert = kSpv_skin_vert;
const uint32_t* const kFrag = kSpv_skin_frag;
const uint32_t* const kMv = kSpv_mv_comp;

Vulkan::Program* SkinProgram(Vulkan::Device& device) {
  Vulkan::ResourceLayout vl;
  vl.input_mask = 0x3F;
  // Bits 0, 2 and 3 are the per-draw block, the draw's block and the palette ring; the fragment
  // stage also samples binding 1.
  vl.sets[0].storage_buffer_mask = 1 | 4 | 8;
  Vulkan::ResourceLayout fl;
  fl.output_mask = 7;
  fl.spec_constant_mask = qvnnative::kPixelSpecMask | 1u << qvnnative::kLightSpecId | 1u << qvnnative::kOutputSpecId;
  fl.sets[0].sampled_image_mask = 2;
  fl.sets[0].storage_buffer_mask = 1 | 4 | 8;
  return device.request_program(kVert, kSpv_skin_vert_size, kFrag, kSpv_skin_frag_size, &vl, &fl);
}

Vulkan::Program* ShadowSkinProgram(Vulkan::Device& device) {
  Vulkan::ResourceLayout cl;
  cl.push_constant_size = sizeof(ShadowSkinPush);
  cl.sets[0].storage_buffer_mask = 1 | 2 | 8 | 16;
  return device.request_program(kSpv_shadow_skin_comp, kSpv_shadow_skin_comp_size, &cl);
}

Vulkan::Program* MvProgram(Vulkan::Device& device) {
  Vulkan::ResourceLayout cl;
  cl.push_constant_size = sizeof(MvPush);
  cl.sets[0].sampled_image_mask = 7;
  // Bits 3 and 4 are the two storage images, and storage buffer bit 5 holds the GS words.
  cl.sets[0].storage_image_mask = 8 | 16;
  cl.sets[0].storage_buffer_mask = 32;
  return device.request_program(kMv, kSpv_mv_comp_size, &cl);
}

}  // namespace qvnskin
