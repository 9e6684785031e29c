/*
 * Implements the tools that read, write, list and glob files: each takes JSON input, resolves its
 * path or pattern against the working folder and answers with plain text or an error text. Reading
 * and writing share the recorded modification times, so a successful read is what later allows a
 * write without the overwrite flag, and a change on disk since then stops that write. Writing
 * works through an opened folder and a bare file name, which the backup and the replacement both
 * use. Listing and globbing pass over ignored entries and cap their output.
 */
#include "tool/file_tools.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tool/file_state.hpp"
#include "tool/glob_match.hpp"
#include "tool/helpers.hpp"
#include "tool/ignore_rules.hpp"
#include "tool/registry.hpp"
#include "util/files.hpp"
#include "util/path.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Splits like a line reader: "\n" ends a line, a "\r" before it is dropped,
// a last line without terminator counts, a trailing "\n" adds nothing.
std::vector<std::string_view> split_lines(std::string_view s) {
  // The views point into the caller's text, which must outlive the result.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    // Only a "\r" directly before a "\n" goes; one that ends an unterminated last line stays,
    // since that line is added above without this step.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// Right-aligns each number in six columns, followed by a tab. With first = 7, two lines are
// numbered 7 and 8. Newlines only separate lines, so the result does not end in an extra one.
std::string number_lines(const std::vector<std::string_view>& lines, uint64_t first) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += fmt::format("{:>6}\t{}", first + i, lines[i]);
  }
  return out;
}

bool is_special_file(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// A failed read passes through with its own error; only data that arrived is checked for UTF-8, so
// callers never receive text with broken sequences.
std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  auto data = read_whole_file(path, kMaxReadBytes, "refusing device file");
  if (data && !util::utf8::valid(*data)) return std::unexpected("stream did not contain valid UTF-8");
  return data;
}

std::optional<uint64_t> line_arg(const json& input, const char* key) {
  return helpers::get_count(input, key);
}

// Counts direct children, including hidden and ignored ones, so the number shown for a folder can
// exceed the entries listed below it. A folder that cannot be opened counts as 0.
size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  size_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

// A valid name is returned untouched. Otherwise each byte from 0x80 up becomes its own replacement
// character, even bytes of well-formed sequences: "a" followed by the bytes C3 A9 FF turns into
// "a" and three replacement characters.
std::string lossy_name(const fs::path& p) {
  std::string name = p.filename().native();
  if (util::utf8::valid(name)) return name;
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\uFFFD";
  }
  return out;
}

// Appends one line per visible entry, depth first, so a folder's contents follow its own line. The
// vector and the stop flag are shared by the whole recursion: once a nested call sets the flag,
// each caller up the chain returns after its current entry. The prefix is used only to name a
// folder that cannot be opened.
void list_into(const IgnoreCheck& ignore, const fs::path& folder, const std::string& prefix,
               size_t depth, size_t max_depth, std::vector<std::string>& lines, bool& stop) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    lines.push_back(fmt::format("{}: error: {}", prefix, os_error_text(ec.value())));
    return;
  }
  std::vector<fs::path> entries;
  // When advancing fails, the entries gathered so far are still listed.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory iteration has no guaranteed order; sorting by the raw bytes of the name makes the
  // output repeatable, with "B" before "a".
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::string indent(depth * 2, ' ');
  for (const auto& entry : entries) {
    std::string name = lossy_name(entry);
    if (name.starts_with(".")) continue;
    if (ignore.is_ignored(entry)) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is shown as a file and never entered,
    // which keeps link cycles from recursing.
    bool have = ::lstat(entry.c_str(), &st) == 0;
    if (have && S_ISDIR(st.st_mode)) {
      lines.push_back(
          fmt::format("{}dir  {:>8}  {}/  ({} items)", indent, "", name, count_entries(entry)));
      // Depth starts at 0 for the listed folder when called from the list tool. A max_depth of 1
      // therefore shows that folder and the contents of its direct subfolders; 0 shows the folder
      // alone.
      if (depth < max_depth)
        list_into(ignore, entry, fmt::format("{}/{}", prefix, name), depth + 1, max_depth, lines,
                  stop);
    } else {
      // An entry that cannot be examined, for example because it has just vanished, is still
      // listed, with size 0.
      uint64_t size = have ? static_cast<uint64_t>(st.st_size) : 0;
      lines.push_back(fmt::format("{}file {:>8}  {}", indent, walk::size_text(size), name));
    }
    // Stops only after passing the limit, not on reaching it: the surplus tells the list tool that
    // something was cut, while a listing of exactly kMaxListLines gets no truncation note.
    if (stop || lines.size() > kMaxListLines) {
      stop = true;
      return;
    }
  }
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const fs::path& path, uint64_t max_bytes,
                                                        std::string_view not_regular) {
  return util::read_file_bounded(path, max_bytes, not_regular);
}

// Turns a path into an open folder plus a file name, with symbolic links already resolved. Later
// steps should use that pair rather than resolve the path again, because they would otherwise
// depend on links that may have changed meanwhile. The error's escape flag separates a link
// leading out of the working folder, which carries no text, from other failures, which do.
std::expected<FileTarget, TargetError> open_file_target(const fs::path& lexical,
                                                        const std::optional<fs::path>& workdir,
                                                        bool create_dirs) {
  FileTarget target;
  target.lexical = util::path::normalize(lexical);
  bool looped = false;
  target.real = util::path::resolve_links(target.lexical, &looped);
  if (looped) return std::unexpected(TargetError{false, os_error_text(ELOOP)});
  if (workdir) {
    fs::path base = util::path::normalize(*workdir);
    // Applies only to paths that are spelled as lying inside the working folder. With /w as that
    // folder and /w/out linking to /data, /w/out/x is refused while /data/x passes this test. The
    // base is resolved too, so a working folder reached through a link does not make its own files
    // look outside.
    if (util::path::is_within(target.lexical, base) &&
        !util::path::is_within(target.real, util::path::resolve_links(base)))
      return std::unexpected(TargetError{true, {}});
  }
  auto name = target.real.filename();
  // A path such as "/" leaves no file name to open, so it is reported as a directory.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(TargetError{false, os_error_text(EISDIR)});
  target.name = name.native();
  auto folder = util::safe::open_folder(target.real.parent_path(), create_dirs);
  if (!folder) return std::unexpected(TargetError{false, folder.error().message()});
  target.folder = std::move(*folder);
  return target;
}

std::string escape_text(std::string_view shown, const fs::path& real) {
  return fmt::format(
      "refusing '{}': a symbolic link leads it outside the working folder (to '{}'); name that file "
      "directly if it is the one meant",
      shown, real.string());
}

// Counterpart of read_regular_file for a target that is already open: it reads by name within the
// held folder and applies the same size limit and UTF-8 check.
std::expected<std::string, std::string> read_target_text(const FileTarget& target) {
  auto data = util::safe::read_in(target.folder, target.name, kMaxReadBytes, "refusing device file");
  if (data && !util::utf8::valid(*data)) return std::unexpected("stream did not contain valid UTF-8");
  return data;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  return read_regular_file(path);
}

// ---- slices ---------------------------------------------------------------

std::expected<std::string, std::string> slice::rendered_slice(std::string_view content,
                                                              std::optional<uint64_t> start,
                                                              std::optional<uint64_t> end) {
  if (!start && !end) {
    if (content.empty()) return std::string();
    return number_lines(split_lines(content), 1);
  }
  auto lines = split_lines(content);
  uint64_t n = lines.size();
  // Turns the 1-based start into a 0-based index, with 0 treated as 1. For ten lines, start 3 and
  // end 5 give first = 2 and last = 5, so indexes 2 to 4 are taken and numbered 3 to 5.
  uint64_t first = start ? (*start == 0 ? 0 : *start - 1) : 0;
  if (first >= n) return std::unexpected(fmt::format("start_line {} > file length {}", first + 1, n));
  // An end past the last line is cut to the file's length instead of being refused.
  uint64_t last = end && *end <= n ? *end : n;
  // An end before the start selects nothing.
  if (last <= first) return std::string();
  std::string joined;
  for (uint64_t i = first; i < last; ++i) {
    if (i > first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  if (joined.empty()) return std::string();
  return number_lines(split_lines(joined), first + 1);
}

// ---- read -----------------------------------------------------------------

std::string ReadTool::description() const {
  return "Read a file. Optionally specify start_line and end_line (1-based). Returns the file "
         "content (or slice) as plain text.";
}

std::optional<std::string> ReadTool::search_hint() const {
  return "read file contents with optional line range";
}

std::string_view ReadTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("end_line":{"description":"Last line (1-based).","type":"integer"},)J"
         R"J("path":{"description":"Absolute or relative file path.","type":"string"},)J"
         R"J("start_line":{"description":"First line (1-based).","type":"integer"}},"required":["path"],"type":"object"})J";
}

json ReadTool::input_schema() const { return json::parse(schema_text()); }

ValidationResult ReadTool::validate_input(const json& input) const {
  auto text = helpers::get_str_aliased(input, {"path", "file_path"});
  // A missing path is left for the call, which reports it with the helper's own message.
  if (!text) return ValidationResult::ok();
  // Validation has no working folder, so only a path that does not depend on
  // one is judged here; the call itself refuses anything but a regular file
  // under the working folder it is given.
  if (text->empty() || (text->front() != '/' && text->front() != '~')) return ValidationResult::ok();
  fs::path path = util::path::expand_path(*text, "/");
  struct stat st {};
  // stat follows links, so a link to a device is judged by its target. A path that cannot be
  // examined passes here and fails later, in the call.
  if (::stat(path.c_str(), &st) == 0 && is_special_file(st.st_mode))
    return ValidationResult::refuse("refusing device file", 1);
  return ValidationResult::ok();
}

ToolOutput ReadTool::call(json input, const fs::path& workdir) const {
  auto text = helpers::get_path(input);
  if (!text) return ToolOutput::error(text.error().display());
  fs::path path = util::path::expand_path(*text, workdir);
  // Ignore rules are consulted before the file is opened, so a refused path is neither read nor
  // recorded.
  if (auto refusal = ignore_for(workdir)->check_path(path)) return ToolOutput::error(*refusal);
  auto content = read_regular_file(path);
  if (!content)
    return ToolOutput::error(fmt::format("cannot read '{}': {}", path.string(), content.error()));
  auto rendered = slice::rendered_slice(*content, line_arg(input, "start_line"),
                                        line_arg(input, "end_line"));
  if (!rendered) return ToolOutput::error(rendered.error());
  // Recorded only after the slice succeeded: a failed read or a bad range must not make the file
  // count as read, since that would allow a write to replace it without the flag. A partial slice
  // counts as much as a full read.
  staleness::record_read(path);
  return ToolOutput::ok(std::move(*rendered));
}

// ---- write ----------------------------------------------------------------

std::string new_file_preview(std::string_view path_text, std::string_view content) {
  // Builds a unified diff in which each line is an addition. Empty content has no lines to show
  // and gives no diff.
  if (content.empty()) return {};
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    // Unlike split_lines, this keeps the terminator with the line, so the loop below can copy it
    // as it is and recognise a last line that lacks one.
    lines.push_back(content.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  std::string_view name = path_text;
  while (name.starts_with("/")) name.remove_prefix(1);
  // A hunk of one line is written "+1", a hunk of three "+1,3", as unified diffs leave out a count
  // of one.
  std::string range = lines.size() == 1 ? "1" : fmt::format("1,{}", lines.size());
  std::string out = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +{} @@\n", name, range);
  for (auto line : lines) {
    out += '+';
    out.append(line);
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
  }
  return out;
}

std::string WriteTool::description() const {
  return "Write content to a file, REPLACING the file's entire contents (or creating it if it "
         "does not exist). This is a FULL overwrite \u2014 it does NOT append or merge. To ADD "
         "to, or change part of, an EXISTING file WITHOUT losing what is already there, use the "
         "`edit` tool instead \u2014 never call write with only the new text, or the old content "
         "is lost. Atomic temp-then-rename; an existing file vek has not read still needs "
         "overwrite=true.";
}

std::optional<std::string> WriteTool::search_hint() const {
  return "create or overwrite a file with atomic write";
}

std::string_view WriteTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("content":{"description":"Full file content.","type":"string"},)J"
         R"J("overwrite":{"default":false,"description":"Allow overwriting an existing file.","type":"boolean"},)J"
         R"J("path":{"description":"File path to create.","type":"string"}},"required":["path","content"],"type":"object"})J";
}

json WriteTool::input_schema() const { return json::parse(schema_text()); }

// The order matters: permission to replace is settled first, then the target is opened, checked
// for outside changes and backed up, and only then replaced. The new modification time is recorded
// last, once the write has succeeded.
ToolOutput WriteTool::call(json input, const fs::path& workdir) const {
  auto text = helpers::get_path(input);
  if (!text) return ToolOutput::error(text.error().display());
  auto content = helpers::get_str(input, "content");
  if (!content) return ToolOutput::error(content.error().display());
  bool overwrite = false;
  // A value that is not a boolean, such as the string "true", is ignored and leaves the flag off.
  if (auto it = input.find("overwrite"); it != input.end() && it->is_boolean())
    overwrite = it->get<bool>();
  fs::path path = util::path::expand_path(*text, workdir);

  std::error_code ec;
  // A symbolic link counts as something that exists, even when it dangles.
  bool exists = fs::exists(fs::symlink_status(path, ec));
  // An existing file may be replaced if the flag is set or a tool in this process has already read
  // or written it.
  if (exists && !overwrite && !state::is_tracked(path))
    return ToolOutput::error(fmt::format(
        "file '{}' already exists. Read it first, or set overwrite=true to replace it.", *text));

  auto target = open_file_target(path, workdir, true);
  // The escape error has no text of its own, so the links are resolved again here to name where
  // the path really leads.
  if (!target && target.error().escape)
    return ToolOutput::error(escape_text(*text, util::path::resolve_links(path)));
  if (!target)
    return ToolOutput::error(
        fmt::format("cannot create directories for '{}': {}", *text, target.error().text));
  // The overwrite flag does not bypass this check: a tracked file that changed on disk has to be
  // read again first. An untracked file has no remembered time and passes.
  if (auto stale = staleness::stale_error(path)) return ToolOutput::error(*stale);

  // Must come before the replacement, while the old content is still there; if it fails, the file
  // is left as it was. Success can still hold no backup path, which is why the heading tests for
  // one.
  auto backup = util::backup::backup_in(target->folder, target->name);
  if (!backup)
    return ToolOutput::error(fmt::format("backup failed for '{}': {}", *text, backup.error().message()));
  if (auto w = util::atomic::atomic_write_in(target->folder, target->name, *content, 07777,
                                                    util::atomic::kEditorFileMode); !w)
    return ToolOutput::error(w.error().message());
  // Without this, the tool's own write would look like an outside change at the next one.
  staleness::record_write(path);

  std::string head = fmt::format("Create({})", *text);
  if (*backup) head += fmt::format(" (backup: {})", (*backup)->string());
  return ToolOutput::ok(head + "\n" + new_file_preview(*text, *content));
}

// ---- list -----------------------------------------------------------------

std::string walk::size_text(uint64_t bytes) {
  // Units step at powers of 1024: 1023 gives "1023B" and 1536 gives "1.5KB". Megabytes are the
  // largest unit, so 3 GiB reads "3072.0MB".
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
}

void walk::list_recursive(const fs::path& workdir, const fs::path& folder,
                          const std::string& prefix, size_t depth, size_t max_depth,
                          std::vector<std::string>& lines) {
  // Each listing starts with a fresh flag, but the limit counts lines already in the caller's
  // vector. The result may exceed kMaxListLines, and trimming it is up to the caller.
  bool stop = false;
  list_into(*ignore_for(workdir), folder, prefix, depth, max_depth, lines, stop);
}

std::string ListTool::description() const {
  return "List files and directories at a path. Returns type (file/dir), size, and name for each "
         "entry. Optionally recurse with max_depth.";
}

std::string_view ListTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("max_depth":{"default":1,"description":"Maximum recursion depth (default 1, max 5).","type":"integer"},)J"
         R"J("path":{"description":"Directory path to list.","type":"string"}},"required":["path"],"type":"object"})J";
}

json ListTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput ListTool::call(json input, const fs::path& workdir) const {
  auto text = helpers::get_str(input, "path");
  if (!text) return ToolOutput::error(text.error().display());
  size_t max_depth = 1;
  // Requests above 5 are lowered to 5 without an error.
  if (auto d = helpers::get_count(input, "max_depth")) max_depth = std::min<uint64_t>(*d, 5);
  fs::path folder = util::path::expand_path(*text, workdir);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return ToolOutput::error(fmt::format("'{}' is not a directory", *text));
  std::vector<std::string> lines;
  walk::list_recursive(workdir, folder, *text, 0, max_depth, lines);
  if (lines.size() > kMaxListLines) {
    // The note is added after the cut, so truncated output has kMaxListLines entries plus one
    // line.
    lines.resize(kMaxListLines);
    lines.push_back(fmt::format("... (truncated at {} entries)", kMaxListLines));
  }
  // Also the answer when the folder holds only hidden or ignored entries.
  if (lines.empty()) return ToolOutput::ok("(empty directory)");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return ToolOutput::ok(std::move(out));
}

// ---- glob -----------------------------------------------------------------

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Supports ** for recursive matching. Returns "
         "newline-separated list of matching paths.";
}

std::optional<std::string> GlobTool::search_hint() const {
  return "find files by glob pattern, supports ** recursion";
}

std::string_view GlobTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("limit":{"default":200,"description":"Max results to return (default 200).","type":"integer"},)J"
         R"J("pattern":{"description":"Glob pattern, e.g. 'src/**/*.rs'.","type":"string"}},"required":["pattern"],"type":"object"})J";
}

json GlobTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput GlobTool::call(json input, const fs::path& workdir) const {
  auto text = helpers::get_str(input, "pattern");
  if (!text) return ToolOutput::error(text.error().display());
  std::string absolute = util::path::expand_path(*text, workdir).string();
  uint64_t limit = 200;
  // Caps the requested limit at kMaxGlobResults; the default of 200 applies when no usable count
  // is given.
  if (auto l = helpers::get_count(input, "limit")) limit = std::min(*l, kMaxGlobResults);
  auto pattern = glob::compile(absolute);
  if (!pattern) return ToolOutput::error(fmt::format("invalid glob pattern: {}", pattern.error()));
  auto ignore = ignore_for(workdir);
  std::vector<std::string> lines;
  uint64_t appended = 0;
  // The callback steers the walk: true asks for the next match, false ends it. Ignored matches are
  // passed over without using up the limit.
  glob::walk(*pattern, [&](const fs::path& match) {
    if (ignore->is_ignored(match)) return true;
    lines.push_back(match.string());
    ++appended;
    // Tested after the append, so a limit of 0 still returns one match. The note appears as soon
    // as the limit is met, whether or not further matches exist: with limit 3 and exactly three
    // matches, it is still added.
    if (appended >= std::max<uint64_t>(limit, 1)) {
      lines.push_back(fmt::format("... (limit {} reached)", limit));
      return false;
    }
    return true;
  });
  if (lines.empty()) return ToolOutput::ok("(no matches)");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return ToolOutput::ok(std::move(out));
}

// ---- registration ---------------------------------------------------------

namespace {
// These objects are constructed during static initialisation, each passing on a factory that makes
// a new tool instance whenever it is called.
ToolRegistrar read_registrar([]() -> ToolPtr { return std::make_unique<ReadTool>(); });
ToolRegistrar write_registrar([]() -> ToolPtr { return std::make_unique<WriteTool>(); });
ToolRegistrar list_registrar([]() -> ToolPtr { return std::make_unique<ListTool>(); });
ToolRegistrar glob_registrar([]() -> ToolPtr { return std::make_unique<GlobTool>(); });
}  // namespace

}  // namespace vek::tool
