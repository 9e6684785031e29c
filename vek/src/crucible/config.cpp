/*
 * Finds the crucible's root folder, turns crucible.toml into records and back, and answers which
 * model folder is served. A load runs from paths::root through save::load_file_at and parse_file
 * to the resolved lanes, which config::load_at creates. config::load keeps the first good result
 * for the process, while the save functions and peek_served_path read the disk each time. Changes
 * to the file belong in save::update, which holds a lock from the read to the write.
 */
#include "crucible/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "local/mlx_native.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"
#include "record/record.hpp"
#include "record/toml_text.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::crucible {

namespace {

using record::Record;

// The file's key is "final" although the member is final_. An absent key stays unset, and
// resolve_lane then picks the standard folder name.
record::Codec<LaneRoots> lanes_codec() {
  return Record<LaneRoots>("LaneRoots")
      .field("base", &LaneRoots::base, record::optional(record::string()))
      .field("test", &LaneRoots::test, record::optional(record::string()))
      .field("final", &LaneRoots::final_, record::optional(record::string()))
      .codec();
}

// The 0.85 here applies when a file lacks the key, the member initializer in GateConfig when there
// is no file at all. Both must change together, and the same holds for ring_size.
record::Codec<GateConfig> gate_codec() {
  return Record<GateConfig>("GateConfig").field("min_score", &GateConfig::min_score, record::f64(), 0.85).codec();
}

record::Codec<HistoryConfig> history_codec() {
  return Record<HistoryConfig>("HistoryConfig")
      .field("ring_size", &HistoryConfig::ring_size, record::u64(), std::uint64_t{5})
      .codec();
}

record::Codec<CandidateEntry> candidate_codec() {
  // The name has no default, so an entry without one makes the whole file fail to parse.
  return Record<CandidateEntry>("CandidateEntry")
      .field("name", &CandidateEntry::name, record::string())
      .field("path", &CandidateEntry::path, record::optional(record::string()))
      .field("score", &CandidateEntry::score, record::optional(record::f64()))
      .codec();
}

const record::Codec<CrucibleFile>& file_codec() {
  static const auto codec = Record<CrucibleFile>("CrucibleFile")
                                .field("enabled", &CrucibleFile::enabled, record::boolean(), false)
                                .field("active_model", &CrucibleFile::active_model, record::optional(record::string()))
                                .field("lanes", &CrucibleFile::lanes, lanes_codec(), LaneRoots{})
                                .field("gate", &CrucibleFile::gate, gate_codec(), GateConfig{})
                                .field("history", &CrucibleFile::history, history_codec(), HistoryConfig{})
                                .field("candidates", &CrucibleFile::candidates, record::list(candidate_codec()),
                                       std::vector<CandidateEntry>{})
                                .field("pending_auto", &CrucibleFile::pending_auto,
                                       record::optional(record::string()))
                                .codec();
  return codec;
}

// A TOML basic string; bytes that are not UTF-8 become U+FFFD, which TOML
// requires of its text.
std::string toml_string(std::string_view text) { return record::toml_string(util::utf8::lossy(text)); }

// TOML's plain float form: the shortest round trip, with ".0" where it
// would otherwise read as an integer.
std::string toml_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest form of 1.0 has no point, so it becomes "1.0"; a bare 1 would be a TOML integer.
  // Text with an exponent is already a float.
  std::string s = record::shortest(v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Reads a small regular file whole; nothing (no error) when it is missing.
Result<std::optional<std::string>> read_optional(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the check for a
  // regular file then refuses the pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(Error::io_errno(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return Unexpected(Error::io_errno(err));
  }
  constexpr size_t kMax = 4u << 20;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(Error::io_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use stays bounded even if the file grows while it is
    // read. Exactly 4 MiB is still accepted.
    if (text.size() > kMax) {
      ::close(fd);
      return Unexpected(Error::io_text("crucible.toml is larger than 4 MiB", EFBIG));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// A folder that is missing or cannot be opened counts as empty. Hidden files count as entries.
bool entry_in_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would stop quietly at the first foreign character, and the sign was already dealt
  // with, so "+-3" and "12x" end here. A value beyond 64 bits passes this loop and fails in
  // from_chars.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<CrucibleFile, std::string> parse_file(std::string_view text) {
  auto file = record::read_text(file_codec(), text, record::Source::Toml);
  if (!file) return std::unexpected(file.error().text());
  return *file;
}

// The order matters: in TOML a key after a table header belongs to that table, so the top-level
// values must come before [lanes]. Optional values that are unset leave no line.
std::string encode_file(const CrucibleFile& file) {
  std::string out = fmt::format("enabled = {}\n", file.enabled ? "true" : "false");
  if (file.active_model) out += fmt::format("active_model = {}\n", toml_string(*file.active_model));
  // Written only for an empty list, because TOML forbids defining candidates both as a plain array
  // and through [[candidates]] tables.
  if (file.candidates.empty()) out += "candidates = []\n";
  if (file.pending_auto) out += fmt::format("pending_auto = {}\n", toml_string(*file.pending_auto));
  out += "\n[lanes]\n";
  if (file.lanes.base) out += fmt::format("base = {}\n", toml_string(*file.lanes.base));
  if (file.lanes.test) out += fmt::format("test = {}\n", toml_string(*file.lanes.test));
  if (file.lanes.final_) out += fmt::format("final = {}\n", toml_string(*file.lanes.final_));
  out += fmt::format("\n[gate]\nmin_score = {}\n", toml_float(file.gate.min_score));
  out += fmt::format("\n[history]\nring_size = {}\n", file.history.ring_size);
  for (const auto& c : file.candidates) {
    out += fmt::format("\n[[candidates]]\nname = {}\n", toml_string(c.name));
    if (c.path) out += fmt::format("path = {}\n", toml_string(*c.path));
    if (c.score) out += fmt::format("score = {}\n", toml_float(*c.score));
  }
  return out;
}

std::string visible(std::string_view raw) {
  std::string out;
  // The byte must be unsigned: as a signed char, the bytes of a multi-byte character would be
  // negative, fall below 0x20 and be escaped. As it is, they pass through unchanged.
  for (unsigned char c : util::utf8::lossy(raw)) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

std::string model_name(std::string_view argument) {
  while (argument.ends_with('/')) argument.remove_suffix(1);
  // "org/model/" has lost its last slash by now, so the cut after the remaining one gives "model".
  // An argument of slashes alone gives an empty name.
  auto slash = argument.rfind('/');
  return std::string(slash == std::string_view::npos ? argument : argument.substr(slash + 1));
}

// ---------------------------------------------------------------- paths

namespace paths {

namespace {

fs::path local_root() {
  auto path = util::home_path(".vek/crucible");
  return path ? std::move(*path) : fs::path("./.vek/crucible");
}

// The local root when it holds anything or external roots are not
// preferred; otherwise `best_external`'s pick, if any. The volumes are
// looked for only when the local root holds nothing.
fs::path root_from(const auto& best_external) {
  fs::path local = local_root();
  // Local data wins over any preference, so a crucible in use does not move when a disk is plugged
  // in. If no volume qualifies, the local root is the answer even when empty.
  if (entry_in_folder(local) || !external::prefer_external()) return local;
  return best_external(external::min_free_gb()).value_or(local);
}

}  // namespace

fs::path default_root() {
  return root_from([](std::uint64_t min_gb) { return external::best_external_root(min_gb); });
}

fs::path default_root(const std::vector<fs::path>& volume_parents) {
  return root_from([&](std::uint64_t min_gb) { return external::best_external_root(min_gb, volume_parents); });
}

fs::path root() {
  if (auto v = util::env::get("VEK_CRUCIBLE_ROOT")) return fs::path(*v);
  return default_root();
}

// Each call chooses the root again, and the choice can change once the local root gets its first
// entry. A caller that needs one stable path should keep the result.
fs::path config_path() { return root() / "crucible.toml"; }

fs::path resolve_lane(const fs::path& root, const std::optional<std::string>& override_, std::string_view name) {
  if (override_) {
    fs::path p(*override_);
    // An override of "t" means the folder t under the root, while "/elsewhere" is used as it
    // stands.
    return p.is_absolute() ? p : root / p;
  }
  return root / name;
}

ResolvedLanes resolved_lanes(const fs::path& root, const LaneRoots& lanes) {
  return {resolve_lane(root, lanes.base, "1_base"), resolve_lane(root, lanes.test, "2_test"),
          resolve_lane(root, lanes.final_, "3_final")};
}

}  // namespace paths

// ------------------------------------------------------------- external

namespace external {

std::uint64_t min_free_gb() {
  auto v = util::env::get("VEK_CRUCIBLE_MIN_FREE_GB");
  if (!v) return 15;
  return parse_u64(*v).value_or(15);
}

bool prefer_external() {
  auto v = util::env::get("VEK_CRUCIBLE_PREFER_EXTERNAL");
  if (!v) return true;
  if (*v == "0") return false;
  // Only a five-character value can spell "false". The folding covers ASCII letters alone and so
  // does not depend on the locale.
  if (v->size() == 5) {
    std::string lower;
    for (char c : *v) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "false") return false;
  }
  return true;
}

std::vector<fs::path> volume_parents() { return volume_parents({"/media", "/run/media"}); }

std::vector<fs::path> volume_parents(const std::vector<fs::path>& mount_folders) {
  // When no mount folder holds anything there is no user's folder in them,
  // and the user database (a lookup that may ask a name service) is not
  // asked for the name.
  if (std::none_of(mount_folders.begin(), mount_folders.end(), entry_in_folder)) return {};
  auto user = util::home_dir() ? util::user_name() : std::nullopt;
  // The name becomes a path component, so one such as "../x" must not lead out of the mount
  // folder. Without a home folder or a user name there are no parents either.
  if (!user || !util::is_plain_name(*user)) return {};
  std::vector<fs::path> out;
  for (const auto& folder : mount_folders) out.push_back(folder / *user);
  return out;
}

std::optional<fs::path> best_external_root(std::uint64_t min_gb, const std::vector<fs::path>& parents) {
  constexpr std::uint64_t kGiB = 1073741824ull;
  // The product is capped because it could wrap: 17179869184 GiB is exactly 2^64 bytes, which
  // would become 0 and let every volume pass.
  std::uint64_t threshold = min_gb > std::numeric_limits<std::uint64_t>::max() / kGiB
                                ? std::numeric_limits<std::uint64_t>::max()
                                : min_gb * kGiB;
  std::optional<fs::path> best;
  std::uint64_t best_free = 0;
  for (const auto& parent : parents) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      std::error_code sec;
      if (!fs::is_directory(p, sec)) continue;
      struct statvfs sv{};
      if (::statvfs(p.c_str(), &sv) != 0) continue;
      // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast
      // makes the multiplication 64 bits wide.
      std::uint64_t free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
      if (free < threshold) continue;
      // The test on best lets a volume with 0 bytes free be chosen when the threshold is 0. The
      // strict comparison keeps the earlier volume on a tie.
      if (!best || free > best_free) {
        best = p;
        best_free = free;
      }
    }
  }
  if (!best) return std::nullopt;
  return *best / ".vek-crucible";
}

std::optional<fs::path> best_external_root(std::uint64_t min_gb) {
  return best_external_root(min_gb, volume_parents());
}

}  // namespace external

// --------------------------------------------------------------- config

namespace save {

// Only a missing file yields defaults. A file that cannot be read or parsed is an error, which
// stops update_at from overwriting it with defaults.
Result<CrucibleFile> load_file_at(const fs::path& path) {
  auto text = read_optional(path);
  if (!text) return Unexpected(text.error());
  if (!*text) return CrucibleFile{};
  auto file = parse_file(**text);
  if (!file) return Unexpected(Error::config(fmt::format("crucible.toml: {}", file.error())));
  return *file;
}

Result<CrucibleFile> load_file_fresh() { return load_file_at(paths::config_path()); }

Result<void> save_file_at(const fs::path& path, const CrucibleFile& file) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message())));
  }
  if (auto ok = util::atomic::atomic_write(path, encode_file(file)); !ok) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", path.string(), ok.error().display())));
  }
  return {};
}

Result<void> save_file(const CrucibleFile& file) { return save_file_at(paths::config_path(), file); }

// Returns the record as written. If the read or the change fails, nothing is saved and the file on
// disk stays as it was.
Result<CrucibleFile> update_at(const fs::path& path, const std::function<Result<void>(CrucibleFile&)>& change) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The lock file lives beside crucible.toml, so the folder has to exist before the lock is
    // taken.
    fs::create_directories(path.parent_path(), ec);
  }
  fs::path lock_path = path;
  lock_path += ".lock";
  // Taken before the read and held until the function returns. With a later lock two processes
  // could start from the same text, and the second write would drop the first one's change.
  local::registry::FileLock lock(lock_path);
  auto file = load_file_at(path);
  if (!file) return Unexpected(file.error());
  if (auto ok = change(*file); !ok) return Unexpected(ok.error());
  if (auto ok = save_file_at(path, *file); !ok) return Unexpected(ok.error());
  return *file;
}

Result<CrucibleFile> update(const std::function<Result<void>(CrucibleFile&)>& change) {
  // The path is worked out once, so the lock, the read and the write all concern the same file
  // even if the choice of root changes meanwhile.
  return update_at(paths::config_path(), change);
}

}  // namespace save

namespace config {

Result<CrucibleConfig> load_at(const fs::path& root) {
  auto file = save::load_file_at(root / "crucible.toml");
  // Leaving here means that a broken file causes no lane folders to be made.
  if (!file) return Unexpected(file.error());
  CrucibleConfig c{root, *file, paths::resolved_lanes(root, file->lanes)};
  for (const auto& lane : {c.lanes.base, c.lanes.test, c.lanes.final_}) {
    std::error_code ec;
    // Lanes made under the local root also give it entries, so paths::default_root keeps choosing
    // it from then on.
    fs::create_directories(lane, ec);
    if (ec) break;
  }
  return c;
}

Result<CrucibleConfig> load() {
  static std::mutex mu;
  static std::optional<CrucibleConfig> cell;
  // Held during the load as well, so simultaneous first callers make the settings once. A failure
  // is not kept and the next call tries again; after a success, later changes to the file or the
  // environment are not seen here.
  std::lock_guard lock(mu);
  if (cell) return *cell;
  auto made = load_at(paths::root());
  if (!made) return made;
  cell = std::move(*made);
  return *cell;
}

}  // namespace config

// ---------------------------------------------------------------- lanes

namespace lanes {

fs::path normalize(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return path;
  return out;
}

bool is_under_base(const fs::path& path, const fs::path& base) {
  // Links are resolved on both sides first, so a path that reaches the base through a symbolic
  // link still counts as inside it.
  fs::path p = normalize(path).lexically_normal();
  fs::path b = normalize(base).lexically_normal();
  auto pi = p.begin();
  // Whole components are compared, so "1_base_old" is not taken for something inside "1_base". The
  // base itself counts as inside.
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

Error base_refusal(const fs::path& base) {
  return Error::permission_denied(fmt::format("never_mutate_base: writes to {} are forbidden", base.string()));
}

}  // namespace lanes

// ----------------------------------------------------------- serve_path

namespace serve_path {

std::optional<fs::path> served_path_for(const CrucibleConfig& config) {
  std::vector<fs::path> candidates;
  if (config.file.active_model) candidates.push_back(config.lanes.final_ / *config.file.active_model / "active");
  candidates.push_back(config.lanes.final_ / "_auto" / "active");
  for (const auto& c : candidates) {
    std::error_code ec;
    // fs::status follows the link, so one whose target was deleted counts as absent and the next
    // candidate is tried. The result is the link's own path, not its target.
    if (fs::exists(fs::status(c, ec))) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> active_served_path() {
  // Uses the cached settings, so active_model is the one first loaded, while the links are looked
  // at on each call. A load failure reads as no served model.
  auto config = config::load();
  if (!config) return std::nullopt;
  return served_path_for(*config);
}

std::optional<fs::path> peek_served_path() {
  // Avoids config::load on purpose: that would create the lanes and fix the settings for the rest
  // of the process.
  const fs::path root = paths::root();
  auto file = save::load_file_at(root / "crucible.toml");
  if (!file) return std::nullopt;
  return served_path_for(CrucibleConfig{root, *file, paths::resolved_lanes(root, file->lanes)});
}

void install(std::string_view configured_model, bool env_was_set) {
  local::set_served_path_source(&active_served_path);
  if (env_was_set) return;
  const std::string builtin = local::default_local_model();
  const auto slash = builtin.rfind('/');
  // The built-in name also counts without its prefix: for "org/m", both "org/m" and "m" are the
  // default.
  const bool is_default = configured_model.empty() || configured_model == builtin ||
                          (slash != std::string::npos && configured_model == builtin.substr(slash + 1));
  // The variable is removed only while it still holds the configured value. The disk is consulted
  // last, when the cheaper tests have passed.
  if (is_default && util::env::get("VEK_MLX_MODEL").value_or("") == configured_model && peek_served_path()) {
    util::env::unset("VEK_MLX_MODEL");
  }
}

}  // namespace serve_path

}  // namespace vek::crucible
