#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The plan a planning turn writes to "plan.md" in the working folder, read
// back whole on every request (nothing is cached).
namespace vek::plan {

struct Plan {
  std::filesystem::path path;
  std::string content;

  // <dir>/plan.md as UTF-8 text; nothing when it is missing, not a regular
  // file, unreadable or not UTF-8 (the reason is not reported).
  static std::optional<Plan> read(const std::filesystem::path& dir);
};

// What `/plan show` prints: the plan and a line feed, or the yellow
// "No plan.md found." line.
std::string show_text(const std::optional<Plan>& plan);

}  // namespace vek::plan
