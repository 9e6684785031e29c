#include "commands/file_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/home.hpp"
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

using Visited = std::set<std::pair<dev_t, ino_t>>;

void scan(const fs::path& folder, std::vector<FileCommand>& out, Visited& visited, int depth) {
  if (depth > kMaxDepth) return;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  std::sort(names.begin(), names.end());
  for (const auto& path : names) {
    if (out.size() >= kMaxCommands) return;
    if (fs::is_directory(path, ec)) {
      scan(path, out, visited, depth + 1);
      continue;
    }
    if (path.extension() != ".md") continue;
    auto text = util::read_file_bounded(path, kMaxCommandFile);
    if (!text || !util::utf8::valid(*text)) continue;
    if (auto command = parse_command_file(*text, path)) out.push_back(std::move(*command));
  }
}

}  // namespace

std::optional<FileCommand> parse_command_file(std::string_view text, const fs::path& path) {
  auto lines = lines_of(text);
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return std::nullopt;
  FileCommand command;
  command.path = path;
  for (size_t i = 1; i < close; ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(lines[i].substr(0, colon));
    auto value = trim(lines[i].substr(colon + 1));
    if (key == "name") command.name = value;
    else if (key == "description") command.description = value;
  }
  if (command.name.empty()) return std::nullopt;
  for (size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) command.body.push_back('\n');
    command.body.append(lines[i]);
  }
  return command;
}

void scan_recursive(const fs::path& folder, std::vector<FileCommand>& out) {
  Visited visited;
  scan(folder, out, visited, 0);
}

void FileCommandRegistry::load(const fs::path& project) {
  std::vector<FileCommand> user, from_project;
  std::optional<fs::path> user_dir;
  if (auto home = util::home_dir()) user_dir = *home / ".vek" / "commands";
  const fs::path project_dir = project / ".vek" / "commands";
  std::error_code ec;
  bool same = user_dir && fs::equivalent(*user_dir, project_dir, ec);
  if (user_dir) scan_recursive(*user_dir, user);
  if (!same) scan_recursive(project_dir, from_project);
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
  source.list = [registry] { return registry->entries(); };
  return {registry, std::move(source)};
}

}  // namespace vek::commands
