/*
 * Keeps a conversation as a YAML file under the home folder and feeds the phone's prompts in it to
 * a channel. Changes go through modify, which holds a lock file while it loads, edits and saves,
 * so writers that take the same lock do not lose each other's entries. The poller thread reads
 * without the lock, compares file stamps to skip idle passes, sends new pending prompts and then
 * marks them delivered through the locked path. Both sides find the file from the current session
 * name, so a changed name switches files.
 */
#include "relay/conv_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "record/record.hpp"
#include "relay/state.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::relay {
namespace conv_file {
namespace {

const record::Codec<Entry>& entry_codec() {
  static const auto codec = record::Record<Entry>("Entry")
                                .field("id", &Entry::id, record::u64())
                                .field("role", &Entry::role, record::string())
                                .field("content", &Entry::content, record::string())
                                .field("source", &Entry::source, record::string())
                                .field("status", &Entry::status, record::string())
                                .field("timestamp", &Entry::timestamp, record::u64())
                                .codec();
  return codec;
}

const record::Codec<Conversation>& conversation_codec() {
  static const auto codec = record::Record<Conversation>("Conversation")
                                .field("entries", &Conversation::entries, record::list(entry_codec()),
                                       std::vector<Entry>{})
                                .codec();
  return codec;
}

// A system clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a
// huge unsigned value.
uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The lock beside the file, shared with the relay script; released when
// the object goes.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    const std::string lock = file.string() + ".lock";
    // The lock is on a separate file because saving replaces the conversation file, and a lock on
    // a replaced file would not stop whoever opens the new one. O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and with it the lock.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Locks, reads, lets `change` edit the entries and writes them back; the
// file stays as it is when it does not read or the lock is not had.
template <class F>
bool modify(F&& change) {
  const auto path = conv_path();
  if (!path) return false;
  FileLock lock(*path);
  if (!lock.held()) return false;
  auto [conversation, intact] = load_checked();
  if (!intact) return false;
  change(conversation);
  // The file is written even when `change` altered nothing.
  return save(conversation).has_value();
}

// Relies on the last entry having the highest id: after 7 comes 8. Starting at 1 leaves 0 free to
// mean failure in append and "nothing seen yet" in the poller.
uint64_t next_id(const Conversation& c) { return c.entries.empty() ? 1 : c.entries.back().id + 1; }

}  // namespace

// Scans left to right and takes ".." as one unit, so "a/../b" becomes "a___b" and "..." becomes
// "_.". A single dot and bytes from 0x80 up are kept, so UTF-8 names survive.
std::string file_name_part(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') {
      out += "_";
      ++i;
    } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::filesystem::path> conv_path() {
  const auto home = util::home_dir();
  if (!home) return std::nullopt;
  const std::string name = session::get_session();
  const auto dir = *home / ".cache" / "remote-vek";
  return name.empty() ? dir / "conversation.yaml" : dir / fmt::format("conversation_{}.yaml", file_name_part(name));
}

std::string to_yaml(const Conversation& conversation) {
  auto text = record::emit_yaml(conversation_codec().write(conversation));
  return text ? *text : std::string("entries: []\n");
}

std::optional<Conversation> from_yaml(std::string_view text) {
  auto tree = record::parse_yaml(text);
  if (!tree) return std::nullopt;
  auto read = record::read(conversation_codec(), *tree);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::pair<Conversation, bool> load_checked() {
  const auto path = conv_path();
  if (!path) return {{}, false};
  struct stat st {};
  // A missing file counts as intact, which lets the first append create it; any other failure
  // blocks writing. lstat also sees a dangling symlink as existing.
  if (::lstat(path->c_str(), &st) != 0) return {{}, errno == ENOENT};
  auto text = util::read_file_bounded(*path, kMaxFileBytes);
  if (!text) return {{}, false};
  auto conversation = from_yaml(*text);
  if (!conversation) return {{}, false};
  return {std::move(*conversation), true};
}

// Drops the intact flag, so an unreadable file looks empty here; never save a result of this call
// back.
Conversation load() { return load_checked().first; }

// Takes no lock itself; modify calls it with the lock held.
Result<void> save(const Conversation& conversation) {
  const auto path = conv_path();
  if (!path) return Unexpected(Error::io_text("no home directory"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return Unexpected(Error::io(ec, fmt::format("cannot create {}", path->parent_path().string())));
  return util::atomic::atomic_write(*path, to_yaml(conversation));
}

uint64_t append(std::string_view role, std::string_view content, std::string_view source, std::string_view status) {
  uint64_t id = 0;
  const bool saved = modify([&](Conversation& c) {
    id = next_id(c);
    c.entries.push_back(Entry{id, std::string(role), std::string(content), std::string(source),
                              std::string(status), now_ms()});
  });
  // The id was set before the save, so it counts only if the save succeeded.
  return saved ? id : 0;
}

void append_assistant_delta(std::string_view text) {
  modify([&](Conversation& c) {
    if (!c.entries.empty()) {
      Entry& last = c.entries.back();
      // Only the last entry can grow. If a phone prompt was appended in between, or the reply is
      // done, the next delta starts a new entry.
      if (last.role == "assistant" && last.source == "repl" && last.status != "done") {
        last.content += text;
        last.timestamp = now_ms();
        return;
      }
    }
    c.entries.push_back(Entry{next_id(c), "assistant", std::string(text), "repl", "streaming", now_ms()});
  });
}

void finalize_assistant() {
  modify([](Conversation& c) {
    if (!c.entries.empty() && c.entries.back().role == "assistant" && c.entries.back().status == "streaming")
      c.entries.back().status = "done";
  });
}

void update_status(uint64_t id, std::string_view status) {
  modify([&](Conversation& c) {
    for (auto& e : c.entries) {
      if (e.id == id) {
        e.status = std::string(status);
        break;
      }
    }
  });
}

}  // namespace conv_file

namespace poller {

std::optional<Stamp> conversation_stamp() {
  const auto path = conv_file::conv_path();
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  const int64_t ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.mtime_ns = ns < 0 ? 0 : ns;
  s.size = static_cast<uint64_t>(st.st_size);
  return s;
}

// Works on a snapshot, so update_status can rewrite the file during the loop. With `highest` 3 and
// entries 2, 4 (assistant) and 5 (pending phone prompt), it skips 2, passes 4, sends 5 and leaves
// `highest` at 5.
bool deliver_pending(util::Channel<PhoneMessage>::Sender& tx, uint64_t& highest) {
  const auto conversation = conv_file::load();
  for (const auto& e : conversation.entries) {
    if (e.id <= highest) continue;
    highest = e.id;
    if (e.source == "phone" && e.role == "user" && e.status == "pending") {
      // Sending comes before marking, so a prompt that could not be sent stays pending. If marking
      // fails, `highest` still prevents a second send until it is reset.
      if (!tx.send(PhoneMessage{e.content, e.id})) return false;
      conv_file::update_status(e.id, "delivered");
    }
  }
  return true;
}

PollerReceiver spawn_poller() {
  auto [tx, rx] = util::Channel<PhoneMessage>::make();
  std::jthread thread([tx = std::move(tx)](std::stop_token stop) mutable {
    using namespace std::chrono_literals;
    uint64_t highest = 0;
    bool primed = false;
    std::optional<Stamp> last;
    // The pauses end at once when the receiver's owner stops the thread.
    std::mutex m;
    std::condition_variable_any wake;
    while (!stop.stop_requested() && tx.is_open()) {
      const bool active = state::ACTIVE.load();
      {
        std::unique_lock lk(m);
        // The predicate is always false, so only the timeout or a stop request ends the wait.
        wake.wait_for(lk, stop, active ? 5ms : 250ms, [] { return false; });
      }
      if (stop.stop_requested()) return;
      if (!active) {
        primed = false;
        continue;
      }
      if (!primed) {
        // Each activation starts over, since the session name may now select another file with
        // lower ids. Prompts already marked delivered are skipped by their status.
        highest = 0;
        last.reset();
        primed = true;
      }
      const auto stamp = conversation_stamp();
      // A missing file right after priming also matches, as both sides are empty.
      if (stamp == last) continue;
      // The stamp is taken before the read, so a write between the two causes another pass instead
      // of being missed. Marking prompts delivered changes the stamp too, which costs one extra
      // pass.
      last = stamp;
      if (!deliver_pending(tx, highest)) return;
    }
  });
  return PollerReceiver(std::move(rx), std::move(thread));
}

}  // namespace poller
}  // namespace vek::relay
