#pragma once

#include <string>

// The conversation as Markdown (/export, /copy) and the clipboard.
namespace vek::session {
class Session;
}

namespace vek::commands::export_md {

// "# Vek Chat Export", the session id and working folder, then one
// "## User" section per user text block and one "## Assistant" section per
// assistant message with text; tool calls, tool results and images are left
// out.
std::string build_chat_markdown(const session::Session& session);
// The first text block of the newest assistant message; empty when it has
// none or there is no assistant message.
std::string last_assistant_text(const session::Session& session);

struct ClipboardResult {
  bool copied = false;  // a clipboard program took the text and exited successfully
  std::string by;       // the program, or "osc52" when only the terminal sequence was sent
  std::string failure;  // why nothing was copied
};
// wl-copy, xclip and xsel in that order, the first that accepts the text;
// when none does and standard output is a terminal, the OSC 52 sequence.
ClipboardResult copy_to_clipboard(const std::string& text);

}  // namespace vek::commands::export_md
