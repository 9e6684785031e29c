// What tells one set of model weights from another, for cached keys and
// values that outlive the process: pages computed with other weights must
// never be served for these.
#pragma once

#include <string>

namespace vnxp {

// A fingerprint of the weights in `model_dir`: for each ".safetensors" file
// and config.json (in name order, at most 4096 files), its name, size,
// modification time and a hash of all its bytes (read on several threads).
// Any change of content, anywhere in a file and with its time kept,
// changes it. Sixteen hex digits; "none" when the folder cannot be read.
// Reading every byte costs a pass over the weights, so the server takes it
// once per load and only when a persisted disk tier needs it.
std::string weights_fingerprint(const std::string& model_dir);

}  // namespace vnxp
