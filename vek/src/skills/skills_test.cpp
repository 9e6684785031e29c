#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "skills/command_skill.hpp"
#include "skills/registry.hpp"
#include "skills/source.hpp"
#include "testing/test_support.hpp"

namespace vek::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

void skill(const fs::path& root, const std::string& name, const std::string& md) {
  write_file(root / name / "SKILL.md", md);
}

std::vector<std::string> names(const SkillRegistry& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries()) out.push_back(e.name + "@" + std::string(source_name(e.source)));
  return out;
}

// A home folder, a folder above the project and the project inside it.
struct Layout {
  TempHome home;
  TempDir top;
  fs::path outer = top.path() / "outer";
  fs::path project = outer / "project";
  fs::path work = project / "sub";
  Layout() {
    fs::create_directories(project / ".git");
    fs::create_directories(work);
  }
};

TEST(SkillDiscovery, ProjectAndUserSkillsButNothingAboveTheProject) {
  Layout l;
  skill(l.project / ".vek" / "skills", "deploy", "---\ndescription: \"Ship it\"\n---\nbody\n");
  skill(l.project / ".agents" / "skills", "deploy", "hidden by the .vek one\n");
  skill(l.work / ".vek" / "skills", "Lint", "# Lint\n\nLints the code.\n");
  skill(l.home.path() / ".vek" / "skills", "notes", "Keeps notes.\n");
  skill(l.home.path() / ".vek" / "skills", "deploy", "hidden by the project's\n");
  // Above the project: never loaded.
  skill(l.outer / ".vek" / "skills", "planted", "from a folder above the project\n");
  skill(l.outer / ".agents" / "skills", "planted2", "from a folder above the project\n");
  // Not skills: hidden, backups, a SKILL.md that is a folder.
  skill(l.project / ".vek" / "skills", ".hidden", "x\n");
  skill(l.project / ".vek" / "skills", "old.backup.1", "x\n");
  fs::create_directories(l.project / ".vek" / "skills" / "dir" / "SKILL.md");

  auto r = SkillRegistry::load(l.work);
  EXPECT_EQ(names(r), (std::vector<std::string>{"deploy@project", "Lint@project", "notes@user"}));
  EXPECT_EQ(r.find("deploy")->description, "Ship it");
  EXPECT_EQ(r.find("Lint")->description, "Lints the code.");
  EXPECT_EQ(r.find("lint"), nullptr);
  EXPECT_EQ(r.prefix_matches("L").size(), 1u);
  EXPECT_EQ(r.find("notes")->plugin->name, "notes");
  auto roots = discover_roots(l.work);
  for (const auto& root : roots) EXPECT_NE(root.path.parent_path().parent_path(), l.outer) << root.path;
  // The cache keeps the descriptions by modification time.
  EXPECT_EQ(load_toml_cache().at("deploy").description, "Ship it");
  EXPECT_TRUE(SkillRegistry::load(std::nullopt).find("notes"));
  EXPECT_FALSE(SkillRegistry::load(std::nullopt).find("deploy")->path.string().starts_with(l.project.string()));
}

TEST(SkillDiscovery, Descriptions) {
  TempDir d;
  struct Case {
    std::string md;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"# Title\n\nFirst sentence.\nSecond.\n", "First sentence."},
      {"---\ndescription: 'it''s \"quoted\"'\n---\n", "it''s \"quoted"},
      {"---\nname: x\n  description: >\n    first line\n    second line\n---\n", "first line"},
      {"---\ndescription: |-\n  a\n---\n", "|-"},
      {"---\ndescription:\n---\n", std::nullopt},
      {"---\nname: x\n---\ndescription: below\n", std::nullopt},
      {"---\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(d.path() / "SKILL.md", c.md);
    EXPECT_EQ(parse_description(d.path() / "SKILL.md"), c.want) << c.md;
  }
}

TEST(SkillWatcher, ReloadsOnChangeAndLeavesNoThreadOrDescriptorBehind) {
  Layout l;
  fs::path root = l.home.path() / ".vek" / "skills";
  skill(root, "notes", "Keeps notes.\n");
  auto count = [](const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  };
  auto r = SkillRegistry::load(l.work);
  ASSERT_TRUE(r.watching());
  size_t fds = count("/proc/self/fd"), threads = count("/proc/self/task");
  for (int i = 0; i < 5; ++i) r.start_watcher();
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);

  write_file(root / "notes" / "SKILL.md", "Keeps better notes.\n");
  skill(root, "fresh", "A new one.\n");
  for (int i = 0; i < 300 && (!r.find("fresh") || r.find("notes")->description != "Keeps better notes."); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.poll_watcher();
  }
  ASSERT_TRUE(r.find("fresh"));
  EXPECT_EQ(r.find("notes")->description, "Keeps better notes.");
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);
}

TEST(CommandSkill, LoadingRefusesPathsOutOfTheFolder) {
  TempDir d;
  write_file(d.path() / "prog", "#!/bin/sh\n");
  fs::create_directories(d.path() / "adir");
  struct Case {
    std::string toml;
    bool loads;
  };
  std::vector<Case> cases = {
      {"run = \"prog\"", true},          {"run = \"./prog\"", true},      {"run = \"../prog\"", false},
      {"run = \"/bin/sh\"", false},      {"run = \"a//prog\"", false},    {"run = \"prog/\"", false},
      {"run = \"\"", false},             {"run = \"adir\"", false},       {"run = \"missing\"", false},
      {"name = \"x\"", false},           {"run = 3", false},
  };
  for (const auto& c : cases) {
    write_file(d.path() / "command.toml", c.toml + "\n");
    EXPECT_EQ(command_skill::load_from_skill_dir(d.path(), "fallback").has_value(), c.loads) << c.toml;
  }
  write_file(d.path() / "command.toml", "run = \"prog\"\n");
  auto s = command_skill::load_from_skill_dir(d.path(), "fallback");
  EXPECT_EQ(s->description, "fallback");
  EXPECT_TRUE(s->interactive && s->args_passthrough);
  EXPECT_EQ(command_skill::split_args("a 'b c' \"d\\\"e\" # gone"), (std::vector<std::string>{"a", "b c", "d\"e"}));
  EXPECT_EQ(command_skill::split_args("it's open"), (std::vector<std::string>{"it's", "open"}));
}

TEST(CommandSkill, CapturedRunOutputAndExit) {
  TempDir d;
  write_file(d.path() / "run.sh", "#!/bin/sh\nprintf 'out:%s|' \"$@\"\nread x && echo read-something\necho err >&2\nexit 3\n");
  ::chmod((d.path() / "run.sh").c_str(), 0755);
  write_file(d.path() / "command.toml", "run = \"run.sh\"\ninteractive = false\nname = \"tool\"\n");
  auto s = command_skill::load_from_skill_dir(d.path(), "");
  ASSERT_TRUE(s);
  std::string out;
  auto r = command_skill::run(*s, "one 'two three'", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("command-skill 'tool' exited with exit status: 3") != std::string::npos, true)
      << r.error().display();
  EXPECT_EQ(out, "out:one|out:two three|\nerr\n");
}

// ------------------------------------------------------------ through /skills

struct Harness {
  Layout layout;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(layout.work);
  config::LoadedConfig loaded;
  commands::Services services;
  std::shared_ptr<SkillRegistry> registry;

  Harness() {
    engine = std::make_unique<engine::Engine>(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                                              permissions::PermissionRules{}, layout.work, config::IdentityConfig{});
    loaded.workdir = layout.work;
    services.save_session = [](const session::Session&) {};
  }
  void load() {
    registry = std::make_shared<SkillRegistry>(SkillRegistry::load(layout.work));
    services.skills = skill_source(registry);
  }
  std::pair<Result<bool>, std::string> run(std::string_view line) {
    std::ostringstream out, err;
    commands::CommandContext ctx{*engine, session, loaded, services, out, err};
    auto r = commands::handle_cmd(ctx, line);
    return {std::move(r), out.str() + err.str()};
  }
};

void command_skill_folder(const fs::path& folder, const fs::path& marker) {
  write_file(folder / "SKILL.md", "Runs a tool.\n");
  write_file(folder / "run.sh", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  ::chmod((folder / "run.sh").c_str(), 0755);
  write_file(folder / "command.toml", "run = \"run.sh\"\ninteractive = false\n");
}

TEST(SkillsCommand, ListsSourcesAndAsksTrustForAProjectCommandSkill) {
  Harness h;
  fs::path marker = h.layout.top.path() / "ran";
  command_skill_folder(h.layout.project / ".vek" / "skills" / "build", marker);
  command_skill_folder(h.layout.home.path() / ".vek" / "skills" / "mine", h.layout.top.path() / "mine-ran");
  h.load();

  auto listed = h.run("/skills");
  ASSERT_TRUE(listed.first);
  EXPECT_NE(listed.second.find("/build                      Runs a tool. [project]"), std::string::npos)
      << listed.second;
  EXPECT_NE(listed.second.find("/mine                       Runs a tool. [user]"), std::string::npos);

  // The project's command skill does not run before the user trusts it.
  auto refused = h.run("/build now");
  EXPECT_NE(refused.second.find("has not been trusted yet"), std::string::npos) << refused.second;
  EXPECT_NE(refused.second.find("/skills trust build"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
  // The user's own command skill needs no trust.
  ASSERT_TRUE(h.run("/mine x").first);
  EXPECT_TRUE(fs::exists(h.layout.top.path() / "mine-ran"));

  auto trusted = h.run("/skills trust build");
  ASSERT_TRUE(trusted.first) << trusted.second;
  EXPECT_NE(trusted.second.find("trusted the command skill 'build'"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((h.layout.home.path() / ".vek" / "trusted-skills.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(h.run("/build now").first);
  EXPECT_EQ(read_file(marker), "now\n");

  // A changed command.toml asks again.
  fs::remove(marker);
  write_file(h.layout.project / ".vek" / "skills" / "build" / "command.toml",
             "run = \"run.sh\"\ninteractive = false\nargs_passthrough = false\n");
  EXPECT_NE(h.run("/build now").second.find("has not been trusted yet"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(h.run("/skills trust nothing").second.find("usage: /skills trust"), std::string::npos);
}

}  // namespace
}  // namespace vek::skills
