/*
 * Cuts text into alternating runs of ASCII digits and of everything else, losing nothing: "ab12c"
 * gives "ab", "12", "c", or "ab", "1", "2", "c" with individual digits on.
 */
#include "server/tokenizer/components.h"

namespace vnxp::tok {

DigitsPreTok::DigitsPreTok(const json::Value& cfg)
    : individual_digits_(cfg["individual_digits"].kind == json::Kind::Bool && cfg["individual_digits"].boolean) {}

std::vector<Piece> DigitsPreTok::pre_tokenize(const std::string& text) const {
  // Bytes of multi-byte UTF-8 characters lie above '9', so a cut never falls inside one.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<Piece> out;
  if (text.empty()) {
    // Empty text yields one empty piece, not an empty list.
    out.push_back({});
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    bool d = digit(text[i]);
    std::size_t j = i + 1;
    while (j < text.size() && digit(text[j]) == d) ++j;
    if (d && individual_digits_) {
      for (std::size_t k = i; k < j; ++k) out.push_back({text.substr(k, 1)});
    } else {
      out.push_back({text.substr(i, j - i)});
    }
    i = j;
  }
  return out;
}

static Registrar<IPreTokenizer, DigitsPreTok> reg("Digits");
int link_pretok_digits = 0;

}  // namespace vnxp::tok
