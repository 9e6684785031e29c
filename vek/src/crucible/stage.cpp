/*
 * Turns a model folder into a checked local copy and gives back its path. stage drives the rest:
 * build lists and digests the source, required_check refuses an incomplete model, and an existing
 * entry that still matches is reused at once. Otherwise ensure_room makes space, copy_tree fills a
 * temporary folder under .staging, verify holds that copy against the first manifest, and a rename
 * publishes it. The manifest is taken before the copy, so it is the one reference for both the
 * reuse check and the copy. Removals of entries go through approve, which looks again at who is
 * using the entry.
 */
#include "crucible/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crucible/sha256.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::stage {

namespace {

// A model folder is a few dozen files; these bounds keep a hostile tree
// (deep, or with millions of entries) from running without end.
constexpr int kMaxDepth = 32;
// walk counts the files it lists and fails beyond this number; newest_mtime counts folders and
// links too, and just stops looking.
constexpr size_t kMaxFiles = 100000;

Error cli(std::string text) { return Error::cli(std::move(text)); }

// File names are arbitrary bytes, so paths are made valid UTF-8 before they go into a message. The
// result is for display and must not be used to open a file.
std::string shown(const fs::path& p) { return util::utf8::lossy(p.string()); }

// Closes its descriptor at the end of the scope, so the early returns need no cleanup. It must not
// be copied: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `size` bytes at `offset`; false with errno set otherwise.
bool read_exact(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    // pread may give fewer bytes than asked, so the loop goes on from offset + done until the
    // piece is full.
    ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // errno 0 marks the end of the file, which lets sample_digest tell a file shorter than its
      // stated size from a read that failed.
      errno = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Adds the files below `folder` to `out`, depth first, with names relative to `root`. The root is
// depth 0, so a folder 32 levels down is still read and one at level 33 fails the whole walk. On
// failure `out` keeps what was added so far, so callers must drop it.
Result<void> walk(const fs::path& root, const fs::path& folder, int depth, std::vector<FileEntry>& out) {
  if (depth > kMaxDepth) return Unexpected(cli(fmt::format("read {}: folder nesting too deep", shown(folder))));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Unexpected(cli(fmt::format("read {}: {}", shown(folder), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Unexpected(cli(fmt::format("dirent {}: {}", shown(folder), ec.message())));
    const fs::path p = it->path();
    // symlink_status does not follow links, so a link to a folder is not entered and cannot lead
    // the walk in a circle or out of the tree.
    auto st = it->symlink_status(ec);
    if (ec) return Unexpected(cli(fmt::format("filetype {}: {}", shown(p), ec.message())));
    if (fs::is_directory(st)) {
      if (auto ok = walk(root, p, depth + 1, out); !ok) return ok;
      continue;
    }
    if (fs::is_symlink(st)) continue;
    // `out` is shared by the whole recursion, so the limit holds for the tree and not for each
    // folder.
    if (out.size() >= kMaxFiles) return Unexpected(cli(fmt::format("read {}: too many files", shown(root))));
    struct stat sb{};
    if (::lstat(p.c_str(), &sb) != 0) return Unexpected(cli(fmt::format("stat {}: {}", shown(p), std::strerror(errno))));
    auto size = static_cast<std::uint64_t>(sb.st_size);
    auto digest = sample_digest(p, size);
    if (!digest) return Unexpected(cli(fmt::format("sample {}: {}", shown(p), digest.error().message())));
    // With root /m, the file /m/sub/a.json becomes sub/a.json. Source and copy have different
    // roots, so only such relative names can be compared by verify.
    std::string rel = p.lexically_relative(root).generic_string();
    if (rel.empty() || rel.starts_with("..")) rel = p.generic_string();
    out.push_back({util::utf8::lossy(rel), *digest, size});
  }
  return {};
}

// Completes "entr" in ensure_room's message: 1 gives "entry", 0 or 4 give "entries".
std::string plural_entries(size_t n) { return n == 1 ? "y" : "ies"; }

// The path with links and dots resolved, or nothing when it cannot be resolved, for example
// because it does not exist.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Reduces a path anywhere inside the cache to the top-level entry holding it: with root /c,
// /c/qwen/model.safetensors adds /c/qwen. Both sides are made canonical first, so a path given
// through a link still finds its entry. The root itself, paths outside it and paths that do not
// resolve add nothing.
void insert_entry(std::set<fs::path>& set, const fs::path& root, const fs::path& path) {
  auto r = canonical_of(root);
  auto p = canonical_of(path);
  if (!r || !p) return;
  auto rel = p->lexically_relative(*r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return;
  set.insert(*r / *rel.begin());
}

// The age of an entry is that of its newest file; times of folders and links do not count. Without
// a readable file the result is the system clock's epoch, which puts an empty entry ahead of those
// with recent files in the removal order.
fs::file_time_type newest_mtime(const fs::path& folder) {
  fs::file_time_type newest = fs::file_time_type::min();
  bool any = false;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxFiles || it.depth() > kMaxDepth) break;
    std::error_code fec;
    auto st = it->symlink_status(fec);
    if (fec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    auto t = fs::last_write_time(it->path(), fec);
    if (fec) continue;
    if (!any || t > newest) newest = t;
    any = true;
  }
  if (!any) return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  return newest;
}

// The last check before a removal: a real top-level entry folder of the
// root that nobody serves.
Result<fs::path> approve(const fs::path& root, const fs::path& candidate, const SpaceOptions& options,
                         const std::vector<fs::path>& in_use) {
  // lstat comes before canonical, which would resolve a link and hide that the candidate was one.
  // Without this order a link in the cache could get the folder it points to removed.
  struct stat sb{};
  if (::lstat(candidate.c_str(), &sb) != 0) {
    return Unexpected(cli(fmt::format("reclaim: stat {}: {}", shown(candidate), std::strerror(errno))));
  }
  if (S_ISLNK(sb.st_mode)) return Unexpected(cli(fmt::format("reclaim: refusing symlink {}", shown(candidate))));
  if (!S_ISDIR(sb.st_mode)) return Unexpected(cli(fmt::format("reclaim: not a directory {}", shown(candidate))));
  std::error_code ec;
  auto croot = fs::canonical(root, ec);
  if (ec) return Unexpected(cli(fmt::format("reclaim: cache root {}: {}", shown(root), ec.message())));
  auto ccand = fs::canonical(candidate, ec);
  if (ec) return Unexpected(cli(fmt::format("reclaim: canonicalize {}: {}", shown(candidate), ec.message())));
  auto rel = ccand.lexically_relative(croot);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return Unexpected(cli(fmt::format("reclaim: {} is outside {}", shown(candidate), shown(root))));
  }
  // Exactly one component may remain below the root: qwen passes, qwen/sub does not, so an entry
  // is removed whole or not at all.
  if (std::distance(rel.begin(), rel.end()) != 1) {
    return Unexpected(cli(fmt::format("reclaim: {} is not a top-level cache entry", shown(candidate))));
  }
  if (rel == ".staging") return Unexpected(cli("reclaim: refusing the staging area"));
  // croot and ccand are both canonical, as are the paths in the protected set, so a plain
  // comparison is enough. The caller removes the returned canonical path, not the one it passed
  // in.
  if (protected_entries(croot, options.served, in_use).contains(ccand)) {
    return Unexpected(cli(fmt::format("reclaim: {} is active/in-use", shown(candidate))));
  }
  return ccand;
}

// A given list is used even when empty, meaning no servers. Without one, each call scans /proc
// again, which is what lets repeated checks notice a new server.
std::vector<fs::path> in_use_of(const SpaceOptions& options) {
  return options.in_use ? *options.in_use : in_use_model_dirs();
}

}  // namespace

// An empty variable counts as unset. Without a home folder the cache lies under the current
// directory, so the path is then relative.
fs::path cache_root() {
  auto v = util::env::get("VEK_SSD_CACHE_ROOT");
  if (v && !v->empty()) return fs::path(*v);
  auto home = util::home_dir();
  return (home ? *home : fs::path(".")) / ".vek" / "active-cache";
}

std::string entry_name(const fs::path& source) {
  // Different spellings of an existing folder, such as one through a link, resolve to one path and
  // so share an entry. A source that cannot be resolved is hashed as written.
  fs::path p = canonical_of(source).value_or(source);
  std::string last = p.filename().string();
  std::string base = !last.empty() && util::utf8::valid(last) ? last : "model";
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : util::utf8::lossy(p.string())) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The cast keeps the low 32 bits of the XOR of both halves, so the upper half of the hash also
  // affects the 8 hex digits.
  auto fold = static_cast<std::uint32_t>((h >> 32) ^ h);
  return fmt::format("{}-{:08x}", base, fold);
}

fs::path entry_dir(const fs::path& source) { return cache_root() / entry_name(source); }

Result<std::string> sample_digest(const fs::path& path, std::uint64_t size) {
  // O_NOFOLLOW makes the open fail if the file has become a link since it was listed, and
  // O_NONBLOCK keeps it from waiting on a FIFO that has no writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return Unexpected(Error::io_errno(errno));
  auto sha = Sha256::create();
  if (!sha) return Unexpected(sha.error());
  unsigned char le[8];
  // The size goes in first, least significant byte first, so two large files with equal heads and
  // tails but different lengths get different digests.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(size >> (8 * i));
  sha->update(le, 8);
  constexpr std::uint64_t kWhole = 131072, kPiece = 65536;
  std::string buf(kPiece, '\0');
  if (size > kWhole) {
    // Above 128 KiB the two pieces cannot overlap. For 131073 bytes they are 0 to 65535 and 65537
    // to 131072, leaving out byte 65536.
    for (off_t at : {off_t{0}, static_cast<off_t>(size - kPiece)}) {
      if (!read_exact(f.fd, buf.data(), kPiece, at)) {
        if (errno == 0) return Unexpected(Error::io_text("failed to fill whole buffer"));
        return Unexpected(Error::io_errno(errno));
      }
      sha->update(buf.data(), kPiece);
    }
  } else {
    for (;;) {
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Error::io_errno(errno));
      }
      if (n == 0) break;
      sha->update(buf.data(), static_cast<size_t>(n));
    }
  }
  return sha->hex();
}

Result<Manifest> build(const fs::path& folder) {
  Manifest m;
  if (auto ok = walk(folder, folder, 0, m.files); !ok) return Unexpected(ok.error());
  // Directory order is unspecified; sorting by name lets verify compare two manifests index by
  // index.
  std::sort(m.files.begin(), m.files.end(), [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });
  for (const auto& f : m.files) m.total += f.size;
  return m;
}

Result<void> required_check(const Manifest& manifest) {
  auto ends = [](std::string_view s, std::string_view suffix) { return s.ends_with(suffix); };
  // The name must match in full, so sub/config.json does not count, while weights may lie in any
  // subfolder.
  bool config = std::any_of(manifest.files.begin(), manifest.files.end(),
                            [](const FileEntry& f) { return f.rel == "config.json"; });
  if (!config) return Unexpected(cli("model incomplete: missing config.json"));
  bool weights = std::any_of(manifest.files.begin(), manifest.files.end(), [&](const FileEntry& f) {
    return ends(f.rel, ".safetensors") || ends(f.rel, ".npz");
  });
  if (!weights) return Unexpected(cli("model incomplete: no .safetensors/.npz weights"));
  for (const auto& f : manifest.files) {
    if (f.size == 0 && (ends(f.rel, ".json") || ends(f.rel, ".safetensors") || ends(f.rel, ".npz"))) {
      return Unexpected(cli(fmt::format("model incomplete: zero-length {}", f.rel)));
    }
  }
  return {};
}

Result<void> verify(const fs::path& folder, const Manifest& expected) {
  auto actual = build(folder);
  if (!actual) return Unexpected(actual.error());
  // Equal counts are settled first, so the loop below can index both lists with one i.
  if (actual->files.size() != expected.files.size()) {
    return Unexpected(cli(fmt::format("staging verify failed: {} files staged, {} expected", actual->files.size(),
                                      expected.files.size())));
  }
  for (size_t i = 0; i < expected.files.size(); ++i) {
    const auto& e = expected.files[i];
    const auto& a = actual->files[i];
    if (e.rel != a.rel) return Unexpected(cli(fmt::format("staging verify failed: expected {}, found {}", e.rel, a.rel)));
    if (e.size != a.size) {
      return Unexpected(cli(fmt::format("staging verify failed: {} is {} bytes, expected {}", e.rel, a.size, e.size)));
    }
    if (e.digest != a.digest) return Unexpected(cli(fmt::format("staging verify failed: {} content mismatch", e.rel)));
  }
  return {};
}

namespace {

// Copies one regular file (a link at `from` followed) with copy_file_range,
// so the kernel moves the bytes without passing them through this process;
// where it cannot (another file system type, an old kernel) the library's
// copy does it. False with errno set on failure.
bool copy_file_fast(const fs::path& from, const fs::path& to, std::error_code& ec) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  // Only the permission bits are taken over, further limited by the umask. O_NOFOLLOW refuses to
  // write through a link at the target.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777)};
  if (out.fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    // The fallback starts the file over, so it is taken only while no byte has been moved; the
    // same error later on is reported as a failure.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
        left == st.st_size) {
      ::close(out.fd);
      // Keeps the destructor from closing the number a second time, when it may already belong to
      // another file.
      out.fd = -1;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      return !ec;
    }
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile: verification will tell
    left -= n;
  }
  return true;
}

Result<void> copy_tree_at(const fs::path& source, const fs::path& destination, int depth) {
  if (depth > kMaxDepth) return Unexpected(cli(fmt::format("read {}: folder nesting too deep", shown(source))));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return Unexpected(cli(fmt::format("mkdir {}: {}", shown(destination), ec.message())));
  fs::directory_iterator it(source, ec);
  if (ec) return Unexpected(cli(fmt::format("read {}: {}", shown(source), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Unexpected(cli(fmt::format("dirent {}: {}", shown(source), ec.message())));
    const fs::path entry = it->path();
    const fs::path target = destination / entry.filename();
    auto st = it->symlink_status(ec);
    if (ec) return Unexpected(cli(fmt::format("filetype {}: {}", shown(entry), ec.message())));
    if (fs::is_directory(st)) {
      if (auto ok = copy_tree_at(entry, target, depth + 1); !ok) return ok;
      continue;
    }
    // A link is copied as the bytes it leads to; only regular files are.
    std::error_code fec;
    auto followed = fs::status(entry, fec);
    // A link to a folder, a broken link or a socket fails the whole copy instead of being left out
    // silently.
    if (fec || !fs::is_regular_file(followed)) {
      std::string why = fec ? fec.message() : std::string("not a regular file");
      return Unexpected(cli(fmt::format("copy {} -> {}: {}", shown(entry), shown(target), why)));
    }
    if (!copy_file_fast(entry, target, fec)) return Unexpected(cli(fmt::format("copy {} -> {}: {}", shown(entry), shown(target), fec.message())));
  }
  return {};
}
}  // namespace

Result<void> copy_tree(const fs::path& source, const fs::path& destination) {
  return copy_tree_at(source, destination, 0);
}

std::optional<std::uint64_t> statvfs_free(const fs::path& path) {
  struct statvfs sv{};
  if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
  // the product 64 bits wide.
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

std::set<fs::path> protected_entries(const fs::path& root, const std::optional<fs::path>& served,
                                     const std::vector<fs::path>& in_use) {
  std::set<fs::path> set;
  if (served) {
    if (auto target = canonical_of(*served)) insert_entry(set, root, *target);
  }
  for (const auto& p : in_use) insert_entry(set, root, p);
  return set;
}

std::optional<fs::path> model_arg_of(std::string_view cmdline) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    words.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // The name may stand anywhere in a word, so /usr/bin/varnix-server matches, and so does python3
  // -m mlx_lm.server, where the server is not the first word.
  bool server = std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return w.find("varnix-server") != std::string_view::npos || w.find("mlx_lm.server") != std::string_view::npos;
  });
  if (!server) return std::nullopt;
  // The bound leaves a word after the flag, so a trailing --model without a value yields nothing.
  // The first --model wins.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--model") return fs::path(std::string(words[i + 1]));
  }
  return std::nullopt;
}

std::vector<fs::path> in_use_model_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  const uid_t me = ::getuid();
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat sb{};
    // Processes may end during the scan; one that can no longer be examined or opened is skipped,
    // not treated as an error.
    if (::stat(it->path().c_str(), &sb) != 0 || sb.st_uid != me) continue;
    Fd f{::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) continue;
    std::string text;
    char buf[4096];
    while (text.size() < 65536) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (auto model = model_arg_of(text)) out.push_back(*model);
  }
  return out;
}

std::vector<fs::path> reclaim_candidates(const fs::path& root, const SpaceOptions& options) {
  auto in_use = in_use_of(options);
  auto guarded = protected_entries(root, options.served, in_use);
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code sec;
    if (!fs::is_directory(p, sec) || p.filename() == ".staging") continue;
    // Resolving first means that a link to a protected entry is left out as well.
    if (guarded.contains(canonical_of(p).value_or(p))) continue;
    found.emplace_back(newest_mtime(p), p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Result<Reclaimed> reclaim(const fs::path& root, std::uint64_t need, const SpaceOptions& options) {
  Reclaimed r;
  if (need == 0) return r;
  // The sum stops at the largest value instead of wrapping to a small target that would seem met.
  std::uint64_t target = need > UINT64_MAX - kReserve ? UINT64_MAX : need + kReserve;
  auto free = options.free_space(root);
  if (!free || *free >= target) return r;
  auto baseline = options.free_space(root);
  for (const auto& candidate : reclaim_candidates(root, options)) {
    // The protected set is taken afresh for every removal, so a server
    // started meanwhile is seen.
    auto approved = approve(root, candidate, options, in_use_of(options));
    // A refused candidate is passed over and the next one tried, whereas a removal that fails ends
    // the whole call.
    if (!approved) continue;
    std::error_code ec;
    fs::remove_all(*approved, ec);
    if (ec) return Unexpected(cli(fmt::format("reclaim: remove {}: {}", shown(*approved), ec.message())));
    r.removed.push_back(*approved);
    auto now = options.free_space(root);
    // Freed space is the growth in free space since the start, not a sum of file sizes, and is 0
    // if the volume got fuller meanwhile.
    if (!now) r.freed = 0;
    else if (!baseline) r.freed = *now;
    else r.freed = *now > *baseline ? *now - *baseline : 0;
    if (!now || *now >= target) break;
  }
  return r;
}

Result<void> ensure_room(const fs::path& root, std::uint64_t need, const SpaceOptions& options) {
  auto free = options.free_space(root);
  if (!free) return Unexpected(cli(fmt::format("statvfs {}: {}", shown(root), std::strerror(errno))));
  // The same target as in reclaim. Needing 9 GiB requires 11 GiB free; with 10 GiB left after
  // reclaiming, the message reports 1024 MB missing.
  std::uint64_t required = need > UINT64_MAX - kReserve ? UINT64_MAX : need + kReserve;
  if (*free >= required) return {};
  auto r = reclaim(root, need, options);
  if (!r) return Unexpected(r.error());
  free = options.free_space(root);
  if (!free) return Unexpected(cli(fmt::format("statvfs {}: {}", shown(root), std::strerror(errno))));
  if (*free >= required) return {};
  constexpr std::uint64_t kMiB = 1048576;
  return Unexpected(cli(fmt::format(
      "insufficient space on internal SSD: need {} MB more after reclaiming {} entr{} ({} MB freed). Activation "
      "aborted; current model still serving.",
      (required - *free) / kMiB, r->removed.size(), plural_entries(r->removed.size()), r->freed / kMiB)));
}

Result<fs::path> stage(const fs::path& source, const SpaceOptions& options) {
  std::error_code ec;
  if (!fs::exists(fs::status(source, ec))) {
    return Unexpected(cli(fmt::format("external source missing: {}", shown(source))));
  }
  auto manifest = build(source);
  if (!manifest) return Unexpected(manifest.error());
  if (auto ok = required_check(*manifest); !ok) return Unexpected(ok.error());
  const fs::path root = cache_root();
  const fs::path entry = root / entry_name(source);
  // A failed verify, whatever its cause, only means that the entry is not reused; staging then
  // goes on with a new copy.
  if (fs::exists(fs::symlink_status(entry, ec)) && verify(entry, *manifest)) return entry;

  fs::create_directories(root, ec);
  if (ec) return Unexpected(cli(fmt::format("mkdir {}: {}", shown(root), ec.message())));
  if (auto ok = ensure_room(root, manifest->total, options); !ok) return Unexpected(ok.error());
  const fs::path staging = root / ".staging";
  fs::create_directories(staging, ec);
  if (ec) return Unexpected(cli(fmt::format("mkdir {}: {}", shown(staging), ec.message())));
  // Being below the cache root, the temporary folder can normally be renamed into place without
  // copying. The process id keeps two processes staging the same source out of each other's
  // folder.
  const fs::path tmp = staging / fmt::format("{}.tmp-{}", entry.filename().string(), ::getpid());
  fs::remove_all(tmp, ec);  // a leftover of an earlier run of this process id
  auto drop_tmp = [&] {
    std::error_code rec;
    fs::remove_all(tmp, rec);
  };
  if (auto ok = copy_tree(source, tmp); !ok) {
    drop_tmp();
    return Unexpected(ok.error());
  }
  // Checked against the manifest from before the copy, so a file whose size changed in between is
  // caught before anything is published.
  if (auto ok = verify(tmp, *manifest); !ok) {
    drop_tmp();
    return Unexpected(ok.error());
  }
  // An entry that failed verification above is stale: replaced unless a
  // server or the crucible's active link still uses it.
  if (fs::exists(fs::symlink_status(entry, ec))) {
    auto gone = approve(root, entry, options, in_use_of(options));
    if (!gone) {
      drop_tmp();
      return Unexpected(cli(fmt::format("publish {} -> {}: stale entry kept: {}", shown(tmp), shown(entry),
                                        gone.error().message())));
    }
    fs::remove_all(*gone, ec);
    if (ec) {
      drop_tmp();
      return Unexpected(cli(fmt::format("publish {} -> {}: {}", shown(tmp), shown(entry), ec.message())));
    }
  }
  fs::rename(tmp, entry, ec);
  if (ec) {
    drop_tmp();
    return Unexpected(cli(fmt::format("publish {} -> {}: {}", shown(tmp), shown(entry), ec.message())));
  }
  return entry;
}

// With default options, free space comes from statvfs and running servers from /proc; no served
// folder is protected on top of those.
Result<fs::path> stage(const fs::path& source) { return stage(source, SpaceOptions{}); }

}  // namespace vek::crucible::stage
