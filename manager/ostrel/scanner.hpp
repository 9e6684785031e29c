#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/identity.hpp"

namespace ostrel {

// The twelve kinds of disk artifact, in display order.
enum class ArtifactCategory {
  application,
  executables,
  configuration,
  caches,
  containers,
  http_storage,
  preferences,
  saved_state,
  logs,
  launch_agents,
  editor_extensions,
  model,
};

inline constexpr std::array<ArtifactCategory, 12> kAllCategories = {
    ArtifactCategory::application,   ArtifactCategory::executables,    ArtifactCategory::configuration,
    ArtifactCategory::caches,        ArtifactCategory::containers,     ArtifactCategory::http_storage,
    ArtifactCategory::preferences,   ArtifactCategory::saved_state,    ArtifactCategory::logs,
    ArtifactCategory::launch_agents, ArtifactCategory::editor_extensions, ArtifactCategory::model,
};

// The group's title ("AI Model"), and back (exact titles only).
std::string_view title(ArtifactCategory c);
std::optional<ArtifactCategory> category_from_title(std::string_view title);

struct FoundItem {
  std::filesystem::path url;
  ArtifactCategory category = ArtifactCategory::application;
  int64_t size_bytes = 0;

  std::string path() const;  // no trailing slash; also the item's id
  std::string name() const;
  std::string human_size() const;
  bool operator==(const FoundItem&) const = default;
};

struct Candidate {
  std::filesystem::path url;
  ArtifactCategory category;
};

namespace scanner {

// The entries of `folder` owned by the product: named `name`, beginning
// with `name` + ".", or beginning with the bundle prefix.
std::vector<std::filesystem::path> owned_entries(const std::filesystem::path& folder, const std::string& bundle_prefix,
                                                 const std::string& name);

// Empty when the identity may be scanned. Without an identity file (or
// without a product name) nothing is scanned, so no other program's files
// are ever offered.
std::string disabled_reason(const Identity& identity);

std::vector<Candidate> identity_candidates(const Identity& identity);
std::vector<Candidate> library_candidates(const Identity& identity);
std::vector<Candidate> sweep_candidates(const Identity& identity);

// Why a candidate must not be offered, or empty: whatever trash_refusal
// names for the item's own place, and for a link also a protected or
// system folder it leads to, or a target that belongs to another user.
std::string candidate_problem(const std::filesystem::path& candidate);

// The scan's result: what may be offered, and a note for each candidate or
// identity entry that was dropped.
struct ScanReport {
  std::vector<FoundItem> items;
  std::vector<std::string> notes;
};

// Every existing artifact that passes candidate_problem, by category order,
// then larger first. Each item is shown at its real place (its folder's
// links resolved); an item inside another found item is left out, so
// nothing is counted twice. A link is an item of its own, sized by itself:
// what lies at its target is judged and offered by its own path.
ScanReport scan_report(const Identity& identity);
std::vector<FoundItem> scan(const Identity& identity);

}  // namespace scanner
}  // namespace ostrel
