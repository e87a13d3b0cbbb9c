#version 450
// Shadows on the composite: each native pixel the composite shows is taken back to the
// world through the camera, then into the sun's view, and darkened by the share of a 5 x 5
// neighbourhood of the shadow map that holds a caster nearer the sun. Points in a vertical
// cylinder over a character's origin receive none (characters do not shadow themselves).
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D u_depth;  // native depth, 0..1
layout(set = 0, binding = 1) uniform sampler2D u_map;    // shadow map depth
layout(set = 0, binding = 2, rgba8) uniform image2D u_colour;
layout(set = 0, binding = 3, std140) uniform Shadow {
  vec4 inverse[4];   //   0 clip to world, rows
  vec4 light[4];     //  64 world to light, rows
  vec4 vp_scale;     // 128
  vec4 vp_offset;    // 144
  vec2 origin;       // 160 region x offset - margin, y offset
  float inv_depth;   // 168 1 / depth scale
  float strength;    // 172
  int width;         // 176 width + 2 margin, 1x
  int height;        // 180
  int scale;         // 184
  int map_size;      // 188
  float bias;        // 192
  int cylinders;     // 196
  vec4 up;           // 208
  vec4 cyl[32];      // 224 origin xyz, radius w
} u;
layout(set = 0, binding = 4, r32ui) uniform readonly uimage2D u_comp_depth;

// The world point of target pixel p at native depth d (0..1); false when it has none.
bool world_of(ivec2 p, float d, out vec3 world) {
  vec2 s = u.origin + (vec2(p) + 0.5) / float(u.scale);
  float z = d * u.inv_depth;
  vec4 c = vec4((s - u.vp_offset.xy) / u.vp_scale.xy, (z - u.vp_offset.z) / u.vp_scale.z, 1.0);
  vec4 w = c.x * u.inverse[0] + c.y * u.inverse[1] + c.z * u.inverse[2] + c.w * u.inverse[3];
  if (abs(w.w) < 1e-12) return false;
  world = w.xyz / w.w;
  return true;
}

vec3 light_of(vec3 world) {
  return (world.x * u.light[0] + world.y * u.light[1] + world.z * u.light[2] + u.light[3]).xyz;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(u.width * u.scale, u.height * u.scale);
  if (p.x >= size.x || p.y >= size.y) return;
  float d = texelFetch(u_depth, p, 0).r;
  if (d <= 0.0) return;
  float z = d * u.inv_depth;
  float cz = float(imageLoad(u_comp_depth, p).r);
  if (abs(cz - z) > max(64.0, 0.0002 * z)) return;  // the composite shows the GS here
  vec3 world;
  if (!world_of(p, d, world)) return;
  vec3 q = light_of(world);
  vec2 t = q.xy * 0.5 + 0.5;
  if (any(lessThan(t, vec2(0.0))) || any(greaterThan(t, vec2(1.0)))) return;
  float zeta = 0.5 + 0.49 * q.z;
  ivec2 texel = ivec2(t * float(u.map_size));

  // The 5 x 5 texels around the texel (each coordinate clamped into the map, as the
  // sampler's edge clamp does for a gather) as nine 2 x 2 gathers over the 6 x 6 block from
  // texel - 2; the sixth row and column weigh nothing. Gather order: (x, y+1), (x+1, y+1),
  // (x+1, y), (x, y).
  vec4 g[9];
  float nearest = 0.0;
  float inv = 1.0 / float(u.map_size);
  for (int i = 0; i < 9; ++i) {
    ivec2 c = texel + ivec2(2 * (i % 3) - 2, 2 * (i / 3) - 2);
    g[i] = textureGather(u_map, vec2(c + 1) * inv);
    nearest = max(nearest, max(max(g[i].x, g[i].y), max(g[i].z, g[i].w)));
  }
  // The bias is at least the uniform one: no texel beyond it, no shadow.
  if (!(nearest > zeta + u.bias)) return;

  float slope = 0.0;
  ivec2 nb[2] = ivec2[2](ivec2(p.x + u.scale, p.y), ivec2(p.x, p.y + u.scale));
  for (int i = 0; i < 2; ++i) {
    ivec2 n = clamp(nb[i], ivec2(0), size - 1);
    float dn = texelFetch(u_depth, n, 0).r;
    vec3 wn;
    if (dn <= 0.0 || !world_of(n, dn, wn)) continue;
    vec3 qn = light_of(wn);
    float run = max(length((qn.xy - q.xy) * 0.5 * float(u.map_size)), 0.001);
    slope = max(slope, abs(qn.z - q.z) * 0.49 / run);
  }
  float b = u.bias + 3.0 * slope;

  // Weights (3 - |dx|) (3 - |dy|) over dx, dy from -2 to 2; 81 in all.
  const float wt[6] = float[6](1.0, 2.0, 3.0, 2.0, 1.0, 0.0);
  float hit = 0.0;
  for (int i = 0; i < 9; ++i) {
    int x = 2 * (i % 3), y = 2 * (i / 3);
    hit += g[i].w > zeta + b ? wt[x] * wt[y] : 0.0;
    hit += g[i].z > zeta + b ? wt[x + 1] * wt[y] : 0.0;
    hit += g[i].x > zeta + b ? wt[x] * wt[y + 1] : 0.0;
    hit += g[i].y > zeta + b ? wt[x + 1] * wt[y + 1] : 0.0;
  }
  float shadow = hit / 81.0;
  if (shadow <= 0.0) return;
  // Characters do not shadow themselves.
  for (int i = 0; i < u.cylinders; ++i) {
    vec3 v = world - u.cyl[i].xyz;
    float h = dot(v, u.up.xyz);
    if (h > 0.005 * u.cyl[i].w && length(v - u.up.xyz * h) < u.cyl[i].w) return;
  }
  vec4 c = imageLoad(u_colour, p);
  imageStore(u_colour, p, vec4(c.rgb * (1.0 - u.strength * shadow), c.a));
}
