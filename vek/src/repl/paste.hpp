#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "repl/state.hpp"
#include "tui/text.hpp"

// Pasted text: the burst detector for terminals that deliver a paste as a
// run of ordinary key presses, the text normalisation applied to every paste,
// and the recognition of dropped files (a terminal pastes a dragged file as
// its path).
namespace vek::repl::paste {

enum class CharDecision { InsertNow, Buffer, BurstStarted };

CharDecision decide_on_char(PasteBurst& burst, char32_t ch, Clock::time_point now);
void append_to_buffer(PasteBurst& burst, char32_t ch, Clock::time_point now);
// The typed-character handler of `char_input`.
void handle_char_input(AppState& state, char32_t ch, Clock::time_point now);

// Times are arrival times stamped by the input thread (or the present when
// no key is at hand), so keys that waited while a frame was drawn keep
// their own pace. Inserts a quiet burst: `now` (the next key's arrival, or
// the present) is more than 8 ms after its last character.
void flush_paste_if_due(AppState& state, Clock::time_point now);
// The same at once (bindings that act on the whole composer text). The
// paste guard records the arrival of the burst's last character.
void flush_paste_burst_now(AppState& state, Clock::time_point now);
// A bracketed paste, `now` being when it arrived.
void handle_explicit_paste(AppState& state, std::string_view text, Clock::time_point now);

using tui::normalize_inserted_text;
// A dropped path: quotes and shell escapes removed; nothing when the text is
// not one path.
std::optional<std::string> normalize_pasted_path(std::string_view text);
// The extension lists of ~/.vek/file_types/*.toml (written with the
// defaults when missing) name an image.
bool is_image_file(const std::filesystem::path& path);

// The built-in defaults file.
extern const std::string_view kDefaultFileTypes;

std::string utf8_of(char32_t c);

}  // namespace vek::repl::paste
