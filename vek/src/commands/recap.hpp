#pragma once

// Recaps: a short summary of where a conversation stands, kept as numbered
// Markdown files per session in <memory root>/recaps and put back into the
// conversation as a marked user message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/message.hpp"

namespace vek::config {
struct MemoryConfig;
}
namespace vek::session {
class Session;
}

namespace vek::commands::recap {

// The first line of every recap message.
inline constexpr std::string_view kMarker = "<vek-recap>";
// A recap file is read up to this size when it is put into a conversation.
inline constexpr std::uint64_t kMaxRecapBytes = 64 * 1024;
// How many of the newest messages the recap request carries.
inline constexpr size_t kWindow = 30;

// <memory root>/recaps; the root is ~/.vek/memory when the setting is empty.
std::filesystem::path recap_dir(const config::MemoryConfig& memory);

// The largest N of "<id>-<N>.md" in the folder; nothing when there is none,
// the folder cannot be read or the id is not a plain file name.
std::optional<std::uint64_t> latest_index(std::string_view session_id, const std::filesystem::path& dir);
std::optional<std::filesystem::path> latest_path(std::string_view session_id, const config::MemoryConfig& memory);

// The file's text: front matter, a "# Recap" heading, the recap.
std::string file_text(std::string_view session_id, std::uint64_t created_at, size_t turns, std::string_view recap);
// The recap of a file's text, without front matter and heading; nothing
// when the front matter is missing or not closed.
std::optional<std::string> parse_body(std::string_view text);

// The newest `kWindow` messages, reaching further back while the first one
// would be a tool result parted from its call.
std::vector<provider::ApiMessage> window(const std::vector<provider::ApiMessage>& messages);

// Writes the next recap file of the session (folder 0700, file 0600, written
// atomically) and returns its path. "invalid session id" when the id is no
// plain file name.
Result<std::filesystem::path> save(const session::Session& session, const config::MemoryConfig& memory,
                                   std::string_view recap);
// Appends the recap of the file (its body, or the whole text when it has no
// front matter) as a marked user message.
Result<void> inject(session::Session& session, const std::filesystem::path& path);
// After a resume: the newest recap of the session, unless a recap already
// follows the last real prompt. Silent on every failure.
void inject_on_resume(session::Session& session, const config::MemoryConfig& memory);

}  // namespace vek::commands::recap
