#version 450
// Three targets as the native redraw has them: colour, motion (two channels), id.
layout(push_constant) uniform Push { vec4 color; float depth; } pc;
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_motion;
layout(location = 2) out float out_id;
void main() {
  out_color = pc.color;
  out_motion = pc.color.gb;
  out_id = pc.color.a;
}
