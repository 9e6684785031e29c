// Embeddings: texts or token-id lists turned into unit-length vectors from
// the model's final hidden state at each item's last token.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/front/chat_request.h"
#include "server/front/model_load.h"
#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

struct EmbeddingsRequest {
  std::vector<std::vector<int>> rows;
  std::string model;
  std::string encoding_format = "float";  // or "base64"
  int32_t dimensions = 0;
};

// At most this many items are embedded by one request.
inline constexpr size_t kMaxEmbeddingItems = 2048;

// Throws BadRequest naming the member for every client error. Token ids must
// name a row of the model's vocabulary (0 <= id < vocab_rows; vocab_rows <= 0
// skips the check). An item longer than `context` tokens (0: no bound) is
// refused, a text whose bytes cannot fit before it is tokenized, as are
// more than kMaxEmbeddingItems items.
EmbeddingsRequest parse_embeddings_request(const json::Value& body, const Tokenizer& tokenizer, int32_t vocab_rows,
                                           int64_t context = 0);
std::vector<int> row_from_ints(const json::Value& list);
// Runs every row on the worker thread; throws with the first failure.
std::vector<std::vector<float>> pool_rows(const EmbeddingsRequest& request, const ServerState& state);
// Worker thread only.
std::vector<float> embed_row(const std::vector<int>& tokens, const ServerState& state);
std::vector<float> l2_normalize(std::vector<float> v);
std::vector<float> truncate_dims(std::vector<float> v, int dims);
// With `base64` each embedding is written as the base64 text of its
// little-endian 32-bit floats (what OpenAI clients ask for by default);
// otherwise as an array of numbers.
std::string embeddings_json(const std::vector<std::vector<float>>& vectors, const std::string& model,
                            unsigned long prompt_tokens, bool base64 = false);
// Standard base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);

}  // namespace vnxp
