/*
 * Paints one frame of the REPL into a cell buffer from the application state. `draw_ui` first
 * builds the parts whose height varies, passes their sizes to the layout, paints the regions it
 * gets back, and lays open dialogs over them at the end. Drawing also writes to the state: the
 * transcript's scroll position and row cache, the rectangle of the jump button, and how far the
 * permission text has been shown. That last record decides which keys the permission dialog
 * offers, so the dialog's rows must be measured exactly as they are drawn.
 */
#include "repl/draw.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "util/build_info.hpp"
#include "provider/reasoning.hpp"
#include "render/banner.hpp"
#include "render/layout.hpp"
#include "render/transcript.hpp"
#include "render/widgets.hpp"
#include "relay/state.hpp"
#include "repl/slash.hpp"
#include "tool/todo.hpp"
#include "util/env.hpp"
#include "tui/text.hpp"

namespace vek::repl {
namespace {

using tui::Color;
using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

const Style kDim = Style{}.with(tui::kDim);
const Style kBold = Style{}.with(tui::kBold);
const Style kCyan = Style{}.with_fg(Color::indexed(6));
const Style kRed = Style{}.with_fg(Color::indexed(1));
const Style kGreen = Style{}.with_fg(Color::indexed(2));
const Style kYellow = Style{}.with_fg(Color::indexed(3));

// At most this many running tool calls are shown, one row each.
constexpr size_t kMaxRunningToolRows = 4;
constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Clears the whole rectangle first, so a dialog hides what was painted beneath it. The title is
// centred on the top border: 10 columns in a box 20 wide start 5 columns in. A title at least as
// wide as the box starts just after the corner and is cut to the width between the corners.
void draw_box(tui::Buffer& buf, Rect r, Style border, std::string_view title, bool rounded) {
  if (r.width < 2 || r.height < 2) return;
  buf.clear_rect(r);
  std::string_view tl = rounded ? "╭" : "┌", tr = rounded ? "╮" : "┐", bl = rounded ? "╰" : "└",
                   br = rounded ? "╯" : "┘";
  uint16_t right = static_cast<uint16_t>(r.x + r.width - 1), bottom = static_cast<uint16_t>(r.y + r.height - 1);
  for (uint16_t x = r.x; x <= right; ++x) {
    buf.set_string(x, r.y, "─", border);
    buf.set_string(x, bottom, "─", border);
  }
  for (uint16_t y = r.y; y <= bottom; ++y) {
    buf.set_string(r.x, y, "│", border);
    buf.set_string(right, y, "│", border);
  }
  // The corners come last because both loops above also write to the corner cells.
  buf.set_string(r.x, r.y, tl, border);
  buf.set_string(right, r.y, tr, border);
  buf.set_string(r.x, bottom, bl, border);
  buf.set_string(right, bottom, br, border);
  if (!title.empty()) {
    size_t w = tui::display_width(title);
    uint16_t x = static_cast<uint16_t>(r.x + (r.width > w ? (r.width - w) / 2 : 1));
    buf.set_string(x, r.y, title, border, r.width > 2 ? r.width - 2 : 0);
  }
}

// A size larger than the area is cut to it, which also keeps the unsigned subtractions from
// wrapping. An odd leftover cell goes to the right or the bottom: 60 columns in 81 leave 10 on the
// left and 11 on the right.
Rect centred(Rect area, uint16_t w, uint16_t h) {
  w = std::min(w, area.width);
  h = std::min(h, area.height);
  return {static_cast<uint16_t>(area.x + (area.width - w) / 2), static_cast<uint16_t>(area.y + (area.height - h) / 2),
          w, h};
}

void centred_text(tui::Buffer& buf, Rect row, std::string_view text, Style style) {
  size_t w = std::min<size_t>(tui::display_width(text), row.width);
  uint16_t x = static_cast<uint16_t>(row.x + (row.width - w) / 2);
  buf.set_string(x, row.y, text, style, row.width);
}

// A text cut to `cols` display columns with "…" when it did not fit.
std::string fit(std::string_view text, size_t cols) {
  if (tui::display_width(text) <= cols) return std::string(text);
  if (cols == 0) return {};
  // One column is held back for the "…": at 5 columns "abcdefgh" becomes "abcd…". The result `n`
  // counts bytes, not columns.
  size_t n = tui::fit_prefix(text, cols - 1);
  return std::string(text.substr(0, n)) + "…";
}

// One row of the permission dialog's body and its colour.
struct DialogRow {
  std::string text;
  Style style;
};

// Appends `text` cut into rows of at most `width` columns, every character
// kept (no word wrap that would drop blanks, no "…"): what the user reads is
// exactly what runs. Control characters are made visible, and so are format
// characters (bidirectional overrides, zero-width marks) that could make the
// text read differently from what it is.
void hard_wrap(std::vector<DialogRow>& out, std::string_view text, size_t width, Style style) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    // `next_char` moves `i` past one character, so the bytes from `at` to `i` are that character
    // as it stood in the text. U+202E, a bidirectional override, is replaced by the plain text
    // "<U+202E>".
    size_t at = i;
    char32_t cp = tui::next_char(text, i);
    if (cp >= 0x80 && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF)
      shown += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    else
      shown.append(text.substr(at, i - at));
  }
  std::string line = tui::visible(shown, false, 4);
  std::string_view rest = line;
  // An empty line still yields one row, so blank lines inside a command or diff stay visible.
  if (rest.empty()) out.push_back({"", style});
  while (!rest.empty()) {
    size_t n = tui::fit_prefix(rest, std::max<size_t>(width, 1));
    // Nothing fits when the first character is wider than the row. Taking it whole makes `n`
    // positive; otherwise `remove_prefix` would remove nothing and the loop would not end.
    if (n == 0) {
      tui::next_char(rest, n);  // a character wider than the row still shows
    }
    out.push_back({std::string(rest.substr(0, n)), style});
    rest.remove_prefix(n);
  }
}

// Gives the dialog's body as rows already cut to `width`, so that `draw_permission` can count and
// scroll them one by one. While the user confirms a saved rule, the body is the rule and its
// reach; otherwise it is the text of the call itself.
std::vector<DialogRow> dialog_rows(const PermissionDialogState& d, size_t width) {
  std::vector<DialogRow> rows;
  const Style plain = Style{}.with_fg(Color::indexed(15));
  if (d.confirming_always && d.always_rule) {
    hard_wrap(rows, "Saved to ~/.vek/permissions.json, this rule lets every call it matches run without asking:",
              width, plain);
    rows.push_back({"", plain});
    hard_wrap(rows, *d.always_rule, width, kYellow.patch(kBold));
    rows.push_back({"", plain});
    std::string_view rule = *d.always_rule;
    // This test has to precede the wildcard test: the rule "Bash(echo (*)" also ends in "(*)" but
    // gets the exact-command wording here. "Bash(*)" is excluded so that it falls through to the
    // wildcard wording.
    if (rule.starts_with("Bash(") && rule != "Bash(*)")
      hard_wrap(rows, "It matches this exact command and no other.", width, kDim);
    else if (rule.ends_with("(*)"))
      hard_wrap(rows, "It matches every call of this tool, whatever its input, outside the project too.", width, kDim);
    else
      hard_wrap(rows, "It matches calls on this one file.", width, kDim);
    return rows;
  }
  // The prompt stands in when there is no detail, so the dialog still shows what is being asked.
  const std::string& text = d.detail.empty() ? d.prompt : d.detail;
  // A command is not a diff: a script line that starts with "-" or "+" must not look like a
  // removed or added line.
  const bool diff_colours = d.tool != "bash";
  size_t start = 0;
  // With `<=` an empty text still gets one pass and so one blank row. For "a\n" the second pass
  // starts at 2, the end of the text, and stops without adding a row, while the blank line in
  // "a\n\nb" is kept.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    Style style = plain;
    if (diff_colours) {
      // The longer prefixes are tested so that a diff's "+++" and "---" file headers keep the
      // plain colour.
      if (line.starts_with("+") && !line.starts_with("+++")) style = kGreen;
      else if (line.starts_with("-") && !line.starts_with("---")) style = kRed;
      else if (line.starts_with("@@")) style = kCyan;
    }
    if (nl == std::string::npos && line.empty() && start > 0) break;  // the text's last line end
    hard_wrap(rows, line, width, style);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (rows.empty()) rows.push_back({"", plain});
  return rows;
}

// The dialog takes the terminal's width and as many rows as its text needs
// (the screen at most); what does not fit scrolls. It records on the state
// what the frame showed: the page size, the rows still below, and whether
// the last row has been on screen.
void draw_permission(tui::Buffer& buf, AppState& app) {
  auto& d = *app.permission_dialog;
  Rect area = buf.area();
  // From 24 columns on, the box leaves a margin of 2 on either side; a narrower screen is used in
  // full.
  uint16_t w = area.width >= 24 ? static_cast<uint16_t>(area.width - 4) : area.width;
  // Must agree with `tw` below, or wrapped rows would be cut when drawn. On 80 columns the box is
  // 76 wide and the text 72: 76 less two borders and a blank column inside each.
  size_t text_w = w > 6 ? w - 4u : 1u;
  std::vector<DialogRow> rows = dialog_rows(d, text_w);
  constexpr size_t kChrome = 5;  // borders, the heading, the scroll line, the keys
  size_t want = std::max<size_t>(rows.size() + kChrome, 7);
  uint16_t h = static_cast<uint16_t>(std::min<size_t>(want, area.height));
  Rect box = centred(area, w, h);
  draw_box(buf, box, kYellow, " ! Permission Required ", true);
  if (box.width < 4 || box.height < 3) return;
  Rect inner = box.inner(1, 1);
  const uint16_t tx = static_cast<uint16_t>(inner.x + (inner.width > 2 ? 1 : 0));
  const size_t tw = inner.width > 2 ? inner.width - 2u : inner.width;

  // With 30 rows of text on a 24-row screen the box is 24 high and the page is 24 - 5 = 19 rows.
  // The scroll can then reach 30 - 19 = 11, and at scroll 0 there are 11 rows below.
  size_t page = box.height > kChrome ? box.height - kChrome : 0;
  size_t max_scroll = rows.size() > page ? rows.size() - page : 0;
  // The box may have grown or the text may have changed since the last frame, so an old scroll
  // value can lie past the end. Clamping it first keeps the subtraction for `rows_below` from
  // wrapping.
  d.scroll = std::min(d.scroll, max_scroll);
  d.page_rows = std::max<size_t>(page, 1);
  size_t shown_end = std::min(rows.size(), d.scroll + page);
  d.rows_below = rows.size() - shown_end;
  // Set once the last row has been on screen and not cleared here, so scrolling back up does not
  // withdraw the allow keys. A box too low for any text row has a page of 0 and does not count as
  // having shown the end.
  if (page > 0 && shown_end == rows.size()) d.end_seen = true;

  // Without a tool name the prompt's part before the first "(" serves: "Read(a.txt)" gives "Read".
  // A prompt with no "(" is taken whole.
  std::string tool = d.tool.empty() ? d.prompt.substr(0, d.prompt.find('(')) : d.tool;
  std::string heading = d.confirming_always ? "Always allow? Confirm the rule to save"
                        : tool == "bash"    ? std::string("Allow bash to run this command?")
                                            : fmt::format("Allow {}?", tool);
  buf.set_string(tx, inner.y, heading, kBold.with_fg(Color::indexed(15)), tw);
  for (size_t i = 0; i < page && d.scroll + i < rows.size(); ++i) {
    const auto& r = rows[d.scroll + i];
    buf.set_string(tx, static_cast<uint16_t>(inner.y + 1 + i), r.text, r.style, tw);
  }
  // The last two inner rows hold the scroll line and the keys, and the first holds the heading.
  // With fewer than three rows they would overlap, so only the heading is kept.
  if (inner.height < 3) return;
  std::string where;
  if (d.rows_below > 0)
    where = fmt::format("\u2193 {} more row{} below \u00b7 \u2191\u2193 PgUp PgDn Home End scroll", d.rows_below,
                        d.rows_below == 1 ? "" : "s");
  else if (d.scroll > 0)
    where = "end of the text \u00b7 \u2191 PgUp Home scroll back";
  const uint16_t where_y = static_cast<uint16_t>(inner.y + inner.height - 2);
  buf.set_string(tx, where_y, fit(where, tw), d.rows_below > 0 ? kYellow.patch(kBold) : kDim, tw);
  // The keys, in a shorter wording where the full one does not fit.
  std::pair<std::string, std::string> keys;
  // The order matters: unread text is tested before the saved rule, so "always allow" is not
  // offered until the end has been seen.
  if (d.confirming_always) keys = {"[y] save the rule and allow  [n/Esc] back", "y: save  n: back"};
  else if (!d.end_seen) keys = {"[n/Esc] deny  (read to the end to allow)", "n: deny (read on to allow)"};
  else if (d.always_rule) keys = {"[y] allow once  [a] always allow  [n/Esc] deny", "y: once  a: always  n: deny"};
  else keys = {"[y] allow once  [n/Esc] deny", "y: once  n: deny"};
  // The choice is made by display width, and `fit` still shortens the second wording on a very
  // narrow screen.
  const std::string& key_text = tui::display_width(keys.first) <= tw ? keys.first : keys.second;
  centred_text(buf, inner.row(static_cast<uint16_t>(inner.height - 1)), fit(key_text, tw),
               Style{}.with_fg(Color::indexed(8)).with(tui::kItalic));
}

void draw_model_picker(tui::Buffer& buf, const AppState& app) {
  const auto& p = *app.model_picker;
  Rect area = buf.area();
  // The size is compared before 4 is subtracted, so a tiny screen gives an empty box instead of a
  // wrapped, huge one. The width stops at 72 columns.
  Rect box = centred(area, static_cast<uint16_t>(std::min<int>(area.width > 4 ? area.width - 4 : 0, 72)),
                     static_cast<uint16_t>(area.height > 4 ? area.height - 4 : 0));
  draw_box(buf, box, kCyan, " Select Model ", false);
  if (box.height < 5) return;
  Rect inner = box.inner(1, 1);
  buf.set_string(inner.x, inner.y, "Filter: " + p.query, kBold, inner.width);
  uint16_t list_top = static_cast<uint16_t>(inner.y + 1);
  uint16_t list_h = static_cast<uint16_t>(inner.height > 2 ? inner.height - 2 : 0);
  auto rows = p.display_rows();
  if (rows.empty()) buf.set_string(inner.x, list_top, "No models match", kDim, inner.width);
  // Scrolls just far enough to put the selection on the last line: with 10 lines and row 12
  // selected, drawing starts at row 3. `selected` counts display rows, headers included, not
  // models.
  size_t first = p.selected >= list_h && list_h ? p.selected - list_h + 1 : 0;
  for (size_t i = first; i < rows.size() && i - first < list_h; ++i) {
    uint16_t y = static_cast<uint16_t>(list_top + (i - first));
    const auto& r = rows[i];
    bool sel = i == p.selected;
    Style st = sel ? Style{}.with_bg(Color::rgb(50, 100, 180)).with_fg(Color::indexed(15)) : Style{};
    // The style is laid over the full row first, so the highlight reaches past the end of the
    // text.
    if (sel) buf.set_style({inner.x, y, inner.width, 1}, st);
    if (r.kind == PickerRow::Kind::FavoritesHeader) {
      buf.set_string(inner.x, y, "★ Favorites", st.patch(kBold), inner.width);
    } else if (r.kind == PickerRow::Kind::Group) {
      buf.set_string(inner.x, y, std::string(r.collapsed ? "▸ " : "▾ ") + r.provider, st.patch(kBold), inner.width);
    } else if (r.index < p.items.size()) {
      // `r.index` points into `items` and was checked against its size above, so a row whose model
      // is gone is left blank.
      const auto& it = p.items[r.index];
      // A favourite's star takes precedence over the mark of the detection entry.
      std::string mark = p.favorites.count(it.model_id) ? "★ " : it.model_id == catalog::kDetectId ? "◆ " : "● ";
      // Models other than the current one get two blanks in place of the check mark, so the names
      // stay aligned.
      std::string label = (it.model_id == p.current_model ? "✓ " : "  ") + it.display_name;
      buf.set_string(inner.x + 2, y, mark, st, inner.width);
      // The label starts 4 columns in and may take the inner width less 5, which leaves one blank
      // column before the border.
      buf.set_string(inner.x + 4, y, fit(label, inner.width > 5 ? inner.width - 5 : 0), st);
    }
  }
  std::string status = p.status.empty() ? "↑↓ navigate  Enter select  f favourite  Esc cancel" : p.status;
  buf.set_string(inner.x, static_cast<uint16_t>(inner.y + inner.height - 1), status, kDim, inner.width);
}

void draw_provider_picker(tui::Buffer& buf, const AppState& app) {
  const auto& p = *app.provider_picker;
  Rect area = buf.area();
  // Unlike the other dialogs, this one blanks the whole screen and not just its own box.
  buf.clear_rect(area);
  uint16_t w = static_cast<uint16_t>(std::min<int>(area.width > 4 ? area.width - 4 : 0, 60));
  uint16_t h = static_cast<uint16_t>(std::min<int>(area.height > 4 ? area.height - 4 : 0, 20));
  Rect box = centred(area, w, h);
  draw_box(buf, box, kCyan, "Select Provider", false);
  if (box.height < 4) return;
  Rect inner = box.inner(1, 1);
  centred_text(buf, inner.row(0), "↑↓ navigate  Enter select  Esc cancel", kDim);
  uint16_t list_h = static_cast<uint16_t>(inner.height - 1);
  if (p.items.empty()) buf.set_string(inner.x, inner.y + 1, "No providers found", kDim, inner.width);
  // Drawing starts at the selected item, so the selection stays on the top line and the items
  // before it are out of view. Headers use up a line like any other item.
  for (size_t i = p.selected, row = 0; i < p.items.size() && row < list_h; ++i, ++row) {
    uint16_t y = static_cast<uint16_t>(inner.y + 1 + row);
    const auto& it = p.items[i];
    if (it.header) {
      buf.set_string(inner.x, y, "─ " + it.label + " ─", kCyan.patch(kBold), inner.width);
      continue;
    }
    bool sel = i == p.selected;
    Style st = sel ? kBold.with_fg(Color::indexed(15)) : Style{}.with_fg(Color::indexed(7));
    // `set_string` returns the column after the text, which is where the check mark goes; its
    // limit is the width left up to the border.
    uint16_t x = buf.set_string(inner.x, y, (sel ? "► " : "  ") + it.label, st, inner.width);
    if (it.id == p.current) buf.set_string(x, y, " ✓", kGreen, inner.x + inner.width - x);
  }
}

void draw_rewind(tui::Buffer& buf, const AppState& app) {
  const auto& r = *app.rewind;
  Rect area = buf.area();
  uint16_t w = static_cast<uint16_t>(std::min<int>(area.width > 4 ? area.width - 4 : 0, 64));
  // Asks for one row per entry plus 4, capped at the screen height less 4. The minimum of 6 is
  // applied after the cap, so on a low screen it wins and `centred` then cuts the box to what
  // exists.
  uint16_t h = static_cast<uint16_t>(std::max<int>(std::min<int>(area.height > 4 ? area.height - 4 : 0,
                                                                  static_cast<int>(r.entries.size()) + 4),
                                                    6));
  Rect box = centred(area, w, h);
  draw_box(buf, box, kCyan, " ↺ Rewind Conversation ", true);
  Rect inner = box.inner(1, 1);
  if (inner.height < 2) return;
  uint16_t list_h = static_cast<uint16_t>(inner.height - 1);
  // Once the list is longer than the box, the selection is held near the middle: with 10 lines, 30
  // entries and entry 12 selected, drawing starts at entry 7.
  size_t first = list_h < r.entries.size() && r.selected >= list_h / 2u ? r.selected - list_h / 2u : 0;
  for (size_t i = first; i < r.entries.size() && i - first < list_h; ++i) {
    bool sel = i == r.selected;
    buf.set_string(inner.x, static_cast<uint16_t>(inner.y + (i - first)), (sel ? "> " : "  ") + r.entries[i].label,
                   sel ? kCyan.patch(kBold) : Style{}.with_fg(Color::indexed(7)), inner.width);
  }
  centred_text(buf, inner.row(list_h), "↑↓ navigate  Enter restore  Esc cancel", kDim);
}

void draw_command_palette(tui::Buffer& buf, const AppState& app) {
  // The candidates are worked out again from the query on every frame, so the stored selection can
  // point past a list that has just become shorter.
  auto candidates = slash::palette_candidates(app.command_palette_query);
  Rect area = buf.area();
  int h = std::max(std::min<int>(area.height > 4 ? area.height - 4 : 0, static_cast<int>(candidates.size()) + 5), 6);
  int w = std::min<int>(area.width > 4 ? area.width - 4 : 0, 64);
  Rect box = centred(area, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  draw_box(buf, box, kCyan, " Commands ", true);
  Rect inner = box.inner(1, 1);
  if (inner.height < 3) return;
  buf.set_string(inner.x, inner.y, "> " + app.command_palette_query, kBold, inner.width);
  uint16_t list_h = static_cast<uint16_t>(inner.height - 2);
  // Clamps a local copy and leaves the state alone. The empty list is handled apart because
  // `size() - 1` would wrap around.
  size_t sel = candidates.empty() ? 0 : std::min(app.command_palette_selected, candidates.size() - 1);
  size_t first = candidates.size() > list_h && sel >= list_h / 2u ? sel - list_h / 2u : 0;
  for (size_t i = first; i < candidates.size() && i - first < list_h; ++i) {
    uint16_t y = static_cast<uint16_t>(inner.y + 2 + (i - first));
    Style st = i == sel ? kCyan.patch(kBold) : Style{};
    uint16_t x = buf.set_string(inner.x, y, (i == sel ? "› " : "  ") + candidates[i].completion, st, inner.width);
    // The description is drawn only if room remains after a gap of two columns; otherwise the
    // width passed on would be zero or less.
    if (x + 2 < inner.x + inner.width)
      buf.set_string(static_cast<uint16_t>(x + 2), y, candidates[i].description, kDim, inner.x + inner.width - x - 2);
  }
}

// Suggestions appear only when nothing else claims the input: no running turn, no question, no
// draft in the composer, and none of the dialogs tested here. `draw_ui` uses one result for both
// the layout and the painting, so the reserved space matches what is drawn.
bool suggestions_shown(const AppState& app) {
  return app.suggestions && !app.suggestions->empty() && !app.streaming && !app.permission_dialog &&
         !app.needs_input && app.composer.empty() && app.mode_label != "[PLAN]" && !app.model_picker &&
         !app.provider_picker && !app.rewind;
}

// Groups the queue by tier in the order 0, 1, 2, keeping the queue's order within a tier. A tier
// without items gets no header.
std::vector<Line> queued_lines(const AppState& app) {
  std::vector<Line> out;
  static const char* kHeaders[] = {"• Pending steer (Enter/Esc to send now · Up to edit)",
                                   "• Rejected steer — resubmits after turn", "• Queued follow-up inputs"};
  for (uint8_t tier = 0; tier < 3; ++tier) {
    std::vector<const SteerItem*> items;
    for (auto& it : app.steer_queue)
      if (it.tier == tier) items.push_back(&it);
    if (items.empty()) continue;
    out.emplace_back(kHeaders[tier], kCyan);
    for (size_t i = 0; i < items.size() && i < 3; ++i) {
      std::string text = items[i]->text;
      // Each item must stay one line high, because the number of lines returned here becomes the
      // height reserved in the layout.
      std::replace(text.begin(), text.end(), '\n', ' ');
      // At most three items are shown per tier, and the third carries the count of the rest: with
      // 5 items it ends in " (+2 more)".
      std::string suffix = i == 2 && items.size() > 3 ? fmt::format(" (+{} more)", items.size() - 3) : "";
      out.emplace_back("  ↳ " + text + suffix, kCyan.with(tui::kDim | tui::kItalic));
    }
  }
  return out;
}

}  // namespace

std::vector<Line> dock_lines(const AppState& app) {
  std::vector<Line> out;
  const Style accent = kCyan.patch(kBold);
  if (app.docks_visible & 1) {
    auto todos = tool::todo::load_todos(app.cwd);
    if (!todos.empty()) {
      size_t done = 0, active = 0;
      for (auto& t : todos) {
        done += t.status == tool::todo::TodoStatus::Completed;
        active += t.status == tool::todo::TodoStatus::InProgress;
      }
      out.emplace_back(fmt::format("▌ todo  {}/{} done  {} active", done, todos.size(), active), accent);
      for (size_t i = 0; i < todos.size() && i < 3; ++i) {
        using S = tool::todo::TodoStatus;
        const char* mark = todos[i].status == S::Pending      ? "[ ]"
                           : todos[i].status == S::InProgress ? "[~]"
                           : todos[i].status == S::Completed  ? "[x]"
                                                              : "[-]";
        out.emplace_back(fmt::format("  {} {}", mark, todos[i].content), kDim);
      }
    }
  }
  if ((app.docks_visible & 2) && app.needs_input) {
    out.emplace_back("▌ question", accent);
    out.emplace_back("  " + app.needs_input->question, kDim);
  }
  if ((app.docks_visible & 4) && app.permission_dialog) {
    out.emplace_back("▌ permission  1 pending", accent);
    out.emplace_back("  " + tui::visible(app.permission_dialog->prompt), kDim);
  }
  if (app.docks_visible & 8) {
    out.emplace_back("▌ revert  /rewind N", accent);
    if (app.rewind) {
      const auto& e = app.rewind->entries;
      for (size_t i = 0; i < e.size() && i < 3; ++i) {
        // Walks back from the end of the list: of 5 entries it shows those at indexes 4, 3 and 2.
        const auto& r = e[e.size() - 1 - i];
        out.emplace_back(fmt::format("  #{} {}", r.position, r.label), kDim);
      }
    }
  }
  return out;
}

// Builds the lines of the whole history in one go, without the row cache that `draw_ui` keeps
// between frames.
std::vector<Line> transcript_lines(const AppState& app) {
  return render::build_transcript(app.history.cells, app.render_raw);
}

void draw_ui(tui::Buffer& buf, std::optional<CursorPos>& cursor, AppState& app) {
  Rect area = buf.area();
  if (area.empty()) return;
  const uint16_t W = area.width;

  // Measure what the layout needs.
  const std::vector<std::string> lines = app.composer.textarea.lines();
  // Needs at least one line, even for an empty composer, since `size() - 1` and `back()` rely on
  // it. The cursor is placed after the last character of the last line.
  render::ComposerCursor cc{lines.size() - 1, 0};
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" is two bytes, the
  // second of the form 10xxxxxx, and adds 1.
  for (unsigned char b : lines.back()) cc.col += (b & 0xC0) != 0x80;
  const std::string_view prefix = app.composer.prompt_bar ? "▎ " : "❯ ";
  const size_t text_w = std::max<size_t>(W > tui::display_width(prefix) ? W - tui::display_width(prefix) : 1, 1);
  std::optional<std::string> label;
  // A reverse search takes the label line ahead of a pending question.
  if (app.reverse_search)
    label = "(reverse-i-search)`" + app.reverse_search->query + "':";
  else if (app.needs_input)
    label = app.needs_input->question;
  // These lines are built once and used both for the heights given to the layout and for painting.
  // Building them a second time could give a count that no longer fits the reserved region.
  auto queued = queued_lines(app);
  auto docks = dock_lines(app);
  bool suggest = suggestions_shown(app);
  size_t active_agents = 0;
  // States below 2 count as active; the painting loop further down skips by the same test, and the
  // two must stay in step.
  for (auto& a : app.agent_status) active_agents += a.state < 2;
  // The calls running now, each on a row of its own below the subagents.
  const size_t tool_rows = std::min<size_t>(app.running_tools.size(), kMaxRunningToolRows);

  render::LayoutInput in;
  in.screen = area;
  in.turn_running = app.streaming;
  in.subagent_rows = static_cast<uint16_t>(render::subagent_rows(active_agents) + tool_rows);
  in.composer_rows = static_cast<uint16_t>(std::max<size_t>(render::composer_rows(lines, text_w, cc), 1));
  in.prompt_prefix = prefix;
  in.palette_matches = static_cast<uint16_t>(app.palette_matches.size());
  in.needs_input = label.has_value();  // the label line: the question or the search
  in.suggestions = suggest;
  in.queued_height = static_cast<uint16_t>(queued.size());
  in.docks_height = static_cast<uint16_t>(docks.size());
  in.focus = app.layout_focus;
  render::FrameLayout L = render::compute_layout(in);

  // Banner.
  auto home = util::env::get("HOME");
  // The view points into `home`, which therefore has to outlive the call to `draw_banner`.
  std::optional<std::string_view> home_view;
  if (home) home_view = *home;
  render::draw_banner(buf, L.banner, render::BannerInput{app.model, app.cwd, home_view, false, build::commit()});

  // Transcript, bottom-aligned and scrolled. The rows are kept between
  // frames; a frame wraps only the rows the screen shows.
  const uint16_t transcript_h = L.transcript.height;
  if (!app.transcript_rows) app.transcript_rows = std::make_shared<render::TranscriptCache>();
  render::TranscriptCache& cache = *app.transcript_rows;
  // Scrolled up, a new width keeps the row at the top of the view there:
  // rows are counted again, so the same row number would show another place.
  if (!app.auto_scroll && cache.width() != 0 && cache.width() != W)
    app.scroll = cache.sync_keeping(app.history.cells, app.render_raw, W, app.scroll);
  else
    cache.sync(app.history.cells, app.render_raw, W);
  const uint64_t total = cache.total_rows();
  // The scroll value at which the last row sits on the bottom line: 100 rows in a region 30 high
  // give 70. A transcript that fits gives 0.
  const uint64_t bottom = total > transcript_h ? total - transcript_h : 0;
  // Following the end, or standing past it after the transcript became shorter, moves the scroll
  // to the bottom. This has to happen before the rows are fetched.
  if (app.auto_scroll || app.scroll > bottom) app.scroll = bottom;
  std::vector<Line> rows = cache.rows(app.scroll, transcript_h);
  size_t shown = std::min<size_t>(rows.size(), transcript_h);
  // A short transcript rests on the lower edge of its region: 5 rows in 30 start 25 rows down.
  Rect tr{L.transcript.x, static_cast<uint16_t>(L.transcript.y + transcript_h - shown), W, static_cast<uint16_t>(shown)};
  buf.render_lines(tr, rows);

  // Docks.
  buf.render_lines(L.docks, docks);

  // Jump-to-bottom hint.
  app.jump_button.reset();
  // The rectangle is stored only in a frame that draws the hint; the reset above makes sure that
  // no old position outlives it.
  if (!app.auto_scroll && transcript_h >= 2 && app.scroll < bottom) {
    std::string hint = " Jump to bottom (ctrl+End) ↓ ";
    uint16_t hw = static_cast<uint16_t>(std::min<size_t>(tui::display_width(hint), W));
    uint16_t hx = static_cast<uint16_t>(area.x + W - hw), hy = static_cast<uint16_t>(L.transcript.y + transcript_h - 1);
    buf.clear_rect({hx, hy, hw, 1});
    buf.set_string(hx, hy, hint, kBold.with_fg(Color::indexed(15)).with_bg(Color::indexed(8)), hw);
    app.jump_button = AppState::JumpRect{hx, hy, hw, 1};
  }

  // Subagents.
  if (!L.subagents.empty()) {
    // One counter runs through the heading, the agents and the tool calls, so they fill the region
    // from the top and stop at its height. The heading takes a row only when two or more agents
    // run.
    uint16_t row = 0;
    if (active_agents >= 2)
      buf.set_string(L.subagents.x, L.subagents.y + row++, fmt::format(" {} subagents running", active_agents),
                     kBold.with_fg(Color::indexed(5)), W);
    auto now = Clock::now();
    for (auto& a : app.agent_status) {
      if (a.state >= 2 || row >= L.subagents.height) continue;
      auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - a.started).count());
      render::draw_agent_status_line(buf, L.subagents.row(row++),
                                     render::AgentStatus{a.agent_name, a.message, secs, app.spinner_tick});
    }
    for (size_t i = 0; i < tool_rows && row < L.subagents.height; ++i) {
      const RunningTool& t = app.running_tools[i];
      auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t.started).count());
      // Both parts are joined when present, as in "build · 3 of 7"; if one is empty the other
      // stands alone, without a separator.
      std::string activity = t.progress.empty() ? t.summary
                             : t.summary.empty()  ? t.progress
                                                  : fmt::format("{} \u00b7 {}", t.summary, t.progress);
      render::draw_agent_status_line(buf, L.subagents.row(row++),
                                     render::AgentStatus{t.name, std::move(activity), secs, app.spinner_tick});
    }
  }

  // Activity line while a turn runs.
  if (!L.activity.empty()) {
    uint64_t secs = app.turn_started ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 Clock::now() - *app.turn_started)
                                                                 .count())
                                     : 0;
    // Until a token total is known, it is estimated at four characters per token: 1200 characters
    // count as 300.
    uint64_t thought = app.reasoning_token_total ? app.reasoning_token_total : app.reasoning_chars / 4;
    render::draw_think_line(buf, L.activity, render::ThinkLine{app.spinner_tick, thought, secs});
  }

  // Queued preview and the slash palette.
  buf.render_lines(L.queued, queued);
  if (!L.palette.empty()) {
    std::vector<Line> pal;
    pal.emplace_back(std::string(W, '-'), kDim);
    for (size_t i = 0; i < app.palette_matches.size(); ++i) {
      // The selection is optional, so the matches can be listed with none of them highlighted.
      bool sel = app.palette_selected && *app.palette_selected == i;
      const auto& m = app.palette_matches[i];
      pal.push_back(Line({Span{(sel ? "› " : "  ") + m.completion, sel ? kCyan.patch(kBold) : Style{}},
                          Span{"  " + m.description, kDim}}));
    }
    pal.emplace_back(std::string(W, '-'), kDim);
    buf.render_lines(L.palette, pal);
  }

  // Chrome: separator, label, suggestions, composer, separator, status bar.
  render::StatusRecord status;
  // Only the notice at the front of the queue is shown; the others wait behind it.
  if (!app.notices.empty()) status.notice = app.notices.front().text;
  std::string folder = std::filesystem::path(app.cwd).filename().string();
  status.info = render::status_info(app.provider, app.model, folder, "");
  // Strips the brackets, so "[PLAN]" is shown as "PLAN". A label of two characters or fewer, such
  // as "[]", is left as it is.
  status.mode_label = app.mode_label.size() > 2 && app.mode_label.front() == '[' && app.mode_label.back() == ']'
                          ? app.mode_label.substr(1, app.mode_label.size() - 2)
                          : app.mode_label;
  status.queued = app.steer_queue.size();
  status.context = render::ContextStat{app.last_usage.input,      app.last_usage.output,
                                       app.last_usage.context_window, app.last_usage.cache_read,
                                       app.last_usage.cache_write, app.last_usage.reasoning};
  status.steering = app.streaming && app.composer.steer_next;
  status.relay_active = relay::state::relay_alive();
  // The reasoning effort in force, as the classic loop's status line shows it.
  status.effort = reasoning::flags::effort();
  render::ChromeInput chrome;
  chrome.composer.prompt = prefix;
  chrome.composer.lines = lines;
  chrome.composer.cursor = cc;
  // The composer gives up the input while any dialog is open. The same five conditions withdraw
  // the cursor at the end, so a new dialog has to be added in both places.
  chrome.composer.active = !(app.permission_dialog || app.model_picker || app.provider_picker || app.rewind ||
                             app.command_palette_open);
  chrome.idle = app.composer.prompt_bar;
  chrome.label = label;
  // The span borrows the strings held in `app`; `suggest` already implies that the optional holds
  // a list.
  if (suggest) chrome.suggestions = std::span<const std::string>(*app.suggestions);
  chrome.status = std::move(status);
  auto at = render::draw_chrome(buf, L.chrome, chrome);
  // When the chrome reports no cursor position, `cursor` keeps the value the caller passed in.
  if (at) {
    cursor = CursorPos{at->x, at->y};
    if (app.composer.hint) {
      // The hint starts one column after the cursor, so the cursor's own cell stays free. The sum
      // is held in 32 bits and checked against the right edge before it is narrowed to 16.
      uint32_t hx = at->x + 1u;
      if (hx < L.chrome.right() && L.chrome.contains(static_cast<uint16_t>(hx), at->y))
        buf.set_string(static_cast<uint16_t>(hx), at->y, *app.composer.hint, kDim,
                       L.chrome.right() - hx);
    }
  }

  // Later dialogs cover earlier ones, so a permission request is painted over an open picker. All
  // of them must follow the chrome, or it would be drawn across them.
  if (app.model_picker) draw_model_picker(buf, app);
  if (app.provider_picker) draw_provider_picker(buf, app);
  if (app.permission_dialog) draw_permission(buf, app);
  if (app.command_palette_open) draw_command_palette(buf, app);
  if (app.rewind) draw_rewind(buf, app);
  if (app.permission_dialog || app.model_picker || app.provider_picker || app.rewind || app.command_palette_open)
    cursor.reset();
}

}  // namespace vek::repl
