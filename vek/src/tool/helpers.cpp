/*
 * Reads fields from a tool's JSON input and words the errors for bad input and refused calls. The
 * string readers return an error the caller can pass on, while `get_count` returns nothing and
 * leaves the choice of a default to the caller.
 */
#include "tool/helpers.hpp"

#include <nlohmann/json.hpp>

namespace vek::tool::helpers {

using nlohmann::json;

Result<std::string> get_str(const json& input, std::string_view key) {
  if (input.is_object()) {
    auto it = input.find(key);
    // A member of another type is reported as missing; an empty string is accepted.
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return Unexpected(Error::tool("input", fmt::format("missing field '{}'", key)));
}

Result<std::string> get_str_aliased(const json& input,
                                    std::initializer_list<std::string_view> keys) {
  if (input.is_object()) {
    for (auto key : keys) {
      auto it = input.find(key);
      // A key with a non-string value does not end the search: {"path": 5, "file_path": "a"} gives
      // "a".
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  }
  std::string_view first = keys.size() ? *keys.begin() : std::string_view("path");
  // Doubled braces print as single ones, so for "path" the sample reads {"path": "file.txt", …}.
  return Unexpected(Error::tool(
      "input", fmt::format("missing '{}' \u2014 put the file path at the top level, e.g. "
                           "{{\"{}\": \"file.txt\", \u2026}}",
                           first, first)));
}

Result<std::string> get_path(const json& input) {
  return get_str_aliased(input, {"path", "file_path"});
}

std::optional<uint64_t> get_count(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  // Tested first because `is_number_integer` is also true for unsigned values, and those above the
  // `int64_t` maximum would not survive the signed read.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace vek::tool::helpers

namespace vek::tool::dispatch {

ToolOutput deny_output(const tool::PermissionDecision& decision) {
  using D = tool::PermissionDecision;
  if (auto* d = std::get_if<D::Deny>(&decision.value))
    return ToolOutput::error(fmt::format("tool denied: {}", d->reason));
  if (auto* a = std::get_if<D::Ask>(&decision.value))
    return ToolOutput::error(fmt::format("tool requires permission: {}", a->prompt));
  // Reached for any other decision, so the result is an error even then.
  return ToolOutput::error("tool denied: ");
}

}  // namespace vek::tool::dispatch
