// The per-draw block of the native redraw (352 bytes, set 0 binding 0) and the
// GS pixel rules every native draw program shares: texture wrap and filtering, texture
// function, alpha test, fog and the three outputs (colour, motion, object id).
//
// A stage that includes this file defines NATIVE_FRAGMENT before it to get the pixel
// functions and the object-id row; the vertex stage sees the block's first 336 bytes.
//
// The block is a read-only storage buffer, not a uniform block: lavapipe specialises a
// shader on the uniform values its branches test (the GS bits below) and rebuilds it with
// LLVM every time a uniform block moves to another offset, never freeing the builds, which
// cost about 100 KB and a compile per draw.

layout(set = 0, binding = 0, std430) readonly buffer Draw {
  vec4 rows[4];       //   0 clip matrix rows
  vec4 vp_scale;      //  64 viewport scale (GS pixels, GS depth units)
  vec4 vp_offset;     //  80 viewport offset
  vec4 color_scale;   //  96
  vec4 uv_offset;     // 112
  vec4 fog;           // 128 minimum, maximum, offset, scale
  vec4 region;        // 144 x offset - margin, y offset, 1 / width, 1 / height
  vec4 depth;         // 160 x: depth scale
  vec4 fogcol;        // 176 FOGCOL red, green, blue (0..255)
  ivec4 gs;           // 192 x: TFX | TCC << 2 | TME << 3 | FGE << 4; y: ATE | ATST << 1 | AFAIL << 4; z: AREF; w: ALPHA.C
  vec4 fix;           // 208 x: ALPHA.FIX
  ivec4 wrap;         // 224 WMS, WMT, MMAG
  ivec4 clamp_region; // 240 MINU, MAXU, MINV, MAXV
  vec4 prev_rows[4];  // 256 previous clip matrix rows
  vec4 motion;        // 320 scale * viewport scale x, y; history flag; pass
#ifdef NATIVE_FRAGMENT
  vec4 object;        // 336 x: object id / 65535
#endif
} u;

#ifdef NATIVE_FRAGMENT

layout(set = 0, binding = 1) uniform sampler2D u_tex;

// A program specialised for one draw's texture mode and alpha test: lavapipe runs both
// sides of every branch under a mask, so the paths a draw cannot take are left out of its
// build. -1 (the default) reads the state from the block.
layout(constant_id = 0) const int kTexMode = -1;    // 0 untextured, 1 nearest, 2 bilinear
layout(constant_id = 1) const int kAlphaTest = -1;  // 0 off, 1 on (ATST and AFAIL from the block)
// The targets beside colour the redraw has: 1 motion, 2 object id (-1: both). An output
// with no target is not worked out.
layout(constant_id = 3) const int kOutputs = -1;
bool gs_motion_wanted() { return kOutputs < 0 || (kOutputs & 1) != 0; }
bool gs_id_wanted() { return kOutputs < 0 || (kOutputs & 2) != 0; }

// One texel coordinate wrapped by the GS's wrap mode (0 repeat, 1 clamp, 2 region clamp,
// 3 region repeat), then kept inside the texture whatever the registers say.
int gs_wrap(int c, int mode, int size, int mn, int mx) {
  if (mode == 0) {
    c = c & (size - 1);
  } else if (mode == 1) {
    c = clamp(c, 0, size - 1);
  } else if (mode == 2) {
    c = min(max(c, mn), mx);  // defined for crossed MIN/MAX too
  } else {
    c = (c & mn) | mx;
  }
  return clamp(c, 0, size - 1);
}

vec4 gs_texel(ivec2 c, ivec2 size) {
  c.x = gs_wrap(c.x, u.wrap.x, size.x, u.clamp_region.x, u.clamp_region.y);
  c.y = gs_wrap(c.y, u.wrap.y, size.y, u.clamp_region.z, u.clamp_region.w);
  return texelFetch(u_tex, c, 0);
}

// The texel colour T (0..255) at texture coordinate uv (0..1 over the texture): nearest,
// or bilinear from the four texels around (coordinates - 0.5) with weights in 1/16.
vec4 gs_sample(vec2 uv) {
  ivec2 size = textureSize(u_tex, 0);
  vec2 c = uv * vec2(size);
  vec4 t;
  bool bilinear = kTexMode >= 0 ? kTexMode == 2 : u.wrap.z != 0;
  if (!bilinear) {
    t = gs_texel(ivec2(floor(c)), size);
  } else {
    vec2 b = c - 0.5;
    ivec2 i = ivec2(floor(b));
    vec2 w = floor(fract(b) * 16.0) / 16.0;
    vec4 t00 = gs_texel(i, size), t10 = gs_texel(i + ivec2(1, 0), size);
    vec4 t01 = gs_texel(i + ivec2(0, 1), size), t11 = gs_texel(i + ivec2(1, 1), size);
    t = mix(mix(t00, t10, w.x), mix(t01, t11, w.x), w.y);
  }
  return floor(t * 255.0 + 0.5);
}

// Texture function: P the vertex colour, T the texel (both 0..255).
vec4 gs_tfx(vec4 P, vec4 T, int tfx, bool tcc) {
  vec3 m = floor(T.rgb * P.rgb / 128.0);
  if (tfx == 0) return vec4(min(m, 255.0), tcc ? min(floor(T.a * P.a / 128.0), 255.0) : P.a);
  if (tfx == 1) return vec4(T.rgb, tcc ? T.a : P.a);
  float a = P.a;
  if (tcc) a = tfx == 2 ? min(T.a + P.a, 255.0) : T.a;
  return vec4(min(m + P.a, 255.0), a);
}

bool gs_alpha_pass(float a, int atst, float aref) {
  switch (atst) {
    case 0: return false;
    case 1: return true;
    case 2: return a < aref;
    case 3: return a <= aref;
    case 4: return a == aref;
    case 5: return a >= aref;
    case 6: return a > aref;
    default: return a != aref;
  }
}

// The GS pixel pipeline from the vertex colour to the frame-buffer colour (0..255).
// false when the alpha test discards the fragment.
bool gs_pixel(vec4 P, vec2 uv, float f, out vec4 C) {
  int bits = u.gs.x;
  C = P;
  bool textured = kTexMode >= 0 ? kTexMode != 0 : (bits & 8) != 0;
  if (textured) C = gs_tfx(P, gs_sample(uv), bits & 3, (bits & 4) != 0);
  int at = u.gs.y;
  bool tested = kAlphaTest >= 0 ? kAlphaTest != 0 : (at & 1) != 0;
  if (tested && !gs_alpha_pass(C.a, (at >> 1) & 7, float(u.gs.z))) {
    if (((at >> 4) & 3) != 1) return false;  // AFAIL 1 writes the frame buffer anyway
  }
  if ((bits & 16) != 0) C.rgb = floor((C.rgb * f + u.fogcol.rgb * (255.0 - f)) / 256.0);
  return true;
}

// Output 0: the colour, with the blend factor (FIX when ALPHA's C is FIX, else the alpha)
// in alpha, 0x80 = 1.
vec4 gs_colour_out(vec4 C) {
  float a = u.gs.w == 2 ? u.fix.x : C.a;
  return vec4(C.rgb / 255.0, min(a / 128.0, 1.0));
}

// Output 1: screen-space motion in target pixels from the previous to this frame.
vec2 gs_motion_out(vec4 cur, vec4 prev) {
  if (cur.w <= 0.0 || prev.w <= 0.0) return vec2(0.0);
  return (cur.xy / cur.w - prev.xy / prev.w) * u.motion.xy;
}

#endif
