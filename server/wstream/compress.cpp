/*
 * Writes a quantized .qz shard next to each plain group shard of a split folder. compress_split
 * walks the keys of trace_load_order and hands each to compress_group, which loads the group,
 * widens its tensors to float32, quantizes them and writes one file. A failure is thrown at once,
 * and the groups finished before it keep their .qz files.
 */
#include "server/wstream/compress.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/array/ops.hpp"

namespace vnxp {

namespace fs = std::filesystem;

std::vector<float> tensor_to_float(const std::string& name, const mx::array& a) {
  const mx::Dtype d = a.dtype();
  if (d != mx::float16 && d != mx::bfloat16 && d != mx::float32)
    throw std::runtime_error("compress: tensor '" + printable_name(name) + "' is not a float dtype (" +
                             mx::dtype_name(d) +
                             "). .qz block-quantization applies to float checkpoints; an already-quantized model's "
                             "packed weights cannot be recompressed.");
  const mx::array f = d == mx::float32 ? a : mx::astype(a, mx::float32);
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

std::pair<uint64_t, uint64_t> compress_group(const std::string& folder, const std::string& key,
                                             SafetensorsPersister& persister, CompressFormat format) {
  const std::string plain = folder + "/" + key + ".safetensors";
  const std::string out = compressed_shard_path(folder, key, format);
  // Tested before loading because load_layer itself does not look at the ".done" marker.
  if (!persister.split_exists(key))
    throw std::runtime_error("compress: group '" + key + "' has no complete shard in " + folder +
                             " (split the model first)");
  const GroupMap group = persister.load_layer(key);
  std::vector<std::string> names;
  for (const auto& [name, a] : group) names.push_back(name);
  // Sorted names make the record order, and with it the file's bytes, independent of the map's
  // iteration order.
  std::sort(names.begin(), names.end());
  QzRecords records;
  for (const std::string& name : names) {
    const mx::array& a = group.at(name);
    std::vector<uint64_t> shape(a.shape().begin(), a.shape().end());
    const std::vector<float> values = tensor_to_float(name, a);
    records.emplace_back(name, quantize(values.data(), values.size(), format, std::move(shape)));
  }
  write_compressed_shard(out, records, format);
  std::error_code e1, e2;
  const uint64_t a = fs::file_size(plain, e1), b = fs::file_size(out, e2);
  // The shard is already in place here, so a size that cannot be read is returned as UINT64_MAX
  // instead of being thrown.
  return {e1 ? UINT64_MAX : a, e2 ? UINT64_MAX : b};
}

CompressReport compress_split(const std::string& folder, const LayerLayout& layout, const ModelConfig& config,
                              CompressFormat format) {
  (void)compressed_shard_path(folder, "embed", format);  // refuses None before any work
  SafetensorsPersister persister(folder);
  CompressReport report;
  for (const std::string& key : trace_load_order(layout, config)) {
    // The group's records and float copies are freed when each call returns, so they do not pile
    // up over the model.
    const auto [src, dst] = compress_group(folder, key, persister, format);
    report.source_bytes += src;
    report.compressed_bytes += dst;
    report.groups.push_back(key);
  }
  return report;
}

}  // namespace vnxp
