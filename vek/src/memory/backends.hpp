#pragma once

// Memory back ends: the manifests in <root>/backends that declare them, the
// health of each, and recall over all enabled ones. Three kinds: "local"
// (the notes of the root), "fts" (an SQLite full-text index, queried
// read-only) and "command" (an outside program whose output lines are hits).
// Nothing here reports an error: a failure gives fewer manifests, a down
// health or fewer hits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "memory/runtime.hpp"

namespace vek::memory::backends {

struct BackendManifest {
  std::string id;
  std::string type;
  bool enabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> paths;
  std::map<std::string, std::uint32_t> scope_weights;
  friend bool operator==(const BackendManifest&, const BackendManifest&) = default;
};

struct BackendHealth {
  std::string id;
  std::string kind;
  std::string detail;
  bool up = false;
  static BackendHealth make_up(std::string id, std::string kind, std::string detail) {
    return {std::move(id), std::move(kind), std::move(detail), true};
  }
  static BackendHealth make_down(std::string id, std::string kind, std::string detail) {
    return {std::move(id), std::move(kind), std::move(detail), false};
  }
};

namespace manifest {
// One manifest from its TOML text; nothing when it does not read.
std::optional<BackendManifest> parse(std::string_view text);
// The manifests of the root (the default one written first when missing),
// the configuration's toggles applied, sorted by id byte by byte.
std::vector<BackendManifest> load(const std::filesystem::path& root, const config::MemoryConfig& config);
}  // namespace manifest

// One health per manifest, in order, enabled or not.
std::vector<BackendHealth> health(const std::filesystem::path& root, const std::vector<BackendManifest>& manifests);
BackendHealth health_of(const std::filesystem::path& root, const BackendManifest& manifest);

// At most `limit` hits of every enabled back end, best score first.
std::vector<MemoryHit> recall(const std::filesystem::path& root, const config::MemoryConfig& config,
                              std::string_view query, std::size_t limit);

namespace fts {
// The words of the query, each reduced to its letters and digits, quoted
// and joined by single spaces; empty when no word keeps a character.
std::string match_expr(std::string_view query);
// "file:" + the path with space, "#", "%" and "?" escaped + "?immutable=1".
std::string immutable_uri(const std::filesystem::path& path);

struct Row {
  std::string id;
  std::string body;
};
// How long one query may run before it is stopped (and gives no rows).
inline constexpr std::chrono::milliseconds kQueryTimeLimit{5000};
// Runs one query on the database read-only; both columns must be text.
// No rows on any failure (no library, no file, a bad query, a value of
// another type, the time limit).
std::vector<Row> run_rows(const std::filesystem::path& db, const std::string& sql,
                          std::chrono::milliseconds limit = kQueryTimeLimit);
// Hits for rows: score weight - i (0 once i exceeds the weight).
std::vector<MemoryHit> hits_of(std::vector<Row> rows, std::uint32_t weight);
std::vector<MemoryHit> recall(const BackendManifest& manifest, std::string_view query, std::size_t limit);
}  // namespace fts

namespace command {
// How long a command back end may run; then its process group is ended and
// it gives no hits.
inline constexpr std::chrono::milliseconds kTimeLimit{10000};
// The most output read from it.
inline constexpr std::size_t kMaxOutput = 1024 * 1024;
std::vector<MemoryHit> recall(const BackendManifest& manifest, std::string_view query, std::size_t limit,
                              std::chrono::milliseconds time_limit = kTimeLimit);
}  // namespace command

}  // namespace vek::memory::backends
