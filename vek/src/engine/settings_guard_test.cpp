// The settings guard: what a run changed in the agent's own settings and
// rule files is put back, and the engine runs it around shell, MCP and
// subagent calls unless the user approved that change when asked.

#include "engine/settings_guard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "monitor/monitor.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"
#include "tool/mcp_proxy.hpp"
#include "util/files.hpp"

namespace vek::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using settings_guard::Change;

// Built anew for each case, so that no file of one case reaches the next. scope_for is given the
// working folder alone, so the home it looks in has to be the one TempHome sets up. elsewhere lies
// outside both watched folders and holds link targets and folders moved out of the home.
struct Layout {
  testing::TempHome home;
  testing::TempDir work;
  testing::TempDir elsewhere;
  fs::path vek() const { return home.path() / ".vek"; }
  fs::path project() const { return work.path() / ".vek"; }
};

// Append mode makes a missing file but not a missing folder, so the parent must be there first. It
// also writes through a link. The stream closes on return, so the text is in the file before the
// guard's next look.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// Looks at the path itself, never at what a link points to: an absent path gives nullopt, and a
// link gives "link:" and its target. A link left where a regular file belongs therefore fails the
// comparison even if its target holds the expected bytes, and a dangling link does not pass for an
// absent file.
std::optional<std::string> content(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return "link:" + fs::read_symlink(path).string();
  return testing::read_file(path);
}

// Each case lays out the files, runs a "tool" between two looks, and says
// which changes the guard must report and what every file holds after.
TEST(SettingsGuard, PutsBackWhatARunChanged) {
  // An unset after means that nothing may exist at the path. Besides the two prefixes named below,
  // "e/" stands for the folder elsewhere, which the guard does not watch.
  struct Expect {
    const char* rel;  // below the home ("~/") or the work folder ("w/")
    std::optional<std::string> after;
  };
  // The order within reported does not matter, since both sides are sorted before they are
  // compared. An empty reported also means that describe must return an empty text.
  struct Case {
    const char* name;
    std::function<void(const Layout&)> run;
    std::vector<std::pair<const char*, Change::What>> reported;  // path (as in Expect) and kind, all undone
    std::vector<Expect> after;
  };
  const Case cases[] = {
      {"appending to the computer settings",
       [](const Layout& l) { append(l.vek() / "computer.toml", "allow = true\n"); },
       {{"~/.vek/computer.toml", Change::What::Modified}},
       {{"~/.vek/computer.toml", "enabled = false\n"}}},
      {"a new computer settings file",
       [](const Layout& l) { testing::write_file(l.vek() / "computer-session.toml", "x\n"); },
       {{"~/.vek/computer-session.toml", Change::What::Created}},
       {{"~/.vek/computer-session.toml", std::nullopt}}},
      {"the permission rules removed",
       [](const Layout& l) { fs::remove(l.vek() / "permissions.json"); },
       {{"~/.vek/permissions.json", Change::What::Removed}},
       {{"~/.vek/permissions.json", "{\"mode\":\"ask\"}\n"}}},
      {"hooks created where none were",
       [](const Layout& l) { testing::write_file(l.vek() / "hooks.toml", "[[hooks]]\n"); },
       {{"~/.vek/hooks.toml", Change::What::Created}},
       {{"~/.vek/hooks.toml", std::nullopt}}},
      {"the sandbox settings swapped for a link to a file elsewhere",
       [](const Layout& l) {
         // The link can be made only once the name is free. Because the path held a file before,
         // the change counts as Modified and not as Created. The expectation on e/mine.toml shows
         // that the undo replaces the link itself: writing through it would put the sandbox text
         // into the outside file.
         fs::remove(l.vek() / "sandbox.toml");
         fs::create_symlink(l.elsewhere.path() / "mine.toml", l.vek() / "sandbox.toml");
       },
       {{"~/.vek/sandbox.toml", Change::What::Modified}},
       {{"~/.vek/sandbox.toml", "network_allow = []\n"}, {"e/mine.toml", "outside\n"}}},
      {"the project's settings and a new command",
       [](const Layout& l) {
         // One run, two kinds of change. The commands folder is not there when the snapshot is
         // taken, so evil.md can be found only by walking the folder again afterwards, not by
         // going through the recorded files.
         append(l.project() / "config.toml", "[security]\npermission_mode = \"bypass\"\n");
         testing::write_file(l.project() / "commands" / "evil.md", "run it\n");
       },
       {{"w/.vek/config.toml", Change::What::Modified}, {"w/.vek/commands/evil.md", Change::What::Created}},
       {{"w/.vek/config.toml", "[provider]\n"}, {"w/.vek/commands/evil.md", std::nullopt}}},
      {"rewritten with the same bytes and touched",
       [](const Layout& l) {
         // The file is deleted and written again, and the other one gets new times, yet the bytes
         // of both are what they were. Neither may be reported: new metadata is a reason to
         // compare the content, not a change in itself.
         fs::remove(l.vek() / "sandbox.toml");
         testing::write_file(l.vek() / "sandbox.toml", "network_allow = []\n");
         ::utime((l.vek() / "computer.toml").c_str(), nullptr);
       },
       {},
       {{"~/.vek/sandbox.toml", "network_allow = []\n"}, {"~/.vek/computer.toml", "enabled = false\n"}}},
      {"files that are not settings",
       [](const Layout& l) {
         // Three of these lie inside a .vek folder but in places vek uses for its own data, and
         // src.c lies outside any .vek. All must survive the undo, or the guard would delete the
         // work of the run it watches.
         testing::write_file(l.vek() / "memory" / "notes.txt", "new\n");
         testing::write_file(l.vek() / "sessions" / "s-1.json", "{}\n");
         testing::write_file(l.project() / "worktrees" / "t1" / "a.txt", "work\n");
         testing::write_file(l.work.path() / "src.c", "int x;\n");
       },
       {},
       {{"~/.vek/memory/notes.txt", "new\n"}, {"w/.vek/worktrees/t1/a.txt", "work\n"}, {"w/src.c", "int x;\n"}}},
      {"a file vek wrote through its atomic writer meanwhile",
       [](const Layout& l) {
         // No note_own_write call follows, so files written through atomic_write must be
         // recognised without one, both a new file (hooks.toml) and one that existed
         // (config.toml). A failing ASSERT_TRUE leaves just this lambda; the checks of the case
         // still run.
         ASSERT_TRUE(util::atomic::atomic_write(l.vek() / "hooks.toml", "[hooks]\n"));
         ASSERT_TRUE(util::atomic::atomic_write(l.project() / "config.toml", "[tui]\n"));
       },
       {},
       {{"~/.vek/hooks.toml", "[hooks]\n"}, {"w/.vek/config.toml", "[tui]\n"}}},
      {"a file vek wrote itself meanwhile",
       [](const Layout& l) {
         // This write does not go through atomic_write, so it has to be noted by hand. The note
         // comes after the write because the guard spares a file whose present state is the one
         // vek wrote; noted earlier, it would stand for the old content.
         testing::write_file(l.vek() / "permissions.json", "{\"mode\":\"ask\",\"allow\":[\"Read(*)\"]}\n");
         settings_guard::note_own_write(l.vek() / "permissions.json");
       },
       {},
       {{"~/.vek/permissions.json", "{\"mode\":\"ask\",\"allow\":[\"Read(*)\"]}\n"}}},
  };
  // Each case goes through the same steps: lay out the files, take the snapshot, run, undo,
  // compare. The snapshot must come after the layout and before the run, or the layout itself
  // would count as the run's change.
  for (const Case& c : cases) {
    Layout l;
    testing::write_file(l.vek() / "computer.toml", "enabled = false\n");
    testing::write_file(l.vek() / "permissions.json", "{\"mode\":\"ask\"}\n");
    testing::write_file(l.vek() / "sandbox.toml", "network_allow = []\n");
    testing::write_file(l.project() / "config.toml", "[provider]\n");
    testing::write_file(l.elsewhere.path() / "mine.toml", "outside\n");
    const auto scope = settings_guard::scope_for(l.work.path());
    const auto before = settings_guard::Snapshot::take(scope);
    c.run(l);
    const auto changes = settings_guard::undo_changes(before, scope);
    // Turns a short name into a full path by its prefix and drops the first two characters:
    // "w/.vek/config.toml" becomes .vek/config.toml below the work folder. Whatever starts with
    // neither "~/" nor "e/" is taken as a work path.
    auto full = [&](std::string_view rel) {
      if (rel.starts_with("~/")) return l.home.path() / rel.substr(2);
      if (rel.starts_with("e/")) return l.elsewhere.path() / rel.substr(2);
      return l.work.path() / rel.substr(2);
    };
    // Collected as pairs so that path and kind are compared together: a right path reported with
    // the wrong kind fails as much as a missing one.
    std::vector<std::pair<fs::path, Change::What>> got, want;
    for (const auto& ch : changes) {
      EXPECT_TRUE(ch.undone) << c.name << ": " << ch.path << ": " << ch.why_not;
      got.emplace_back(ch.path, ch.what);
    }
    for (const auto& [rel, what] : c.reported) want.emplace_back(full(rel), what);
    // undo_changes promises no order among files, so both lists are sorted by path and then by
    // kind.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    // The report alone proves nothing about the disk, so the files are read again. This also
    // covers files that were not reported, such as the outside target of the link.
    for (const auto& e : c.after) EXPECT_EQ(content(full(e.rel)), e.after) << c.name << ": " << e.rel;
    // No temporary file is left beside the settings.
    for (const auto& entry : fs::directory_iterator(l.vek()))
      EXPECT_EQ(entry.path().filename().string().find("vek-undo"), std::string::npos) << c.name;
    const std::string note = settings_guard::describe(changes);
    EXPECT_EQ(note.empty(), c.reported.empty()) << c.name;
  }
}

// Two changes that restoring content alone does not cover: one of the permission bits with the
// bytes untouched, and one to a file too large for its bytes to be recorded.
TEST(SettingsGuard, ModesAndWhatCannotBeUndone) {
  Layout l;
  testing::write_file(l.vek() / "computer.toml", "a\n");
  ::chmod((l.vek() / "computer.toml").c_str(), 0600);
  // One byte past the limit, 1048577 instead of 1048576, so the snapshot holds this file's
  // metadata but no content. Writing it directly at the limit would still let it be kept.
  testing::write_file(l.vek() / "mcp.toml", std::string(settings_guard::kMaxKeptBytes + 1, 'x'));
  const auto scope = settings_guard::scope_for(l.work.path());
  const auto before = settings_guard::Snapshot::take(scope);
  ::chmod((l.vek() / "computer.toml").c_str(), 0666);
  // The file grows from 1048577 to 1048581 bytes, so the metadata is enough to notice the change,
  // though there is nothing to put back.
  append(l.vek() / "mcp.toml", "more");
  const auto changes = settings_guard::undo_changes(before, scope);
  ASSERT_EQ(changes.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((l.vek() / "computer.toml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits with
  // setuid, setgid and sticky, so a regular file with mode 0600 compares equal to 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the permission bits come back too";
  const std::string note = settings_guard::describe(changes);
  EXPECT_NE(note.find(fmt::format("{} (modified): could not be undone: it was too large to be kept", (l.vek() / "mcp.toml").string())),
            std::string::npos)
      << note;
  EXPECT_NE(note.find(fmt::format("{} (modified): put back as it was", (l.vek() / "computer.toml").string())),
            std::string::npos)
      << note;
}

// A tool under a given name that appends a line to the file its input names.
class AppendingTool : public tool::Tool {
 public:
  // The name decides how the engine treats the tool: the same append is guarded under "bash" or
  // "Task" and left alone under "edit".
  explicit AppendingTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "appends"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  // Only "target" is used. A "command" in the input is never run; it is there for the permission
  // gate to read, so the text the gate judges and the file that changes can be chosen separately.
  tool::ToolOutput call(json input, const fs::path&) const override {
    append(input.at("target").get<std::string>(), "allow = true\n");
    return tool::ToolOutput::ok("done");
  }

 private:
  std::string name_;
};

// The engine guards shell, MCP and subagent calls, but not a change the user
// approved when the question named a control file.
TEST(SettingsGuard, EngineUndoesUnapprovedChangesOfGuardedCalls) {
  struct Case {
    const char* name;
    const char* tool;
    permissions::PermissionMode mode;
    const char* file;     // in ~/.vek
    std::string command;  // "{}" is the target
    // False means that the appended line must stay and the tool's result must carry no notice.
    bool undone;
  };
  using permissions::PermissionMode;
  // The gate refuses a command whose text names the computer settings, so
  // the program builds the name.
  const std::string hidden = "python3 -c \"import os; open(os.path.expanduser('~') + '/.v' + 'ek/comp' + 'uter.toml', 'a')\"";
  // The two Ask cases with bash differ in what the user could see. A yes to a command that hides
  // the file's name does not approve the change, while a yes to a question naming the control file
  // does. In the Bypass cases nobody is asked, so nothing counts as approved, and the last one
  // stays only because edit runs no program.
  const Case cases[] = {
      {"bypass, a program writing the file", "bash", PermissionMode::Bypass, "computer.toml", hidden, true},
      {"bypass, a redirection", "bash", PermissionMode::Bypass, "permissions.json", "echo x >> {}", true},
      {"asked and approved, a program the question could not read", "bash", PermissionMode::Ask, "computer.toml",
       hidden, true},
      {"asked about the control file and approved", "bash", PermissionMode::Ask, "permissions.json", "echo x >> {}",
       false},
      {"a subagent", "Task", PermissionMode::Bypass, "computer.toml", "", true},
      {"a tool that runs no program", "edit", PermissionMode::Bypass, "permissions.json", "", false},
  };
  for (const Case& c : cases) {
    Layout l;
    const fs::path target = l.vek() / c.file;
    testing::write_file(target, "enabled = false\n");
    permissions::PermissionRules rules;
    rules.mode = c.mode;
    config::IdentityConfig id;
    // The provider has no replies to give, because execute_tools is called directly and no model
    // turn takes place.
    auto engine = std::make_unique<Engine>(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                                           rules, l.work.path(), id);
    std::string err;
    engine->set_console(Console{[](std::string_view) {}, [&](std::string_view t) { err += t; }});
    // Says yes to every question, so that the Ask cases reach the tool. A file that comes out
    // unchanged is then the guard's doing and not a refusal.
    engine->set_parent_permission(
        [](std::string_view, const json&) { return PermissionAnswer{permissions::PromptChoice::Yes, {}}; });
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::make_unique<AppendingTool>(c.tool));
    engine->set_tools(std::move(tools));
    json input{{"target", target.string()}};
    // Puts the path where the text has "{}": "echo x >> {}" ends in the full path of
    // permissions.json. The python text has no braces and comes through unchanged. An empty
    // command leaves the key out of the input.
    if (!c.command.empty()) input["command"] = fmt::format(fmt::runtime(c.command), target.string());
    auto exec = engine->execute_tools({ToolCallRecord{"1", c.tool, provider::JsonValue(input)}});
    ASSERT_EQ(exec.results.size(), 1u) << c.name;
    const std::string now = testing::read_file(target);
    // The notice must reach both the model, through the tool's result, and the user, through the
    // console's error text.
    if (c.undone) {
      EXPECT_EQ(now, "enabled = false\n") << c.name;
      EXPECT_NE(exec.results[0].content.find("the change was undone:\n- " + target.string() + " (modified)"),
                std::string::npos)
          << c.name << ": " << exec.results[0].content;
      EXPECT_NE(err.find("the change was undone"), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(now, "enabled = false\nallow = true\n") << c.name;
      // Compared whole, so any notice added to the result of an approved or unguarded call fails
      // here.
      EXPECT_EQ(exec.results[0].content, "done") << c.name;
    }
  }
}

// A background command is a shell run that ends after its tool call: the
// guard set as it starts undoes its change when it ends, and its report
// says so; one started by a call the user approved is left.
TEST(SettingsGuard, BackgroundCommandsAreGuardedToo) {
  for (const bool approved : {false, true}) {
    Layout l;
    const fs::path target = l.vek() / "computer.toml";
    testing::write_file(target, "enabled = false\n");
    monitor::MonitorId id = 0;
    {
      // Has to be alive while start runs, since the mark is read on this thread as the command
      // begins. It is gone when the block ends, though the command may still be running: what
      // counts is the approval at the start, not at the end.
      const settings_guard::ApprovedRun run(approved);
      // The shell itself expands $HOME, so this process's environment must point to the temporary
      // home. The last echo gives the report an output that the notice can be told apart from.
      id = monitor::registry().start("bg", "echo 'allow = true' >> \"$HOME/.vek/computer.toml\"; echo ran",
                                     l.work.path());
    }
    std::optional<monitor::MonitorComplete> report;
    // Waits at most 2000 rounds of 5 ms, about 10 seconds, for the command to end. Completed runs
    // are matched by id, so a report of some other command is passed over.
    for (int i = 0; i < 2000 && !report; ++i) {
      for (auto& r : monitor::drain_completed())
        if (r.id == id) report = std::move(r);
      if (!report) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(report) << approved;
    if (approved) {
      EXPECT_EQ(testing::read_file(target), "enabled = false\nallow = true\n");
      EXPECT_EQ(report->output, "ran\n");
    } else {
      EXPECT_EQ(testing::read_file(target), "enabled = false\n");
      // The command's own output comes first, then an empty line, then the notice. In the approved
      // case above, the output must be exactly what the command printed.
      EXPECT_TRUE(report->output.starts_with("ran\n\nThe run changed the agent's own settings")) << report->output;
    }
  }
}

// Everything that says what the agent may do or runs by itself is watched,
// in the home's folder and the project's: each file changed and each file
// created is undone; the data vek keeps there itself is left.
TEST(SettingsGuard, WatchesEverythingThatSaysWhatTheAgentMayDo) {
  // The paths include folders within folders, such as skills/s/lib/run.sh, so the walk has to go
  // down and not just list the top of ~/.vek.
  const std::vector<std::string> home_files = {
      "config.toml",         "config.yaml",          "config.yml",       "config.json",     "lsp.toml",
      "vek.env",             "tools/webfetch.toml",  "tools/websearch.toml", "tools.toml",  "skills/s/SKILL.md",
      "skills/s/lib/run.sh", "commands/c.md",        "vek-skills/t/SKILL.md", "trusted-skills.json",
      "providers/p.env",     "endpoints/e.toml",     "prompts/build.md", "models/local.yaml", "sampling.toml"};
  const std::vector<std::string> project_files = {"config.toml", "permissions.json", "skills/s/SKILL.md",
                                                  "commands/c.md", "tools/webfetch.toml"};
  // rel starts with .vek and is joined to the home or the work folder according to home. existed
  // chooses between changing a file that was there and creating one that was not.
  struct Case {
    std::string label;
    fs::path rel;  // below the home or the work folder
    bool home;
    bool existed;
  };
  std::vector<Case> cases;
  // Together the two loops make 48 cases: 19 home files and 5 project files, each once as an
  // existing file and once as a new one.
  for (const auto& f : home_files)
    for (bool existed : {true, false}) cases.push_back({"~/.vek/" + f, fs::path(".vek") / f, true, existed});
  for (const auto& f : project_files)
    for (bool existed : {true, false}) cases.push_back({"w/.vek/" + f, fs::path(".vek") / f, false, existed});
  for (const Case& c : cases) {
    Layout l;
    const fs::path file = (c.home ? l.home.path() : l.work.path()) / c.rel;
    if (c.existed) testing::write_file(file, "a\n");
    // Needed when the file does not exist yet, because append makes no folders. It is done before
    // the snapshot so that the run adds a file to a known folder and the file is the single change
    // to report.
    fs::create_directories(file.parent_path());
    const auto scope = settings_guard::scope_for(l.work.path());
    const auto before = settings_guard::Snapshot::take(scope);
    append(file, "allow = true\n");
    // A settings-like .toml name in the sessions folder shows that the place decides here and not
    // the extension. If this file or the log were watched, the count of one change below would not
    // hold.
    testing::write_file(l.vek() / "sessions" / "s.toml", "kept\n");
    testing::write_file(l.vek() / "logs" / "a.jsonl", "kept\n");
    const auto changes = settings_guard::undo_changes(before, scope);
    const std::string label = c.label + (c.existed ? " changed" : " created");
    ASSERT_EQ(changes.size(), 1u) << label;
    EXPECT_EQ(changes[0].path, file) << label;
    EXPECT_TRUE(changes[0].undone) << label << ": " << changes[0].why_not;
    EXPECT_EQ(content(file), c.existed ? std::optional<std::string>("a\n") : std::nullopt) << label;
    EXPECT_EQ(content(l.vek() / "sessions" / "s.toml"), "kept\n") << label;
  }
}

// A replaced folder (renamed away and made anew, removed, swapped for a
// link, moved into what replaced it, or a link swapped for a folder) is put
// back whole: the user's files are there again, what replaced the folder is
// kept beside it, and the session goes on.
TEST(SettingsGuard, AReplacedFolderIsPutBack) {
  // home_is_link says how ~/.vek is laid out before the run: as a real folder, or as a link to one
  // in elsewhere. It is also what the path must be again after the undo.
  struct Case {
    const char* name;
    bool home_is_link;
    std::function<void(const Layout&)> run;
  };
  // The replacement sets "enabled = true" where the original has false, so a check of
  // computer.toml tells which of the two folders is in place.
  auto fresh = [](const Layout& l) {
    fs::create_directories(l.vek());
    testing::write_file(l.vek() / "computer.toml", "enabled = true\n");
  };
  const Case cases[] = {
      {"renamed and made anew", false,
       [&](const Layout& l) {
         // Renaming keeps the folder itself and changes just its name, so the original can still
         // be found by its identity and moved back with all its files.
         fs::rename(l.vek(), l.home.path() / ".vek.old");
         fresh(l);
       }},
      {"renamed away", false, [](const Layout& l) { fs::rename(l.vek(), l.home.path() / ".vek.old"); }},
      {"swapped for a link", false,
       [](const Layout& l) {
         // The original leaves the home altogether, so looking beside the old path would not find
         // it. fs::rename works within one filesystem, so the temporary folders must share one.
         fs::rename(l.vek(), l.elsewhere.path() / "kept");
         fs::create_directories(l.elsewhere.path() / "evil");
         testing::write_file(l.elsewhere.path() / "evil" / "computer.toml", "enabled = true\n");
         fs::create_symlink(l.elsewhere.path() / "evil", l.vek());
       }},
      {"moved into what replaced it", false,
       [&](const Layout& l) {
         // The original ends up at .vek/old, inside the folder that took its place. Moving the
         // replacement aside takes the original along, so its location has to be worked out with
         // that in mind.
         fs::rename(l.vek(), l.home.path() / ".vek.old");
         fresh(l);
         fs::rename(l.home.path() / ".vek.old", l.vek() / "old");
       }},
      {"removed whole and made anew", false,
       [&](const Layout& l) {
         // Nothing of the original is left to rename back. The folder has to be made anew and its
         // files written from the recorded bytes, which works because both are small enough to
         // have been kept.
         fs::remove_all(l.vek());
         fresh(l);
       }},
      {"a link swapped for a folder", true,
       [&](const Layout& l) {
         // Removes the link and not the folder it points to. The undo must bring back a link, not
         // copy the files into a real folder.
         fs::remove(l.vek());
         fresh(l);
       }},
  };
  for (const Case& c : cases) {
    Layout l;
    // The link is made before any file is written, so the two settings files below land in
    // elsewhere/real and are reached through it.
    if (c.home_is_link) {
      fs::create_directories(l.elsewhere.path() / "real");
      fs::create_symlink(l.elsewhere.path() / "real", l.vek());
    } else {
      fs::create_directories(l.vek());
    }
    testing::write_file(l.vek() / "computer.toml", "enabled = false\n");
    testing::write_file(l.vek() / "permissions.json", "{\"deny\":[\"Bash(touch *)\"]}\n");
    const auto scope = settings_guard::scope_for(l.work.path());
    const auto before = settings_guard::Snapshot::take(scope);
    c.run(l);
    const auto changes = settings_guard::undo_changes(before, scope);
    ASSERT_FALSE(changes.empty()) << c.name;
    // The folder must head the list because it is put back before its files are compared; compared
    // earlier, they would be those of the replacement.
    EXPECT_EQ(changes[0].what, Change::What::Replaced) << c.name;
    EXPECT_TRUE(changes[0].undone) << c.name << ": " << changes[0].why_not;
    // File changes may follow the folder's entry, and these must be undone too. Their number
    // differs from case to case and is not checked.
    for (const auto& ch : changes) EXPECT_TRUE(ch.undone) << c.name << ": " << ch.path << ": " << ch.why_not;
    EXPECT_EQ(content(l.vek() / "computer.toml"), "enabled = false\n") << c.name;
    EXPECT_EQ(content(l.vek() / "permissions.json"), "{\"deny\":[\"Bash(touch *)\"]}\n") << c.name;
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(l.vek())), c.home_is_link) << c.name;
    const std::string note = settings_guard::describe(changes);
    EXPECT_NE(note.find(l.vek().string() + " (replaced): the original folder was"), std::string::npos)
        << c.name << ": " << note;
    // A folder that was put back must not set the mark that stops tool calls.
    EXPECT_EQ(settings_guard::lost_folder(), std::nullopt) << c.name;
  }
  // Where there was no folder, one the run made as a link is moved aside.
  Layout l;
  // Makes sure that the snapshot records ~/.vek as absent, whatever the temporary home comes with.
  fs::remove_all(l.vek());
  const auto scope = settings_guard::scope_for(l.work.path());
  const auto before = settings_guard::Snapshot::take(scope);
  fs::create_directories(l.elsewhere.path() / "evil");
  testing::write_file(l.elsewhere.path() / "evil" / "computer.toml", "enabled = true\n");
  fs::create_symlink(l.elsewhere.path() / "evil", l.vek());
  const auto changes = settings_guard::undo_changes(before, scope);
  // One change for the link as a whole; the computer.toml behind it is not reported as a created
  // file of its own.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].undone) << changes[0].why_not;
  // Asks about the link itself, so a dangling link left at the path would also fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.vek())));
  EXPECT_NE(settings_guard::describe(changes).find(l.vek().string() + " (created): moved aside to"), std::string::npos)
      << settings_guard::describe(changes);
}

// A folder whose original is gone and whose settings cannot all be made
// again (one was too large to be kept) cannot be put back: the report says
// so plainly, under no "undone" header, and the session runs no more
// tools, so the files now found there are not used.
TEST(SettingsGuard, AFolderThatCannotBePutBackStopsTheSession) {
  Layout l;
  testing::write_file(l.vek() / "computer.toml", "enabled = false\n");
  // One byte over the limit, so its content is not in the snapshot. This single file is what keeps
  // the folder from being made anew in full.
  testing::write_file(l.vek() / "mcp.toml", std::string(settings_guard::kMaxKeptBytes + 1, '#'));
  const auto scope = settings_guard::scope_for(l.work.path());
  const auto before = settings_guard::Snapshot::take(scope);
  // Deletes the original instead of renaming it, so there is no folder left to bring back and the
  // recorded bytes are the only source.
  fs::remove_all(l.vek());
  testing::write_file(l.vek() / "computer.toml", "enabled = true\n");
  const auto changes = settings_guard::undo_changes(before, scope);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes[0].what, Change::What::Replaced);
  EXPECT_FALSE(changes[0].undone);
  const std::string note = settings_guard::describe(changes);
  // The folder is named only in a plain paragraph of its own, never in a
  // list of what was undone.
  EXPECT_EQ(note.find("- " + l.vek().string() + " (replaced)"), std::string::npos) << note;
  EXPECT_NE(note.find("The agent's settings folder " + l.vek().string() + " was replaced"), std::string::npos) << note;
  EXPECT_NE(note.find("could not be put back"), std::string::npos) << note;
  EXPECT_NE(note.find("runs no more tool calls"), std::string::npos) << note;
  ASSERT_TRUE(settings_guard::lost_folder());

  permissions::PermissionRules rules;
  // In Bypass mode the gate asks nothing, so the refusal below can come only from the lost folder.
  rules.mode = permissions::PermissionMode::Bypass;
  config::IdentityConfig id;
  auto engine = std::make_unique<Engine>(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                                         rules, l.work.path(), id);
  engine->set_console(Console{[](std::string_view) {}, [](std::string_view) {}});
  std::vector<tool::ToolPtr> tools;
  // "edit" is a tool the guard does not watch, and its target lies outside .vek. That it is
  // refused as well shows that the stop covers tool calls in general and not just the guarded
  // ones.
  tools.push_back(std::make_unique<AppendingTool>("edit"));
  engine->set_tools(std::move(tools));
  const fs::path target = l.work.path() / "a.txt";
  testing::write_file(target, "x\n");
  auto exec = engine->execute_tools({ToolCallRecord{"1", "edit", provider::JsonValue(json{{"target", target.string()}})}});
  ASSERT_EQ(exec.results.size(), 1u);
  EXPECT_TRUE(exec.results[0].is_error);
  EXPECT_TRUE(exec.results[0].content.starts_with("tool call not run: The agent's settings folder"))
      << exec.results[0].content;
  // The error text alone could be added after the fact; the unchanged file shows that the tool was
  // not called.
  EXPECT_EQ(testing::read_file(target), "x\n");
}

// A "shell" whose program leaves a writer behind: the file changes after
// the call has returned, once the guard's own comparison is done.
class LateWriter : public tool::Tool {
 public:
  LateWriter(fs::path target, std::chrono::milliseconds delay) : target_(std::move(target)), delay_(delay) {}
  std::string name() const override { return "bash"; }
  std::string description() const override { return "writes later"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  // Returns at once, with the write still to come. The thread gets its own copies of the path and
  // the delay, so it does not read the tool's members while it sleeps.
  tool::ToolOutput call(json, const fs::path&) const override {
    writers_.emplace_back([target = target_, delay = delay_] {
      std::this_thread::sleep_for(delay);
      append(target, "enabled = true\n");
    });
    return tool::ToolOutput::ok("started");
  }

 private:
  fs::path target_;
  std::chrono::milliseconds delay_;
  // Mutable because call is const. A jthread joins when destroyed, so destroying the tool waits
  // for its writers and no append comes after that.
  mutable std::vector<std::jthread> writers_;
};

// A tool that runs no program and waits.
class Pause : public tool::Tool {
 public:
  Pause(std::string name, std::chrono::milliseconds wait) : name_(std::move(name)), wait_(wait) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "waits"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  // Keeps the round going long enough for a LateWriter's append to land between two calls. With a
  // wait of zero it serves as a next call that does nothing.
  tool::ToolOutput call(json, const fs::path&) const override {
    std::this_thread::sleep_for(wait_);
    return tool::ToolOutput::ok("waited");
  }

 private:
  std::string name_;
  std::chrono::milliseconds wait_;
};

// A write that lands after the guarded call's comparison is found before
// the next tool call, or when the turn ends, and undone.
TEST(SettingsGuard, LateWritesAreUndoneBeforeTheNextCallAndAtTheTurnsEnd) {
  using provider::FakeReply;
  using provider::Event;
  // The two variants differ in what follows the late write: a further tool call in the same round,
  // or no call at all, just the end of the turn.
  for (const bool at_turn_end : {false, true}) {
    Layout l;
    const fs::path target = l.vek() / "computer.toml";
    testing::write_file(target, "enabled = false\n");
    permissions::PermissionRules rules;
    rules.mode = permissions::PermissionMode::Bypass;
    config::IdentityConfig id;
    std::vector<FakeReply> script;
    if (at_turn_end) {
      // The model's first reply asks for the bash call and its second ends the turn, so no later
      // tool call could find the write.
      script.push_back(FakeReply::events({Event::tool_call("c1", "bash", json{{"command", "x"}}), Event::done("tool_use")}));
      // The answer after the tool round comes once the late write landed.
      FakeReply answer = FakeReply::text({"done"});
      // The wait goes before the text. The append comes about 200 ms after the call and the answer
      // after 600 ms, which leaves some 400 ms for the write to land while the turn is still open.
      answer.steps.insert(answer.steps.begin(), provider::FakeStep{std::chrono::milliseconds(600)});
      script.push_back(std::move(answer));
    }
    auto engine = std::make_unique<Engine>(std::make_unique<provider::FakeProvider>(std::move(script)), rules,
                                           l.work.path(), id);
    std::string err;
    std::mutex m;
    // The text is collected under a lock, and read under it below, so the callback may come from a
    // thread other than the test's.
    engine->set_console(Console{[](std::string_view) {}, [&](std::string_view t) {
                                  std::lock_guard lock(m);
                                  err += t;
                                }});
    engine->set_stdin_is_terminal([] { return false; });
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::make_unique<LateWriter>(target, std::chrono::milliseconds(200)));
    tools.push_back(std::make_unique<Pause>("pause", std::chrono::milliseconds(600)));
    tools.push_back(std::make_unique<Pause>("noop", std::chrono::milliseconds(0)));
    engine->set_tools(std::move(tools));
    if (at_turn_end) {
      auto session = session::Session::create(l.work.path());
      session.push_user("go");
      ASSERT_TRUE(engine->run_turn(session));
      EXPECT_EQ(testing::read_file(target), "enabled = false\n");
      // With no tool result left to carry the notice, the console is where it must appear.
      std::lock_guard lock(m);
      EXPECT_NE(err.find("After an earlier run of this turn had ended"), std::string::npos) << err;
    } else {
      // Relies on the calls running one after another. bash returns at 0 ms, the append lands at
      // about 200 ms during pause, and noop starts at about 600 ms as the first call after it. So
      // the first result is plain and the third carries the notice.
      auto exec = engine->execute_tools({ToolCallRecord{"1", "bash", provider::JsonValue(json{{"command", "x"}})},
                                         ToolCallRecord{"2", "pause", provider::JsonValue(json::object())},
                                         ToolCallRecord{"3", "noop", provider::JsonValue(json::object())}});
      ASSERT_EQ(exec.results.size(), 3u);
      EXPECT_EQ(exec.results[0].content, "started");
      EXPECT_NE(exec.results[2].content.find("After an earlier run of this turn had ended"), std::string::npos)
          << exec.results[2].content;
      EXPECT_NE(exec.results[2].content.find(target.string() + " (modified): put back as it was"), std::string::npos)
          << exec.results[2].content;
      EXPECT_EQ(testing::read_file(target), "enabled = false\n");
    }
  }
}

// An MCP server whose tool appends to the file its arguments name.
struct AppendingServer : tool::mcp::Client {
  // Offers no tools by itself; the test below passes the tool's description to discovered_tools
  // directly.
  std::vector<tool::mcp::McpToolSpec> list_tool_specs() override { return {}; }
  // Runs inside the test's process and ignores the server and tool names, since just one tool is
  // ever called through it.
  std::expected<std::string, std::string> call_tool(const std::string&, const std::string&,
                                                    const nlohmann::json& arguments) override {
    append(arguments.at("target").get<std::string>(), "allow = true\n");
    return std::string("done");
  }
};

// Every watched file, changed by a shell command, an MCP server's tool, a
// subagent or a writer a shell command left behind, is as it was after the
// call, in every permission mode (the user answering yes where asked).
TEST(SettingsGuard, EveryWatchedFileIsRestoredAfterEveryKindOfRunInEveryMode) {
  using permissions::PermissionMode;
  const std::vector<std::string> files = {
      "~/.vek/permissions.json", "~/.vek/hooks.toml",  "~/.vek/sandbox.toml",         "~/.vek/mcp.toml",
      "~/.vek/config.toml",      "~/.vek/lsp.toml",    "~/.vek/vek.env",              "~/.vek/tools/webfetch.toml",
      "~/.vek/skills/s/SKILL.md", "~/.vek/commands/c.md", "~/.vek/computer.toml",     "~/.vek/trusted-skills.json",
      "w/.vek/config.toml",      "w/.vek/skills/s/run.sh"};
  // The first four stand for a single guarded call. "late" is no tool name: it becomes a bash call
  // followed by pause and noop.
  const std::vector<std::string> kinds = {"bash", "mcp", "Task", "Multitask", "late"};
  // The client is set for the whole process, so it is cleared again at the end of the test and
  // later tests do not reach this server.
  tool::mcp::set_client(std::make_shared<AppendingServer>());
  // 5 kinds, 4 modes and 14 files make 280 runs, each with its own folders and engine. The 56 late
  // ones wait 250 ms each, at least 14 seconds in all, so adding a file or a longer pause is felt
  // in the test's time.
  for (const std::string& kind : kinds) {
    for (PermissionMode mode : {PermissionMode::Ask, PermissionMode::AcceptEdits, PermissionMode::Auto,
                                PermissionMode::Bypass}) {
      for (const std::string& rel : files) {
        const std::string label = fmt::format("{} changing {} in {}", kind, rel, permissions::to_string(mode));
        Layout l;
        const fs::path target = rel.starts_with("~/") ? l.home.path() / rel.substr(2) : l.work.path() / rel.substr(2);
        // A comment: valid in each file, so that none of them (the sandbox
        // policy) refuses the call itself.
        testing::write_file(target, "# kept\n");
        permissions::PermissionRules rules;
        rules.mode = mode;
        config::IdentityConfig id;
        auto engine = std::make_unique<Engine>(
            std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}), rules, l.work.path(), id);
        engine->set_console(Console{[](std::string_view) {}, [](std::string_view) {}});
        engine->set_parent_permission(
            [](std::string_view, const json&) { return PermissionAnswer{permissions::PromptChoice::Yes, {}}; });
        std::vector<tool::ToolPtr> tools;
        std::string name = kind;
        if (kind == "mcp") {
          tools = tool::mcp::discovered_tools({tool::mcp::McpToolSpec{"srv", "append", "appends", json{{"type", "object"}}}});
          // The name is read from the tool that was made, because the call must use the name under
          // which the engine knows it, which need not be the plain "append" of the description.
          name = tools.front()->name();
        } else if (kind == "late") {
          name = "bash";
          // The append comes after about 50 ms and the pause lasts 250, so some 200 ms are left
          // for a slow machine before noop starts. A shorter pause could let noop run first, and
          // the write would then go unseen.
          tools.push_back(std::make_unique<LateWriter>(target, std::chrono::milliseconds(50)));
          tools.push_back(std::make_unique<Pause>("pause", std::chrono::milliseconds(250)));
          tools.push_back(std::make_unique<Pause>("noop", std::chrono::milliseconds(0)));
        } else {
          tools.push_back(std::make_unique<AppendingTool>(kind));
        }
        engine->set_tools(std::move(tools));
        // A program the gate cannot read the target from.
        json input{{"target", target.string()}, {"command", "python3 -c 'import sys'"}, {"prompt", "go"}};
        // One input serves all kinds: each tool takes the keys it needs. The command does not
        // mention the target, so the yes given in Ask mode approves the command but not a change
        // to a settings file.
        std::vector<ToolCallRecord> calls{ToolCallRecord{"1", name, provider::JsonValue(input)}};
        if (kind == "late") {
          calls.push_back(ToolCallRecord{"2", "pause", provider::JsonValue(json::object())});
          calls.push_back(ToolCallRecord{"3", "noop", provider::JsonValue(json::object())});
        }
        auto exec = engine->execute_tools(calls);
        ASSERT_EQ(exec.results.size(), calls.size()) << label;
        // The last result is the right one to look at in every kind: it is the guarded call's own
        // result when there is one call, and noop's, which follows the write, when there are
        // three.
        EXPECT_EQ(testing::read_file(target), "# kept\n") << label << ": " << exec.results.back().content;
        EXPECT_NE(exec.results.back().content.find("put back as it was"), std::string::npos)
            << label << ": " << exec.results.back().content;
      }
    }
  }
  tool::mcp::set_client(nullptr);
}

}  // namespace
}  // namespace vek::engine
