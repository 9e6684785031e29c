#pragma once

// The local server's request body. Include only from sources: it pulls in
// the full JSON library.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "provider/request_controls.hpp"

namespace vek::local {

// Members in ascending name order: model, messages, stream, max_tokens (the
// smallest of `limit` and the catalog's non-zero output and context
// limits), temperature, stream_options, then top_p, session_id,
// weight_stream, tools and tool_choice when they apply. Reads the sampling
// and weight-stream settings.
nlohmann::json build_request_body(const std::string& model, nlohmann::json messages, std::uint32_t limit,
                                  nlohmann::json tools, const std::optional<std::string>& session_id,
                                  const provider::ToolChoice& tool_choice);

}  // namespace vek::local
