#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sources.hpp"

// The two pickers of slash commands, as data: the slash palette under the
// composer (at most six matching rows) and the command palette modal (every
// built-in command, scored against a query). Drawing belongs to the terminal
// layer; it takes the rows, the placement and the texts from here.
namespace vek::commands::palette {

// A built-in command as the palettes list it (primary name, no aliases).
struct Builtin {
  std::string_view name;
  std::string_view description;
};

// One row of the slash palette and of every completion provider.
struct CommandMatch {
  std::string name;
  std::string description;
  friend bool operator==(const CommandMatch&, const CommandMatch&) = default;
};

// One row of the command palette.
struct PaletteEntry {
  std::string name;
  std::string description;
  friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

inline constexpr size_t kMaxSlashRows = 6;

// The registered commands sorted by name (stable, byte order).
std::vector<Builtin> builtins();
// The description of the command named exactly `name` ("/" included).
std::optional<std::string_view> describe(std::string_view name);
// Appends the row unless one with the same name is already there.
void push_unique(std::vector<CommandMatch>& list, std::string_view name, std::string_view description);

// The slash-palette rows for the composer's text: for "/" the six pinned
// commands; otherwise the built-ins whose names start with the query
// (case-sensitive), then skills whose names start with the query without its
// "/" (ASCII case-insensitive) as "/<name>". Never more than six rows.
std::vector<CommandMatch> matches(std::string_view query, const SkillSource& skills);

// The command-palette score of a name for a query: 1 for an empty query;
// then, ASCII case-insensitively, 1000 equal, 500 prefix, 200 substring,
// 100 the query's characters in order, else 0.
uint16_t score(std::string_view name, std::string_view query);
// The built-ins with a score above 0, highest first, name order within a score.
std::vector<PaletteEntry> candidates(std::string_view query);

// --- the modal's model

// What the command palette holds while open: the query and the selection.
class CommandPalette {
 public:
  bool is_open() const { return open_; }
  void open();
  void close();
  const std::string& query() const { return query_; }
  void set_query(std::string query);
  void push_text(std::string_view text);
  // Removes the query's last character (whole UTF-8 sequence).
  void pop_char();
  // Moves the selection by `delta` rows, kept within the rows.
  void move(int delta);
  size_t selected() const { return selected_; }
  // The rows for the current query and the selected one clamped to them.
  std::vector<PaletteEntry> rows() const { return candidates(query_); }
  std::optional<PaletteEntry> selected_entry() const;

 private:
  bool open_ = false;
  std::string query_;
  size_t selected_ = 0;
};

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where the modal sits in a frame for `rows` rows: width min(W-4, 64),
// height max(min(H-4, rows+5), 6), centred.
Rect modal_rect(Rect frame, size_t rows);
// The rows' area inside the modal: within the border, without the query
// line and the hint line.
Rect modal_list_area(Rect modal);
// The selection clamped to the rows (0 without rows).
size_t clamp_selected(size_t selected, size_t rows);
// The first row shown in a list area `height` rows high: the selection
// kept in the middle once the list scrolls.
size_t first_visible_row(size_t selected, size_t rows, size_t height);
// Spaces after a name: 22 - c for names of c <= 20 characters, else 2.
size_t filler_width(std::string_view name);

inline constexpr std::string_view kModalTitle = " Command Palette ";
inline constexpr std::string_view kModalPrompt = "> ";
inline constexpr std::string_view kModalHint = "\u2191\u2193 nav  Enter pick  Esc close";

}  // namespace vek::commands::palette
