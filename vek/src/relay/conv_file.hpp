#pragma once

// The conversation file shared with the relay script: one YAML document
// `entries: [...]` under ~/.cache/remote-vek. The script appends the phone's
// prompts as pending entries; the REPL marks them delivered and mirrors its
// own side while the relay is active. Every change takes the lock file
// beside it (`<file>.lock`, flock) and replaces the file atomically (0600);
// a file that exists but does not read is never replaced.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "util/channel.hpp"

namespace vek::relay {

namespace conv_file {

struct Entry {
  uint64_t id = 0;
  std::string role;     // "user", "assistant" or "system"
  std::string content;
  std::string source;   // "phone" or "repl"
  std::string status;   // "pending", "delivered", "streaming" or "done"
  uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Conversation {
  std::vector<Entry> entries;
};

// Files larger than this are not read (and so never rewritten).
inline constexpr uint64_t kMaxFileBytes = uint64_t{32} << 20;

// The session name as it may name a file: '/', '\', control characters and
// ".." become '_'.
std::string file_name_part(std::string_view session_name);
// ~/.cache/remote-vek/conversation.yaml, or conversation_<name>.yaml for the
// relay session name; none without a home folder.
std::optional<std::filesystem::path> conv_path();

// The file's entries; empty when it is missing, unreadable or malformed.
Conversation load();
// Like load, but says whether the file may be replaced: false when it
// exists and does not read as a conversation.
std::pair<Conversation, bool> load_checked();
// Writes the whole file (creating its folders 0700), atomically.
Result<void> save(const Conversation& conversation);
// YAML text of a conversation, and a conversation from text.
std::string to_yaml(const Conversation& conversation);
std::optional<Conversation> from_yaml(std::string_view text);

// The modifying operations: each locks, reads, changes and writes the file;
// failures are dropped. `append` gives the new entry's id (0 when the file
// could not be changed).
uint64_t append(std::string_view role, std::string_view content, std::string_view source, std::string_view status);
void append_assistant_delta(std::string_view text);
void finalize_assistant();
void update_status(uint64_t id, std::string_view status);

}  // namespace conv_file

namespace poller {

struct PhoneMessage {
  std::string text;
  uint64_t entry_id = 0;
};

struct Stamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
std::optional<Stamp> conversation_stamp();

// One pass over the file: every pending phone entry with an id above
// `highest` is sent and marked delivered; `highest` moves past every entry
// seen. False when the receiver is gone.
bool deliver_pending(util::Channel<PhoneMessage>::Sender& tx, uint64_t& highest);

// The receiving end of the phone-message channel together with the poller
// thread that feeds it. Destroying it stops the thread and waits for the
// pass it is in, so the thread never reads the file, the session or the
// codecs after its reader is gone (at the process's exit those are
// destroyed).
class PollerReceiver : public util::Channel<PhoneMessage>::Receiver {
 public:
  PollerReceiver(util::Channel<PhoneMessage>::Receiver rx, std::jthread thread)
      : util::Channel<PhoneMessage>::Receiver(std::move(rx)), thread_(std::move(thread)) {}
  PollerReceiver(PollerReceiver&&) noexcept = default;
  PollerReceiver& operator=(PollerReceiver&&) = delete;
  ~PollerReceiver() = default;  // thread_ is stopped and joined before the receiver goes

 private:
  std::jthread thread_;
};

// Starts the poller thread: while state::ACTIVE it checks the file's stamp
// every 5 ms and delivers new pending phone entries; otherwise it sleeps
// 250 ms and touches nothing. It ends when the receiver is dropped.
PollerReceiver spawn_poller();

}  // namespace poller
}  // namespace vek::relay
