#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/json_value.hpp"

namespace vek::engine {

// One tool call of a model answer: the provider's id, the name exactly as
// the model wrote it (possibly an alias) and the input.
struct ToolCallRecord {
  std::string id;
  std::string name;
  provider::JsonValue input;
  // Why the call cannot run as the model sent it (its input was not a JSON
  // object); the call then gets this text as its error result.
  std::optional<std::string> input_error = std::nullopt;
  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

// The outcome of one call.
struct ToolResultRecord {
  std::string id;
  std::string content;
  bool is_error = false;
  // The tool's whole output in bytes when it kept only part (0: all kept).
  size_t full_size = 0;
  friend bool operator==(const ToolResultRecord&, const ToolResultRecord&) = default;
};

// The results of a list of calls, one per call in call order, and the allow
// patterns the user granted with "always" meanwhile.
struct ToolExecution {
  std::vector<ToolResultRecord> results;
  std::vector<std::string> new_allow_rules;
  // The calls whose change to a control file the user approved when asked.
  std::vector<std::string> settings_writes_approved;
};

}  // namespace vek::engine
