#include "crucible/lanes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>

#include <fmt/format.h>

#include "crucible/stage.hpp"
#include "local/backends.hpp"
#include "local/lifecycle.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::lanes {

namespace {

std::string shown(const fs::path& p) { return util::utf8::lossy(p.string()); }

std::optional<std::uint64_t> version_number(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v') return std::nullopt;
  std::string_view digits = name.substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool is_link(const fs::path& p) {
  struct stat sb{};
  return ::lstat(p.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

bool exists_nofollow(const fs::path& p) {
  struct stat sb{};
  return ::lstat(p.c_str(), &sb) == 0;
}

// The frozen version whose staged copy `entry` was, found by its entry
// name; nothing when no version of the slot stages there.
std::optional<fs::path> frozen_for_entry(const fs::path& slot, const fs::path& entry) {
  std::error_code ec;
  fs::directory_iterator it(slot / "weights", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (stage::entry_name(it->path()) == entry.filename().string()) return it->path();
  }
  return std::nullopt;
}

stage::SpaceOptions space_for(const CrucibleConfig& config) {
  stage::SpaceOptions o;
  o.served = current_served(config);
  return o;
}

}  // namespace

std::string next_version(const fs::path& folder) {
  std::uint64_t top = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!util::utf8::valid(name)) continue;
    if (auto v = version_number(name); v && *v > top) top = *v;
  }
  return fmt::format("v{}", top + 1);
}

Result<void> atomic_symlink(const fs::path& target, const fs::path& link) {
  std::string name = target.filename().string();
  if (name.empty() || !util::utf8::valid(name)) name = "v";
  fs::path tmp = link;
  tmp.replace_extension("tmp-" + name);
  // A temporary link left by an interrupted flip is ours: replace it rather
  // than block every later flip. Anything else there is not touched.
  if (is_link(tmp)) ::unlink(tmp.c_str());
  std::error_code ec;
  fs::create_symlink(target, tmp, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("symlink {}: {}", shown(tmp), ec.message())));
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Error::cli(fmt::format("swap active {}: {}", shown(link), std::strerror(err))));
  }
  return {};
}

Result<std::optional<fs::path>> rotate_active_to_history(const fs::path& active, const fs::path& history) {
  if (!exists_nofollow(active)) return std::optional<fs::path>();
  std::error_code ec;
  fs::create_directories(history, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(history), ec.message())));
  fs::path dest = history / next_version(history);
  if (::rename(active.c_str(), dest.c_str()) != 0) {
    return Unexpected(Error::cli(fmt::format("rotate active→history: {}", std::strerror(errno))));
  }
  return std::optional<fs::path>(dest);
}

Result<std::optional<fs::path>> flip(const fs::path& slot, const fs::path& target) {
  const fs::path active = slot / "active";
  if (!is_link(active)) {
    // Not our link (or none): moved aside whole, and put back on failure.
    auto rotated = rotate_active_to_history(active, slot / "history");
    if (!rotated) return Unexpected(rotated.error());
    if (auto ok = atomic_symlink(target, active); !ok) {
      if (*rotated) (void)::rename((*rotated)->c_str(), active.c_str());
      return Unexpected(ok.error());
    }
    return *rotated;
  }
  // The old link is copied into history and the new one renamed over it,
  // so that `active` names the old target or the new one at every moment,
  // however the flip is interrupted.
  std::error_code ec;
  const fs::path previous = fs::read_symlink(active, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("read {}: {}", shown(active), ec.message())));
  const fs::path history = slot / "history";
  fs::create_directories(history, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(history), ec.message())));
  const fs::path kept = history / next_version(history);
  fs::create_symlink(previous, kept, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("rotate active\u2192history: {}", ec.message())));
  if (auto ok = atomic_symlink(target, active); !ok) {
    ::unlink(kept.c_str());
    return Unexpected(ok.error());
  }
  return std::optional<fs::path>(kept);
}

void undo_flip(const fs::path& slot, const std::optional<fs::path>& kept) {
  const fs::path active = slot / "active";
  if (!kept) {
    ::unlink(active.c_str());
    return;
  }
  std::error_code ec;
  const fs::path previous = fs::read_symlink(*kept, ec);
  if (!ec && atomic_symlink(previous, active)) ::unlink(kept->c_str());
}

Result<fs::path> freeze_into_final(const fs::path& source, const fs::path& slot) {
  const fs::path weights = slot / "weights";
  std::error_code ec;
  fs::create_directories(weights, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(weights), ec.message())));
  const fs::path dest = weights / next_version(weights);
  if (auto ok = stage::copy_tree(source, dest); !ok) return Unexpected(ok.error());
  return dest;
}

Result<void> gate_check(const CrucibleFile& file, std::string_view name) {
  const CandidateEntry* entry = nullptr;
  for (const auto& c : file.candidates) {
    if (c.name == name) {
      entry = &c;
      break;
    }
  }
  if (!entry || !entry->score) {
    std::string min = fmt::format("{}", file.gate.min_score);
    return Unexpected(Error::cli(fmt::format(
        "candidate '{}' has no recorded score — run scoring before promote (gate.min_score={})", name, min)));
  }
  if (*entry->score < file.gate.min_score) {
    return Unexpected(Error::cli(fmt::format("candidate '{}' score {:.3f} < gate.min_score {:.3f} — not promoted",
                                             name, *entry->score, file.gate.min_score)));
  }
  return {};
}

std::optional<fs::path> current_served(const CrucibleConfig& config) {
  CrucibleConfig fresh = config;
  if (auto file = save::load_file_at(config.root / "crucible.toml")) fresh.file = *file;
  return serve_path::served_path_for(fresh);
}

bool is_vek_started_server(std::string_view cmdline, std::string_view host, std::uint16_t port) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    words.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // Exactly the vector the local engine starts the server with: the
  // program by the path it found (beside vek, else on PATH).
  if (words.size() != 7 || words[1] != "--model" || words[3] != "--host" || words[4] != host ||
      words[5] != "--port" || words[6] != fmt::format("{}", port))
    return false;
  const auto program = local::server_program();
  return words[0] == "varnix-server" || (program && words[0] == program->string());
}

namespace {

constexpr auto kServerGone = std::chrono::seconds(15);

// A /proc file of a process (its size reads as 0, so it is read to its end).
std::optional<std::string> read_proc(const fs::path& path, size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < most) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}
constexpr auto kServerUp = std::chrono::seconds(60);

// The process group of the server vek started at the settings' address:
// a process of this user whose arguments are the local engine's, in a
// session whose leader (the intermediate process) has exited, so its group
// is not its own pid. A server the user started from a shell is never it.
std::optional<int> vek_server_group(const local::MlxSettings& settings) {
  std::error_code ec;
  const uid_t me = ::getuid();
  size_t seen = 0;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++seen > 1'000'000) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat sb{};
    if (::stat(it->path().c_str(), &sb) != 0 || sb.st_uid != me) continue;
    auto cmdline = read_proc(it->path() / "cmdline", 65536);
    if (!cmdline || !is_vek_started_server(*cmdline, settings.host, settings.port)) continue;
    auto stat = read_proc(it->path() / "stat", 4096);
    if (!stat) continue;
    // pid (comm) state ppid pgrp session ...: comm may hold blanks and
    // brackets, so the fields are read after its last ")".
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    long pid = 0, ppid = 0, group = 0, session = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &group, &session) != 4) continue;
    pid = std::strtol(name.c_str(), nullptr, 10);
    if (group > 1 && group == session && group != pid) return static_cast<int>(group);
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Stops the server in that group and starts one on the settings' model,
// waiting until it answers (not for its model).
Result<int> replace_server(int group, const local::MlxSettings& settings) {
  local::stop_started(local::StartedServer{group});
  if (!wait_until([&] { return !local::is_server_up(settings); }, kServerGone))
    return Unexpected(Error::cli(fmt::format("the local server at {} did not stop", local::server_address(settings))));
  auto started = local::backend_for(settings.backend).start_server(settings);
  if (!started) return Unexpected(started.error());
  if (!started->group) return Unexpected(Error::cli("the local server was started without a process group"));
  if (!wait_until([&] { return local::is_server_up(settings); }, kServerUp)) {
    local::stop_started(*started);
    return Unexpected(Error::cli(fmt::format("the local server started on {} did not answer at {}",
                                             shown(fs::path(settings.model)), local::server_address(settings))));
  }
  return *started->group;
}

}  // namespace

namespace {

// The group of the server serve_now started in place of the one that ran.
std::mutex g_replaced_mu;
std::optional<int> g_replaced;

}  // namespace

bool replaced_server() {
  std::lock_guard lock(g_replaced_mu);
  return g_replaced.has_value();
}

Result<void> serve_now(const fs::path& path, const std::function<bool()>& cancelled) {
  auto settings = local::MlxSettings::resolve();
  settings.model = path.string();
  if (!local::is_server_up(settings)) return {};
  const auto& backend = local::backend_for(settings.backend);
  if (backend.loads_lazily()) return {};
  const auto state = backend.state(settings);
  if (state.kind == local::ServerState::Kind::Ready && (!state.model || backend.serves(settings, *state.model)))
    return {};
  // The server tried to switch: a model it could not load is reported by
  // the turn or the wait that follows.
  if (backend.switch_model(settings, local::WaitTimes{}.model, cancelled)) return {};
  if (cancelled && cancelled()) return Unexpected(Error::cli("the switch of the local server was interrupted"));
  auto group = vek_server_group(settings);
  if (!group) {
    return Unexpected(Error::cli(fmt::format(
        "the local server at {} cannot switch models while it runs, and it is not one vek started, so it is left "
        "as it is: stop it, or start it with VNXM_RELOAD=1",
        local::server_address(settings))));
  }
  auto started = replace_server(*group, settings);
  if (!started) return Unexpected(started.error());
  std::lock_guard lock(g_replaced_mu);
  g_replaced = *started;
  return {};
}

Result<void> give_back_to(const fs::path& path) {
  auto settings = local::MlxSettings::resolve();
  settings.model = path.string();
  std::optional<int> replaced;
  {
    std::lock_guard lock(g_replaced_mu);
    replaced.swap(g_replaced);
  }
  if (replaced) {
    if (auto started = replace_server(*replaced, settings); !started) return Unexpected(started.error());
  }
  local::EnsureOptions options;
  options.model = path.string();
  return local::ensure_running(local::WaitTimes{}, options);
}

Result<void> bounce_live(const fs::path& path, const std::function<bool()>& cancelled) {
  if (auto switched = serve_now(path, cancelled); !switched) return switched;
  local::EnsureOptions options;
  options.model = path.string();
  options.cancelled = cancelled;
  return local::ensure_running(local::WaitTimes{}, options);
}

Result<void> bounce_live(const fs::path& path) { return bounce_live(path, {}); }

namespace {

// Signals that would end the process are held back while a promotion is
// applied, so it is applied whole or not at all: they are caught (by every
// thread) and raised again once the old dispositions are back. One that
// comes while the server switches to the new model gives that wait up, and
// the promotion is not applied.
std::atomic<int> g_held_signal{0};
void hold_signal(int sig) { g_held_signal.store(sig); }

class HoldSignals {
 public:
  HoldSignals() {
    g_held_signal.store(0);
    struct sigaction sa{};
    sa.sa_handler = &hold_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~HoldSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    if (int sig = g_held_signal.exchange(0); sig != 0) ::raise(sig);
  }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::array<struct sigaction, 4> old_{};
};

// Makes `target` the slot's active model, whole or not at all: the local
// server (when one answers and no session uses it) is switched onto it
// first, then the link is flipped and active_model written; a failure of
// any step puts back what the steps before it changed. True when the
// server now serves it.
Result<bool> make_active(const CrucibleConfig& config, const fs::path& slot, std::string_view name,
                         const fs::path& target, std::string_view verb) {
  const auto before = current_served(config);
  auto settings = local::MlxSettings::resolve();
  const bool bounce = local::registry::snapshot().pids.empty() && local::is_server_up(settings);
  HoldSignals hold;
  auto not_applied = [&](const Error& why) {
    if (bounce && before) (void)give_back_to(*before);
    (void)local::registry::deregister();
    return Unexpected(Error::cli(fmt::format("crucible {}: {} was not applied: {}", verb, visible(name), why.display())));
  };
  if (bounce)
    if (auto ok = bounce_live(target, [] { return g_held_signal.load() != 0; }); !ok) return not_applied(ok.error());
  auto kept = flip(slot, target);
  if (!kept) return not_applied(kept.error());
  auto saved = save::update_at(config.root / "crucible.toml", [&](CrucibleFile& f) -> Result<void> {
    f.active_model = std::string(name);
    return {};
  });
  if (!saved) {
    undo_flip(slot, *kept);
    return not_applied(saved.error());
  }
  return bounce;
}

}  // namespace

Result<fs::path> run_promote(const CrucibleConfig& config, std::string_view name) {
  const fs::path candidate = config.lanes.test / std::string(name);
  std::error_code ec;
  if (std::string(name).empty() || !fs::exists(fs::status(candidate, ec))) {
    return Unexpected(Error::cli(fmt::format("candidate not found: {}", shown(candidate))));
  }
  const fs::path config_file = config.root / "crucible.toml";
  auto file = save::load_file_at(config_file);
  if (!file) return Unexpected(file.error());
  if (auto ok = gate_check(*file, name); !ok) return Unexpected(ok.error());
  const fs::path slot = config.lanes.final_ / std::string(name);
  if (is_under_base(slot, config.lanes.base)) return Unexpected(base_refusal(config.lanes.base));
  fs::create_directories(slot, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(slot), ec.message())));
  auto frozen = freeze_into_final(candidate, slot);
  if (!frozen) return Unexpected(frozen.error());
  auto served = stage::stage(*frozen, space_for(config));
  if (!served) return Unexpected(served.error());
  auto bounced = make_active(config, slot, name, *served, "promote");
  if (!bounced) return Unexpected(bounced.error());
  util::print_out(*bounced ? "crucible: mlx server bounced onto the promoted model\n"
                           : "crucible: promoted; takes effect on next mlx server start\n");
  return slot / "active";
}

Result<fs::path> run_rollback(const CrucibleConfig& config, std::string_view name) {
  const fs::path slot = config.lanes.final_ / std::string(name);
  const fs::path history = slot / "history";
  auto no_history = [&] {
    return Unexpected(Error::cli(fmt::format("no history to roll back to for slot '{}'", name)));
  };
  if (!exists_nofollow(history)) return no_history();
  auto n = version_number(next_version(history));
  if (!n || *n < 2) return no_history();
  const fs::path previous = history / fmt::format("v{}", *n - 1);
  std::error_code ec;
  fs::path target = fs::read_symlink(previous, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("read history link {}: {}", shown(previous), ec.message())));
  // The staged copy may have been reclaimed since: stage its frozen version
  // again rather than point `active` at nothing.
  fs::path resolved = target.is_absolute() ? target : previous.parent_path() / target;
  if (!fs::exists(fs::status(resolved, ec))) {
    auto frozen = frozen_for_entry(slot, resolved);
    if (!frozen) {
      return Unexpected(Error::cli(
          fmt::format("rollback target {} is gone and no frozen version of slot '{}' stages there", shown(resolved), name)));
    }
    auto restaged = stage::stage(*frozen, space_for(config));
    if (!restaged) return Unexpected(restaged.error());
    target = *restaged;
  }
  auto bounced = make_active(config, slot, name, target, "rollback");
  if (!bounced) return Unexpected(bounced.error());
  util::print_out(*bounced ? "crucible: mlx server bounced onto the rolled-back model\n"
                           : "crucible: rolled back; takes effect on next mlx server start\n");
  return slot / "active";
}

}  // namespace vek::crucible::lanes
