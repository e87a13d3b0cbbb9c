#version 450
#extension GL_GOOGLE_include_directive : require
// Test probe: the skinned vertex program of the draw's block for every vertex of a buffer,
// each result written out so that the test can hold it against its own arithmetic.
layout(local_size_x = 1) in;
#include "../../shaders/skin_math.glsl"

struct Vertex {
  vec4 pos_u, nrm_v, colour;
  uvec4 refs;
  vec4 weights, prev;
};
layout(set = 0, binding = 4, std430) readonly buffer Ins { Vertex v[]; } ins;
layout(set = 0, binding = 5, std430) writeonly buffer Outs { vec4 o[]; } outs;
layout(push_constant) uniform Push { int pass; } pc;

void main() {
  uint i = gl_GlobalInvocationID.x;
  Vertex a = ins.v[i];
  SkinVertex s = skin_vertex(a.pos_u, a.nrm_v, a.colour, a.refs, a.weights, a.prev, pc.pass, i == 0u);
  uint at = i * 7u;
  outs.o[at + 0u] = s.colour;
  outs.o[at + 1u] = vec4(s.uv, s.fog, s.q);
  outs.o[at + 2u] = s.clip;
  outs.o[at + 3u] = s.prev;
  outs.o[at + 4u] = vec4(s.N, 0.0);
  outs.o[at + 5u] = vec4(s.P, 0.0);
  outs.o[at + 6u] = vec4(s.screen, 0.0);
}
