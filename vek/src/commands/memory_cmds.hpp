#pragma once

// The memory slash commands: /memory (status, switches, notes) and
// /distill (captured turns condensed by the model into one note).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace vek::memory {

Result<bool> cmd_memory(commands::CommandContext& ctx);
Result<bool> cmd_distill(commands::CommandContext& ctx);

namespace distill {
// One captured turn no distillation has consumed yet.
struct Turn {
  std::string file_name;
  std::string body;
};
// The turns of <root>/turns not listed by any compaction record, in
// listing order.
std::vector<Turn> undistilled_turns(const std::filesystem::path& root);
// The instruction, an empty line, and the bodies joined by "\n---\n".
std::string build_prompt(const std::vector<std::string>& bodies);
struct Files {
  std::filesystem::path compaction;
  std::filesystem::path note;
};
// Writes the compaction record, then the note, under one stamp.
Result<Files> write_outputs(const std::filesystem::path& root, const std::string& summary,
                            const std::vector<std::string>& consumed, std::uint64_t stamp);
}  // namespace distill

}  // namespace vek::memory
