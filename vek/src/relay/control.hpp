#pragma once

// Starting, watching, reporting on and stopping the phone relay script
// (`relay.py` in the relay folder, run by python3 in a session of its own
// so it outlives this program). The script reports by printing JSON lines
// ({"type":"url"|"lan_url"|"status","data":...}) into its log file.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vek::relay {

struct Report {
  std::string type;
  std::string data;
};
// A line that is one JSON object with a string "type" (and a string "data",
// else empty); nothing for any other line.
std::optional<Report> parse_report(std::string_view line);

// The session name in a `/remote-vek` argument text: a quoted text whole,
// else the first word; empty without one.
std::string extract_session_name(std::optional<std::string_view> arguments);
// The working folder handed to the script: the trimmed argument text, else
// `fallback`.
std::string resolve_workdir(std::optional<std::string_view> arguments, const std::filesystem::path& fallback);

// `vek remote start`: replaces a running relay of ours, starts the script
// and follows its log for up to 30 s, printing what it says.
Result<void> handle_remote_start(const std::filesystem::path& workdir, std::ostream& out, std::ostream& err);
// `vek remote stop`: ends the recorded relay (only when the pid names our
// relay script) and says "stopped" once it has ended.
Result<void> handle_remote_stop(std::ostream& out, std::ostream& err);
// `vek remote status`.
Result<void> handle_remote_status(std::ostream& out, std::ostream& err);
// The relay run in the foreground for a program that drives this one (with
// VEK_JSON_OUTPUT set): its output becomes {"type":...,"data":...} lines on
// `out` until it exits.
Result<void> launch_remote_streaming(const std::string& workdir, std::string_view title, std::string_view provider,
                                     bool auto_route, std::optional<std::string_view> model, std::ostream& out);

// `/remote-vek [name]` and `--remote vek`: sets the session name, starts
// the relay for it and waits up to 15 s for its address; sets state::ACTIVE
// when it reported one.
void handle_remote_vek(const std::filesystem::path& session_workdir, std::optional<std::string_view> arguments,
                       std::ostream& out, std::ostream& err);

}  // namespace vek::relay
