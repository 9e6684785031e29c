/*
 * Finds a session's log file and turns its lines back into JSON values, one line at a time,
 * dropping what can't be parsed and optionally filtering by kind; a separate helper trims the
 * result to its tail.
 */
#include "log/read.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/sink.hpp"
#include "provider/text_util.hpp"

namespace vek::log::read {

std::optional<std::filesystem::path> session_log_path(std::string_view id) {
  auto dir = logs_dir();
  if (!dir || !is_valid_log_id(id)) return std::nullopt;
  return *dir / fmt::format("{}.jsonl", id);
}

Result<std::vector<provider::JsonValue>> read_events(const std::filesystem::path& path,
                                                     std::optional<std::string_view> kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error::io_errno(errno ? errno : ENOENT));
  std::vector<provider::JsonValue> out;
  std::string line;
  while (std::getline(in, line)) {
    // Checked before the JSON parse, so a last line cut inside a character fails the read, while
    // one cut between characters is just skipped.
    if (!provider::text::is_utf8(line)) {
      return Unexpected(Error::io_text("stream did not contain valid UTF-8", EILSEQ));
    }
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (kind) {
      if (!j.is_object()) continue;
      auto k = j.find("kind");
      if (k == j.end() || !k->is_string() || k->get_ref<const std::string&>() != *kind) continue;
    }
    out.emplace_back(std::move(j));
  }
  if (in.bad()) return Unexpected(Error::io_errno(errno ? errno : EIO));
  return out;
}

std::vector<provider::JsonValue> last_n(std::vector<provider::JsonValue> events, size_t n) {
  // Also keeps end() - n below from reaching before begin(). With four events and n = 3, the first
  // is erased.
  if (n >= events.size()) return events;
  events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(n));
  return events;
}

}  // namespace vek::log::read
