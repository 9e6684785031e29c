// Matrix products: OpenBLAS for general products, our own kernels for
// bfloat16 weights (matrix-vector products of token-by-token decoding,
// prompt-size products on AMX tiles or on the panel kernels) and for
// float32 weights (one summation order for any number of rows).
#include <cblas.h>

#include <algorithm>
#include <optional>

#include "server/array/amx.hpp"
#include "server/array/blas.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx {

using namespace detail;

namespace {

// A float32 matrix operand for sgemm: element (r, c) at p[r * ld + c], or
// at p[c * ld + r] when transposed.
struct Mat {
  array keep;  // owns the memory
  const float* p = nullptr;
  int64_t ld = 0;
  bool trans = false;
};

// Decode-size products read bfloat16 weights directly instead of
// converting the whole matrix first.
constexpr int32_t kSmallM = kPromptRows - 1;

// The last two axes of a 2-D view as an sgemm operand (rows x cols).
Mat as_mat(const array& m) {
  View v = view_of(m);
  const int32_t rows = v.shape[0], cols = v.shape[1];
  const bool row_major = (v.strides[1] == 1 || cols == 1) && (v.strides[0] >= cols || rows == 1);
  const bool col_major = (v.strides[0] == 1 || rows == 1) && (v.strides[1] >= rows || cols == 1);
  if (!row_major && col_major) {
    // Transposed storage: convert the underlying [cols, rows] block.
    std::shared_ptr<char> base(v.hold, v.ptr);
    array under = make_view(base, Shape{cols, rows}, Strides{cols == 1 ? rows : v.strides[1], 1}, v.dtype);
    array f = to_f32(under);
    return Mat{f, reinterpret_cast<const float*>(cdata(f)), rows, true};
  }
  array f = to_f32(contiguous(m));
  return Mat{f, reinterpret_cast<const float*>(cdata(f)), cols, false};
}

void gemm(int32_t M, int32_t N, int32_t K, const Mat& a, const Mat& b, float* c) {
  if (M == 0 || N == 0) return;
  ensure_blas();
  if (K == 0) {
    std::fill(c, c + int64_t{M} * N, 0.0f);
    return;
  }
  cblas_sgemm(CblasRowMajor, a.trans ? CblasTrans : CblasNoTrans, b.trans ? CblasTrans : CblasNoTrans, M, N, K, 1.0f,
              a.p, static_cast<int>(a.ld), b.p, static_cast<int>(b.ld), 0.0f, c, N);
}

// bfloat16 weights stored as rows [N, K] (b is their transposed view).
bool bf16_rows(const View& v, int32_t K, int32_t N) {
  return v.dtype == bfloat16 && v.shape.size() == 2 && v.strides[0] == 1 && (v.strides[1] == K || N == 1) && K > 0;
}

// float32 weights stored as rows [N, K] (b is their transposed view).
bool f32_rows(const View& v, int32_t K, int32_t N) {
  return v.dtype == float32 && v.shape.size() == 2 && v.strides[0] == 1 && (v.strides[1] == K || N == 1) && K > 0;
}

// Prompt-size products of one x [M, K] (a 2-D array of a float type) with
// bfloat16 weight rows on the panel kernels, x packed once for all of them:
// results [M, N] into outs (float32 or bfloat16 arrays). False when the
// kernels decline (the caller then multiplies itself).
bool panel_products(const array& a, const std::vector<View>& ws, std::vector<array> outs) {
  std::vector<PanelProduct> products;
  for (const View& w : ws) {
    PanelProduct p;
    p.N = w.shape[1];
    p.bf16 = reinterpret_cast<const uint16_t*>(w.ptr);
    p.ldw = w.strides[1];
    products.push_back(p);
  }
  return gemm_panels_into(a, a.shape(0), a.shape(1), products, outs);
}

}  // namespace

bool detail::gemm_panels_into(const array& x_in, int64_t M, int64_t K, std::vector<PanelProduct>& products,
                              std::vector<array>& outs) {
  const bool b16 = x_in.dtype() == bfloat16;
  const array x = b16 ? contiguous(x_in) : to_f32(contiguous(x_in));
  for (size_t i = 0; i < products.size(); ++i) {
    char* y = mdata(outs[i]);
    if (outs[i].dtype() == bfloat16)
      products[i].y_bf16 = reinterpret_cast<uint16_t*>(y);
    else
      products[i].y = reinterpret_cast<float*>(y);
  }
  return gemm_panels(b16 ? nullptr : reinterpret_cast<const float*>(cdata(x)),
                     b16 ? reinterpret_cast<const uint16_t*>(cdata(x)) : nullptr, M, K, products.data(),
                     products.size());
}

namespace {

array squeeze_leading(const array& b) {
  std::vector<int> axes;
  for (size_t i = 0; i + 2 < b.ndim(); ++i) axes.push_back(static_cast<int>(i));
  return squeeze(b, axes);
}

}  // namespace

array matmul(const array& a_in, const array& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) fail("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
  const Dtype dt = promote_types(a_in.dtype(), b_in.dtype());
  if (!is_floating_point(dt) || dt == float64)
    fail(fmt::format("[matmul] Only real floating point types are supported but {} and {} were provided.",
                     dtype_name(a_in.dtype()), dtype_name(b_in.dtype())));
  const bool a_vec = a_in.ndim() == 1, b_vec = b_in.ndim() == 1;
  array a = a_vec ? expand_dims(a_in, 0) : a_in;
  array b = b_vec ? expand_dims(b_in, 1) : b_in;
  const int32_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  if (b.shape(-2) != K)
    fail(fmt::format("[matmul] Last dimension of first input with shape {} must match second to last dimension of "
                     "second input with shape {}.",
                     shape_str(a_in.shape()), shape_str(b_in.shape())));
  Shape abatch(a.shape().begin(), a.shape().end() - 2), bbatch(b.shape().begin(), b.shape().end() - 2);
  const Shape batch = broadcast_shapes(abatch, bbatch, "matmul");
  Shape out_shape = batch;
  out_shape.push_back(M);
  out_shape.push_back(N);
  array out32 = make_array(out_shape, float32);
  float* c = reinterpret_cast<float*>(mdata(out32));
  const size_t nb = shape_size(batch);
  std::optional<array> direct;  // a result the product wrote in its final dtype

  if (bbatch.empty() || shape_size(bbatch) == 1) {
    // One right-hand matrix: fold every batch of the left into rows.
    array b2 = squeeze_leading(b);
    Shape ash = batch;
    ash.push_back(M);
    ash.push_back(K);
    array a2 = reshape(broadcast_to(a, ash), {static_cast<int32_t>(nb * M), K});
    const int32_t rows = static_cast<int32_t>(nb * M);
    View vb = view_of(b2);
    if (rows <= kSmallM && bf16_rows(vb, K, N)) {
      // Decode-size products; a bfloat16 result is rounded by the kernel's
      // threads.
      array x = to_f32(contiguous(a2));
      Bf16Matrix mat{reinterpret_cast<const uint16_t*>(vb.ptr), N, vb.strides[1], c, nullptr};
      if (dt == bfloat16) {
        direct = make_array(out_shape, bfloat16);
        mat = Bf16Matrix{mat.w, N, mat.ldw, nullptr, reinterpret_cast<uint16_t*>(mdata(*direct))};
      }
      // The weights stay alive for a chunk still running on a paused thread
      // after the product returned (held-up chunks then run again).
      gemv_bf16_many(reinterpret_cast<const float*>(cdata(x)), a2.dtype() == bfloat16, rows, &mat, 1, K, {vb.hold});
    } else if (a2.dtype() == bfloat16 && bf16_rows(vb, K, N) && amx_available()) {
      // bfloat16 times bfloat16 weights: AMX tiles, float32 accumulation,
      // the bfloat16 result written directly.
      array x = contiguous(a2);
      direct = make_array(out_shape, bfloat16);
      gemm_bf16_amx(reinterpret_cast<const uint16_t*>(cdata(x)), K, reinterpret_cast<const uint16_t*>(vb.ptr),
                    vb.strides[1], AmxOut{nullptr, reinterpret_cast<uint16_t*>(mdata(*direct)), N}, rows, N, K);
    } else {
      // Without tiles, the panel kernels; a bfloat16 result is written
      // directly.
      bool done = false;
      if (rows > kSmallM && bf16_rows(vb, K, N)) {
        array res = dt == bfloat16 ? make_array(out_shape, bfloat16) : out32;
        done = panel_products(a2, {vb}, {res});
        if (done && dt == bfloat16) direct = res;
      }
      if (!done && f32_rows(vb, K, N) && is_floating_point(a2.dtype()) && a2.dtype() != float64) {
        // float32 weights: each result in an order that does not depend on
        // the number of rows (the matrix library's blocked kernels round a
        // row differently by its place among the others), so a prompt's
        // tail computed on a warm cache gives the cold start's bits.
        const array x = to_f32(contiguous(a2));
        gemm_f32_rows(reinterpret_cast<const float*>(cdata(x)), rows, K, reinterpret_cast<const float*>(vb.ptr),
                      vb.strides[1], N, c);
        done = true;
      }
      if (!done) gemm(rows, N, K, as_mat(a2), as_mat(b2), c);
    }
  } else {
    Shape ash = batch, bsh = batch;
    ash.push_back(M);
    ash.push_back(K);
    bsh.push_back(K);
    bsh.push_back(N);
    array af = to_f32(contiguous(broadcast_to(a, ash)));
    array bf = to_f32(contiguous(broadcast_to(b, bsh)));
    const float* pa = reinterpret_cast<const float*>(cdata(af));
    const float* pb = reinterpret_cast<const float*>(cdata(bf));
    for (size_t i = 0; i < nb; ++i)
      gemm(M, N, K, Mat{af, pa + i * M * K, K, false}, Mat{bf, pb + i * K * N, N, false}, c + i * M * N);
  }
  array out = direct ? *direct : astype(out32, dt);
  if (a_vec && b_vec) return reshape(out, Shape(batch));
  if (a_vec) return squeeze(out, -2);
  if (b_vec) return squeeze(out, -1);
  return out;
}

std::vector<array> matmul_many(const array& a, const std::vector<array>& bs) {
  std::vector<array> out;
  // Every b a [K, N] view of bfloat16 rows that a 2-D a can multiply.
  const bool bf16_weights = a.ndim() == 2 && !bs.empty() && std::all_of(bs.begin(), bs.end(), [&](const array& b) {
    return b.ndim() == 2 && b.shape(0) == a.shape(1) && bf16_rows(view_of(b), a.shape(1), b.shape(1));
  });
  const bool decode = bf16_weights && a.shape(0) <= kSmallM && a.shape(0) > 0 && is_floating_point(a.dtype()) &&
                      a.dtype() != float64;
  if (!decode) {
    // Prompt-size bfloat16 products on AMX tiles share one pass: the
    // activations are packed once for all of them.
    const bool tiles =
        bf16_weights && a.dtype() == bfloat16 && a.shape(0) > kSmallM && bs.size() > 1 && amx_available();
    if (!tiles) {
      // Without tiles, the panel kernels share one packing of x.
      if (bf16_weights && a.shape(0) > kSmallM && is_floating_point(a.dtype()) && a.dtype() != float64) {
        std::vector<View> ws;
        for (const auto& b : bs) {
          ws.push_back(view_of(b));
          const bool b16 = promote_types(a.dtype(), b.dtype()) == bfloat16;
          out.push_back(make_array(Shape{a.shape(0), b.shape(1)}, b16 ? bfloat16 : float32));
        }
        if (panel_products(a, ws, out)) {
          for (size_t i = 0; i < bs.size(); ++i) out[i] = astype(out[i], promote_types(a.dtype(), bs[i].dtype()));
          return out;
        }
        out.clear();
      }
      for (const auto& b : bs) out.push_back(matmul(a, b));
      return out;
    }
    const int32_t M = a.shape(0), K = a.shape(1);
    const array x = contiguous(a);
    std::vector<AmxProduct> products;
    for (const auto& b : bs) {
      const View vb = view_of(b);
      out.push_back(make_array(Shape{M, b.shape(1)}, bfloat16));
      products.push_back(AmxProduct{reinterpret_cast<const uint16_t*>(vb.ptr), vb.strides[1], nullptr,
                                    AmxOut{nullptr, reinterpret_cast<uint16_t*>(mdata(out.back())), b.shape(1)},
                                    b.shape(1)});
    }
    gemm_amx_many(reinterpret_cast<const uint16_t*>(cdata(x)), K, products.data(), products.size(), M, K);
    return out;
  }
  const int32_t rows = a.shape(0), K = a.shape(1);
  array x = to_f32(contiguous(a));
  std::vector<Bf16Matrix> mats;
  KeepAlive keep;  // as above
  for (const auto& b : bs) {
    // bfloat16 results are rounded by the kernel's threads.
    const bool b16 = promote_types(a.dtype(), b.dtype()) == bfloat16;
    out.push_back(make_array(Shape{rows, b.shape(1)}, b16 ? bfloat16 : float32));
    const View vb = view_of(b);
    keep.push_back(vb.hold);
    char* y = mdata(out.back());
    mats.push_back(Bf16Matrix{reinterpret_cast<const uint16_t*>(vb.ptr), b.shape(1), vb.strides[1],
                              b16 ? nullptr : reinterpret_cast<float*>(y), b16 ? reinterpret_cast<uint16_t*>(y) : nullptr});
  }
  gemv_bf16_many(reinterpret_cast<const float*>(cdata(x)), a.dtype() == bfloat16, rows, mats.data(), mats.size(), K,
                 std::move(keep));
  for (size_t i = 0; i < bs.size(); ++i) out[i] = astype(out[i], promote_types(a.dtype(), bs[i].dtype()));
  return out;
}

}  // namespace vnxp::mx
