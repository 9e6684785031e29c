/*
 * Tells pasted text from typing by the gaps between key arrivals, and decides whether pasted text
 * is a path and whether that path names an image. The burst state lives in AppState::paste_burst:
 * handle_char_input asks decide_on_char where a character goes, append_to_buffer collects the
 * burst, and a flush moves it into the composer. Each paste also stamps paste_guard, against which
 * a following Enter is judged. A caller must flush before it reads the composer as complete, or
 * held characters are missed. The path functions share none of this state, but is_image_file may
 * write a defaults file under the home folder.
 */
#include "repl/paste.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::repl::paste {

using namespace std::chrono_literals;

const std::string_view kDefaultFileTypes =
    "# Default image extensions recognized by vek's drag-and-drop handler.\n"
    "# Add or remove entries here \xe2\x80\x94 changes take effect on next drag-drop (no restart needed).\n"
    "# User overrides: drop a *.toml with the same shape into ~/.vek/file_types/\n"
    "image_extensions = [\n"
    "    \"png\", \"jpg\", \"jpeg\", \"gif\", \"webp\",\n"
    "    \"svg\", \"bmp\", \"tiff\", \"tif\", \"heic\", \"heif\", \"avif\",\n"
    "]\n";

std::string utf8_of(char32_t c) { return util::utf8::encode(c); }

namespace {

// The widest gap that still counts as fast; within() includes the bound, so exactly 8 ms is fast.
constexpr auto kFast = 8ms;
// Sets flush_deadline only; flush_paste_if_due goes by last_char_at and kFast instead.
constexpr auto kFlushDelay = 120ms;

// An arrival stamp that runs backwards counts as slow, not as a gap of zero.
bool within(Clock::time_point earlier, Clock::time_point now, Clock::duration window) {
  return now >= earlier && now - earlier <= window;
}

void insert_paste(AppState& state, std::string_view text, Clock::time_point now) {
  state.composer.insert(normalize_inserted_text(text));
  state.paste_guard.at = now;
  state.dirty = true;
}

void flush(AppState& state, Clock::time_point now) {
  auto& b = state.paste_burst;
  if (b.active || !b.buffer.empty()) {
    b.active = false;
    b.flush_deadline.reset();
    std::string text = std::move(b.buffer);
    b.buffer.clear();
    // The paste is dated by the arrival of its last character, not by when
    // the loop got round to it: an Enter is judged against what the user
    // did, however long a frame took to draw.
    insert_paste(state, text, b.last_char_at.value_or(now));
    return;
  }
  // A lone key was probably inserted on arrival; then it is only forgotten here, since inserting
  // it again would double it.
  if (b.pending_char) {
    char32_t c = *b.pending_char;
    b.pending_char.reset();
    if (!b.pending_inserted) {
      state.composer.insert(utf8_of(c));
      state.dirty = true;
    }
    b.pending_inserted = false;
  }
}

}  // namespace

// Updates the burst state but does not store `ch`: the caller inserts it on InsertNow and appends
// it otherwise. Through handle_char_input, a, b, c at 0, 3 and 5 ms give InsertNow, BurstStarted
// and Buffer, leaving "a" in the composer and "bc" in the buffer.
CharDecision decide_on_char(PasteBurst& b, char32_t ch, Clock::time_point now) {
  if (b.last_char_at && within(*b.last_char_at, now, kFast))
    b.fast_count = b.fast_count == UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(b.fast_count + 1);
  else
    b.fast_count = 1;
  b.last_char_at = now;
  if (b.active) {
    b.flush_deadline = now + kFlushDelay;
    return CharDecision::Buffer;
  }
  // With no recent pending character, a third fast one is buffered without setting `active`, which
  // is why flush also looks for a nonempty buffer.
  if (!b.pending_char || !within(b.pending_at, now, kFast)) {
    if (b.fast_count > 2) return CharDecision::Buffer;
    b.pending_char = ch;
    b.pending_at = now;
    b.pending_inserted = false;
    return CharDecision::InsertNow;
  }
  b.active = true;
  char32_t pending = *b.pending_char;
  b.pending_char.reset();
  if (!b.pending_inserted) b.buffer += utf8_of(pending);
  b.pending_inserted = false;
  b.flush_deadline = now + kFlushDelay;
  return CharDecision::BurstStarted;
}

void append_to_buffer(PasteBurst& b, char32_t ch, Clock::time_point now) {
  b.buffer += utf8_of(ch);
  b.flush_deadline = now + kFlushDelay;
}

void handle_char_input(AppState& state, char32_t ch, Clock::time_point now) {
  auto d = decide_on_char(state.paste_burst, ch, now);
  if (d == CharDecision::InsertNow) {
    state.composer.insert(utf8_of(ch));
    // Must follow decide_on_char, which clears the flag. It keeps a burst that starts on the next
    // key from buffering this character a second time.
    state.paste_burst.pending_inserted = true;
  } else {
    append_to_buffer(state.paste_burst, ch, now);
  }
  state.dirty = true;
}

void flush_paste_if_due(AppState& state, Clock::time_point now) {
  auto& b = state.paste_burst;
  if (!b.last_char_at || now - *b.last_char_at <= kFast) return;
  if (!b.active && b.buffer.empty() && !b.pending_char) return;
  flush(state, now);
}

// The flush comes first because it dates the paste by last_char_at; clearing the pace afterwards
// makes the next key count as slow.
void flush_paste_burst_now(AppState& state, Clock::time_point now) {
  flush(state, now);
  state.paste_burst.last_char_at.reset();
  state.paste_burst.fast_count = 0;
}

void handle_explicit_paste(AppState& state, std::string_view text, Clock::time_point now) {
  insert_paste(state, text, now);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// POSIX shell word splitting without expansions; nothing on an unclosed
// quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_space(c)) {
      if (in_word) {
        words.push_back(std::move(cur));
        cur.clear();
        in_word = false;
      }
      continue;
    }
    // Set before the quotes are read, so '' yields one empty word rather than none.
    in_word = true;
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      // A backslash before a line feed joins the lines: both characters vanish.
      if (s[i] != '\n') cur += s[i];
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '"' || s[j + 1] == '\\' || s[j + 1] == '$' || s[j + 1] == '`')) {
          cur += s[++j];
        } else {
          cur += s[j];
        }
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> normalize_pasted_path(std::string_view text) {
  std::string_view t = trim(text);
  // A path the terminal quoted whole is one path, blanks and all.
  if (t.size() > 1 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
    return std::string(t.substr(1, t.size() - 2));
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Taken before shell splitting, which would eat the backslashes and turn C:\Users\x.png into
  // C:Usersx.png.
  if ((t.size() >= 3 && is_alpha(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/')) || t.starts_with("\\\\"))
    return std::string(t);
  auto words = shell_words(t);
  if (!words || words->size() != 1) return std::nullopt;
  return std::move((*words)[0]);
}

namespace {

// Nothing means a syntax error; valid TOML without the key gives an empty list. is_image_file
// falls back on the built-in list only for the former.
std::optional<std::vector<std::string>> parse_extensions(std::string_view text) {
  try {
    auto tbl = toml::parse(text);
    std::vector<std::string> out;
    if (auto* arr = tbl["image_extensions"].as_array()) {
      for (auto& v : *arr) {
        if (auto s = v.value<std::string>()) out.push_back(*s);
      }
    }
    return out;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Reads the lists again on each call, so edits count at once. Both sides are compared in lower
// case and without the dot.
bool is_image_file(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext = lower_ascii(ext.substr(1));
  std::vector<std::string> list;
  auto home = util::home_dir();
  if (home) {
    auto dir = *home / ".vek" / "file_types";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto defaults = dir / "defaults.toml";
    // symlink_status looks at the link itself, so even a dangling link counts as present and is
    // not written through.
    if (!std::filesystem::exists(std::filesystem::symlink_status(defaults, ec))) {
      std::ofstream out(defaults, std::ios::binary);
      out << kDefaultFileTypes;
    }
    std::optional<std::vector<std::string>> parsed;
    if (auto text = util::read_text_file(defaults, 1 << 20)) parsed = parse_extensions(*text);
    if (!parsed) parsed = parse_extensions(kDefaultFileTypes);
    list = parsed.value_or(std::vector<std::string>{});
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      if (p.extension() != ".toml" || p.filename() == "defaults.toml") continue;
      auto text = util::read_text_file(p, 1 << 20);
      if (!text) continue;
      auto extra = parse_extensions(*text);
      if (!extra) continue;
      for (auto& e : *extra)
        if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    }
  } else {
    list = parse_extensions(kDefaultFileTypes).value_or(std::vector<std::string>{});
  }
  for (auto& e : list)
    if (lower_ascii(e) == ext) return true;
  return false;
}

}  // namespace vek::repl::paste
