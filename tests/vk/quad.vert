#version 450
// Position in pixels, texture coordinate and colour, as a 2D overlay vertex.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(push_constant) uniform Push { vec2 scale; vec2 translate; } pc;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
void main() {
  v_uv = uv;
  v_color = color;
  gl_Position = vec4(pos * pc.scale + pc.translate, 0.0, 1.0);
}
