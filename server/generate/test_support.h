// Shared pieces of the generation tests: a tiny character tokenizer and
// logits helpers.
#pragma once

#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp::testing_support {

// Ids 0..11 are the letters a..l; 12 "<eos>", 13 "<end>", 14 "<think>",
// 15 "</think>". No end-of-sequence id unless the test sets one.
inline constexpr int kVocab = 16;

inline Tokenizer letters_tokenizer() {
  json::Value doc;
  json::Value& model = doc.set("model", json::Value());
  model.set("type", "BPE");
  json::Value& vocab = model.set("vocab", json::Value::make_object());
  for (int i = 0; i < 12; ++i) vocab.set(std::string(1, static_cast<char>('a' + i)), i);
  model.set("merges", json::Value::make_array());
  doc.set("added_tokens", json::parse(R"([
      {"id":12,"content":"<eos>","special":true},
      {"id":13,"content":"<end>","special":true},
      {"id":14,"content":"<think>","special":true},
      {"id":15,"content":"</think>","special":true}])"));
  return Tokenizer::from_json(doc);
}

// Logits of shape (1, kVocab) with `hi` at `id` and 0 elsewhere.
inline mx::array peak(int id, float hi = 10.0f) {
  std::vector<float> v(kVocab, 0.0f);
  v[static_cast<size_t>(id)] = hi;
  return mx::array(v, {1, kVocab});
}

inline mx::array from_values(const std::vector<float>& v) {
  return mx::array(v, {1, static_cast<int32_t>(v.size())});
}

}  // namespace vnxp::testing_support
