/*
 * Turns a model name into a ServerState that is ready to answer requests. load_and_warmup drives
 * it: it reads the config, plans memory, loads weights and tokenizer, settles the prompt format,
 * checks the result against the architecture and finally runs one tiny generation. Each step fills
 * fields of the same state that later steps read, so their order matters. An exception ends the
 * load, except while special tokens are first looked up and while the warm-up generates. The small
 * helpers measure memory and weight files to decide whether that warm-up should run at all.
 */
#include "server/front/model_load.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/arch/registry.h"
#include "server/front/chat_template.h"
#include "server/vision/vision_spec.hpp"
#include "server/generate/generate.h"
#include "server/generate/memory_estimate.h"
#include "server/json/json.h"
#include "server/moe/ram_budget.h"

namespace vnxp {

// Moves member by member and then resets each source member, because a moved-from object is
// otherwise left in an unspecified state. The source ends up empty and holds no weights. A member
// added to ServerState must be added here too, or assignment will silently drop it.
ServerState& ServerState::operator=(ServerState&& other) noexcept {
  // Without this check, assigning a state to itself would clear its own weights and tokenizer.
  if (this == &other) return *this;
  weights = std::move(other.weights);
  other.weights.clear();
  config = std::move(other.config);
  other.config = ModelConfig{};
  tokenizer = std::move(other.tokenizer);
  other.tokenizer = Tokenizer{};
  generation_prompt = std::move(other.generation_prompt);
  other.generation_prompt.clear();
  chat_format = std::move(other.chat_format);
  other.chat_format = ChatFormat{};
  model_dir = std::move(other.model_dir);
  other.model_dir.clear();
  template_src = std::move(other.template_src);
  other.template_src.clear();
  return *this;
}

// Takes what follows the last slash: "/models/a" gives "a", a name without a slash comes back
// whole, and a path ending in a slash gives an empty string.
std::string folder_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool neural_engine_available() { return false; }

// Returns 0 when the system cannot tell, which resident_warmup_fits treats as unknown, not as no
// memory.
uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Both factors are widened before multiplying, so the product is formed in 64 bits: 4,194,304
  // pages of 4,096 bytes make 17,179,869,184.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// Estimates the loaded size from the .safetensors files on disk, subdirectories included. It does
// not throw for file system errors: a missing directory gives 0, and an error during the walk ends
// it with the total so far.
uint64_t resident_bytes_of(const std::string& model_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(model_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so one file that cannot be examined is skipped without ending the walk.
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    if (!it->path().filename().string().ends_with(".safetensors")) continue;
    const auto size = it->file_size(fe);
    if (!fe) total += size;
  }
  return total;
}

// Answers true when either size is unknown, so a failed measurement never turns the warm-up off.
bool resident_warmup_fits(const std::string& model_dir) {
  const uint64_t mem = physical_memory_bytes();
  if (mem == 0) return true;
  const uint64_t r = resident_bytes_of(model_dir);
  if (r == 0) return true;
  // A fifth of memory is kept back. With 16 GiB the limit is 12.8 GiB, so 12 GiB of weights fit
  // and 13 GiB do not.
  return 0.8 * static_cast<double>(mem) > static_cast<double>(r);
}

namespace {

void warm_up(const ServerState& s) {
  std::printf("Warming up Metal kernels...\n");
  std::fflush(stdout);
  const json::Value conv = json::parse("[{\"role\":\"user\",\"content\":\"hi\"}]");
  GenerateRequest req;
  // Passes a default ChatFormat, not the one in s, so the model's own template takes no part in
  // the warm-up.
  req.prompt = apply_chat_template(conv, json::kNull, s.generation_prompt, "auto", "", ChatFormat{});
  req.max_tokens = 1;
  req.top_k = 1;
  req.temperature = 1.0f;
  req.top_p = 1.0f;
  req.min_p = 0.0f;
  req.repetition_penalty = 1.0f;
  // A failed warm-up is printed and dropped, since the loaded state does not depend on its result.
  try {
    generate(req, s.weights, s.config, s.tokenizer, [](const std::string&) { return false; }, nullptr, nullptr);
    std::printf("  done.\n");
  } catch (const std::exception& e) {
    std::printf("  warmup FAILED (continuing; kernels compile on first request): %s\n", e.what());
  }
  std::fflush(stdout);
}

}  // namespace

// True only if both the opening and the closing tag exist as a single token in at least one of the
// three forms, under either encoding. If one tag always splits into several tokens the answer is
// false.
bool vocabulary_has_think(const Tokenizer& tokenizer) {
  if (!tokenizer.loaded()) return false;
  // Some vocabularies hold the tag with the line breaks that follow it as
  // one token.
  for (const std::string tag : {"<think>", "</think>"}) {
    bool found = false;
    for (const std::string& form : {tag, tag + "\n", tag + "\n\n"})
      found = found || tokenizer.encode(form).size() == 1 || tokenizer.encode_plain(form).size() == 1;
    if (!found) return false;
  }
  return true;
}

ServerState load_and_warmup(const std::string& model) {
  ServerState s;
  s.model_dir = resolve_model_dir(model);
  std::printf("Loading config from %s ...\n", s.model_dir.c_str());
  s.config = load_config(s.model_dir);
  std::printf("  arch=%s layers=%d hidden=%d quant=%dbit\n", s.config.architecture.c_str(),
              s.config.num_hidden_layers, s.config.hidden_size, s.config.bits);
  {
    // With VNXM_RAM_AUTOTUNE the RAM plan (expert cache size, KV host tier)
    // is made before the weights load and printed on standard error.
    const MemoryEstimate est = estimate_memory(s.config, s.config.max_position_embeddings, 0, false);
    apply_ram_budget(s.config, RamEstimate{est.weight_bytes, est.kv_bytes});
  }
  std::printf("Loading weights...");
  // The line has no newline yet, so without a flush it could stay in the buffer for the whole of a
  // long load.
  std::fflush(stdout);
  s.weights = load_weights(s.model_dir);
  std::printf("  %zu tensors loaded\n", s.weights.size());
  std::printf("Loading tokenizer...");
  std::fflush(stdout);
  s.tokenizer = Tokenizer::from_file(s.model_dir + "/tokenizer.json");

  std::string eos_text;
  std::string bos_text;
  try {
    const json::Value tc = json::parse_file(s.model_dir + "/tokenizer_config.json");
    if (tc["eos_token"].kind == json::Kind::String) {
      eos_text = tc["eos_token"].string;
      const std::vector<int> ids = s.tokenizer.encode(eos_text);
      // The id is replaced only when the text encodes to exactly one token. Otherwise the value
      // set by from_file stays.
      if (ids.size() == 1) s.tokenizer.eos_id = ids[0];
    }
    // The token may be a plain string or an object whose "content" holds the text. Anything else
    // leaves bos_text empty.
    if (tc["bos_token"].kind == json::Kind::String) {
      bos_text = tc["bos_token"].string;
    } else if (tc["bos_token"]["content"].kind == json::Kind::String) {
      bos_text = tc["bos_token"]["content"].string;
    }
  } catch (...) {
    // Special tokens are best effort; validation below reads the file strictly.
  }
  std::printf("  eos_id=%d eos_token=%s\n", s.tokenizer.eos_id, eos_text.c_str());

  const json::Value tok_doc = json::parse_file(s.model_dir + "/tokenizer.json");
  const json::Value tok_cfg = json::parse_file(s.model_dir + "/tokenizer_config.json");
  // Token ids index the model's vocabulary rows, so the largest id must be below the row count.
  const TokenizerCheck check = validate_tokenizer(tok_doc, tok_cfg, s.config.vocab_size);
  if (!check.ok) throw std::runtime_error("tokenizer/model mismatch: " + check.message);
  std::printf("  tokenizer validated: max_id=%d < vocab_rows=%d\n", check.max_id, check.vocab_rows);

  s.generation_prompt = load_generation_prompt(s.model_dir);
  s.template_src = load_chat_template_src(s.model_dir);
  // Derived from the generation prompt as loaded, before the next two lines rewrite it. Moving
  // this call below them would change its input.
  s.chat_format = derive_chat_format(s.generation_prompt, eos_text, s.template_src, bos_text);
  s.generation_prompt = family_generation_prompt(s.generation_prompt, s.template_src);
  // Without single tokens for the tags, an opened think block would reach the model as ordinary
  // text pieces.
  if (!vocabulary_has_think(s.tokenizer)) s.generation_prompt = without_open_think(s.generation_prompt);
  // The model's own template renders every prompt; one this server cannot
  // render faithfully stops the load rather than falling back to another format.
  s.chat_format.chat_template = load_chat_template(s.model_dir);
  if (s.chat_format.chat_template) probe_chat_template(*s.chat_format.chat_template);
  // A model with a vision tower reads an image as these texts, whatever its
  // template does with a list of content parts.
  if (!s.config.vision_model_type.empty()) {
    const VisionSpec spec = effective_vision_spec(s.config);
    s.chat_format.image_markers = {spec.vision_start_token, spec.image_pad_token, spec.vision_end_token};
  }
  std::printf("  chat_template: %s\n", s.chat_format.chat_template ? "the model's own" : "none, built-in format");
  std::printf("  generation_prompt: %zu bytes\n", s.generation_prompt.size());
  std::printf("  chat_format: user_open=%zuB assistant_close=%zuB bos_prefix=%s\n", s.chat_format.user_open.size(),
              s.chat_format.assistant_close.size(),
              s.chat_format.bos_prefix.empty() ? "(none)" : s.chat_format.bos_prefix.c_str());

  (void)ArchRegistry::instance().get(s.config.architecture);
  // Config and weights are both checked before the warm-up, which is the first step to run the
  // model.
  arch_check_config(s.config);
  arch_check_weights(s.config, s.weights);

  if (!resident_warmup_fits(s.model_dir)) {
    std::printf("Skipping Metal warmup: model exceeds resident budget \u2014 stream-only.\n");
    std::printf("  requests MUST set weight_stream (mode=on, or auto above budget); a resident request will fail "
                "to allocate.\n");
    // Size is tested before the environment variable, which counts as set whatever its value, even
    // "0".
    std::fflush(stdout);
  } else if (std::getenv("VNXM_NO_WARMUP") != nullptr) {
    std::printf("Skipping Metal warmup: VNXM_NO_WARMUP set.\n");
    std::fflush(stdout);
  } else {
    warm_up(s);
  }
  std::fflush(stdout);
  return s;
}

}  // namespace vnxp
