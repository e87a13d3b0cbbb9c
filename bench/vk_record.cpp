// Recording cost of many small draws in the native redraw's shape: 2,000 draws, each with
// its own 352-byte uniform block at a new offset of one buffer, its own vertices, a texture
// from a small set and a blend state that changes now and then. CPU time of recording
// only (the command buffer is dropped unsubmitted); the goal is well under 3 ms.
// Argument 0: the blocks bound at dynamic offsets of one descriptor set; 1: a descriptor
// set allocated and written per draw, as binding a new offset used to cost.
// QVN_BENCH_LIBS: qvn_native
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "native/programs.h"
#include "platform/vk/vulkan.h"

namespace {

struct Rig {
  std::unique_ptr<Vulkan::Context> ctx;
  std::unique_ptr<Vulkan::Device> dev;
  Vulkan::Program* prog = nullptr;
  std::vector<Vulkan::ImageHandle> tex;
  Vulkan::ImageHandle colour, motion, id, depth;
  bool ok = false;
  Rig() {
    if (!Vulkan::Context::init_loader(nullptr, false)) return;
    ctx = std::make_unique<Vulkan::Context>(1u);
    if (!ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) return;
    dev = std::make_unique<Vulkan::Device>();
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
    prog = qvnnative::DrawProgram(*dev);
    std::vector<uint32_t> px(64 * 64, 0x80FFFFFFu);
    for (int i = 0; i < 8; ++i) {
      Vulkan::ImageInitialData init{px.data(), 0};
      tex.push_back(dev->create_image(Vulkan::ImageCreateInfo::immutable_2d_image(64, 64, VK_FORMAT_R8G8B8A8_UNORM), &init));
    }
    colour = dev->create_image(Vulkan::ImageCreateInfo::render_target(1024, 896, VK_FORMAT_R8G8B8A8_UNORM));
    motion = dev->create_image(Vulkan::ImageCreateInfo::render_target(1024, 896, VK_FORMAT_R16G16_SFLOAT));
    id = dev->create_image(Vulkan::ImageCreateInfo::render_target(1024, 896, VK_FORMAT_R16_UNORM));
    depth = dev->create_image(Vulkan::ImageCreateInfo::render_target(1024, 896, VK_FORMAT_D32_SFLOAT));
    ok = prog && colour && motion && id && depth;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_Record2000Draws(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  Vulkan::Device& dev = *r.dev;
  const uint32_t n = 2000, verts = 12;
  const VkDeviceSize stride = std::max<VkDeviceSize>(352, dev.get_gpu_properties().limits.minUniformBufferOffsetAlignment);
  for (auto _ : state) {
    Vulkan::BufferCreateInfo ub;
    ub.domain = Vulkan::BufferDomain::LinkedDeviceHostPreferDevice;
    ub.size = stride * n + 16 * n;
    ub.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    Vulkan::BufferHandle ubo = dev.create_buffer(ub);
    Vulkan::BufferCreateInfo vb;
    vb.domain = Vulkan::BufferDomain::LinkedDeviceHostPreferDevice;
    vb.size = VkDeviceSize{48} * verts * n;
    vb.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    Vulkan::BufferHandle vbo = dev.create_buffer(vb);
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    for (Vulkan::Image* img : {r.colour.get(), r.motion.get(), r.id.get()})
      cmd->image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    cmd->image_barrier(*r.depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT,
                       VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = r.colour.get();
    rp.color_attachments[1] = r.motion.get();
    rp.color_attachments[2] = r.id.get();
    rp.num_color_attachments = 3;
    rp.depth_stencil = r.depth.get();
    rp.clear_attachments = rp.store_attachments = 7;
    rp.op_flags = Vulkan::RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT | Vulkan::RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT;
    cmd->begin_render_pass(rp);
    cmd->set_opaque_state();
    cmd->set_program(r.prog);
    cmd->set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    cmd->set_vertex_attrib(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
    cmd->set_vertex_attrib(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16);
    cmd->set_vertex_attrib(2, 0, VK_FORMAT_R32_SFLOAT, 32);
    cmd->set_vertex_attrib(3, 0, VK_FORMAT_R32G32B32_SFLOAT, 36);
    auto* u = static_cast<uint8_t*>(ubo->get_mapped());
    auto* v = static_cast<uint8_t*>(vbo->get_mapped());
    // Identity matrix and viewport onto a 512 x 448 region; small strips of real triangles.
    float block[88] = {};
    block[0] = block[5] = block[10] = block[15] = 1.0f;
    block[16] = block[17] = block[18] = 1.0f;
    block[24] = block[25] = block[26] = block[27] = 1.0f;
    block[38] = 1.0f / 512;
    block[39] = 1.0f / 448;
    block[40] = 0x1p-32f;
    std::vector<float> vert(12 * verts, 0.0f);
    for (uint32_t k = 0; k < verts; ++k) {
      vert[12 * k + 0] = 10.0f + 4.0f * (k / 2);
      vert[12 * k + 1] = 10.0f + 4.0f * (k % 2);
      vert[12 * k + 2] = 1000.0f;
      vert[12 * k + 3] = 1.0f;
      vert[12 * k + 4] = vert[12 * k + 5] = vert[12 * k + 6] = vert[12 * k + 7] = 128.0f;
    }
    for (uint32_t i = 0; i < n; ++i) {
      block[28] = float(i % 7);
      memcpy(u + stride * i, block, sizeof block);
      memcpy(v + size_t{48} * verts * i, vert.data(), vert.size() * sizeof(float));
      cmd->set_blend_enable(i % 16 < 4);
      cmd->set_depth_compare(i % 32 < 8 ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_GREATER_OR_EQUAL);
      cmd->set_vertex_binding(0, *vbo, VkDeviceSize{48} * verts * i, 48);
      if (i % 50 == 0) cmd->set_texture(0, 1, *r.tex[(i / 50) % r.tex.size()], Vulkan::StockSampler::NearestClamp);
      cmd->set_scissor({{0, 0}, {1024, 896}});
      // A range of its own gives every draw a descriptor set of new content.
      cmd->set_uniform_buffer(0, 0, *ubo, stride * i, state.range(0) ? 352 + 16 * i : 352);
      cmd->draw(verts);
    }
    cmd->end_render_pass();
    state.PauseTiming();
    cmd.reset();  // recorded, never submitted: the CPU side is what is measured
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Record2000Draws)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
