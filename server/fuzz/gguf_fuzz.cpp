// Fuzz target for the GGUF index reader.
//
// The reader sees the exact bytes (a read past them shows up under
// AddressSanitizer). An index it accepts must keep every tensor inside the
// file, with the byte count its type and dimensions give, and the tensors
// together may not claim more bytes than the data section holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "server/weights/gguf.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gguf_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy of exactly `size` bytes, so a read past the end is caught.
  std::vector<std::uint8_t> bytes(data, data + size);
  vnxp::GGUFIndex index;
  try {
    index = vnxp::read_gguf_index(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return 0;
  }
  if (index.alignment == 0 || (index.alignment & (index.alignment - 1)) != 0) fail("alignment not a power of two");
  if (index.data_start % index.alignment != 0) fail("data section not aligned");
  std::uint64_t total = 0;
  for (const vnxp::GGUFTensorInfo& t : index.tensors) {
    std::uint64_t count = 1;
    for (std::uint64_t d : t.dims) count *= d;
    const auto want = vnxp::dtype_nbytes(vnxp::ggml_type_to_vnxp(t.type), static_cast<std::size_t>(count));
    if (!want || *want != t.nbytes) fail("byte count disagrees with type and dimensions");
    if (index.data_start > size || t.offset > size - index.data_start ||
        t.nbytes > size - index.data_start - t.offset)
      fail("tensor lies outside the file");
    total += t.nbytes;
  }
  if (!index.tensors.empty() && total > size - index.data_start) fail("tensors claim more than the file");
  return 0;
}
