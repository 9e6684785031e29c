/*
 * Builds and edits the in-memory message list of one conversation. The push methods append
 * messages, and those that take a prompt first offer its text as the title. Truncation, undo and
 * the last-text lookup then work on that same list. Turn boundaries come from is_user_prompt,
 * which looks for text blocks, because tool results carry the "user" role too. Text is handled as
 * UTF-8 bytes, decoded one character at a time so that trimming and cutting stay on character
 * boundaries.
 */
#include "session/session.hpp"

#include <chrono>

namespace vek::session {

namespace {

using provider::ApiMessage;
using provider::ContentBlock;

// Decodes the code point at `i` (advancing `i`); a malformed byte counts as
// one character of its own.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: E2 80 A6 has 0xE2 >> 4 == 14, so three bytes, decoded to
  // 0x2026. A length running past the end falls back to 1, which keeps the reads below in bounds.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!is_white_space(next_char(s, i))) break;
    start = i;
  }
  // UTF-8 is decoded forwards only, so `end` is moved past each non-space character and trailing
  // white space is left behind it.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (!is_white_space(next_char(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

bool is_user_prompt(const ApiMessage& message) {
  if (message.role != "user") return false;
  for (const auto& b : message.content)
    if (b.as<ContentBlock::Text>()) return true;
  return false;
}

Session Session::create(std::filesystem::path workdir) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  Session s;
  s.id = "s-" + std::to_string(ms < 0 ? 0 : ms);
  s.workdir = std::move(workdir);
  return s;
}

void Session::push_user(std::string text) {
  // Must come before the move below, which gives the text away.
  metadata::maybe_set_title_from_prompt(*this, text);
  messages.push_back(ApiMessage::user_text(std::move(text)));
}

void Session::push_user_image(std::string text, provider::ImageSource image) {
  metadata::maybe_set_title_from_prompt(*this, text);
  messages.push_back(
      ApiMessage{"user", {ContentBlock::text(std::move(text)), ContentBlock::image(std::move(image))}});
}

void Session::push_assistant(std::string_view text, const std::vector<ToolCall>& tool_calls) {
  ApiMessage m{"assistant", {}};
  if (!text.empty()) m.content.push_back(ContentBlock::text(std::string(text)));
  for (const auto& c : tool_calls) m.content.push_back(ContentBlock::tool_use(c.id, c.name, c.input));
  if (m.content.empty()) return;
  messages.push_back(std::move(m));
}

void Session::push_tool_results(std::vector<ToolResult> results) {
  if (results.empty()) return;
  ApiMessage m{"user", {}};
  for (auto& r : results)
    m.content.push_back(ContentBlock::tool_result(std::move(r.tool_use_id), std::move(r.content),
                                                  r.is_error ? std::optional<bool>(true) : std::nullopt));
  messages.push_back(std::move(m));
}

void Session::take_snapshot() { snapshot = messages; }

bool Session::restore_snapshot() {
  if (!snapshot) return false;
  messages = std::move(*snapshot);
  // A moved-from optional still holds a value; without the reset a second restore would succeed
  // with a gutted list.
  snapshot.reset();
  return true;
}

void Session::truncate_to_prompt_turns(size_t n) {
  size_t prompts = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!is_user_prompt(messages[i])) continue;
    // The cut falls at prompt n + 1, so replies and tool results of the kept turns stay. With n =
    // 1, prompt, reply, prompt becomes prompt, reply. With n or fewer prompts nothing changes.
    if (prompts == n) {
      messages.resize(i);
      return;
    }
    ++prompts;
  }
}

void Session::truncate_oldest_distilled(size_t n, std::string marker) {
  size_t p = 0;
  for (const auto& m : messages)
    if (is_user_prompt(m)) ++p;
  // With 3 prompts and n = 5, k is 2 and the third prompt survives. With one prompt or none, k is
  // 0 and no marker is added.
  size_t k = p == 0 ? 0 : std::min(n, p - 1);
  if (k == 0) return;
  size_t prompts = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!is_user_prompt(messages[i])) continue;
    if (prompts == k) {
      messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
      // Since k < p, the prompt at `i` exists and is now the front message.
      auto& content = messages.front().content;
      content.insert(content.begin(), ContentBlock::text(std::move(marker)));
      return;
    }
    ++prompts;
  }
}

std::string Session::last_user_text() const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!is_user_prompt(*it)) continue;
    std::string out;
    // A flag, not out.empty(), so an empty first text still gets its separating space.
    bool first = true;
    for (const auto& b : it->content) {
      if (auto* t = b.as<ContentBlock::Text>()) {
        if (!first) out += ' ';
        out += t->text;
        first = false;
      }
    }
    return out;
  }
  return {};
}

size_t Session::turns() const {
  size_t n = 0;
  for (const auto& m : messages)
    if (m.role == "user") ++n;
  return n;
}

namespace metadata {

void stamp_provider_model(Session& session, std::string provider, std::string model) {
  session.provider = std::move(provider);
  session.model = std::move(model);
}

void maybe_set_title_from_prompt(Session& session, std::string_view prompt) {
  if (session.title) return;
  std::string flat(prompt);
  for (auto& c : flat)
    if (c == '\n') c = ' ';
  std::string_view t = trim(flat);
  if (t.empty()) return;
  size_t chars = 0, i = 0, cut = t.size();
  while (i < t.size()) {
    // `cut` is the byte offset of character 201; a text of exactly 200 leaves the loop with `cut`
    // at the end and gets no ellipsis.
    if (chars == 200) {
      cut = i;
      break;
    }
    next_char(t, i);
    ++chars;
  }
  if (cut == t.size()) {
    session.title = std::string(t);
    return;
  }
  session.title = std::string(trim(t.substr(0, cut))) + "\u2026";
}

}  // namespace metadata

}  // namespace vek::session
