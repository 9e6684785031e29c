#include "crucible/lanes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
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

Result<void> flip(const fs::path& slot, const fs::path& target) {
  const fs::path active = slot / "active";
  auto rotated = rotate_active_to_history(active, slot / "history");
  if (!rotated) return Unexpected(rotated.error());
  if (auto ok = atomic_symlink(target, active); !ok) {
    // The slot must not be left without its link: the old one comes back.
    if (*rotated) (void)::rename((*rotated)->c_str(), active.c_str());
    return ok;
  }
  return {};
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

Result<void> bounce_live(const fs::path& path) {
  auto settings = local::MlxSettings::resolve();
  settings.model = path.string();
  if (local::is_server_up(settings)) {
    if (auto ok = local::backend_for(settings.backend).stop_server(settings); !ok) return ok;
  }
  local::EnsureOptions options;
  options.model = path.string();
  return local::ensure_running(local::WaitTimes{}, options);
}

Result<bool> apply_after_promote(const fs::path& path) {
  auto settings = local::MlxSettings::resolve();
  settings.model = path.string();
  auto users = local::registry::snapshot();
  if (!users.pids.empty() || !local::is_server_up(settings)) return false;
  if (auto ok = bounce_live(path); !ok) return Unexpected(ok.error());
  return true;
}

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
  if (auto ok = flip(slot, *served); !ok) return Unexpected(ok.error());
  auto saved = save::update_at(config_file, [&](CrucibleFile& f) -> Result<void> {
    f.active_model = std::string(name);
    return {};
  });
  if (!saved) return Unexpected(saved.error());
  auto bounced = apply_after_promote(*served);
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
  if (auto ok = flip(slot, target); !ok) return Unexpected(ok.error());
  auto saved = save::update_at(config.root / "crucible.toml", [&](CrucibleFile& f) -> Result<void> {
    f.active_model = std::string(name);
    return {};
  });
  if (!saved) return Unexpected(saved.error());
  auto bounced = apply_after_promote(target);
  if (!bounced) return Unexpected(bounced.error());
  util::print_out(*bounced ? "crucible: mlx server bounced onto the rolled-back model\n"
                           : "crucible: rolled back; takes effect on next mlx server start\n");
  return slot / "active";
}

}  // namespace vek::crucible::lanes
