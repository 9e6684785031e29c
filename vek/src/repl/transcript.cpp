/*
 * Turns text into display lines and edits the list of transcript cells. Streamed answer text goes
 * into the last cell while that cell is an unfinished answer; replacing the answer marks it
 * finished, after which the next piece opens a new cell. The answer calls look at the last cell
 * alone, so a cell added in between ends their reach.
 */
#include "repl/transcript.hpp"

#include <algorithm>

namespace vek::repl {

std::vector<tui::Line> text_to_lines(std::string_view text) {
  std::vector<tui::Line> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // A "\r" is dropped only before a line feed; at the end of the text it stays, as the feed may
    // arrive with the next streamed piece.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.emplace_back(std::string(line));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

namespace {

bool looks_like_diff(std::string_view l) {
  if (l.starts_with("@@")) return true;
  if (l.starts_with("+++") || l.starts_with("---")) return false;
  return l.starts_with('+') || l.starts_with('-');
}

std::string plain_of(const std::vector<tui::Line>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].plain();
  }
  return out;
}

}  // namespace

void HistoryState::add_tool_result(std::string name, std::string summary, std::string output, bool is_error) {
  auto lines = text_to_lines(output);
  size_t diff_lines = 0;
  bool any_diff = false;
  // The first line is neither tested nor counted, and context lines count too: with a diff line
  // after the first, 21 lines in all start expanded and 22 start collapsed.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (looks_like_diff(lines[i].plain())) any_diff = true;
  }
  if (lines.size() > 1) diff_lines = lines.size() - 1;
  bool collapsed = any_diff ? diff_lines > 20 : true;
  cells.emplace_back(ToolResultCell{std::move(name), std::move(summary), std::move(output), is_error, collapsed});
}

void HistoryState::add_model_delta(std::string_view text) {
  if (!cells.empty()) {
    if (auto* r = std::get_if<ModelResponseCell>(&cells.back()); r && !r->finished) {
      std::string joined = plain_of(r->lines);
      joined.append(text);
      r->lines = text_to_lines(joined);
      return;
    }
  }
  cells.emplace_back(ModelResponseCell{text_to_lines(text), false});
}

void HistoryState::replace_last_model_response(std::string_view text) {
  if (cells.empty()) return;
  if (auto* r = std::get_if<ModelResponseCell>(&cells.back())) {
    r->lines = text_to_lines(text);
    r->finished = true;
  }
}

std::optional<std::string> HistoryState::last_model_response_plain() const {
  if (cells.empty()) return std::nullopt;
  if (auto* r = std::get_if<ModelResponseCell>(&cells.back())) return plain_of(r->lines);
  return std::nullopt;
}

// With prompt, answer, prompt, answer, n = 1 cuts from index 2 and n = 2 changes nothing.
void HistoryState::truncate_before_prompt(size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (std::holds_alternative<PromptCell>(cells[i])) {
      if (seen == n) {
        cells.erase(cells.begin() + static_cast<ptrdiff_t>(i), cells.end());
        return;
      }
      ++seen;
    }
  }
}

}  // namespace vek::repl
