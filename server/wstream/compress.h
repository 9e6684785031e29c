// Compressing a split folder's plain group shards into ".qz" shards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/array/array.hpp"
#include "server/weights/model_config.h"
#include "server/wstream/arch_pack.h"
#include "server/wstream/persister.h"
#include "server/wstream/qz.h"

namespace vnxp {

struct CompressReport {
  std::vector<std::string> groups;  // in processing order
  uint64_t source_bytes = 0;        // plain shard files
  uint64_t compressed_bytes = 0;    // .qz files written
};

// Every group of trace_load_order ("other" is not compressed); each group
// must be a complete plain shard (with its marker). Throws on any failure.
CompressReport compress_split(const std::string& folder, const LayerLayout& layout, const ModelConfig& config,
                              CompressFormat format);
// One group's .qz shard; returns (plain shard size, .qz size).
std::pair<uint64_t, uint64_t> compress_group(const std::string& folder, const std::string& key,
                                             SafetensorsPersister& persister, CompressFormat format);
// float16, bfloat16 and float32 arrays as float32 values in row-major
// order; any other dtype is refused naming the tensor.
std::vector<float> tensor_to_float(const std::string& name, const mx::array& a);

}  // namespace vnxp
