#include "render/history.hpp"

#include "util/utf8.hpp"

namespace vek::render {

namespace {

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = util::utf8::space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t rows(size_t n, size_t width) { return n == 0 ? 1 : (n + width - 1) / width; }

// R(C(line) + extra): a line no longer in bytes than the width fits one row
// whatever its characters, so only long lines are counted character by
// character (this runs over the whole transcript on every frame).
size_t line_rows(std::string_view line, size_t extra, size_t width) {
  if (line.size() + extra <= width) return 1;
  return rows(util::utf8::count(line) + extra, width);
}

// Calls f(line) for each line of the text as text_to_lines splits it,
// without building the list.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
}

size_t line_count(std::string_view text) {
  size_t n = 0;
  for_each_line(text, [&](std::string_view) { ++n; });
  return n;
}

// Diff content in the sense of the collapse rule: a hunk header, or an
// added or removed line that is not a file header.
bool diff_content(std::string_view line) {
  if (line.substr(0, 2) == "@@") return true;
  if (line.empty() || (line[0] != '+' && line[0] != '-')) return false;
  if (line.size() <= 2) return true;
  return line.substr(0, 3) != "+++" && line.substr(0, 3) != "---";
}

}  // namespace

std::vector<std::string> text_to_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

std::span<const std::string> trimmed(std::span<const std::string> lines) {
  size_t first = 0, last = lines.size();
  while (last > 0 && blank(lines[last - 1])) --last;
  while (first < last && blank(lines[first])) ++first;
  return lines.subspan(first, last - first);
}

void HistoryState::add_prompt(std::string text) { cells.emplace_back(PromptCell{std::move(text)}); }

void HistoryState::add_error(std::string text) { cells.emplace_back(ErrorCell{std::move(text)}); }

void HistoryState::add_system_info(std::string text) { cells.emplace_back(SystemInfoCell{std::move(text)}); }

void HistoryState::add_command_run(std::string command, std::string output) {
  cells.emplace_back(CommandRunCell{std::move(command), std::move(output)});
}

void HistoryState::add_tool_result(std::string name, std::string summary, std::string output, bool is_error) {
  ToolResultCell cell;
  std::vector<std::string_view> lines = split_output_lines(output);
  size_t after_first = lines.empty() ? 0 : lines.size() - 1;
  bool has_diff = false;
  for (size_t i = 1; i < lines.size() && !has_diff; ++i) has_diff = diff_content(lines[i]);
  cell.collapsed = has_diff ? after_first > 20 : true;
  DiffZone zone = parse_diff_zone(lines);
  if (!zone.hunks.empty()) cell.diff = std::move(zone);
  cell.name = std::move(name);
  cell.summary = std::move(summary);
  cell.output = std::move(output);
  cell.is_error = is_error;
  cells.emplace_back(std::move(cell));
}

void HistoryState::add_model_delta(std::string_view delta) {
  auto* open = cells.empty() ? nullptr : std::get_if<ModelResponseCell>(&cells.back());
  if (!open || open->finished) {
    ModelResponseCell cell;
    cell.text = std::string(delta);
    cell.lines = text_to_lines(cell.text);
    cells.emplace_back(std::move(cell));
    return;
  }
  // A delta that only continues the open last line is appended to it (a
  // long line streaming in costs its deltas, not its length).
  if (delta.find('\n') == std::string_view::npos && !open->lines.empty() && !open->text.empty() &&
      open->text.back() != '\n') {
    open->text.append(delta);
    open->lines.back().append(delta);
    return;
  }
  // Only the last line can change (or be followed by new ones): re-split the
  // text from where that line begins, so streaming stays linear.
  size_t nl = open->text.rfind('\n');
  size_t tail = nl == std::string::npos ? 0 : nl + 1;
  // Unless the text ends in a line break, its last stored line is still open.
  if (tail < open->text.size() && !open->lines.empty()) open->lines.pop_back();
  open->text.append(delta);
  for (auto& line : text_to_lines(std::string_view(open->text).substr(tail))) open->lines.push_back(std::move(line));
}

void HistoryState::replace_last_model_response(std::string text) {
  if (cells.empty()) return;
  auto* last = std::get_if<ModelResponseCell>(&cells.back());
  if (!last) return;
  last->lines = text_to_lines(text);
  last->text = std::move(text);
  last->finished = true;
}

std::optional<std::string> HistoryState::last_model_response_plain() const {
  if (cells.empty()) return std::nullopt;
  const auto* last = std::get_if<ModelResponseCell>(&cells.back());
  if (!last) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < last->lines.size(); ++i) {
    if (i) out += '\n';
    out += last->lines[i];
  }
  return out;
}

ToolResultCell* HistoryState::last_tool_result() {
  for (auto it = cells.rbegin(); it != cells.rend(); ++it)
    if (auto* t = std::get_if<ToolResultCell>(&*it)) return t;
  return nullptr;
}

ToolResultCell* HistoryState::last_tool_result_with_zone() {
  for (auto it = cells.rbegin(); it != cells.rend(); ++it)
    if (auto* t = std::get_if<ToolResultCell>(&*it); t && t->diff) return t;
  return nullptr;
}

size_t total_lines(std::span<const HistoryCell> cells) {
  size_t total = 0;
  for (const HistoryCell& cell : cells) {
    total += std::visit(
        [](const auto& c) -> size_t {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, PromptCell> || std::is_same_v<T, ErrorCell>) {
            return line_count(c.text) + 1;
          } else if constexpr (std::is_same_v<T, ModelResponseCell>) {
            size_t n = trimmed(c.lines).size();
            return n == 0 ? 0 : n + 1;
          } else if constexpr (std::is_same_v<T, SystemInfoCell>) {
            return 2;
          } else if constexpr (std::is_same_v<T, CommandRunCell>) {
            return line_count(c.output) + 2;
          } else {
            return c.collapsed ? 2 : line_count(c.output) + 2;
          }
        },
        cell);
  }
  return total;
}

size_t visual_line_count(std::span<const HistoryCell> cells, size_t width) {
  if (width == 0) return total_lines(cells);
  size_t total = 0;
  for (const HistoryCell& cell : cells) {
    total += std::visit(
        [width](const auto& c) -> size_t {
          using T = std::decay_t<decltype(c)>;
          size_t n = 0;
          if constexpr (std::is_same_v<T, PromptCell> || std::is_same_v<T, ErrorCell>) {
            for_each_line(c.text, [&](std::string_view l) { n += line_rows(l, 0, width); });
          } else if constexpr (std::is_same_v<T, ModelResponseCell>) {
            auto kept = trimmed(c.lines);
            if (kept.empty()) return 0;
            for (const std::string& l : kept) n += line_rows(l, 0, width);
          } else if constexpr (std::is_same_v<T, SystemInfoCell>) {
            n = line_rows(c.text, 0, width);
          } else if constexpr (std::is_same_v<T, CommandRunCell>) {
            n = line_rows(c.command, 2, width);
            for_each_line(c.output, [&](std::string_view l) { n += line_rows(l, 0, width); });
          } else {
            n = rows(util::utf8::count(c.name) + util::utf8::count(c.summary) + 4, width);
            if (!c.collapsed) for_each_line(c.output, [&](std::string_view l) { n += line_rows(l, 2, width); });
          }
          return n + 1;
        },
        cell);
  }
  return total;
}

}  // namespace vek::render
