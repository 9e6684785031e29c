// Finding a model folder and loading its weights.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

// Tensor name (as written in the safetensors headers) to its array. The
// arrays point into memory-mapped files; nothing is copied at load time.
using WeightMap = std::unordered_map<std::string, mx::array>;

// A weight by its name, given as up to three parts that are joined (a
// layer's prefix and the tensor's own name, say) in a buffer of the calling
// thread's, so that the several hundred look-ups of a decode step allocate
// nothing. find_weight gives null for a name the map does not hold;
// need_weight throws "weight missing: NAME".
const mx::array* find_weight(const WeightMap& weights, std::string_view a, std::string_view b = {},
                             std::string_view c = {});
const mx::array& need_weight(const WeightMap& weights, std::string_view a, std::string_view b = {},
                             std::string_view c = {});
// find_weight's weight as an optional array (none for a missing name), as
// optional product arguments (quantization biases) take it.
std::optional<mx::array> optional_weight(const WeightMap& weights, std::string_view a, std::string_view b = {},
                                         std::string_view c = {});

// Lower-cased id with a trailing quantization suffix ("-4bit", "-mlx-8bit"
// keeps "-mlx") removed: the text from the last '-' on is dropped when it
// contains "bit".
std::string norm_model_id(std::string id);

// The folder to load for the "--model" value: the value itself when it
// holds a config.json, else the best match under the home folder's hidden
// crucible folders and then HOME/.lmstudio/models; the value unchanged when
// nothing matches.
std::string resolve_model_dir(const std::string& model_arg);

// All tensors of the folder: "model.safetensors", or the "model-*.safetensors"
// shards when "model.safetensors.index.json" is present (the first shard in
// name order that holds a name wins). With VNXM_MTP defined and VNXM_NO_MTP
// not, the draft head's sidecar file is merged in as well.
WeightMap load_weights(const std::string& model_dir);

// The files load_weights reads: the "model-*.safetensors" shards in name
// order when "model.safetensors.index.json" is present and shards exist,
// else "model.safetensors".
std::vector<std::string> weight_files(const std::string& model_dir);

// What tells the weights files of a folder from others without reading
// their data: each file's name, size, modification time, file identity
// (device and inode) and safetensors header. Replacing or rewriting a file
// changes it. Sixteen hex digits; "none" when a file cannot be read.
std::string weights_source_fingerprint(const std::string& model_dir);
// The fingerprint of the files the last load_weights of this folder (its
// canonical path) read in this process, taken as the load began; nothing
// when it was not loaded.
std::optional<std::string> loaded_weights_fingerprint(const std::string& model_dir);

struct ModelConfig;

// Merges the draft head's sidecar file of the model folder into `weights`
// when it exists: only the head's own tensors (is_mtp_head_name), and only
// when the file passes untrusted_path_problem and its tensors have the
// shapes the folder's config.json gives the head (mtp_head_problem).
// Otherwise the reason is logged and `weights` is left alone, so the model
// runs without drafting. A name the checkpoint holds keeps its tensor.
void merge_mtp_sidecar(const std::string& model_dir, WeightMap& weights);
// Whether `name` is one of the draft head's tensors: its five width-hidden
// norms, the two per-head norms, and ".weight", ".scales" or ".biases" of
// its eight quantized linears ("mtp.fc", "mtp.layers.0.self_attn.*_proj",
// "mtp.layers.0.mlp.*_proj").
bool is_mtp_head_name(std::string_view name);
// Why the head's tensors do not fit the model, or empty: every head name
// present (biases optional), norms one-dimensional of width hidden_size
// (head_dim for q_norm and k_norm), and each linear's codes, scales and
// biases shaped for its input and output widths at the model's bits and
// group size.
std::string mtp_head_problem(const WeightMap& head, const ModelConfig& config);

// Adds 1 to every one-dimensional draft-head norm weight ("mtp." names);
// returns how many arrays changed.
int mtp_shift_norms(WeightMap& weights);

// Where the draft head's sidecar of a model folder lives: the sidecar root
// (VNXM_MTP_SIDECAR_DIR when set and not empty, else "varnix-mtp" in
// $XDG_CACHE_HOME or $HOME/.cache when one is absolute, else none: an
// empty path), a folder named after the model with a 64-bit FNV-1a digest
// of its path, and "mtp.safetensors". Only builds the path.
std::filesystem::path mtp_sidecar_root();
std::string mtp_sidecar_model_key(const std::string& model_dir);
std::filesystem::path mtp_sidecar_path(const std::string& model_dir);

}  // namespace vnxp
