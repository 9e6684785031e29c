/*
 * Drives the memory slash commands through the same dispatcher a typed line takes, with a scripted
 * provider in place of a model and temporary folders for the home and the work tree. Each test
 * builds its own harness, optionally opens memory on its engine, then runs command lines and
 * compares the printed text, the files under the memory root and the runtime's state. Steps inside
 * a test build on each other: a note must be remembered before it can be edited or forgotten, and
 * turns must be captured before a distillation can consume them.
 */
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "commands/memory_cmds.hpp"
#include "memory/runtime.hpp"
#include "memory/store.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::memory {
namespace {

namespace fs = std::filesystem;
using provider::FakeProvider;
using provider::FakeReply;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";
// The trailing newline is part of the expected text because whole outputs are compared, so any
// extra line a command printed would fail the match.
std::string painted(std::string_view colour, std::string_view text) {
  return std::string(colour) + std::string(text) + std::string(kReset) + "\n";
}

// Members initialise in declaration order, so `work` has to stay above `session`, which is created
// from its path. The constructor then points the memory root into the temporary home, where the
// tests look for notes, turns and compaction records.
struct Harness {
  testing::TempHome home;
  testing::TempDir work;
  // Borrowed pointer: the engine owns the provider, so this is valid only while `engine` lives. It
  // is taken before the move, and lets a test inspect the recorded calls.
  FakeProvider* fake = nullptr;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  commands::Services services;
  fs::path root;

  explicit Harness(std::vector<FakeReply> script = {}) {
    auto p = std::make_unique<FakeProvider>(std::move(script));
    fake = p.get();
    engine = std::make_unique<engine::Engine>(std::move(p), permissions::PermissionRules{}, work.path(),
                                              config::IdentityConfig{});
    loaded.workdir = work.path();
    loaded.config = config::AppConfig::builtin();
    root = home.path() / ".vek" / "memory";
    loaded.config.memory.paths.root = root;
  }

  // Opens memory as the start-up would with it switched on.
  void open_memory() {
    // Works on a copy, so `loaded.config` keeps memory switched off even while the engine has a
    // runtime. The ASSERT leaves only this helper on failure, not the calling test.
    auto c = loaded.config.memory;
    c.enabled = c.capture = c.inject = true;
    auto rt = MemoryRuntime::open(c);
    ASSERT_TRUE(rt && *rt);
    engine->set_memory(*rt);
  }
  // Null when the engine holds no memory, which is how the tests tell that memory is off.
  std::shared_ptr<MemoryRuntime> runtime() { return std::dynamic_pointer_cast<MemoryRuntime>(engine->memory()); }

  // Fresh streams for each call mean the result holds this line's output alone. Text sent to `err`
  // is not returned, and a command that fails or yields true is reported as a test failure.
  std::string run(std::string_view line) {
    std::ostringstream out, err;
    commands::CommandContext ctx{*engine, session, loaded, services, out, err};
    auto r = commands::handle_cmd(ctx, line);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_FALSE(*r) << line;
    }
    return out.str();
  }
  std::string config_text() { return read_file(home.path() / ".vek" / "config.toml"); }
};

TEST(MemoryCommand, StatusAndUsageLines) {
  Harness h;
  std::string status = h.run("/memory");
  EXPECT_EQ(status, h.run("/memory status"));
  EXPECT_NE(status.find("enabled=false capture=false inject=false\n"), std::string::npos) << status;
  EXPECT_NE(status.find("runtime=off cached_notes=0\n"), std::string::npos);
  EXPECT_NE(status.find("local            local    down missing " + (h.root / "notes").string()), std::string::npos)
      << status;

  struct Case {
    const char* line;
    std::string out;
  };
  // Switch words are matched by case, so `ON` is refused. With memory off, remember, forget and
  // edit are turned away, whereas recall still answers that it has no hits.
  const Case cases[] = {
      {"/memory inject yes", painted(kRed, "Use on|off")},
      {"/memory inject ON", painted(kRed, "Use on|off")},
      {"/memory capture 2", painted(kRed, "Use on|off")},
      {"/memory fts", painted(kRed, "Use /memory <backend> on|off")},
      {"/memory remember hi", painted(kRed, "Memory is disabled.")},
      {"/memory forget x", painted(kRed, "Memory is disabled.")},
      {"/memory edit x y", painted(kRed, "Memory is disabled.")},
      {"/memory recall nothing", painted(kYellow, "No memory hits.")},
      {"/distill", painted(kRed, "Memory is disabled \u2014 enable [memory] to use /distill.")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.line), c.out) << c.line;
  // The refused /distill must stop before it reaches the provider.
  EXPECT_TRUE(h.fake->calls().empty());
}

TEST(MemoryCommand, SwitchesAreSavedToTheUsersFileAndReopenMemory) {
  Harness h;
  std::string out = h.run("/memory on");
  EXPECT_NE(out.find("Memory config saved to"), std::string::npos) << out;
  ASSERT_TRUE(h.runtime());
  std::string text = h.config_text();
  for (const char* want : {"enabled = true", "capture = true", "inject = true", "[memory.backends.local]"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  // Switching off drops the runtime and clears only `enabled`; the saved `capture = true` has to
  // survive.
  h.run("/memory off");
  EXPECT_FALSE(h.runtime());
  text = h.config_text();
  EXPECT_NE(text.find("capture = true"), std::string::npos) << text;
  EXPECT_NE(text.find("enabled = false"), std::string::npos) << text;

  // A backend switch must reach the file even though memory is off at this point.
  h.run("/memory fts on");
  EXPECT_NE(h.config_text().find("[memory.backends.fts]"), std::string::npos) << h.config_text();
  h.run("/memory inject true");
  h.run("/memory reload");  // back to what the program started with: off
  EXPECT_FALSE(h.runtime());
}

TEST(MemoryCommand, NotesAreRememberedRecalledEditedAndForgotten) {
  Harness h;
  h.open_memory();
  EXPECT_EQ(h.run("/memory remember    "), painted(kRed, "Use /memory remember <text>"));
  std::string out = h.run("/memory remember the   deploy key is in vault");
  ASSERT_EQ(out.rfind(std::string(kGreen) + "Remembered note-", 0), 0u) << out;
  // "Remembered " is 11 characters and the colour code 5, so the id starts at offset 16 and runs
  // up to the first full stop. This relies on ids holding no full stop.
  std::string id = out.substr(kGreen.size() + 11, out.find('.') - kGreen.size() - 11);
  EXPECT_EQ(h.runtime()->cached_notes().size(), 1u);
  auto note = Note::read(h.root / "notes" / (id + ".toml"));
  ASSERT_TRUE(note);
  // The run of three spaces typed after "the" is stored as one.
  EXPECT_EQ(note->body, "the deploy key is in vault");
  EXPECT_EQ(note->scope, "explicit_note");

  EXPECT_EQ(h.run("/memory recall deploy"), fmt::format("[110:explicit_note:{}] the deploy key is in vault\n", id));
  EXPECT_EQ(h.run("/memory edit " + id + " moved to the safe"), painted(kGreen, "Edited " + id + "."));
  EXPECT_EQ(Note::read(h.root / "notes" / (id + ".toml"))->body, "moved to the safe");
  EXPECT_EQ(h.run("/memory edit missing text"), painted(kRed, "No note missing."));
  // An id that spells a path out of the notes folder gets the same answer as an unknown one.
  EXPECT_EQ(h.run("/memory edit ../../x text"), painted(kRed, "No note ../../x."));
  EXPECT_FALSE(fs::exists(h.root / "notes" / "missing.toml"));

  EXPECT_EQ(h.run("/memory forget " + id), painted(kGreen, "Forgot " + id + " (moved to Trash)."));
  EXPECT_FALSE(fs::exists(h.root / "notes" / (id + ".toml")));
  EXPECT_TRUE(h.runtime()->cached_notes().empty());
  // The file is already gone, so a second forget has to report failure rather than success.
  EXPECT_EQ(h.run("/memory forget " + id).rfind(std::string(kRed) + "Forget failed: ", 0), 0u);
}

TEST(MemoryCommand, DistillConsumesTurnsOnce) {
  // One reply per expected model call: the first checks that the summary is trimmed, the second is
  // blank and must count as no summary.
  Harness h({FakeReply::text({"  the project builds with ninja  "}), FakeReply::text({" \n "})});
  h.open_memory();
  h.runtime()->capture_turn_now("s", 1, "User: how do we build?\nAssistant: with ninja");
  h.runtime()->capture_turn_now("s", 2, "User: thanks\nAssistant: welcome");
  // Written by hand instead of captured, so that a quotation mark in a file name has to be escaped
  // in the compaction record.
  write_file(h.root / "turns" / "odd\"name", "User: x\nAssistant: y");

  std::string out = h.run("/distill");
  ASSERT_NE(out.find("Distilled 3 turn(s)"), std::string::npos) << out;
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.system, "");
  EXPECT_TRUE(call.tools.empty());
  ASSERT_EQ(call.messages.size(), 1u);

  auto records = list_files(h.root / "compactions");
  ASSERT_EQ(records.size(), 1u);
  std::string record = read_file(records[0]);
  EXPECT_NE(record.find("source_turns = 3\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\"odd\\\"name\""), std::string::npos) << record;
  auto notes = recall::recall(h.root);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "the project builds with ninja");
  EXPECT_EQ(notes[0].source, "project");
  // Recall sees the note at once.
  EXPECT_NE(h.runtime()->context_for("ninja").find("the project builds with ninja"), std::string::npos);

  // Nothing is left to consume here, so the blank second reply stays queued for the /distill
  // below.
  EXPECT_EQ(h.run("/memory compact"),
            painted(kYellow, "Nothing new to distill \u2014 all captured turns are already distilled."));
  h.runtime()->capture_turn_now("s", 3, "User: more\nAssistant: ok");
  EXPECT_EQ(h.run("/distill"), painted(kRed, "Distill failed \u2014 model returned no summary or write failed."));
  // The failed attempt leaves no second record, so turn 3 still counts as undistilled.
  EXPECT_EQ(list_files(h.root / "compactions").size(), 1u);
}

TEST(MemoryCommand, DistillPromptSeparatesTurns) {
  // Only the last 9 characters are compared: the two newlines after the instruction, "a", the
  // five-character separator and "b". The instruction's wording can change without breaking this.
  EXPECT_EQ(distill::build_prompt({"a", "b"}).substr(distill::build_prompt({"a", "b"}).size() - 9), "\n\na\n---\nb");
}

}  // namespace
}  // namespace vek::memory
