/*
 * Turns history cells into styled lines and wraps them into terminal rows. cell_lines renders one
 * cell; build_transcript joins all cells, and transcript_tail renders from the newest cell back
 * until a screen is filled. TranscriptCache gives the same rows but keeps each cell's lines and
 * row ranges, so a streaming answer is redone only from the line that changed. Its sync must run
 * before rows, place_of or row_at, since these read the running row totals that it leaves behind.
 * In all three ways a cell that shows anything is followed by one blank separator row.
 */
#include "render/transcript.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/summaries.hpp"
#include "render/diff.hpp"
#include "render/markdown.hpp"
#include "render/theme.hpp"
#include "util/utf8.hpp"

namespace vek::render {

namespace {

const tui::Style kPrompt = tui::Style{}.with_fg(named::kCyan);
const tui::Style kError = tui::Style{}.with_fg(named::kRed);
const tui::Style kInfo = tui::Style{}.with_fg(named::kDarkGray).with(tui::kItalic);
const tui::Style kCommandHeader = tui::Style{}.with_fg(named::kGreen).with(tui::kBold);
const tui::Style kHint = tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim);

// space_at gives the byte length of the white space character at i, or 0, so multi-byte spaces
// count too. Empty text is blank.
bool blank_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = util::utf8::space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool blank_line(const tui::Line& line) {
  return std::all_of(line.spans.begin(), line.spans.end(), [](const tui::Span& s) { return blank_text(s.text); });
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (size_t n = util::utf8::space_at(s, b)) b += n;
  // The end is trimmed by whole characters: boundary_before finds where the last one starts, as a
  // white space character can be several bytes long. Stopping at b keeps the length from going
  // negative when the text is all space.
  while (e > b) {
    size_t start = util::utf8::boundary_before(s, e - 1);
    if (!util::utf8::space_at(s, start)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::vector<tui::Line> prompt_lines(std::string_view text) {
  std::vector<tui::Line> out;
  size_t i = 0;
  // Text after the last line feed is a line too, even when empty: "a\n" gives "❯ a" and an
  // indent-only line, which trim_edges later removes.
  for (;;) {
    size_t nl = text.find('\n', i);
    std::string_view piece = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    out.emplace_back(fmt::format("{}{}", out.empty() ? "❯ " : "  ", tui::visible(piece)), kPrompt);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

// The source line of an answer's text that begins at `start`: up to the
// next line feed, a carriage return before it removed (as text_to_lines
// splits).
std::string_view answer_line(std::string_view text, size_t start) {
  size_t nl = text.find('\n', start);
  // A last line without a line feed keeps its carriage return. If the line feed arrives later, the
  // line changes, so update_answer has to render its last line again.
  if (nl == std::string_view::npos) return text.substr(start);
  std::string_view line = text.substr(start, nl - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// An answer is shown from its text (its lines are the same text split).
std::vector<tui::Line> answer_lines(const ModelResponseCell& cell, bool raw) {
  std::vector<tui::Line> out;
  // One renderer takes the lines in order because it carries state from line to line.
  markdown::Renderer md;
  // Text that ends in a line feed adds no empty line after it, unlike in prompt_lines.
  for (size_t i = 0; i < cell.text.size();) {
    std::string_view l = answer_line(cell.text, i);
    if (raw) out.emplace_back(tui::visible(l));
    else md.add(l, out);
    size_t nl = cell.text.find('\n', i);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return out;
}

std::vector<tui::Line> command_lines(const CommandRunCell& cell) {
  std::vector<tui::Line> out;
  out.emplace_back(fmt::format("⏺ {}", tui::visible(cell.command)), kCommandHeader);
  for (std::string_view l : split_output_lines(cell.output)) out.emplace_back(tui::visible(l));
  return out;
}

std::string verb_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"write", "Wrote"}, {"read", "Read"}, {"edit", "Edited"}, {"list", "List"},
      {"glob", "Glob"},   {"grep", "Search"}, {"bash", "Run"}};
  for (auto [tool, verb] : kVerbs)
    if (tool == name) return std::string(verb);
  return std::string(name);
}

}  // namespace

std::string tool_label(std::string_view name, std::string_view summary, const std::vector<std::string_view>& lines) {
  // A summary that already looks like "name(arguments)" is used as it stands.
  if (summary.find('(') != std::string_view::npos && !summary.empty() && summary.back() == ')')
    return std::string(summary);
  std::string s;
  if (name == "list") {
    size_t n = std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
    s = n == 0 ? "Listed (empty)" : n == 1 ? "Listed 1 entry" : fmt::format("Listed {} entries", n);
  } else if (name == "glob") {
    std::string r = engine::make_result_summary(name, lines);
    s = r.ends_with("files") ? "Listed " + r : r;
  } else if (name == "bash") {
    std::string r = engine::make_result_summary(name, lines);
    s = r.starts_with(' ') ? "Ran" + r : r;
  } else {
    s = engine::make_result_summary(name, lines);
  }
  // A result summary that says something new wins. Otherwise the call is named by verb and
  // summary: tool "read" with summary "a.txt" and no result summary gives "Read(a.txt)". A tool
  // that is not in the verb table uses its own name.
  if (!s.empty() && s != summary) return s;
  if (s.empty() && summary.empty()) return std::string(name);
  return fmt::format("{}({})", verb_for(name), summary);
}

std::vector<tui::Line> tool_result_body(const std::vector<std::string_view>& body) {
  // One diff-like line is enough to render the whole body as a diff.
  if (std::any_of(body.begin(), body.end(), is_diff_like)) return render_diff(body);
  std::vector<tui::Line> out;
  const tui::Style dim = role_style("dim");
  for (size_t i = 0; i < body.size(); ++i)
    out.emplace_back(fmt::format("{}{}", i == 0 ? "⎿ " : "  ", tui::visible(body[i])), dim);
  return out;
}

std::vector<tui::Line> render_tool_result(const ToolResultCell& cell) {
  std::vector<std::string_view> lines = split_output_lines(cell.output);
  std::string label = tool_label(cell.name, cell.summary, lines);
  std::vector<std::string_view> body = lines;
  // The header already shows the label, so a first output line that begins with it is left out of
  // the body. The first line is also left out when the label is the summary itself.
  if (!lines.empty() && (lines[0].starts_with(label) || label == cell.summary)) body.erase(body.begin());

  std::vector<tui::Line> out;
  const tui::Style head = tui::Style{}.with_fg(cell.is_error ? named::kRed : named::kCyan);
  tui::Line header(std::vector<tui::Span>{{fmt::format("{} {}", cell.is_error ? "✗" : "⏺", tui::visible(label)), head}});
  // Counts source lines of the body, not wrapped rows, so the number does not depend on the width.
  if (cell.collapsed && !body.empty())
    header.spans.push_back({fmt::format("  [+{} lines — ctrl+o to expand]", body.size()), kHint});
  out.push_back(std::move(header));
  // The diff's status line stands outside the collapsed part and is shown either way.
  if (cell.diff) {
    std::string status = cell.diff->status_line();
    if (!status.empty()) out.emplace_back(std::move(status), kHint);
  }
  if (!cell.collapsed)
    for (auto& l : tool_result_body(body)) out.push_back(std::move(l));
  return out;
}

// Removes blank lines at both ends and leaves those in between. A cell of blank lines ends up
// empty, and callers then skip it together with its separator.
void trim_edges(std::vector<tui::Line>& lines) {
  while (!lines.empty() && blank_line(lines.back())) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && blank_line(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
}

std::vector<tui::Line> cell_lines(const HistoryCell& cell, bool raw) {
  std::vector<tui::Line> out = std::visit(
      [raw](const auto& c) -> std::vector<tui::Line> {
        using T = std::decay_t<decltype(c)>;
        // The raw flag matters to answers alone. The final else takes tool results, so a new cell
        // type needs its own branch here.
        if constexpr (std::is_same_v<T, PromptCell>) return prompt_lines(c.text);
        else if constexpr (std::is_same_v<T, ModelResponseCell>) return answer_lines(c, raw);
        else if constexpr (std::is_same_v<T, ErrorCell>)
          return {tui::Line(fmt::format("Error: {}", tui::visible(c.text)), kError)};
        else if constexpr (std::is_same_v<T, SystemInfoCell>) return {tui::Line(tui::visible(c.text), kInfo)};
        else if constexpr (std::is_same_v<T, CommandRunCell>) return command_lines(c);
        else return render_tool_result(c);
      },
      cell);
  trim_edges(out);
  return out;
}

std::vector<tui::Line> build_transcript(std::span<const HistoryCell> cells, bool raw) {
  std::vector<tui::Line> out;
  for (const HistoryCell& cell : cells) {
    auto lines = cell_lines(cell, raw);
    if (lines.empty()) continue;
    for (auto& l : lines) out.push_back(std::move(l));
    out.emplace_back();
  }
  return out;
}

TranscriptTail transcript_tail(std::span<const HistoryCell> cells, bool raw, size_t width, size_t height,
                               size_t from_bottom) {
  TranscriptTail tail;
  if (width == 0) return tail;
  // The rows below the view are needed as well, because skipping them is what places the view.
  const size_t want = height + from_bottom;
  // Rows collected bottom-up, reversed at the end.
  std::vector<tui::Line> rows;
  size_t i = cells.size();
  while (i > 0 && rows.size() < want) {
    auto lines = cell_lines(cells[--i], raw);
    if (lines.empty()) continue;
    lines.emplace_back();
    // Lines, and the rows within each line, are pushed last first, beginning with the separator,
    // so that rows[0] is the bottom row of the transcript.
    for (size_t k = lines.size(); k-- > 0;) {
      auto wrapped = tui::wrap(lines[k], width);
      for (size_t r = wrapped.size(); r-- > 0;) rows.push_back(std::move(wrapped[r]));
    }
  }
  // The number of rows rendered so far; it is the full total only when total_known is set, that
  // is, when the loop reached the first cell.
  tail.rows_seen = rows.size();
  tail.total_known = i == 0;
  // With height 10, from_bottom 5 and 40 rows collected, rows 14 down to 5 are copied, which
  // restores top-down order. Scrolling past the top leaves nothing to take.
  size_t skip = std::min(from_bottom, rows.size());
  size_t take = std::min(height, rows.size() - skip);
  tail.rows.reserve(take);
  for (size_t r = skip + take; r-- > skip;) tail.rows.push_back(std::move(rows[r]));
  return tail;
}

namespace {

bool same_zone(const std::vector<HunkMark>& marks, size_t selected, const std::optional<DiffZone>& zone) {
  // build records a missing zone as no marks and selection 0, so that is what it is compared with.
  if (!zone) return marks.empty() && selected == 0;
  if (zone->selected != selected || zone->hunks.size() != marks.size()) return false;
  for (size_t i = 0; i < marks.size(); ++i)
    if (zone->hunks[i].mark != marks[i]) return false;
  return true;
}

}  // namespace

// Every field the rendering reads is compared, so a change made anywhere
// (not only through HistoryState) is seen. An answer is shown from its
// text, so one contiguous comparison covers it.
bool TranscriptCache::same(const Entry& e, const HistoryCell& cell) {
  // The type is compared first, as std::get throws when the variant holds another type.
  if (e.seen.index() != cell.index()) return false;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        const T& s = std::get<T>(e.seen);
        if constexpr (std::is_same_v<T, PromptCell> || std::is_same_v<T, ErrorCell> ||
                      std::is_same_v<T, SystemInfoCell>)
          return s.text == c.text;
        else if constexpr (std::is_same_v<T, ModelResponseCell>)
          return s.text == c.text;
        else if constexpr (std::is_same_v<T, CommandRunCell>)
          return s.command == c.command && s.output == c.output;
        else
          return s.collapsed == c.collapsed && s.is_error == c.is_error && same_zone(e.marks, e.selected, c.diff) &&
                 s.name == c.name && s.summary == c.summary && s.output == c.output;
      },
      cell);
}

namespace {

size_t text_size(const tui::Line& line) {
  size_t n = 0;
  for (const auto& span : line.spans) n += span.text.size();
  return n;
}

// Whether the joined text of `line` begins with the joined text of `prefix`.
bool text_starts_with(const tui::Line& line, const tui::Line& prefix) {
  // Besides the early answer, this check keeps the span index below in range: while prefix text is
  // left, the line has at least as many bytes left, so skipping used-up spans stops at a real one.
  if (text_size(line) < text_size(prefix)) return false;
  size_t span = 0, at = 0;  // the position in `line`
  for (const auto& p : prefix.spans) {
    // The two lines may split the same text into spans differently: "ab", "c" begins with "a",
    // "b". Styles are not compared.
    std::string_view rest = p.text;
    while (!rest.empty()) {
      while (at == line.spans[span].text.size()) ++span, at = 0;
      const std::string_view here = std::string_view(line.spans[span].text).substr(at);
      const size_t n = std::min(here.size(), rest.size());
      if (here.substr(0, n) != rest.substr(0, n)) return false;
      rest.remove_prefix(n);
      at += n;
    }
  }
  return true;
}

}  // namespace

void TranscriptCache::count_rows(Entry& e, size_t from, Grown* grown) const {
  e.row_end.resize(from);
  uint64_t n = from ? e.row_end[from - 1] : 0;
  e.row_ranges.resize(n);
  for (size_t i = from; i < e.lines.size(); ++i) {
    std::vector<tui::RowRange> ranges;
    const size_t bytes = text_size(e.lines[i]);
    // Grown describes the old form of line `from`, so no other line may use it. The old rows are
    // reused only if the old text is still the start of the new one.
    if (i == from && grown && text_starts_with(e.lines[i], grown->line)) {
      // The line only grew: wrapped from where its last row began.
      const size_t begin = grown->rows.size() >= 2 ? grown->rows.back().begin : 0;
      ranges = tui::rewrap_grown(e.lines[i], width_, std::move(grown->rows));
      bytes_wrapped_ += bytes - begin;
    } else {
      ranges = tui::wrap_rows(e.lines[i], width_);
      ++lines_wrapped_;
      bytes_wrapped_ += bytes;
    }
    // An empty line still takes one row. This keeps row_end strictly rising, which the binary
    // searches need to find one line for each row.
    if (ranges.empty()) ranges.push_back({});
    n += ranges.size();
    e.row_end.push_back(n);
    e.row_ranges.insert(e.row_ranges.end(), ranges.begin(), ranges.end());
  }
}

void TranscriptCache::finish(Entry& e) {
  // Answers fill `blank` for each line; other cells come already trimmed from cell_lines and leave
  // it empty. Blank edges of an answer are hidden by the range first to last instead of being
  // erased, because line indexes must keep matching line_start, and text may still arrive after a
  // blank end.
  if (e.blank.size() == e.lines.size()) {
    size_t last = e.lines.size();
    while (last > 0 && e.blank[last - 1]) --last;
    size_t first = 0;
    while (first < last && e.blank[first]) ++first;
    e.first = first;
    e.last = last;
  } else {
    e.first = 0;
    e.last = e.lines.size();
  }
  // A cell with nothing to show takes no rows, not even a separator.
  if (e.first == e.last) {
    e.rows = 0;
    return;
  }
  uint64_t before = e.first ? e.row_end[e.first - 1] : 0;
  // The added 1 is the separator. With row_end 1, 4, 6 and the first line hidden, this gives 6 - 1
  // + 1 = 6.
  e.rows = e.row_end[e.last - 1] - before + 1;
}

// Brings a cached answer up to date by finding the first changed byte, keeping the lines before
// the one that holds it, and rendering the rest again. A first build takes the same path from an
// empty answer.
void TranscriptCache::update_answer(Entry& e, const ModelResponseCell& cell) const {
  std::string& seen = std::get<ModelResponseCell>(e.seen).text;
  // The first changed byte of the text; the lines before the one holding it
  // (terminator included) keep their rendering.
  const size_t common = std::min(seen.size(), cell.text.size());
  // Block comparisons (memcmp) find the changed block fast; bytes only
  // within it.
  constexpr size_t kBlock = 4096;
  size_t m = 0;
  while (m + kBlock <= common && std::memcmp(seen.data() + m, cell.text.data() + m, kBlock) == 0) m += kBlock;
  while (m < common && seen[m] == cell.text[m]) ++m;
  // Finds the last line that starts at or before byte m. For "ab\ncd" the starts are 0 and 3; text
  // appended at m = 5 gives k = 1, so "ab" is kept and "cd" is rendered again.
  size_t k = static_cast<size_t>(std::upper_bound(e.line_start.begin(), e.line_start.end(), m) - e.line_start.begin());
  if (k > 0) --k;
  // With no lines recorded the seen text is empty, so `from` is 0.
  const size_t from = k < e.line_start.size() ? e.line_start[k] : seen.size();
  // Line k as it was shown, to wrap it again from its last row when the
  // delta only added to it (a long line still streaming).
  std::optional<Grown> grown;
  // Taken before the resizes below drop the line; its row ranges are copied because count_rows
  // cuts the flat list.
  if (k < e.lines.size() && k < e.row_end.size()) {
    const uint64_t first_row = k ? e.row_end[k - 1] : 0;
    grown = Grown{std::move(e.lines[k]),
                  std::vector<tui::RowRange>(e.row_ranges.begin() + static_cast<std::ptrdiff_t>(first_row),
                                             e.row_ranges.begin() + static_cast<std::ptrdiff_t>(e.row_end[k]))};
  }
  // `from` is never beyond m, so it lies within the new text as well. Only the changed tail is
  // copied.
  seen.replace(from, std::string::npos, cell.text, from);
  // These four vectors run in parallel, one element per source line, and have to be cut together.
  e.line_start.resize(k);
  e.lines.resize(k);
  e.blank.resize(k);
  e.md_after.resize(k);
  // Resumes with the state saved after the last kept line, so the rest renders as it would from
  // the top.
  markdown::Renderer md = k ? e.md_after[k - 1] : markdown::Renderer{};
  for (size_t i = from; i < seen.size();) {
    e.line_start.push_back(i);
    std::string_view l = answer_line(seen, i);
    if (raw_) {
      e.lines.emplace_back(tui::visible(l));
    } else {
      // The markdown renderer gives exactly one line per source line.
      std::vector<tui::Line> one;
      md.add(l, one);
      e.lines.push_back(one.empty() ? tui::Line() : std::move(one.front()));
    }
    e.blank.push_back(blank_line(e.lines.back()));
    // A copy for each line lets a later change resume at any line.
    e.md_after.push_back(md);
    size_t nl = seen.find('\n', i);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  count_rows(e, k, grown ? &*grown : nullptr);
  finish(e);
}

void TranscriptCache::build(Entry& e, const HistoryCell& cell) const {
  e = Entry{};
  if (const auto* answer = std::get_if<ModelResponseCell>(&cell)) {
    // Starting from an empty answer makes every line count as changed.
    e.seen = ModelResponseCell{};
    update_answer(e, *answer);
    return;
  }
  e.seen = cell;
  // The marks and the selection are recorded separately because same_zone compares the cell's diff
  // with them.
  if (const auto* tool = std::get_if<ToolResultCell>(&cell); tool && tool->diff) {
    for (const Hunk& h : tool->diff->hunks) e.marks.push_back(h.mark);
    e.selected = tool->diff->selected;
  }
  e.lines = cell_lines(cell, raw_);
  count_rows(e, 0);
  finish(e);
}

void TranscriptCache::sync(std::span<const HistoryCell> cells, bool raw, size_t width) {
  // Saved lines belong to one mode, so switching it rebuilds every cell.
  if (raw != raw_) entries_.clear();
  raw_ = raw;
  // Rendered lines do not depend on the width, so a resize only wraps them again. This is done
  // before the cells are compared, so entries that stay unchanged have the new width too.
  if (width != width_) {
    width_ = width;
    for (Entry& e : entries_) {
      count_rows(e, 0);
      finish(e);
    }
  }
  // Entries are matched to cells by position. A cell removed from the middle makes the later ones
  // differ, and they are brought up to date in the loop below.
  if (entries_.size() > cells.size()) entries_.resize(cells.size());
  entries_.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i == entries_.size()) {
      build(entries_.emplace_back(), cells[i]);
    } else if (!same(entries_[i], cells[i])) {
      const auto* answer = std::get_if<ModelResponseCell>(&cells[i]);
      if (answer && std::holds_alternative<ModelResponseCell>(entries_[i].seen))
        update_answer(entries_[i], *answer);
      else
        build(entries_[i], cells[i]);
    }
  }
  cell_end_.resize(entries_.size());
  uint64_t n = 0;
  // Running totals: cells of 3, 0 and 4 rows give 3, 3, 7. A hidden cell repeats the total before
  // it, so the searches for a row pass over it.
  for (size_t i = 0; i < entries_.size(); ++i) cell_end_[i] = n += entries_[i].rows;
}

std::vector<tui::Line> TranscriptCache::rows(uint64_t first, size_t count) const {
  std::vector<tui::Line> out;
  if (width_ == 0) return out;
  // The first cell that ends beyond `first` is the one that holds that row.
  size_t c = static_cast<size_t>(std::upper_bound(cell_end_.begin(), cell_end_.end(), first) - cell_end_.begin());
  for (; c < entries_.size() && out.size() < count; ++c) {
    const Entry& e = entries_[c];
    if (e.rows == 0) continue;
    const uint64_t cell_start = cell_end_[c] - e.rows;
    // Row within the shown lines of this cell.
    uint64_t r = first > cell_start ? first - cell_start : 0;
    // Rows of hidden leading lines still count in row_end, so they are added before searching it.
    const uint64_t base = e.first ? e.row_end[e.first - 1] : 0;
    size_t i = static_cast<size_t>(
        std::upper_bound(e.row_end.begin() + static_cast<std::ptrdiff_t>(e.first),
                         e.row_end.begin() + static_cast<std::ptrdiff_t>(e.last), base + r) -
        e.row_end.begin());
    for (; i < e.last && out.size() < count; ++i) {
      const uint64_t line_start = i ? e.row_end[i - 1] : 0;
      size_t skip = base + r > line_start ? static_cast<size_t>(base + r - line_start) : 0;
      for (uint64_t k = line_start + skip; k < e.row_end[i] && out.size() < count; ++k)
        out.push_back(tui::row_of(e.lines[i], e.row_ranges[k], width_));
    }
    if (out.size() < count) out.emplace_back();  // the separator after the cell
  }
  return out;
}

TranscriptCache::Place TranscriptCache::place_of(uint64_t row) const {
  const size_t c =
      static_cast<size_t>(std::upper_bound(cell_end_.begin(), cell_end_.end(), row) - cell_end_.begin());
  // A row past the end is stored as the cell after the last, which row_at turns back into the
  // total.
  if (c >= entries_.size()) return Place{entries_.size(), 0, 0, false};
  const Entry& e = entries_[c];
  const uint64_t r = row - (cell_end_[c] - e.rows);
  // The last row of each shown cell is its separator, which has no line or byte of its own.
  if (r + 1 >= e.rows) return Place{c, e.last, 0, true};
  const uint64_t base = e.first ? e.row_end[e.first - 1] : 0;
  const uint64_t target = base + r;
  const size_t line = static_cast<size_t>(
      std::upper_bound(e.row_end.begin() + static_cast<std::ptrdiff_t>(e.first),
                       e.row_end.begin() + static_cast<std::ptrdiff_t>(e.last), target) -
      e.row_end.begin());
  // Storing the byte where the row begins, not the row number, lets the place outlive a new
  // wrapping.
  return Place{c, line, e.row_ranges[target].begin, false};
}

// Keeps the same text in view across a resize and returns its new row. The place is kept between
// calls to avoid drift: if byte 50 starts row 1 at width 50, it falls in row 0 at width 80. Taking
// the place anew there would store byte 0, and going back to width 50 would show row 0 instead of
// row 1.
uint64_t TranscriptCache::sync_keeping(std::span<const HistoryCell> cells, bool raw, size_t width, uint64_t row) {
  // The place kept from the last resize, while it is still what `row`
  // shows (the user has not scrolled since, nothing above it changed).
  if (!kept_ || row_at(*kept_) != row) kept_ = place_of(row);
  // The place has to be taken from the old layout, so it is read before this call replaces the row
  // numbers.
  sync(cells, raw, width);
  return row_at(*kept_);
}

uint64_t TranscriptCache::row_at(const Place& place) const {
  // The cell no longer exists, so the place moves to the end of the transcript.
  if (place.cell >= entries_.size()) return total_rows();
  const Entry& e = entries_[place.cell];
  const uint64_t cell_start = cell_end_[place.cell] - e.rows;
  // The cell is now hidden; its start is also where the next shown cell begins.
  if (e.rows == 0) return cell_start;
  if (place.separator || place.line >= e.last) return cell_start + e.rows - 1;
  // A line that has since become a hidden leading one is replaced by the first shown line.
  const size_t line = std::max(place.line, e.first);
  const uint64_t base = e.first ? e.row_end[e.first - 1] : 0;
  const uint64_t from = line ? e.row_end[line - 1] : 0;
  // The last row of the line that begins at or before the byte.
  const auto first = e.row_ranges.begin() + static_cast<std::ptrdiff_t>(from);
  const auto end = e.row_ranges.begin() + static_cast<std::ptrdiff_t>(e.row_end[line]);
  // Searching from the second row means the first row is the answer at the least. With rows
  // beginning at 0, 80 and 160, byte 100 stops at 160, and one step back gives the row at 80.
  const auto after = std::upper_bound(first + 1, end, place.byte,
                                      [](size_t byte, const tui::RowRange& r) { return byte < r.begin; });
  return cell_start + (static_cast<uint64_t>(after - e.row_ranges.begin()) - 1 - base);
}

std::optional<std::string> render_reasoning(std::string_view mode, std::string_view text,
                                            std::optional<std::string_view> summary) {
  // Full mode returns the text untouched, outer white space included.
  if (mode == "full") return std::string(text);
  if (mode == "off") return std::nullopt;
  // In other modes a summary that is not blank replaces the text.
  if (summary && !blank_text(*summary)) return std::string(trim(*summary));
  std::string_view t = trim(text);
  // The first full stop, exclamation or question mark ends the excerpt, even inside a number:
  // "Took 1.5 s." gives "Took 1.".
  size_t stop = t.find_first_of(".!?");
  if (stop != std::string_view::npos) return std::string(trim(t.substr(0, stop + 1)));
  size_t bytes = 0;
  // Without such a mark, at most 200 code points are kept. next_char moves `bytes` over whole
  // characters, so the cut does not split one.
  for (size_t n = 0; n < 200 && bytes < t.size(); ++n) tui::next_char(t, bytes);
  return std::string(trim(t.substr(0, bytes)));
}

}  // namespace vek::render
