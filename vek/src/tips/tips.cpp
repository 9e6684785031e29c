/*
 * Chooses a tip to show at session start or after enough turns, and remembers across runs what was
 * shown. Both entry points read the installed configuration, advance a counter, ask pick_next for
 * a tip and record it as shown. Tip files are read afresh for each choice, while the history is
 * loaded on first use into a mutex-guarded cell and saved whole after a change. That mutex is not
 * recursive, so the history functions release it before calling persist, which locks it again.
 */
#include "tips/tips.hpp"

#include <algorithm>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::tips {

namespace {

struct TipFile {
  std::string text;
  std::uint32_t cooldown_sessions = 2;
  std::vector<std::string> tags;
};

// The text field is the one without a default, so a tip file lacking it is skipped; a missing
// cooldown becomes 2 and missing tags an empty list.
const record::Codec<TipFile>& tip_codec() {
  static const auto codec = record::Record<TipFile>("TipFile")
                                .field("text", &TipFile::text, record::string())
                                .field("cooldown_sessions", &TipFile::cooldown_sessions, record::u32(), 2u)
                                .field("tags", &TipFile::tags, record::list(record::string()), {})
                                .codec();
  return codec;
}

// A state file without startup_count does not load, and the history then starts afresh; the other
// fields may be absent.
const record::Codec<TipsState>& state_codec() {
  static const auto codec =
      record::Record<TipsState>("TipsState")
          .field("startup_count", &TipsState::startup_count, record::u32())
          .field("shown_at", &TipsState::shown_at, record::map_of(record::u32()), {})
          .field("sequential_index", &TipsState::sequential_index, record::u64(), std::uint64_t{0})
          .field("turns_since_tip", &TipsState::turns_since_tip, record::u32(), 0u)
          .codec();
  return codec;
}

constexpr std::size_t kMaxTipBytes = 64 * 1024;
constexpr std::size_t kMaxTipFiles = 1024;
constexpr std::uint32_t kMax32 = 0xffffffffu;

std::optional<std::filesystem::path> vek_dir() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek";
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

struct StateCell {
  std::mutex m;
  std::optional<TipsState> state;
};

StateCell& cell() {
  static StateCell c;
  return c;
}

// The caller must hold cell().m for as long as it uses the reference. The first use, or the first
// after reset_for_tests, reads the disk under that lock.
TipsState& locked_state() {
  auto& c = cell();
  if (!c.state) c.state = history::load_from_disk();
  return *c.state;
}

// Writes the whole state; failures are ignored (tips are never worth an error).
void persist() {
  auto dir = vek_dir();
  if (!dir) return;
  // Held until the file is written, so two threads cannot save their snapshots in the wrong order.
  std::lock_guard l(cell().m);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  auto text = record::emit_toml(state_codec().write(locked_state()));
  if (!text) return;
  (void)util::atomic::atomic_write(*dir / "tips-state.toml", *text);
}

// Stays at the maximum instead of wrapping to 0, which would put every recorded start-up in the
// future.
std::uint32_t add_saturating(std::uint32_t v) { return v == kMax32 ? v : v + 1; }

struct ConfigCell {
  std::mutex m;
  std::optional<config::TipsConfig> config;
};

ConfigCell& config_cell() {
  static ConfigCell c;
  return c;
}

// Returns a copy, so callers use the settings without holding the lock. Until install_config has
// run, these are the defaults.
config::TipsConfig installed() {
  auto& c = config_cell();
  std::lock_guard l(c.m);
  return c.config.value_or(config::TipsConfig::defaults());
}

std::string toast(const TipEntry& tip) { return fmt::format("Tip: {}", tip.text); }

}  // namespace

void discover_dir(const std::filesystem::path& dir, std::map<std::string, TipEntry>& into) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // The limit counts every folder entry, not just tips. A missing or unreadable folder sets ec, so
  // the loop adds nothing and does not throw.
  for (size_t n = 0; !ec && it != end && n < kMaxTipFiles; it.increment(ec), ++n) {
    const auto& path = it->path();
    if (path.extension() != ".toml") continue;
    std::string stem = path.stem().string();
    if (!util::utf8::valid(stem)) continue;
    auto text = util::read_text_file(path, kMaxTipBytes);
    if (!text) continue;
    auto file = record::read_text(tip_codec(), *text, record::Source::Toml, true);
    if (!file || blank(file->text)) continue;
    // A tip already in the map under the same id is replaced, so when several folders are read
    // into one map the last one wins.
    into[stem] = TipEntry{stem, std::move(file->text), std::move(file->tags), file->cooldown_sessions, path};
  }
}

std::vector<TipEntry> discover_all() {
  std::map<std::string, TipEntry> found;
  if (auto dir = vek_dir()) discover_dir(*dir / "tips", found);
  std::vector<TipEntry> out;
  for (auto& [id, tip] : found) out.push_back(std::move(tip));
  return out;  // the map keeps ids in byte order
}

namespace history {

TipsState load_from_disk() {
  auto dir = vek_dir();
  if (!dir) return {};
  auto text = util::read_text_file(*dir / "tips-state.toml", util::kMaxSettingsFileBytes);
  if (!text) return {};
  auto state = record::read_text(state_codec(), *text, record::Source::Toml, true);
  return state ? std::move(*state) : TipsState{};
}

TipsState snapshot() {
  std::lock_guard l(cell().m);
  return locked_state();
}

void reset_for_tests() {
  std::lock_guard l(cell().m);
  cell().state.reset();
}

std::uint32_t bump_startup() {
  std::uint32_t n;
  {
    std::lock_guard l(cell().m);
    auto& s = locked_state();
    s.startup_count = add_saturating(s.startup_count);
    // A new session counts its turns from zero, even if no tip is shown at its start.
    s.turns_since_tip = 0;
    n = s.startup_count;
  }
  persist();
  return n;
}

std::uint32_t bump_turn() {
  std::uint32_t n;
  {
    std::lock_guard l(cell().m);
    auto& s = locked_state();
    s.turns_since_tip = add_saturating(s.turns_since_tip);
    n = s.turns_since_tip;
  }
  persist();
  return n;
}

void record_shown(const std::string& id, std::uint32_t startup) {
  {
    std::lock_guard l(cell().m);
    auto& s = locked_state();
    s.shown_at[id] = startup;
    s.turns_since_tip = 0;
  }
  persist();
}

std::uint32_t sessions_since_shown(const std::string& id, std::uint32_t current) {
  std::lock_guard l(cell().m);
  const auto& s = locked_state();
  auto it = s.shown_at.find(id);
  // A tip never shown gets the largest age, which passes any cooldown and ranks first in
  // pick_next.
  if (it == s.shown_at.end()) return kMax32;
  // A recorded start-up later than current gives 0; plain subtraction would wrap to a huge age and
  // defeat the cooldown.
  return current >= it->second ? current - it->second : 0;
}

std::uint32_t current_startup_count() {
  std::lock_guard l(cell().m);
  return locked_state().startup_count;
}

std::uint64_t next_sequential_index(std::uint64_t n) {
  if (n == 0) return 0;
  std::uint64_t index;
  {
    std::lock_guard l(cell().m);
    auto& s = locked_state();
    // The stored index keeps growing and is reduced only here, so it stays usable when the number
    // of tips changes: 7 with three tips picks position 1, and 8 is saved.
    index = s.sequential_index % n;
    s.sequential_index += 1;
  }
  persist();
  return index;
}

}  // namespace history

std::optional<TipEntry> pick_next(std::string_view mode, std::uint32_t current) {
  auto all = discover_all();
  if (all.empty()) return std::nullopt;
  // With a cooldown of 2 at start-up 3, a tip shown at 1 has age 2 and is eligible, while one
  // shown at 2 has age 1 and waits.
  std::vector<TipEntry> eligible;
  for (const auto& t : all)
    if (history::sessions_since_shown(t.id, current) >= t.cooldown_sessions) eligible.push_back(t);
  // Every tip on cooldown: one repeats sooner rather than none showing.
  if (eligible.empty()) eligible = discover_all();
  if (eligible.empty()) return std::nullopt;
  if (mode == "sequential") return eligible[history::next_sequential_index(eligible.size())];
  std::vector<std::pair<std::uint32_t, size_t>> ranked;
  for (size_t i = 0; i < eligible.size(); ++i) ranked.emplace_back(history::sessions_since_shown(eligible[i].id, current), i);
  // The eligible tips are still in id order here, and a stable sort keeps that order among equal
  // ages.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return eligible[ranked.front().second];
}

void install_config(const config::TipsConfig& config) {
  auto& c = config_cell();
  std::lock_guard l(c.m);
  if (!c.config) c.config = config;
}

std::optional<std::string> on_session_start() {
  auto cfg = installed();
  if (!cfg.enabled || !cfg.on_start) return std::nullopt;
  // Counted before picking, so a tip shown at the previous start-up already has age 1.
  std::uint32_t startup = history::bump_startup();
  auto tip = pick_next(cfg.mode, startup);
  if (!tip) return std::nullopt;
  history::record_shown(tip->id, startup);
  return toast(*tip);
}

std::optional<std::string> on_turn_complete() {
  auto cfg = installed();
  if (!cfg.enabled || !cfg.during_chat) return std::nullopt;
  // With a turn cooldown of 2, the first turn yields 1 and shows nothing; the second yields 2 and
  // goes on. Only record_shown resets the count here, so if no tip is found the next turn tries
  // again.
  if (history::bump_turn() < cfg.turn_cooldown) return std::nullopt;
  std::uint32_t startup = history::current_startup_count();
  auto tip = pick_next(cfg.mode, startup);
  if (!tip) return std::nullopt;
  history::record_shown(tip->id, startup);
  return toast(*tip);
}

void print_catalog(std::ostream& out) {
  auto all = discover_all();
  out << fmt::format("\x1b[1mVek Code Tips\x1b[0m ({} file(s))\n", all.size());
  out << "Drop more at ~/.vek/tips/*.toml \u2014 zero code edits needed.\n\n";
  for (const auto& t : all) {
    out << fmt::format("\x1b[33m{}\x1b[0m\n", t.id);
    if (!t.tags.empty()) {
      std::string tags;
      for (size_t i = 0; i < t.tags.size(); ++i) tags += (i ? ", " : "") + t.tags[i];
      out << fmt::format("  tags: {}\n", tags);
    }
    std::string text;
    for (char c : t.text) {
      text += c;
      // Indents continuation lines to match the two spaces printed before the first.
      if (c == '\n') text += "  ";
    }
    out << fmt::format("  {}\n\n", text);
  }
}

}  // namespace vek::tips
