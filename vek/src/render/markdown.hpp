#pragma once

#include <string_view>
#include <vector>

#include "tui/text.hpp"

// Model answers shown with a small, line-oriented subset of Markdown: code
// fences, three heading levels, bullet items, inline code and bold. Every
// source line gives exactly one output line, so a streamed answer renders
// the same way as a complete one. Control characters and escape sequences
// in the text are made visible (tabs become four blanks); wrapping is left
// to the transcript area.
namespace vek::render::markdown {

// Renders source lines one at a time; the only state between lines is
// whether a code fence is open.
class Renderer {
 public:
  void add(std::string_view line, std::vector<tui::Line>& out);

 private:
  bool in_fence_ = false;
};

// The styled lines of a whole answer (split at "\n", a "\r" before it
// removed, no extra line after a final line feed).
std::vector<tui::Line> render(std::string_view text);

// One line outside a code fence: heading, bullet item or inline spans.
tui::Line block_line(std::string_view line);

// A line split into spans by inline code (backticks) and bold ("**").
std::vector<tui::Span> inline_spans(std::string_view line);

}  // namespace vek::render::markdown
