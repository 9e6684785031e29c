// The loaded model of the server and its load with a one-token warm-up.
#pragma once

#include <cstdint>
#include <string>

#include "server/front/chat_format.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

// Owned by the inference worker; read by routes under a state lease.
// Movable, not copied: replacing it frees the old model's arrays, which
// happens on the worker thread only.
struct ServerState {
  WeightMap weights;
  ModelConfig config;
  Tokenizer tokenizer;
  std::string generation_prompt;
  ChatFormat chat_format;
  std::string model_dir;
  // The model's own chat template source (empty when it has none).
  std::string template_src;

  ServerState() = default;
  ServerState(ServerState&& other) noexcept { *this = std::move(other); }
  ServerState& operator=(ServerState&& other) noexcept;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
};

// Config, weights, tokenizer (checked against the model), chat format, then
// one greedy token to warm the kernels. Throws on any load failure. Must run
// on the worker thread.
ServerState load_and_warmup(const std::string& model);

// Whether the folder's weight files fit in 80 percent of physical memory
// (true when either size is unknown).
bool resident_warmup_fits(const std::string& model_dir);
// Physical memory in bytes; 0 when the query fails.
uint64_t physical_memory_bytes();
// Total size of the ".safetensors" files under the folder.
uint64_t resident_bytes_of(const std::string& model_dir);
// Whether "<think>" and "</think>" (alone or with the line breaks after
// them) are each one token of the vocabulary: a model without them was
// never trained to write a reasoning block.
bool vocabulary_has_think(const Tokenizer& tokenizer);
// The part of a path after its last "/", or the whole path.
std::string folder_name(const std::string& path);
// The Neural Engine client is not present on this machine.
bool neural_engine_available();

}  // namespace vnxp
