/*
 * Lists a project folder within limits of depth and length and caches the result as two TOML
 * files, the tree and a meta record about it. build_file_tree walks the folder, saves the tree and
 * then saves the meta record with the root and its marker; is_stale later compares those two with
 * values computed afresh. One set of codecs serves both reading and writing, so a changed field
 * affects caches already on disk. Loading turns a failure into an empty optional, while saving
 * returns a message.
 */
#include "codemap/codemap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "git/service.hpp"
#include "record/record.hpp"
#include "tool/ignore_rules.hpp"
#include "tool/state_files.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace vek::codemap {

namespace fs = std::filesystem;

namespace {

// 16 MiB, the bound for reading either cache file.
constexpr uint64_t kMaxCacheFile = 16u << 20;

const record::Codec<TreeEntry>& entry_codec() {
  // The codecs are function-local statics, built on first use, so digest_codec can call
  // entry_codec without depending on initialization order, and the returned references stay valid.
  static const auto codec = record::Record<TreeEntry>("TreeEntry")
                                .field("kind", &TreeEntry::kind, record::string())
                                .field("name", &TreeEntry::name, record::string())
                                .field("path", &TreeEntry::path, record::string())
                                .field("depth", &TreeEntry::depth, record::u64())
                                .field("size", &TreeEntry::size, record::optional(record::u64()))
                                .field("child_count", &TreeEntry::child_count, record::optional(record::u64()))
                                .codec();
  return codec;
}

const record::Codec<FileTreeDigest>& digest_codec() {
  static const auto codec = record::Record<FileTreeDigest>("FileTreeDigest")
                                .field("entries", &FileTreeDigest::entries, record::list(entry_codec()))
                                .codec();
  return codec;
}

const record::Codec<CodemapMeta>& meta_codec() {
  static const auto codec = record::Record<CodemapMeta>("CodemapMeta")
                                .field("built_at", &CodemapMeta::built_at, record::string())
                                .field("root_marker", &CodemapMeta::root_marker, record::string())
                                .field("entry_count", &CodemapMeta::entry_count, record::u64())
                                .field("root", &CodemapMeta::root, record::string(), std::string())
                                .codec();
  return codec;
}

// Resolves symlinks and relative parts, so one folder reached by two spellings compares equal in
// is_stale. Where that fails, as for a path that does not exist, the path is used as given.
fs::path canonical_or_same(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  return ec ? root : c;
}

template <class T>
std::optional<T> load(const fs::path& file, const record::Codec<T>& codec) {
  auto text = util::read_file_bounded(file, kMaxCacheFile);
  if (!text) return std::nullopt;
  auto read = record::read_text(codec, *text, record::Source::Toml, true);
  if (!read) return std::nullopt;
  return std::move(*read);
}

template <class T>
std::expected<void, std::string> save(const fs::path& root, const char* file, const record::Codec<T>& codec,
                                      const T& value, const char* what) {
  const fs::path dir = codemap_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create codemap dir: {}", ec.message()));
  // The value is turned into text before the file is touched, so a serialization failure leaves
  // the earlier cache file as it was.
  auto text = record::emit_toml(codec.write(value));
  if (!text) return std::unexpected(fmt::format("serialize {}: {}", what, text.error()));
  if (auto wrote = util::atomic::atomic_write(dir / file, *text); !wrote)
    return std::unexpected(fmt::format("write {}: {}", what, wrote.error().display()));
  return {};
}

uint64_t mtime_seconds(const fs::path& root) {
  // A time before 1970 is negative and would become a huge number in the unsigned result, so it
  // gives 0, like a failed stat.
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

// Entries that a listing yields, hidden ones included; 0 when unlistable.
uint64_t count_children(const fs::path& dir) {
  std::error_code ec;
  uint64_t n = 0;
  // Counts direct entries only; an error partway ends the loop with the count reached so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Appends in pre-order: a folder's entry comes first, its contents follow one level deeper.
// Entries directly in the root have depth 0, and a folder at depth kMaxDepth is still listed but
// its contents are not. The entry limit is tested here and again for each item, because a
// recursive call may have filled the list.
void walk_dir(const fs::path& dir, const std::string& prefix, uint64_t depth, const tool::IgnoreCheck& ignore,
              std::vector<TreeEntry>& entries) {
  if (depth > kMaxDepth || entries.size() >= kMaxEntries) return;
  std::error_code ec;
  std::vector<fs::path> listed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) listed.push_back(it->path());
  // A listing that broke off partway is still used for the entries it gave.
  if (ec && listed.empty()) return;
  // Directory order is unspecified, so sorting by bytes makes the digest repeatable, including
  // which entries survive the limit. Upper case sorts before lower case: B.txt precedes link.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& path : listed) {
    if (entries.size() >= kMaxEntries) return;
    std::string name = util::utf8::lossy(path.filename().native());
    if (name.starts_with('.')) continue;
    if (ignore.is_ignored(path)) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st{};
    // lstat does not follow symlinks: a link to a folder is recorded as a file with the link's own
    // size and is not entered, so linked cycles cannot trap the walk. An entry that cannot be
    // examined, perhaps gone since the listing, is kept as a file of size 0.
    if (::lstat(path.c_str(), &st) != 0) {
      entries.push_back({"file", name, rel, depth, 0, std::nullopt});
    } else if (S_ISDIR(st.st_mode)) {
      entries.push_back({"dir", name, rel, depth, std::nullopt, count_children(path)});
      walk_dir(path, rel, depth + 1, ignore, entries);
    } else {
      entries.push_back({"file", name, rel, depth, static_cast<uint64_t>(st.st_size), std::nullopt});
    }
  }
}

}  // namespace

std::string project_name(const fs::path& root) { return tool::state_files::project_key(root); }

fs::path codemap_dir(const fs::path& root) { return tool::state_files::vek_dir() / "codemaps" / project_name(root); }

std::string root_marker(const fs::path& root) {
  if (auto git = git::GitService::open(root)) {
    // HEAD moves with commits, not with edits in the working tree, so uncommitted changes leave a
    // cache fresh. The fallback time reflects entries added to, removed from or renamed in the
    // root folder itself, not changes deeper down.
    if (auto head = git->rev_parse("HEAD"); head && !head->empty()) return *head;
  }
  return fmt::format("mtime:{}", mtime_seconds(root));
}

std::optional<CodemapMeta> load_meta(const fs::path& root) {
  return load(codemap_dir(root) / "meta.toml", meta_codec());
}

std::optional<FileTreeDigest> load_file_tree(const fs::path& root) {
  return load(codemap_dir(root) / "file_tree.toml", digest_codec());
}

bool is_stale(const fs::path& root) {
  auto meta = load_meta(root);
  // A meta file that is absent or cannot be read counts as stale, which leads to a rebuild.
  if (!meta) return true;
  // The key hashes the path: a cache of another root is never taken.
  if (meta->root != canonical_or_same(root).native()) return true;
  return meta->root_marker != root_marker(root);
}

std::expected<FileTreeDigest, std::string> build_file_tree(const fs::path& root) {
  FileTreeDigest digest;
  auto ignore = tool::ignore_for(root);
  walk_dir(root, "", 0, *ignore, digest.entries);
  // The tree is saved before the meta record that vouches for it. If a first build stops in
  // between, there is no meta file and is_stale still returns true.
  if (auto saved = save(root, "file_tree.toml", digest_codec(), digest, "tree"); !saved)
    return std::unexpected(saved.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  CodemapMeta meta;
  // Seconds since 1970 as decimal text, held at 0 should the clock stand earlier.
  meta.built_at = std::to_string(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  meta.root_marker = root_marker(root);
  meta.entry_count = digest.entries.size();
  meta.root = canonical_or_same(root).native();
  if (auto saved = save(root, "meta.toml", meta_codec(), meta, "meta"); !saved) return std::unexpected(saved.error());
  return digest;
}

}  // namespace vek::codemap
