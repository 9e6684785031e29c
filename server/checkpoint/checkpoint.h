// Tensor checkpoints: named native tensors in one file holding a single
// serialised vnxp_proto.CheckpointProto (schema: tensor.proto), and the way
// back from one tensor message to a tensor.
//
// Includes the generated protobuf header: include it only where
// checkpoints are read or written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/checkpoint/tensor.pb.h"
#include "server/weights/tensor.h"

namespace vnxp {

vnxp_proto::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name);

// A new tensor from a message (its name is not used). Throws
// std::runtime_error "tensor_from_proto: data size mismatch" when `data` is
// not the tensor's byte count, "tensor_from_proto: shape too large" when the
// element count overflows.
Tensor tensor_from_proto(const vnxp_proto::TensorProto& message);

// Writes the tensors, in order, under `model_id` to `path`: into a new file
// beside it, renamed over it once complete. Throws std::runtime_error
// "save_checkpoint: serialize failed" (the target is left as it was).
void save_checkpoint(const std::string& path, const std::vector<std::pair<std::string, const Tensor*>>& tensors,
                     const std::string& model_id);

// Reads a checkpoint file (a regular file up to 2 GiB). Throws
// std::runtime_error naming the path.
vnxp_proto::CheckpointProto load_checkpoint(const std::string& path);

// "F32", "F16", "BF16", "Q4_0", "Q8_0", "Q4_K", else "?".
const char* dtype_name(DType t);

}  // namespace vnxp
