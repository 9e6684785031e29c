/*
 * Reads and updates the user's display settings in a TOML file under the home directory. Nothing
 * is cached: a getter loads and parses the file again on each call, and gives no value when the
 * file is absent, unreadable, invalid or holds another type. The callers then fall back to
 * defaults, and problem turns the same failures into a message. Writing goes through set_key_at,
 * which changes one key in the parsed tree and writes the whole tree back. Key combinations are
 * parsed and matched here as well.
 */
#include "render/prefs.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "record/record.hpp"
#include "tui/text.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::render::prefs {

namespace {

using record::Value;

// Used in messages only; the real path comes from prefs_path or from the caller of set_key_at.
constexpr std::string_view kShownPath = "~/.vek/tui.toml";

// Unreadable is kept apart from Absent because readers treat both as "no settings", while
// set_key_at may create a new file only for the latter.
enum class Read { Absent, Unreadable, Ok };

struct Loaded {
  Read state = Read::Absent;
  std::string text;
};

Loaded load(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  auto text = util::read_text_file(path, util::kMaxSettingsFileBytes);
  if (!text) return {Read::Unreadable, {}};
  return {Read::Ok, std::move(*text)};
}

std::string invalid_text(const record::ReadError& e) {
  // The position is shown only when the error carries a line number above 0.
  if (e.mark.line > 0)
    return fmt::format("{} is not valid TOML (line {}, column {})", kShownPath, e.mark.line, e.mark.column);
  return fmt::format("{} is not valid TOML", kShownPath);
}

// The parsed document, or nothing when absent, unreadable or invalid.
std::optional<Value> document() {
  auto text = read_prefs_text();
  if (!text) return std::nullopt;
  auto tree = record::parse_toml(*text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// Follows the keys down through nested tables. The result points into `doc`, so it must not
// outlive it; nullptr means a key is missing or a step on the way is not a table.
const Value* lookup(const Value& doc, std::initializer_list<std::string_view> keys) {
  const Value* v = &doc;
  for (std::string_view k : keys) {
    if (!v->is_map()) return nullptr;
    v = v->find(k);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<Value> tui_value(std::string_view key) {
  auto doc = document();
  if (!doc) return std::nullopt;
  const Value* v = lookup(*doc, {"tui", key});
  if (!v) return std::nullopt;
  // Returned as a copy, because `v` points into the local document.
  return *v;
}

std::optional<std::string> string_at(std::initializer_list<std::string_view> keys) {
  auto doc = document();
  if (!doc) return std::nullopt;
  const Value* v = lookup(*doc, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

// Sorts every table's keys (arrays of tables included), as the file is
// written with keys in alphabetical order.
void sort_keys(Value& v, int depth = 0) {
  // Bounds the recursion; tables nested deeper keep the order they have.
  if (depth > record::kMaxDepth) return;
  if (v.is_map()) {
    std::stable_sort(v.entries.begin(), v.entries.end(),
                     [](const auto& a, const auto& b) { return a.first.text < b.first.text; });
    for (auto& [k, child] : v.entries) sort_keys(child, depth + 1);
  } else if (v.is_seq()) {
    for (auto& item : v.items) sort_keys(item, depth + 1);
  }
}

Value to_value(const PrefValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return Value::of_string(*s);
  if (auto* i = std::get_if<int64_t>(&value)) return Value::of_int(*i);
  return Value::of_bool(std::get<bool>(value));
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && util::utf8::space_at(s, b)) b += util::utf8::space_at(s, b);
  // Steps back by whole characters, since white space can take several bytes (U+3000 takes three).
  // Stopping at `b` makes an all-blank text come out empty.
  while (e > b) {
    size_t start = util::utf8::boundary_before(s, e - 1);
    if (!util::utf8::space_at(s, start)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek" / "tui.toml";
}

std::optional<std::string> read_prefs_text() {
  auto path = prefs_path();
  if (!path) return std::nullopt;
  Loaded l = load(*path);
  if (l.state != Read::Ok) return std::nullopt;
  return std::move(l.text);
}

// An absent file is normal and gives no message, as does a valid one.
std::optional<std::string> problem() {
  auto path = prefs_path();
  if (!path) return std::nullopt;
  Loaded l = load(*path);
  if (l.state == Read::Absent) return std::nullopt;
  if (l.state == Read::Unreadable) return fmt::format("{} cannot be read; using defaults", kShownPath);
  auto tree = record::parse_toml(l.text);
  if (!tree) return invalid_text(tree.error()) + "; using defaults";
  return std::nullopt;
}

std::optional<int64_t> get_int(std::string_view key) {
  auto v = tui_value(key);
  if (!v || v->kind != Value::Kind::Int) return std::nullopt;
  // Integers arrive as a sign and a magnitude. A negative one may reach 2^63, one more than
  // INT64_MAX, which gives INT64_MIN. The unsigned subtraction wraps instead of overflowing:
  // magnitude 5 becomes 2^64 - 5, which converts to -5.
  if (v->negative) {
    if (v->magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v->magnitude);
  }
  if (v->magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v->magnitude);
}

std::optional<std::string> get_str(std::string_view key) { return string_at({"tui", key}); }

std::optional<bool> get_bool(std::string_view key) {
  auto v = tui_value(key);
  if (!v || v->kind != Value::Kind::Bool) return std::nullopt;
  return v->boolean;
}

Result<void> set_key(std::string_view key, const PrefValue& value) {
  auto path = prefs_path();
  // Without a home directory there is nowhere to save, and the call still reports success.
  if (!path) return {};
  return set_key_at(*path, key, value);
}

// Reads, changes one key and writes back, so the other settings survive. It returns an error
// before writing when the file is unreadable, is not valid TOML or has a `tui` that is not a
// table.
Result<void> set_key_at(const std::filesystem::path& path, std::string_view key, const PrefValue& value) {
  Loaded l = load(path);
  if (l.state == Read::Unreadable)
    return Unexpected(Error::config(fmt::format("{} cannot be read; it was left unchanged", kShownPath)));
  Value doc = Value::map();
  if (l.state == Read::Ok) {
    auto tree = record::parse_toml(l.text);
    if (!tree) return Unexpected(Error::config(invalid_text(tree.error()) + "; it was left unchanged"));
    doc = std::move(*tree);
  }
  Value* tui = nullptr;
  for (auto& [k, v] : doc.entries)
    if (k.text == "tui") tui = &v;
  if (!tui) tui = &doc.set("tui", Value::map());
  if (!tui->is_map())
    return Unexpected(Error::config(fmt::format("`tui` in {} is not a table; it was left unchanged", kShownPath)));
  bool replaced = false;
  for (auto& [k, v] : tui->entries)
    if (k.text == key) v = to_value(value), replaced = true;
  if (!replaced) tui->set(std::string(key), to_value(value));
  // Sorting moves the entries, so `tui` must not be used after this. The text is complete before
  // the write starts, so a failed emit does not touch the file.
  sort_keys(doc);
  auto text = record::emit_toml(doc);
  if (!text) return Unexpected(Error::config(fmt::format("{} could not be written: {}", kShownPath, text.error())));
  return util::atomic::atomic_write(path, *text);
}

// The fallback covers a missing or non-string entry; the text itself is not checked here, that is
// left to parse_keycombo.
std::string load_keybinding(std::string_view name, std::string_view fallback) {
  return string_at({"tui", "keybindings", name}).value_or(std::string(fallback));
}

// Parses the file once for all docks and returns them in the order of the table, each with its
// configured key or its default.
std::vector<std::pair<std::string, std::string>> load_dock_keys() {
  static constexpr std::pair<std::string_view, std::string_view> kDocks[] = {
      {"todo", "alt+1"}, {"question", "alt+2"}, {"permission", "alt+3"}, {"revert", "alt+4"}};
  auto doc = document();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, fallback] : kDocks) {
    const Value* v = doc ? lookup(*doc, {"tui", "docks", name}) : nullptr;
    out.emplace_back(std::string(name), v && v->is_string() ? v->text : std::string(fallback));
  }
  return out;
}

bool auto_scroll() { return get_bool("auto_scroll").value_or(true); }
bool render_raw() { return get_str("render_mode") == "raw"; }
bool layout_focus() { return get_str("layout_mode") == "focus"; }
uint8_t docks_visible() { return docks_from(get_int("docks_visible")); }
uint32_t ui_tick_ms() { return tick_from(get_int("status_refresh_ms")); }

// Missing, zero and negative values give 16 and values from 1 to 8 give 8, so the tick is never 0.
// For example, 3 becomes 8 and 100 stays 100.
uint32_t tick_from(std::optional<int64_t> ms) {
  if (!ms || *ms <= 0) return 16;
  if (*ms <= 8) return 8;
  return *ms > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(*ms);
}

// Out-of-range values are not clamped: 256 gives 0, not 255.
uint8_t docks_from(std::optional<int64_t> v) {
  if (!v || *v < 0 || *v > 255) return 0;
  return static_cast<uint8_t>(*v);
}

bool KeyCombo::matches(const tui::KeyEvent& key) const {
  if (key.kind == tui::KeyKind::Release) return false;
  // Modifiers must match exactly, so a combo without Shift does not match an event that reports
  // it.
  if (key.mods != mods) return false;
  if (function >= 0) return key.code == tui::KeyCode::F && key.f == function;
  if (key.code != tui::KeyCode::Char) return false;
  char32_t c = key.ch;
  // Only ASCII letters of the event are folded; `ch` is already lower case when it comes from
  // parse_keycombo. "Ctrl+K" thus matches both "k" and "K" with Control held.
  if (c < 128) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
  return c == ch;
}

// Reads pieces between "+" signs, ignoring case and surrounding blanks. Modifiers add up, and a
// later key replaces an earlier one. Empty pieces are skipped, so "ctrl++" has no key and gives
// nothing, as does a lone "ctrl".
std::optional<KeyCombo> parse_keycombo(std::string_view text) {
  KeyCombo combo;
  bool have_key = false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t plus = text.find('+', i);
    if (plus == std::string_view::npos) plus = text.size();
    std::string piece = util::utf8::lower(trim(text.substr(i, plus - i)));
    i = plus + 1;
    if (piece.empty()) continue;
    if (piece == "ctrl" || piece == "control") {
      combo.mods |= tui::kControl;
    } else if (piece == "alt" || piece == "option") {
      combo.mods |= tui::kAlt;
    } else if (piece == "shift") {
      combo.mods |= tui::kShift;
    } else {
      size_t at = 0;
      char32_t first = tui::next_char(piece, at);
      // A single character is tested before function keys, so "f" alone is the letter.
      if (at == piece.size()) {
        combo.ch = first;
        combo.function = -1;
      } else if (piece[0] == 'f' && piece.size() <= 4 &&
                 std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // The length check leaves at most three digits, so the conversion cannot overflow: "f5"
        // gives 5 and "f300" is rejected.
        int n = std::stoi(piece.substr(1));
        if (n > 255) return std::nullopt;
        combo.function = n;
        combo.ch = 0;
      } else {
        return std::nullopt;
      }
      have_key = true;
    }
  }
  if (!have_key) return std::nullopt;
  return combo;
}

}  // namespace vek::render::prefs
