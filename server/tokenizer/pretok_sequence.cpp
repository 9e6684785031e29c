#include "server/tokenizer/components.h"

namespace vnxp::tok {

SequencePreTok::SequencePreTok(const json::Value& cfg) {
  const json::Value& steps = cfg["pretokenizers"];
  for (std::size_t i = 0; i < steps.array.size(); ++i)
    steps_.push_back(Registry<IPreTokenizer>::instance().make(steps.array[i]));
}

std::vector<Piece> SequencePreTok::pre_tokenize(const std::string& text) const {
  // With no steps the text stays one piece, as it would with no pre-tokenizer.
  std::vector<Piece> pieces{Piece{text}};
  for (const auto& step : steps_) {
    std::vector<Piece> next;
    for (const Piece& p : pieces) {
      auto out = step->pre_tokenize(p.text);
      for (auto& q : out) next.push_back(std::move(q));
    }
    pieces = std::move(next);
  }
  return pieces;
}

static Registrar<IPreTokenizer, SequencePreTok> reg("Sequence");
int link_pretok_sequence = 0;

}  // namespace vnxp::tok
