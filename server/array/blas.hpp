// One-time set-up of OpenBLAS before the first product.
#pragma once

namespace vnxp::mx::detail {

// Makes OpenBLAS use the AVX-512 or AVX2 kernels this CPU supports when its
// own detection fell back to generic SSE code (it does not know every
// recent or virtualised CPU), unless OPENBLAS_CORETYPE chooses explicitly.
// Thread-safe; cheap after the first call.
void ensure_blas();

}  // namespace vnxp::mx::detail
