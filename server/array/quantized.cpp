// Affine group quantization and quantized matrix products.
#include "server/array/quantized.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "server/array/amx.hpp"
#include "server/array/blas.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"

namespace vnxp::mx {

using namespace detail;

namespace {

constexpr int64_t kSmallM = kPromptRows - 1;
// Products without AMX dequantize a cache-sized panel of weights at a time
// (qgemm) and take x in blocks of at most this many rows: a block of x far
// larger than the caches would be read from memory once per panel.
constexpr int64_t kPromptRows = 2048;
// Otherwise products dequantize up to this many weights at once (128 MB of
// float32) and hand them to one sgemm.
constexpr int64_t kBlockElems = int64_t{1} << 25;

struct QParams {
  int group_size;
  int bits;
};

QParams check_params(const char* op, std::optional<int> group_size, std::optional<int> bits, const std::string& mode) {
  if (mode != "affine")
    throw std::invalid_argument(fmt::format("[{}] Invalid quantization mode '{}'; only 'affine' is supported.", op, mode));
  const int gs = group_size.value_or(64), b = bits.value_or(4);
  if (gs != 32 && gs != 64 && gs != 128)
    fail(fmt::format("[{}] The requested group size {} is not supported. The supported group sizes are 32, 64 and 128.",
                     op, gs));
  if (b != 2 && b != 3 && b != 4 && b != 5 && b != 6 && b != 8)
    fail(fmt::format("[{}] The requested number of bits {} is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.",
                     op, b));
  return {gs, b};
}

// Checks a packed matrix stack and returns K (the unpacked row length).
int64_t check_packed(const char* op, const array& w, const array& scales, const std::optional<array>& biases,
                     QParams p) {
  if (w.dtype() != uint32) fail(fmt::format("[{}] The weight matrix should be uint32 but received {}.", op, dtype_name(w.dtype())));
  if (w.ndim() < 2) fail(fmt::format("[{}] The packed weights must have at least two dimensions.", op));
  if (!is_floating_point(scales.dtype())) fail(fmt::format("[{}] Scales must be floating point.", op));
  const int64_t K = static_cast<int64_t>(w.shape(-1)) * 32 / p.bits;
  Shape expect = w.shape();
  expect.back() = static_cast<int32_t>(K / p.group_size);
  if (K % p.group_size != 0 || scales.shape() != expect)
    fail(fmt::format("[{}] Shape of scales {} does not match the packed weights {} with group size {} and {} bits.", op,
                     shape_str(scales.shape()), shape_str(w.shape()), p.group_size, p.bits));
  if (biases && biases->shape() != scales.shape())
    fail(fmt::format("[{}] Shape of biases {} does not match the scales {}.", op, shape_str(biases->shape()),
                     shape_str(scales.shape())));
  return K;
}

Dtype out_dtype(const array& x, const array& scales, const std::optional<array>& biases) {
  Dtype dt = promote_types(x.dtype(), scales.dtype());
  if (biases) dt = promote_types(dt, biases->dtype());
  if (!is_floating_point(dt)) dt = float32;
  return dt;
}

// Scales and biases read in place in their own dtype (float32, bfloat16 or
// float16; other float types are converted to float32 once).
struct ScaleData {
  array s;
  std::optional<array> b;
  ScaleType st = ScaleType::f32;
  size_t es = 4;
  const char* sp(int64_t offset) const { return cdata(s) + offset * static_cast<int64_t>(es); }
  const char* bp(int64_t offset) const { return b ? cdata(*b) + offset * static_cast<int64_t>(es) : nullptr; }
};

ScaleData scale_data(const array& scales, const std::optional<array>& biases) {
  Dtype dt = scales.dtype();
  if (dt != bfloat16 && dt != float16) dt = float32;
  ScaleData d{contiguous(cast(scales, dt)), std::nullopt, ScaleType::f32, dt.size};
  if (biases) d.b = contiguous(cast(*biases, dt));
  d.st = dt == bfloat16 ? ScaleType::bf16 : dt == float16 ? ScaleType::f16 : ScaleType::f32;
  return d;
}

// y [M, N] = x [M, K] * W^T for one packed matrix of N rows; the matrix's
// scales start at element `soff` of `sd`.
void qmm_rows(const float* x, bool x_bf16, int64_t M, const uint32_t* w, const ScaleData& sd, int64_t soff, int64_t N,
              int64_t K, QParams p, float* y) {
  if (M == 0 || N == 0) return;
  if (M <= kSmallM) {
    qgemv(x, x_bf16, M, w, sd.sp(soff), sd.bp(soff), sd.st, N, K, p.bits, p.group_size, y);
    return;
  }
  // Blocks of equal size (a last block of a few rows would dequantize the
  // whole matrix for them). qgemm declines for a CPU or shape without its
  // kernels or for too many rows; no later block is larger than the first,
  // so only the first block may be declined.
  const int64_t blocks = (M + kPromptRows - 1) / kPromptRows, mb = (M + blocks - 1) / blocks;
  bool done = true;
  for (int64_t m0 = 0; m0 < M && done; m0 += mb)
    done = qgemm(x + m0 * K, std::min(mb, M - m0), w, sd.sp(soff), sd.bp(soff), sd.st, N, K, p.bits, p.group_size,
                 y + m0 * N);
  if (done) return;
  ensure_blas();
  const int64_t words = K * p.bits / 32, groups = K / p.group_size;
  const int64_t block_rows = std::max<int64_t>(64, kBlockElems / std::max<int64_t>(K, 1));
  std::vector<float> block(static_cast<size_t>(std::min(N, block_rows) * K));
  for (int64_t n0 = 0; n0 < N; n0 += block_rows) {
    const int64_t nb = std::min(block_rows, N - n0);
    dequantize_rows(w + n0 * words, sd.sp(soff + n0 * groups), sd.bp(soff + n0 * groups), sd.st, nb, K, p.bits,
                    p.group_size, block.data());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(nb), static_cast<int>(K),
                1.0f, x, static_cast<int>(K), block.data(), static_cast<int>(K), 0.0f, y + n0, static_cast<int>(N));
  }
}

// Prefill-size products of bfloat16 activations on AMX tiles: 4- and 8-bit
// weights are dequantized to bfloat16 as their panels are packed; other
// widths dequantize a panel of rows at a time to bfloat16 with the
// remainder as a second part (float32 activations keep the float32
// product).
bool use_amx(const array& x, int64_t M) { return M > kSmallM && x.dtype() == bfloat16 && amx_available(); }

// y [M, N] = x [M, K] * W^T on AMX tiles, x bfloat16 bits.
void qmm_rows_amx(const uint16_t* x, int64_t M, const uint32_t* w, const ScaleData& sd, int64_t soff, int64_t N,
                  int64_t K, QParams p, AmxOut y) {
  if (quant_amx_fits(p.bits, p.group_size)) {
    const QuantWeights qw{w, sd.sp(soff), sd.bp(soff), sd.st, p.bits, p.group_size};
    gemm_q_amx(x, K, qw, y, M, N, K);
    return;
  }
  const int64_t words = K * p.bits / 32, groups = K / p.group_size;
  const WeightRows rows = [&](int64_t n0, int64_t count, int64_t k0, int64_t len, uint16_t* hi, uint16_t* lo,
                              int64_t ld) {
    dequantize_rows_bf16(w + n0 * words, sd.sp(soff + n0 * groups), sd.bp(soff + n0 * groups), sd.st, count, K, k0, len,
                         p.bits, p.group_size, hi, lo, ld);
  };
  // The dequantized weights keep about 16 significant bits (hi + lo), so the
  // product matches the float32 one of the dequantized matrix closely.
  gemm_bf16_amx(x, K, rows, true, y, M, N, K);
}

AmxOut amx_out(array& out, int64_t ld) {
  if (out.dtype() == bfloat16) return AmxOut{nullptr, reinterpret_cast<uint16_t*>(mdata(out)), ld};
  return AmxOut{reinterpret_cast<float*>(mdata(out)), nullptr, ld};
}

// Dequantizes `rows` rows of one matrix whose scales start at `soff`.
void dequant_matrix(const uint32_t* w, const ScaleData& sd, int64_t soff, int64_t rows, int64_t K, QParams p,
                    float* out) {
  dequantize_rows(w, sd.sp(soff), sd.bp(soff), sd.st, rows, K, p.bits, p.group_size, out);
}

array f32c(const array& a) { return to_f32(contiguous(a)); }
const float* fptr(const array& a) { return reinterpret_cast<const float*>(cdata(a)); }

}  // namespace

std::vector<array> quantize(const array& w, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode) {
  const QParams p = check_params("quantize", group_size, bits, mode);
  if (w.ndim() < 2) fail("[quantize] The matrix to be quantized must have at least 2 dimensions.");
  if (!is_floating_point(w.dtype())) fail("[quantize] Only floating point matrices can be quantized.");
  const int64_t K = w.shape(-1);
  if (K % p.group_size != 0)
    fail(fmt::format("[quantize] The last dimension of the matrix needs to be divisible by the quantization group size "
                     "{}. However the provided matrix has shape {}",
                     p.group_size, shape_str(w.shape())));
  const Dtype dt = w.dtype();
  array wf = f32c(w);
  const float* src = fptr(wf);
  const int64_t rows = static_cast<int64_t>(w.size()) / std::max<int64_t>(K, 1);
  const int64_t groups = K / p.group_size, words = K * p.bits / 32;
  Shape wq_shape = w.shape(), s_shape = w.shape();
  wq_shape.back() = static_cast<int32_t>(words);
  s_shape.back() = static_cast<int32_t>(groups);
  array wq = zeros(wq_shape, uint32);
  std::vector<float> sc(rows * groups), bi(rows * groups);
  uint32_t* q = reinterpret_cast<uint32_t*>(mdata(wq));
  const float levels = static_cast<float>((1 << p.bits) - 1);
  // Scale and bias are rounded to the output dtype first, so the codes are
  // chosen against the values dequantization will use.
  auto round_dt = [&](float v) {
    char buf[8];
    float out;
    convert(&v, float32, buf, dt, 1);
    convert(buf, dt, &out, float32, 1);
    return out;
  };
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t* qrow = q + r * words;
    for (int64_t g = 0; g < groups; ++g) {
      const float* x = src + r * K + g * p.group_size;
      float lo = x[0], hi = x[0];
      for (int i = 1; i < p.group_size; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
      }
      // Scale and bias are rounded to the output dtype first, so the codes
      // are chosen against the values dequantization will use.
      const float scale = round_dt(std::max((hi - lo) / levels, 1e-7f));
      const float bias = round_dt(lo);
      sc[r * groups + g] = scale;
      bi[r * groups + g] = bias;
      for (int i = 0; i < p.group_size; ++i) {
        const float v = std::nearbyint((x[i] - bias) / scale);
        const uint32_t code = static_cast<uint32_t>(std::clamp(v, 0.0f, levels));
        const int64_t k = g * p.group_size + i;
        const uint64_t bit = static_cast<uint64_t>(k) * p.bits;
        const unsigned shift = bit & 31;
        qrow[bit >> 5] |= code << shift;
        if (shift + p.bits > 32) qrow[(bit >> 5) + 1] |= code >> (32 - shift);
      }
    }
  }
  return {wq, astype(array(sc.data(), s_shape, float32), dt), astype(array(bi.data(), s_shape, float32), dt)};
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases,
                 std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                 std::optional<Dtype> dtype) {
  const QParams p = check_params("dequantize", group_size, bits, mode);
  const int64_t K = check_packed("dequantize", w, scales, biases, p);
  const Dtype dt = dtype.value_or(scales.dtype());
  Shape shape = w.shape();
  shape.back() = static_cast<int32_t>(K);
  if (!is_floating_point(dt)) fail("[dequantize] The output dtype must be floating point.");
  array out = make_array(shape, dt);
  const ScaleData sd = scale_data(scales, biases);
  array wc = contiguous(w);
  const int64_t rows = K ? static_cast<int64_t>(shape_size(shape)) / K : 0;
  const uint32_t* wp = reinterpret_cast<const uint32_t*>(cdata(wc));
  const int64_t words = K * p.bits / 32, groups = K / p.group_size;
  if (dt == float32) {
    dequant_matrix(wp, sd, 0, rows, K, p, reinterpret_cast<float*>(mdata(out)));
    return out;
  }
  // Other dtypes go through a bounded float32 block (a whole embedding
  // table in float32 would double the memory of the result).
  const int64_t block_rows = std::max<int64_t>(1, (int64_t{1} << 22) / std::max<int64_t>(K, 1));
  std::vector<float> block(static_cast<size_t>(std::min(rows, block_rows) * K));
  char* o = mdata(out);
  for (int64_t r0 = 0; r0 < rows; r0 += block_rows) {
    const int64_t nb = std::min(block_rows, rows - r0);
    dequant_matrix(wp + r0 * words, sd, r0 * groups, nb, K, p, block.data());
    convert(block.data(), float32, o + r0 * K * static_cast<int64_t>(dt.size), dt, static_cast<size_t>(nb * K));
  }
  return out;
}

namespace {

// Decode-size products (x with at most kSmallM rows) of one x with several
// [N, K] matrices of one scale dtype in one pass over the worker pool, with
// bfloat16 results rounded by the kernel's threads; nothing when the inputs
// do not fit that path. With `residual` (one matrix, a bfloat16 result of
// the residual's shape and dtype) the result is residual + product.
std::optional<std::vector<array>> decode_products(const array& x, const std::vector<QuantizedMatrix>& mats,
                                                  QParams p, const array* residual = nullptr) {
  if (mats.empty() || x.ndim() < 1) return std::nullopt;
  const int64_t K = x.shape(-1);
  const int64_t M = K ? static_cast<int64_t>(x.size()) / K : 0;
  if (M == 0 || M > kSmallM) return std::nullopt;
  for (const auto& m : mats)
    if (m.w.ndim() != 2 || check_packed("quantized_matmul", m.w, m.scales, m.biases, p) != K ||
        m.scales.dtype() != mats[0].scales.dtype() || (m.biases && m.biases->dtype() != m.scales.dtype()))
      return std::nullopt;
  if (residual) {
    Shape shape = x.shape();
    shape.back() = mats[0].w.shape(0);
    if (mats.size() != 1 || out_dtype(x, mats[0].scales, mats[0].biases) != bfloat16 ||
        residual->dtype() != bfloat16 || residual->shape() != shape)
      return std::nullopt;
  }
  // bfloat16 activations go to the kernels as they are; others as float32.
  const bool x16 = x.dtype() == bfloat16;
  array xf = x16 ? contiguous(x) : f32c(x);
  std::vector<ScaleData> sds;
  std::vector<array> ws, outs;
  std::vector<QMatrix> qm;
  sds.reserve(mats.size());
  ws.reserve(mats.size());
  outs.reserve(mats.size());
  qm.reserve(mats.size());
  for (const auto& m : mats) {
    sds.push_back(scale_data(m.scales, m.biases));
    ws.push_back(contiguous(m.w));
    Shape shape = x.shape();
    shape.back() = m.w.shape(0);
    outs.push_back(make_array(shape, out_dtype(x, m.scales, m.biases) == bfloat16 ? bfloat16 : float32));
  }
  const std::optional<array> res = residual ? std::optional<array>(contiguous(*residual)) : std::nullopt;
  for (size_t i = 0; i < mats.size(); ++i) {
    const bool b16 = outs[i].dtype() == bfloat16;
    char* y = mdata(outs[i]);
    qm.push_back(QMatrix{reinterpret_cast<const uint32_t*>(cdata(ws[i])), sds[i].sp(0), sds[i].bp(0),
                         static_cast<int64_t>(mats[i].w.shape(0)), b16 ? nullptr : reinterpret_cast<float*>(y),
                         b16 ? reinterpret_cast<uint16_t*>(y) : nullptr,
                         res ? reinterpret_cast<const uint16_t*>(cdata(*res)) : nullptr});
  }
  // The weights stay alive for a chunk still running on a paused thread
  // after the product returned (the kernels then run held-up chunks again).
  KeepAlive keep;
  keep.reserve(3 * mats.size());
  for (size_t i = 0; i < mats.size(); ++i) {
    keep.push_back(ws[i].desc());
    keep.push_back(sds[i].s.desc());
    if (sds[i].b) keep.push_back(sds[i].b->desc());
  }
  if (x16) {
    qgemv_many_bf16(reinterpret_cast<const uint16_t*>(cdata(xf)), M, qm.data(), qm.size(), sds[0].st, K, p.bits,
                    p.group_size, std::move(keep));
  } else {
    qgemv_many(fptr(xf), false, M, qm.data(), qm.size(), sds[0].st, K, p.bits, p.group_size, std::move(keep));
  }
  for (size_t i = 0; i < mats.size(); ++i) outs[i] = astype(outs[i], out_dtype(x, mats[i].scales, mats[i].biases));
  return outs;
}

// The most input rows one pass of row_products spans: the kernels prepare
// every row of a pass's x, and keep room for each row's results, for each
// matrix row.
constexpr int64_t kRowSpan = 16;

// One product of row_products: row x_row of x times the [N, K] matrix at w
// whose scales and biases start at s and b (b may be null).
struct RowMatrix {
  const uint32_t* w;
  const char* s;
  const char* b;
  int64_t x_row;
};

// y [P, N]: row x_row of x [R, K] times each matrix, as qgemv of that one
// row gives it, with x float32 (xf) or bfloat16 bits (xb), exactly one
// given; the results float32 (y) or rounded to bfloat16 on the worker
// threads (y_bf16), exactly one given. Matrices whose input rows lie within
// kRowSpan consecutive rows share one pass over the worker pool.
void row_products(const float* xf, const uint16_t* xb, int64_t K, const std::vector<RowMatrix>& mats, int64_t N,
                  ScaleType st, QParams p, float* y, uint16_t* y_bf16, const KeepAlive& keep) {
  std::vector<QMatrix> qm;
  for (size_t i = 0; i < mats.size();) {
    int64_t lo = mats[i].x_row, hi = lo;
    size_t end = i + 1;
    for (; end < mats.size(); ++end) {
      const int64_t l = std::min(lo, mats[end].x_row), h = std::max(hi, mats[end].x_row);
      if (h - l >= kRowSpan) break;
      lo = l;
      hi = h;
    }
    qm.clear();
    for (size_t m = i; m < end; ++m) {
      const int64_t at = static_cast<int64_t>(m) * N;
      QMatrix q{mats[m].w, mats[m].s, mats[m].b, N, y ? y + at : nullptr};
      if (y_bf16) q.y_bf16 = y_bf16 + at;
      q.x_row = mats[m].x_row - lo;
      qm.push_back(q);
    }
    if (xb) {
      qgemv_many_bf16(xb + lo * K, hi - lo + 1, qm.data(), qm.size(), st, K, p.bits, p.group_size, keep);
    } else {
      qgemv_many(xf + lo * K, false, hi - lo + 1, qm.data(), qm.size(), st, K, p.bits, p.group_size, keep);
    }
    i = end;
  }
}

// Prompt-size products of several matrices reading the same bfloat16
// activations (q/k/v, gate/up) on AMX tiles in one pass: the activations
// are packed, and their group sums taken, once for all of them.
std::optional<std::vector<array>> prompt_products(const array& x, const std::vector<QuantizedMatrix>& mats,
                                                  QParams p) {
  if (mats.size() < 2 || x.ndim() < 1 || !quant_amx_fits(p.bits, p.group_size)) return std::nullopt;
  const int64_t K = x.shape(-1);
  const int64_t M = K ? static_cast<int64_t>(x.size()) / K : 0;
  if (!use_amx(x, M)) return std::nullopt;
  for (const auto& m : mats)
    if (m.w.ndim() != 2 || check_packed("quantized_matmul", m.w, m.scales, m.biases, p) != K) return std::nullopt;
  const array xc = contiguous(x);
  // Everything the products point into lives until they are done; the
  // vectors are sized up front so those pointers stay valid.
  const size_t n = mats.size();
  std::vector<ScaleData> sds;
  std::vector<array> ws, outs;
  std::vector<QuantWeights> qws;
  std::vector<AmxProduct> products;
  sds.reserve(n);
  ws.reserve(n);
  qws.reserve(n);
  Shape shape = x.shape();
  for (const auto& m : mats) {
    const int64_t N = m.w.shape(0);
    shape.back() = static_cast<int32_t>(N);
    const ScaleData& sd = sds.emplace_back(scale_data(m.scales, m.biases));
    const array& w = ws.emplace_back(contiguous(m.w));
    array& out = outs.emplace_back(make_array(shape, out_dtype(x, m.scales, m.biases) == bfloat16 ? bfloat16 : float32));
    const QuantWeights& qw = qws.emplace_back(
        QuantWeights{reinterpret_cast<const uint32_t*>(cdata(w)), sd.sp(0), sd.bp(0), sd.st, p.bits, p.group_size});
    products.push_back(AmxProduct{nullptr, 0, &qw, amx_out(out, N), N});
  }
  gemm_amx_many(reinterpret_cast<const uint16_t*>(cdata(xc)), K, products.data(), products.size(), M, K);
  for (size_t i = 0; i < mats.size(); ++i) outs[i] = astype(outs[i], out_dtype(x, mats[i].scales, mats[i].biases));
  return outs;
}

// The same without AMX tiles, on the panel kernels (also for one matrix):
// x is packed once for all of the matrices, bfloat16 results are written
// directly.
std::optional<std::vector<array>> panel_products(const array& x, const std::vector<QuantizedMatrix>& mats,
                                                 QParams p) {
  if (mats.empty() || x.ndim() < 1) return std::nullopt;
  const int64_t K = x.shape(-1);
  const int64_t M = K ? static_cast<int64_t>(x.size()) / K : 0;
  if (M <= kSmallM || use_amx(x, M)) return std::nullopt;
  for (const auto& m : mats)
    if (m.w.ndim() != 2 || check_packed("quantized_matmul", m.w, m.scales, m.biases, p) != K) return std::nullopt;
  const size_t n = mats.size();
  std::vector<ScaleData> sds;
  std::vector<array> ws, outs;
  std::vector<PanelProduct> products;
  sds.reserve(n);
  ws.reserve(n);
  Shape shape = x.shape();
  for (const auto& m : mats) {
    shape.back() = m.w.shape(0);
    const ScaleData& sd = sds.emplace_back(scale_data(m.scales, m.biases));
    const array& w = ws.emplace_back(contiguous(m.w));
    outs.push_back(make_array(shape, out_dtype(x, m.scales, m.biases) == bfloat16 ? bfloat16 : float32));
    products.push_back(PanelProduct::quantized(m.w.shape(0), reinterpret_cast<const uint32_t*>(cdata(w)), sd.sp(0),
                                               sd.bp(0), sd.st, p.bits, p.group_size));
  }
  if (!gemm_panels_into(x, M, K, products, outs)) return std::nullopt;
  for (size_t i = 0; i < n; ++i) outs[i] = astype(outs[i], out_dtype(x, mats[i].scales, mats[i].biases));
  return outs;
}

}  // namespace

array quantized_matmul_add(const array& residual, const array& x, const array& w, const array& scales,
                           const std::optional<array>& biases, std::optional<int> group_size, std::optional<int> bits,
                           const std::string& mode) {
  const QParams p = check_params("quantized_matmul", group_size, bits, mode);
  if (auto fused = decode_products(x, {QuantizedMatrix{w, scales, biases}}, p, &residual)) return (*fused)[0];
  return add(residual, quantized_matmul(x, w, scales, biases, true, group_size, bits, mode));
}

array quantized_matmul(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                       bool transpose, std::optional<int> group_size, std::optional<int> bits,
                       const std::string& mode) {
  const QParams p = check_params("quantized_matmul", group_size, bits, mode);
  const int64_t Kw = check_packed("quantized_matmul", w, scales, biases, p);
  if (w.ndim() != 2) {
    // Batched weights: one product per broadcast batch entry.
    return gather_qmm(x, w, scales, biases, std::nullopt, std::nullopt, transpose, p.group_size, p.bits, mode);
  }
  if (x.ndim() < 1) fail("[quantized_matmul] x must have at least one dimension.");
  const Dtype dt = out_dtype(x, scales, biases);
  const int64_t K = transpose ? Kw : w.shape(0);
  const int64_t N = transpose ? w.shape(0) : Kw;
  if (x.shape(-1) != K)
    fail(fmt::format("[quantized_matmul] The shapes of the weight and input are incompatible. Received x with shape {} "
                     "and weight with shape {} (transpose={}).",
                     shape_str(x.shape()), shape_str(w.shape()), transpose));
  if (transpose) {
    if (auto fused = decode_products(x, {QuantizedMatrix{w, scales, biases}}, p)) return (*fused)[0];
    if (auto panels = panel_products(x, {QuantizedMatrix{w, scales, biases}}, p)) return (*panels)[0];
  }
  Shape out_shape = x.shape();
  out_shape.back() = static_cast<int32_t>(N);
  const int64_t M = K ? static_cast<int64_t>(x.size()) / K : 0;
  const bool amx = transpose && use_amx(x, M);
  array xf = amx ? contiguous(x) : f32c(x);
  const ScaleData sd = scale_data(scales, biases);
  array wc = contiguous(w);
  if (amx) {
    // The result in its final dtype straight from the tiles.
    array out = make_array(out_shape, dt == bfloat16 ? bfloat16 : float32);
    qmm_rows_amx(reinterpret_cast<const uint16_t*>(cdata(xf)), M, reinterpret_cast<const uint32_t*>(cdata(wc)), sd, 0,
                 N, K, p, amx_out(out, N));
    return astype(out, dt);
  }
  array out = make_array(out_shape, float32);
  float* y = reinterpret_cast<float*>(mdata(out));
  const uint32_t* wp = reinterpret_cast<const uint32_t*>(cdata(wc));
  if (transpose) {
    qmm_rows(fptr(xf), x.dtype() == bfloat16, M, wp, sd, 0, N, K, p, y);
  } else {
    // w holds K rows of N packed columns: dequantize it whole.
    ensure_blas();
    std::vector<float> full(static_cast<size_t>(K * N));
    dequant_matrix(wp, sd, 0, K, N, p, full.data());
    if (M > 0 && N > 0)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
                  static_cast<int>(K), 1.0f, fptr(xf), static_cast<int>(K), full.data(), static_cast<int>(N), 0.0f, y,
                  static_cast<int>(N));
  }
  return astype(out, dt);
}

std::vector<array> quantized_matmul_many(const array& x, const std::vector<QuantizedMatrix>& mats, int group_size,
                                         int bits, const std::string& mode) {
  const QParams p = check_params("quantized_matmul", group_size, bits, mode);
  if (auto fused = decode_products(x, mats, p)) return *std::move(fused);
  if (auto shared = prompt_products(x, mats, p)) return *std::move(shared);
  if (auto shared = panel_products(x, mats, p)) return *std::move(shared);
  std::vector<array> out;
  for (const auto& m : mats) out.push_back(quantized_matmul(x, m.w, m.scales, m.biases, true, group_size, bits, mode));
  return out;
}

namespace {

// The products of quantized_matmul_stacked_rows, its arguments checked:
// row picks[i].row of x times matrix picks[i].expert of
// stacks[picks[i].stack] ([E, N, K/pack], or [N, K/pack] taken whole with
// expert 0), read where it lies.
array stacked_row_products(const array& x, const std::vector<QuantizedMatrix>& stacks,
                           const std::vector<StackedRow>& picks, int64_t N, int64_t K, Dtype dt, const QParams& p) {
  // bfloat16 results are rounded where they are computed.
  const bool bf16_out = dt == bfloat16;
  array out = make_array({static_cast<int32_t>(picks.size()), static_cast<int32_t>(N)}, bf16_out ? bfloat16 : float32);
  if (K == 0 || N == 0) {
    if (bf16_out) {
      std::fill_n(reinterpret_cast<uint16_t*>(mdata(out)), out.size(), uint16_t{0});
      return out;
    }
    std::fill_n(reinterpret_cast<float*>(mdata(out)), out.size(), 0.0f);
    return astype(out, dt);
  }
  // bfloat16 x is read as it is; other types as float32.
  const bool bf16_in = x.dtype() == bfloat16;
  const array xc = bf16_in ? contiguous(x) : f32c(x);
  std::vector<ScaleData> sds;
  std::vector<array> ws;
  KeepAlive keep;
  sds.reserve(stacks.size());
  ws.reserve(stacks.size());
  keep.reserve(3 * stacks.size());
  for (const QuantizedMatrix& m : stacks) {
    const ScaleData& sd = sds.emplace_back(scale_data(m.scales, m.biases));
    const array& w = ws.emplace_back(contiguous(m.w));
    keep.push_back(w.desc());
    keep.push_back(sd.s.desc());
    if (sd.b) keep.push_back(sd.b->desc());
  }
  // Words and scales of one matrix of a stack.
  const int64_t words = N * K * p.bits / 32, groups = N * (K / p.group_size);
  std::vector<RowMatrix> rm;
  rm.reserve(picks.size());
  for (const StackedRow& pick : picks) {
    const auto i = static_cast<size_t>(pick.stack);
    rm.push_back(RowMatrix{reinterpret_cast<const uint32_t*>(cdata(ws[i])) + pick.expert * words,
                           sds[i].sp(pick.expert * groups), sds[i].bp(pick.expert * groups), pick.row});
  }
  row_products(bf16_in ? nullptr : fptr(xc), bf16_in ? reinterpret_cast<const uint16_t*>(cdata(xc)) : nullptr, K, rm,
               N, sds[0].st, p, bf16_out ? nullptr : reinterpret_cast<float*>(mdata(out)),
               bf16_out ? reinterpret_cast<uint16_t*>(mdata(out)) : nullptr, keep);
  return bf16_out ? out : astype(out, dt);
}

}  // namespace

array quantized_matmul_rows(const array& x, const std::vector<QuantizedMatrix>& mats, const std::vector<int32_t>& rows,
                            int group_size, int bits, const std::string& mode) {
  if (mats.empty() || rows.size() != mats.size())
    fail(fmt::format("[quantized_matmul_rows] Needs one input row for each of at least one matrix; received {} rows "
                     "for {} matrices.",
                     rows.size(), mats.size()));
  // Each matrix is a stack of one; the stacked form checks the rest.
  std::vector<StackedRow> picks(mats.size());
  for (size_t i = 0; i < mats.size(); ++i) {
    if (mats[i].w.ndim() != 2)
      fail(fmt::format("[quantized_matmul_rows] Matrix {} has shape {}; every matrix must have two dimensions.", i,
                       shape_str(mats[i].w.shape())));
    picks[i] = StackedRow{static_cast<int32_t>(i), 0, rows[i]};
  }
  return quantized_matmul_stacked_rows(x, mats, picks, group_size, bits, mode);
}

array quantized_matmul_stacked_rows(const array& x, const std::vector<QuantizedMatrix>& stacks,
                            const std::vector<StackedRow>& picks, int group_size, int bits, const std::string& mode) {
  const QParams p = check_params("quantized_matmul_rows", group_size, bits, mode);
  if (x.ndim() != 2) fail("[quantized_matmul_rows] x must have two dimensions (rows, K).");
  if (stacks.empty() || picks.empty())
    fail(fmt::format("[quantized_matmul_rows] Needs at least one stack and one product; received {} stacks and {} "
                     "products.",
                     stacks.size(), picks.size()));
  const int64_t R = x.shape(0), K = x.shape(1);
  const Dtype dt = out_dtype(x, stacks[0].scales, stacks[0].biases);
  // A matrix [N, K/pack] is a stack of one.
  auto rows_of = [](const array& w) { return w.ndim() == 3 ? w.shape(1) : w.ndim() == 2 ? w.shape(0) : -1; };
  auto count_of = [](const array& w) { return w.ndim() == 3 ? w.shape(0) : 1; };
  const int64_t N = rows_of(stacks[0].w);
  for (size_t i = 0; i < stacks.size(); ++i) {
    const QuantizedMatrix& m = stacks[i];
    if ((m.w.ndim() != 2 && m.w.ndim() != 3) ||
        check_packed("quantized_matmul_rows", m.w, m.scales, m.biases, p) != K || rows_of(m.w) != N)
      fail(fmt::format("[quantized_matmul_rows] Stack {} has shape {}; every stack must be [E, {}, {}] or [{}, {}] "
                       "for x of shape {}.",
                       i, shape_str(m.w.shape()), N, K * p.bits / 32, N, K * p.bits / 32, shape_str(x.shape())));
    if (m.scales.dtype() != stacks[0].scales.dtype() || out_dtype(x, m.scales, m.biases) != dt)
      fail(fmt::format("[quantized_matmul_rows] Stack {} has scales or biases of another dtype than the first.", i));
  }
  for (const StackedRow& pick : picks) {
    if (pick.stack < 0 || static_cast<size_t>(pick.stack) >= stacks.size())
      fail(fmt::format("[quantized_matmul_rows] Stack {} is out of range for {} stacks.", pick.stack, stacks.size()));
    const int64_t E = count_of(stacks[static_cast<size_t>(pick.stack)].w);
    if (pick.expert < 0 || pick.expert >= E)
      fail(fmt::format("[quantized_matmul_rows] Matrix {} is out of range for a stack of {}.", pick.expert, E));
    if (pick.row < 0 || pick.row >= R)
      fail(fmt::format("[quantized_matmul_rows] Row {} is out of range for x with {} rows.", pick.row, R));
  }
  return stacked_row_products(x, stacks, picks, N, K, dt, p);
}

array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                 const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices, bool transpose,
                 std::optional<int> group_size, std::optional<int> bits, const std::string& mode, bool) {
  const QParams p = check_params("gather_qmm", group_size, bits, mode);
  const int64_t Kw = check_packed("gather_qmm", w, scales, biases, p);
  if (x.ndim() < 2) fail("[gather_qmm] x must have at least two dimensions.");
  const Dtype dt = out_dtype(x, scales, biases);
  const int64_t Nw = w.shape(-2);
  const int64_t K = transpose ? Kw : Nw;
  const int64_t N = transpose ? Nw : Kw;
  const int64_t M = x.shape(-2);
  if (x.shape(-1) != K)
    fail(fmt::format("[gather_qmm] The shapes of the weight and input are incompatible. Received x with shape {} and "
                     "weight with shape {}.",
                     shape_str(x.shape()), shape_str(w.shape())));
  const Shape xb(x.shape().begin(), x.shape().end() - 2), wb(w.shape().begin(), w.shape().end() - 2);
  const int64_t nx = static_cast<int64_t>(shape_size(xb)), nw = static_cast<int64_t>(shape_size(wb));
  auto check_idx = [](const array& i, const char* which) {
    if (i.dtype() != int32 && i.dtype() != uint32)
      fail(fmt::format("[gather_qmm] {} indices must be int32 or uint32, got {}.", which, dtype_name(i.dtype())));
  };
  array li = lhs_indices ? *lhs_indices : reshape(arange(0, static_cast<int>(nx)), xb);
  if (lhs_indices) check_idx(li, "lhs");
  array ri = rhs_indices ? *rhs_indices : reshape(arange(0, static_cast<int>(nw)), wb);
  if (rhs_indices) check_idx(ri, "rhs");
  const Shape batch = broadcast_shapes(li.shape(), ri.shape(), "gather_qmm");
  std::vector<int64_t> lv(shape_size(batch)), rv(shape_size(batch));
  convert(cdata(broadcast_to(li, batch)), li.dtype(), lv.data(), int64, lv.size());
  convert(cdata(broadcast_to(ri, batch)), ri.dtype(), rv.data(), int64, rv.size());
  for (size_t i = 0; i < lv.size(); ++i) {
    if (lv[i] < 0 || lv[i] >= nx) fail(fmt::format("[gather_qmm] lhs index {} out of range for {} matrices", lv[i], nx));
    if (rv[i] < 0 || rv[i] >= nw) fail(fmt::format("[gather_qmm] rhs index {} out of range for {} matrices", rv[i], nw));
  }
  Shape out_shape = batch;
  out_shape.push_back(static_cast<int32_t>(M));
  out_shape.push_back(static_cast<int32_t>(N));
  array out = make_array(out_shape, float32);
  float* y = reinterpret_cast<float*>(mdata(out));
  const bool amx = transpose && use_amx(x, M);
  const ScaleData sd = scale_data(scales, biases);
  array wc = contiguous(w);
  const uint32_t* wp = reinterpret_cast<const uint32_t*>(cdata(wc));
  const int64_t wstride = static_cast<int64_t>(w.shape(-2)) * w.shape(-1);
  const int64_t sstride = static_cast<int64_t>(scales.shape(-2)) * scales.shape(-1);
  if (transpose && M == 1 && K > 0 && N > 0) {
    // One row of x per pair: every pair's row product in few passes over the
    // worker pool, the matrices read in place in the stacks.
    std::vector<RowMatrix> rm(lv.size());
    for (size_t i = 0; i < lv.size(); ++i)
      rm[i] = RowMatrix{wp + rv[i] * wstride, sd.sp(rv[i] * sstride), sd.bp(rv[i] * sstride), lv[i]};
    KeepAlive keep{wc.desc(), sd.s.desc()};
    if (sd.b) keep.push_back(sd.b->desc());
    if (x.dtype() == bfloat16 && !amx) {
      const array xc = contiguous(x);
      row_products(nullptr, reinterpret_cast<const uint16_t*>(cdata(xc)), K, rm, N, sd.st, p, y, nullptr, keep);
    } else {
      row_products(fptr(f32c(x)), nullptr, K, rm, N, sd.st, p, y, nullptr, keep);
    }
    return astype(out, dt);
  }
  const array xf = amx ? contiguous(x) : f32c(x);
  std::vector<float> full;
  ensure_blas();
  for (size_t i = 0; i < lv.size(); ++i) {
    const uint32_t* wm = wp + rv[i] * wstride;
    const int64_t soff = rv[i] * sstride;
    float* ym = y + i * M * N;
    if (amx) {
      qmm_rows_amx(reinterpret_cast<const uint16_t*>(cdata(xf)) + lv[i] * M * K, M, wm, sd, soff, N, K, p,
                   AmxOut{ym, nullptr, N});
      continue;
    }
    const float* xm = fptr(xf) + lv[i] * M * K;
    if (transpose) {
      qmm_rows(xm, x.dtype() == bfloat16, M, wm, sd, soff, N, K, p, ym);
    } else {
      full.resize(static_cast<size_t>(K * N));
      dequant_matrix(wm, sd, soff, K, N, p, full.data());
      if (M > 0 && N > 0)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
                    static_cast<int>(K), 1.0f, xm, static_cast<int>(K), full.data(), static_cast<int>(N), 0.0f, ym,
                    static_cast<int>(N));
    }
  }
  return astype(out, dt);
}

}  // namespace vnxp::mx
