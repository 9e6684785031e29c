#include "skills/command_skill.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hooks/run.hpp"
#include "record/record.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::command_skill {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxFileBytes = uint64_t{1} << 20;
// A captured run still ends some time: a program that hangs without a
// terminal to interrupt it must not hold the agent for ever.
constexpr std::chrono::minutes kCapturedLimit{30};

struct CommandToml {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> run;
  bool interactive = true;
  bool args_passthrough = true;
};

const record::Codec<CommandToml>& codec() {
  static const auto c = record::Record<CommandToml>("CommandToml")
                            .field("name", &CommandToml::name, record::optional(record::string()))
                            .field("description", &CommandToml::description, record::optional(record::string()))
                            .field("run", &CommandToml::run, record::optional(record::string()))
                            .field("interactive", &CommandToml::interactive, record::boolean(), true)
                            .field("args_passthrough", &CommandToml::args_passthrough, record::boolean(), true)
                            .codec();
  return c;
}

std::string status_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st))
    return fmt::format("signal: {} ({}){}", WTERMSIG(st), util::signal_name(WTERMSIG(st)),
                       WCOREDUMP(st) ? " (core dumped)" : "");
  return "exit status: unknown";
}

Error launch_error(const CommandSkill& s, int err) {
  return Error::cli(fmt::format("command-skill '{}' failed to launch {}: {}", s.name, s.program.string(),
                                os_error_text(err)));
}

Result<void> run_interactive(const CommandSkill& skill, const std::vector<std::string>& words) {
  // The program shares the terminal, so it stays in the agent's process
  // group (a group of its own could not read the terminal).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, skill.dir.c_str());
  std::vector<std::string> argv{skill.program.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto spawned = util::spawn_child(argv, fa, util::ChildGroup::Shared, nullptr, /*search_path=*/false);
  posix_spawn_file_actions_destroy(&fa);
  const pid_t pid = spawned ? *spawned : -1;
  const int rc = spawned ? 0 : spawned.error();
  if (rc != 0) return std::unexpected(launch_error(skill, rc));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
    return std::unexpected(Error::cli(fmt::format("command-skill '{}' exited with {}", skill.name, status_text(st))));
  return {};
}

Result<void> run_captured(const CommandSkill& skill, const std::vector<std::string>& words, std::string* sink) {
  // Started directly, never looked up on PATH: argv[0] holds a slash.
  util::ProcessSpec spec;
  spec.argv = {fs::absolute(skill.program).string()};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.cwd = skill.dir;
  spec.timeout = kCapturedLimit;
  spec.max_output = size_t{16} << 20;
  auto ran = util::run_process(spec);
  if (!ran) {
    int code = ran.error().code() ? ran.error().code().value() : ENOENT;
    return std::unexpected(launch_error(skill, code));
  }
  std::string text = util::utf8::lossy(ran->out);
  std::string err = util::utf8::lossy(ran->err);
  if (!err.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  if (!text.empty()) {
    if (sink) *sink += text;
    else std::cout << text << std::flush;
  }
  if (!ran->success())
    return std::unexpected(
        Error::cli(fmt::format("command-skill '{}' exited with {}", skill.name, ran->status_text())));
  return {};
}

std::optional<fs::path> trust_file() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek" / "trusted-skills.json";
}

// What trust is given to: the command.toml as written and the program's
// identity (size, modification time, inode), so an edit or a pulled change
// asks again.
std::string fingerprint(const CommandSkill& skill) {
  auto toml = util::read_file_bounded(skill.dir / "command.toml", kMaxFileBytes).value_or("");
  struct stat st {};
  std::string program = "missing";
  if (::stat(skill.program.c_str(), &st) == 0)
    program = fmt::format("{}:{}.{}:{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino);
  return fmt::format("{}\n{}", program, toml);
}

std::string trust_key(const CommandSkill& skill) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(skill.dir, ec);
  return (ec ? skill.dir : canon).string();
}

nlohmann::json read_trust() {
  auto path = trust_file();
  if (!path) return nlohmann::json::object();
  auto text = util::read_file_bounded(*path, kMaxFileBytes);
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

std::optional<CommandSkill> load_from_skill_dir(const fs::path& folder, const std::string& fallback_description) {
  auto text = util::read_file_bounded(folder / "command.toml", kMaxFileBytes);
  if (!text) return std::nullopt;
  auto toml = record::read_text(codec(), *text, record::Source::Toml);
  if (!toml || !toml->run) return std::nullopt;
  const std::string& run = *toml->run;
  if (run.empty() || run.front() == '/') return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t sep = run.find_first_of("/\\", start);
    std::string_view piece = std::string_view(run).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (piece.empty() || piece == "..") return std::nullopt;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  fs::path program = folder / run;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  CommandSkill s;
  s.name = toml->name.value_or(folder.has_filename() ? util::utf8::lossy(folder.filename().string()) : "");
  s.description = toml->description.value_or(fallback_description);
  s.program = program;
  s.dir = folder;
  s.interactive = toml->interactive;
  s.args_passthrough = toml->args_passthrough;
  return s;
}

std::vector<std::string> split_args(std::string_view text) {
  if (auto words = hooks::run::split_command(text)) return *words;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

Result<void> run(const CommandSkill& skill, std::optional<std::string_view> args, std::string* out) {
  std::vector<std::string> words;
  if (args && skill.args_passthrough) words = split_args(*args);
  if (skill.interactive && !out) return run_interactive(skill, words);
  return run_captured(skill, words, out);
}

bool is_trusted(const CommandSkill& skill) {
  auto j = read_trust();
  auto it = j.find(trust_key(skill));
  return it != j.end() && it->is_string() && it->get<std::string>() == fingerprint(skill);
}

Result<void> trust(const CommandSkill& skill) {
  auto path = trust_file();
  if (!path) return std::unexpected(Error::cli("cannot determine home directory"));
  auto j = read_trust();
  j[trust_key(skill)] = fingerprint(skill);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  return util::atomic::atomic_write(*path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace vek::command_skill
