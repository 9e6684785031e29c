/*
 * Remembers, per path, the modification time a tool last saw and compares it with the disk before
 * a change, so an edit made elsewhere in between is noticed. Recording first marks the path as
 * active in the store bound to the calling thread, then saves its time in the process-wide store.
 * Lookups use the path itself as key, so recording and checking must spell it the same way.
 */
#include "tool/file_state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

namespace vek::tool {

namespace fs = std::filesystem;

std::optional<MtimeMs> ReadFileState::get(const fs::path& path) const {
  std::lock_guard l(m_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.mtime_ms;
}

void ReadFileState::set(const fs::path& path, MtimeMs mtime_ms) {
  std::lock_guard l(m_);
  files_[path] = FileState{mtime_ms};
}

namespace state {

std::optional<MtimeMs> get_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return MtimeMs{0};
  // Truncates to whole milliseconds: 5 s and 7,900,000 ns give 5007.
  return static_cast<MtimeMs>(st.st_mtim.tv_sec) * 1000 +
         static_cast<MtimeMs>(st.st_mtim.tv_nsec) / 1000000;
}

ReadFileState& file_state() {
  static ReadFileState store;
  return store;
}

bool is_tracked(const fs::path& path) { return file_state().get(path).has_value(); }

std::string to_string(MtimeMs value) {
  if (value == 0) return "0";
  std::string out;
  // Digits come out lowest first, so 120 builds "021" before the reversal.
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace state

namespace staleness {

namespace {
void record(const fs::path& path) {
  active_file::note_active(path);
  if (auto t = state::get_mtime_ms(path)) state::file_state().set(path, *t);
}
}  // namespace

void record_read(const fs::path& path) { record(path); }
void record_write(const fs::path& path) { record(path); }

std::optional<std::string> stale_error(const fs::path& path) {
  auto tracked = state::file_state().get(path);
  if (!tracked) return std::nullopt;
  auto current = state::get_mtime_ms(path);
  // A file that can no longer be examined is not stale, so a deleted one can be written again.
  if (!current || *current <= *tracked) return std::nullopt;
  return fmt::format(
      "file changed on disk after it was last read (mtime {} > tracked {}): re-read '{}' before "
      "editing",
      state::to_string(*current), state::to_string(*tracked), path.string());
}

}  // namespace staleness

void ActiveFile::note(const fs::path& path) {
  std::lock_guard l(m_);
  path_ = path;
}

std::optional<fs::path> ActiveFile::get() const {
  std::lock_guard l(m_);
  return path_;
}

namespace active_file {

namespace {
thread_local ActiveFile* t_bound = nullptr;

ActiveFile& current() {
  static ActiveFile unbound;
  return t_bound ? *t_bound : unbound;
}
}  // namespace

// Bindings nest: each keeps the pointer it replaced and its destructor restores it, so they must
// end in reverse order on the same thread, and the store must outlive its binding.
Binding::Binding(ActiveFile& store) : previous_(t_bound) { t_bound = &store; }
Binding::~Binding() { t_bound = previous_; }

void note_active(const fs::path& path) { current().note(path); }

std::optional<fs::path> active_file() { return current().get(); }

}  // namespace active_file

}  // namespace vek::tool
