// /session and /recap: the word grammar and texts against stored sessions in
// a temporary home, the recap files and their injection.

#include <sys/stat.h>

#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/recap.hpp"
#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/library.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "testing/test_support.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;
using provider::FakeProvider;
using provider::FakeReply;
using ::testing::HasSubstr;

// The escape sequences for red, green, yellow and reset. The expected texts are built with them,
// so a changed colour fails a test just as a changed word does.
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", X = "\x1b[0m";

// The first text block of a message, or an empty string when it has none, as with a message that
// holds just a tool result.
std::string text_of(const ApiMessage& m) {
  for (const auto& b : m.content)
    if (const auto* t = b.as<ContentBlock::Text>()) return t->text;
  return "";
}

// A command environment on temporary folders with a scripted provider. Members are built in the
// order they are declared, so work has to stay above session, which is created from its path.
struct Fixture {
  testing::TempHome home;
  testing::TempDir work;
  // Borrowed: the engine owns the provider, and this pointer is kept so that a test can look at
  // the calls that were made.
  FakeProvider* fake = nullptr;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  Services services;

  explicit Fixture(std::vector<FakeReply> script = {}) {
    auto p = std::make_unique<FakeProvider>(std::move(script));
    // Taken before the move in the next statement, which leaves p empty.
    fake = p.get();
    engine = std::make_unique<engine::Engine>(std::move(p), permissions::PermissionRules{}, work.path(),
                                              config::IdentityConfig{});
    loaded.workdir = work.path();
    // Puts the recap files under the temporary home, in the folder that recaps() names.
    loaded.config.memory.paths.root = home.path() / ".vek" / "memory";
    // A fixed id, so that texts and file names containing it can be compared exactly.
    session.id = "current";
  }
  // Runs one command line and returns what it printed to out; the error stream is not looked at.
  // Each command is expected to succeed with false, even when it prints a refusal. The session
  // belongs to the fixture, so a change made by one line is seen by the next.
  std::string run(std::string_view line) {
    std::ostringstream out, err;
    CommandContext ctx{*engine, session, loaded, services, out, err};
    auto r = handle_cmd(ctx, line);
    EXPECT_TRUE(r.has_value() && !*r) << line;
    return out.str();
  }
  // A stored session with a fixed id and one prompt.
  void store(std::string id, std::string prompt, std::optional<std::string> tag = std::nullopt) {
    // A separate session, so storing it leaves the fixture's running one untouched.
    session::Session s = session::Session::create(work.path());
    s.id = std::move(id);
    s.tag = std::move(tag);
    s.push_user(std::move(prompt));
    // A failed ASSERT leaves this helper but not the test that called it; the test is still marked
    // as failed.
    ASSERT_TRUE(session::storage::save_to_dir(s, *session::storage::sessions_dir()));
  }
  fs::path sessions() const { return home.path() / ".vek" / "sessions"; }
  fs::path recaps() const { return home.path() / ".vek" / "memory" / "recaps"; }
};

struct Case {
  std::string line;
  std::string out;  // exact, with {work} for the working folder
};

// The cases run in order on one fixture, and each sees what the earlier ones left behind, so
// moving a row can change the expected text of others.
void run_table(Fixture& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string want = c.out;
    // Replaces one marker per round, six being the length of "{work}", until none is left.
    for (size_t p; (p = want.find("{work}")) != std::string::npos;) want.replace(p, 6, f.work.path().string());
    EXPECT_EQ(f.run(c.line), want) << c.line;
  }
}

// Walks one fixture through the whole command: refusals on an empty store first, then rename, tag
// and search, then archive, fork and delete. The steps build on each other.
TEST(SessionCommand, GrammarAndTexts) {
  Fixture f;
  const std::string usage = Y + "Usage:" + X +
                            "\n  /session save                          - save current session\n"
                            "  /session list [--tag=X] [--archived]   - list saved sessions\n"
                            "  /session search <query>                - filter sessions by substring\n"
                            "  /session delete <id> [--force]         - move session to ~/.Trash/\n"
                            "  /session rename [id] <title>           - set session title\n"
                            "  /session tag <name> | clear [id]       - set or clear tag\n"
                            "  /session archive <id>                  - move to ~/.vek/sessions/archived/\n"
                            "  /session fork <id> [--load]            - copy session with new id\n"
                            "  /session <id>                          - resume saved session\n\n";
  // The order matters at both ends: the listing must come before anything is stored, and the save
  // comes last because the next table renames and tags the stored copy of "current".
  run_table(f, {
                   {"/session", usage},
                   {"/session   ", usage},
                   {"/session list", Y + "No saved sessions" + X + "\n\n"},
                   {"/session search", R + "Usage:" + X + " /session search <query>\n\n"},
                   {"/session delete", R + "Usage:" + X + " /session delete <id> [--force]\n\n"},
                   {"/session delete a b", R + "Usage:" + X + " /session delete <id> [--force]\n\n"},
                   {"/session delete current", R + "Cannot delete active session" + X + " (use --force)\n\n"},
                   {"/session rename", R + "Usage:" + X + " /session rename [id] <title>\n\n"},
                   {"/session tag", R + "Usage:" + X + " /session tag <name> | clear [id]\n\n"},
                   {"/session archive", R + "Usage:" + X + " /session archive <id>\n\n"},
                   {"/session fork", R + "Usage:" + X + " /session fork <id> [--load]\n\n"},
                   {"/session fork a b", R + "Usage:" + X + " /session fork <id> [--load]\n\n"},
                   {"/session lsit", R + "Cannot load session:" + X + " session not found: lsit\n\n"},
                   // Words name stored sessions, never paths.
                   {"/session ../../etc/passwd", R + "Cannot load session:" + X + " invalid session id: ../../etc/passwd\n\n"},
                   {"/session delete /tmp/x --force", R + "Delete failed:" + X + " invalid session id: /tmp/x\n\n"},
                   {"/session fork ..", R + "Fork failed:" + X + " invalid session id: ..\n\n"},
                   {"/session list --tag", R + "Unknown list flag:" + X + " --tag\n\n"},
                   {"/session list --archived extra", R + "Unknown list flag:" + X + " extra\n\n"},
                   {"/session save", G + "Saved:" + X + " current\n\n"},
               });
  EXPECT_TRUE(fs::exists(f.sessions() / "current.toml"));

  // Stored after the first table, which expects an empty store. Only s-1 gets a tag and only s-2
  // is renamed below, so each later listing can tell the two apart.
  f.store("s-1", "first prompt", "work");
  f.store("s-2", "second prompt");
  // "Main title" is two words, so Main is read as an id and not found. The tag rows clear s-1 and
  // then tag it "work" again, which the listing by tag below relies on.
  run_table(f, {
                   {"/session rename Main title", R + "Rename failed:" + X + " session not found: Main\n\n"},
                   {"/session rename Renamed", G + "Renamed:" + X + " current \u2192 Renamed\n\n"},
                   {"/session rename s-2 A  longer   title", G + "Renamed:" + X + " s-2 \u2192 A longer title\n\n"},
                   {"/session tag clear s-1", G + "Tag cleared:" + X + " s-1\n\n"},
                   {"/session tag s-1 work", G + "Tagged:" + X + " s-1 \u2192 work\n\n"},
                   {"/session tag mine", G + "Tagged:" + X + " current \u2192 mine\n\n"},
                   {"/session tag current clear", G + "Tag cleared:" + X + " current\n\n"},
                   {"/session search zzz", Y + "No matching sessions" + X + "\n\n"},
               });
  auto listed = f.run("/session list --tag=work");
  // The title is the stored prompt, as none was set. The comparison stops at "mtime=" because the
  // number after it changes from run to run.
  EXPECT_THAT(listed, ::testing::StartsWith(Y + "Saved sessions:" + X + "\n  s-1  title=first prompt  tag=work  mtime="));
  EXPECT_THAT(listed, ::testing::EndsWith("\n\n"));
  EXPECT_THAT(listed, ::testing::Not(HasSubstr("s-2")));
  // Upper case in the query and lower case in the title: the search ignores case.
  auto found = f.run("/session search LONGER");
  EXPECT_THAT(found, ::testing::StartsWith(Y + "Matching sessions:" + X + "\n  s-2  title=A longer title  tag=-  mtime="));

  // Once archived, s-2 is gone from the plain listing and comes back, marked, with --archived.
  run_table(f, {{"/session archive s-2", G + "Archived:" + X + " s-2\n\n"}});
  EXPECT_THAT(f.run("/session list"), ::testing::Not(HasSubstr("s-2")));
  EXPECT_THAT(f.run("/session list --archived --tag="), Y + "No saved sessions" + X + "\n\n");
  EXPECT_THAT(f.run("/session list --archived"), HasSubstr(" [archived]\n"));

  // The flag stands before the id here, to show that its place is free. Loading swaps the
  // fixture's session for the copy, so f.session.id below is the new id, and its one message is
  // the stored prompt.
  auto forked = f.run("/session fork --load s-1");
  EXPECT_THAT(forked, ::testing::StartsWith(G + "Forked:" + X + " s-1 \u2192 "));
  EXPECT_THAT(forked, HasSubstr(G + "Loaded:" + X + " " + f.session.id + " (1 messages)\n\n"));
  EXPECT_NE(f.session.id, "s-1");

  // No --force is needed for s-1, since the running session is now the fork; the flag just has to
  // be accepted. The second delete finds nothing left.
  run_table(f, {{"/session delete --force s-1", G + "Deleted:" + X + " s-1 (moved to Trash)\n\n"},
                {"/session delete s-1", R + "Delete failed:" + X + " session not found: s-1\n\n"}});
  EXPECT_FALSE(fs::exists(f.sessions() / "s-1.toml"));
  EXPECT_TRUE(fs::exists(f.home.path() / ".Trash"));
  // The active session goes only with --force, and stays in memory.
  const std::string active = f.session.id;
  ASSERT_EQ(f.run("/session save"), G + "Saved:" + X + " " + active + "\n\n");
  EXPECT_EQ(f.run("/session delete " + active),
            R + "Cannot delete active session" + X + " (use --force)\n\n");
  EXPECT_EQ(f.run("/session delete " + active + " --force"),
            G + "Deleted:" + X + " " + active + " (moved to Trash)\n\n");
  EXPECT_EQ(f.session.id, active);
}

TEST(SessionCommand, ResumeInjectsTheNewestRecapOnce) {
  Fixture f;
  f.store("s-1", "build the parser");
  fs::create_directories(f.recaps());
  // Three files compete. The second for s-1 is the newest and has Windows line endings; the one
  // for s-12 has a higher number and a name that also begins with "s-1", so a loose prefix match
  // would pick it.
  testing::write_file(f.recaps() / "s-1-1.md", recap::file_text("s-1", 1, 1, "old recap"));
  testing::write_file(f.recaps() / "s-1-2.md", "---\r\nkind = \"recap\"\r\n---\r\n\r\n# Recap\r\n\r\nnewest recap\r\n");
  testing::write_file(f.recaps() / "s-12-9.md", recap::file_text("s-12", 1, 1, "other session"));
  // One stored prompt and the injected recap make two messages.
  EXPECT_EQ(f.run("/session s-1"), G + "Resumed:" + X + " s-1 (2 messages)\n\n");
  ASSERT_EQ(f.session.messages.size(), 2u);
  // The front matter, the heading and the line endings are gone, and the marker line stands in
  // front of the body.
  EXPECT_EQ(text_of(f.session.messages.back()), "<vek-recap>\nnewest recap");
  // Saved with its recap, resumed again: no second recap.
  ASSERT_EQ(f.run("/session save"), G + "Saved:" + X + " s-1\n\n");
  EXPECT_EQ(f.run("/session s-1"), G + "Resumed:" + X + " s-1 (2 messages)\n\n");
}

TEST(Recap, FilesNumbersBodiesAndInjection) {
  testing::TempHome home;
  testing::TempDir dir;
  // Three names count: 1, 2 and 10 for s-1. The others have no number, a letter, another
  // extension, a sign, another session's id or a number too large for 64 bits.
  for (std::string name : {"s-1-1.md", "s-1-2.md", "s-1-10.md", "s-1-.md", "s-1-x.md", "s-1-3.txt", "s-1-+4.md",
                           "s-12-50.md", "s-1-99999999999999999999.md"})
    testing::write_file(dir.path() / name, "x");
  // Ten, not two: the numbers are compared as numbers, where an order by name would put "s-1-2.md"
  // last.
  EXPECT_EQ(recap::latest_index("s-1", dir.path()), 10u);
  EXPECT_EQ(recap::latest_index("s-12", dir.path()), 50u);
  EXPECT_EQ(recap::latest_index("s-2", dir.path()), std::nullopt);
  // An id with a path in it matches no file.
  EXPECT_EQ(recap::latest_index("../s-1", dir.path()), std::nullopt);

  // The text of a file and the body expected from it. Front matter has to be opened and closed, or
  // there is no body; the "# Recap" heading may be missing, as the last row shows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bodies = {
      {recap::file_text("a", 5, 2, "Where we are."), "Where we are."},
      {"---\r\nk = 1\r\n---\r\n\r\n# Recap\r\n\r\nWindows text\r\n", "Windows text"},
      {"no front matter\n", std::nullopt},
      {"---\nnever closed\n", std::nullopt},
      {"---\n---\nbody only\n", "body only"},
  };
  for (const auto& [text, want] : bodies) EXPECT_EQ(recap::parse_body(text), want) << text;

  config::MemoryConfig memory;
  memory.paths.root = home.path() / "mem";
  session::Session s = session::Session::create(dir.path());
  s.id = "sess";
  s.push_user("one");
  auto path = recap::save(s, memory, "Summary text.");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, home.path() / "mem" / "recaps" / "sess-1.md");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The recap may be read and written by its owner alone, and its folder is closed to others in
  // the same way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string written = testing::read_file(*path);
  // Thirteen is the length of "created_at = ". The time differs on each run, so it is checked to
  // be digits and then cut out, which lets the rest of the file be compared exactly.
  const size_t at = written.find("created_at = ") + 13;
  const size_t end = written.find('\n', at);
  ASSERT_GT(end, at);
  EXPECT_EQ(written.substr(at, end - at).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(written.erase(at, end - at), "---\nkind = \"recap\"\nsession = \"sess\"\ncreated_at = "
                                          "\ntrigger = \"manual\"\nturns_summarized = 1\n---\n\n# Recap\n\nSummary text.\n");
  // A second save takes the next number and leaves the first file alone. On failure value_or gives
  // an empty path, so the comparison fails with a message instead of throwing.
  EXPECT_EQ(recap::save(s, memory, "Again.").value_or(""), home.path() / "mem" / "recaps" / "sess-2.md");
  // An id that would lead out of the recap folder is refused.
  s.id = "../escape";
  EXPECT_FALSE(recap::save(s, memory, "x"));

  // A hand-edited file without front matter is injected whole.
  testing::write_file(home.path() / "mem" / "recaps" / "hand-1.md", "just words\n");
  session::Session h = session::Session::create(dir.path());
  h.id = "hand";
  // A history before resuming, and whether a recap should be added to it.
  struct Resume {
    std::vector<ApiMessage> messages;
    bool injected;
  };
  // Has the user role but is a tool's answer, so it must not count as a new prompt.
  auto tool_result = ApiMessage{"user", {ContentBlock{ContentBlock::ToolResult{"t1", "out", std::nullopt}}}};
  // What decides is whether the user has spoken since the last recap. An old recap followed by an
  // answer and a tool result still blocks a new one, while "new prompt" after it lets one in.
  const std::vector<Resume> resumes = {
      {{}, true},
      {{ApiMessage::user_text("prompt")}, true},
      {{ApiMessage::user_text("<vek-recap>\nold")}, false},
      {{ApiMessage::user_text("<vek-recap>\nold"), ApiMessage{"assistant", {ContentBlock::text("ok")}}, tool_result},
       false},
      {{ApiMessage::user_text("<vek-recap>\nold"), ApiMessage::user_text("new prompt")}, true},
  };
  for (const auto& r : resumes) {
    // Each row starts from its own history, so recaps added for earlier rows do not carry over.
    h.messages = r.messages;
    recap::inject_on_resume(h, memory);
    EXPECT_EQ(h.messages.size(), r.messages.size() + (r.injected ? 1 : 0));
    if (r.injected) {
      // The trailing newline stays, because a file without front matter is taken as it is.
      EXPECT_EQ(text_of(h.messages.back()), "<vek-recap>\njust words\n");
    }
  }
}

TEST(RecapCommand, SendsTheLastThirtyMessagesAndSavesTheAnswer) {
  // Two scripted answers: the padded one shows that the recap is trimmed, the blank one that white
  // space counts as no answer.
  Fixture f({FakeReply::text({"  You were fixing the parser.  "}), FakeReply::text({"   "})});
  EXPECT_EQ(f.run("/recap"), Y + "No recap generated (empty session or model unavailable)." + X + "\n");
  // An empty session must not reach the provider, or it would use up the first scripted answer.
  EXPECT_EQ(f.fake->calls().size(), 0u);

  // Gives 44 messages, a prompt and an answer in each of the 22 rounds.
  for (int i = 0; i < 22; ++i) {
    f.session.push_user("prompt " + std::to_string(i));
    f.session.push_assistant("answer " + std::to_string(i), {});
  }
  // 45 messages; the 30th from the end is a tool result, so its call comes too.
  f.session.messages.insert(f.session.messages.end() - 29,
                            ApiMessage{"assistant", {ContentBlock::tool_use("t1", "read_file", nlohmann::json::object())}});
  f.session.messages.insert(f.session.messages.end() - 29,
                            ApiMessage{"user", {ContentBlock{ContentBlock::ToolResult{"t1", "x", std::nullopt}}}});
  ASSERT_EQ(f.session.messages.size(), 46u);
  // A copy, taken to show that the session grows by the recap alone and not by the request sent to
  // the model.
  const auto before = f.session.messages;
  const std::string out = f.run("/recap");
  const fs::path file = f.recaps() / "current-1.md";
  EXPECT_EQ(out, G + "Recap saved: " + file.string() + X + "\n");
  const auto calls = f.fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].messages;
  ASSERT_EQ(sent.size(), 32u);  // 30, the call widened in, and the prompt
  const auto* first_call = sent.front().content.front().as<ContentBlock::ToolUse>();
  ASSERT_NE(first_call, nullptr);
  EXPECT_EQ(first_call->id, "t1");
  EXPECT_THAT(text_of(sent.back()), ::testing::StartsWith("The user stepped away and is coming back."));
  EXPECT_EQ(f.session.messages.size(), before.size() + 1);
  EXPECT_EQ(text_of(f.session.messages.back()), "<vek-recap>\nYou were fixing the parser.");

  // The second answer is three spaces, so nothing is saved and no file with the number 2 appears.
  EXPECT_EQ(f.run("/recap"), Y + "No recap generated (empty session or model unavailable)." + X + "\n");
  EXPECT_FALSE(fs::exists(f.recaps() / "current-2.md"));
}

}  // namespace
}  // namespace vek::commands
