// /settings and its saving, the request-setting commands, /export and /copy:
// each dispatched with good and bad arguments against the printed text, and
// the files they write compared byte for byte.

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/export.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "commands/switch_env.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// These are the terminal sequences for red, green, yellow, cyan, bold and reset. Exact comparisons
// of raw output are spelled with them, while tests that go through plain_text compare the bare
// words.
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", C = "\x1b[36m", B = "\x1b[1m", X = "\x1b[0m";

// A home folder, a project (with .git) as working folder, and one command run.
struct Harness {
  // Declaration order matters here, because members are built top to bottom: the home folder comes
  // first, and the working folder must exist before the session below takes its path.
  testing::TempHome home;
  testing::TempDir work;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  Services services;
  // Null means no key source, so /settings prints its list. A test that drives the picker points
  // this at its own object, which must outlive the run.
  KeySource* keys = nullptr;
  // When set, the picker draws its frames here and the text returned by run stays free of them.
  std::ostream* screen = nullptr;

  // The configuration is the built-in one and is not read from the temporary home. A file written
  // by a test therefore does not alter `loaded`; tests that need another running value assign it
  // directly. The fake provider gets an empty list of replies, as no test here asks a model.
  Harness() {
    fs::create_directories(work.path() / ".git");
    engine = std::make_unique<engine::Engine>(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                                              permissions::PermissionRules{}, work.path(), config::IdentityConfig{});
    loaded.config = config::AppConfig::builtin();
    loaded.workdir = work.path();
  }
  // Both streams are joined with all of `out` before all of `err`, so a comparison cannot show how
  // the two were interleaved. Streams and context are new for each call, but engine, session,
  // configuration and services carry over from one command to the next.
  std::pair<Result<bool>, std::string> run(std::string_view line) {
    std::ostringstream out, err;
    CommandContext ctx{*engine, session, loaded, services, out, err};
    ctx.keys = keys;
    ctx.screen = screen;
    auto r = handle_cmd(ctx, line);
    return {std::move(r), out.str() + err.str()};
  }
  // For commands that are expected to return a value. The check is non-fatal, so the text still
  // comes back for the caller's own expectations, and r.error() is evaluated solely when the check
  // fails, because the macro streams its message just in that case.
  std::string plain(std::string_view line) {
    auto [r, out] = run(line);
    EXPECT_TRUE(r.has_value()) << line << ": " << r.error().display();
    return plain_text(out);
  }
  fs::path vek() const { return home.path() / ".vek"; }
  // The constructor creates .git but not this file, so a project starts without settings of its
  // own until a test or a local save writes them.
  fs::path project_file() const { return work.path() / ".vek" / "config.toml"; }
};

// The layout shared by one-line refusals: a red "error:", the message and a blank line. Unknown
// /settings subcommands differ, as they put the usage text after the message.
std::string refusal(std::string_view message) { return R + "error:" + X + " " + std::string(message) + "\n\n"; }

// Runs refused commands through the dispatcher and compares the complete coloured output. All
// cases share one home, so a single stray write by any of them shows up in the file checks at the
// end.
TEST(Settings, RefusesBadArgumentsAndValuesWithTheReason) {
  Harness h;
  struct Case {
    std::string line, out;
  };
  const std::string usage =
      "Usage: /settings | /settings edit [--global|--local] | /settings files | /settings set <key> <value> "
      "[--global|--local]\n\n";
  // The cases cover the subcommand word, the key and then the value. Subcommands are
  // case-sensitive (LIST is unknown), and the double blank in "edit  --local" is echoed unchanged.
  // Port 70000 is above 65535 and gets the same message as text that is no number at all. Keys of
  // the computer, insights and teacher groups are refused in wordings of their own.
  std::vector<Case> cases = {
      {"/settings LIST", R + "error:" + X + " unknown /settings command: LIST\n" + usage},
      {"/settings set", R + "error:" + X + " unknown /settings command: set\n" + usage},
      {"/settings edit  --local", R + "error:" + X + " unknown /settings command: edit  --local\n" + usage},
      {"/settings set mlx.port", refusal("/settings set requires <key> <value>")},
      {"/settings set foo 1", refusal("unknown editable setting: foo")},
      {"/settings set toggles.nope On", refusal("unknown toggle: toggles.nope")},
      {"/settings set mlx.port 70000", refusal("mlx.port expects a number, got: 70000")},
      {"/settings set mlx.port -1", refusal("mlx.port expects a number, got: -1")},
      {"/settings set tips.turn_cooldown +", refusal("tips.turn_cooldown expects a number, got: +")},
      {"/settings set mlx.autostart maybe", refusal("mlx.autostart expects true/false, got: maybe")},
      {"/settings set security.permission_mode bypas",
       refusal("security.permission_mode expects ask/accept-edits/auto/bypass, got: bypas")},
      {"/settings set training.self_update_mode weekly",
       refusal("training.self_update_mode expects manual/auto, got: weekly")},
      {"/settings set tips.mode random", refusal("tips.mode expects shuffle/sequential, got: random")},
      {"/settings set search.backend rust", refusal("search.backend expects auto/rg/grep/inproc, got: rust")},
      {"/settings set mlx.backend nope",
       refusal("mlx.backend expects var_nix/mlx_lm/lmstudio/openai_compat, got: nope")},
      {"/settings set computer.enabled maybe", refusal("expected true/false, got maybe")},
      {"/settings set computer.approval Never",
       refusal("expected one of [\"ask\", \"session\", \"always\"], got Never")},
      {"/settings set computer.allowed_bundle_ids XTerm",
       refusal("unknown computer setting: computer.allowed_bundle_ids")},
      {"/settings set insights.debug maybe", refusal("expected true/false, got maybe")},
      {"/settings set insights.Debug on", refusal("unknown insights setting: insights.Debug")},
      {"/settings set teacher.enabled yes", refusal("expected bool, got yes")},
      {"/settings set teacher.verbosity Terse", refusal("teacher.verbosity must be normal|terse, got Terse")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [r, out] = h.run(c.line);
    ASSERT_TRUE(r.has_value());
    // A refusal is an ordinary result holding false, not an error; the reason is found in the
    // printed text alone.
    EXPECT_FALSE(*r);
    EXPECT_EQ(out, c.out);
  }
  // Kept out of the table because the message goes on with a longer list of accepted names, so
  // just its beginning is compared.
  EXPECT_THAT(h.plain("/settings set provider.default antropic"),
              HasSubstr("error: provider.default expects auto/aliyun/anthropic/auto-route/"));
  // Nothing was written by any refusal.
  EXPECT_FALSE(fs::exists(h.vek() / "config.toml"));
  // The environment file needs its own check, since keys such as mlx.port are mirrored into it and
  // a value refused too late could leave a trace there.
  EXPECT_FALSE(fs::exists(h.vek() / "vek.env"));
}

// The three spellings of the list command must print the same text, and the catalogue must follow
// the configured back end.
TEST(Settings, ListsTheCatalogueAndTheFiles) {
  Harness h;
  // Two files with different endings show which are counted: a.yaml is and b.yml is not, which
  // gives the "[1 options]" expected below.
  write_file(h.vek() / "delegates" / "provider.default" / "a.yaml", "label: A\nvalue: a\n");
  write_file(h.vek() / "delegates" / "provider.default" / "b.yml", "label: B\nvalue: b\n");
  std::string list = h.plain("/settings");
  EXPECT_EQ(list, h.plain("/settings show"));
  EXPECT_EQ(list, h.plain("/settings  list "));
  EXPECT_TRUE(list.starts_with("Vek Code Settings\nWorkdir: " + h.work.path().string() + "\n\nProvider\n"));
  EXPECT_THAT(list, HasSubstr("   1. Default provider         mlx  [1 options]\n"));
  EXPECT_THAT(list, HasSubstr("Security\n   9. Permission mode          accept-edits\n"));
  EXPECT_THAT(list, HasSubstr("Cache\n"));  // toggles for the default back end
  EXPECT_THAT(list, HasSubstr("  /settings edit             edit config.toml in $EDITOR\n"));
  EXPECT_THAT(list, HasSubstr("  /config                    print merged TOML\n"));
  EXPECT_THAT(list, Not(HasSubstr("YAML")));

  // With another back end the Cache toggles disappear, while toggles that do not depend on it,
  // such as training on saved data, stay in the list.
  h.loaded.config.mlx.backend = "ollama";
  std::string other = h.plain("/settings list");
  EXPECT_THAT(other, Not(HasSubstr("Cache\n")));
  EXPECT_THAT(other, HasSubstr("Train on saved data"));

  // The global path is shown with "~" and the project path in full. Neither configuration file
  // exists at this point, so no overlay is reported as active; the delegate files do not count as
  // one.
  std::string files = h.plain("/settings files");
  EXPECT_THAT(files, HasSubstr("  Global overlay: ~/.vek/config.toml\n"));
  EXPECT_THAT(files, HasSubstr("  Local overlay:  " + (h.work.path() / ".vek/config.toml").string() + "\n"));
  EXPECT_THAT(files, HasSubstr("  Active overlays: none\n"));
}

// The global file, the project file, the defaults file and the environment
// file with known bytes; each save must change exactly one of them (and the
// environment file for mirrored keys).
struct Files {
  // Contents by path as they were at the last snap. Paths that were not given to snap are not
  // watched.
  std::map<fs::path, std::string> bytes;
  // A missing file is recorded as a marker text, so creating or deleting a file counts as a change
  // just as an edit does.
  void snap(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) bytes[p] = fs::exists(p) ? read_file(p) : std::string("<absent>");
  }
  // The paths whose bytes differ now.
  std::set<fs::path> changed() const {
    // The result is a set, so a case can name the files it expects to change and compare them in
    // one step; an unexpected extra file fails as surely as a missing one.
    std::set<fs::path> out;
    for (const auto& [p, b] : bytes)
      if ((fs::exists(p) ? read_file(p) : std::string("<absent>")) != b) out.insert(p);
    return out;
  }
};

// Every watched file is compared before and after each save, so a value that lands in the wrong
// scope is caught even if the right file also received it.
TEST(Settings, SavesIntoTheScopesOwnFileOnly) {
  Harness h;
  const fs::path global = h.vek() / "config.toml", env = h.vek() / "vek.env", defaults = h.vek() / "defaults.yaml";
  write_file(global, "[identity]\nname = \"Mine\"\n");
  write_file(h.project_file(), "[provider]\nmodel = \"project-model\"\n");
  write_file(defaults, "# defaults\n");
  // An unrelated entry stands in the environment file from the start, to show that mirroring a
  // setting keeps what was there.
  write_file(env, "OPENAI_API_KEY=sk-1\n");
  // The running configuration merges every layer; none of it may leak.
  h.loaded.config.provider.model = "project-model";
  // The name is in the global file and the model in the project file, but the running
  // configuration holds both. A save that wrote out the merged values would copy one into the
  // other's file, which the checks after the loop detect.
  h.loaded.config.identity.name = "Mine";
  const fs::path insights = h.vek() / "insights.toml", teacher = h.vek() / "teacher.toml";
  const std::vector<fs::path> all = {global, h.project_file(), defaults, env, insights, teacher};

  struct Case {
    std::string line;
    std::set<fs::path> changed;
    fs::path file;             // the configuration file that must hold the value
    std::string holds;         // in that file
    std::string env_line = {};  // in vek.env
  };
  // Stored values are normalised: "+8766" becomes 8766, RG becomes rg and acceptEdits becomes
  // accept-edits. A switch has two forms, so YES is stored as true in the TOML file and as 1 in
  // the environment file. Without a scope word the project file is written, and the words of a
  // value are joined with single blanks, so "fast   and   local" is stored as "fast and local".
  std::vector<Case> cases = {
      {"/settings set tips.turn_cooldown 5 --global", {global}, global, "turn_cooldown = 5"},
      {"/settings set provider.default ollama --global", {global}, global, "default = \"ollama\""},
      {"/settings set identity.tagline fast   and   local", {h.project_file()}, h.project_file(),
       "tagline = \"fast and local\""},
      {"/settings set mlx.port +8766 --global", {global, env}, global, "port = 8766", "VEK_MLX_PORT=8766\n"},
      {"/settings set mlx.autostart YES --global", {global, env}, global, "autostart = true", "VEK_MLX_AUTOSTART=1\n"},
      {"/settings set search.backend RG --global", {global, env}, global, "backend = \"rg\"",
       "VEK_SEARCH_BACKEND=rg\n"},
      {"/settings set training.self_update_mode AUTO --local", {h.project_file()}, h.project_file(),
       "self_update_mode = \"auto\""},
      {"/settings set toggles.tool_projection on --global", {global}, global, "tool_projection = \"On\""},
      {"/settings set security.permission_mode acceptEdits --global", {global}, global,
       "permission_mode = \"accept-edits\""},
      // These belong to their own files, whatever the scope.
      {"/settings set insights.track_tokens on --local", {insights}, insights, "track_tokens = true"},
      {"/settings set teacher.verbosity terse --local", {teacher}, teacher, "verbosity = \"terse\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The snapshot is taken anew for each case, because the saves build on one another and just
    // the effect of the current command should count.
    Files f;
    f.snap(all);
    std::string out = h.plain(c.line);
    EXPECT_THAT(out, HasSubstr("Saved: ")) << out;
    EXPECT_EQ(f.changed(), c.changed);
    EXPECT_THAT(read_file(c.file), HasSubstr(c.holds));
    if (!c.env_line.empty()) {
      EXPECT_THAT(read_file(env), HasSubstr(c.env_line));
    }
  }
  // Earlier saves are kept (the file is read back, not rewritten from memory).
  std::string g = read_file(global);
  EXPECT_THAT(g, HasSubstr("name = \"Mine\""));
  EXPECT_THAT(g, HasSubstr("turn_cooldown = 5"));
  EXPECT_THAT(g, HasSubstr("port = 8766"));
  EXPECT_THAT(g, Not(HasSubstr("project-model")));
  EXPECT_THAT(read_file(h.project_file()), Not(HasSubstr("Mine")));
  // Each mirrored key is appended after a blank line in the order of the saves. Three of the cases
  // above are mirrored, so three entries follow the original one.
  EXPECT_EQ(read_file(env), "OPENAI_API_KEY=sk-1\n\nVEK_MLX_PORT=8766\n\nVEK_MLX_AUTOSTART=1\n\nVEK_SEARCH_BACKEND=rg\n");
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  // The mask drops the file-type bits. Access must be limited to the owner, as the same file holds
  // the API key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A computer-use setting is echoed as it was stored, not as it was typed.
TEST(Settings, ComputerSettingsEchoTheStoredValue) {
  Harness h;
  // Fixed choices and switches are folded to one spelling, so "YES" is echoed as true and "off" as
  // false. The command path is free text and keeps both its capitals and its blank.
  const std::pair<std::string, std::string> cases[] = {
      {"/settings set computer.approval Always", "Saved: computer.approval = always\n"},
      {"/settings set computer.capture_mode VISION", "Saved: computer.capture_mode = vision\n"},
      {"/settings set computer.backend CUA-Driver", "Saved: computer.backend = cua-driver\n"},
      {"/settings set computer.enabled YES", "Saved: computer.enabled = true\n"},
      {"/settings set computer.dry_run off", "Saved: computer.dry_run = false\n"},
      {"/settings set computer.cua_command /opt/Cua Driver", "Saved: computer.cua_command = /opt/Cua Driver\n"},
  };
  for (const auto& [command, want] : cases) EXPECT_THAT(h.plain(command), HasSubstr(want)) << command;
  // Approval was the first value saved and is still in the file after five further saves, so a
  // later save must keep the keys set before it.
  EXPECT_THAT(read_file(h.vek() / "computer.toml"), HasSubstr("approval = \"always\""));
}

// Covers two ways in which a save leaves the files as they were: a key that the project file may
// not hold, and a failure halfway through, after which the first file has to be restored.
TEST(Settings, RefusesWhatTheProjectFileMayNotSetAndKeepsFilesWhenTheMirrorFails) {
  Harness h;
  write_file(h.project_file(), "[tips]\nenabled = true\n");
  std::string before = read_file(h.project_file());
  // No scope word is given, so the save is aimed at the project file, where this key is refused.
  // The same key is accepted with --global in the test above.
  std::string out = h.plain("/settings set security.permission_mode bypass");
  EXPECT_THAT(out, HasSubstr("security.permission_mode cannot be saved in the project's file"));
  EXPECT_EQ(read_file(h.project_file()), before);

  // The environment file cannot be written: the configuration file is put back.
  write_file(h.vek() / "config.toml", "[tips]\nmode = \"sequential\"\n");
  // A directory in the place of the file makes the write fail whatever rights the test runs with;
  // a read-only file would not stop root.
  fs::create_directories(h.vek() / "vek.env");
  auto [r, text] = h.run("/settings set mlx.port 9000 --global");
  // A failed write is an error, unlike a refused value, which yields false.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(h.vek() / "config.toml"), "[tips]\nmode = \"sequential\"\n");
  // The second round starts without a configuration file. Putting things back then means removing
  // the new file, not leaving an empty one behind.
  fs::remove(h.vek() / "config.toml");
  auto [r2, text2] = h.run("/settings set mlx.port 9000 --global");
  ASSERT_FALSE(r2.has_value());
  EXPECT_FALSE(fs::exists(h.vek() / "config.toml"));
}

// Replaces the editor with a small script and checks what it is called with, which file it is
// given, and how its exit status and its edits are handled.
TEST(Settings, EditRunsTheEditorOnTheScopesFile) {
  Harness h;
  testing::TempDir bin;
  // The script writes its arguments to a file beside itself. Its empty loop leaves the last
  // argument in `last`, which is the file being edited, and its exit status is 0 unless ED_EXIT
  // says otherwise.
  auto editor = bin.path() / "ed.sh";
  // Records its arguments; appends the line given in ED_APPEND; exits ED_EXIT.
  write_file(editor, "#!/bin/sh\necho \"$@\" > \"$0.args\"\nfor last; do :; done\n"
                     "[ -n \"$ED_APPEND\" ] && echo \"$ED_APPEND\" >> \"$last\"\nexit ${ED_EXIT:-0}\n");
  fs::permissions(editor, fs::perms::owner_all);
  // Remembered so that the end of the test can restore it, as the environment is shared by the
  // whole process.
  auto old_visual = util::env::get("VISUAL");
  // The variable may hold arguments besides the program: the recorded call shows "--wait" as a
  // separate word in front of the path.
  util::env::set("VISUAL", editor.string() + " --wait");
  write_file(h.vek() / "config.yaml", "tips:\n  mode: sequential\n");
  // This value exists in memory alone. The exact comparison of the new file below would fail if
  // the running configuration were written into it.
  h.loaded.config.provider.model = "from-another-layer";

  std::string out = h.plain("/settings edit");
  const auto global = h.vek() / "config.toml";
  EXPECT_EQ(read_file(bin.path() / "ed.sh.args"), "--wait " + global.string() + "\n");
  // The new TOML file holds what the scope's YAML file held, nothing merged.
  EXPECT_EQ(read_file(global), "[tips]\nmode = \"sequential\"\n");
  EXPECT_EQ(out, "Editing settings: " + global.string() + "\n  editor: " + editor.string() +
                     " --wait\nSaved settings file: " + global.string() +
                     "\nRestart vek or open a new session for startup-time settings to reload.\n\n");

  // A non-zero exit is reported in the text and the command still returns a value; the "Saved
  // settings file" lines are absent.
  util::env::set("ED_EXIT", "3");
  EXPECT_EQ(h.plain("/settings edit --global"), "Editing settings: " + global.string() + "\n  editor: " +
                                                    editor.string() + " --wait\neditor exited with status: exit status: 3\n\n");
  util::env::unset("ED_EXIT");
  // The appended text is not valid TOML, which shows that the file is parsed again once the editor
  // has returned successfully.
  util::env::set("ED_APPEND", "[[[");
  EXPECT_THAT(h.plain("/settings edit"), HasSubstr("error: failed to parse config"));
  util::env::unset("ED_APPEND");

  // A VISUAL made of blanks counts as not set, so the choice falls to EDITOR, which names a
  // program that does not exist. Failing to start the editor is an error, in contrast to an editor
  // that ran and exited with 3.
  util::env::set("VISUAL", "  ");
  util::env::set("EDITOR", (bin.path() / "missing").string());
  auto [r, text] = h.run("/settings edit --local");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), HasSubstr("failed to launch editor '" + (bin.path() / "missing").string() + "'"));
  util::env::unset("EDITOR");
  // An unset variable and an empty one are different states, so the variable is removed if it was
  // absent before.
  if (old_visual) {
    util::env::set("VISUAL", *old_visual);
  } else {
    util::env::unset("VISUAL");
  }
}

TEST(SwitchEnv, SetsOneEntryAndKeepsTheRest) {
  struct Case {
    std::string before, after;
  };
  // A matching line is replaced as a whole, which drops its indentation, "export", quotes and
  // carriage return. The name must reach right up to the "=": VEK_MLX_PORTS is another key, and
  // "VEK_MLX_PORT =2" is no match, so it stays and a new entry is appended. With duplicates both
  // lines are replaced, so a later one cannot bring the old value back, and a missing final
  // newline is added.
  std::vector<Case> cases = {
      {"", "VEK_MLX_PORT=1\n"},
      {"A=1\n", "A=1\n\nVEK_MLX_PORT=1\n"},
      {"A=1\n\nVEK_MLX_PORT=2\n", "A=1\n\nVEK_MLX_PORT=1\n"},
      {"  VEK_MLX_PORT=2\r\n# c\n", "VEK_MLX_PORT=1\n# c\n"},
      {"export VEK_MLX_PORT=\"2\"\n", "VEK_MLX_PORT=1\n"},
      {"VEK_MLX_PORT =2\n", "VEK_MLX_PORT =2\n\nVEK_MLX_PORT=1\n"},
      {"VEK_MLX_PORTS=2\nVEK_MLX_PORT=3\nVEK_MLX_PORT=4", "VEK_MLX_PORTS=2\nVEK_MLX_PORT=1\nVEK_MLX_PORT=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_env::with_env_entry(c.before, "VEK_MLX_PORT", "1"), c.after) << c.before;

  // A profile switch keeps the mirrored settings.
  testing::TempHome home;
  // The old provider's key has to go while the port, a setting saved by the user, has to survive
  // under its own heading.
  write_file(home.path() / ".vek/vek.env", "VEK_MLX_PORT=9000\nOPENAI_API_KEY=old\n");
  ASSERT_TRUE(switch_env::write_switch_env("anthropic", "sk-new"));
  EXPECT_EQ(read_file(home.path() / ".vek/vek.env"),
            "ANTHROPIC_API_KEY=sk-new\n\n# settings saved with /settings\nVEK_MLX_PORT=9000\n");
}

TEST(Settings, ParsesNumbersAndSwitches) {
  EXPECT_EQ(settings::parse_number("+8765", "k", 0xffff).value(), 8765u);
  // The largest 64-bit value is accepted when the limit allows it. One more, among the bad values
  // below, would wrap round to 0 in a parser that did not check for overflow and so pass the limit
  // of 65535.
  EXPECT_EQ(settings::parse_number("18446744073709551615", "k", ~0ull).value(), ~0ull);
  for (std::string_view bad : {"", "+", "-", "1 ", "0x10", "18446744073709551616", "65536"})
    EXPECT_FALSE(settings::parse_number(bad, "k", 0xffff)) << bad;
  // The words are matched in full with case ignored, so the single letter "y" is refused further
  // down.
  for (std::string_view t : {"1", "ON", "Yes", "true"}) EXPECT_TRUE(settings::parse_bool(t, "k").value());
  for (std::string_view f : {"0", "no", "OFF", "False"}) EXPECT_FALSE(settings::parse_bool(f, "k").value());
  EXPECT_EQ(settings::parse_bool("y", "k").error(), "k expects true/false, got: y");
}

// Shows the two sources of choices, the key's own folder and the model files, and why the number
// of files can differ from the number of choices.
TEST(Settings, LoadsDelegatesSortedByLabel) {
  testing::TempHome home;
  auto d = home.path() / ".vek/delegates/provider.default";
  write_file(d / "b.yaml", "label: beta\nvalue: b\n");
  write_file(d / "a.yaml", "label: Alpha\nvalue: a\ndescription: first\n");
  write_file(d / "c.yaml", "label: C\n");  // no value: no choice, still counted
  write_file(d / "x.yml", "label: X\nvalue: x\n");
  // Sorting compares bytes, so the capital "A" (0x41) comes before "b" (0x62), although b.yaml was
  // written first.
  auto e = settings::load_delegates("provider.default");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].label, "Alpha");
  EXPECT_EQ(e[0].description, "first");
  EXPECT_EQ(e[1].value, "b");
  // Three files end in .yaml. The one without a value is counted but gives no choice, and x.yml is
  // left out of both numbers.
  EXPECT_EQ(settings::delegate_count("provider.default"), 3u);
  write_file(home.path() / ".vek/models/local.yaml",
             "models:\n  - model_id: m1\n  - display_name: No id\n  - display_name: Two\n    model_id: m2\n");
  // The entry without a model_id is skipped, as there would be no value to save. The one without a
  // display name takes its id as label, hence "m1".
  auto m = settings::load_delegates("mlx.model");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].label, "m1");
  EXPECT_EQ(m[1].label, "Two");
  EXPECT_TRUE(settings::load_delegates("../x").empty());
}

// Keys fed to the picker one by one; the end of the script is an error.
struct ScriptedKeys : KeySource {
  std::deque<tui::Event> events;
  // Running dry returns an error instead of waiting, so a picker that wants more keys than
  // scripted ends with a failed result and cannot hang the test.
  Result<tui::Event> next() override {
    if (events.empty()) return Unexpected(Error::cli("event channel closed"));
    auto e = events.front();
    events.pop_front();
    return e;
  }
};

// Plays two sessions: one that edits a free-text value and leaves with Esc, and one that picks a
// ready-made value which is then refused.
TEST(Settings, PickerEditsThroughTheKeySource) {
  Harness h;
  ScriptedKeys keys;
  h.keys = &keys;
  using tui::KeyCode;
  using tui::KeyEvent;
  // Down to "Default model", type "m-1", Backspace, "é", Enter; then Esc.
  keys.events = {KeyEvent::key(KeyCode::Down), KeyEvent::key(KeyCode::Up), KeyEvent::key(KeyCode::Up),
                 KeyEvent::key(KeyCode::Down), KeyEvent::key(KeyCode::Enter), KeyEvent::chr(U'm'),
                 KeyEvent::chr(U'-'), KeyEvent::chr(U'1'), KeyEvent::key(KeyCode::Backspace), KeyEvent::chr(U'\u00e9'),
                 KeyEvent::key(KeyCode::Enter), KeyEvent::key(KeyCode::Esc)};
  // Selection starts on the first row. Down, Up, Up, Down ends on the second, because Up on the
  // first row stays there; wrapping round would have ended on the first. The typed text replaces
  // the old value, and Backspace removes the "1", so "m-" plus the accented letter remains.
  auto [r, out] = h.run("/settings");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_THAT(read_file(h.vek() / "config.toml"), HasSubstr("model = \"m-\u00e9\""));
  EXPECT_THAT(out, HasSubstr("Saved. \u2191\u2193 continue  Enter edit  Esc return to chat"));
  // The script is used up exactly: Enter returned to the list, and the final Esc ended the picker.
  EXPECT_TRUE(keys.events.empty());

  // A choice list: the cursor starts on the current value; a refused value
  // keeps the picker running with the not-saved footer; the closed channel
  // ends it with the error.
  write_file(h.vek() / "delegates/mlx.autostart/a.yaml", "label: maybe\nvalue: maybe\n");
  keys.events = {};
  // Six steps down from the first row reach the seventh, mlx.autostart. A new run starts at the
  // top again, whatever the earlier one had selected.
  for (int i = 0; i < 6; ++i) keys.events.push_back(KeyEvent::key(KeyCode::Down));
  keys.events.push_back(KeyEvent::key(KeyCode::Enter));  // mlx.autostart
  keys.events.push_back(KeyEvent::key(KeyCode::Enter));  // "maybe"
  std::ostringstream terminal;  // the loop's terminal while it captures `out`
  h.screen = &terminal;
  // No Esc is scripted, so after the refused choice the picker asks for another key and the error
  // of the key source becomes the command's result.
  auto [r2, captured] = h.run("/settings");
  ASSERT_FALSE(r2.has_value());
  // All frames went to the separate screen, so nothing is left in the captured text.
  EXPECT_EQ(captured, "");
  std::string out2 = terminal.str();
  EXPECT_THAT(out2, HasSubstr("\u25b6 maybe"));
  EXPECT_THAT(out2, HasSubstr("Not saved. \u2191\u2193 continue  Enter edit  Esc return to chat"));
  EXPECT_THAT(out2, HasSubstr("mlx.autostart expects true/false, got: maybe"));
}

// Calls the frame printer directly with very small heights, where the list no longer fits.
TEST(Settings, FrameBodyScrollsToKeepTheSelectionVisible) {
  config::LoadedConfig loaded;
  loaded.workdir = "/w";
  auto options = settings::setting_options(config::AppConfig::builtin());
  std::ostringstream tiny;
  // Three rows are taken up by the title, the folder and the blank line, so no list line is shown,
  // yet the footer still is. Lines end in "\r\n" because a terminal in raw mode does not return to
  // the left margin on a bare newline.
  settings::print_settings_scrolled(tiny, loaded, options, 0, 3, "foot");
  EXPECT_EQ(plain_text(tiny.str()), "Vek Code Settings\r\nWorkdir: /w\r\n\r\n  foot");
  std::ostringstream small;
  // Of 8 rows, three go to the header and one to the footer, which leaves 4 for the list. Index 5
  // is the row numbered 6, and the window moves just far enough to show it as its last line.
  settings::print_settings_scrolled(small, loaded, options, 5, 8, "foot");
  std::string text = plain_text(small.str());
  // Four list lines; the sixth row (with two headings above it) is the last.
  EXPECT_THAT(text, HasSubstr("   4. Host"));
  EXPECT_THAT(text, HasSubstr("   6. Model                    " + options[5].value + "\r\n  foot"));
  // The selected row is drawn in bold green, checked on the raw text because plain_text would
  // remove it.
  EXPECT_THAT(small.str(), HasSubstr("\x1b[1;32m   6. Model"));
}

// --- request settings

TEST(RequestCommands, ShowAndSetWithGoodAndBadArguments) {
  Harness h;
  // The tool choice is set by a free call that takes no session, so it is not part of the harness.
  // It is put to a known state before the cases and again at the end.
  provider::tool_choice::set(provider::ToolChoice::auto_choice());
  struct Case {
    std::string line, out;
    // Set to false for long or partly unpredictable output, where it is enough that the text
    // contains the given piece.
    bool exact = true;
  };
  // The order of the cases matters. The first /sampling must see the default 0.7 before the third
  // case sets 0.5, and the later /request cases report the temperature, effort and tool choice set
  // above them. A further word after the temperature is ignored, whereas /defaults refuses an
  // unknown one.
  std::vector<Case> cases = {
      {"/sampling", "\n" + B + "Sampling" + X + " \u2014 temperature " + C + "0.7" + X + " \u00b7 top_p " + C +
                        "provider default" + X + " \u00b7 top_k " + C + "provider default" + X +
                        " \u00b7 presence_penalty " + C + "provider default" + X +
                        "\n  /sampling <temperature|top_p|top_k|presence_penalty> <value|off>   set / clear one "
                        "control\n\n"},
      {"/sampling temperature", refusal("usage: /sampling temperature <value|off>")},
      {"/sampling temperature 0.5 extra", G + "Sampling temperature:" + X + " 0.5\n\n"},
      {"/reasoning effort", refusal("usage: /reasoning effort none|low|medium|high|max|xhigh")},
      {"/reasoning summary", G + "Reasoning display:" + X + " summary\n\n"},
      {"/reasoning effort high", G + "Reasoning effort:" + X + " high\n\n"},
      {"/reasoning medium", R + "error:" + X, false},
      {"/toolchoice  required ", G + "Tool choice:" + X + " required\n\n"},
      {"/toolchoice grep", G + "Tool choice:" + X + " grep\n\n"},
      {"/toolchoice", "\n" + B + "Tool choice" + X + " \u2014 " + C + "named: grep" + X +
                          " (session-scoped)\n  /toolchoice none|auto|required|<tool-name>\n\n"},
      {"/request", "  tool_choice      named:grep\n", false},
      {"/request", "  temperature      0.5\n", false},
      {"/request", "  reasoning.effort  high\n  reasoning.display summary\n\n", false},
      {"/preset", "\n" + B + "Presets" + X +
                      " \u2014 (none \u2014 create ~/.vek/presets.toml)\n  /preset <name>  applies a bundle; see "
                      "/request for the resolved set\n\n"},
      {"/preset fast", refusal("no preset named 'fast' (try /preset with no arg)")},
      {"/defaults model", refusal("model requires a value")},
      {"/defaults provider x foo", refusal("unknown argument: foo")},
      {"/defaults", "  /defaults ... --local                   - save to .vek/config.toml (local)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [r, out] = h.run(c.line);
    ASSERT_TRUE(r.has_value());
    // Commands that succeed return false here just like refused ones, so the text is what tells
    // them apart.
    EXPECT_FALSE(*r);
    if (c.exact)
      EXPECT_EQ(out, c.out);
    else
      EXPECT_THAT(out, HasSubstr(c.out));
  }
  // Request settings are held in memory, and the bad /defaults calls are refused before they
  // write.
  EXPECT_FALSE(fs::exists(h.vek() / "config.toml"));
  // One known and one unknown control: the unknown one is named as skipped and does not prevent
  // the other from being applied.
  write_file(h.vek() / "presets.toml", "[fast]\ntemperature = \"0.2\"\nbogus = \"1\"\n");
  EXPECT_EQ(h.plain("/preset fast"), "Preset 'fast': applied temperature\n  skipped: bogus (unknown control)\n\n");
  EXPECT_EQ(h.plain("/defaults provider ollama model llama3 --global"),
            "Saved to: " + (h.vek() / "config.toml").string() + "\n\n");
  // Both pairs of the one command are stored, and nothing else from the running configuration is.
  EXPECT_EQ(read_file(h.vek() / "config.toml"), "[provider]\ndefault = \"ollama\"\nmodel = \"llama3\"\n");
  provider::tool_choice::set(provider::ToolChoice::auto_choice());
}

// --- export and copy

session::Session sample_session(const fs::path& workdir) {
  // Builds a conversation with plain text, a two-part answer, an answer made of a tool call alone
  // and a tool result, so that exports can show what they include and what they drop.
  auto s = session::Session::create(workdir);
  // A fixed id makes the heading of the export predictable.
  s.id = "s-1";
  s.push_user("hello");
  provider::ApiMessage a;
  a.role = "assistant";
  a.content = {provider::ContentBlock::text("one"), provider::ContentBlock::text("two")};
  // Added to the list directly, because push_assistant takes a single text and this message needs
  // two blocks.
  s.messages.push_back(a);
  s.push_assistant("", {session::ToolCall{"t1", "bash", provider::JsonValue::object()}});
  s.push_tool_results({session::ToolResult{"t1", "secret output", false}});
  return s;
}

TEST(Export, WritesTheMarkdownTranscript) {
  Harness h;
  h.session = sample_session(h.work.path());
  // The two text blocks are joined by a newline. The tool call and its output leave no trace, not
  // even an empty Assistant heading.
  const std::string md = "# Vek Chat Export\n\nSession: s-1\nWorking directory: " + h.work.path().string() +
                         "\n\n## User\n\nhello\n\n## Assistant\n\none\ntwo\n\n";
  EXPECT_EQ(export_md::build_chat_markdown(h.session), md);
  // A folder named by the user has to exist already: the export into "missing" fails below. The
  // default exports folder needs no such preparation.
  fs::create_directories(h.home.path() / "notes");
  EXPECT_EQ(h.plain("/export ~/notes/chat.md extra"),
            "Exported to: " + (h.home.path() / "notes/chat.md").string() + "\n");
  EXPECT_EQ(read_file(h.home.path() / "notes/chat.md"), md);
  EXPECT_THAT(h.plain("/export ~/missing/chat.md"), HasSubstr("Export failed: "));
  std::string out = h.plain("/export");
  ASSERT_TRUE(out.starts_with("Exported to: " + (h.vek() / "exports/chat-").string())) << out;
  // "Exported to: " is 13 characters long and the line ends in a newline, so the path starts at 13
  // and is 14 characters shorter than the whole text.
  EXPECT_EQ(read_file(out.substr(13, out.size() - 14)), md);
  // A second export in the same second gets a name of its own.
  std::string again = h.plain("/export");
  ASSERT_TRUE(again.starts_with("Exported to: ")) << again;
  EXPECT_NE(again, out);

  // Quoted paths keep their blanks; option-like words and existing files
  // are refused, and nothing is written for them.
  fs::create_directories(h.home.path() / "a path");
  struct Case {
    std::string args;
    std::string want;
  };
  // Double and single quotes both allow blanks and still expand "~". A quote that is not closed is
  // refused instead of being taken as part of the name.
  const Case cases[] = {
      {"\"~/a path/with space.md\"", "Exported to: " + (h.home.path() / "a path/with space.md").string() + "\n"},
      {"'~/a path/single.md'", "Exported to: " + (h.home.path() / "a path/single.md").string() + "\n"},
      {"-o", "Export failed: "},
      {"~/notes/chat.md", "Export failed: "},
      {"\"~/a path/open.md", "Export failed: "},
  };
  for (const auto& c : cases) EXPECT_THAT(h.plain("/export " + c.args), ::testing::StartsWith(c.want)) << c.args;
  EXPECT_EQ(read_file(h.home.path() / "notes/chat.md"), md);
  EXPECT_FALSE(fs::exists(h.work.path() / "-o"));
  // The program's own current folder is checked besides the session's working folder, since a
  // relative name could end up in either.
  EXPECT_FALSE(fs::exists("-o"));
  EXPECT_FALSE(fs::exists(h.home.path() / "a path/open.md"));
}

// A PATH holding only stand-in clipboard programs.
struct FakePath {
  testing::TempDir dir;
  // Member initialisers run before the constructor body, so this holds the PATH from before the
  // replacement.
  std::optional<std::string> old = util::env::get("PATH");
  // With this folder as the whole PATH, real clipboard programs on the machine cannot be found.
  // That is also why the scripts call /bin/cat and /bin/sleep by their full paths.
  FakePath() { util::env::set("PATH", dir.path().string()); }
  ~FakePath() {
    if (old) util::env::set("PATH", *old);
  }
  // A program that saves its input to <dir>/<name>.in and exits with `code`.
  void add(const std::string& name, int code) {
    auto p = dir.path() / name;
    write_file(p, "#!/bin/sh\n/bin/cat > \"$0.in\"\nexit " + std::to_string(code) + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string input(const std::string& name) { return read_file(dir.path() / (name + ".in")); }
  // Like `add`, but the program leaves a helper behind that keeps running
  // (as xclip and wl-copy do to own the clipboard) and writes <name>.bg later.
  void add_owner(const std::string& name) {
    auto p = dir.path() / name;
    write_file(p, "#!/bin/sh\n/bin/cat > \"$0.in\"\n(/bin/sleep 0.5; echo alive > \"$0.bg\") &\nexit 0\n");
    fs::permissions(p, fs::perms::owner_all);
  }
};

TEST(Copy, GoesThroughTheFirstClipboardProgramThatAcceptsTheText) {
  Harness h;
  h.session = sample_session(h.work.path());
  {
    // Each block has its own PATH object, and leaving the block restores the old value before the
    // next one saves it.
    FakePath path;
    path.add("wl-copy", 0);
    path.add("xclip", 0);
    EXPECT_EQ(h.plain("/copy"), "Copied to clipboard\n");
    EXPECT_EQ(path.input("wl-copy"), "");  // the last answer was only a tool call
    EXPECT_EQ(h.plain("/copy all"), "Copied to clipboard\n");
    EXPECT_EQ(path.input("wl-copy"), export_md::build_chat_markdown(h.session));
    // The first program accepted the text, so the next one must not be started at all.
    EXPECT_FALSE(fs::exists(path.dir.path() / "xclip.in"));
  }
  {
    // The first program exits with 1 and xclip is absent, so both a failing and a missing program
    // must lead on to the next candidate.
    FakePath path;
    path.add("wl-copy", 1);  // no Wayland session
    path.add("xsel", 0);
    h.session.push_assistant("answer", {});
    EXPECT_EQ(h.plain("/copy last"), "Copied to clipboard\n");
    EXPECT_EQ(path.input("xsel"), "answer");
  }
  {
    // The helper left behind owns the clipboard and must outlive the call.
    FakePath path;
    path.add_owner("xclip");
    EXPECT_EQ(h.plain("/copy"), "Copied to clipboard\n");
    auto bg = path.dir.path() / "xclip.bg";
    // Polls every 50 ms for up to 5 seconds, well beyond the helper's half second, and stops as
    // soon as the file appears.
    for (int i = 0; i < 100 && !fs::exists(bg); ++i) ::usleep(50 * 1000);
    EXPECT_TRUE(fs::exists(bg));
  }
  {
    // When a program was found but failed, the message names it with its exit status; the next
    // block has none to start and gets a different message.
    FakePath path;
    path.add("xclip", 1);
    EXPECT_EQ(h.plain("/copy"), "Copy failed: no clipboard program accepted the text (xclip: exit status: 1)\n");
  }
  {
    FakePath empty;
    EXPECT_EQ(h.plain("/copy"), "Copy failed: no clipboard program found (wl-copy, xclip or xsel)\n");
    // The argument is case-sensitive, and it is refused with the usage text even though no
    // clipboard program is available.
    EXPECT_EQ(h.plain("/copy ALL"), "Copy failed: usage: /copy [last|all]\n");
  }
}

}  // namespace
}  // namespace vek::commands
