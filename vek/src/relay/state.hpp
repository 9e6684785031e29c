#pragma once

// State shared by the phone relay's control, the conversation-file bridge and
// the status bar: whether the relay is active for this REPL, the relay
// session name, and the relay's state files. The files live in a private
// folder of this user ($XDG_RUNTIME_DIR/vek, else vek-<uid> under the
// temporary folder), made 0700 and checked before every use (ours, 0700, not
// a link); each file is 0600 and opened without following a link.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vek::relay {

// A text without the white space (blanks, tabs, line ends, form feeds)
// around it.
std::string trim(std::string_view s);

namespace session {
// The relay session name (empty at start); set by every relay start from the
// REPL or the --remote flag.
std::string get_session();
void set_session(std::string name);
}  // namespace session

namespace state {

// Whether the relay reported itself at the last start from this process.
extern std::atomic<bool> ACTIVE;

namespace paths {
// TMPDIR when set and not empty, else /tmp; trailing '/' removed.
std::string temp_dir();
// The private folder's path (not created or checked).
std::filesystem::path state_dir();
// "" for the empty session or "default"; else "-" and the name with spaces,
// '/', '\', '.' runs of two or more and control characters made '_'.
std::string session_suffix();
std::string suffix_for(std::string_view name);
std::filesystem::path pid_file();
std::filesystem::path url_file();
std::filesystem::path lan_url_file();
std::filesystem::path log_file();
}  // namespace paths

// Opens the private folder (creating it 0700 when asked) and checks that it
// is a folder owned by this user with mode 0700, reached without a link at
// its name. The descriptor is the caller's to close.
Result<int> open_state_dir(bool create);

// Reads one state file of the folder whole (at most `max_bytes`); nothing
// when it cannot be read.
std::optional<std::string> read_file(const std::string& name, size_t max_bytes = 64 * 1024);
// Replaces one state file's content (0600, created when missing).
Result<void> write_file(const std::string& name, std::string_view text);
// Removes the pid, URL, LAN URL and log files; failures are ignored.
void remove_files();

namespace pid {
// The pid file's text, trimmed; nothing when it cannot be read.
std::optional<std::string> read();
Result<void> write(uint32_t pid);
// The text as a process id: a whole decimal number above 1 that fits pid_t.
std::optional<pid_t> parse(std::string_view text);
// Whether `pid` is a live process of this user whose command line runs one
// of the relay scripts (a zombie or any other process is not).
bool is_our_relay(pid_t pid);
}  // namespace pid

// The status bar's mark: only while ACTIVE, whether the pid file names our
// relay and it still runs (an unreadable pid file: not alive).
bool relay_alive();

namespace url {
// The URL file's trimmed text, or "(URL pending)".
std::string read();
}  // namespace url
namespace lan_url {
// The LAN URL file's trimmed text, or "".
std::string read();
}  // namespace lan_url

}  // namespace state

namespace discover {
// The relay scripts looked for, in order: ~/.vek/skills/remote-vek/relay.py
// and ~/.vek/vek-skills/remote-vek/relay.py.
std::vector<std::filesystem::path> candidates();
// The folder of the first candidate that is a regular file.
std::optional<std::filesystem::path> relay_dir();
}  // namespace discover

}  // namespace vek::relay
