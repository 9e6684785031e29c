#include "permissions/check.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "permissions/answers.hpp"
#include "permissions/own_settings.hpp"
#include "permissions/repository.hpp"
#include "permissions/secrets.hpp"
#include "sandbox/classifier.hpp"
#include "sandbox/policy.hpp"
#include "tool/registry.hpp"
#include "util/ascii.hpp"
#include "util/home.hpp"
#include "util/path.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string str_member(const json& input, const char* key) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A file path member; the file tools also accept `file_path`.
std::string path_member(const json& input) {
  if (input.is_object()) {
    for (const char* key : {"path", "file_path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}


bool under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Shell commands get the stricter prefix rule for allow patterns.
bool is_shell_call(std::string_view tool_name) { return tool_name == "bash"; }

std::string own_name(std::string_view tool_name) { return tool::own_tool_name(tool_name); }

// Where relative paths of a call are joined when there is no working folder.
fs::path join_base(const std::optional<fs::path>& workdir) {
  if (workdir) return util::path::normalize(*workdir);
  std::error_code ec;
  return fs::current_path(ec);
}

bool path_outside(std::string_view text, const std::optional<fs::path>& workdir) {
  if (text.empty()) return false;
  bool absolute_like = text.front() == '/' || text.front() == '~';
  bool climbs = false;
  for (const auto& part : fs::path(std::string(text)))
    if (part == "..") climbs = true;
  if (!workdir) return absolute_like || climbs;
  fs::path base = util::path::normalize(*workdir);
  fs::path lexical = util::path::expand_path(text, base);
  if (!under(lexical, base)) return true;
  // A symbolic link on the way, a dangling final one included, may still
  // lead out of the folder.
  return !under(util::path::resolve_links(lexical), util::path::resolve_links(base));
}

bool iequals_git(const fs::path& component) {
  return util::ascii_iequals(component.native(), ".git");
}

bool has_git_component(const fs::path& path) {
  for (const auto& part : path)
    if (iequals_git(part)) return true;
  return false;
}

// The members that name files, at the top of the input and inside the
// objects of its arrays (the hunks of a multi-edit may carry their own).
constexpr const char* kPathKeys[] = {"path", "file_path", "notebook_path"};

void collect_paths(const json& object, std::vector<std::string>& out) {
  if (!object.is_object()) return;
  for (const char* key : kPathKeys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
}

// The files a patch names in its "--- " and "+++ " lines, with and without
// the customary "a/" and "b/" prefixes: judging both spellings can only ask
// more often, never less.
void collect_patch_paths(std::string_view patch, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < patch.size()) {
    size_t nl = patch.find('\n', start);
    std::string_view line = patch.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? patch.size() : nl + 1;
    if (!line.starts_with("--- ") && !line.starts_with("+++ ")) continue;
    std::string_view path = line.substr(4);
    if (size_t tab = path.find('\t'); tab != std::string_view::npos) path = path.substr(0, tab);
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.remove_suffix(1);
    if (path.empty() || path == "/dev/null") continue;
    out.emplace_back(path);
    if (path.starts_with("a/") || path.starts_with("b/")) out.emplace_back(path.substr(2));
  }
}

// The key path of a call whose key argument is a file: the text the
// tool itself goes by. Edits without a path fall back to the active file.
std::optional<std::string> key_path_text(const std::string& name, const json& input,
                                         const std::optional<fs::path>& active) {
  auto member = [&](const json& object) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    for (const char* key : {"path", "file_path"}) {
      auto it = object.find(key);
      if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
  };
  if (name == "write" || name == "read") return member(input);
  if (name == "edit" || name == "multi_edit") {
    if (auto top = member(input)) return top;
    if (name == "multi_edit" && input.is_object()) {
      auto edits = input.find("edits");
      if (edits != input.end() && edits->is_array())
        for (const auto& hunk : *edits)
          if (auto p = member(hunk)) return p;
    }
    if (active) return active->string();
    return std::nullopt;
  }
  if (name == "notebook_edit" && input.is_object()) {
    auto it = input.find("notebook_path");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The fixed part of a glob pattern: the components before the first one
// that holds a wildcard.
std::string glob_base(std::string_view pattern) {
  std::string out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    std::string_view comp = pattern.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start);
    if (comp.find_first_of("*?[") != std::string_view::npos) break;
    out.append(comp);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool is_mcp_tool(std::string_view name) { return name.starts_with("mcp__"); }

bool is_write_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWriteTools = {
      "edit",        "write",       "multi_edit",  "lsp_rename",   "todo_write",
      "apply_patch", "task_create", "task_update", "notebook_edit"};
  for (auto t : kWriteTools)
    if (t == name) return true;
  return false;
}

std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                            static_cast<utf8proc_ssize_t>(word.size()), &cp);
  if (n <= 0) return std::string(word);
  std::string out;
  if (cp == 0xDF) {
    out = "SS";  // the one full mapping longer than one character in Latin-1
  } else {
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  out.append(word.substr(static_cast<size_t>(n)));
  return out;
}

std::string format_call(std::string_view tool_name, const json& input) {
  std::string name = own_name(tool_name);
  std::string arg;
  if (name == "bash") arg = str_member(input, "command");
  else if (name == "write" || name == "read" || name == "edit") arg = path_member(input);
  else if (name == "glob" || name == "grep") arg = str_member(input, "pattern");
  return fmt::format("{}({})", capitalize(name), arg);
}

std::string always_pattern(std::string_view tool_name) {
  return capitalize(own_name(tool_name)) + "(*)";
}

namespace {
// "WebFetch" for "web_fetch": the name written the way rules often spell
// tools, each word capitalised and the underscores dropped.
std::string camel_name(std::string_view tool_name) {
  std::string out;
  bool upper = true;
  for (char c : tool_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// A pattern that names the whole tool: its name (any ASCII case), or
// "{Name}(*)" with the name capitalised or written in camel case.
bool names_whole_tool(std::string_view pattern, std::string_view tool_name) {
  if (util::ascii_iequals(pattern, tool_name)) return true;
  if (pattern == capitalize(tool_name) + "(*)") return true;
  const std::string camel = camel_name(tool_name);
  return camel != capitalize(tool_name) && (util::ascii_iequals(pattern, camel) || pattern == camel + "(*)");
}
}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view tool_name,
                     std::string_view call_text) {
  if (names_whole_tool(pattern, tool_name)) return true;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (call_text.starts_with(prefix)) return true;
  }
  return pattern == call_text;
}

bool has_shell_control(std::string_view command) {
  return command.find_first_of(";&|`<>\n\r") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

bool allow_pattern_matches(std::string_view pattern, std::string_view tool_name,
                           std::string_view call_text) {
  if (names_whole_tool(pattern, tool_name)) return true;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (call_text.starts_with(prefix) &&
        !(is_shell_call(tool_name) && has_shell_control(call_text)))
      return true;
  }
  return pattern == call_text;
}

namespace {

bool within_workdir(const JudgedPath& p, const std::optional<fs::path>& workdir) {
  return workdir && under(p.real, util::path::resolve_links(util::path::normalize(*workdir)));
}

// The temporary folders whose files auto mode lets be written without a
// question. The environment's TMPDIR is not taken: it is as hostile as any
// input and could name the home folder.
bool in_temp_folder(const fs::path& real) {
  for (const char* tmp : {"/tmp", "/var/tmp"})
    if (under(real, util::path::resolve_links(tmp))) return true;
  return false;
}

// The home folder as written and with its links resolved.
std::vector<fs::path> home_forms() {
  std::vector<fs::path> forms;
  if (auto home = util::home_dir(); home && !home->empty()) {
    forms.push_back(util::path::normalize(*home));
    forms.push_back(util::path::resolve_links(forms.front()));
  }
  return forms;
}

// The home folder itself and the dotfiles and dot-folders in it steer every
// program the user runs (shell start-up files, ~/.gitconfig, ~/.ssh).
bool is_home_dotfile(const fs::path& real) {
  for (const fs::path& home : home_forms()) {
    if (real == home) return true;
    if (!under(real, home)) continue;
    const fs::path first = *real.lexically_relative(home).begin();
    if (first.native().starts_with(".")) return true;
  }
  return false;
}

bool in_home(const fs::path& real) {
  for (const fs::path& home : home_forms())
    if (under(real, home)) return true;
  return false;
}

// Whether auto mode lets a command or tool write `p` without a question:
// inside the working folder, or in a temporary folder. The home folder is
// never a temporary folder, wherever it lies, and its dotfiles stay asked
// about even when the working folder holds them.
bool write_is_free(const JudgedPath& p, const std::optional<fs::path>& workdir) {
  if (within_workdir(p, workdir)) {
    if (!is_home_dotfile(p.real)) return true;
    const fs::path base = util::path::resolve_links(util::path::normalize(*workdir));
    for (const fs::path& home : home_forms())
      if (under(home, base)) return false;  // the project holds the home folder
    return true;
  }
  return in_temp_folder(p.real) && !in_home(p.real);
}

// The spellings of a path that patterns are matched against: relative to
// the working folder when inside it, absolute, and "~/..." under the home
// folder; all normalised, never the raw text.
std::vector<std::string> spellings(const fs::path& path, const std::optional<fs::path>& workdir,
                                   const fs::path& workdir_form) {
  std::vector<std::string> out;
  if (workdir && under(path, workdir_form) && path != workdir_form)
    out.push_back(path.lexically_relative(workdir_form).string());
  out.push_back(path.string());
  if (auto home = util::home_dir()) {
    fs::path h = util::path::normalize(*home);
    if (under(path, h) && path != h) out.push_back("~/" + path.lexically_relative(h).string());
  }
  return out;
}

struct CallTexts {
  std::vector<std::string> deny;   // every spelling, the raw text included
  std::vector<std::string> allow;  // the spellings of the file really reached
};

CallTexts call_texts(const std::string& name, const json& input, const std::optional<fs::path>& workdir,
                     const std::optional<fs::path>& active) {
  CallTexts t;
  const std::string raw = format_call(name, input);
  t.deny.push_back(raw);
  auto key = key_path_text(name, input, active);
  if (!key) {
    t.allow.push_back(raw);
    return t;
  }
  JudgedPath p = judge_path(*key, workdir);
  const std::string head = capitalize(name) + "(";
  fs::path lexical_base = workdir ? util::path::normalize(*workdir) : fs::path();
  fs::path real_base = workdir ? util::path::resolve_links(lexical_base) : fs::path();
  for (const auto& s : spellings(p.real, workdir, real_base)) {
    t.allow.push_back(head + s + ")");
    t.deny.push_back(head + s + ")");
  }
  for (const auto& s : spellings(p.lexical, workdir, lexical_base)) t.deny.push_back(head + s + ")");
  return t;
}

bool any_in_git(const std::vector<JudgedPath>& paths) {
  for (const auto& p : paths)
    if (has_git_component(p.lexical) || has_git_component(p.real)) return true;
  return false;
}

// The files that steer the agent itself: a repository's .git (its config
// and hooks run code at the next git command), .vek (the project's rules
// and settings, the user's own under the home folder) and the ignore files
// (what the tools may read). Inside the working folder only the part below
// it counts: a subagent's worktree lives under ~/.vek itself.
bool is_control_path(const fs::path& path, const fs::path& base) {
  const fs::path rest = !base.empty() && under(path, base) ? path.lexically_relative(base) : path;
  for (const auto& part : rest)
    if (iequals_git(part) || util::ascii_iequals(part.native(), ".vek")) return true;
  const std::string last = rest.filename().native();
  return util::ascii_iequals(last, ".vekignore") || util::ascii_iequals(last, ".gitignore");
}

bool is_control(const JudgedPath& p, const std::optional<fs::path>& workdir) {
  const fs::path lexical_base = workdir ? util::path::normalize(*workdir) : fs::path();
  const fs::path real_base = workdir ? util::path::resolve_links(lexical_base) : fs::path();
  return is_control_path(p.lexical, lexical_base) || is_control_path(p.real, real_base);
}

// The computer-use settings and session (~/.vek/computer.toml,
// ~/.vek/computer-session.toml, their locks and screenshots) and ~/.vek
// itself: a model that could write them could approve its own actions or
// lift the app policy, so no mode lets the agent's tools change them.
bool is_computer_path(const fs::path& path) {
  auto home = util::home_dir();
  if (!home) return false;
  for (const fs::path& h : {util::path::normalize(*home), util::path::resolve_links(util::path::normalize(*home))}) {
    const fs::path vek = h / ".vek";
    if (path == vek) return true;
    if (!under(path, vek)) continue;
    const fs::path first = *path.lexically_relative(vek).begin();
    std::string lower;
    for (char c : first.native()) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.starts_with("computer")) return true;
  }
  return false;
}

bool any_computer(const std::vector<JudgedPath>& paths) {
  for (const auto& p : paths)
    if (is_computer_path(p.lexical) || is_computer_path(p.real)) return true;
  return false;
}

bool any_control(const std::vector<JudgedPath>& paths, const std::optional<fs::path>& workdir) {
  for (const auto& p : paths)
    if (is_control(p, workdir)) return true;
  return false;
}

// A word of a shell command as a path: its lexical form as judge_path
// gives it, and the file the kernel reaches, which follows each link
// before the ".." after it.
JudgedPath judge_shell_path(std::string_view text, const std::optional<fs::path>& workdir) {
  JudgedPath p = judge_path(text, workdir);
  fs::path written;
  if (text == "~" || text.starts_with("~/")) {
    const auto home = util::home_dir();
    if (!home) return p;
    written = *home / std::string(text.substr(std::min<size_t>(2, text.size())));
  } else {
    written = fs::path(std::string(text));
    if (!written.is_absolute()) written = join_base(workdir) / written;
  }
  p.real = util::path::resolve_as_written(written);
  return p;
}

// What a shell command may change, as the classifier reads it.
struct ShellFacts {
  sandbox::Spellings spellings;
  // Why it runs what a file holds (Spellings::runs_file, or a program
  // named by a path that is not one of the system's), or empty.
  std::string runs_file;
  // Why a git command of it may run a program its repository names, or
  // empty.
  std::string repository;
  // A word it may read names a secret file (is_secret_file), or may.
  bool secret = false;
  // A word it may write names a control file, or cannot be known before
  // the shell expands it.
  bool control = false;
  // A word it may write names a computer-use file (is_computer_path).
  bool computer = false;
  // A word it may write reaches outside the working folder and the
  // temporary folders (or cannot be known).
  bool outside = false;
};

// Descriptors and sinks a redirection may name without writing a file:
// only these exact words. Any other spelling ("/dev/fd/../../x") is a path
// and judged as one.
bool is_stream_device(std::string_view word) {
  if (word == "/dev/null" || word == "/dev/stdin" || word == "/dev/stdout" || word == "/dev/stderr") return true;
  constexpr std::string_view kFd = "/dev/fd/";
  return word.size() > kFd.size() && word.starts_with(kFd) &&
         word.find_first_not_of("0123456789", kFd.size()) == std::string_view::npos;
}

// A program named by a path in one of the system's program folders, which
// the classifier judges by its name.
bool is_system_program(const JudgedPath& p, const std::optional<fs::path>& workdir) {
  static const char* const kFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin", "/usr/local/sbin"};
  const fs::path folder = p.lexical.parent_path();
  if (std::none_of(std::begin(kFolders), std::end(kFolders), [&](const char* f) { return folder == f; })) return false;
  return !within_workdir(p, workdir) && !in_temp_folder(p.real) && !in_home(p.real);
}

// The git command of `git [options] COMMAND ...`, or "" for none.
std::string git_command(const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" ||
        a == "--super-prefix" || a == "--config-env") {
      ++i;
    } else if (!a.starts_with("-")) {
      return a;
    }
  }
  return {};
}

// Programs whose arguments are no files they read (or that only look at
// names and metadata).
bool reads_no_file_arguments(const std::string& program) {
  static const std::set<std::string> kPrograms = {
      "echo",  "printf", "true",   "false",  "pwd",   "sleep",  "seq",     "expr",   "kill",   "exit",
      "return", "shift", "break",  "continue", "let", "export", "set",     "unset",  "local",  "declare",
      "typeset", "readonly", "test", "[",    "basename", "dirname", "which", "type", "whereis", "hash",
      "id",    "date",   "umask",  "ulimit", "wait",  "jobs",   "getopts", "read",   "printenv", "uname",
      "hostname", "nproc", "tty",  "groups", "whoami", "ls",    "dir",     "stat",   "du",     "file",
      "realpath", "readlink", "cd", "pushd", "popd",  "mkdir",  "rmdir",   "touch",  "rm",     "command"};
  return kPrograms.contains(program);
}

// A word with expansions as a pattern for the files it may name: `$HOME`,
// `${HOME}` and a leading `~` are the home folder, any other expansion
// any text. A word that starts with an expansion may name any path.
std::string word_pattern(std::string_view w, const fs::path& base) {
  const auto home = util::home_dir();
  const std::string home_text = home ? util::path::normalize(*home).string() : std::string("*");
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string g;
  bool anywhere = false;
  size_t i = 0;
  if (w.starts_with("~")) {
    const size_t slash = std::min(w.find('/'), w.size());
    g = slash == 1 ? home_text : "*";  // `~user` and `~$NAME`: any folder
    anywhere = slash != 1;
    i = slash;
  }
  while (i < w.size()) {
    const char c = w[i];
    if (c == '$' || c == '`' || c == '{') {
      const std::string_view rest = w.substr(i);
      if (rest.starts_with("${HOME}")) {
        g += home_text;
        i += 7;
        continue;
      }
      if (rest.starts_with("$HOME") && (rest.size() == 5 || !name_char(rest[5]))) {
        g += home_text;
        i += 5;
        continue;
      }
      if (g.empty()) anywhere = true;
      if (c == '`') {
        i = std::min(w.find('`', i + 1), w.size()) + 1;
      } else if (c == '{' || (i + 1 < w.size() && (w[i + 1] == '(' || w[i + 1] == '{'))) {
        const char open = c == '{' ? '{' : w[i + 1];
        const char close = open == '(' ? ')' : '}';
        int level = 0;
        for (i += c == '{' ? 0 : 1; i < w.size(); ++i) {
          if (w[i] == open) ++level;
          if (w[i] == close && --level == 0) break;
        }
        ++i;
      } else {
        ++i;
        if (i < w.size() && !name_char(w[i])) ++i;  // $?, $1, $@
        else
          while (i < w.size() && name_char(w[i])) ++i;
      }
      g += '*';
      continue;
    }
    g += c;
    ++i;
  }
  if (anywhere || g.starts_with("/")) return fs::path(g).lexically_normal().string();
  return (base / g).lexically_normal().string();
}

// Whether reading `word` (as a file or a folder) may read a secret file.
bool may_read_secret(const std::string& word, const std::optional<fs::path>& workdir,
                     std::optional<std::vector<fs::path>>& samples) {
  if (word.empty()) return false;
  if (sandbox::is_dynamic_word(word)) {
    const std::string pattern = word_pattern(word, join_base(workdir));
    if (!samples) samples = secret_file_samples();
    if (pattern.find_first_of("*?[") == std::string::npos)  // only the home folder was expanded
      return is_secret_file(pattern) || holds_secret_files(pattern) ||
             is_secret_file(util::path::resolve_links(pattern)) || holds_secret_files(util::path::resolve_links(pattern));
    for (const fs::path& s : *samples)
      if (::fnmatch(pattern.c_str(), s.c_str(), 0) == 0) return true;
    return false;
  }
  for (const JudgedPath& p : {judge_path(word, workdir), judge_shell_path(word, workdir)})
    if (is_secret_file(p.lexical) || is_secret_file(p.real) || holds_secret_files(p.lexical) ||
        holds_secret_files(p.real))
      return true;
  return false;
}

// The words an argument may name a file by: itself, the value of
// `--name=value` or `name=value`, and a value attached to short options.
std::vector<std::string> argument_paths(const std::string& a) {
  std::vector<std::string> out{a};
  if (const size_t eq = a.find('='); eq != std::string::npos) out.push_back(a.substr(eq + 1));
  if (a.size() > 2 && a[0] == '-' && a[1] != '-')
    for (size_t k = 2; k < a.size(); ++k) {
      if (a[k] == '/' || a[k] == '~' || a[k] == '.' || a[k] == '$') out.push_back(a.substr(k));
      if (!std::isalnum(static_cast<unsigned char>(a[k]))) break;
    }
  return out;
}

ShellFacts shell_facts(std::string_view command, const std::optional<fs::path>& workdir) {
  ShellFacts f;
  f.spellings = sandbox::command_spellings(command);
  for (const sandbox::FileWord& written : f.spellings.written) {
    const std::string& word = written.text;
    // `~user`, `~+` and `~-` name folders only the shell knows.
    const bool other_tilde =
        word.starts_with("~") && ((word != "~" && !word.starts_with("~/")) || !util::home_dir());
    if (written.dynamic || other_tilde) {
      f.control = f.outside = true;
      // Where it leads is only known when it runs; one that may name the
      // computer-use files ("$HOME/.vek/computer.toml") is refused outright.
      std::string lower;
      for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (lower.find(".vek") != std::string::npos || lower.find("computer") != std::string::npos) f.computer = true;
      continue;
    }
    if (is_stream_device(word)) continue;
    // The path as the tools would open it, and as the kernel reaches it.
    for (const JudgedPath& p : {judge_path(word, workdir), judge_shell_path(word, workdir)}) {
      if (is_control(p, workdir)) f.control = true;
      if (any_computer({p})) f.computer = true;
      const bool absolute = word.starts_with("/") || word.starts_with("~");
      if (!workdir && !absolute) continue;  // nothing to judge a relative path by
      if (!write_is_free(p, workdir)) f.outside = true;
    }
  }
  // Programs named by a path: a script or a copied program that a deny
  // rule cannot see into, unless it is one of the system's.
  f.runs_file = f.spellings.runs_file;
  for (const std::string& word : f.spellings.named_by_path) {
    if (!f.runs_file.empty()) break;
    if (!is_system_program(judge_path(word, workdir), workdir) ||
        !is_system_program(judge_shell_path(word, workdir), workdir))
      f.runs_file = fmt::format("it runs {}, a program this check cannot see into", word);
  }
  // Git commands run what the repository's configuration names, and its
  // hooks: in the working folder's repository, and in the ones the line
  // names (`git -C dir`, `cd dir`).
  std::vector<std::string> git_commands;
  for (const std::vector<std::string>& program : f.spellings.programs)
    if (fs::path(program.front()).filename() == "git") git_commands.push_back(git_command(program));
  if (!git_commands.empty()) {
    std::vector<fs::path> starts{join_base(workdir)};
    for (const sandbox::FileWord& written : f.spellings.written) {
      if (written.dynamic || starts.size() >= 16) continue;
      const JudgedPath p = judge_path(written.text, workdir);
      std::error_code ec;
      if (fs::is_directory(p.real, ec) && std::find(starts.begin(), starts.end(), p.real) == starts.end())
        starts.push_back(p.real);
    }
    for (const fs::path& start : starts)
      if (f.repository.empty()) f.repository = repository_programs(start, git_commands);
  }
  // Reads: the input redirections and the arguments of every program that
  // may read the files its arguments name.
  std::optional<std::vector<fs::path>> samples;  // listed when a word needs them
  for (const sandbox::FileWord& source : f.spellings.read)
    if (!f.secret && may_read_secret(source.text, workdir, samples)) f.secret = true;
  for (const std::vector<std::string>& program : f.spellings.programs) {
    if (f.secret) break;
    if (reads_no_file_arguments(fs::path(program.front()).filename().string())) continue;
    for (size_t k = 1; k < program.size() && !f.secret; ++k)
      for (const std::string& word : argument_paths(program[k]))
        if (may_read_secret(word, workdir, samples)) f.secret = true;
  }
  return f;
}

// A read tool's call that reads a secret file.
bool reads_secret(const std::string& name, const json& input, const std::optional<fs::path>& workdir,
                  const std::optional<fs::path>& active) {
  if (name != "read" && name != "image_view") return false;
  for (const JudgedPath& p : judged_paths(name, input, workdir, active))
    if (is_secret_file(p.lexical) || is_secret_file(p.real)) return true;
  return false;
}

// A deny rule written for the shell: "Bash(...)".
bool is_shell_rule(std::string_view pattern) { return pattern.starts_with("Bash("); }

// "Bash(PATTERN)" also refuses every command the classifier finds that
// PATTERN covers in the sandbox policy's pattern language ("Bash(touch *)"
// refuses `touch x` however it is spelled).
bool shell_rule_covers(std::string_view pattern, const std::vector<std::string>& texts) {
  if (!is_shell_rule(pattern) || !pattern.ends_with(")")) return false;
  const std::string_view inner = pattern.substr(5, pattern.size() - 6);
  for (const std::string& text : texts)
    if (sandbox::matches_pattern(inner, text)) return true;
  return false;
}

// The deny rule that matches a command the line may run (past a program
// this check does not know, in a variable's value), or nothing.
std::optional<std::string> possibly_denied(const std::vector<std::string>& deny, const sandbox::Spellings& spellings) {
  for (const std::string& p : deny) {
    if (spellings.possible_cut && is_shell_rule(p)) return p;
    if (shell_rule_covers(p, spellings.possible)) return p;
    if (!is_shell_rule(p)) continue;
    for (const std::string& text : spellings.possible)
      if (matches_pattern(p, "bash", "Bash(" + text + ")")) return p;
  }
  return std::nullopt;
}

}  // namespace

JudgedPath judge_path(std::string_view text, const std::optional<fs::path>& workdir) {
  JudgedPath p;
  p.text = std::string(text);
  p.lexical = util::path::expand_path(text, join_base(workdir));
  p.real = util::path::resolve_links(p.lexical);
  return p;
}

std::vector<JudgedPath> judged_paths(std::string_view tool_name, const json& input,
                                     const std::optional<fs::path>& workdir,
                                     const std::optional<fs::path>& active) {
  const std::string name = own_name(tool_name);
  std::vector<std::string> texts;
  collect_paths(input, texts);
  if (input.is_object())
    for (const auto& [key, value] : input.items())
      if (value.is_array())
        for (const auto& element : value) collect_paths(element, texts);
  if (name == "apply_patch") collect_patch_paths(str_member(input, "patch"), texts);
  if (texts.empty() && (name == "edit" || name == "multi_edit") && active) texts.push_back(active->string());
  std::vector<JudgedPath> out;
  for (const auto& t : texts)
    if (!t.empty()) out.push_back(judge_path(t, workdir));
  return out;
}

bool writes_git_dir(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                    const std::optional<fs::path>& active) {
  return is_write_tool(own_name(tool_name)) && any_in_git(judged_paths(tool_name, input, workdir, active));
}

bool writes_control_file(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                         const std::optional<fs::path>& active) {
  const std::string name = own_name(tool_name);
  if (name == "bash") return shell_facts(str_member(input, "command"), workdir).control;
  return is_write_tool(name) && (any_control(judged_paths(tool_name, input, workdir, active), workdir) ||
                                 own_settings_written(name, input, workdir, active));
}

bool is_destructive(std::string_view tool_name, const json& input,
                    const std::optional<fs::path>& workdir) {
  return is_destructive(tool_name, input, workdir, std::nullopt);
}

bool is_destructive(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                    const std::optional<fs::path>& active) {
  std::string name = own_name(tool_name);
  if (name == "bash") {
    const std::string command = str_member(input, "command");
    const ShellFacts facts = shell_facts(command, workdir);
    // The words are also looked for in the commands as bash reads them, so
    // two spaces, a tab or quotes do not hide them.
    auto dangerous = [](std::string_view text) {
      for (std::string_view word : {"rm ", "rmdir", "mv ", "dd ", "mkfs", "> /", "sudo", "curl", "wget"})
        if (text.find(word) != std::string_view::npos) return true;
      return false;
    };
    if (dangerous(command)) return true;
    for (const std::string& text : facts.spellings.texts)
      if (dangerous(text)) return true;
    // A write outside the project or into a control file, and a command
    // whose programs only show when it runs.
    return facts.outside || facts.control || !facts.spellings.opaque.empty() || facts.spellings.incomplete ||
           !facts.repository.empty();
  }
  if (!is_write_tool(name)) return false;
  // Every file the call names is judged where it really leads: a relative
  // text climbing out with "..", a link, or "/tmp/../x" no longer passes.
  for (const auto& p : judged_paths(name, input, workdir, active)) {
    bool absolute = p.text.front() == '/' || p.text.front() == '~';
    if (!absolute && !workdir) continue;  // nothing to judge a relative path by
    if (in_temp_folder(p.real) && !in_home(p.real)) continue;
    // A new file named by its absolute path counts as outside, as before.
    struct stat st {};
    if (name == "write" && absolute && ::lstat(p.lexical.c_str(), &st) != 0) return true;
    if (write_is_free(p, workdir)) continue;
    return true;
  }
  return false;
}

bool touches_outside(std::string_view tool_name, const json& input,
                     const std::optional<fs::path>& workdir) {
  return touches_outside(tool_name, input, workdir, std::nullopt);
}

bool touches_outside(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                     const std::optional<fs::path>& active) {
  if (!input.is_object()) return false;
  for (const auto& p : judged_paths(tool_name, input, workdir, active))
    if (path_outside(p.lexical.string(), workdir)) return true;
  if (own_name(tool_name) == "glob") {
    std::string pattern = str_member(input, "pattern");
    if (pattern.empty()) return false;
    if (!workdir) return path_outside(pattern, workdir);
    // Judge the pattern as the glob tool will walk it: expanded and
    // normalised, so "**/../../x" cannot slip past.
    fs::path base = util::path::normalize(*workdir);
    std::string fixed = glob_base(util::path::expand_path(pattern, base).string());
    if (path_outside(fixed.empty() ? "/" : fixed, workdir)) return true;
  }
  return false;
}

CheckVerdict judge(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const json& input, const std::optional<fs::path>& workdir,
                   const std::optional<fs::path>& active) {
  using O = CheckOutcome;
  const std::string name = own_name(tool_name);

  if (agent_mode == AgentMode::Plan || agent_mode == AgentMode::Review) {
    if (is_write_tool(name)) return {O::Deny, {}};
    if (name == "bash" && is_destructive(name, input, workdir)) return {O::Deny, {}};
  }
  CallTexts texts = call_texts(name, input, workdir, active);
  // A shell command is judged on every command bash would run, as the
  // classifier finds them (past paths, quotes, wrappers, `bash -c`, eval and
  // line breaks), not on its text alone.
  std::optional<ShellFacts> shell;
  if (name == "bash") {
    shell = shell_facts(str_member(input, "command"), workdir);
    for (const std::string& spelling : shell->spellings.texts) texts.deny.push_back("Bash(" + spelling + ")");
  }
  if (shell ? shell->computer : is_write_tool(name) && any_computer(judged_paths(tool_name, input, workdir, active)))
    return {O::Deny, {}};
  bool shell_rules = false;
  for (const auto& p : rules.deny) {
    for (const auto& t : texts.deny)
      if (matches_pattern(p, name, t)) return {O::Deny, {}};
    if (shell && shell_rule_covers(p, shell->spellings.texts)) return {O::Deny, {}};
    // A deny rule written against the alias the model used still refuses.
    if (tool_name != name && (util::ascii_iequals(p, tool_name) || p == capitalize(tool_name) + "(*)"))
      return {O::Deny, {}};
    shell_rules = shell_rules || is_shell_rule(p);
  }
  // The file tools never change the agent's own settings and rules unasked,
  // whatever was allowed: only the user may, when asked in ask mode.
  if (is_write_tool(name)) {
    if (auto own = own_settings_written(name, input, workdir, active)) {
      if (rules.mode == PermissionMode::Ask) return {O::Ask, {}};
      return {O::Deny, {},
              fmt::format("tool '{}' refused: {} is one of the agent's own settings and rule files, which only the "
                          "user may change (in {} mode no tool call changes them; ask mode asks the user)",
                          tool_name, *own, to_string(rules.mode))};
    }
  }
  const bool bypass = rules.mode == PermissionMode::Bypass;
  if (shell) {
    // What a command with a dynamic program word, eval, source, a shell or
    // interpreter running code from its arguments or input, an option or a
    // variable naming a program runs is only known when it runs: no deny
    // rule and no built-in safety list can be said to pass it, so it is
    // asked about before any allow rule but one naming this exact command,
    // which the user saw whole. So is a command a deny rule matches only
    // past a program this check does not know (`valgrind touch x`), which
    // may or may not run it. Bypass asks nothing: it refuses such a command
    // when a shell deny rule, here or in the sandbox policy, could match.
    // A git command in a repository whose configuration or hooks name a
    // program is one of those. A command that runs what a file holds (a
    // script, a build tool's file, a program named by its path) may run
    // anything a deny rule names: asked, or in bypass refused, whenever a
    // shell deny rule exists.
    const sandbox::Spellings& sp = shell->spellings;
    const bool unknown = !sp.opaque.empty() || sp.incomplete || !shell->repository.empty();
    const std::optional<std::string> possible_rule = possibly_denied(rules.deny, sp);
    const std::string exact = format_call(name, input);
    const bool seen = std::find(rules.allow.begin(), rules.allow.end(), exact) != rules.allow.end();
    const bool runs_file = !shell->runs_file.empty();
    const sandbox::SandboxPolicy policy =
        !seen && (bypass || (runs_file && !shell_rules)) ? sandbox::load_policy() : sandbox::SandboxPolicy{};
    const bool sandbox_rules = !policy.deny.empty() || !policy.shell_unknown.empty();
    const bool file_unseen = runs_file && (shell_rules || sandbox_rules);
    if (!seen && !bypass && (unknown || possible_rule || file_unseen)) return {O::Ask, {}};
    // A command a sandbox deny pattern matches outright is refused by the
    // bash tool itself, which names the pattern.
    const bool sandbox_denies =
        !policy.deny.empty() && sandbox::evaluate_shell(policy, str_member(input, "command")).kind ==
                                    sandbox::ShellVerdict::Kind::Deny;
    if (!seen && bypass && (possible_rule || !sandbox_denies)) {
      std::optional<std::string> sandbox_rule;
      for (const std::string& pattern : policy.deny) {
        if (sp.possible_cut) sandbox_rule = pattern;
        for (const std::string& text : sp.possible)
          if (!sandbox_rule && sandbox::matches_pattern(pattern, text)) sandbox_rule = pattern;
        if (sandbox_rule) break;
      }
      const std::string why = !sp.opaque.empty()          ? sp.opaque
                              : sp.incomplete                ? std::string("the command nests too deeply to be read whole")
                              : !shell->repository.empty()   ? shell->repository
                              : possible_rule || sandbox_rule ? std::string("it passes a command to a program this check does not know")
                                                             : shell->runs_file;
      if (possible_rule)
        return {O::Deny, fmt::format("it may run a command that deny rule '{}' matches ({})", *possible_rule, why)};
      if (sandbox_rule)
        return {O::Deny, fmt::format("it may run a command that sandbox deny pattern '{}' matches ({})", *sandbox_rule, why)};
      if ((unknown || runs_file) && (shell_rules || sandbox_rules))
        return {O::Deny, fmt::format("what it runs cannot be checked against the deny rules ({})", why)};
    }
  }
  // The user's keys and the shell's start-up files (where keys are often
  // exported) are read only when the user says so, every time.
  if (!bypass && (shell ? shell->secret : reads_secret(name, input, workdir, active))) return {O::Ask, {}};
  // A change to a control file (a repository's .git folder, whose config
  // and hooks run code at the next git command; .vek; the ignore files) is
  // asked every time, whatever was allowed.
  if (!bypass && (shell ? shell->control : writes_control_file(name, input, workdir, active)))
    return {O::Ask, {}};
  for (const auto& p : rules.allow)
    for (const auto& t : texts.allow)
      if (allow_pattern_matches(p, name, t)) return {O::Allow, {}};
  if (rules.mode != PermissionMode::Bypass && is_mcp_tool(name)) return {O::Ask, {}};

  switch (rules.mode) {
    case PermissionMode::Ask:
      return {O::Ask, {}};
    case PermissionMode::AcceptEdits:
      if (name == "bash") return {O::Ask, {}};
      if (touches_outside(name, input, workdir, active)) return {O::Ask, {}};
      return {O::Allow, {}};
    case PermissionMode::Auto:
      return {is_destructive(name, input, workdir, active) ? O::Ask : O::Allow, {}};
    case PermissionMode::Bypass:
      return {O::Allow, {}};
  }
  return {O::Ask, {}};
}

CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name, const json& input,
                   const std::optional<fs::path>& workdir, const std::optional<fs::path>& active) {
  return judge(rules, agent_mode, tool_name, input, workdir, active).outcome;
}

bool asked_every_time(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                      const std::optional<fs::path>& active) {
  const std::string name = own_name(tool_name);
  if (name == "bash") {
    const ShellFacts f = shell_facts(str_member(input, "command"), workdir);
    return f.secret || f.control;
  }
  return reads_secret(name, input, workdir, active) || writes_control_file(name, input, workdir, active);
}

std::optional<std::string> always_pattern_for(std::string_view tool_name, const json& input,
                                              const std::optional<fs::path>& workdir,
                                              const std::optional<fs::path>& active) {
  const std::string name = own_name(tool_name);
  if (asked_every_time(name, input, workdir, active)) return std::nullopt;
  if (!workdir || !touches_outside(name, input, workdir, active)) return always_pattern(name);
  // Outside the working folder an answer covers that one file, never the tool.
  auto key = key_path_text(name, input, active);
  if (!key) {
    if (name == "glob" || name == "grep") return format_call(name, input);
    return std::nullopt;
  }
  JudgedPath k = judge_path(*key, workdir);
  for (const auto& p : judged_paths(name, input, workdir, active))
    if (path_outside(p.lexical.string(), workdir) && p.real != k.real) return std::nullopt;
  return capitalize(name) + "(" + k.real.string() + ")";
}

std::string describe_call(std::string_view tool_name, const json& input, const std::optional<fs::path>& workdir,
                          const std::optional<fs::path>& active) {
  std::string base = format_summary(tool_name, input);
  if (own_name(tool_name) == "bash") return base;
  // A change to the agent's own rules is named as such in the question.
  std::string own_note;
  if (is_write_tool(own_name(tool_name)))
    if (auto own = own_settings_written(tool_name, input, workdir, active))
      own_note = fmt::format(" \u2014 it changes {}, one of the agent's own settings and rule files", *own);
  std::vector<std::string> notes;
  for (const auto& p : judged_paths(tool_name, input, workdir, active)) {
    bool noteworthy = path_outside(p.lexical.string(), workdir) || has_git_component(p.real) ||
                      p.real != p.lexical;
    if (!noteworthy) continue;
    notes.push_back(p.real.string() == p.text ? p.text : fmt::format("{} \u2192 {}", p.text, p.real.string()));
  }
  if (notes.empty()) return base + own_note;
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : ", ") + n;
  return fmt::format("{}({}){}", tool_name, joined, own_note);
}

}  // namespace vek::permissions
