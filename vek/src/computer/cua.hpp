#pragma once

// The outside computer-use driver (`cua-driver`) as a back end: started
// once per process as an MCP server over standard input and output through
// the agent's own stdio client, every operation one "tools/call". A failed
// request is tried through the driver's command line ("call <tool> <json>"),
// and when that fails too the server is restarted and the request sent once
// more. Every request and command-line run has a time limit; a dropped
// server is killed and reaped by the client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "computer/backend.hpp"

namespace vek::computer::cua {

// One driver tool call's result, however it was obtained.
struct ToolOut {
  std::vector<std::string> images;  // Base64 image data
  nlohmann::json text;              // joined text items, or the CLI's tree_markdown
  nlohmann::json structured;        // structuredContent, or the CLI's whole document
  bool is_error = false;
};

ToolOut extract(const nlohmann::json& result);
ToolOut from_cli(const nlohmann::json& document);

// Standard Base64 (RFC 4648): blanks skipped, the first "=" ends the input,
// a foreign byte fails with "bad base64 byte {value}".
std::expected<std::string, std::string> b64_decode(std::string_view input);

// The tools whose input schema mentions `element_token`.
std::set<std::string> token_tools_of(const nlohmann::json& tools_list_result);

// The first JSON value in a command line's output, from its first bracket
// to the end (only blanks may follow).
std::optional<nlohmann::json> cli_json(std::string_view output);

// The window a capture works on.
struct Window {
  std::int64_t pid = 0;
  std::int64_t window_id = 0;
  std::string app_name;
  std::string title;
  std::optional<std::string> bundle_id;  // as the driver lists it
};
std::expected<Window, std::string> choose_window(const nlohmann::json& windows, std::string_view app);

// What the allow and deny lists judge of a driver's window: the bundle id
// the driver lists; else, on an X display, the WM_CLASS class of that
// window when it belongs to the window's process (as the desktop back end
// judges); else the app name. Nothing when none is known.
std::optional<std::string> identity(const Window& window);

// A model action as a driver tool and its arguments.
struct Mapped {
  std::string tool;
  nlohmann::json args;
};
std::expected<Mapped, std::string> map_action(std::string_view kind, std::int64_t pid,
                                              std::optional<std::int64_t> window_id, const nlohmann::json& args);

// The driver's install hint (no download is ever piped into a shell).
inline constexpr std::string_view kInstallHint =
    "install cua-driver from its release page and put it on PATH, or set [computer] cua_command to its full path";

// Limits of one request to the running driver and of one command-line run.
inline constexpr std::chrono::seconds kRequestLimit{60};
inline constexpr std::chrono::seconds kCliLimit{30};

std::unique_ptr<ComputerBackend> make_backend(std::string command, bool telemetry);

// Ends the driver and forgets its state, as in a new agent process.
void reset_state();
// The driver session name of this process ("vek-<hex ms>").
std::string session_name();

}  // namespace vek::computer::cua
