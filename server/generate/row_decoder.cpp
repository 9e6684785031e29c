#include "server/generate/row_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"
#include "server/generate/sampling.h"
#include "server/generate/tool_gate.h"

namespace vnxp {

namespace {

constexpr const char* kThinkOpen = "<think>";
constexpr const char* kThinkClose = "</think>";

}  // namespace

// NaN logits (damaged weights, an overflow in the forward) would make the
// sampler pick an arbitrary id, usually 0, and decode garbage; the request
// ends with an error instead. -inf is a legitimate masked entry. Weights
// whose file lost pages on disk read as zeros: the same error.
void require_usable_logits(const mx::array& logits) {
  if (mx::mapped_files_damaged())
    throw std::runtime_error(
        "a weights file of the loaded model was truncated or became unreadable on disk; reload the model");
  const mx::array f = mx::astype(logits, mx::float32);
  mx::eval(f);
  const float* v = f.data<float>();
  const size_t n = f.size();
  // On the bits, sixteen at a time without an early exit, so the scan runs
  // in vector lanes: a magnitude above infinity's is a NaN.
  auto bad_at = [&](size_t i) {
    const uint32_t b = std::bit_cast<uint32_t>(v[i]);
    return static_cast<uint32_t>((b & 0x7fffffffu) > 0x7f800000u) | static_cast<uint32_t>(b == 0x7f800000u);
  };
  uint32_t bad = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t block = 0;
    for (size_t j = 0; j < 16; ++j) block |= bad_at(i + j);
    bad |= block;
  }
  for (; i < n; ++i) bad |= bad_at(i);
  if (bad) throw std::runtime_error("the model produced invalid logits (NaN or infinity); generation stopped");
}

GrammarSamplerFn& grammar_sampler_slot() {
  static GrammarSamplerFn fn;
  return fn;
}

ToolSamplerFn& tool_sampler_slot() {
  static ToolSamplerFn fn;
  return fn;
}

RowDecoder::RowDecoder(const GenerateRequest& req_, const Tokenizer& tok_, TextSink on_text_, LogprobSink on_logprob_,
                       std::vector<int32_t> eos_ids)
    : req(req_), tok(tok_), on_text(std::move(on_text_)), on_logprob(std::move(on_logprob_)),
      eos_ids_(std::move(eos_ids)) {}

bool RowDecoder::is_eos(int32_t id) const {
  if (tok.eos_id >= 0 && id == tok.eos_id) return true;
  return std::find(eos_ids_.begin(), eos_ids_.end(), id) != eos_ids_.end();
}

void RowDecoder::update_activity() {
  if (count >= req.max_tokens) {
    active = false;
  } else {
    active = !is_eos(pending);
  }
}

void RowDecoder::begin(const mx::array& logits) {
  // With nothing generated the penalties change nothing: only a bias makes
  // the first pick differ from the plain one.
  if (!req.logit_bias.empty()) {
    advance(logits);
    return;
  }
  mx::eval(logits);
  require_usable_logits(logits);
  pending = pick(logits);
  if (on_logprob) lp = compute_logprobs(logits, pending, req.top_logprobs);
  update_activity();
}

bool RowDecoder::emit() {
  if (!active) return false;
  const std::string piece = tok.decode({pending});
  const bool r = on_text(piece);
  if (r) {
    if (on_logprob) on_logprob(piece, lp);
    text += piece;
    tokens.push_back(pending);
    last = pending;
    ++count;
  } else {
    active = false;
  }
  return r;
}

void RowDecoder::advance(const mx::array& logits) {
  // The check reads the logits in float32. Logits of another type are
  // converted into this call's own copy, which the penalties and the bias
  // then change in place (float32 logits are the caller's: copied first).
  const mx::array f = mx::astype(logits, mx::float32);
  mx::eval(f);
  require_usable_logits(f);
  const bool penalised = req.presence_penalty != 0 || req.frequency_penalty != 0 || !req.logit_bias.empty();
  mx::array x = logits;
  if (req.repetition_penalty > 1.0f) {
    x = apply_rep_penalty(logits, tokens, req.repetition_penalty);
    x = apply_penalties_and_bias(x, tokens, req.presence_penalty, req.frequency_penalty, req.logit_bias);
  } else if (penalised && logits.dtype() != mx::float32) {
    x = f;
    add_penalties_and_bias(x.data<float>(), x.size(), x.shape(-1), tokens, req.presence_penalty,
                           req.frequency_penalty, req.logit_bias);
  } else {
    x = apply_penalties_and_bias(x, tokens, req.presence_penalty, req.frequency_penalty, req.logit_bias);
  }
  mx::eval(x);
  // The penalties and the bias are the request's: checked again after them,
  // so a sum they make non-finite is never decoded as a token.
  if (req.repetition_penalty > 1.0f || penalised) require_usable_logits(x);
  pending = pick(x);
  // Log-probabilities of the penalised, untempered distribution (read in
  // float32: the conversion above when nothing changed the logits).
  if (on_logprob) lp = compute_logprobs(x.id() == logits.id() ? f : x, pending, req.top_logprobs);
  update_activity();
}

int32_t RowDecoder::pick(const mx::array& logits) const {
  if (req.json_output && in_answer() && grammar_sampler_slot())
    return grammar_sampler_slot()(logits, answer_content(), tok, req.top_k, req.temperature, req.top_p, req.min_p);
  const bool in_region = tool_gate_in_region(req.starts_in_think, text);
  if (tool_gate_active(req.tool_choice, req.forced_tool) && tool_sampler_slot() &&
      (in_region || tool_gate_forces_call(req.tool_choice, req.forced_tool)))
    return tool_sampler_slot()(logits, tool_content(), tok, req.tool_choice, req.forced_tool, req.top_k,
                               req.temperature, req.top_p, req.min_p, in_region);
  return sample_token(logits, req.top_k, req.temperature, req.top_p, req.min_p);
}

bool RowDecoder::in_answer() const {
  // Without an open think block the answer starts at the first byte, so a
  // constrained answer is constrained from there.
  return tool_gate_in_region(req.starts_in_think, text);
}

std::string RowDecoder::answer_content() const {
  // The whole answer: everything after "</think>", or all of the text.
  const size_t e = text.find(kThinkClose);
  return e == std::string::npos ? text : text.substr(e + 8);
}

std::string RowDecoder::tool_content() const {
  const size_t e = text.find(kThinkClose);
  return e == std::string::npos ? text : text.substr(e + 8);
}

void ReasoningCount::feed(const std::string& t) {
  const uint64_t prev = seen;
  seen = t.size();
  size_t start = 0;
  if (!starts_in_think) {
    const size_t open = t.find(kThinkOpen);
    if (open == std::string::npos) {
      ++answer;
      return;
    }
    start = open + 7;
  }
  const size_t close = t.find(kThinkClose, start);
  const uint64_t end = close == std::string::npos ? t.size() : close + 8;
  if (start <= prev && prev < end) {
    ++reasoning;
  } else {
    ++answer;
  }
}

}  // namespace vnxp
