#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crucible/config.hpp"
#include "error/error.hpp"

// Final-lane slots: frozen versions under weights/vN, the `active` link to
// the staged copy being served, earlier links under history/vN; promotion
// behind the score gate, rollback, and telling the local server.
namespace vek::crucible::lanes {

// "v" + one more than the largest "v<digits>" entry of the folder ("v1"
// when there is none or it cannot be read).
std::string next_version(const fs::path& folder);
// Makes `link` a symbolic link to `target` in one rename of a temporary
// link `<link>.tmp-<name>` (a stale link of that name is replaced).
Result<void> atomic_symlink(const fs::path& target, const fs::path& link);
// Moves the `active` link into history under the next version; nothing
// when there is no link.
Result<std::optional<fs::path>> rotate_active_to_history(const fs::path& active, const fs::path& history);
// Puts the new link in place of `active`, the old one kept in history
// under the next version (given back; nothing when there was none). The
// link names the old target or the new one at every moment; when the swap
// fails the old link stays.
Result<std::optional<fs::path>> flip(const fs::path& slot, const fs::path& target);
// Undoes a flip: `active` names the kept link's target again and the kept
// entry goes (without one, `active` goes).
void undo_flip(const fs::path& slot, const std::optional<fs::path>& kept);
// Copies the source into <slot>/weights/vN.
Result<fs::path> freeze_into_final(const fs::path& source, const fs::path& slot);
// The promotion gate: a recorded score at least gate.min_score.
Result<void> gate_check(const CrucibleFile& file, std::string_view name);
// The served folder for `config` as crucible.toml now stands.
std::optional<fs::path> current_served(const CrucibleConfig& config);

// The argument vector of a server process vek started (varnix-server in a
// session of its own, spawned through an intermediate process so that its
// group leader is gone) listening at host:port; `cmdline` is the NUL
// separated form of /proc/<pid>/cmdline.
bool is_vek_started_server(std::string_view cmdline, std::string_view host, std::uint16_t port);
// Makes a running local server serve `path`: it is asked to switch in
// place where it offers that; else, when vek started it, it is stopped
// (by its process group) and one is started on `path`, which this process
// remembers. A server of another kind is left as it is and the error says
// so. Nothing is done when no server answers or it already serves `path`;
// the model's own readiness is not awaited. `cancelled` (polled while the
// server switches) gives the wait up.
Result<void> serve_now(const fs::path& path, const std::function<bool()>& cancelled = {});
// Whether serve_now of this process put a server of its own in place of
// the one that ran.
bool replaced_server();
// After serve_now: the server serves `path` again (switched in place, or
// the one started in place of vek's stopped and one started on `path`,
// which outlives this process as the first did), and it is awaited.
Result<void> give_back_to(const fs::path& path);
// Serve `path` now and wait until it is ready, or until `cancelled` says.
Result<void> bounce_live(const fs::path& path, const std::function<bool()>& cancelled);
Result<void> bounce_live(const fs::path& path);

Result<fs::path> run_promote(const CrucibleConfig& config, std::string_view name);
Result<fs::path> run_rollback(const CrucibleConfig& config, std::string_view name);

}  // namespace vek::crucible::lanes
