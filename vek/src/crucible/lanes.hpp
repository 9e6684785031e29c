#pragma once

#include <filesystem>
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
// Rotates the old link away and puts the new one in place; when the swap
// fails the old link is put back.
Result<void> flip(const fs::path& slot, const fs::path& target);
// Copies the source into <slot>/weights/vN.
Result<fs::path> freeze_into_final(const fs::path& source, const fs::path& slot);
// The promotion gate: a recorded score at least gate.min_score.
Result<void> gate_check(const CrucibleFile& file, std::string_view name);
// The served folder for `config` as crucible.toml now stands.
std::optional<fs::path> current_served(const CrucibleConfig& config);

// Serve `path` now: the running server is told to switch (in-process, no
// environment change) and waited for.
Result<void> bounce_live(const fs::path& path);
// The same only when no other vek process uses the local server; true when
// it was done.
Result<bool> apply_after_promote(const fs::path& path);

Result<fs::path> run_promote(const CrucibleConfig& config, std::string_view name);
Result<fs::path> run_rollback(const CrucibleConfig& config, std::string_view name);

}  // namespace vek::crucible::lanes
