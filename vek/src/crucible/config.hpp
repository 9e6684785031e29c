#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// The crucible: the local-model workspace under one root folder holding
// crucible.toml and three lanes (base weights, test candidates, final
// slots). This header names the root, reads and writes crucible.toml, and
// offers the path services every crucible verb uses.
namespace vek::crucible {

namespace fs = std::filesystem;

struct LaneRoots {
  std::optional<std::string> base;
  std::optional<std::string> test;
  std::optional<std::string> final_;
  bool operator==(const LaneRoots&) const = default;
};

struct GateConfig {
  double min_score = 0.85;
  bool operator==(const GateConfig&) const = default;
};

struct HistoryConfig {
  std::uint64_t ring_size = 5;
  bool operator==(const HistoryConfig&) const = default;
};

struct CandidateEntry {
  std::string name;
  std::optional<std::string> path;
  std::optional<double> score;
  bool operator==(const CandidateEntry&) const = default;
};

// crucible.toml as a record; every key may be absent.
struct CrucibleFile {
  bool enabled = false;
  std::optional<std::string> active_model;
  LaneRoots lanes;
  GateConfig gate;
  HistoryConfig history;
  std::vector<CandidateEntry> candidates;
  std::optional<std::string> pending_auto;
  bool operator==(const CrucibleFile&) const = default;
};

struct ResolvedLanes {
  fs::path base;
  fs::path test;
  fs::path final_;
};

// The settings a crucible command works with.
struct CrucibleConfig {
  fs::path root;
  CrucibleFile file;
  ResolvedLanes lanes;
};

// Parses crucible.toml text; the error is the reader's message.
std::expected<CrucibleFile, std::string> parse_file(std::string_view text);
// The text save_file writes: top-level values, then [lanes], [gate],
// [history], then one [[candidates]] table per entry.
std::string encode_file(const CrucibleFile& file);

namespace paths {
// ~/.vek/crucible (./.vek/crucible without a home folder) when it holds
// anything; else the best external volume when preferred; else the local
// root.
fs::path default_root();
// The same with the folders whose entries are the mounted volumes.
fs::path default_root(const std::vector<fs::path>& volume_parents);
// VEK_CRUCIBLE_ROOT when set, else default_root().
fs::path root();
// root() / "crucible.toml", computed afresh.
fs::path config_path();
fs::path resolve_lane(const fs::path& root, const std::optional<std::string>& override_, std::string_view name);
ResolvedLanes resolved_lanes(const fs::path& root, const LaneRoots& lanes);
}  // namespace paths

namespace external {
// VEK_CRUCIBLE_MIN_FREE_GB (unsigned decimal, optional "+"), else 15.
std::uint64_t min_free_gb();
// False only for VEK_CRUCIBLE_PREFER_EXTERNAL "0" or "false" in any case.
bool prefer_external();
// The folders whose entries are the mounted external volumes:
// /media/$USER and /run/media/$USER; none when /media and /run/media are
// missing or empty.
std::vector<fs::path> volume_parents();
// The same with other folders than /media and /run/media.
std::vector<fs::path> volume_parents(const std::vector<fs::path>& mount_folders);
// The volume with the most free space (at least `min_gb` GiB) among the
// entries of `parents`, joined with ".vek-crucible"; the first listed wins
// a tie.
std::optional<fs::path> best_external_root(std::uint64_t min_gb, const std::vector<fs::path>& parents);
std::optional<fs::path> best_external_root(std::uint64_t min_gb);
}  // namespace external

namespace config {
// The settings for `root`: crucible.toml read (defaults when missing), the
// lanes resolved and created. Not cached.
Result<CrucibleConfig> load_at(const fs::path& root);
// The process-wide settings, made by the first successful call.
Result<CrucibleConfig> load();
}  // namespace config

namespace save {
// crucible.toml read again from disk (defaults when missing).
Result<CrucibleFile> load_file_fresh();
Result<CrucibleFile> load_file_at(const fs::path& path);
// Replaces crucible.toml atomically with the encoded record.
Result<void> save_file(const CrucibleFile& file);
Result<void> save_file_at(const fs::path& path, const CrucibleFile& file);
// Read, change and write crucible.toml under an exclusive lock
// (crucible.toml.lock beside it), so two commands never lose each
// other's change.
Result<CrucibleFile> update(const std::function<Result<void>(CrucibleFile&)>& change);
Result<CrucibleFile> update_at(const fs::path& path, const std::function<Result<void>(CrucibleFile&)>& change);
}  // namespace save

namespace lanes {
// The canonical form of the path's longest existing ancestor with the rest
// appended (".." in the rest folded lexically).
fs::path normalize(const fs::path& path);
// True when the normalized path is the normalized base or inside it,
// compared component by component.
bool is_under_base(const fs::path& path, const fs::path& base);
// The refusal of a write under the base lane.
Error base_refusal(const fs::path& base);
}  // namespace lanes

namespace serve_path {
// The `active` link of the slot named by active_model, else of `_auto`,
// when it leads to something that exists.
std::optional<fs::path> served_path_for(const CrucibleConfig& config);
std::optional<fs::path> active_served_path();
// The served folder as crucible.toml stands now, found without creating
// any folder.
std::optional<fs::path> peek_served_path();
// Makes the local engine take its default model from the crucible. The
// start-up bridge fills VEK_MLX_MODEL from the configuration, whose model
// is the built-in default unless the user chose one; that default gives way
// to a model the crucible serves. `env_was_set`: VEK_MLX_MODEL came from
// the user's environment, so it stays.
void install(std::string_view configured_model, bool env_was_set);
}  // namespace serve_path

// Text for the terminal: invalid UTF-8 replaced, control characters shown
// as \xNN escapes.
std::string visible(std::string_view raw);

// The model name of a path argument: trailing "/" removed, then the last
// "/"-separated part.
std::string model_name(std::string_view argument);

}  // namespace vek::crucible
