#include "tool/apply_patch.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "tool/file_tools.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "tool/unified_diff.hpp"
#include "util/files.hpp"
#include "util/path.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;
using apply_patch::kDevNull;
using apply_patch::LineTag;

namespace {

bool starts_with_path(const fs::path& path, const fs::path& base) {
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

// Where an absolute path really leads: symbolic links are followed, dangling
// ones too (a write goes through them), and ".." applies to what a link
// resolved to. Nothing for a link loop, an unreadable link or a ".." below a
// missing folder (the system would refuse that path).
std::optional<fs::path> real_location(const fs::path& absolute) {
  std::deque<fs::path> todo(absolute.begin(), absolute.end());
  fs::path real = absolute.root_path();
  if (!todo.empty() && todo.front() == real) todo.pop_front();
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (missing) return std::nullopt;
      real = real.parent_path();
      continue;
    }
    fs::path next = real / part;
    if (missing) {
      real = std::move(next);
      continue;
    }
    std::error_code ec;
    fs::file_status st = fs::symlink_status(next, ec);
    if (st.type() == fs::file_type::not_found) {
      missing = true;
      real = std::move(next);
      continue;
    }
    if (ec) return std::nullopt;
    if (!fs::is_symlink(st)) {
      real = std::move(next);
      continue;
    }
    if (++links > 40) return std::nullopt;
    fs::path link = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (link.is_absolute()) real = link.root_path();
    auto it = link.begin();
    if (link.is_absolute()) ++it;
    todo.insert(todo.begin(), it, link.end());
  }
  return real;
}

bool is_dev_null(const std::optional<std::string>& p) { return p && *p == kDevNull; }

// What would make writing `target` fail half-way through a patch, found
// before anything is written: the target is a folder, or a file stands where
// a parent folder must go. The files as earlier sections leave them count.
std::optional<std::string> write_obstacle(const fs::path& target, const std::string& shown,
                                          const apply_patch::PendingFiles& earlier) {
  enum class Kind { None, File, Folder };
  auto kind_of = [&](const fs::path& p) {
    if (auto real = real_location(p)) {
      if (auto it = earlier.find(*real); it != earlier.end())
        return it->second ? Kind::File : Kind::None;
      for (const auto& [file, text] : earlier)
        if (text && starts_with_path(file, *real)) return Kind::Folder;
    }
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !fs::exists(st) ? Kind::None : fs::is_directory(st) ? Kind::Folder : Kind::File;
  };
  if (kind_of(target) == Kind::Folder)
    return fmt::format("write failed for '{}': {}", shown, os_error_text(EISDIR));
  for (fs::path p = target.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    Kind kind = kind_of(p);
    if (kind == Kind::Folder) break;
    if (kind == Kind::File)
      return fmt::format("cannot create directories for '{}': {}", shown, os_error_text(ENOTDIR));
  }
  return std::nullopt;
}

}  // namespace

// ---- hunks ------------------------------------------------------------------

std::expected<std::string, std::string> apply_patch::hunk::apply_hunk(std::string_view text,
                                                                      const Hunk& hunk) {
  std::vector<parse::PatchLine> lines = parse::split_patch_lines(text);
  bool final_newline = text.ends_with('\n');
  // Added lines take the line end of the file's first line.
  bool file_crlf = !lines.empty() && lines.front().crlf;
  // The last line has no line end yet; should it get one, it is the file's.
  if (!lines.empty() && !final_newline) lines.back().crlf = file_crlf;

  std::vector<std::string_view> old_block;
  size_t new_size = 0;
  for (const auto& l : hunk.lines) {
    if (l.tag != LineTag::Add) old_block.push_back(l.text);
    if (l.tag != LineTag::Remove) ++new_size;
  }
  if (old_block.empty() && new_size == 0) return std::string(text);

  const size_t count = lines.size();
  const size_t k = old_block.size();
  size_t pos = 0;
  if (k == 0) {
    // An empty old range "N,0" names the line after which the new lines go.
    pos = static_cast<size_t>(std::min<uint64_t>(hunk.old_start, count));
  } else {
    if (k > count) return std::unexpected("could not locate hunk context in file");
    const size_t last = count - k;
    size_t hint = hunk.old_start == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(
                                                hunk.old_start - 1, last));
    auto matches = [&](size_t at) {
      for (size_t i = 0; i < k; ++i)
        if (lines[at + i].text != old_block[i]) return false;
      return true;
    };
    bool found = false;
    for (size_t d = 0; !found && (d <= hint || hint + d <= last); ++d) {
      if (d <= hint && matches(hint - d)) {
        pos = hint - d;
        found = true;
      } else if (d > 0 && hint + d <= last && matches(hint + d)) {
        pos = hint + d;
        found = true;
      }
    }
    if (!found) return std::unexpected("could not locate hunk context in file");
  }

  std::vector<parse::PatchLine> out(lines.begin(), lines.begin() + static_cast<long>(pos));
  size_t at = pos;
  for (const auto& l : hunk.lines) {
    switch (l.tag) {
      case LineTag::Context:
        out.push_back(lines[at++]);
        break;
      case LineTag::Remove:
        ++at;
        break;
      case LineTag::Add:
        out.push_back({l.text, l.crlf || file_crlf});
        break;
    }
  }
  out.insert(out.end(), lines.begin() + static_cast<long>(pos + k), lines.end());

  // Whether the file ends with a line end changes only where the hunk
  // reaches the end of the file: there the hunk's own lines (and their
  // "\ No newline at end of file" marks) decide.
  if (pos + k == count && !hunk.lines.empty()) {
    const HunkLine& tail = hunk.lines.back();
    if (tail.tag == LineTag::Context) {
      if (tail.no_newline) final_newline = false;
    } else if (new_size > 0) {
      auto last_new = std::find_if(hunk.lines.rbegin(), hunk.lines.rend(),
                                   [](const HunkLine& l) { return l.tag != LineTag::Remove; });
      final_newline = !last_new->no_newline;
    } else {
      final_newline = true;
    }
  }

  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    result += out[i].text;
    if (i + 1 < out.size() || final_newline) result += out[i].crlf ? "\r\n" : "\n";
  }
  return result;
}

// ---- planning -----------------------------------------------------------------

std::expected<apply_patch::PlannedFile, std::string> apply_patch::plan::plan_file_patch(
    const FilePatch& section, const fs::path& workdir, const PendingFiles& earlier) {
  PlannedFile plan;
  PatchResult& r = plan.result;
  r.is_create = is_dev_null(section.old_path);
  r.is_delete = is_dev_null(section.new_path);
  if (r.is_delete) r.display_path = section.old_path.value_or(std::string(kDevNull));
  else r.display_path = section.new_path ? *section.new_path
                                         : section.old_path.value_or("file");
  if (r.display_path == kDevNull)
    return std::unexpected("patch section names no file (its paths are /dev/null or missing)");

  plan.target = util::path::expand_path(r.display_path, workdir);
  std::error_code ec;
  fs::path root = fs::canonical(workdir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot resolve the working folder: {}", os_error_text(ec.value())));
  auto real = real_location(plan.target);
  if (!real || !starts_with_path(*real, root))
    return std::unexpected(
        fmt::format("refusing '{}': the path leads outside the working folder", r.display_path));
  plan.real = *real;

  // The file as the sections before this one leave it, else as on disk.
  std::optional<std::string> current;
  bool exists = false;
  if (auto it = earlier.find(plan.real); it != earlier.end()) {
    exists = it->second.has_value();
    current = it->second;
  } else {
    exists = fs::exists(fs::status(plan.target, ec));
  }
  auto load = [&]() -> std::expected<std::string, std::string> {
    if (current) return *current;
    auto text = read_text_file(plan.target);
    if (!text)
      return std::unexpected(fmt::format("cannot read '{}': {}", plan.target.string(), text.error()));
    return text;
  };

  if (r.is_delete) {
    if (!exists)
      return std::unexpected(fmt::format("patch deletes missing file '{}'", r.display_path));
    auto text = load();
    if (!text) return std::unexpected(text.error());
    r.old_content = std::move(*text);
    return plan;
  }
  if (r.is_create) {
    if (auto obstacle = write_obstacle(plan.target, r.display_path, earlier))
      return std::unexpected(*obstacle);
  } else {
    if (!exists)
      return std::unexpected(
          fmt::format("patch targets missing file '{}' (not a create patch)", r.display_path));
    auto text = load();
    if (!text) return std::unexpected(text.error());
    r.old_content = std::move(*text);
  }
  std::string content = r.old_content;
  for (size_t i = 0; i < section.hunks.size(); ++i) {
    auto next = hunk::apply_hunk(content, section.hunks[i]);
    if (!next)
      return std::unexpected(
          fmt::format("hunk {} for '{}': {}", i + 1, r.display_path, next.error()));
    content = std::move(*next);
  }
  r.new_content = std::move(content);
  return plan;
}

// ---- applying -------------------------------------------------------------------

ToolOutput apply_patch::apply::apply_unified_patch(std::string_view patch, const fs::path& workdir) {
  auto sections = parse::parse_unified_patch(patch);
  if (!sections) return ToolOutput::error(sections.error());
  if (sections->empty()) return ToolOutput::error("patch contains no file sections");

  std::vector<PlannedFile> plans;
  PendingFiles pending;
  for (const auto& section : *sections) {
    auto planned = plan::plan_file_patch(section, workdir, pending);
    if (!planned) return ToolOutput::error(planned.error());
    const PatchResult& r = planned->result;
    pending[planned->real] =
        r.is_delete ? std::nullopt : std::optional<std::string>(r.new_content);
    plans.push_back(std::move(*planned));
  }

  // One copy per file, of its content before the patch.
  bool backed_up = false;
  std::set<fs::path> saved;
  for (const auto& p : plans) {
    if (!saved.insert(p.real).second) continue;
    auto copy = util::backup::backup_file(p.target);
    if (!copy)
      return ToolOutput::error(
          fmt::format("backup failed for '{}': {}", p.target.string(), copy.error().message()));
    if (*copy) backed_up = true;
  }

  std::vector<std::string> summaries;
  std::vector<std::string> diffs;
  for (const auto& p : plans) {
    const PatchResult& r = p.result;
    std::error_code ec;
    if (r.is_delete) {
      if (fs::exists(fs::symlink_status(p.target, ec)) && !fs::remove(p.target, ec) && ec)
        return ToolOutput::error(
            fmt::format("cannot delete '{}': {}", r.display_path, os_error_text(ec.value())));
      summaries.push_back(fmt::format("Delete({})", r.display_path));
      if (!r.old_content.empty())
        diffs.push_back(edit::diff::unified_diff(r.display_path, r.old_content, ""));
      continue;
    }
    fs::create_directories(p.target.parent_path(), ec);
    if (ec)
      return ToolOutput::error(fmt::format("cannot create directories for '{}': {}",
                                           r.display_path, os_error_text(ec.value())));
    if (auto w = util::atomic::atomic_write(p.target, r.new_content); !w)
      return ToolOutput::error(
          fmt::format("write failed for '{}': {}", r.display_path, w.error().message()));
    summaries.push_back(fmt::format("{}({})", r.is_create ? "Create" : "Update", r.display_path));
    diffs.push_back(edit::diff::unified_diff(r.display_path, r.old_content, r.new_content));
  }
  return ToolOutput::ok(fmt::format("ApplyPatch({} file(s)){}: {}\n{}", plans.size(),
                                    backed_up ? " (backups created)" : "",
                                    fmt::join(summaries, ", "), fmt::join(diffs, "\n")));
}

// ---- the tool -------------------------------------------------------------------

std::string ApplyPatchTool::description() const {
  return "Parse and apply a unified diff patch. Supports multi-file patches, file creation (--- "
         "/dev/null), and deletion (+++ /dev/null). All hunks are validated before any file is "
         "written.";
}

std::optional<std::string> ApplyPatchTool::search_hint() const {
  return "apply a unified diff patch to one or more files";
}

json ApplyPatchTool::input_schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"patch",
                 {{"type", "string"}, {"description", "Unified diff / patch text to apply."}}}}},
              {"required", json::array({"patch"})}};
}

ToolOutput ApplyPatchTool::call(json input, const fs::path& workdir) const {
  auto patch = helpers::get_str(input, "patch");
  if (!patch) return ToolOutput::error(patch.error().display());
  return apply_patch::apply::apply_unified_patch(*patch, workdir);
}

ToolRegistrar apply_patch_registrar([]() -> ToolPtr { return std::make_unique<ApplyPatchTool>(); });

}  // namespace vek::tool
