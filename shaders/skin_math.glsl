// The vertex programs of the game's skinned and lit models as the PS2's vector unit runs
// them: bone skinning from the palette ring, lights, reflection, fog and the GS screen
// mapping. Every product and sum saturates at the largest float as the vector unit does,
// and `precise` keeps the compiler from fusing or reordering any of it, so a processor
// doing the same steps in the same order gets the same bits.
//
// The includer provides nothing; this file declares the draw's block (set 0 binding 2) and
// the palette ring (set 0 binding 3). The draw's block is a read-only storage buffer for the
// reason native_draw.glsl gives.

layout(set = 0, binding = 2, std430) readonly buffer Skin {
  vec4 m0[4];   //   0 object-to-clip rows
  vec4 m1;      //  64 screen scale
  vec4 m2;      //  80 screen offset
  vec4 m3[3];   //  96 light directions (xyz columns), reflection origin (w)
  vec4 m4[4];   // 144 light colours 0-2, ambient
  vec4 m5;      // 208 light scale xyz, alpha scale w
  vec4 m6;      // 224 environment mapping scale and offset
  vec4 m7;      // 240 eye position
  vec4 m8;      // 256 specular colour
  vec4 m9;      // 272 texture coordinate offset
  vec4 m10;     // 288 y: specular scale
  vec4 m11;     // 304 z: mirror value
  vec4 m12[3];  // 320 reflection mapping rows
  vec4 m13;     // 368 environment pass colour
  ivec4 m14;    // 384 mode, variant, per-pixel lighting, flags
  ivec4 m15;    // 400 exponent steps, variant-1 cap bits, fog, palette base
  ivec4 m16;    // 416 x: previous palette base
  vec4 m17[4];  // 432 previous object-to-clip rows
  vec4 m18;     // 496 z: previous mirror value
  vec4 m19;     // 512 lit draws' fog: minimum, maximum, offset, scale
} k;

layout(set = 0, binding = 3, std430) readonly buffer Palette { vec4 pal[]; };

const float kMaxF = 3.4028235e38;
const int kFlagNormalise = 1, kFlagMirror = 2, kFlagHistory = 4, kFlagPrevMirror = 8;

float sat(float x) { return clamp(x, -kMaxF, kMaxF); }
vec3 sat(vec3 x) { return clamp(x, vec3(-kMaxF), vec3(kMaxF)); }
vec4 sat(vec4 x) { return clamp(x, vec4(-kMaxF), vec4(kMaxF)); }

float mul_s(float a, float b) { precise float r = a * b; return sat(r); }
vec3 mul_s(vec3 a, float b) { precise vec3 r = a * b; return sat(r); }
vec3 mul_s(vec3 a, vec3 b) { precise vec3 r = a * b; return sat(r); }
vec4 mul_s(vec4 a, float b) { precise vec4 r = a * b; return sat(r); }
float add_s(float a, float b) { precise float r = a + b; return sat(r); }
vec3 add_s(vec3 a, vec3 b) { precise vec3 r = a + b; return sat(r); }
vec4 add_s(vec4 a, vec4 b) { precise vec4 r = a + b; return sat(r); }
vec3 sub_s(vec3 a, vec3 b) { precise vec3 r = a - b; return sat(r); }
float sub_s(float a, float b) { precise float r = a - b; return sat(r); }

// c0·v.x + c1·v.y + c2·v.z, summed left to right.
vec3 comb3(vec3 c0, vec3 c1, vec3 c2, vec3 v) {
  return add_s(add_s(mul_s(c0, v.x), mul_s(c1, v.y)), mul_s(c2, v.z));
}
float dot_s(vec3 a, vec3 b) { return add_s(add_s(mul_s(a.x, b.x), mul_s(a.y, b.y)), mul_s(a.z, b.z)); }

// One bone's share: the matrix at palette vec4 base + ref - 732 applied to the point and
// the normal, times the weight. References outside 732..958 and zero weights add nothing.
void skin_bone(int base, uint word, float w, vec3 p, vec3 n, inout vec3 P, inout vec3 N) {
  uint ref = word & 0x3FFu;
  if (ref < 732u || ref > 958u || w == 0.0) return;
  int i = base + int(ref) - 732;
  vec3 r0 = pal[i].xyz, r1 = pal[i + 1].xyz, r2 = pal[i + 2].xyz, r3 = pal[i + 3].xyz;
  P = add_s(P, mul_s(add_s(comb3(r0, r1, r2, p), r3), w));
  N = add_s(N, mul_s(comb3(r0, r1, r2, n), w));
}

// Skinning by mode: 0 up to four weighted bones, 1 one bone, 2 two bones weighted by the
// float bits of words 2 and 3, 3 as 2 with the second bone optional, 4 none.
void skin(int mode, int base, uvec4 refs, vec4 w0, vec3 p, vec3 n, out vec3 P, out vec3 N) {
  if (mode == 4) {
    P = p;
    N = n;
    return;
  }
  P = vec3(0.0);
  N = vec3(0.0);
  if (mode == 0) {
    for (int j = 0; j < 4; ++j) {
      if ((refs[j] & 0xFFFFu) == 0u) break;
      skin_bone(base, refs[j], w0[j], p, n, P, N);
    }
  } else if (mode == 1) {
    skin_bone(base, refs.x, 1.0, p, n, P, N);
  } else {
    skin_bone(base, refs.x, uintBitsToFloat(refs.z), p, n, P, N);
    if (mode == 2 || (refs.y & 0xFFFFu) != 0u) skin_bone(base, refs.y, uintBitsToFloat(refs.w), p, n, P, N);
  }
}

// The skinned point alone, by the same steps as skin() takes for P.
void skin_point_bone(int base, uint word, float w, vec3 p, inout vec3 P) {
  uint ref = word & 0x3FFu;
  if (ref < 732u || ref > 958u || w == 0.0) return;
  int i = base + int(ref) - 732;
  P = add_s(P, mul_s(add_s(comb3(pal[i].xyz, pal[i + 1].xyz, pal[i + 2].xyz, p), pal[i + 3].xyz), w));
}

vec3 skin_point(int mode, int base, uvec4 refs, vec4 w0, vec3 p) {
  if (mode == 4) return p;
  vec3 P = vec3(0.0);
  if (mode == 0) {
    for (int j = 0; j < 4; ++j) {
      if ((refs[j] & 0xFFFFu) == 0u) break;
      skin_point_bone(base, refs[j], w0[j], p, P);
    }
  } else if (mode == 1) {
    skin_point_bone(base, refs.x, 1.0, p, P);
  } else {
    skin_point_bone(base, refs.x, uintBitsToFloat(refs.z), p, P);
    if (mode == 2 || (refs.y & 0xFFFFu) != 0u) skin_point_bone(base, refs.y, uintBitsToFloat(refs.w), p, P);
  }
  return P;
}

vec4 clip_of(vec4 rows[4], vec3 P) {
  return add_s(add_s(add_s(mul_s(rows[0], P.x), mul_s(rows[1], P.y)), mul_s(rows[2], P.z)), rows[3]);
}

vec3 normalised(vec3 N) {
  if ((k.m14.w & kFlagNormalise) != 0 && N != vec3(0.0)) return normalize(N);
  return N;
}

// Lit colour, reflection and texture coordinates of one point.
struct SkinColour {
  vec3 rgb;  // floored
  float a;   // floored
  vec2 uv;
};

// cap: the variant-1 diffuse cap (the float of m15.y for the first vertex, else 255).
SkinColour skin_colour(vec3 P, vec3 N, vec4 c, vec2 uv, int pass, float cap) {
  SkinColour o;
  int variant = k.m14.y;
  vec3 d = max(comb3(k.m3[0].xyz, k.m3[1].xyz, k.m3[2].xyz, N), vec3(0.0));
  vec3 lit = add_s(k.m4[3].xyz, mul_s(comb3(k.m4[0].xyz, k.m4[1].xyz, k.m4[2].xyz, d), k.m5.xyz));
  vec3 diffuse = mul_s(lit, c.rgb);
  vec3 base = min(diffuse, vec3(255.0));
  float alpha = min(mul_s(k.m5.w, c.a), 128.0);
  o.uv = vec2(add_s(uv.x, k.m9.x), add_s(uv.y, k.m9.y));
  o.rgb = base;
  o.a = alpha;
  if (variant != 0) {
    vec3 V = sub_s(k.m7.xyz, P);
    vec3 Q = sub_s(vec3(k.m3[0].w, k.m3[1].w, k.m3[2].w), P);
    float qn = dot_s(Q, N);
    vec3 num = sub_s(mul_s(N, mul_s(2.0, qn)), V);
    precise float len = sqrt(max(dot_s(V, V), 1e-30));
    precise vec3 R = num / len;
    R = sat(R);
    vec3 t = comb3(k.m3[0].xyz, k.m3[1].xyz, k.m3[2].xyz, R);
    vec3 s = max(t, vec3(0.0));
    int steps = clamp(k.m15.x, 0, 16);
    for (int i = 0; i <= steps; ++i) s = mul_s(s, s);
    vec3 spec = mul_s(mul_s(comb3(k.m4[0].xyz, k.m4[1].xyz, k.m4[2].xyz, s), k.m8.xyz), k.m10.y);
    if (pass >= 2) {
      o.rgb = k.m13.xyz;
      o.a = k.m13.w;
      vec3 e = comb3(k.m12[0].xyz, k.m12[1].xyz, k.m12[2].xyz, t);
      o.uv = vec2(add_s(mul_s(mul_s(add_s(e.x, 1.0), 0.5), k.m6.y), k.m6.x),
                  add_s(mul_s(mul_s(add_s(e.y, 1.0), 0.5), k.m6.w), k.m6.z));
    } else if (pass == 1) {
      o.rgb = min(mul_s(spec, c.rgb), vec3(255.0));
      o.a = min(c.a, 128.0);
    } else if (variant == 1) {
      o.rgb = min(add_s(min(diffuse, vec3(cap)), mul_s(spec, c.rgb)), vec3(255.0));
    } else if (variant == 3) {
      o.rgb = min(add_s(base, mul_s(spec, 128.0)), vec3(255.0));
    }
  }
  o.rgb = floor(o.rgb);
  o.a = floor(o.a);
  return o;
}

// Everything the vertex stage computes for one vertex.
struct SkinVertex {
  vec4 colour;  // floored rgb, alpha
  vec2 uv;
  float fog;
  vec4 clip;
  vec4 prev;    // previous clip position
  vec3 N;       // skinned normal
  vec3 P;       // skinned position
  vec3 screen;  // GS screen position, x and y in 1/16 pixels
  float q;      // 1 / clip.w, 0 when |w| is below the smallest normal float
};

SkinVertex skin_vertex(vec4 pos_u, vec4 nrm_v, vec4 colour, uvec4 refs, vec4 weights, vec4 prev, int pass,
                       bool first) {
  SkinVertex o;
  int mode = k.m14.x, flags = k.m14.w;
  vec3 P, N;
  skin(mode, k.m15.w, refs, weights, pos_u.xyz, nrm_v.xyz, P, N);
  N = normalised(N);
  if ((flags & kFlagMirror) != 0) P.y = sub_s(k.m11.z, P.y);
  o.P = P;
  o.N = N;
  o.clip = clip_of(k.m0, P);
  o.q = abs(o.clip.w) < 1.1754944e-38 ? 0.0 : 1.0 / o.clip.w;
  SkinColour c = skin_colour(P, N, colour, vec2(pos_u.w, nrm_v.w), pass, first ? uintBitsToFloat(k.m15.y) : 255.0);
  o.colour = vec4(c.rgb, c.a);
  o.uv = c.uv;
  if (mode == 4)
    o.fog = floor(clamp(add_s(k.m19.z, mul_s(k.m19.w, o.q)), k.m19.x, k.m19.y));
  else
    o.fog = float(k.m15.z);
  if ((flags & kFlagHistory) != 0) {
    vec3 pp, pn;
    skin(mode, k.m16.x, refs, weights, prev.xyz, vec3(0.0), pp, pn);
    if ((flags & kFlagPrevMirror) != 0) pp.y = sub_s(k.m18.z, pp.y);
    o.prev = clip_of(k.m17, pp);
  } else {
    o.prev = o.clip;
  }
  vec3 s = add_s(mul_s(mul_s(o.clip.xyz, o.q), k.m1.xyz), k.m2.xyz);
  s.xy = trunc(s.xy * 16.0) / 16.0;
  o.screen = s;
  return o;
}
