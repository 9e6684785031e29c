// How a model names its tensors for the streamed forward and the split:
// the per-layer prefix, the embedding, the final norm and the head.
//
// Resolved from architecture packs first (small "key = value" files in a
// pack folder an operator can add without rebuilding), then from the
// built-in layout of the families whose layer math the streamed forward
// implements (Llama, Mistral); any other architecture is not streamable
// and carries the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/weights/model_config.h"

namespace vnxp {

struct LayerLayout {
  std::string name;          // matched architecture, "generic", or the refused one
  std::string layer_prefix;  // followed by the layer number and "."
  std::string embed;         // tensor names without ".weight"
  std::string final_norm;
  std::string lm_head;
  bool tied = false;
  bool streamable = false;
  std::string reason;  // why not; empty when streamable
};

struct ArchPack {
  std::vector<std::string> architectures;
  std::string layer_prefix;
  std::string embed;
  std::string final_norm;
  std::string lm_head;
  bool tied_default = false;
  std::string path;
};

namespace archcompat {
// Splits at ',', trims, drops empty pieces, unquotes each.
std::vector<std::string> split_csv(const std::string& text);
// Removes one pair of surrounding double quotes.
std::string unquote(const std::string& text);
}  // namespace archcompat

// VNXM_ARCH_PACKS_DIR when set, else "./arch-packs".
std::string default_arch_packs_dir();
// Valid packs of the folder's "*.toml" files, in byte-wise path order. At
// most 256 files are read, each up to 64 KiB; links are not followed.
std::vector<ArchPack> discover_arch_packs(const std::string& dir);
// False (pack untouched) when the file cannot be read or lacks
// "architectures" or "layer_prefix".
bool parse_arch_pack(const std::string& path, ArchPack& pack);
// The same over a file's text.
bool parse_arch_pack_text(const std::string& text, const std::string& path, ArchPack& pack);

// Packs first (first match wins), then the built-in layout for
// LlamaForCausalLM and MistralForCausalLM, else not streamable.
LayerLayout resolve_arch_compat(const std::string& architecture, bool tied, const std::string& packs_dir);
// resolve_arch_compat of the configuration, refused for a configuration
// with experts or latent attention.
LayerLayout detect_stream_capability(const ModelConfig& config, const std::string& packs_dir);

// Group keys in the order the streamed forward loads them: "embed",
// "layer.0" .. "layer.N-1", "norm", and "head" unless tied.
std::vector<std::string> trace_load_order(const LayerLayout& layout, const ModelConfig& config);

}  // namespace vnxp
