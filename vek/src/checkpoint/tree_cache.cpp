/*
 * Remembers for each recorded path its stat data and blob id, and for folders the id of their tree
 * object, so that unchanged files and folders need not be read or hashed again. stat_walk compares
 * the disk with these records and returns the paths that need a closer look; it does not alter the
 * cache. A caller's set() and remove() update the records and drop the tree ids above them, and
 * root() then rebuilds just the missing trees through tree_of. serialize() and parse() carry the
 * whole state through a byte string. Because the paths are sorted, everything below a folder is
 * one contiguous range, which most lookups here rely on.
 */
#include "checkpoint/tree_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace vek::checkpoint {
namespace {

// parse() refuses a text that starts differently, so a change to the record layout needs a change
// here as well.
constexpr std::string_view kMagic = "vek-tree-cache 2\n";

// The prefix of the folder `path` lives in ("" at the top, else "a/b/").
std::string parent_prefix(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The first key past every key starting with `prefix` ("a/b/" -> "a/b0").
std::string prefix_end(const std::string& prefix) {
  // `prefix` must end in "/": its last character is replaced by "0", the next one in byte order.
  // An empty prefix has no such end, and tree_of uses files.end() for it.
  std::string end = prefix;
  end.back() = static_cast<char>('/' + 1);
  return end;
}

// Accepts relative paths whose parts are real names: "a/b" passes, while "/a", "a//b", "a/../b"
// and "a/.git/c" fail.
bool valid_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Memory for the records: one mapping populated by the kernel in one go,
// then more from the heap if the cache grows past it; the memory of records
// removed is used again for new ones.
class Arena {
 public:
  // If the mapping fails, base_ stays null and the records come from the heap from the start; the
  // cache works the same either way.
  explicit Arena(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) {
      base_ = p;
      size_ = bytes;
    }
    if (base_) buffer_.emplace(base_, size_, std::pmr::new_delete_resource());
    else buffer_.emplace(std::pmr::new_delete_resource());
    pool_.emplace(&*buffer_);
  }
  ~Arena() {
    // Torn down from the inside out: the pool hands its blocks back to the buffer, and the buffer
    // lives in the mapping.
    pool_.reset();
    buffer_.reset();
    if (base_) ::munmap(base_, size_);
  }
  // A copy would unmap the same memory a second time.
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  std::pmr::memory_resource* resource() { return &*pool_; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
  std::optional<std::pmr::monotonic_buffer_resource> buffer_;
  // Takes no lock, so changes to the records must come from one thread at a time. The threads of
  // stat_walk only read them.
  std::optional<std::pmr::unsynchronized_pool_resource> pool_;
};

// About what one record takes: the node, the record and a path of the
// usual length.
constexpr size_t kBytesPerFile = 256;

// Held through a pointer, so moving a TreeCache leaves the arena at its address, which the map
// keeps using for its memory.
struct TreeCache::Data {
  explicit Data(size_t bytes) : arena(bytes), files(arena.resource()) {}
  Arena arena;  // made before the files, gone after them
  Files files;
};

// One extra MiB covers the fixed costs: 1000 expected files ask for 256000 + 1048576 = 1304576
// bytes.
TreeCache::TreeCache(size_t expected_files)
    : data_(std::make_unique<Data>(expected_files * kBytesPerFile + (1 << 20))) {}
TreeCache::TreeCache(TreeCache&&) noexcept = default;
TreeCache& TreeCache::operator=(TreeCache&&) noexcept = default;
TreeCache::~TreeCache() = default;

const TreeCache::Files& TreeCache::files() const { return data_->files; }

// Fills only what a stat can tell; the blob id and the racy flag are left for the caller to set.
FileRecord stat_record(const struct stat& st) {
  FileRecord r;
  // Only the owner's execute bit counts, as git keeps no other permission: 0700 becomes kModeExec
  // and 0640 kModeFile. The full bits are kept in perm.
  r.mode = S_ISLNK(st.st_mode) ? objects::kModeLink : (st.st_mode & S_IXUSR) ? objects::kModeExec : objects::kModeFile;
  r.perm = S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0;
  r.size = static_cast<uint64_t>(st.st_size);
  r.ino = st.st_ino;
  r.dev = st.st_dev;
  r.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  r.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return r;
}

bool same_stat(const FileRecord& record, const struct stat& st) {
  // A racy record never matches, so its file is looked at again even when every stat field is
  // equal.
  if (record.racy) return false;
  const FileRecord now = stat_record(st);
  return now.mode == record.mode && now.perm == record.perm && now.size == record.size && now.ino == record.ino &&
         now.dev == record.dev && now.mtime_ns == record.mtime_ns && now.ctime_ns == record.ctime_ns;
}

// The pointer leads into the map, so it must not be used after the record is removed or the cache
// is gone.
const FileRecord* TreeCache::find(const std::string& path) const {
  auto it = data_->files.find(path);
  return it == data_->files.end() ? nullptr : &it->second;
}

bool TreeCache::has_below(const std::string& folder) const {
  // With the slash added, "a" is not taken to hold "ab" or "a-b/c".
  const std::string prefix = folder + "/";
  auto it = data_->files.lower_bound(prefix);
  return it != data_->files.end() && it->first.starts_with(prefix);
}

// Drops the cached tree of every folder above `path`, as each one's id depends on the ids below
// it. For "a/b/c.txt" these are "a/b/", "a/" and "", the top.
void TreeCache::touch(const std::string& path) {
  std::string prefix = parent_prefix(path);
  while (true) {
    trees_.erase(prefix);
    if (prefix.empty()) break;
    // The trailing slash is cut off first, or parent_prefix would find that same slash again and
    // the loop would not move up.
    prefix = parent_prefix(std::string_view(prefix).substr(0, prefix.size() - 1));
  }
}

// Leaves records below `path` alone, so a folder that became a file needs remove() before this.
void TreeCache::set(const std::string& path, const FileRecord& record) {
  auto it = data_->files.find(path);
  if (it != data_->files.end()) it->second = record;
  else data_->files.emplace(path, record);
  touch(path);
}

// Drops `path` both as a file and as a folder with all that is below it. A path that was not
// recorded changes nothing and keeps the cached trees.
void TreeCache::remove(const std::string& path) {
  bool changed = false;
  if (auto it = data_->files.find(path); it != data_->files.end()) {
    data_->files.erase(it);
    changed = true;
  }
  const std::string prefix = path + "/";
  // For "a" this is the range from "a/" up to "a0", so "a-b" before it and "a0" after it stay.
  auto from = data_->files.lower_bound(prefix);
  auto to = data_->files.lower_bound(prefix_end(prefix));
  if (from != to) {
    changed = true;
    data_->files.erase(from, to);
    // The trees inside the removed folder go too; otherwise a folder made again under the same
    // name could be given its old id.
    for (auto it = trees_.lower_bound(prefix); it != trees_.end() && it->first.starts_with(prefix);)
      it = trees_.erase(it);
    trees_.erase(prefix);
  }
  if (changed) touch(path);
}

// Gives the tree id of the folder `prefix`, writing missing trees from the deepest up, since a
// tree holds the ids of its subfolders.
Result<std::optional<objects::ObjectId>> TreeCache::tree_of(const std::string& prefix, const objects::Store& store) {
  // A cached id is returned without asking the store, so one cache must be used with one
  // repository.
  if (auto known = trees_.find(prefix); known != trees_.end()) return std::optional(known->second);
  std::vector<objects::TreeEntry> entries;
  auto it = data_->files.lower_bound(prefix);
  const auto end = prefix.empty() ? data_->files.end() : data_->files.lower_bound(prefix_end(prefix));
  while (it != end) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const size_t slash = rest.find('/');
    // No further slash: a file directly in this folder. Otherwise the part before the slash names
    // a subfolder, handled by recursion.
    if (slash == std::string_view::npos) {
      entries.push_back({std::string(rest), it->second.mode, it->second.id});
      ++it;
      continue;
    }
    const std::string name(rest.substr(0, slash));
    const std::string sub = prefix + name + "/";
    auto id = tree_of(sub, store);
    if (!id) return Unexpected(id.error());
    if (*id) entries.push_back({name, objects::kModeTree, **id});
    // Jumps over everything below the subfolder, so it yields one entry however many files it
    // holds. With prefix "a/" and path "a/b/c", the search goes on from "a/b0".
    it = data_->files.lower_bound(prefix_end(sub));
  }
  // A folder with no files is no tree of git's; the top one is the empty
  // tree.
  if (entries.empty() && !prefix.empty()) return std::optional<objects::ObjectId>();
  auto id = store.write("tree", objects::tree_body(std::move(entries)));
  if (!id) return Unexpected(id.error());
  // Cached only after the store has accepted the tree, so a failed write is tried again on the
  // next call.
  trees_[prefix] = *id;
  return std::optional(*id);
}

Result<objects::ObjectId> TreeCache::root(const objects::Store& store) {
  auto id = tree_of("", store);
  if (!id) return Unexpected(id.error());
  // The second dereference is sound because tree_of returns no id only for a non-empty prefix.
  return **id;
}

// Lists files whose permissions a git tree cannot express, such as 0600, which it would hold as
// plain 100644. Links are left out, as their perm is recorded as 0.
std::map<std::string, uint32_t> TreeCache::unusual_modes() const {
  std::map<std::string, uint32_t> out;
  for (const auto& [path, r] : data_->files)
    if (r.mode != objects::kModeLink && r.perm != 0644 && r.perm != 0755) out.emplace(path, r.perm);
  return out;
}

// "vek-tree-cache 2\n", a byte telling whether a commit follows, the
// commit's 20 bytes, the number of files and of trees (8 bytes each, little
// endian as every number here), then per file its mode, permission bits,
// racy flag, blob, size, inode, device, mtime, ctime, the path's length and
// the path; per tree its id, the folder prefix's length and the prefix.
namespace {

// Copies the value's bytes as they lie in memory. Callers name T explicitly, and parse() must read
// each field with the same T.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads fields from the front of `text`. A short read clears `ok`, which is never set again, and
// gives zeros, so a run of fields can be read first and checked once.
struct Reader {
  std::string_view text;
  bool ok = true;
  template <typename T>
  T get() {
    T value{};
    if (text.size() < sizeof value) {
      ok = false;
      return value;
    }
    std::memcpy(&value, text.data(), sizeof value);
    text.remove_prefix(sizeof value);
    return value;
  }
  objects::ObjectId id() {
    objects::ObjectId out{};
    if (text.size() < out.size()) {
      ok = false;
      return out;
    }
    std::memcpy(out.data(), text.data(), out.size());
    text.remove_prefix(out.size());
    return out;
  }
  // A view into the input, not a copy: it lives only as long as the text being parsed.
  std::string_view bytes(size_t n) {
    if (text.size() < n) {
      ok = false;
      return {};
    }
    const std::string_view out = text.substr(0, n);
    text.remove_prefix(n);
    return out;
  }
};

}  // namespace

std::string TreeCache::serialize() const {
  std::string out(kMagic);
  out.reserve(out.size() + 40 + data_->files.size() * 100 + trees_.size() * 60);
  put<uint8_t>(out, commit ? 1 : 0);
  const objects::ObjectId none{};
  // Without a commit 20 zero bytes take its place, so the counts after it stay at a fixed offset.
  out.append(reinterpret_cast<const char*>((commit ? *commit : none).data()), 20);
  put<uint64_t>(out, data_->files.size());
  put<uint64_t>(out, trees_.size());
  // Map order, which parse() checks and uses to append each record at the end.
  for (const auto& [path, r] : data_->files) {
    put<uint32_t>(out, r.mode);
    put<uint32_t>(out, r.perm);
    put<uint8_t>(out, r.racy ? 1 : 0);
    out.append(reinterpret_cast<const char*>(r.id.data()), r.id.size());
    put<uint64_t>(out, r.size);
    put<uint64_t>(out, r.ino);
    put<uint64_t>(out, r.dev);
    put<int64_t>(out, r.mtime_ns);
    put<int64_t>(out, r.ctime_ns);
    put<uint32_t>(out, static_cast<uint32_t>(path.size()));
    out += path;
  }
  for (const auto& [prefix, id] : trees_) {
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
    put<uint32_t>(out, static_cast<uint32_t>(prefix.size()));
    out += prefix;
  }
  return out;
}

std::optional<TreeCache> TreeCache::parse(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  Reader in{text.substr(kMagic.size())};
  // 37 is the fixed part after the magic: 1 flag byte, 20 for the commit and two counts of 8.
  if (text.size() < kMagic.size() + 37) return std::nullopt;
  uint64_t expected = 0;
  // Looks ahead to the file count, 21 bytes in, because the cache must be given its size before
  // the reader starts.
  std::memcpy(&expected, text.data() + kMagic.size() + 21, sizeof expected);
  // The count is limited by the length of the text, so a damaged one cannot ask for a huge
  // mapping.
  TreeCache cache(std::min<uint64_t>(expected, text.size() / 64));
  const bool has_commit = in.get<uint8_t>() != 0;
  const objects::ObjectId commit = in.id();
  if (has_commit) cache.commit = commit;
  const uint64_t files = in.get<uint64_t>();
  const uint64_t trees = in.get<uint64_t>();
  // Every record takes more than 64 bytes: counts past that are not ours.
  if (!in.ok || files > in.text.size() / 64 || trees > in.text.size() / 24) return std::nullopt;
  // Points at the record added last; end() means none yet.
  auto hint = cache.data_->files.end();
  for (uint64_t i = 0; i < files && in.ok; ++i) {
    FileRecord r;
    r.mode = in.get<uint32_t>();
    r.perm = in.get<uint32_t>();
    r.racy = in.get<uint8_t>() != 0;
    r.id = in.id();
    r.size = in.get<uint64_t>();
    r.ino = in.get<uint64_t>();
    r.dev = in.get<uint64_t>();
    r.mtime_ns = in.get<int64_t>();
    r.ctime_ns = in.get<int64_t>();
    const std::string_view path = in.bytes(in.get<uint32_t>());
    if (!in.ok || !valid_path(path)) return std::nullopt;
    // Only the three modes stat_record produces are accepted; a tree mode would make a folder out
    // of a file record.
    if (r.mode != objects::kModeFile && r.mode != objects::kModeExec && r.mode != objects::kModeLink)
      return std::nullopt;
    // Sorted and each once, as written.
    if (hint != cache.data_->files.end() && !(hint->first < path)) return std::nullopt;
    hint = cache.data_->files.emplace_hint(cache.data_->files.end(), path, r);
  }
  for (uint64_t i = 0; i < trees && in.ok; ++i) {
    const objects::ObjectId id = in.id();
    const std::string_view prefix = in.bytes(in.get<uint32_t>());
    if (!in.ok) return std::nullopt;
    // A prefix is either empty, for the top folder, or a valid path with one slash added.
    if (!prefix.empty() && (!prefix.ends_with('/') || !valid_path(prefix.substr(0, prefix.size() - 1))))
      return std::nullopt;
    cache.trees_.emplace_hint(cache.trees_.end(), std::string(prefix), id);
  }
  // Bytes left over mean the counts and the content disagree, so the whole text is refused.
  if (!in.ok || !in.text.empty()) return std::nullopt;
  return cache;
}

// Opens `rel` below root_fd without following a link in any of its parts. The caller owns the
// descriptor; -1 means failure, with errno set.
int open_folder_beneath(int root_fd, const std::string& rel) {
  if (rel.empty()) return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  // Only ENOSYS, a kernel without the call, leads on to the slower way; any other failure is the
  // answer.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Without openat2: one component at a time, none of them a link.
  int at = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (at >= 0 && start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    // An empty part or ".." is refused, since ".." would step out of the folder reached so far.
    const int next = (part.empty() || part == "..") ? (errno = EINVAL, -1)
                                                   : ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, and the caller should see why the open failed.
    const int saved = errno;
    ::close(at);
    errno = saved;
    at = next;
    start = end + 1;
  }
  return at;
}

// Walks the recorded folders from `start` on up to `threads` threads. Suspects are paths that are
// new, gone or changed; a new folder is reported as one path and not entered. The cache must not
// change meanwhile, as all threads read its map without a lock.
StatWalk stat_walk(int root_fd, const TreeCache& cache, const std::string& start, size_t max_entries,
                   unsigned threads) {
  StatWalk out;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> queue{start};
  // Folders being visited right now. The walk is over only when this is 0 and the queue is empty,
  // as a visit may still add subfolders.
  size_t active = 0;
  std::atomic<size_t> seen{0};
  std::atomic<bool> stop{false};
  const auto& files = cache.files();

  // The recorded names of a folder, read once from the cache: a file (its
  // record) or a folder (none), and whether the folder still holds it.
  struct Known {
    const FileRecord* file = nullptr;
    bool folder = false;
    bool present = false;
  };
  // What a thread reuses from folder to folder.
  struct Scratch {
    std::vector<std::pair<std::string, unsigned char>> names;
    // The keys are views of the paths in the cache's map, so no name is copied.
    std::unordered_map<std::string_view, Known> known;
  };
  const auto visit = [&](const std::string& rel, std::vector<std::string>& folders, std::vector<std::string>& suspects,
                         std::vector<std::string>& nested, Scratch& scratch) {
    const int fd = open_folder_beneath(root_fd, rel);
    const std::string prefix = rel.empty() ? rel : rel + "/";
    if (fd < 0) {
      // Gone or no longer a folder since its parent was listed: it is a
      // path to look at.
      if (!rel.empty()) suspects.push_back(rel);
      return;
    }
    // From here on the stream owns fd, and closedir closes both.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      if (!rel.empty()) suspects.push_back(rel);
      return;
    }
    auto& names = scratch.names;
    names.clear();
    bool holds_git = false;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        holds_git = true;
        continue;
      }
      names.emplace_back(std::string(name), e->d_type);
    }
    // A folder counts as its names plus itself, so one with 3 names adds 4. Going over the limit
    // ends the walk for all threads.
    if (seen.fetch_add(names.size() + 1) + names.size() + 1 > max_entries) stop = true;
    if (holds_git && !rel.empty()) {
      // A repository of its own: nothing of it is recorded.
      nested.push_back(prefix);
      // Files recorded before the folder became a repository have to be dropped, so the path is
      // reported as a suspect too.
      if (cache.has_below(rel)) suspects.push_back(rel);
      ::closedir(dir);
      return;
    }
    auto& known = scratch.known;
    known.clear();
    {
      auto it = files.lower_bound(prefix);
      // "0" follows "/" in byte order, so this ends the range just as prefix_end does.
      const auto end = prefix.empty() ? files.end() : files.lower_bound(rel + "0");
      while (it != end) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        const size_t slash = rest.find('/');
        Known& k = known[rest.substr(0, slash)];
        if (slash == std::string_view::npos) {
          k.file = &it->second;
          ++it;
        } else {
          k.folder = true;
          // Skips the rest of that subfolder; its files are compared when the subfolder itself is
          // visited.
          it = files.lower_bound(prefix + std::string(rest.substr(0, slash)) + "0");
        }
      }
    }
    for (const auto& [name, type] : names) {
      const std::string path = prefix + name;
      auto found = known.find(name);
      // Used for names the cache does not know, so they go through the same tests with nothing
      // recorded.
      Known none;
      Known& k = found == known.end() ? none : found->second;
      k.present = true;
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        suspects.push_back(path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // In this case the path is also added by the next test; the duplicate goes away at the
        // end.
        if (k.file) suspects.push_back(path);  // a file became a folder
        if (k.folder) folders.push_back(path);
        else suspects.push_back(path);  // new to the record: looked at as a whole
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        // An unchanged file ends here, with one stat and no read of its content.
        if (!k.file || k.folder || !same_stat(*k.file, st)) suspects.push_back(path);
      } else if (k.file || k.folder) {
        suspects.push_back(path);  // a recorded path is now a socket, a FIFO or a device
      }
    }
    ::closedir(dir);
    // Recorded names no longer in the folder.
    for (const auto& [name, k] : known)
      if (!k.present) suspects.push_back(prefix + std::string(name));
  };

  const auto worker = [&] {
    std::vector<std::string> folders, suspects, nested;
    Scratch scratch;
    std::unique_lock lock(mu);
    while (true) {
      // Waits while the queue is empty but others are still at work, since they may queue more
      // folders.
      cv.wait(lock, [&] { return !queue.empty() || active == 0 || stop; });
      if (stop || (queue.empty() && active == 0)) break;
      std::string rel = std::move(queue.back());
      queue.pop_back();
      ++active;
      lock.unlock();
      folders.clear();
      // Runs without the lock: everything it writes is this thread's own, apart from the atomics.
      visit(rel, folders, suspects, nested, scratch);
      lock.lock();
      // Done under the same lock as queueing the subfolders; if another thread could see the count
      // drop first, it might find no work left and quit early.
      --active;
      for (auto& f : folders) queue.push_back(std::move(f));
      cv.notify_all();
    }
    // The lock is still held here, so the threads add their results one after another.
    out.suspects.insert(out.suspects.end(), suspects.begin(), suspects.end());
    out.nested.insert(out.nested.end(), nested.begin(), nested.end());
    cv.notify_all();
  };
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread works too; with `threads` at 0 or 1 it works alone.
  for (unsigned i = 1; i < std::max(1u, threads); ++i) pool.emplace_back(worker);
  worker();
  // Destroying the jthreads joins them, so `out` is complete before it is sorted.
  pool.clear();
  // False when the entry limit ended the walk: the lists then cover only a part, and a path
  // missing from them may still have changed.
  out.complete = !stop;
  std::sort(out.suspects.begin(), out.suspects.end());
  out.suspects.erase(std::unique(out.suspects.begin(), out.suspects.end()), out.suspects.end());
  std::sort(out.nested.begin(), out.nested.end());
  return out;
}

}  // namespace vek::checkpoint
