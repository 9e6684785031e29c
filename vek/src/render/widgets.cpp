/*
 * Draws the rows around the input area into a tui::Buffer: rules, the composer, the status bar,
 * progress lines and suggestion labels. The one-line widgets are built as a tui::Line by one
 * function and placed by another, so their content can be had without a buffer. draw_chrome puts
 * the bottom block together by cutting rows off its area from the top and handing each to a
 * widget. No state is kept between calls: animation comes from the caller's tick, and the cursor
 * cell is returned for the caller to use.
 */
#include "render/widgets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "render/theme.hpp"
#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::render {

namespace {

// The first `n` characters of a text.
std::string_view first_chars(std::string_view s, size_t n) {
  // Steps with next_char, so the cut never falls inside a character; a text shorter than `n` comes
  // back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) tui::next_char(s, i);
  return s.substr(0, i);
}

// The longest prefix of at most `bytes` bytes that ends on a character
// boundary.
std::string_view cut_bytes(std::string_view s, size_t bytes) {
  if (bytes >= s.size()) return s;
  // `end` moves only after a whole character fits. For "ab日" and 4 bytes the last character would
  // end at byte 5, so the result is "ab".
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    tui::next_char(s, j);
    if (j > bytes) break;
    end = i = j;
  }
  return s.substr(0, end);
}

void draw_line(tui::Buffer& buf, tui::Rect area, const tui::Line& line) {
  if (area.empty()) return;
  buf.set_line(area.x, area.y, line, area.width);
}

// Hands out the top row and shrinks `area` in place, so the order of calls is the order of rows on
// screen. The check keeps the height from dropping below zero when no row is left.
tui::Rect take_row(tui::Rect& area) {
  tui::Rect row = area.row(0);
  if (area.height > 0) {
    ++area.y;
    --area.height;
  }
  return row;
}

}  // namespace

void draw_separator(tui::Buffer& buf, tui::Rect area) {
  if (area.empty()) return;
  std::string rule;
  for (uint16_t i = 0; i < area.width; ++i) rule += "─";
  buf.set_string(area.x, area.y, rule, tui::Style{}.with_fg(named::kDarkGray), area.width);
}

// Returns the screen cell of the cursor, or nothing when there is no room for text or the cursor
// falls outside the visible part.
std::optional<ScreenCell> draw_composer(tui::Buffer& buf, tui::Rect area, const ComposerInput& in) {
  if (area.empty()) return std::nullopt;
  // Limited to the area's width, so the subtraction for `text_width` below cannot wrap around.
  const size_t prefix = std::min<size_t>(util::utf8::count(in.prompt), area.width);
  const tui::Style prompt_style = role_style(in.active && !in.queued ? "prompt" : "queued");
  const tui::Style text_style = in.queued ? role_style("queued") : tui::Style{};
  buf.set_string(area.x, area.y, in.prompt, prompt_style, prefix);
  if (area.width <= prefix) return std::nullopt;
  const size_t text_width = area.width - prefix;
  const uint16_t x0 = static_cast<uint16_t>(area.x + prefix);

  // Uses the same width as the rows drawn below; with another one the cursor would drift away from
  // its text.
  CursorCell cursor = composer_cursor_position(in.lines, in.cursor, text_width);
  // Scrolls just far enough to keep the cursor on the last row: cursor row 7 in a height of 5
  // gives 3, so rows 3 to 7 show.
  size_t scroll = cursor.row >= area.height ? cursor.row - area.height + 1 : 0;
  size_t row = 0;
  for (const std::string& line : in.lines) {
    for (const RowRange& r : composer_line_rows(line, text_width)) {
      // `row >= scroll` has to come first, because the unsigned `row - scroll` would wrap to a
      // huge number for rows above the view.
      if (row >= scroll && row - scroll < area.height) {
        uint16_t y = static_cast<uint16_t>(area.y + (row - scroll));
        buf.set_string(x0, y, std::string_view(line).substr(r.begin, r.end - r.begin), text_style, text_width);
      }
      // Counts hidden rows too, since `scroll` and the cursor row are measured from the start of
      // the input.
      ++row;
    }
  }
  if (cursor.row < scroll || cursor.row - scroll >= area.height || cursor.col >= text_width) return std::nullopt;
  return ScreenCell{static_cast<uint16_t>(x0 + cursor.col), static_cast<uint16_t>(area.y + cursor.row - scroll)};
}

tui::Line status_bar_line(const StatusRecord& record) {
  // Holds every segment at full length; draw_status_bar is the one that fits them to a width.
  tui::Line line;
  for (auto& seg : status_segments(record))
    line.spans.push_back({std::move(seg.text), segment_style(seg.kind, record.mode_label)});
  return line;
}

void draw_status_bar(tui::Buffer& buf, tui::Rect area, const StatusRecord& record) {
  // Segments left empty by the fitting are skipped, so they add no spans.
  tui::Line line;
  for (auto& seg : fit_status_segments(status_segments(record), area.width))
    if (!seg.text.empty()) line.spans.push_back({std::move(seg.text), segment_style(seg.kind, record.mode_label)});
  draw_line(buf, area, line);
}

std::string elapsed_text(uint64_t s) {
  // 59 gives "59s", 120 gives "2m" and 125 gives "2m 5s". There is no hour unit, so 3660 gives
  // "61m".
  if (s < 60) return fmt::format("{}s", s);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

tui::Line think_line(const ThinkLine& in, size_t width) {
  static constexpr std::string_view kGlyphs[] = {"✻", "✽", "✹", "✸", "✷", "✶", "✹", "✽"};
  static constexpr std::string_view kVerbs[] = {"Ruminating…", "Thinking…",   "Pondering…",
                                                "Reasoning…",  "Processing…", "Computing…"};
  // The verb moves on after a full round of eight glyphs: tick 17 shows the second glyph with the
  // third verb, and the whole pattern repeats after 48 ticks.
  std::string_view glyph = kGlyphs[in.tick % 8];
  std::string_view verb = kVerbs[(in.tick / 8) % 6];
  std::vector<std::string> details;
  // A zero leaves its part out; with both zero the line says "still thinking".
  if (in.elapsed_secs > 0) details.push_back(elapsed_text(in.elapsed_secs));
  if (in.thought_tokens > 0) details.push_back(fmt::format("thought {} tokens", in.thought_tokens));
  std::string detail = details.empty() ? "still thinking" : fmt::format("{}", fmt::join(details, " · "));
  std::string head = fmt::format(" {} {}", glyph, verb);
  std::string full = fmt::format("{} ({})", head, detail);

  const tui::Style glyph_style = role_style("verb").with(tui::kBold);
  const tui::Style verb_style = role_style("verb");
  tui::Line line;
  line.spans.push_back({fmt::format(" {} ", glyph), glyph_style});
  if (full.size() <= width) {
    line.spans.push_back({std::string(verb), verb_style});
    line.spans.push_back({fmt::format(" ({})", detail), role_style("dim")});
  } else if (head.size() <= width) {
    line.spans.push_back({std::string(verb), verb_style});
  } else {
    // Compares before subtracting, as the unsigned difference would wrap on a narrow screen. With
    // less than 4 left the verb is dropped and only the glyph stays.
    size_t room = width > glyph.size() + 2 ? width - (glyph.size() + 2) : 0;
    std::string cut;
    if (verb.size() <= room)
      cut = verb;
    else if (room >= 4)
      cut = std::string(first_chars(verb, room - 1)) + "…";
    line.spans.push_back({std::move(cut), verb_style});
  }
  return line;
}

void draw_think_line(tui::Buffer& buf, tui::Rect area, const ThinkLine& in) {
  draw_line(buf, area, think_line(in, area.width));
}

tui::Line agent_status_line(const AgentStatus& in, size_t width) {
  static constexpr std::string_view kGlyphs[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧"};
  std::string_view glyph = kGlyphs[in.tick % 8];
  // Made visible before anything is measured, so the widths are those of the text that is drawn.
  std::string name = tui::visible(in.name);
  std::string activity = tui::visible(in.activity);
  std::string head = fmt::format(" {} {}: {}", glyph, name, activity);
  std::string elapsed = elapsed_text(in.elapsed_secs);
  std::string full = fmt::format("{} ({})", head, elapsed);

  const tui::Style glyph_style = role_style("verb").with(tui::kBold);
  const tui::Style verb_style = role_style("verb");
  tui::Line line;
  if (util::utf8::count(full) <= width) {
    line.spans.push_back({fmt::format(" {} ", glyph), glyph_style});
    line.spans.push_back({fmt::format("{}: ", name), verb_style});
    line.spans.push_back({activity, {}});
    line.spans.push_back({fmt::format(" ({})", elapsed), role_style("dim")});
  } else if (util::utf8::count(head) <= width) {
    line.spans.push_back({fmt::format(" {} ", glyph), glyph_style});
    line.spans.push_back({fmt::format("{}: {}", name, activity), verb_style});
  } else {
    // The cut form is a single span in the verb style, glyph included. Width 20 leaves 16, one of
    // them for the ellipsis; below width 8 the line stays empty.
    size_t room = width > 4 ? width - 4 : 0;
    std::string cut;
    if (room >= 4) cut = std::string(head.substr(0, tui::fit_prefix(head, room - 1))) + "…";
    line.spans.push_back({std::move(cut), verb_style});
  }
  return line;
}

void draw_agent_status_line(tui::Buffer& buf, tui::Rect area, const AgentStatus& in) {
  draw_line(buf, area, agent_status_line(in, area.width));
}

tui::Line suggestion_labels(std::span<const std::string> suggestions) {
  tui::Line line;
  const tui::Style accent = role_style("accent");
  // Stops after four, so the labels run from F1 to F4 at most.
  for (size_t i = 0; i < suggestions.size() && i < 4; ++i) {
    if (i > 0) line.spans.push_back({"  ", {}});
    line.spans.push_back({fmt::format("[F{}] ", i + 1), accent});
    std::string text = tui::visible(suggestions[i]);
    // 23 characters and the ellipsis make 24, the same length as the longest text shown whole.
    if (util::utf8::count(text) > 24) text = std::string(first_chars(text, 23)) + "…";
    line.spans.push_back({std::move(text), accent});
  }
  return line;
}

void render_labels(std::span<const std::string> suggestions, tui::Rect area, tui::Buffer& buf) {
  if (suggestions.empty() || area.empty()) return;
  draw_line(buf, area, suggestion_labels(suggestions));
}

// The first match wins, so the order ranks the reasons: a picker open while an answer streams
// reports "streaming". The views point at string literals and stay valid after the call.
std::optional<std::string_view> suppress_reason(const SuggestionGate& g) {
  if (g.streaming) return "streaming";
  if (g.pending_permission) return "pending_permission";
  if (g.needs_input) return "needs_input";
  // A single empty line counts as an empty composer, but two lines count as typing even when both
  // are empty.
  if (g.composer_lines.size() > 1 || (g.composer_lines.size() == 1 && !g.composer_lines[0].empty())) return "typing";
  std::string lower(g.mode_label);
  // Only ASCII is lowered, which leaves the bytes of longer characters alone. Taking unsigned char
  // matters because tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 128 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (lower.find("plan") != std::string::npos) return "plan_mode";
  if (g.picker_open) return "modal";
  return std::nullopt;
}

std::string fit_label(std::string_view label, size_t width) {
  std::string shown = tui::visible(label);
  if (shown.size() <= width) return shown;
  // Leaves three bytes for the dots: width 10 keeps at most 7 bytes, ending on a whole character.
  return std::string(cut_bytes(shown, width >= 3 ? width - 3 : 0)) + "...";
}

std::optional<ScreenCell> draw_chrome(tui::Buffer& buf, tui::Rect area, const ChromeInput& in) {
  if (area.empty()) return std::nullopt;
  tui::Rect rest = area;
  draw_separator(buf, take_row(rest));
  if (in.label) draw_line(buf, take_row(rest), tui::Line(fit_label(*in.label, area.width), role_style("notice")));
  // A list that is present but empty still uses up its row, because the row is taken before
  // render_labels returns early.
  if (in.suggestions) render_labels(*in.suggestions, take_row(rest), buf);
  tui::Rect composer = rest;
  // Keeps two rows back for the lower rule and the status bar. An area of 10 rows with a label and
  // no suggestions has 8 left here, so the composer gets 6; with two or fewer left it gets none.
  composer.height = rest.height > 2 ? rest.height - 2 : 0;
  // Moves `rest` past the composer, so the two calls to take_row below get the rows under it.
  rest.y = static_cast<uint16_t>(rest.y + composer.height);
  rest.height = static_cast<uint16_t>(rest.height - composer.height);
  // Works on a copy, because the prompt, active and queued fields are set here whatever the caller
  // put in them.
  ComposerInput ci = in.composer;
  ci.prompt = in.idle ? "▎ " : "❯ ";
  ci.active = true;
  ci.queued = in.status.queued > 0;
  std::optional<ScreenCell> cursor = draw_composer(buf, composer, ci);
  draw_separator(buf, take_row(rest));
  draw_status_bar(buf, take_row(rest), in.status);
  return cursor;
}

}  // namespace vek::render
