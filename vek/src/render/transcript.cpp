#include "render/transcript.hpp"

#include <algorithm>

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
  for (;;) {
    size_t nl = text.find('\n', i);
    std::string_view piece = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    out.emplace_back(fmt::format("{}{}", out.empty() ? "❯ " : "  ", tui::visible(piece)), kPrompt);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

std::vector<tui::Line> answer_lines(const ModelResponseCell& cell, bool raw) {
  std::vector<tui::Line> out;
  if (raw) {
    for (const std::string& l : cell.lines) out.emplace_back(tui::visible(l));
    return out;
  }
  markdown::Renderer md;
  for (const std::string& l : cell.lines) md.add(l, out);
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
  if (!s.empty() && s != summary) return s;
  if (s.empty() && summary.empty()) return std::string(name);
  return fmt::format("{}({})", verb_for(name), summary);
}

std::vector<tui::Line> tool_result_body(const std::vector<std::string_view>& body) {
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
  if (!lines.empty() && (lines[0].starts_with(label) || label == cell.summary)) body.erase(body.begin());

  std::vector<tui::Line> out;
  const tui::Style head = tui::Style{}.with_fg(cell.is_error ? named::kRed : named::kCyan);
  tui::Line header(std::vector<tui::Span>{{fmt::format("{} {}", cell.is_error ? "✗" : "⏺", tui::visible(label)), head}});
  if (cell.collapsed && !body.empty())
    header.spans.push_back({fmt::format("  [+{} lines — ctrl+o to expand]", body.size()), kHint});
  out.push_back(std::move(header));
  if (cell.diff) {
    std::string status = cell.diff->status_line();
    if (!status.empty()) out.emplace_back(std::move(status), kHint);
  }
  if (!cell.collapsed)
    for (auto& l : tool_result_body(body)) out.push_back(std::move(l));
  return out;
}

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
  const size_t want = height + from_bottom;
  // Rows collected bottom-up, reversed at the end.
  std::vector<tui::Line> rows;
  size_t i = cells.size();
  while (i > 0 && rows.size() < want) {
    auto lines = cell_lines(cells[--i], raw);
    if (lines.empty()) continue;
    lines.emplace_back();
    for (size_t k = lines.size(); k-- > 0;) {
      auto wrapped = tui::wrap(lines[k], width);
      for (size_t r = wrapped.size(); r-- > 0;) rows.push_back(std::move(wrapped[r]));
    }
  }
  tail.rows_seen = rows.size();
  tail.total_known = i == 0;
  size_t skip = std::min(from_bottom, rows.size());
  size_t take = std::min(height, rows.size() - skip);
  tail.rows.reserve(take);
  for (size_t r = skip + take; r-- > skip;) tail.rows.push_back(std::move(rows[r]));
  return tail;
}

std::optional<std::string> render_reasoning(std::string_view mode, std::string_view text,
                                            std::optional<std::string_view> summary) {
  if (mode == "full") return std::string(text);
  if (mode == "off") return std::nullopt;
  if (summary && !blank_text(*summary)) return std::string(trim(*summary));
  std::string_view t = trim(text);
  size_t stop = t.find_first_of(".!?");
  if (stop != std::string_view::npos) return std::string(trim(t.substr(0, stop + 1)));
  size_t bytes = 0;
  for (size_t n = 0; n < 200 && bytes < t.size(); ++n) tui::next_char(t, bytes);
  return std::string(trim(t.substr(0, bytes)));
}

}  // namespace vek::render
