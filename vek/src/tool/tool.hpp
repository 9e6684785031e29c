#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool/decision.hpp"

namespace vek::tool {

using tool::PermissionDecision;

// The answer of a tool's input validation.
struct ValidationResult {
  bool result = true;
  std::optional<std::string> message;
  std::optional<int32_t> error_code;

  static ValidationResult ok() { return {}; }
  static ValidationResult refuse(std::string message, int32_t code) {
    return {false, std::move(message), code};
  }
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

// What a call gives back to the model: the text and whether it is an error.
struct ToolOutput {
  std::string text;
  bool is_error = false;
  // When the tool kept only part of what it read (a command's long output):
  // the whole output's length in bytes, for the notice that tells it; 0
  // when `text` is all of it.
  size_t full_size = 0;

  static ToolOutput ok(std::string text) { return {std::move(text), false}; }
  static ToolOutput error(std::string text) { return {std::move(text), true}; }
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// One capability the model can invoke. Tools hold no state that changes
// during calls: the engine runs concurrency-safe tools on several threads at
// once. The operations block; the engine runs them on worker threads.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual std::optional<std::string> search_hint() const { return std::nullopt; }
  // Only for tools that let text-only models see images.
  virtual bool redundant_with_native_vision() const { return false; }
  virtual nlohmann::json input_schema() const = 0;
  // The schema as compact JSON text with the keys of every object in
  // ascending order (the text dumping input_schema() gives, so it stands
  // in a request as it is) when the tool's schema is fixed; empty when it
  // is not. A schema given here needs no "$defs" inlining and has
  // "properties".
  virtual std::string_view schema_text() const { return {}; }
  // No tool has one; absent.
  virtual std::optional<nlohmann::json> output_schema() const;
  virtual bool is_concurrency_safe() const { return false; }
  virtual bool should_defer() const { return false; }
  virtual bool requires_user_interaction() const { return false; }
  virtual ValidationResult validate_input(const nlohmann::json& input) const;
  virtual PermissionDecision check_permissions(const nlohmann::json& input) const;
  virtual ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const = 0;
};

using ToolPtr = std::unique_ptr<Tool>;

}  // namespace vek::tool
