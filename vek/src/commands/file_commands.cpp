/*
 * Turns folders of Markdown files into a list of prompt commands that can be replaced while others
 * read it. Loading runs from load to scan_recursive, which resolves and opens a folder, then to
 * scan, which walks it and passes the text of regular ".md" files to parse_command_file. One Walk
 * goes through the whole recursion, so its limits cover the tree and not a single folder. What
 * cannot be read or parsed is skipped without a message. load merges the user's and the project's
 * lists and stores them under the mutex, where the source made by load_file_commands reads them.
 */
#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace vek::commands {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxCommandFile = 1 << 20;
constexpr int kMaxDepth = 16;
constexpr size_t kMaxCommands = 1000;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A final newline does not add an empty line: "a\n" gives one line, "a\n\n" two, and empty text
// none. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// The walk's bounds: entries looked at in all, whatever the folders hold.
constexpr size_t kMaxEntries = 20000;

struct Walk {
  std::vector<FileCommand>& out;
  size_t entries = 0;
};

// Links are never followed: a linked folder is not walked (a link to "/" or
// to an ancestor costs nothing) and a linked file is not read, so the walk
// stays inside the folder it was given.
void scan(const util::safe::Folder& folder, Walk& walk, int depth) {
  // The starting folder is depth 0, so folders up to 16 levels below it are still read.
  if (depth > kMaxDepth) return;
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
    // The count includes entries of every type and carries over between folders. Once it is
    // exceeded, names already gathered are still handled, but a folder opened later stops at its
    // first entry.
    if (++walk.entries > kMaxEntries) break;
    names.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes the order of the commands repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& path : names) {
    if (walk.out.size() >= kMaxCommands) return;
    struct stat st{};
    std::string name = path.filename().string();
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW is needed even after the check above, since the entry may have been replaced by
      // a link in between.
      int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      util::safe::Folder sub(fd, folder.path() / name);
      scan(sub, walk, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || path.extension() != ".md") continue;
    auto text = util::safe::read_in(folder, name, kMaxCommandFile);
    if (!text || !util::utf8::valid(*text)) continue;
    if (auto command = parse_command_file(*text, path)) walk.out.push_back(std::move(*command));
  }
}

}  // namespace

std::optional<FileCommand> parse_command_file(std::string_view text, const fs::path& path) {
  auto lines = lines_of(text);
  // The marker is compared untrimmed, so "--- " with a trailing blank does not open a front
  // matter.
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return std::nullopt;
  FileCommand command;
  command.path = path;
  for (size_t i = 1; i < close; ++i) {
    // Only the first colon splits, so "name: a: b" gives the name "a: b". A repeated key
    // overwrites the earlier value.
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(lines[i].substr(0, colon));
    auto value = trim(lines[i].substr(colon + 1));
    if (key == "name") command.name = value;
    else if (key == "description") command.description = value;
  }
  if (command.name.empty()) return std::nullopt;
  for (size_t i = close + 1; i < lines.size(); ++i) {
    // Newlines go between lines only, so the body never gains one at its end.
    if (i > close + 1) command.body.push_back('\n');
    command.body.append(lines[i]);
  }
  return command;
}

void scan_recursive(const fs::path& folder, std::vector<FileCommand>& out) {
  // The folder itself may be reached through links (the user's commands
  // kept elsewhere); below it nothing is followed.
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return;
  auto opened = util::safe::open_folder(real, false);
  if (!opened) return;
  Walk walk{out};
  scan(*opened, walk, 0);
}

void FileCommandRegistry::load(const fs::path& project) {
  std::vector<FileCommand> user, from_project;
  std::optional<fs::path> user_dir;
  if (auto home = util::home_dir()) user_dir = *home / ".vek" / "commands";
  const fs::path project_dir = project / ".vek" / "commands";
  std::error_code ec;
  // When the project is the home folder, both paths are one directory, and reading it twice would
  // make its commands clash with themselves. If either folder is missing, the comparison fails and
  // `same` stays false.
  bool same = user_dir && fs::equivalent(*user_dir, project_dir, ec);
  if (user_dir) scan_recursive(*user_dir, user);
  // A project's commands folder linked out of the project is not the
  // project's to offer.
  std::error_code pec, dec;
  fs::path real_project = fs::canonical(project, pec);
  fs::path real_dir = fs::canonical(project_dir, dec);
  // Both paths are resolved first, so a link at any level of the commands path is seen for where
  // it leads.
  bool inside = !pec && !dec && util::path::is_within(real_dir, real_project);
  if (!same && inside) scan_recursive(project_dir, from_project);
  std::vector<FileCommand> entries = user;
  std::vector<std::string> notices;
  for (auto& c : from_project) {
    auto mine = std::find_if(user.begin(), user.end(), [&](const FileCommand& u) { return u.name == c.name; });
    if (mine != user.end()) {
      notices.push_back(fmt::format("/{} of this project ({}) is not used: your own /{} ({}) has that name",
                                    c.name, util::utf8::lossy(c.path.native()), c.name,
                                    util::utf8::lossy(mine->path.native())));
      continue;
    }
    entries.push_back(std::move(c));
  }
  // The lock is taken only after all disk work, so readers wait just for the swap and see entries
  // and notices change together.
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  notices_ = std::move(notices);
}

std::vector<FileCommand> FileCommandRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> FileCommandRegistry::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

FileCommands load_file_commands(const fs::path& project) {
  auto registry = std::make_shared<FileCommandRegistry>();
  registry->load(project);
  FileCommandSource source;
  // The lambda shares ownership of the registry, so the source stays usable on its own and shows
  // the result of later loads.
  source.list = [registry] { return registry->entries(); };
  return {registry, std::move(source)};
}

}  // namespace vek::commands
