/*
 * Runs several normalizers as one. The constructor builds each step from its config entry through
 * the registry, and normalize hands each step's output to the next in config order; without steps
 * the text comes back unchanged.
 */
#include "server/tokenizer/components.h"

namespace vnxp::tok {

SequenceNorm::SequenceNorm(const json::Value& cfg) {
  const json::Value& steps = cfg["normalizers"];
  for (std::size_t i = 0; i < steps.array.size(); ++i)
    steps_.push_back(Registry<INormalizer>::instance().make(steps.array[i]));
}

std::string SequenceNorm::normalize(const std::string& text) const {
  std::string out = text;
  for (const auto& step : steps_) out = step->normalize(out);
  return out;
}

static Registrar<INormalizer, SequenceNorm> reg("Sequence");
int link_norm_sequence = 0;

}  // namespace vnxp::tok
