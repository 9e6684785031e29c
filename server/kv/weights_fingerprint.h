// What tells one set of model weights from another, for cached keys and
// values that outlive the process: pages computed with other weights must
// never be served for these.
#pragma once

#include <string>

namespace vnxp {

// A fingerprint of the weights in `model_dir`: for each ".safetensors" file
// and config.json (in name order, at most 4096 files), its name, size,
// modification time and a hash of its first MiB (the header and the first
// tensors). Overwriting a file, even with the same shapes, changes it.
// Sixteen hex digits; "none" when the folder cannot be read.
std::string weights_fingerprint(const std::string& model_dir);

}  // namespace vnxp
