// The settings toggles of the agent and of the local inference engine.
// Engine toggles only matter for the engine backends; the tool-projection and
// image-input toggles also apply to chat-completions backends, and the
// language-server time limit to every backend.
#include <string>

#include "settings_registry/registry.hpp"
#include "util/ascii.hpp"

namespace vek::settings_registry {
namespace {

// Compares the backend name exactly, without folding case, so "VAR_NIX" does not count as an
// engine.
bool engine(std::string_view b) {
  return b == "auto" || b == "vrnx" || b == "var_nix" || b == "varnix";
}
// Both the underscore and the hyphen spelling of the chat backend are accepted.
bool engine_or_chat(std::string_view b) {
  return engine(b) || b == "openai_compat" || b == "openai-compat";
}

// The functions from here to leading_seconds turn a resolved state into the variable's value; an
// empty result means that nothing is exported. They fold case themselves where it matters, because
// a state arrives as stored ("on", "ON").
std::optional<std::string> one_when_on(std::string_view s) {
  return util::ascii_lower(s) == "on" ? std::optional<std::string>("1") : std::nullopt;
}
// Auto and On export the same "1", so the reader of the variable cannot tell them apart;
// stream_mode keeps them distinct.
std::optional<std::string> one_when_auto_or_on(std::string_view s) {
  auto l = util::ascii_lower(s);
  return l == "on" || l == "auto" ? std::optional<std::string>("1") : std::nullopt;
}
std::optional<std::string> budget_bytes(std::string_view s) { return env_bytes_for(s); }
// None gives no value, and the two modes are exported in lower case: "NF4" becomes "nf4".
std::optional<std::string> compress_mode(std::string_view s) {
  auto l = util::ascii_lower(s);
  return l == "int8" || l == "nf4" ? std::optional<std::string>(l) : std::nullopt;
}
// The reverse of one_when_on, for a toggle whose default is On: only the departure from the
// default is exported.
std::optional<std::string> zero_when_off(std::string_view s) {
  return util::ascii_lower(s) == "off" ? std::optional<std::string>("0") : std::nullopt;
}
// SSD, the default, exports nothing.
std::optional<std::string> ram_when_ram(std::string_view s) {
  return util::ascii_lower(s) == "ram" ? std::optional<std::string>("ram") : std::nullopt;
}
// The lower-case state itself is the value, so "ON" becomes "on" and "Auto" becomes "auto"; Off
// exports nothing.
std::optional<std::string> stream_mode(std::string_view s) {
  auto l = util::ascii_lower(s);
  return l == "on" || l == "auto" ? std::optional<std::string>(l) : std::nullopt;
}
// Passes the state on in the spelling it was stored in, Off included: a stored "off" is exported
// as "off", an absent one as the default's "Auto". The reader has to cope with either case.
std::optional<std::string> state_text(std::string_view s) { return std::string(s); }
bool any_backend(std::string_view) { return true; }
// "10 s" -> "10": the leading digits of the state.
std::optional<std::string> leading_seconds(std::string_view s) {
  // "30 S" stops at the space with n = 2 and gives "30", so the case of the unit does not matter.
  // A state that does not start with a digit gives nothing.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n > 0 ? std::optional<std::string>(std::string(s.substr(0, n))) : std::nullopt;
}

// The fields are given by position: key, group, label, states, default, description, variable,
// backend test, and the function that makes the variable's value. A new toggle has to keep this
// order.
const ToggleDef kCrossRequestPrefixReuse{
    "cross_request_prefix_reuse", "Cache", "Cross-request prefix reuse", {"Off", "Auto", "On"}, "Off",
    "Reuse a prior request's KV/GDN state for a shared prompt prefix (var_nix only)", "VNXM_KV_REUSE",
    engine, one_when_auto_or_on};
// Stands below its definition because statics of one file are initialised from top to bottom, so
// the Registrar receives a finished ToggleDef. The same holds for every pair below.
const Registrar kCrossRequestPrefixReuseReg(kCrossRequestPrefixReuse);

// With Off, the default, VNXM_KV_TIER is not exported at all rather than set to "0"; the other
// toggles that use one_when_on behave alike.
const ToggleDef kTieredKvStorage{
    "tiered_kv_storage", "Cache", "Tiered KV storage", {"Off", "On"}, "Off",
    "Spill evicted KV down GPU->host->disk instead of dropping it (var_nix only)", "VNXM_KV_TIER",
    engine, one_when_on};
const Registrar kTieredKvStorageReg(kTieredKvStorage);

const ToggleDef kEmbeddingsEndpoint{
    "embeddings_endpoint", "Inference Engine", "Embeddings endpoint", {"Off", "On"}, "Off",
    "Serve /v1/embeddings (pooled sentence vectors) from the varnix engine (var_nix only)",
    "VNXM_EMBEDDINGS", engine, one_when_on};
const Registrar kEmbeddingsEndpointReg(kEmbeddingsEndpoint);

const ToggleDef kExplicitModelReload{
    "explicit_model_reload", "Inference Engine", "Explicit model reload", {"Off", "On"}, "Off",
    "Enable explicit /models/reload + /unload routes on the live server (var_nix only)", "VNXM_RELOAD",
    engine, one_when_on};
const Registrar kExplicitModelReloadReg(kExplicitModelReload);

const ToggleDef kMoeExpertStreaming{
    "moe_expert_streaming", "Inference Engine", "MoE expert streaming", {"Off", "On"}, "Off",
    "Stream routed MoE experts from disk via a per-layer LRU to run a model larger than RAM (var_nix only)",
    "VNXM_MOE_STREAM", engine, one_when_on};
const Registrar kMoeExpertStreamingReg(kMoeExpertStreaming);

// The labels must stay in a form that env_bytes_for can read, number, space, unit: "32 GB" is
// exported as 34359738368. Auto yields no bytes, so the variable stays unset.
const ToggleDef kWeightStreamBudget{
    "weight_stream_budget", "Inference Engine", "Weight stream memory budget",
    {"Auto", "4 GB", "8 GB", "16 GB", "24 GB", "32 GB", "48 GB", "64 GB", "96 GB"}, "Auto",
    "Resident-memory cap deciding the Weight streaming Auto arm: stream only when the full model would "
    "exceed this. Auto leaves it unset, which always streams (var_nix only)",
    "VNXM_WEIGHT_STREAM_BUDGET", engine, budget_bytes};
const Registrar kWeightStreamBudgetReg(kWeightStreamBudget);

// A new mode has to be added to compress_mode too, or choosing it would export nothing.
const ToggleDef kWeightStreamCompress{
    "weight_stream_compress", "Inference Engine", "Weight stream compression", {"None", "Int8", "NF4"},
    "None",
    "Read block-quant .qz shards and dequantize per layer to cut disk I/O (Int8 ~2x, NF4 ~4x); disables "
    "prefetch while active. Requires compressed shards (var_nix only)",
    "VNXM_WEIGHT_STREAM_COMPRESS", engine, compress_mode};
const Registrar kWeightStreamCompressReg(kWeightStreamCompress);

const ToggleDef kWeightStreamPrefetch{
    "weight_stream_prefetch", "Inference Engine", "Weight stream prefetch", {"Off", "On"}, "Off",
    "Overlap the next layer's disk read with the current layer's compute while weight streaming; ignored "
    "under compression and when streaming is Off (var_nix only)",
    "VNXM_WEIGHT_STREAM_PREFETCH", engine, one_when_on};
const Registrar kWeightStreamPrefetchReg(kWeightStreamPrefetch);

// Here the default is On and only Off reaches the engine, as "0".
const ToggleDef kWeightStreamResidentEmbeddings{
    "weight_stream_resident_embeddings", "Inference Engine", "Weight stream resident embeddings",
    {"On", "Off"}, "On",
    "Keep the embedding table resident for the whole streamed forward; Off frees it after the lookup to "
    "lower peak RSS (untied models only \xe2\x80\x94 tied rejects it) (var_nix only)",
    "VNXM_WEIGHT_STREAM_RESIDENT_EMBED", engine, zero_when_off};
const Registrar kWeightStreamResidentEmbeddingsReg(kWeightStreamResidentEmbeddings);

// Any spelling of RAM is exported as "ram".
const ToggleDef kWeightStreamTier{
    "weight_stream_tier", "Inference Engine", "Weight stream tier", {"SSD", "RAM"}, "SSD",
    "RAM keeps visited layers in a bounded host cache (skips disk re-reads at the cost of residency); SSD "
    "reloads each visit. Ignored when streaming is Off (var_nix only)",
    "VNXM_WEIGHT_STREAM_TIER", engine, ram_when_ram};
const Registrar kWeightStreamTierReg(kWeightStreamTier);

// Auto and On reach the engine as different words, unlike the prefix reuse toggle.
const ToggleDef kWeightStreaming{
    "weight_streaming", "Inference Engine", "Weight streaming", {"Off", "Auto", "On"}, "Off",
    "Stream one decoder layer at a time from disk to run a model larger than RAM; Auto engages only over "
    "the memory budget. Memory solution, not a speed one (var_nix only)",
    "VNXM_WEIGHT_STREAM", engine, stream_mode};
const Registrar kWeightStreamingReg(kWeightStreaming);

// Exported for every backend and even when nothing is stored, in which case the default "10 s"
// gives "10". Each state must begin with its number of seconds, since only the leading digits are
// kept.
const ToggleDef kLspTimeout{
    "lsp_timeout", "Tools", "Language server time limit", {"5 s", "10 s", "30 s", "60 s"}, "10 s",
    "How long a language server may take to start, answer a request or publish diagnostics; past it the call "
    "fails and names the server",
    "VEK_LSP_TIMEOUT_SECS", any_backend, leading_seconds};
const Registrar kLspTimeoutReg(kLspTimeout);

// Exported whatever its state, as state_text never returns empty; with nothing stored the value is
// "Auto".
const ToggleDef kToolProjection{
    "tool_projection", "Tools", "Tool projection", {"Off", "Auto", "On"}, "Auto",
    "Capability-family tool projection for small local models (Auto = on local providers; On = forced "
    "everywhere; Off = existing depth+budget shaping)",
    "VEK_TOOL_PROJECTION", engine_or_chat, state_text};
const Registrar kToolProjectionReg(kToolProjection);

// Same pairing of backend test and state_text as the tool projection: the variable is set for
// engine and chat backends and left alone for others.
const ToggleDef kVisionInput{
    "vision_input", "Vision", "Image input", {"Off", "Auto", "On"}, "Auto",
    "Send attached images to vision-capable models (Auto = only when the backend advertises vision)",
    "VEK_VISION_INPUT", engine_or_chat, state_text};
const Registrar kVisionInputReg(kVisionInput);

}  // namespace
}  // namespace vek::settings_registry
