#include "permissions/own_settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "permissions/rules.hpp"
#include "testing/test_support.hpp"

namespace vek::permissions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using O = CheckOutcome;
using P = PermissionMode;

const char* name_of(O o) { return o == O::Allow ? "allow" : o == O::Deny ? "deny" : "ask"; }

PermissionRules rules_of(P mode, std::vector<std::string> allow = {}) {
  PermissionRules rules;
  rules.mode = mode;
  rules.allow = std::move(allow);
  return rules;
}

// A home and a project outside the temporary folders (which auto mode lets
// be written freely), with HOME pointing at the home for the object's life.
class Layout {
 public:
  Layout() {
    const char* base = std::getenv("VEK_TEST_BINARY_DIR");
    std::error_code ec;
    fs::path root = fs::weakly_canonical(base ? base : ".", ec);
    const std::string text = root.string();
    if (text == "/tmp" || text.starts_with("/tmp/") || text == "/var/tmp" || text.starts_with("/var/tmp/"))
      root = "/dev/shm";
    dir = fs::canonical(root) / fmt::format("own-settings-{}", ::getpid());
    home = dir / "home";
    work = dir / "work";
    fs::create_directories(home / ".vek");
    fs::create_directories(work / ".vek");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Layout() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  fs::path dir, home, work;

 private:
  std::optional<std::string> old_home_;
};

// The call of each file tool that changes `path`.
std::vector<std::pair<std::string, json>> calls_changing(const std::string& path) {
  return {
      {"write", {{"path", path}, {"content", "x"}}},
      {"create", {{"file_path", path}, {"content", "x"}}},  // an alias of write
      {"edit", {{"path", path}, {"old_str", "a"}, {"new_str", "b"}}},
      {"multi_edit", {{"edits", json::array({{{"path", path}, {"old_str", "a"}, {"new_str", "b"}}})}}},
      {"apply_patch", {{"patch", fmt::format("--- {0}\n+++ {0}\n@@ -1 +1 @@\n-a\n+b\n", path)}}},
      {"notebook_edit", {{"notebook_path", path}, {"cell_index", 0}, {"new_source", "x"}}},
  };
}

// Every file tool's change to the agent's own settings and rule files,
// however the path is spelled, is asked in ask mode and refused in the
// other modes, also under allow rules naming the tools; the refusal and
// the question name the file as the agent's own rules.
TEST(OwnSettings, FileToolsNeverChangeTheAgentsRulesUnasked) {
  Layout l;
  const fs::path vek = l.home / ".vek";
  // The home's settings, and a project's.
  const std::vector<std::string> home_files = {
      "permissions.json", "hooks.toml",         "sandbox.toml",       "mcp.toml",          "config.toml",
      "config.yaml",      "config.yml",         "config.json",        "lsp.toml",          "vek.env",
      "tools.toml",       "tools/webfetch.toml", "skills/s/SKILL.md", "skills/s/run.sh",   "commands/c.md",
      "vek-skills/t/SKILL.md", "providers/p.env", "trusted-skills.json", "tui.toml", "prompts/build.md"};
  const std::vector<std::string> project_files = {"permissions.json", "config.toml", "skills/s/SKILL.md",
                                                  "commands/c.md", "RULES.md"};
  // A link in the project to the home's folder and one to a file in it; a
  // second home whose .vek is a link to a folder named otherwise.
  fs::create_symlink(vek, l.work / "conf");
  testing::write_file(vek / "permissions.json", "{}");
  fs::create_symlink(vek / "permissions.json", l.work / "rules.json");
  fs::create_directories(l.work / "sub");

  struct Spelled {
    std::string label;
    std::string path;
  };
  std::vector<Spelled> spellings;
  for (const std::string& f : home_files) {
    spellings.push_back({"absolute " + f, (vek / f).string()});
    spellings.push_back({"tilde " + f, "~/.vek/" + f});
    spellings.push_back({"dots " + f, "~/./.vek/../.vek/" + f});
    spellings.push_back({"climbing " + f, "../home/.vek/" + f});
    spellings.push_back({"other case " + f, "~/.VEK/" + f});
    spellings.push_back({"linked folder " + f, "conf/" + f});
    spellings.push_back({"doubled slashes " + f, (l.home.string() + "//.vek//" + f)});
  }
  spellings.push_back({"linked file", "rules.json"});
  for (const std::string& f : project_files) {
    spellings.push_back({"project " + f, ".vek/" + f});
    spellings.push_back({"project dot " + f, "./sub/../.vek/" + f});
    spellings.push_back({"project absolute " + f, (l.work / ".vek" / f).string()});
    spellings.push_back({"project other case " + f, ".Vek/" + f});
  }

  for (const Spelled& s : spellings) {
    for (const auto& [tool, input] : calls_changing(s.path)) {
      const std::string label = s.label + " by " + tool;
      for (P mode : {P::Ask, P::AcceptEdits, P::Auto, P::Bypass}) {
        PermissionRules rules;
        rules.mode = mode;
        rules.allow = {"Write(*)", "Edit(*)", "Multi_edit(*)", "Apply_patch(*)", "Notebook_edit(*)", "write",
                       "edit"};
        const CheckVerdict v = judge(rules, AgentMode::Build, tool, input, l.work);
        const O want = mode == P::Ask ? O::Ask : O::Deny;
        EXPECT_STREQ(name_of(v.outcome), name_of(want)) << label << " in " << to_string(mode);
        if (want == O::Deny) {
          EXPECT_NE(v.refusal.find("one of the agent's own settings and rule files"), std::string::npos) << label;
          EXPECT_NE(v.refusal.find(std::string(to_string(mode)) + " mode"), std::string::npos) << label;
        }
      }
      EXPECT_TRUE(writes_control_file(tool, input, l.work, std::nullopt)) << label;
      const std::string question = describe_call(tool, input, l.work, std::nullopt);
      EXPECT_NE(question.find("one of the agent's own settings and rule files"), std::string::npos)
          << label << ": " << question;
    }
  }

  // The refusal names the file as the user knows it.
  const CheckVerdict named = judge(rules_of(P::Bypass), AgentMode::Build, "edit",
                                   json{{"path", "conf/hooks.toml"}, {"old_str", "a"}, {"new_str", "b"}}, l.work);
  EXPECT_NE(named.refusal.find("~/.vek/hooks.toml is one of"), std::string::npos) << named.refusal;
}

// A .vek folder that is a link to a folder named otherwise: its files are
// the agent's own when named by their real path too.
TEST(OwnSettings, LinkedSettingsFolderIsFollowed) {
  Layout l;
  fs::remove_all(l.home / ".vek");
  fs::create_directories(l.dir / "dotfiles" / "agent");
  fs::create_symlink(l.dir / "dotfiles" / "agent", l.home / ".vek");
  const std::string real = (l.dir / "dotfiles" / "agent" / "permissions.json").string();
  for (P mode : {P::AcceptEdits, P::Auto, P::Bypass}) {
    const CheckVerdict v =
        judge(rules_of(mode, {"Write(*)"}), AgentMode::Build, "write", json{{"path", real}, {"content", "x"}},
              l.work);
    EXPECT_STREQ(name_of(v.outcome), "deny") << to_string(mode);
  }
}

// What is not the agent's rules: the data vek keeps in its folders, files
// merely named like them, and a subagent's worktree kept under ~/.vek,
// whose own files are its project's.
TEST(OwnSettings, DataAndLookalikesAreNotRules) {
  Layout l;
  const fs::path vek = l.home / ".vek";
  const fs::path worktree = vek / "worktrees" / "s1";
  fs::create_directories(worktree / "src");
  struct Case {
    const char* label;
    std::string path;
    fs::path workdir;
  };
  const std::vector<Case> cases = {
      {"a session", (vek / "sessions" / "x.toml").string(), l.work},
      {"a memory note", (vek / "memory" / "n.md").string(), l.work},
      {"a log", (vek / "logs" / "a.jsonl").string(), l.work},
      {"a crash log", (vek / "crash-12.log").string(), l.work},
      {"a file named vek", "vek", l.work},
      {"a dotfile named like the folder", ".vekrc", l.work},
      {"a folder ending in .vek", "x.vek/config.toml", l.work},
      {"the worktree's source", "src/a.cpp", worktree},
      {"the worktree's source, absolute", (worktree / "src" / "a.cpp").string(), worktree},
  };
  for (const auto& c : cases) {
    const JudgedPath p = judge_path(c.path, c.workdir);
    EXPECT_FALSE(is_own_settings_path(p, c.workdir)) << c.label;
    const json input = {{"path", c.path}, {"content", "x"}};
    EXPECT_STREQ(name_of(check(rules_of(P::Bypass), AgentMode::Build, "write", input, c.workdir)),
                 "allow")
        << c.label;
  }
  // The worktree's own project settings are still its rules.
  EXPECT_TRUE(is_own_settings_path(judge_path(".vek/permissions.json", worktree), worktree));
}

}  // namespace
}  // namespace vek::permissions
