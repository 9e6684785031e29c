#pragma once

// A saved conversation as a PDF document: a title block, then every message
// under a coloured role header, its text rendered from Markdown, reasoning
// sections, tool calls and results in monospace (capped in length) and the
// embedded images.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pdf/images.hpp"
#include "pdf/layout.hpp"
#include "provider/json_value.hpp"
#include "session/session.hpp"

namespace vek::present::export_pdf {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

// The session's PDF file, in memory.
std::string render_session_pdf(const session::Session& session, std::string_view reasoning_mode);
// Renders the session and writes it to `path` through a temporary file
// renamed into place; the number of bytes written.
Result<uint64_t> export_session_pdf(const session::Session& session, std::string_view reasoning_mode,
                                    const std::filesystem::path& path);

// Standard base64 (padding optional, no other characters); nothing when the
// text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

namespace render {

void render(const session::Session& session, std::string_view reasoning_mode, layout::Layout& layout,
            std::vector<images::PdfImage>& images);

namespace think {
void text_block(layout::Layout& layout, std::string_view text, std::string_view reasoning_mode,
                std::string_view role);
}  // namespace think

namespace blocks {
void tool_use(layout::Layout& layout, std::string_view name, const provider::JsonValue& input);
void tool_result(layout::Layout& layout, std::string_view content, bool is_error);
// At most about 4000 bytes, with a note of what was cut.
std::string capped(std::string_view text);
}  // namespace blocks

// One image block: embedded, or a placeholder line.
void image(layout::Layout& layout, std::vector<images::PdfImage>& images, std::string_view media_type,
           std::string_view data);

}  // namespace render

namespace markdown {
void emit(layout::Layout& layout, std::string_view text, Rgb colour);
void heading(layout::Layout& layout, std::string_view text, Rgb colour, float size);
namespace inline_ {
std::vector<layout::Span> spans(std::string_view text, Rgb colour, float size);
}  // namespace inline_
}  // namespace markdown

}  // namespace vek::present::export_pdf
