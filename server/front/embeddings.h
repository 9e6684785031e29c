// Embeddings: texts or token-id lists turned into unit-length vectors from
// the model's final hidden state at each item's last token.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/front/model_load.h"
#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

struct EmbeddingsRequest {
  std::vector<std::vector<int>> rows;
  std::string model;
  std::string encoding_format = "float";
  int32_t dimensions = 0;
};

// A client error, answered with status 400.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws BadRequest for every client error. Token ids must name a row of the
// model's vocabulary (0 <= id < vocab_rows; vocab_rows <= 0 skips the check).
EmbeddingsRequest parse_embeddings_request(const json::Value& body, const Tokenizer& tokenizer, int32_t vocab_rows);
std::vector<int> row_from_ints(const json::Value& list);
// Runs every row on the worker thread; throws with the first failure.
std::vector<std::vector<float>> pool_rows(const EmbeddingsRequest& request, const ServerState& state);
// Worker thread only.
std::vector<float> embed_row(const std::vector<int>& tokens, const ServerState& state);
std::vector<float> l2_normalize(std::vector<float> v);
std::vector<float> truncate_dims(std::vector<float> v, int dims);
std::string embeddings_json(const std::vector<std::vector<float>>& vectors, const std::string& model,
                            unsigned long prompt_tokens);

}  // namespace vnxp
