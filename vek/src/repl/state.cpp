/*
 * Carries out the edits and lookups on the REPL's state: composer text, history search, the steer
 * queue, and the model and provider pickers. The queue calls set `dirty` when they change
 * something. The model picker computes its rows afresh from the entries, favourites, collapsed
 * groups and query, and `selected` is an index into those rows, so a change of entries has to
 * reset or clamp it. The provider picker stores its rows, headers included, and stepping passes
 * over the headers.
 */
#include "repl/state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "provider/provider_specs.hpp"
#include "repl/paste.hpp"
#include "repl/prefs.hpp"
#include "util/files.hpp"
#include "util/text_file.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace vek::repl {

// Keeps empty pieces, so there is at least one line: an empty text gives one empty line, and "a\n"
// gives "a" and "", the line the cursor stands on.
std::vector<std::string> TextArea::lines() const {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t nl = text_.find('\n', i);
    if (nl == std::string::npos) {
      out.push_back(text_.substr(i));
      break;
    }
    out.push_back(text_.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

void TextArea::backspace() {
  if (text_.empty()) return;
  // Cuts back to where the last character begins, so one of several UTF-8 bytes goes whole and no
  // broken sequence stays behind; the empty check above keeps size() - 1 from wrapping.
  text_.resize(util::utf8::boundary_before(text_, text_.size() - 1));
}

std::string ComposerState::commit() {
  std::string t = textarea.text();
  textarea = TextArea{};
  prompt_bar = true;
  hint.reset();
  return t;
}

void ComposerState::replace(std::string_view text) {
  textarea = TextArea{};
  prompt_bar = true;
  hint.reset();
  textarea.insert(text);
}

bool PasteGuard::should_suppress_enter(Clock::time_point now) const {
  // Strictly less than: an Enter 79 ms after `at` is held back, one at 80 ms is not. With no time
  // set, Enter passes.
  return at && now - *at < std::chrono::milliseconds(80);
}

namespace {

}  // namespace

// Searches from the last entry to the first, ignoring ASCII case, and passes over `skip` matches.
// For entries "git a", "ls", "GIT b" and the query "git", skip 0 gives 2, skip 1 gives 0 and skip
// 2 gives nothing.
std::optional<size_t> RevSearch::match_idx(const std::vector<std::string>& entries) const {
  if (query.empty()) return std::nullopt;
  std::string q = util::ascii_lower(query);
  size_t seen = 0;
  for (size_t i = entries.size(); i-- > 0;) {
    if (util::ascii_lower(entries[i]).find(q) == std::string::npos) continue;
    if (seen == skip) return i;
    ++seen;
  }
  return std::nullopt;
}

AppState::AppState() {
  auto [tx, rx] = engine::make_event_channel();
  events_tx = std::move(tx);
  events_rx = std::move(rx);
}

void AppState::push_steer(std::string text, uint8_t tier) {
  steer_queue.push_back({std::move(text), tier});
  dirty = true;
}

std::vector<std::string> AppState::drain_tier(uint8_t tier) {
  std::vector<std::string> out;
  std::vector<SteerItem> keep;
  for (auto& it : steer_queue) {
    if (it.tier == tier)
      out.push_back(std::move(it.text));
    else
      keep.push_back(std::move(it));
  }
  steer_queue = std::move(keep);
  if (!out.empty()) dirty = true;
  return out;
}

std::optional<SteerItem> AppState::pop_front_tier(uint8_t tier) {
  for (auto it = steer_queue.begin(); it != steer_queue.end(); ++it) {
    if (it->tier != tier) continue;
    // Moved out before the erase, which destroys the element and makes `it` invalid; the return
    // follows at once, so the iterator is not used again.
    SteerItem item = std::move(*it);
    steer_queue.erase(it);
    dirty = true;
    return item;
  }
  return std::nullopt;
}

std::string agent_mode_to_label(permissions::AgentMode mode) {
  return "[" + std::string(permissions::to_string(mode)) + "]";
}

void apply_preferences(AppState& state) {
  state.auto_scroll = prefs::get_bool("auto_scroll").value_or(true);
  state.render_raw = prefs::get_str("render_mode") == std::optional<std::string>("raw");
  state.layout_focus = prefs::get_str("layout_mode") == std::optional<std::string>("focus");
  auto docks = prefs::get_int("docks_visible");
  // Checked before the narrowing cast, which would turn 257 into 1; unset or out-of-range values
  // give 0.
  state.docks_visible = docks && *docks >= 0 && *docks <= 255 ? static_cast<uint8_t>(*docks) : 0;
}

// --- model picker

namespace favorites {

std::filesystem::path favorites_path() {
  auto home = util::home_dir();
  return (home ? *home : std::filesystem::path(".")) / ".vek" / "favorites.json";
}

std::set<std::string> load_favorites() {
  auto text = util::read_text_file(favorites_path(), 1 << 20);
  if (!text) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return {};
  std::set<std::string> out;
  for (auto& v : doc) {
    // One entry that is not a string discards the whole list, as do an unreadable file and invalid
    // JSON above.
    if (!v.is_string()) return {};
    out.insert(v.get<std::string>());
  }
  return out;
}

void save_favorites(const std::set<std::string>& favs) {
  auto path = favorites_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  nlohmann::json arr = nlohmann::json::array();
  for (auto& f : favs) arr.push_back(f);
  (void)util::atomic::atomic_write(path, arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace favorites

ModelPickerState ModelPickerState::open() {
  ModelPickerState p;
  p.items = catalog::filter("");
  p.favorites = favorites::load_favorites();
  return p;
}

// Lists favourites first and leaves them out of their provider's group. With A and B of p1 (B a
// favourite) and C of p2, the rows are favourites header, B, group p1, A, group p2, C; collapsing
// p1 removes only A. A group row starts wherever the provider changes, so entries of one provider
// have to be adjacent in `items`.
std::vector<PickerRow> ModelPickerState::display_rows() const {
  std::vector<PickerRow> rows;
  std::vector<size_t> favs;
  for (size_t i = 0; i < items.size(); ++i)
    if (favorites.count(items[i].model_id)) favs.push_back(i);
  if (!favs.empty()) {
    rows.push_back({PickerRow::Kind::FavoritesHeader, {}, false, 0});
    for (auto i : favs) rows.push_back({PickerRow::Kind::Model, {}, false, i});
  }
  const std::string* prev = nullptr;
  bool group_collapsed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (!prev || *prev != it.provider) {
      // A query overrides collapsing, so matches do not stay hidden in a closed group.
      group_collapsed = query.empty() && collapsed.count(it.provider) > 0;
      rows.push_back({PickerRow::Kind::Group, it.provider, group_collapsed, 0});
      prev = &it.provider;
      if (group_collapsed) continue;
    }
    if (favorites.count(it.model_id)) continue;
    if (group_collapsed) continue;
    rows.push_back({PickerRow::Kind::Model, {}, false, i});
  }
  return rows;
}

std::optional<std::string> ModelPickerState::selected_model_id() const {
  auto rows = display_rows();
  if (selected >= rows.size()) return std::nullopt;
  const auto& r = rows[selected];
  if (r.kind != PickerRow::Kind::Model || r.index >= items.size()) return std::nullopt;
  return items[r.index].model_id;
}

void ModelPickerState::update_query(std::string text) {
  query = std::move(text);
  items = catalog::filter(query);
  selected = 0;
}

void ModelPickerState::push_char(char32_t c) { update_query(query + paste::utf8_of(c)); }

void ModelPickerState::pop_char() {
  std::string q = query;
  if (!q.empty()) q.resize(util::utf8::boundary_before(q, q.size() - 1));
  update_query(std::move(q));
}

void ModelPickerState::clamp_selection() {
  auto n = display_rows().size();
  if (n == 0)
    selected = 0;
  else if (selected >= n)
    selected = n - 1;
}

void ModelPickerState::refresh_items() {
  items = catalog::filter(query);
  clamp_selection();
}

void ModelPickerState::toggle_collapse() {
  auto rows = display_rows();
  if (selected >= rows.size() || rows[selected].kind != PickerRow::Kind::Group) return;
  const auto& r = rows[selected];
  if (r.collapsed)
    collapsed.erase(r.provider);
  else
    collapsed.insert(r.provider);
}

void ModelPickerState::toggle_favorite() {
  auto id = selected_model_id();
  if (!id || *id == catalog::kDetectId) return;
  if (!favorites.erase(*id)) favorites.insert(*id);
  favorites::save_favorites(favorites);
}

// --- provider picker

namespace {

const char* category_of(std::string_view id) {
  static const std::vector<std::pair<const char*, std::vector<std::string_view>>> kCats = {
      {"Auto-Route", {"auto", "auto-route"}},
      {"Offline / Local", {"ollama", "offline", "jan", "lm-studio", "llamafile"}},
      {"Paid", {"openai", "anthropic"}},
      {"Free",
       {"zai", "groq", "kimi", "nvidia", "aliyun", "mistral", "cerebras", "together", "deepseek", "openrouter"}},
  };
  for (auto& [name, ids] : kCats)
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return name;
  return "Other";
}

}  // namespace

ProviderPickerState ProviderPickerState::from_specs(std::string_view current,
                                                    const std::vector<std::pair<std::string, std::string>>& specs) {
  ProviderPickerState p;
  p.current = std::string(current);
  // Has to hold each name `category_of` can return: a provider whose category is absent here would
  // get no row.
  for (const char* cat : {"Auto-Route", "Offline / Local", "Paid", "Free", "Other"}) {
    bool header = false;
    for (auto& [id, name] : specs) {
      if (std::string_view(category_of(id)) != cat) continue;
      if (!header) {
        p.items.push_back({true, {}, cat});
        header = true;
      }
      p.items.push_back({false, id, name});
    }
  }
  std::optional<size_t> first, cur;
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (p.items[i].header) continue;
    if (!first) first = i;
    if (!cur && p.items[i].id == current) cur = i;
  }
  // For openai and groq the rows are Paid, openai, Free, groq: current "groq" selects 3, an
  // unknown one selects 1, the first item. With no items it is 0.
  p.selected = cur ? *cur : first.value_or(0);
  return p;
}

ProviderPickerState ProviderPickerState::open(std::string_view current) {
  std::vector<std::pair<std::string, std::string>> specs;
  for (auto& s : provider::config_loader::provider_list()) specs.emplace_back(s.id, s.display_name);
  return from_specs(current, specs);
}

void ProviderPickerState::step(bool down) {
  if (items.empty()) {
    selected = 0;
    return;
  }
  size_t n = items.size();
  size_t i = selected % n;
  // At most n steps, so a list of headers alone ends the loop with `selected` unchanged.
  for (size_t k = 0; k < n; ++k) {
    // Adding n before subtracting keeps the unsigned index from wrapping below zero. With header,
    // item, header, item, a step down from 3 passes 0 and stops at 1.
    i = down ? (i + 1) % n : (i + n - 1) % n;
    if (!items[i].header) {
      selected = i;
      return;
    }
  }
}

}  // namespace vek::repl
