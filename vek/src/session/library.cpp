/*
 * Lists, filters and changes stored sessions, each kept as a file in either the live folder or the
 * archive folder. Listing goes from file names to parsed rows, then sorts and filters them, and
 * passes over files it cannot read. Changes go the other way: the id is resolved to a path, the
 * session loaded, altered in memory and saved again, and a failed step ends the operation with an
 * error. Nothing is cached here between calls, so the files themselves are the only state.
 */
#include "session/library.hpp"


#include <algorithm>
#include <system_error>

#include "util/utf8.hpp"
#include "provider/text_util.hpp"
#include "session/session_file.hpp"
#include "util/files.hpp"
#include "util/text_file.hpp"

namespace vek::session::storage {

namespace {

namespace fs = std::filesystem;

Unexpected not_found(std::string_view id) {
  return Unexpected(Error::cli(fmt::format("session not found: {}", id)));
}

using util::utf8::lower;

// The error_code overload keeps exists from throwing; a path that cannot be examined counts as
// missing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Resolves and loads a stored session for the changing operations.
Result<std::pair<fs::path, Session>> resolve_and_load(std::string_view id) {
  auto path = resolve_session_path(id);
  if (!path) return not_found(id);
  // A file that is found but cannot be loaded gets its own message, and the caller stops before
  // writing anything over it.
  auto session = load_from_file(*path);
  if (!session) return Unexpected(Error::cli(fmt::format("cannot load session: {}", id)));
  return std::pair{*path, std::move(*session)};
}

// Saves into the folder the session was loaded from, so tagging or renaming does not move it
// between live and archive.
Result<void> save_beside(const fs::path& path, const Session& session) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return Unexpected(Error::cli("invalid session path"));
  return save_to_dir(session, dir);
}

}  // namespace

// A folder that is missing or cannot be opened gives an empty list. The iterator is advanced by
// hand with an error code because a range-for would throw; an error midway keeps what was found so
// far.
std::vector<std::pair<std::string, fs::path>> list_sessions(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string ext = p.extension().native();
    std::string stem = p.stem().native();
    // The comparison is exact, so "a.json" is listed under "a" but "a.JSON" is skipped.
    if (ext != ".toml" && ext != ".yaml" && ext != ".json") continue;
    if (!provider::text::is_utf8(stem)) continue;
    out.emplace_back(std::move(stem), p);
  }
  // Descending by stem, so "b" comes before "a". Files that share a stem but differ in extension
  // all stay in the list.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::optional<SessionListing> read_listing(const fs::path& path) {
  auto text = util::read_text_file(path, kMaxSessionFileBytes);
  if (!text) return std::nullopt;
  auto raw = parse_session_raw(path, *text);
  if (!raw) return std::nullopt;
  SessionListing row;
  row.id = std::move(raw->id);
  row.title = std::move(raw->title);
  row.tag = std::move(raw->tag);
  row.workdir = std::move(raw->workdir);
  row.forked_from = std::move(raw->forked_from);
  row.archived = raw->archived;
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  // A failed time lookup only leaves modified empty; the row is still returned.
  if (!ec) row.modified = t;
  return row;
}

std::vector<SessionListing> list_sessions_filtered(const SessionFilter& filter) {
  std::vector<SessionListing> rows;
  auto add_folder = [&rows](const std::optional<fs::path>& dir, bool archived) {
    if (!dir) return;
    for (const auto& [stem, path] : list_sessions(*dir)) {
      auto row = read_listing(path);
      if (!row) continue;
      // The folder decides, not the flag stored in the file: a session in the archive folder is
      // shown as archived even if its file says otherwise.
      row->archived = archived;
      rows.push_back(std::move(*row));
    }
  };
  add_folder(sessions_dir(), false);
  if (filter.include_archived) add_folder(archived_dir(), true);

  // A row without a time sorts as if modified at the Unix epoch.
  const auto epoch = std::chrono::time_point_cast<fs::file_time_type::duration>(
      fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{}));
  // Newest first. The sort is stable, so rows with equal times keep live before archived and,
  // within a folder, the order of list_sessions.
  std::stable_sort(rows.begin(), rows.end(), [&epoch](const SessionListing& a, const SessionListing& b) {
    return a.modified.value_or(epoch) > b.modified.value_or(epoch);
  });

  if (filter.tag) {
    // The tag must match exactly, including case, and untagged rows are dropped.
    std::erase_if(rows, [&](const SessionListing& r) { return !r.tag || *r.tag != *filter.tag; });
  }
  if (filter.query) {
    // Query and fields are both lowercased, so "API" finds the workdir "/src/api". An empty query
    // is found in any field and removes nothing.
    std::string q = lower(*filter.query);
    std::erase_if(rows, [&](const SessionListing& r) {
      for (std::string_view field : {std::string_view(r.id), std::string_view(r.title ? *r.title : ""),
                                     std::string_view(r.tag ? *r.tag : ""), std::string_view(r.workdir)}) {
        if (lower(field).find(q) != std::string::npos) return false;
      }
      return true;
    });
  }
  return rows;
}

// Passing no tag clears the stored one.
Result<void> tag_session(std::string_view id, std::optional<std::string> tag) {
  auto found = resolve_and_load(id);
  if (!found) return Unexpected(found.error());
  found->second.tag = std::move(tag);
  return save_beside(found->first, found->second);
}

Result<void> rename_session(std::string_view id, std::string_view title) {
  auto found = resolve_and_load(id);
  if (!found) return Unexpected(found.error());
  found->second.title = std::string(title);
  return save_beside(found->first, found->second);
}

// The source file is left as it is. The copy goes to the live folder wherever the source was
// found, and is returned only once it has been saved.
Result<Session> fork_session(std::string_view id) {
  auto found = resolve_and_load(id);
  if (!found) return Unexpected(found.error());
  auto dir = sessions_dir();
  if (!dir) return Unexpected(Error::cli("cannot determine home directory"));
  const Session& source = found->second;
  Session fork = Session::create(source.workdir);
  fork.messages = source.messages;
  fork.title = source.title;
  fork.tag = source.tag;
  fork.branch = source.branch;
  fork.provider = source.provider;
  fork.model = source.model;
  fork.forked_from = source.id;
  if (auto saved = save_to_dir(fork, *dir); !saved) return Unexpected(saved.error());
  return fork;
}

Result<void> delete_session(std::string_view id) {
  auto path = resolve_session_path(id);
  if (!path) return not_found(id);
  // The trash step comes first: if it fails, the checkpoints are still there for the session that
  // remains.
  if (auto moved = util::trash::move_to_trash(*path); !moved) return moved;
  // The session's checkpoints (the shadow repository named by its id, a
  // valid file name here) go with it: they are vek's own copies.
  if (auto dir = sessions_dir()) {
    std::error_code ec;
    // With sessions in "/x/sessions" this removes "/x/checkpoints/<id>" for good, not to the
    // trash. The error code is ignored, so leftover checkpoints do not turn the deletion into a
    // failure.
    fs::remove_all(dir->parent_path() / "checkpoints" / std::string(id), ec);
  }
  return {};
}

Result<void> archive_session(std::string_view id) {
  auto dir = sessions_dir();
  auto archive = archived_dir();
  if (!dir || !archive) return Unexpected(Error::cli("cannot determine home directory"));
  // The id is checked before it becomes part of a path. Only the live folder is searched, so a
  // session found only in the archive is reported as not found.
  if (!is_valid_session_id(id)) return not_found(id);
  fs::path source = session_path(*dir, id);
  if (!path_exists(source)) return not_found(id);
  std::error_code ec;
  fs::create_directories(*archive, ec);
  if (ec) return Unexpected(Error::io(ec, ec.message()));
  fs::path target = session_path(*archive, id);
  auto session = load_from_file(source);
  if (!session) {
    // A file that cannot be loaded can still be archived: it is moved unchanged, without setting
    // the archived flag inside it.
    fs::rename(source, target, ec);
    if (ec) return Unexpected(Error::io(ec, ec.message()));
    return {};
  }
  session->archived = true;
  // The archive copy is written before the live file is touched, so a failed save leaves the
  // original in place.
  if (auto saved = save_to_dir(*session, *archive); !saved) return Unexpected(saved.error());
  // If both folders led to the same path, the file just saved would be the source, and trashing it
  // would lose the session.
  if (source != target && path_exists(source)) return util::trash::move_to_trash(source);
  return {};
}

}  // namespace vek::session::storage
