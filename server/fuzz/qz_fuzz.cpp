// Fuzz target for the .qz shard reader and the codecs' decoders.
//
// A shard the reader accepts must hold only records consistent with their
// shapes, and each must decode to exactly its shape's element count. The
// input's bytes also go through both encoders as floats, whose blocks must
// be consistent and decode to as many values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "server/wstream/qz.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "qz_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const vnxp::QzRecords records = vnxp::parse_compressed_shard(bytes.data(), bytes.size(), "input");
    for (const auto& [name, block] : records) {
      if (!vnxp::block_consistent(block)) fail("an inconsistent record was accepted");
      std::uint64_t n = 1;
      for (std::uint64_t d : block.shape) n *= d;
      if (vnxp::dequantize(block).size() != n) fail("a record decodes to the wrong count");
    }
  } catch (const std::exception&) {
  }
  std::vector<float> values(size / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  for (const auto f : {vnxp::CompressFormat::Int8, vnxp::CompressFormat::NF4}) {
    const vnxp::QuantBlock b = vnxp::quantize(values.data(), values.size(), f, {values.size()});
    if (!vnxp::block_consistent(b)) fail("an encoder wrote an inconsistent block");
    if (vnxp::dequantize(b).size() != values.size()) fail("a block decodes to the wrong count");
  }
  return 0;
}
