#pragma once

#include <chrono>
#include <string>

namespace vek::clients {

// Whether the OpenAI-compatible endpoint at `base` (ending in its version
// path, e.g. ".../v1") answers a one-token chat completion for `model` with
// `key` as its bearer token, within `limit` for connecting and for the whole
// exchange. A key that cannot stand in a header is a failed probe.
bool chat_completion_answers(const std::string& base, const std::string& key, const std::string& model,
                             std::chrono::milliseconds limit);

}  // namespace vek::clients
