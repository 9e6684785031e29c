/*
 * Turns answer text into styled terminal lines, one output line per source line. render cuts the
 * text at line feeds and passes each piece to Renderer::add, which makes control characters
 * visible and then picks fence, code or ordinary styling. Ordinary lines go through block for
 * headings and bullets and on to spans_of for inline code and bold. The internal functions expect
 * text that has already been through tui::visible, which the public entry points apply first.
 */
#include "render/markdown.hpp"

#include "render/theme.hpp"
#include "util/utf8.hpp"

namespace vek::render::markdown {

namespace {

// The line with its leading white space (Unicode) removed.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (size_t n = util::utf8::space_at(s, i)) i += n;
  return s.substr(i);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const tui::Style kFence = tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim);
const tui::Style kCode = tui::Style{}.with_fg(named::kGreen);
const tui::Style kHeading = tui::Style{}.with_fg(named::kCyan).with(tui::kBold);
const tui::Style kBullet = tui::Style{}.with_fg(named::kCyan);
const tui::Style kBold = tui::Style{}.with(tui::kBold);

std::vector<tui::Span> spans_of(std::string_view line);

tui::Line block(std::string_view line) {
  // The marker is looked for past the indentation, while a plain line is passed on whole and so
  // keeps it.
  std::string_view t = trim_start(line);
  // Fewer than two characters (a character takes at most four bytes, so a
  // longer text has two): no marker fits. Counting a long line would cost
  // its length.
  if (t.size() <= 4 && util::utf8::count(t) < 2) return tui::Line(spans_of(line));
  // Each marker ends in a space, so "#### Four" and "#Tight" match none. Heading text becomes one
  // span, with backticks and stars left as they are.
  for (std::string_view marker : {"### ", "## ", "# "}) {
    if (starts_with(t, marker))
      return tui::Line(std::string(t.substr(marker.size())), kHeading);
  }
  if (starts_with(t, "- ") || starts_with(t, "* ")) {
    std::vector<tui::Span> spans{{"• ", kBullet}};
    for (auto& s : spans_of(t.substr(2))) spans.push_back(std::move(s));
    return tui::Line(std::move(spans));
  }
  return tui::Line(spans_of(line));
}

// Cuts at backticks first: odd pieces are code, even ones are cut again at "**", where odd parts
// are bold. The bold count restarts in each piece, so bold does not carry across inline code. A
// marker left open styles the rest of its piece.
std::vector<tui::Span> spans_of(std::string_view line) {
  std::vector<tui::Span> spans;
  size_t index = 0, start = 0;
  while (start <= line.size()) {
    size_t tick = line.find('`', start);
    std::string_view piece = line.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    if (index % 2 == 1) {
      if (!piece.empty()) spans.push_back({std::string(piece), kCode});
    } else {
      size_t sub = 0, from = 0;
      while (from <= piece.size()) {
        size_t stars = piece.find("**", from);
        std::string_view part =
            piece.substr(from, stars == std::string_view::npos ? std::string_view::npos : stars - from);
        if (!part.empty()) spans.push_back({std::string(part), sub % 2 == 1 ? kBold : tui::Style{}});
        ++sub;
        if (stars == std::string_view::npos) break;
        from = stars + 2;
      }
    }
    ++index;
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  // Text such as "" or "****" yields no parts; one empty span keeps the line from having none.
  if (spans.empty()) spans.push_back({"", {}});
  return spans;
}

}  // namespace

std::vector<tui::Span> inline_spans(std::string_view line) { return spans_of(tui::visible(line)); }

tui::Line block_line(std::string_view line) { return block(tui::visible(line)); }

void Renderer::add(std::string_view raw, std::vector<tui::Line>& out) {
  std::string line = tui::visible(raw);
  // A fence line toggles the state whatever follows the backticks, and it gets the fence style
  // whether it opens or closes.
  if (starts_with(trim_start(line), "```")) {
    out.emplace_back(std::move(line), kFence);
    in_fence_ = !in_fence_;
  } else if (in_fence_) {
    out.emplace_back(std::move(line), kCode);
  } else {
    out.push_back(block(line));
  }
}

std::vector<tui::Line> render(std::string_view text) {
  std::vector<tui::Line> out;
  Renderer r;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(i, end - i);
    // A "\r" is dropped only when a line feed follows; at the very end of the text it stays in the
    // line.
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    r.add(raw, out);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

}  // namespace vek::render::markdown
