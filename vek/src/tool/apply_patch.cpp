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

bool apply_patch::without_context(const std::vector<FilePatch>& sections) {
  for (const auto& section : sections)
    for (const auto& h : section.hunks)
      for (const auto& l : h.lines)
        if (l.tag == LineTag::Context) return false;
  return true;
}

// Hunks are placed as `git apply` places them (checked against git 2.39 by
// experiment; the tests compare with the real program):
// - The search starts at the hunk's new start line, less one (its old start
//   would ignore the lines earlier hunks of the same patch added or
//   removed, since hunks apply one after another to the changing text). An
//   offset one hunk was found at is not carried to the next, and a hunk may
//   land before the previous one.
// - From there git tries the stated position, then one line later, one line
//   earlier, two lines later, and so on; the first match wins, so of two
//   equally distant matches the later one is taken. Lines match byte for
//   byte and there is no fuzz; only line ends are looser than git's (an LF
//   patch fits a CRLF file, and a missing newline at the end of the file is
//   not compared).
// - A hunk without unchanged lines after its changes must match at the end
//   of the file, and one whose old range starts at line 0 or 1 must match at
//   its beginning: its context stops there because the file does. A hunk
//   that cannot meet that is refused, however well its lines match
//   elsewhere.
// - Those two rules would refuse most hunks of a `diff -U0` patch, which
//   git applies only with --unidiff-zero; there only an old range starting
//   at line 0 is tied to the beginning and nothing to the end. A patch whose
//   hunks have no unchanged line at all is placed that way.
std::expected<std::string, std::string> apply_patch::hunk::apply_hunk(std::string_view text,
                                                                      const Hunk& hunk,
                                                                      bool zero_context) {
  std::vector<bool> patched;
  return apply_hunk(text, hunk, zero_context, patched);
}

std::expected<std::string, std::string> apply_patch::hunk::apply_hunk(std::string_view text,
                                                                      const Hunk& hunk,
                                                                      bool zero_context,
                                                                      std::vector<bool>& patched) {
  std::vector<parse::PatchLine> lines = parse::split_patch_lines(text);
  patched.resize(lines.size(), false);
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

  size_t trailing = 0;
  while (trailing < hunk.lines.size() &&
         hunk.lines[hunk.lines.size() - 1 - trailing].tag == LineTag::Context)
    ++trailing;
  const bool match_beginning = hunk.old_start == 0 || (hunk.old_start == 1 && !zero_context);
  const bool match_end = !zero_context && trailing == 0;

  const size_t count = lines.size();
  const size_t k = old_block.size();
  if (k > count) return std::unexpected("could not locate hunk context in file");
  auto fits = [&](size_t at) {
    if ((match_beginning && at != 0) || (match_end && at + k != count) || at + k > count)
      return false;
    for (size_t i = 0; i < k; ++i)
      if (patched[at + i] || lines[at + i].text != old_block[i]) return false;
    return true;
  };
  size_t pos = hunk.new_start == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(
                                             hunk.new_start - 1, count));
  if (match_beginning) pos = 0;
  else if (match_end) pos = count - k;
  bool found = fits(pos);
  for (size_t later = pos, earlier = pos, turn = 0; !found && (later < count || earlier > 0);
       ++turn) {
    size_t at;
    if (turn % 2 == 0) {
      if (later == count) continue;
      at = ++later;
    } else {
      if (earlier == 0) continue;
      at = --earlier;
    }
    if (fits(at)) {
      pos = at;
      found = true;
    }
  }
  if (!found) return std::unexpected("could not locate hunk context in file");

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
  // Every line of the hunk's new side, unchanged ones included, is now
  // written by this hunk.
  std::vector<bool> now(patched.begin(), patched.begin() + static_cast<long>(pos));
  now.resize(pos + new_size, true);
  now.insert(now.end(), patched.begin() + static_cast<long>(pos + k), patched.end());
  patched = std::move(now);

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

namespace {

constexpr uint32_t kFileTypeMask = 0170000;
constexpr uint32_t kRegularFile = 0100000;

struct Located {
  fs::path target;
  fs::path real;
};

// The path a patch names, resolved against the working folder; refused when
// it leads outside (links followed, dangling ones too).
std::expected<Located, std::string> locate(const std::string& shown, const fs::path& workdir) {
  Located out;
  out.target = util::path::expand_path(shown, workdir);
  std::error_code ec;
  fs::path root = fs::canonical(workdir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot resolve the working folder: {}", os_error_text(ec.value())));
  auto real = real_location(out.target);
  if (!real || !starts_with_path(*real, root))
    return std::unexpected(
        fmt::format("refusing '{}': the path leads outside the working folder", shown));
  out.real = *real;
  return out;
}

// A file as the sections before this one leave it, else as on disk.
struct Current {
  bool exists = false;
  std::optional<std::string> text;  // known without reading
};

Current current_of(const Located& at, const apply_patch::PendingFiles& earlier) {
  if (auto it = earlier.find(at.real); it != earlier.end()) return {it->second.has_value(), it->second};
  std::error_code ec;
  return {fs::exists(fs::status(at.target, ec)), std::nullopt};
}

std::expected<std::string, std::string> load(const Located& at, const Current& cur) {
  if (cur.text) return *cur.text;
  auto text = read_text_file(at.target);
  if (!text)
    return std::unexpected(fmt::format("cannot read '{}': {}", at.target.string(), text.error()));
  return text;
}

}  // namespace

std::expected<apply_patch::PlannedFile, std::string> apply_patch::plan::plan_file_patch(
    const FilePatch& section, const fs::path& workdir, const PendingFiles& earlier,
    bool zero_context) {
  PlannedFile plan;
  PatchResult& r = plan.result;
  r.is_create = is_dev_null(section.old_path);
  r.is_delete = is_dev_null(section.new_path);
  r.is_rename = section.rename && !r.is_create && !r.is_delete;
  r.is_copy = section.copy && !r.is_create && !r.is_delete;
  if (r.is_delete) r.display_path = section.old_path.value_or(std::string(kDevNull));
  else r.display_path = section.new_path ? *section.new_path
                                         : section.old_path.value_or("file");
  if (r.display_path == kDevNull)
    return std::unexpected("patch section names no file (its paths are /dev/null or missing)");
  if (section.binary)
    return std::unexpected(
        fmt::format("binary patch for '{}' cannot be applied (only text hunks can)", r.display_path));
  for (auto mode : {section.old_mode, section.new_mode})
    if (mode && (*mode & kFileTypeMask) != kRegularFile)
      return std::unexpected(fmt::format(
          "patch for '{}' changes a symbolic link or submodule (mode {:o}); only regular files "
          "are patched",
          r.display_path, *mode));

  auto target = locate(r.display_path, workdir);
  if (!target) return std::unexpected(target.error());
  plan.target = target->target;
  plan.real = target->real;
  Current cur = current_of(*target, earlier);

  if (r.is_rename || r.is_copy) {
    r.source_path = section.old_path.value_or("");
    auto source = locate(r.source_path, workdir);
    if (!source) return std::unexpected(source.error());
    plan.source_target = source->target;
    plan.source_real = source->real;
    Current from = current_of(*source, earlier);
    if (!from.exists)
      return std::unexpected(fmt::format("patch {} missing file '{}'",
                                         r.is_rename ? "renames" : "copies", r.source_path));
    if (cur.exists && target->real != source->real)
      return std::unexpected(fmt::format("'{}' already exists", r.display_path));
    auto text = load(*source, from);
    if (!text) return std::unexpected(text.error());
    r.old_content = std::move(*text);
  } else if (r.is_delete) {
    if (!cur.exists)
      return std::unexpected(fmt::format("patch deletes missing file '{}'", r.display_path));
    auto text = load(*target, cur);
    if (!text) return std::unexpected(text.error());
    r.old_content = std::move(*text);
  } else if (!r.is_create && !cur.exists && !section.git && !section.hunks.empty() &&
             std::none_of(section.hunks.begin(), section.hunks.end(), [](const Hunk& h) {
               return std::any_of(h.lines.begin(), h.lines.end(),
                                  [](const HunkLine& l) { return l.tag != LineTag::Add; });
             })) {
    // A plain diff that only adds lines to a file that is not there creates
    // it, as git reads such a patch.
    r.is_create = true;
  } else if (!r.is_create) {
    if (!cur.exists)
      return std::unexpected(
          fmt::format("patch targets missing file '{}' (not a create patch)", r.display_path));
    auto text = load(*target, cur);
    if (!text) return std::unexpected(text.error());
    r.old_content = std::move(*text);
  }
  if ((r.is_create || r.is_rename || r.is_copy) && !r.is_delete) {
    if (auto obstacle = write_obstacle(plan.target, r.display_path, earlier))
      return std::unexpected(*obstacle);
  }

  std::string content = r.old_content;
  std::vector<bool> patched;
  for (size_t i = 0; i < section.hunks.size(); ++i) {
    auto next = hunk::apply_hunk(content, section.hunks[i], zero_context, patched);
    if (!next)
      return std::unexpected(
          fmt::format("hunk {} for '{}': {}", i + 1, r.display_path, next.error()));
    content = std::move(*next);
  }
  if (r.is_delete) {
    // The hunks of a deletion show the whole file: a file that still has
    // text after them is not the file the patch deletes.
    if (!content.empty())
      return std::unexpected(
          fmt::format("deletion of '{}' would leave file contents", r.display_path));
    return plan;
  }
  r.new_content = std::move(content);
  if (section.new_mode && (r.is_create || (section.old_mode && *section.old_mode != *section.new_mode)))
    r.mode = section.new_mode;
  return plan;
}

// ---- applying -------------------------------------------------------------------

namespace {

// Gives a written file the mode a patch sets: git records only whether a
// file is executable, so the execute bits follow the read bits or go.
std::expected<void, std::string> set_mode(const fs::path& path, uint32_t mode) {
  std::error_code ec;
  fs::perms now = fs::status(path, ec).permissions();
  if (ec) return std::unexpected(os_error_text(ec.value()));
  using P = fs::perms;
  P exec = P::none;
  if ((mode & 0111) != 0) {
    if ((now & P::owner_read) != P::none) exec |= P::owner_exec;
    if ((now & P::group_read) != P::none) exec |= P::group_exec;
    if ((now & P::others_read) != P::none) exec |= P::others_exec;
  }
  fs::permissions(path, (now & ~(P::owner_exec | P::group_exec | P::others_exec)) | exec,
                  fs::perm_options::replace, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::string summary_of(const apply_patch::PatchResult& r) {
  std::string mode = r.mode && (!r.is_create || (*r.mode & 0111) != 0)
                         ? fmt::format(", mode {:o}", *r.mode)
                         : std::string();
  if (r.is_rename || r.is_copy)
    return fmt::format("{}({} => {}{})", r.is_rename ? "Rename" : "Copy", r.source_path,
                       r.display_path, mode);
  return fmt::format("{}({}{})", r.is_create ? "Create" : "Update", r.display_path, mode);
}

}  // namespace

ToolOutput apply_patch::apply::apply_unified_patch(std::string_view patch, const fs::path& workdir) {
  auto sections = parse::parse_unified_patch(patch);
  if (!sections) return ToolOutput::error(sections.error());
  if (sections->empty()) return ToolOutput::error("patch contains no file sections");
  const bool zero_context = without_context(*sections);

  std::vector<PlannedFile> plans;
  PendingFiles pending;
  for (const auto& section : *sections) {
    auto planned = plan::plan_file_patch(section, workdir, pending, zero_context);
    if (!planned) return ToolOutput::error(planned.error());
    const PatchResult& r = planned->result;
    if (r.is_rename) pending[*planned->source_real] = std::nullopt;
    pending[planned->real] =
        r.is_delete ? std::nullopt : std::optional<std::string>(r.new_content);
    plans.push_back(std::move(*planned));
  }

  // One copy per file, of its content before the patch.
  bool backed_up = false;
  std::set<fs::path> saved;
  auto save = [&](const fs::path& target, const fs::path& real) -> std::optional<ToolOutput> {
    if (!saved.insert(real).second) return std::nullopt;
    auto copy = util::backup::backup_file(target);
    if (!copy)
      return ToolOutput::error(
          fmt::format("backup failed for '{}': {}", target.string(), copy.error().message()));
    if (*copy) backed_up = true;
    return std::nullopt;
  };
  for (const auto& p : plans) {
    if (p.result.is_rename)
      if (auto failed = save(*p.source_target, *p.source_real)) return *failed;
    if (auto failed = save(p.target, p.real)) return *failed;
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
    if (auto w = util::atomic::atomic_write(p.target, r.new_content, 07777, util::atomic::kEditorFileMode); !w)
      return ToolOutput::error(
          fmt::format("write failed for '{}': {}", r.display_path, w.error().message()));
    if (r.mode)
      if (auto m = set_mode(p.target, *r.mode); !m)
        return ToolOutput::error(
            fmt::format("cannot set the mode of '{}': {}", r.display_path, m.error()));
    if (r.is_rename && p.source_real != p.real && !fs::remove(*p.source_target, ec) && ec)
      return ToolOutput::error(
          fmt::format("cannot delete '{}': {}", r.source_path, os_error_text(ec.value())));
    summaries.push_back(summary_of(r));
    std::string diff = edit::diff::unified_diff(r.display_path, r.old_content, r.new_content);
    if (!diff.empty() || !(r.is_rename || r.is_copy || r.mode)) diffs.push_back(std::move(diff));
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

std::string_view ApplyPatchTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("patch":{"description":"Unified diff / patch text to apply.","type":"string"}},"required":["patch"],"type":"object"})J";
}

json ApplyPatchTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput ApplyPatchTool::call(json input, const fs::path& workdir) const {
  auto patch = helpers::get_str(input, "patch");
  if (!patch) return ToolOutput::error(patch.error().display());
  return apply_patch::apply::apply_unified_patch(*patch, workdir);
}

ToolRegistrar apply_patch_registrar([]() -> ToolPtr { return std::make_unique<ApplyPatchTool>(); });

}  // namespace vek::tool
