/*
 * Builds two training files out of the saved sessions. run_export walks the session listing once,
 * and each conversation passes through smoke_turn and then to_jsonl_line, which calls flatten on
 * every message. Lines collect in memory, so neither file is touched until the whole listing has
 * been read. A session that fails to load is skipped, while a failure to make the folder, find the
 * home directory or write a file ends the export with an error.
 */
#include "crucible/export.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crucible/smoke.hpp"
#include "session/library.hpp"
#include "session/session_file.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::exporter {

std::optional<std::pair<std::string, std::string>> flatten(const provider::ApiMessage& message) {
  std::string text;
  for (const auto& block : message.content) {
    if (auto t = block.as<provider::ContentBlock::Text>()) text += t->text;
    else if (auto u = block.as<provider::ContentBlock::ToolUse>()) text += fmt::format("[tool_call {}]", u->name);
    else if (auto r = block.as<provider::ContentBlock::ToolResult>()) text += r->content;
    else if (block.as<provider::ContentBlock::Image>()) text += "[image]";
  }
  // space_at gives the byte length of the whitespace at i, or 0 when there is none, so i stops at
  // the first visible character. Reaching the end means the text is blank or empty: "  \n" moves i
  // from 0 to 3, its size. The returned text keeps its outer whitespace.
  size_t i = 0;
  while (i < text.size()) {
    size_t n = util::utf8::space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  return std::make_pair(message.role, std::move(text));
}

std::optional<std::string> to_jsonl_line(const std::vector<provider::ApiMessage>& messages) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) {
    if (auto pair = flatten(m)) list.push_back({{"content", pair->second}, {"role", pair->first}});
  }
  if (list.empty()) return std::nullopt;
  nlohmann::json line = {{"messages", std::move(list)}};
  // With the default handler, dump throws on invalid UTF-8; replace substitutes U+FFFD, so one bad
  // byte in a session cannot abort the export. Newlines inside a text are escaped, which keeps a
  // conversation on one line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool smoke_turn(const std::vector<provider::ApiMessage>& messages) {
  const provider::ApiMessage* user = nullptr;
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    // A second user message settles it whatever it holds, even a blank one or a tool result.
    if (user) return false;
    user = &m;
  }
  if (!user) return false;
  auto flat = flatten(*user);
  if (!flat) return false;
  std::string_view text = flat->second;
  // Only these four ASCII characters are trimmed, at both ends; what remains must equal the prompt
  // exactly.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text == smoke::kPrompt;
}

Result<void> write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // Conversations are the user's private data: never readable by others.
  if (auto ok = util::atomic::atomic_write(path, text); !ok) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", util::utf8::lossy(path.string()), ok.error().display())));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", util::utf8::lossy(path.string()), os_error_text(errno))));
  }
  return {};
}

Result<std::pair<size_t, size_t>> run_export(const CrucibleConfig& config) {
  const fs::path data = config.lanes.test / "_data-oldchats";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", util::utf8::lossy(data.string()), ec.message())));
  auto home = util::home_dir();
  if (!home) return Unexpected(Error::cli("export: no home dir, can't find ~/.vek/sessions"));
  std::vector<std::string> train, valid;
  size_t position = 0;
  for (const auto& [stem, path] : session::storage::list_sessions(*home / ".vek" / "sessions")) {
    // The position is taken before any skip, so a dropped session still uses up its place and does
    // not shift the others between the files. With 11 sessions listed, positions 0 and 10 go to
    // validation.
    const size_t at = position++;
    auto loaded = session::storage::load_from_file(path);
    if (!loaded || smoke_turn(loaded->messages)) continue;
    auto line = to_jsonl_line(loaded->messages);
    if (!line) continue;
    (at % 10 == 0 ? valid : train).push_back(std::move(*line));
  }
  // Both files are written even when a list is empty, so lines of an earlier export do not linger.
  if (auto ok = write_lines(data / "train.jsonl", train); !ok) return Unexpected(ok.error());
  if (auto ok = write_lines(data / "valid.jsonl", valid); !ok) return Unexpected(ok.error());
  return std::make_pair(train.size(), valid.size());
}

}  // namespace vek::crucible::exporter
