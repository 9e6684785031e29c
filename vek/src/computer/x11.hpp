#pragma once

// The built-in desktop back end on Linux (setting `backend = "osascript"`):
// X11 through Debian's `xdotool` (windows, focus, pointer and keys) and
// ImageMagick's `import` (screenshots of the whole screen), with `xprop`
// reading a window's WM_CLASS. Works without a window manager (Xvfb has
// none): windows are focused and raised, never "activated". An app is
// found by its WM_CLASS (instance or class) or its process name, ignoring
// case; the app's "bundle id" for the allow and deny lists is the WM_CLASS
// class of its window. Every program runs with a fixed argument vector, no
// input, a session and process group of its own, no provider keys and a
// time limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "computer/backend.hpp"

namespace vek::computer::x11 {

struct AppState {
  std::vector<std::string> windows;  // window names
  std::optional<std::string> bundle_id;  // WM_CLASS class
  std::optional<std::uint32_t> pid;  // _NET_WM_PID of the first window
  bool frontmost = false;  // one of its windows has the input focus
  std::uint64_t window = 0;  // the first window's id, which actions go to
};

// DISPLAY names an X server that answers, and both programs exist; else a
// message naming what is missing.
std::expected<void, std::string> preflight();

// The app's visible windows ("process not found: {app}" when none).
std::expected<AppState, std::string> inspect_app(std::string_view app);
// The WM_CLASS class of the app's first visible window.
std::expected<std::string, std::string> bundle_id(std::string_view app);

// The WM_CLASS class of the window when it belongs to process `pid`.
std::optional<std::string> window_class_of(std::uint64_t window, std::uint32_t pid);

// An extended regular expression that matches exactly `text`, ignoring
// nothing: every character xdotool's matcher treats specially is escaped,
// and the result starts with "^", so it can never read as an option.
std::string exact_pattern(std::string_view text);

// The xdotool key names of a key text: one named key ("Return", "Up"), a
// chord of modifiers and one key ("ctrl+shift+t"), or nothing when the text
// is one plain key that is typed as a character instead (F5 is a key name
// and goes as a key; "é" is typed). Any other text ("hello") is no key:
// press_key refuses it (see one_character).
std::optional<std::string> key_chord(std::string_view key);

// The xdotool name of one piece of a key text (lower-cased, trimmed): a
// modifier ("super" for cmd, win, meta...), a named key ("BackSpace" for
// delete), or the piece itself when it is one printable ASCII character.
std::optional<std::string> key_name(std::string_view lower_piece);

// The text is exactly one character (one UTF-8 sequence, not a control).
bool one_character(std::string_view text);

// WM_CLASS from xprop's line `WM_CLASS(STRING) = "xterm", "XTerm"`: the class.
std::optional<std::string> parse_wm_class(std::string_view xprop_output);

// The screenshot folder ~/.vek/computer-screenshots (0700, not a link),
// and the removal of all but the newest `keep` images in it.
std::expected<std::filesystem::path, std::string> screenshot_dir();
void prune_screenshots(const std::filesystem::path& dir, std::size_t keep);
inline constexpr std::size_t kKeptScreenshots = 200;

class X11Backend final : public ComputerBackend {
 public:
  std::string name() const override { return "x11"; }
  std::expected<nlohmann::json, std::string> capture(std::string_view app, std::string_view mode) override;
  std::expected<nlohmann::json, std::string> list_apps() override;
  std::expected<nlohmann::json, std::string> act(std::string_view action, std::string_view app,
                                                 const nlohmann::json& input) override;
  std::expected<std::optional<std::string>, std::string> pin(std::optional<std::uint64_t> window,
                                                             std::optional<std::uint32_t> pid) override;

 private:
  // The window pinned from the snapshot; without one, actions are refused.
  std::optional<std::string> window_;
};

}  // namespace vek::computer::x11
