#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <toml++/toml.h>

#include "checkpoint/checkpoint.hpp"
#include "git/env.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::checkpoint::git_ops {
namespace {

namespace fs = std::filesystem;

// A whole add of a large project can take a while; a hung git must not hold
// the turn for ever.
constexpr std::chrono::minutes kGitTimeout{5};
constexpr uint64_t kMaxSettingsBytes = 1 << 20;

// Settings every shadow command runs with, whatever the user's or system's
// git configuration says: the shadow commits are never signed, need no
// identity of the user's, run no hook and no file-system monitor, and
// store and restore bytes unchanged. The repository's own files are private
// to the user (a snapshot holds copies of files only the user may read).
constexpr std::pair<const char*, const char*> kConfig[] = {
    {"commit.gpgsign", "false"},   {"core.autocrlf", "false"},   {"core.safecrlf", "false"},
    {"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"}, {"core.symlinks", "true"},
    {"user.name", "vek checkpoint"}, {"user.email", "checkpoint@vek.invalid"},
    {"gc.autoDetach", "false"},    {"advice.detachedHead", "false"},
    {"core.sharedRepository", "0600"}, {"advice.addEmbeddedRepo", "false"},
    // A commit packs nothing on its own (that would stall a tool call).
    {"maintenance.auto", "false"},
    // Every snapshot writes the index: only what changed is written, beside
    // a shared index of the whole tree that is rewritten now and then.
    {"core.splitIndex", "true"},
};

std::map<std::string, std::string> git_env(const fs::path& git_dir, const fs::path& work_tree) {
  std::map<std::string, std::string> base;
  if (auto path = util::env::get("PATH")) base["PATH"] = *path;
  if (auto home = util::env::get("HOME")) base["HOME"] = *home;
  auto env = git::hardened_env(std::move(base), kConfig);
  env["GIT_DIR"] = git_dir.string();
  env["GIT_WORK_TREE"] = work_tree.string();
  return env;
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::vector<std::string> parts;
  for (const auto& a : args) parts.push_back(fmt::format("\"{}\"", util::utf8::lossy(a)));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

Result<fs::path> vek_home_file(const char* name) {
  auto home = util::home_dir();
  if (!home) return Unexpected(Error::cli("cannot determine home directory"));
  return *home / ".vek" / name;
}

// Reads a small settings file, writing `fallback` first when the file is
// missing.
Result<toml::table> load_settings(const char* name, const std::string& fallback) {
  auto path = vek_home_file(name);
  if (!path) return Unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Unexpected(Error::io(ec, path->parent_path().string()));
    if (auto wrote = util::atomic::atomic_write(*path, fallback); !wrote) return Unexpected(wrote.error());
  }
  auto text = util::read_file_bounded(*path, kMaxSettingsBytes);
  if (!text) return Unexpected(Error::io_text(fmt::format("{}: {}", name, text.error())));
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return Unexpected(Error::config(fmt::format("failed to parse {}: {}", name, e.description())));
  }
}

constexpr const char* kToolsDefaults = "tools = [\"write\", \"edit\", \"bash\", \"multi_edit\", \"apply_patch\"]\n";

// The string array `key` of a small settings file (see load_settings).
Result<std::vector<std::string>> load_string_list(const char* name, const char* key, const std::string& fallback) {
  auto loaded = load_settings(name, fallback);
  if (!loaded) return Unexpected(loaded.error());
  toml::table& table = *loaded;
  std::vector<std::string> list;
  if (const auto* array = table[key].as_array())
    for (const auto& item : *array)
      if (const auto* s = item.as_string()) list.push_back(s->get());
  return list;
}

}  // namespace

Error failure(const std::vector<std::string>& args, std::optional<int> exit_code) {
  return Error::cli(fmt::format("git {} failed with {}", quoted_args(args),
                                exit_code ? fmt::format("Some({})", *exit_code) : "None"));
}

Result<GitRun> git(const fs::path& git_dir, const fs::path& work_tree, const std::vector<std::string>& args,
                   std::optional<std::string> input, std::stop_token stop,
                   const std::map<std::string, std::string>& extra_env, bool literal_pathspecs) {
  util::ProcessSpec spec;
  spec.argv = {"git", "--git-dir=" + git_dir.string(), "--work-tree=" + work_tree.string()};
  if (literal_pathspecs) spec.argv.push_back("--literal-pathspecs");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = git_env(git_dir, work_tree);
  // The snapshot's own exclude file stands in for the user's global one,
  // so what is recorded does not depend on the user's git configuration.
  const auto count = std::stoul(spec.env->at("GIT_CONFIG_COUNT"));
  (*spec.env)[fmt::format("GIT_CONFIG_KEY_{}", count)] = "core.excludesFile";
  (*spec.env)[fmt::format("GIT_CONFIG_VALUE_{}", count)] = snapshot_exclude_file(git_dir).string();
  (*spec.env)["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
  for (const auto& [k, v] : extra_env) (*spec.env)[k] = v;
  if (!literal_pathspecs) spec.env->erase("GIT_LITERAL_PATHSPECS");
  spec.stdin_data = std::move(input);
  // Asked to stop, git gets SIGTERM first, so that it removes its lock
  // files.
  if (stop.stop_possible()) spec.term_grace = std::chrono::milliseconds(500);
  spec.stop = std::move(stop);
  // Paths git prints and reads are relative to the top of the work tree.
  spec.cwd = work_tree;
  spec.new_session = true;
  spec.timeout = kGitTimeout;
  auto ran = util::run_process(spec);
  if (!ran) return Unexpected(ran.error());
  return GitRun{ran->timed_out ? std::nullopt : ran->exit_code, std::move(ran->out), std::move(ran->err)};
}

Result<GitRun> git_at(const fs::path& folder, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra_env) {
  util::ProcessSpec spec;
  spec.argv = {"git", "--literal-pathspecs"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto env = git_env(folder, folder);
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  for (const auto& [k, v] : extra_env) env[k] = v;
  spec.env = std::move(env);
  spec.cwd = folder;
  spec.new_session = true;
  spec.timeout = kGitTimeout;
  auto ran = util::run_process(spec);
  if (!ran) return Unexpected(ran.error());
  return GitRun{ran->timed_out ? std::nullopt : ran->exit_code, std::move(ran->out), std::move(ran->err)};
}

Result<void> run_git(const fs::path& git_dir, const fs::path& work_tree, const std::vector<std::string>& args,
                     std::optional<std::string> input) {
  auto ran = git(git_dir, work_tree, args, std::move(input));
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code == 0) return {};
  return Unexpected(failure(args, ran->exit_code));
}

Result<std::string> git_output(const fs::path& git_dir, const fs::path& work_tree,
                               const std::vector<std::string>& args) {
  auto ran = git(git_dir, work_tree, args);
  if (!ran) return Unexpected(ran.error());
  return util::utf8::lossy(ran->out);
}

Result<uint64_t> commit_count(const fs::path& git_dir, const fs::path& work_tree) {
  auto out = git_output(git_dir, work_tree, {"rev-list", "--count", "HEAD"});
  if (!out) return Unexpected(out.error());
  std::string_view text = *out;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return parse_decimal(text).value_or(0);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<void> init_bare(const fs::path& git_dir) {
  util::ProcessSpec spec;
  spec.argv = {"git", "init", "--bare", "--quiet", "--shared=0600", "--", git_dir.string()};
  spec.env = git_env(git_dir, git_dir);
  spec.env->erase("GIT_DIR");
  spec.env->erase("GIT_WORK_TREE");
  spec.new_session = true;
  spec.timeout = kGitTimeout;
  auto ran = util::run_process(spec);
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code == 0) return {};
  return Unexpected(failure({"init", "--bare"}, ran->exit_code));
}

namespace {

// The object id git printed on the first line, or nothing.
std::string printed_id(const GitRun& run) {
  std::string line = run.out.substr(0, run.out.find('\n'));
  return line.size() >= 40 && line.find_first_not_of("0123456789abcdef") == std::string::npos ? line : std::string();
}

}  // namespace

Result<std::string> write_tree(const fs::path& git_dir, const fs::path& work_tree) {
  const std::vector<std::string> args = {"write-tree"};
  auto tree = git(git_dir, work_tree, args);
  if (!tree) return Unexpected(tree.error());
  std::string id = printed_id(*tree);
  if (tree->exit_code != 0 || id.empty()) return Unexpected(failure(args, tree->exit_code));
  return id;
}

Result<void> commit_tree(const fs::path& git_dir, const fs::path& work_tree, const std::string& tree,
                         const std::string& message, bool has_parent) {
  std::vector<std::string> args = {"commit-tree", tree};
  if (has_parent) args.insert(args.end(), {"-p", "HEAD"});
  args.insert(args.end(), {"-F", "-"});
  auto made = git(git_dir, work_tree, args, message);
  if (!made) return Unexpected(made.error());
  const std::string commit = printed_id(*made);
  if (made->exit_code != 0 || commit.empty()) return Unexpected(failure(args, made->exit_code));
  return run_git(git_dir, work_tree, {"update-ref", "-m", "checkpoint", "HEAD", commit});
}

Result<fs::path> checkpoints_dir() {
  return vek_home_file("checkpoints");
}

Result<std::vector<std::string>> load_mutating_tools() {
  return load_string_list("checkpoint-tools.toml", "tools", kToolsDefaults);
}

Result<uint64_t> load_max_total_mb() {
  auto loaded = load_settings("checkpoint-tools.toml", kToolsDefaults);
  if (!loaded) return Unexpected(loaded.error());
  if (auto mb = (*loaded)["max_total_mb"].value<int64_t>(); mb && *mb > 0) return static_cast<uint64_t>(*mb);
  return kDefaultMaxTotalMb;
}

fs::path snapshot_exclude_file(const fs::path& git_dir) { return git_dir / "info" / "snapshot-exclude"; }

Result<std::vector<std::string>> load_rewind_ignore_patterns() {
  return load_string_list("rewind-ignore.toml", "patterns",
                          "patterns = [\"target/\", \"node_modules/\", \".git/\", \"*.log\", \".DS_Store\"]\n");
}

Result<void> apply_rewind_ignore(const fs::path& git_dir) {
  auto patterns = load_rewind_ignore_patterns();
  if (!patterns) return Unexpected(patterns.error());
  std::error_code ec;
  fs::create_directories(git_dir / "info", ec);
  if (ec) return Unexpected(Error::io(ec, (git_dir / "info").string()));
  std::string exclude = "# vek rewind-ignore (from ~/.vek/rewind-ignore.toml)\n";
  for (const auto& p : *patterns) {
    // One pattern per line: a line break inside one would add patterns.
    if (p.find_first_of("\r\n") != std::string::npos) continue;
    exclude += p + "\n";
  }
  if (auto wrote = util::atomic::atomic_write(git_dir / "info" / "exclude", exclude); !wrote)
    return Unexpected(wrote.error());
  // The repository's own attributes come before the project's: a project
  // .gitattributes must not make a snapshot or a restore convert line
  // endings or run a filter program.
  return util::atomic::atomic_write(git_dir / "info" / "attributes",
                                    "* -text -eol -filter -ident -working-tree-encoding\n");
}

}  // namespace vek::checkpoint::git_ops
