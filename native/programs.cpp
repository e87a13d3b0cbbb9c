/*
 * Builds the native renderer's four GPU programs from embedded SPIR-V. Each program gets an
 * explicit resource layout and is handed to the device's request_program, whose null result the
 * callers see as failure. The layouts spell out the header's bindings: the draw's four vertex
 * inputs, draw block and texture, the composite's sampled images, storage buffers and storage
 * images, and the push constant sizes of the composite, the depth cut and the tile lister.
 */
#include "native/programs.h"

#include "shaders/qvn_spv.h"

namespace qvnnative {

const uint32_t* const kVert = kSpv_native_vert;
const uint32_t* const kFrag = kSpv_native_frag;
const uint32_t* const kComp = kSpv_composite_comp;
size_t VertSize() { return kSpv_native_vert_size; }
size_t FragSize() { return kSpv_native_frag_size; }
size_t CompSize() { return kSpv_composite_comp_size; }

Vulkan::Program* DrawProgram(Vulkan::Device& device, size_t vert_bytes) {
  Vulkan::ResourceLayout vl;
  vl.input_mask = 0xF;
  vl.sets[0].storage_buffer_mask = 1;
  Vulkan::ResourceLayout fl;
  fl.output_mask = 7;
  // The fragment stage takes ids 0 and 1 (pixel rules) and id 3 (outputs) as specialisation
  // constants; id 2 is not in this mask.
  fl.spec_constant_mask = kPixelSpecMask | 1u << kOutputSpecId;
  fl.sets[0].storage_buffer_mask = 1;
  // Mask 2 is binding 1, the texture, beside the draw block at binding 0.
  fl.sets[0].sampled_image_mask = 2;
  return device.request_program(kVert, vert_bytes ? vert_bytes : VertSize(), kFrag, FragSize(), &vl, &fl);
}

Vulkan::Program* CompProgram(Vulkan::Device& device) {
  Vulkan::ResourceLayout cl;
  cl.push_constant_size = kCompPushSize;
  cl.sets[0].sampled_image_mask = 0xF;
  // Bindings 4 (GS words) and 7 (tile list); bits 5 and 6 below are the colour and depth storage
  // images.
  cl.sets[0].storage_buffer_mask = (1u << 4) | (1u << 7);
  cl.sets[0].storage_image_mask = (1u << 5) | (1u << 6);
  return device.request_program(kComp, CompSize(), &cl);
}

Vulkan::Program* CutProgram(Vulkan::Device& device) {
  // The presenter's triangle over the whole viewport serves as the vertex stage.
  Vulkan::ResourceLayout vl;
  Vulkan::ResourceLayout fl;
  fl.push_constant_size = kCutPushSize;
  fl.sets[0].storage_buffer_mask = 1;
  return device.request_program(kSpv_crt_vert, kSpv_crt_vert_size, kSpv_depth_cut_frag, kSpv_depth_cut_frag_size, &vl,
                                &fl);
}

Vulkan::Program* CompListProgram(Vulkan::Device& device) {
  Vulkan::ResourceLayout cl;
  cl.push_constant_size = kCompListPushSize;
  cl.sets[0].storage_buffer_mask = 3;
  return device.request_program(kSpv_composite_list_comp, kSpv_composite_list_comp_size, &cl);
}

}  // namespace qvnnative
