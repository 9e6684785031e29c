#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crucible/config.hpp"

// `vek crucible status`: a read-only picture of the root, the lanes, every
// final slot with its active link and history ring, and the candidates.
namespace vek::crucible::status {

struct SymlinkTarget {
  fs::path link;
  fs::path target;  // a relative link text joined to the link's folder
};

struct SlotStatus {
  std::string name;
  std::optional<SymlinkTarget> active;
  std::vector<SymlinkTarget> history;  // newest first
};

struct CrucibleStatus {
  fs::path root;
  fs::path config_path;
  bool enabled = false;
  std::optional<std::string> active_model;
  ResolvedLanes lanes;
  std::vector<SlotStatus> slots;
  std::vector<fs::path> candidates;
};

std::optional<SymlinkTarget> read_symlink(const fs::path& link);
std::vector<SymlinkTarget> read_history_ring(const fs::path& history);
std::vector<SlotStatus> list_final_slots(const fs::path& final_lane);
CrucibleStatus collect_status(const CrucibleConfig& config);
// Writes the report; names and paths have control characters made visible.
void print_status(const CrucibleStatus& status, std::ostream& out);

}  // namespace vek::crucible::status
