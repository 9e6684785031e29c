#pragma once

// The orchestrator socket: a Unix socket in the relay's private folder
// (`vek_orch.sock`, 0600) that a pane workspace (Quadrel) connects to. Every
// answer of the model is written to each client as text lines, and
// `/orch pane` (or the pane tool) writes one pane command line. Only the
// pane commands start with "quadrel:": an answer line that would read as a
// command or event is sent with a backslash in front. Control characters
// other than tab and line feed never leave in an answer nor reach the
// terminal from a client. Peers of another user are refused; a client that
// stops reading is dropped once a write has waited kWriteLimit.

#include <chrono>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vek::relay::orchestrator {

inline constexpr std::chrono::milliseconds kWriteLimit{2000};

// The socket's path in the private folder.
std::filesystem::path socket_path();
bool active();
// Connected clients of the running server (0 when none runs).
size_t client_count();

// Binds the socket and starts accepting; prints the outcome. A bind
// failure is printed and leaves the orchestrator inactive.
void start(std::ostream& out, std::ostream& err);
// Marks the server inactive and moves the socket file aside.
void stop(std::ostream& out);
// Moves a file at the socket path aside ("<path>.stale-<pid>-<ms>").
void clear_socket_path();

// The answer text as lines for the clients: trailing line feeds dropped,
// one line feed added, controls removed, command-looking lines escaped.
std::string answer_line(std::string_view text);
// Writes the text as one answer to every client when active.
void broadcast_if_active(std::string_view text);
// Writes one line as it is to every client; the number that took it.
size_t broadcast_line(const std::string& line);

// `/orch pane <target> <provider>`: the success or error text.
std::expected<std::string, std::string> dispatch_pane_start(std::string_view target, std::string_view provider);

// `/orchestrator [status|stop|pane ...]`.
void command(std::optional<std::string_view> arguments, std::ostream& out, std::ostream& err);

// Where client lines go ("[orchestrator client] ..." in grey on standard
// output by default).
void set_client_line_sink(std::function<void(const std::string&)> sink);

// Puts the server behind the pane tool and the tool offer (once).
void install_seams();

}  // namespace vek::relay::orchestrator
