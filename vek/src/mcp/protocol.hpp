#pragma once

// The pieces of the Model Context Protocol that both transports and the tool
// calls share: version negotiation, JSON-RPC messages and replies, event
// streams, scope rules, argument checks against a tool's input schema, time
// limits, result texts, authentication headers and the refresh report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/config.hpp"

namespace vek::mcp {

using Json = nlohmann::json;

namespace protocol {

inline constexpr std::string_view kRequestedVersion = "2025-06-18";
inline constexpr std::string_view kSupportedVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The agreed version, or why the server's cannot be used.
std::expected<std::string, std::string> negotiate(std::string_view requested, const std::optional<std::string>& offered);

Json request(int32_t id, std::string_view method, const Json& params);
Json notification(std::string_view method, const Json& params);
Json initialize_params();
// Compact text, invalid UTF-8 replaced.
std::string dump(const Json& message);

// A reply's result, or "MCP error {code}: {message}".
std::expected<Json, std::string> reply_result(const Json& reply);

}  // namespace protocol

namespace sse {
// The data of each event of an event-stream body, in order.
std::vector<std::string> data_events(std::string_view body);

// Splits a growing event stream: complete events' data are taken out of
// `buffer`, what follows the last complete event stays. With `scanned`
// (kept by the caller between calls, 0 at first) the text already looked at
// is not looked at again, so a long event read in many pieces costs time in
// proportion to its length.
std::vector<std::string> take_events(std::string& buffer, size_t* scanned = nullptr);

// The result of the reply with `id` among the events' data.
std::expected<Json, std::string> response(const std::vector<std::string>& events, int32_t id, bool* found);
}  // namespace sse

namespace auth {
// `headers` plus "Authorization: Bearer <token>" unless one is configured.
std::map<std::string, std::string> auth_headers(const McpServerConfig& config);
// A configured Authorization header that differs from the token's bearer
// text. The text never shows either secret.
std::expected<void, std::string> auth_conflicts(const McpServerConfig& config);
std::vector<std::string> auth_diagnostics(const McpServerConfig& config);
}  // namespace auth

namespace scope {
bool pattern_matches(std::string_view pattern, std::string_view tool);
std::expected<void, std::string> decide(const McpServerConfig& config, std::string_view tool);
}  // namespace scope

namespace validate {
bool type_matches(std::string_view type, const Json& value);
// The checks of a call's arguments against the tool's input schema.
std::expected<void, std::string> check(const Json& schema, const Json& arguments);
// Debug notation of a value: Null, Bool(true), Number(3), String("x"), ...
std::string debug_text(const Json& value);
}  // namespace validate

namespace timeout {
inline constexpr uint64_t kDefaultSecs = 60;
// Seconds; 0 means the call has no bound of its own.
uint64_t resolve(const McpServerConfig& config, std::string_view tool);
}  // namespace timeout

// The text of a tools/call result, or its error text when it is a tool error.
std::expected<std::string, std::string> format_tool_result(const Json& result);

struct RefreshReport {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  size_t total = 0;

  static RefreshReport diff(const std::vector<std::string>& before, const std::vector<std::string>& after);
  std::string display() const;
};

}  // namespace vek::mcp
