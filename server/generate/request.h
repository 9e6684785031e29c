// The job description of one generation request and the per-token
// log-probability record handed back with each piece.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vnxp {

struct VisionPreprocessed;

// Filled by the HTTP front end and read by the generation engine (serial or
// batched). A plain value type: copying copies every member.
struct GenerateRequest {
  std::string prompt;      // rendered prompt text (chat template applied)
  std::string session_id;  // empty: no session reuse
  int32_t max_tokens = 0;  // 0 or below emits nothing
  int32_t top_k = 0;       // below 2: greedy
  float temperature = 0;   // 0 or below: greedy
  float top_p = 0;         // active only strictly between 0 and 1
  float min_p = 0;         // active only strictly between 0 and 1
  float repetition_penalty = 0;  // active only above 1
  float presence_penalty = 0;
  float frequency_penalty = 0;
  std::map<int32_t, float> logit_bias;
  int64_t seed = 0;
  bool has_seed = false;
  // The rendered prompt leaves a "<think>" block open: the output starts as reasoning.
  bool starts_in_think = false;
  std::string tool_choice = "auto";  // "auto", "none", "required", "named" or the client's text
  std::string forced_tool;           // the one function a "named" choice demands
  std::vector<std::string> stops;    // matched by the front end's sinks
  bool include_usage = false;
  bool logprobs = false;
  int32_t top_logprobs = 0;  // 0 to 20
  bool json_output = false;  // the response format demands JSON
  // The prompt's images (shared, never changed once set); a request with
  // images runs on the serial path.
  std::shared_ptr<const VisionPreprocessed> vision;
};

// Log-probabilities of one picked token.
struct LogprobResult {
  float logprob = 0;                         // natural log of the chosen token's probability
  std::vector<std::pair<int32_t, float>> top;  // highest first
};

}  // namespace vnxp
