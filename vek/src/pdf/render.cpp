/*
 * Turns a saved session into PDF page content and, through doc::build, into the bytes of a file.
 * render::render walks the messages and passes their blocks to renderers that append to one shared
 * Layout; text goes through the splitter for think sections and then the Markdown emitter. The
 * Layout holds the vertical position, so the order of calls is the order on paper. Decoded images
 * collect in a vector beside it, and pages refer to them by index, so the vector must reach
 * doc::build in unchanged order.
 */
#include "pdf/render.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pdf/writer.hpp"
#include "render/transcript.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace vek::present::export_pdf {
namespace {

constexpr Rgb kText{0.1f, 0.1f, 0.1f};

// The font is a zero-based index into the names doc::build registers: 0 Helvetica, 1 bold, 2
// Courier, 3 oblique. Index 1 appears in page content as /F2.
layout::Span span(std::string text, float size, Rgb c, uint8_t font) {
  return layout::Span{std::move(text), size, c.r, c.g, c.b, font};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string_view trim_end(std::string_view s) {
  const size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trim_start(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n\f\v");
  return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text, which has to outlive them. Empty text gives one empty line, and
  // "a\n" gives "a" and an empty line.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

void mono_lines(layout::Layout& layout, std::string_view text) {
  for (auto line : lines_of(text)) layout.para({span(std::string(line), 8, {0.3f, 0.3f, 0.3f}, 2)});
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte, so no valid text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // "aGk" gives 26, 6 and 36: after two digits 1670 >> 4 is 104, 'h'; after the third 106916
      // >> 2 leaves 105 in its low byte, 'i'. The last 2 bits are dropped.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

namespace markdown {
namespace inline_ {

// Backticks and double asterisks act as switches and are not printed themselves; one without a
// partner styles the rest of the text. Code wins over bold in choosing the font, but the bold
// state survives a code run.
std::vector<layout::Span> spans(std::string_view text, Rgb colour, float size) {
  std::vector<layout::Span> out;
  bool code = false, bold = false;
  std::string buffer;
  // Has to run before a switch is flipped, because it styles the gathered text with the current
  // state.
  auto end_buffer = [&] {
    if (buffer.empty()) return;
    out.push_back(span(std::move(buffer), code ? size - 0.5f : size, colour, code ? 2 : bold ? 1 : 0));
    buffer.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      end_buffer();
      code = !code;
    } else if (!code && text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      end_buffer();
      bold = !bold;
      ++i;
    } else {
      buffer += text[i];
    }
  }
  end_buffer();
  return out;
}

}  // namespace inline_

void heading(layout::Layout& layout, std::string_view text, Rgb colour, float size) {
  layout.gap(4);
  layout.para({span(std::string(text), size, colour, 1)});
  layout.gap(1.5f);
}

void emit(layout::Layout& layout, std::string_view text, Rgb colour) {
  bool in_code = false;
  for (auto raw : lines_of(text)) {
    const std::string_view line = trim_end(raw);
    // A fence may be indented, and whatever follows the backticks, such as a language name, is
    // dropped.
    if (trim_start(line).starts_with("```")) {
      in_code = !in_code;
      layout.gap(2);
      continue;
    }
    if (in_code) {
      if (!line.empty()) layout.para({span(std::string(line), 8.5f, {0.15f, 0.15f, 0.35f}, 2)});
      continue;
    }
    if (line.empty()) {
      layout.gap(4);
    } else if (line.starts_with("### ")) {
      // The space is part of the prefix, so the three heading tests cannot match each other's
      // lines. A bare "# " has lost its space to trim_end and is set as ordinary text.
      heading(layout, line.substr(4), colour, 11);
    } else if (line.starts_with("## ")) {
      heading(layout, line.substr(3), colour, 12.5f);
    } else if (line.starts_with("# ")) {
      heading(layout, line.substr(2), colour, 15);
    } else if (const auto body = trim_start(line); body.starts_with("- ") || body.starts_with("* ")) {
      // Both markers and any indentation become this one prefix, so nested items line up with
      // outer ones.
      std::vector<layout::Span> spans{span("  - ", 9.5f, colour, 0)};
      for (auto& s : inline_::spans(body.substr(2), colour, 9.5f)) spans.push_back(std::move(s));
      layout.para(spans);
    } else {
      layout.para(inline_::spans(line, colour, 9.5f));
    }
  }
}

}  // namespace markdown

namespace render {
namespace think {

// Splits assistant text at think sections; other roles print the tags as they stand. The pieces
// between sections go to emit separately, so a code fence opened before a section does not
// continue after it.
void text_block(layout::Layout& layout, std::string_view text, std::string_view reasoning_mode,
                std::string_view role) {
  if (role != "assistant") {
    markdown::emit(layout, text, kText);
    return;
  }
  std::string_view rest = text;
  while (true) {
    const size_t open = rest.find("<think>");
    if (open == std::string_view::npos) break;
    if (!blank(rest.substr(0, open))) markdown::emit(layout, rest.substr(0, open), kText);
    std::string_view after = rest.substr(open + 7);
    const size_t close = after.find("</think>");
    // Without a closing tag, close is npos and the reasoning runs to the end of the text.
    const std::string_view reasoning = after.substr(0, close);
    rest = close == std::string_view::npos ? std::string_view{} : after.substr(close + 8);
    const auto shown = vek::render::render_reasoning(reasoning_mode, reasoning, std::nullopt);
    // rest has already moved past the section, so skipping a hidden one still advances the loop.
    if (!shown) continue;
    layout.gap(2);
    layout.para({span("Reasoning", 8, {0.5f, 0.45f, 0.6f}, 1)});
    for (auto line : lines_of(*shown)) layout.para({span(std::string(line), 8.5f, {0.42f, 0.40f, 0.50f}, 3)});
    layout.gap(2);
  }
  if (!blank(rest)) markdown::emit(layout, rest, kText);
}

}  // namespace think

namespace blocks {

std::string capped(std::string_view text) {
  constexpr size_t kCap = 4000;
  if (text.size() <= kCap) return std::string(text);
  // The cut falls on a character boundary at or after the cap, so the kept part can exceed it by a
  // few bytes.
  const size_t end = util::utf8::boundary_after(text, kCap);
  return fmt::format("{}\n\u2026 [truncated {} of {} bytes]", text.substr(0, end), text.size() - end, text.size());
}

void tool_use(layout::Layout& layout, std::string_view name, const provider::JsonValue& input) {
  layout.gap(2);
  layout.para({span(fmt::format("tool: {}", name), 8.5f, {0.55f, 0.35f, 0.1f}, 1)});
  std::string json;
  try {
    // Compact, on one line; the replace handler substitutes invalid UTF-8, which dump would
    // otherwise throw on.
    json = input.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    json.clear();
  }
  mono_lines(layout, capped(json));
}

void tool_result(layout::Layout& layout, std::string_view content, bool is_error) {
  if (is_error)
    layout.para({span("tool result (error)", 8.5f, {0.7f, 0.15f, 0.15f}, 1)});
  else
    layout.para({span("tool result", 8.5f, {0.2f, 0.45f, 0.2f}, 1)});
  mono_lines(layout, capped(content));
  layout.gap(2);
}

}  // namespace blocks

void image(layout::Layout& layout, std::vector<images::PdfImage>& images, std::string_view media_type,
           std::string_view data) {
  // What the images already embedded take of the document's budget; an
  // image that does not fit in the rest is not decoded at all.
  uint64_t used = 0;
  for (const auto& embedded : images) used += embedded.data.size();
  // Unsigned subtraction would wrap once the budget is overrun, so that case gives 0.
  const uint64_t room = used < images::kMaxDocumentImageBytes ? images::kMaxDocumentImageBytes - used : 0;
  std::optional<images::PdfImage> decoded;
  if (room > 0 && (media_type == "image/png" || media_type == "image/jpeg")) {
    if (auto bytes = base64_decode(data)) {
      decoded = media_type == "image/png" ? images::png::decode(*bytes, room)
                                          : images::jpeg::decode(std::move(*bytes), room);
    }
  }
  if (!decoded) {
    layout.para({span(fmt::format("[image: {} \u2014 not embeddable]", media_type), 8.5f, {0.5f, 0.5f, 0.5f}, 3)});
    return;
  }
  const size_t index = images.size();
  float w = static_cast<float>(decoded->width);
  float h = static_cast<float>(decoded->height);
  images.push_back(std::move(*decoded));
  // One point per pixel, scaled down to fit 499 × 746 with the aspect kept.
  if (w >= 500) {
    // Height first, since it needs the old width: 1000 × 500 becomes 499 × 249.5.
    h = h * 499 / w;
    w = 499;
    if (h > 746) {
      // h is already the scaled height here: 1000 × 3000 gives 499 × 1497, then about 248.7 × 746.
      w = 499 * 746 / h;
      h = 746;
    }
  } else if (h > 746) {
    w = w * 746 / h;
    h = 746;
  }
  if (layout.y() - (h + 6) < layout::kBottom) layout.new_page();
  // An image XObject fills a unit square; cm scales it to w × h with its lower left corner at y -
  // h, and q and Q keep that matrix from affecting later text.
  layout.last().content +=
      fmt::format("q {:.1f} 0 0 {:.1f} {:.1f} {:.1f} cm /Im{} Do Q\n", w, h, layout::kLeft, layout.y() - h, index);
  layout.last().images.push_back(index);
  layout.set_y(layout.y() - (h + 6));
}

void render(const session::Session& session, std::string_view reasoning_mode, layout::Layout& layout,
            std::vector<images::PdfImage>& images) {
  layout.para({span(session.title.value_or(session.id), 17, {0.05f, 0.05f, 0.05f}, 1)});
  layout.para({span(fmt::format("session {}   \u00b7   {} / {}   \u00b7   reasoning: {}", session.id,
                                session.provider.value_or("-"), session.model.value_or("-"), reasoning_mode),
                    8, {0.45f, 0.45f, 0.45f}, 0)});
  layout.gap(6);
  for (const auto& message : session.messages) {
    // The rule is written straight into the content stream, not through para, so the room for it
    // is checked here.
    if (layout.y() - 6 < layout::kBottom) layout.new_page();
    layout.last().content += fmt::format("0.75 0.75 0.75 rg {:.1f} {:.1f} {:.1f} 0.6 re f\n", layout::kLeft,
                                         layout.y() - 3, layout::kLineWidth);
    layout.set_y(layout.y() - 6);
    Rgb role_colour{0.45f, 0.45f, 0.45f};
    if (message.role == "user") role_colour = {0.1f, 0.3f, 0.65f};
    if (message.role == "assistant") role_colour = {0.1f, 0.1f, 0.1f};
    layout.para({span(upper(message.role), 9, role_colour, 1)});
    layout.gap(2);
    for (const auto& block : message.content) {
      if (const auto* text = block.as<provider::ContentBlock::Text>()) {
        think::text_block(layout, text->text, reasoning_mode, message.role);
      } else if (const auto* use = block.as<provider::ContentBlock::ToolUse>()) {
        blocks::tool_use(layout, use->name, use->input);
      } else if (const auto* result = block.as<provider::ContentBlock::ToolResult>()) {
        blocks::tool_result(layout, result->content, result->is_error.value_or(false));
      } else if (const auto* img = block.as<provider::ContentBlock::Image>()) {
        image(layout, images, img->source.media_type, img->source.data);
      }
    }
    layout.gap(4);
  }
}

}  // namespace render

std::string render_session_pdf(const session::Session& session, std::string_view reasoning_mode) {
  layout::Layout layout;
  std::vector<images::PdfImage> images;
  render::render(session, reasoning_mode, layout, images);
  return doc::build(layout.pages(), images);
}

Result<uint64_t> export_session_pdf(const session::Session& session, std::string_view reasoning_mode,
                                    const std::filesystem::path& path) {
  const std::string bytes = render_session_pdf(session, reasoning_mode);
  // Rendering is finished before the path is touched; a failed write returns its error in place of
  // the size.
  if (auto written = util::atomic::atomic_write(path, bytes); !written) return Unexpected(written.error());
  return bytes.size();
}

}  // namespace vek::present::export_pdf
