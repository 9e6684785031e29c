#pragma once

// Usage tips: one TOML file per tip in ~/.vek/tips/<id>.toml, a small
// persisted history in ~/.vek/tips-state.toml, and the choice of the next
// tip at REPL start and after every few completed turns.
//
// A loop calls on_session_start() once when it opens and on_turn_complete()
// after each completed turn; each returns the toast text to show ("Tip: ..."),
// or nothing. install_config() hands over the configuration's [tips] table.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace vek::tips {

struct TipEntry {
  std::string id;  // the file stem
  std::string text;
  std::vector<std::string> tags;
  std::uint32_t cooldown_sessions = 2;
  std::filesystem::path path;
};

// The persisted history.
struct TipsState {
  std::uint32_t startup_count = 0;
  std::map<std::string, std::uint32_t> shown_at;  // tip id -> startup_count when last shown
  std::uint64_t sequential_index = 0;
  std::uint32_t turns_since_tip = 0;
};

// The valid tips of ~/.vek/tips sorted by id (bytes).
std::vector<TipEntry> discover_all();
// Adds the valid tips of one folder (files "*.toml" with a non-blank text).
void discover_dir(const std::filesystem::path& dir, std::map<std::string, TipEntry>& into);

namespace history {
std::uint32_t bump_startup();
std::uint32_t bump_turn();
void record_shown(const std::string& id, std::uint32_t startup);
std::uint32_t sessions_since_shown(const std::string& id, std::uint32_t current);
std::uint32_t current_startup_count();
std::uint64_t next_sequential_index(std::uint64_t n);
// The state as read from disk (a fresh one when missing or unreadable).
TipsState load_from_disk();
// A copy of the state in memory.
TipsState snapshot();
// Forgets the in-memory state, so the next use reads the file again (tests).
void reset_for_tests();
}  // namespace history

// The next tip: "sequential" walks the eligible tips in order; any other
// mode takes the tip shown longest ago (never-shown first, ties by id).
std::optional<TipEntry> pick_next(std::string_view mode, std::uint32_t current);

// Keeps the first configuration given; later calls are ignored.
void install_config(const config::TipsConfig& config);
// The toast texts for the loop ("Tip: <text>"), or nothing.
std::optional<std::string> on_session_start();
std::optional<std::string> on_turn_complete();

// The catalogue of installed tips, for "/settings tips".
void print_catalog(std::ostream& out);

}  // namespace vek::tips
