// The device ops' kernels (OpenCL C 1.2). The build copies this file beside
// the programs as default.metallib; the device builds it at start.
//
// Half-precision data is read and written with vload_half / vstore_half,
// so no half-precision extension is needed. Each constant block is one
// by-value struct argument after the buffers.

typedef struct { uint B, H, T, D; float scale; } AttentionParams;
typedef struct { uint rows, dim; float eps; } LayerNormParams;
typedef struct { uint M, N, K; } MatmulParams;
typedef struct { uint B, H, T, D; } RopeParams;
typedef struct { uint n; } CountParams;

#define MAX_HEAD_DIM 256
#define GROUP 256

// Causal attention: thread t of group (b, h) attends to positions 0..t with
// an online softmax, keeping one accumulator per head dimension.
__kernel void attention_fused_f16(__global const half* q, __global const half* k, __global const half* v,
                                  __global half* o, AttentionParams p) {
  const uint t = get_local_id(0);
  if (t >= p.T) return;
  const ulong base = (ulong)get_group_id(0) * p.T * p.D;
  float acc[MAX_HEAD_DIM];
  for (uint d = 0; d < p.D; ++d) acc[d] = 0.0f;
  float m = -INFINITY;
  float l = 0.0f;
  for (uint j = 0; j <= t; ++j) {
    float s = 0.0f;
    for (uint d = 0; d < p.D; ++d) s += vload_half(base + (ulong)t * p.D + d, q) * vload_half(base + (ulong)j * p.D + d, k);
    s *= p.scale;
    const float mn = fmax(m, s);
    const float corr = exp(m - mn);
    const float w = exp(s - mn);
    l = l * corr + w;
    for (uint d = 0; d < p.D; ++d) acc[d] = acc[d] * corr + w * vload_half(base + (ulong)j * p.D + d, v);
    m = mn;
  }
  for (uint d = 0; d < p.D; ++d) vstore_half(acc[d] / l, base + (ulong)t * p.D + d, o);
}

// Sum of one value per thread over the group (256 threads).
float group_sum(__local float* red, float value) {
  const uint lid = get_local_id(0);
  red[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = GROUP / 2; s > 0; s >>= 1) {
    if (lid < s) red[lid] += red[lid + s];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float total = red[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return total;
}

float group_max(__local float* red, float value) {
  const uint lid = get_local_id(0);
  red[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = GROUP / 2; s > 0; s >>= 1) {
    if (lid < s) red[lid] = fmax(red[lid], red[lid + s]);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float total = red[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return total;
}

__kernel void layernorm_f32(__global const float* x, __global const float* w, __global const float* b,
                            __global float* out, LayerNormParams p) {
  __local float red[GROUP];
  const uint lid = get_local_id(0);
  const ulong row = get_group_id(0);
  if (row >= p.rows) return;
  __global const float* xr = x + row * p.dim;
  __global float* yr = out + row * p.dim;
  float s = 0.0f;
  for (uint i = lid; i < p.dim; i += GROUP) s += xr[i];
  const float mean = group_sum(red, s) / (float)p.dim;
  float v = 0.0f;
  for (uint i = lid; i < p.dim; i += GROUP) {
    const float c = xr[i] - mean;
    v += c * c;
  }
  const float inv = rsqrt(group_sum(red, v) / (float)p.dim + p.eps);
  for (uint i = lid; i < p.dim; i += GROUP) yr[i] = (xr[i] - mean) * inv * w[i] + b[i];
}

__kernel void matmul_f32(__global const float* a, __global const float* b, __global float* c, MatmulParams p) {
  const uint col = get_global_id(0);
  const uint row = get_global_id(1);
  if (row >= p.M || col >= p.N) return;
  float s = 0.0f;
  for (uint k = 0; k < p.K; ++k) s += a[(ulong)row * p.K + k] * b[(ulong)k * p.N + col];
  c[(ulong)row * p.N + col] = s;
}

__kernel void rope_f16(__global const half* x, __global const half* cos_cache, __global const half* sin_cache,
                       __global half* out, RopeParams p) {
  const uint i = get_local_id(0);
  const uint half_d = p.D / 2;
  if (i >= half_d) return;
  const ulong g = get_group_id(0);
  const ulong t = g % p.T;
  const ulong base = g * p.D;
  const float c = vload_half(t * half_d + i, cos_cache);
  const float s = vload_half(t * half_d + i, sin_cache);
  const float x1 = vload_half(base + i, x);
  const float x2 = vload_half(base + i + half_d, x);
  vstore_half(x1 * c - x2 * s, base + i, out);
  vstore_half(x2 * c + x1 * s, base + i + half_d, out);
}

__kernel void softmax_f32(__global const float* x, __global float* out, CountParams p) {
  __local float red[GROUP];
  const uint lid = get_local_id(0);
  float m = -INFINITY;
  for (uint i = lid; i < p.n; i += GROUP) m = fmax(m, x[i]);
  m = group_max(red, m);
  float s = 0.0f;
  for (uint i = lid; i < p.n; i += GROUP) s += exp(x[i] - m);
  s = group_sum(red, s);
  for (uint i = lid; i < p.n; i += GROUP) out[i] = exp(x[i] - m) / s;
}

// Q4_0: per 32 weights, a half scale d and 16 bytes of 4-bit codes (weight j
// in the low nibble of byte j for j < 16, else the high nibble of byte
// j - 16); weight = (code - 8) × d. One thread per pair of weights.
__kernel void q4_0_dequant(__global const uchar* in, __global float* out, CountParams p) {
  const uint pair = get_global_id(0);
  const uint e = pair * 2;
  if (e >= p.n) return;
  const uint blk = e / 32;
  __global const uchar* b = in + (ulong)blk * 18;
  const float d = vload_half(0, (__global const half*)b);
  for (uint k = 0; k < 2 && e + k < p.n; ++k) {
    const uint j = (e + k) % 32;
    const uint code = j < 16 ? (b[2 + j] & 0xF) : (b[2 + j - 16] >> 4);
    out[e + k] = ((int)code - 8) * d;
  }
}

// Q8_0: per 32 weights, a half scale d and 32 signed bytes.
__kernel void q8_0_dequant(__global const uchar* in, __global float* out, CountParams p) {
  const uint e = get_global_id(0);
  if (e >= p.n) return;
  __global const uchar* b = in + (ulong)(e / 32) * 34;
  const float d = vload_half(0, (__global const half*)b);
  out[e] = (float)((char)b[2 + e % 32]) * d;
}

// Q4_K: per 256 weights, half d and dmin, 12 bytes of packed 6-bit scales
// and mins for eight sub-blocks of 32, then 128 bytes of 4-bit codes (each
// 64-weight chunk uses 32 bytes: low nibbles first, then high nibbles);
// weight = d × scale × code - dmin × min.
void q4k_scale_min(uint j, __global const uchar* s, uint* sc, uint* mn) {
  if (j < 4) {
    *sc = s[j] & 63;
    *mn = s[j + 4] & 63;
  } else {
    *sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
    *mn = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

__kernel void q4_k_dequant(__global const uchar* in, __global float* out, CountParams p) {
  const uint pair = get_global_id(0);
  const uint e0 = pair * 2;
  if (e0 >= p.n) return;
  __global const uchar* b = in + (ulong)(e0 / 256) * 144;
  const float d = vload_half(0, (__global const half*)b);
  const float dmin = vload_half(1, (__global const half*)b);
  __global const uchar* scales = b + 4;
  __global const uchar* qs = b + 16;
  for (uint k = 0; k < 2 && e0 + k < p.n; ++k) {
    const uint e = (e0 + k) % 256;
    const uint chunk = e / 64;
    const uint r = e % 64;
    const uint sub = chunk * 2 + (r >= 32 ? 1 : 0);
    const uchar byte = qs[chunk * 32 + (r % 32)];
    const uint code = r < 32 ? (byte & 0xF) : (byte >> 4);
    uint sc, mn;
    q4k_scale_min(sub, scales, &sc, &mn);
    out[e0 + k] = d * (float)sc * (float)code - dmin * (float)mn;
  }
}
