#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/json_value.hpp"

// Reading an event log back, for the commands that show it and the trace
// bundle.
namespace vek::log::read {

// <home>/.vek/logs/<id>.jsonl without touching the disk; nothing when the
// home folder is unknown or the id cannot name a log file.
std::optional<std::filesystem::path> session_log_path(std::string_view id);

// The log's lines as JSON values, in file order. Blank lines and lines that
// are not JSON (a line cut short) are skipped; with `kind`, only lines whose
// string member "kind" equals it are kept. A read error, or a line that is
// not valid UTF-8, fails the whole call.
Result<std::vector<provider::JsonValue>> read_events(const std::filesystem::path& path,
                                                     std::optional<std::string_view> kind = std::nullopt);

// The last n values, in order (the whole list when n is at least its size).
std::vector<provider::JsonValue> last_n(std::vector<provider::JsonValue> events, size_t n);

}  // namespace vek::log::read
