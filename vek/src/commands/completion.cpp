/*
 * Turns the composer's text into popup rows by asking a fixed list of providers. Each one checks
 * how the input begins and returns nothing when the text is not its own, which passes the question
 * on. The path provider reads the named folder afresh on each call, using path_util to cut the
 * text into a folder to open, a name prefix and the typed parent part that goes back in front of
 * each row.
 */
#include "commands/completion.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "util/env.hpp"
#include "util/utf8.hpp"

namespace vek::commands::completion {

namespace {

constexpr size_t kMaxRows = 6;
// A huge folder is not read to its end for a prefix that matches little.
constexpr size_t kMaxEntriesScanned = 20000;

using Provider = std::vector<CommandMatch> (*)(const CompletionContext&);

// The providers in the order they are asked.
constexpr Provider kProviders[] = {complete_slash, complete_skill, complete_path};

}  // namespace

std::vector<CommandMatch> complete(const CompletionContext& ctx) {
  for (auto provider : kProviders) {
    auto rows = provider(ctx);
    if (!rows.empty()) return rows;
  }
  return {};
}

std::vector<CommandMatch> complete_slash(const CompletionContext& ctx) {
  if (ctx.input.empty() || ctx.input.front() != '/') return {};
  return palette::matches(ctx.input, ctx.skills);
}

std::vector<CommandMatch> complete_skill(const CompletionContext& ctx) {
  if (ctx.input.empty() || ctx.input.front() != '$') return {};
  std::vector<CommandMatch> out;
  for (const auto& s : skill_prefix_matches(ctx.skills, ctx.input.substr(1))) {
    if (out.size() >= kMaxRows) break;
    out.push_back({"$" + s.name, s.description});
  }
  return out;
}

namespace path_util {

std::string expand(std::string_view input) {
  if (!input.starts_with("~/")) return std::string(input);
  auto home = util::env::get("HOME");
  // A HOME that is not valid UTF-8 counts as unset, so "~/x" then becomes "/x".
  std::string h = home && util::utf8::valid(*home) ? *home : std::string();
  return h + "/" + std::string(input.substr(2));
}

std::pair<std::string, std::string> split(std::string_view expanded, bool ends_with_slash) {
  // "./src/" gives the folder "./src/" and an empty prefix that matches every name, while "./sr"
  // gives "." and "sr".
  if (ends_with_slash) return {std::string(expanded), {}};
  std::filesystem::path p{std::string(expanded)};
  std::string name = p.filename().string();
  // Dropping a trailing "." or ".." leaves an empty prefix, so "../.." lists the entries of "..".
  if (name == "." || name == "..") name.clear();
  return {p.parent_path().string(), util::utf8::lossy(name)};
}

std::string_view parent_token(std::string_view input) {
  size_t slash = input.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : input.substr(0, slash + 1);
}

}  // namespace path_util

std::vector<CommandMatch> complete_path(const CompletionContext& ctx) {
  std::string_view in = ctx.input;
  bool trigger = (in.size() >= 2 && (in.starts_with("./") || in.starts_with("~/"))) ||
                 (in.size() >= 3 && in.starts_with("../"));
  if (!trigger) return {};
  auto [folder_text, prefix] = path_util::split(path_util::expand(in), in.ends_with('/'));
  std::filesystem::path folder{folder_text};
  // Relative input is resolved against the session's workdir, not the process's current directory.
  if (folder.is_relative()) folder = std::filesystem::path(std::string(ctx.workdir)) / folder;

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  std::string_view parent = path_util::parent_token(in);
  std::vector<CommandMatch> rows;
  size_t scanned = 0;
  while (rows.size() < kMaxRows && scanned < kMaxEntriesScanned) {
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    ++scanned;
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // The prefix went through the same lossy conversion in split, so the two compare alike.
    std::string name = util::utf8::lossy(raw);
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // The lookup needs the raw d_name, since the converted name may not exist on disk. With flags
    // 0 links are followed, so a link to a folder is "dir"; an entry that cannot be examined is
    // "file".
    bool is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    rows.push_back({std::string(parent) + name, is_dir ? "dir" : "file"});
  }
  std::sort(rows.begin(), rows.end(), [](const CommandMatch& a, const CommandMatch& b) { return a.name < b.name; });
  return rows;
}

}  // namespace vek::commands::completion
