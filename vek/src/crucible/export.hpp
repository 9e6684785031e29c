#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crucible/config.hpp"
#include "error/error.hpp"
#include "provider/message.hpp"

// `vek crucible export`: the saved conversations as chat training data,
// one JSON line per conversation, in <test lane>/_data-oldchats/
// train.jsonl and valid.jsonl (every tenth listed session).
namespace vek::crucible::exporter {

// (role, text) of a message: text blocks, "[tool_call NAME]", tool
// results and "[image]" joined; nothing when the text is blank.
std::optional<std::pair<std::string, std::string>> flatten(const provider::ApiMessage& message);
// {"messages":[{"content":..,"role":..},..]} without spaces; nothing when
// no message yields text.
std::optional<std::string> to_jsonl_line(const std::vector<provider::ApiMessage>& messages);
// A conversation whose one user message is the crucible's own smoke
// prompt: a check of a model, never training data.
bool smoke_turn(const std::vector<provider::ApiMessage>& messages);
// Replaces the file atomically with the lines, mode 0600.
Result<void> write_lines(const fs::path& path, const std::vector<std::string>& lines);
// (training lines, validation lines).
Result<std::pair<size_t, size_t>> run_export(const CrucibleConfig& config);

}  // namespace vek::crucible::exporter
