/*
 * Keeps recaps as numbered Markdown files and puts the newest one back into a resumed
 * conversation. save() takes the number after latest_index(), wraps the recap with file_text() and
 * writes it; inject_on_resume() finds the newest file through latest_path() and hands it to
 * inject(), which unwraps it with parse_body(). Sessions share one folder, so the id at the front
 * of a file name tells them apart. window() works on messages alone and picks the recent part of a
 * conversation.
 */
#include "commands/recap.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "log/private_dir.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::commands::recap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWs = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// A decimal number with an optional leading "+"; nothing on anything else or overflow.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the limit before computing it, since unsigned overflow would wrap
    // silently. With v = 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes, while
    // a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string first_text(const provider::ApiMessage& m) {
  for (const auto& b : m.content)
    if (const auto* t = b.as<provider::ContentBlock::Text>()) return t->text;
  return {};
}

bool has_text(const provider::ApiMessage& m) {
  for (const auto& b : m.content)
    if (b.as<provider::ContentBlock::Text>()) return true;
  return false;
}

bool holds_tool_result(const provider::ApiMessage& m) {
  for (const auto& b : m.content)
    if (b.as<provider::ContentBlock::ToolResult>()) return true;
  return false;
}

}  // namespace

fs::path recap_dir(const config::MemoryConfig& memory) {
  fs::path root = memory.paths.root;
  if (root.empty()) {
    auto home = util::home_dir();
    // Without a home folder the path is relative and so depends on the process's working
    // directory.
    root = home ? *home / ".vek" / "memory" : fs::path(".vek/memory");
  }
  return root / "recaps";
}

std::optional<std::uint64_t> latest_index(std::string_view session_id, const fs::path& dir) {
  // The id becomes part of a file name, so it is checked before any path or prefix is made from
  // it.
  if (!session::storage::is_valid_session_id(session_id)) return std::nullopt;
  const std::string prefix = fmt::format("{}-", session_id);
  std::optional<std::uint64_t> best;
  std::error_code ec;
  size_t seen = 0;
  // A folder that cannot be opened sets `ec` and skips the loop; an error on the way ends it with
  // the best number so far. The count bounds the work in a huge folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && seen < 100000; it.increment(ec), ++seen) {
    const std::string name = util::utf8::lossy(it->path().filename().native());
    // The length test keeps prefix and ".md" from overlapping, which would make the substr length
    // below wrap around. For the id "a", a file "a-b-2.md" of session "a-b" passes this line, but
    // "b-2" is no number and is dropped next.
    if (!name.starts_with(prefix) || !name.ends_with(".md") || name.size() < prefix.size() + 3) continue;
    auto n = parse_number(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 3));
    if (n && (!best || *n > *best)) best = n;
  }
  return best;
}

std::optional<fs::path> latest_path(std::string_view session_id, const config::MemoryConfig& memory) {
  const fs::path dir = recap_dir(memory);
  auto n = latest_index(session_id, dir);
  if (!n) return std::nullopt;
  return dir / fmt::format("{}-{}.md", session_id, *n);
}

std::string file_text(std::string_view session_id, std::uint64_t created_at, size_t turns, std::string_view recap) {
  return fmt::format(
      "---\nkind = \"recap\"\nsession = \"{}\"\ncreated_at = {}\ntrigger = \"manual\"\nturns_summarized = {}\n"
      "---\n\n# Recap\n\n{}\n",
      session_id, created_at, turns, recap);
}

std::optional<std::string> parse_body(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close >= lines.size()) return std::nullopt;
  std::string body;
  // Joining the lines again with "\n" also turns CRLF endings into plain ones, which the heading
  // test below relies on.
  for (size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body += '\n';
    body += lines[i];
  }
  std::string_view b = body;
  // A body of nothing but white space is removed whole; find_first_not_of gives npos there, and
  // remove_prefix must not go past the end.
  b.remove_prefix(std::min(b.size(), b.find_first_not_of(kWs) == std::string_view::npos ? b.size()
                                                                                          : b.find_first_not_of(kWs)));
  if (b.starts_with("# Recap\n")) b.remove_prefix(8);
  return std::string(trim(b));
}

std::vector<provider::ApiMessage> window(const std::vector<provider::ApiMessage>& messages) {
  // With 45 messages the window starts at index 15. The loop below moves it back past tool
  // results, so more than kWindow messages can be returned.
  size_t start = messages.size() > kWindow ? messages.size() - kWindow : 0;
  while (start > 0 && holds_tool_result(messages[start])) --start;
  return {messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end()};
}

Result<fs::path> save(const session::Session& session, const config::MemoryConfig& memory, std::string_view recap) {
  if (!session::storage::is_valid_session_id(session.id)) return Unexpected(Error::cli("invalid session id"));
  const fs::path dir = recap_dir(memory);
  if (auto made = log::make_private_dir(dir); !made) return Unexpected(made.error());
  // Numbers start at 1 and go on from the largest: with files 1 and 3 present the next is 4, so a
  // gap is not refilled.
  const std::uint64_t n = latest_index(session.id, dir).value_or(0) + 1;
  const fs::path path = dir / fmt::format("{}-{}.md", session.id, n);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  if (auto written = util::atomic::atomic_write(path, file_text(session.id, now, session.turns(), recap)); !written)
    return Unexpected(written.error());
  return path;
}

Result<void> inject(session::Session& session, const fs::path& path) {
  auto text = util::read_file_bounded(path, kMaxRecapBytes);
  if (!text) return Unexpected(Error::io_text(text.error()));
  // A file without closed front matter goes in whole, passed through the lossy UTF-8 conversion.
  std::string body = parse_body(*text).value_or(util::utf8::lossy(*text));
  // The marker has to come first, because inject_on_resume() recognises a recap by how its text
  // starts.
  session.push_user(fmt::format("{}\n{}", kMarker, body));
  return {};
}

void inject_on_resume(session::Session& session, const config::MemoryConfig& memory) {
  // Goes from the newest message back. The marker is tested before the role because a recap is
  // itself a user message with text and would otherwise count as a prompt. User messages that
  // carry only tool results have no text and are passed over.
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (first_text(*it).starts_with(kMarker)) return;
    if (it->role == "user" && has_text(*it)) break;
  }
  if (auto path = latest_path(session.id, memory)) (void)inject(session, *path);
}

}  // namespace vek::commands::recap
