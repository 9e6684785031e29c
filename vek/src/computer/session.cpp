/*
 * Keeps the computer session in one small TOML file and changes it by rewriting that file whole.
 * The codec turns stored text into a ComputerSession and render turns one back into text, so the
 * two must agree on key names and value kinds. Reads, writes and the lock all take their location
 * from session_path. start_session replaces whatever was stored, while stop_session and approve
 * read the session, change it and write it back, holding a Lock from before the read until after
 * the write.
 */
#include "computer/session.hpp"

#include <fmt/format.h>

#include "computer/files.hpp"
#include "computer/util.hpp"
#include "computer/x11.hpp"
#include "record/record.hpp"
#include "record/toml_text.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::computer::session {

namespace {

// The reading half of the stored form. render leaves empty optionals out, so those fields are
// declared optional here, and a field known only to this codec would vanish at the next rewrite.
// It is built once, at first use, and the returned reference stays valid afterwards.
const record::Codec<ComputerSession>& codec() {
  static const auto c = record::Record<ComputerSession>("ComputerSession")
                            .field("enabled", &ComputerSession::enabled, record::boolean())
                            .field("mode", &ComputerSession::mode, record::string())
                            .field("target_app", &ComputerSession::target_app, record::string())
                            .field("target_pid", &ComputerSession::target_pid, record::optional(record::u32()))
                            .field("target_bundle_id", &ComputerSession::target_bundle_id,
                                   record::optional(record::string()))
                            .field("target_window_id", &ComputerSession::target_window_id,
                                   record::optional(record::u64()))
                            .field("last_snapshot_id", &ComputerSession::last_snapshot_id,
                                   record::optional(record::string()))
                            .field("last_state_hash", &ComputerSession::last_state_hash,
                                   record::optional(record::string()))
                            .field("paused_reason", &ComputerSession::paused_reason,
                                   record::optional(record::string()))
                            .field("approved_actions", &ComputerSession::approved_actions,
                                   record::list(record::string()), std::vector<std::string>{})
                            .field("updated_at_ms", &ComputerSession::updated_at_ms, record::u64())
                            .codec();
  return c;
}

std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::quoted(*v)) : "None";
}

}  // namespace

ComputerSession ComputerSession::make(std::string target_app, std::string mode) {
  ComputerSession s;
  s.enabled = true;
  s.mode = std::move(mode);
  s.target_app = std::move(target_app);
  s.updated_at_ms = util::now_ms();
  return s;
}

std::expected<std::filesystem::path, std::string> session_path() {
  auto home = vek::util::home_dir();
  if (!home) return std::unexpected(std::string("home directory not found"));
  return *home / ".vek" / "computer-session.toml";
}

std::expected<ComputerSession, std::string> read_session() {
  auto path = session_path();
  if (!path) return std::unexpected(path.error());
  auto text = vek::util::read_text_file(*path, vek::util::kMaxSettingsFileBytes);
  // A missing file and any other read failure both come back as "not enabled"; text that was read
  // but does not fit the codec gets the separate message below.
  if (!text)
    return std::unexpected(fmt::format("computer session not enabled at {}: {}", path->string(), text.error().display()));
  auto s = record::read_text(codec(), *text, record::Source::Toml, true);
  if (!s) return std::unexpected(fmt::format("invalid computer session TOML: {}", s.error().text()));
  return *s;
}

std::string render(const ComputerSession& s) {
  std::string out;
  out += fmt::format("enabled = {}\n", s.enabled ? "true" : "false");
  out += fmt::format("mode = {}\n", record::toml_string(s.mode));
  out += fmt::format("target_app = {}\n", record::toml_string(s.target_app));
  if (s.target_pid) out += fmt::format("target_pid = {}\n", *s.target_pid);
  if (s.target_bundle_id) out += fmt::format("target_bundle_id = {}\n", record::toml_string(*s.target_bundle_id));
  if (s.target_window_id) out += fmt::format("target_window_id = {}\n", *s.target_window_id);
  if (s.last_snapshot_id) out += fmt::format("last_snapshot_id = {}\n", record::toml_string(*s.last_snapshot_id));
  if (s.last_state_hash) out += fmt::format("last_state_hash = {}\n", record::toml_string(*s.last_state_hash));
  if (s.paused_reason) out += fmt::format("paused_reason = {}\n", record::toml_string(*s.paused_reason));
  const auto& a = s.approved_actions;
  // The list has three layouts: [] when empty, ["click"] on one line for a single kind, and one
  // indented entry a line for two or more. The comma after the last entry is valid in a TOML
  // array.
  if (a.empty()) {
    out += "approved_actions = []\n";
  } else if (a.size() == 1) {
    out += fmt::format("approved_actions = [{}]\n", record::toml_string(a[0]));
  } else {
    out += "approved_actions = [\n";
    for (const auto& k : a) out += fmt::format("    {},\n", record::toml_string(k));
    out += "]\n";
  }
  out += fmt::format("updated_at_ms = {}\n", s.updated_at_ms);
  return out;
}

std::string debug_text(const ComputerSession& s) {
  std::string approved;
  // The separator depends on what has been gathered so far, so the first kind gets none: click and
  // scroll give "click", "scroll".
  for (const auto& k : s.approved_actions) approved += (approved.empty() ? "" : ", ") + util::quoted(k);
  return fmt::format(
      "ComputerSession {{ enabled: {}, mode: {}, target_app: {}, target_pid: {}, target_bundle_id: {}, "
      "target_window_id: {}, last_snapshot_id: {}, last_state_hash: {}, paused_reason: {}, approved_actions: [{}], "
      "updated_at_ms: {} }}",
      s.enabled, util::quoted(s.mode), util::quoted(s.target_app),
      s.target_pid ? fmt::format("Some({})", *s.target_pid) : "None", opt_debug(s.target_bundle_id),
      s.target_window_id ? fmt::format("Some({})", *s.target_window_id) : "None", opt_debug(s.last_snapshot_id),
      opt_debug(s.last_state_hash), opt_debug(s.paused_reason), approved, s.updated_at_ms);
}

std::expected<void, std::string> write_session(const ComputerSession& s) {
  auto path = session_path();
  if (!path) return std::unexpected(path.error());
  // The first write may come before the folder exists, and write_private needs it in place.
  if (auto made = files::make_dirs(path->parent_path()); !made) return made;
  return files::write_private(*path, render(s));
}

// Holding the file lock behind a pointer keeps files.hpp out of the header.
struct Lock::Impl {
  std::optional<files::FileLock> lock;
};

Lock::Lock() : impl_(new Impl) {
  // Without a home directory there is no path to lock and the optional stays empty; the read or
  // write that follows then fails on the same missing home.
  if (auto path = session_path()) impl_->lock.emplace(*path);
}

Lock::~Lock() { delete impl_; }

std::expected<ComputerSession, std::string> start_session(std::string_view app, std::string_view mode) {
  ComputerSession s = ComputerSession::make(std::string(app), std::string(mode));
  // The look-up starts several child processes, each with its own time limit, so it runs before
  // the lock is taken and other processes do not wait for it.
  if (auto state = x11::inspect_app(app)) {
    s.target_pid = state->pid;
    s.target_bundle_id = state->bundle_id;
  }
  Lock lock;
  if (auto w = write_session(s); !w) return std::unexpected(w.error());
  return s;
}

std::expected<ComputerSession, std::string> stop_session() {
  Lock lock;
  auto s = read_session();
  // Stopping needs a stored session: when none can be read, the read error is returned and no file
  // is created.
  if (!s) return s;
  s->enabled = false;
  // Only the state, reason and time change; target, snapshot and approvals stay in the file until
  // start_session replaces them.
  s->paused_reason = "stopped_by_user";
  s->updated_at_ms = util::now_ms();
  if (auto w = write_session(*s); !w) return std::unexpected(w.error());
  return s;
}

std::expected<ComputerSession, std::string> approve(std::string_view kind) {
  Lock lock;
  auto s = read_session();
  if (!s) return s;
  auto& kinds = s->approved_actions;
  // A kind already in the list leaves the file untouched, so repeated approvals neither grow the
  // list nor cause a write.
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    kinds.emplace_back(kind);
    if (auto w = write_session(*s); !w) return std::unexpected(w.error());
  }
  return s;
}

}  // namespace vek::computer::session
