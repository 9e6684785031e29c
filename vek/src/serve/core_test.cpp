/*
 * Drives the request layer and the project file operations from the outside: JSON lines go into
 * answer_line, paths go into the file functions, and the replies or the resulting tree are
 * compared with tables of expected results. The ServeCore tests share one process-wide Core,
 * because init keeps the first configuration it gets, so a test that fills the queue or takes turn
 * places has to give them back. The file tests build their own temporary folders and the broadcast
 * test its own object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/core.hpp"
#include "serve/files.hpp"
#include "testing/test_support.hpp"

namespace vek::serve {
namespace {

// Replies are compared as exact text, so the table also fixes member order, spacing and error
// wording. A request without an id gets `null`, an object id is echoed whole, and `PING` is
// unknown because method names match by case.
TEST(ServeCore, EnvelopeAnswers) {
  init(config::LoadedConfig{});
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"method":"ping"})", R"({"id":null,"result":"pong"})"},
      {R"({"id":7,"method":"nope"})", R"({"id":7,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"id":"a","method":"PING"})", R"({"id":"a","error":{"code":-32601,"message":"method not found: PING"}})"},
      {R"({"id":{"x":[1]},"jsonrpc":"2.0","method":"ping"})", R"({"id":{"x":[1]},"result":"pong"})"},
      {R"({"id":1,"method":"session.prompt","params":{"prompt":3}})",
       R"({"id":1,"error":{"code":-32602,"message":"missing string param: prompt"}})"},
      {R"({"id":1,"method":"session.interrupt","params":{"request_id":"gone"}})",
       R"({"id":1,"result":{"interrupted":false,"reason":"no in-flight turn for request_id"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_line(c.line).value_or("<none>"), c.answer) << c.line;

  // A lone `\r` is what an empty line ending in CRLF leaves after splitting at the newline.
  for (const char* blank : {"", "   ", "\r"}) EXPECT_FALSE(answer_line(blank)) << blank;
  auto bad = nlohmann::json::parse(*answer_line("plain words"));
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_EQ(bad["error"]["code"], -32700);
  auto no_method = nlohmann::json::parse(*answer_line(R"({"id":3})"));
  EXPECT_EQ(no_method["error"]["code"], -32700);
  EXPECT_TRUE(no_method["id"].is_null());
}

// A member named twice makes a request unreadable, at any depth and however
// the name is spelled in the text (escapes name the same member).
TEST(ServeCore, DuplicateMembersAreUnreadable) {
  init(config::LoadedConfig{});
  struct Case {
    const char* text;
    const char* duplicate;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"method":"ping","method":"x"})", "method"},
      {R"({"id":1,"method":"ping","id":2})", "id"},
      {R"({"method":"ping","\u006dethod":"x"})", "method"},
      {R"({"method":"ping","params":{"a":1,"b":{"c":1,"c":2}}})", "c"},
      {R"({"method":"ping","params":[{"a":1},{"a":2}]})", nullptr},
      {R"({"method":"ping","params":{"a":{"a":1}}})", nullptr},
      {R"({"method":"ping","Method":"x"})", nullptr},
      {R"([{"k":1,"k":1}])", "k"},
  };
  for (const auto& c : cases) {
    auto got = duplicate_member(c.text);
    if (!c.duplicate) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    EXPECT_EQ(got.value_or(""), std::string("duplicate field `") + c.duplicate + "`") << c.text;
    auto answer = nlohmann::json::parse(*answer_line(c.text));
    EXPECT_TRUE(answer["id"].is_null()) << c.text;
    EXPECT_EQ(answer["error"]["code"], -32700) << c.text;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("duplicate field"), std::string::npos) << c.text;
    EXPECT_FALSE(answer.contains("result")) << c.text;
  }
}

// Repeats `open`, then `close`, `depth` times: nested(2, "[", "]") is `[[]]`. With `{"a":` as the
// opener the innermost member has no value, so the text is not valid JSON and its refusal has to
// come from the nesting check that runs before the parser.
std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(ServeCore, DeepNestingIsRefusedAndIdsComeBackAsSent) {
  init(config::LoadedConfig{});
  const std::string deep = nested(100000, "[", "]");
  struct Case {
    std::string line;
    std::string answer;  // exact, or "" for the nesting refusal
  };
  // The request object is one level itself, so kMaxNesting - 1 = 63 arrays inside it reach exactly
  // 64 and pass. Ids beyond 64 bits must return digit for digit without surrounding spaces, while
  // 18446744073709551615 is 2^64 - 1 and still fits an unsigned integer. A long number under
  // `params.id` is not the request's id, so that reply has null.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"ping","params":)" + deep + "}", ""},
      {R"({"id":)" + deep + R"(,"method":"ping"})", ""},
      {R"({"id":1,"method":"ping","params":)" + nested(100000, R"({"a":)", "}") + "}", ""},
      {R"({"id":1,"method":"ping","params":)" + nested(kMaxNesting - 1, "[", "]") + "}", R"({"id":1,"result":"pong"})"},
      // Brackets inside strings are text, not nesting.
      {R"({"id":"[[[[","method":"ping","params":{"t":")" + std::string(1000, '[') + R"("}})",
       R"({"id":"[[[[","result":"pong"})"},
      {R"({"id":12345678901234567890123,"method":"ping"})", R"({"id":12345678901234567890123,"result":"pong"})"},
      {R"({"id": -98765432109876543210 ,"method":"ping"})", R"({"id":-98765432109876543210,"result":"pong"})"},
      {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"result":"pong"})"},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"result":"pong"})"},
      {R"({"id":"12345678901234567890123","method":"ping"})", R"({"id":"12345678901234567890123","result":"pong"})"},
      {R"({"method":"ping","params":{"id":12345678901234567890123}})", R"({"id":null,"result":"pong"})"},
  };
  for (const auto& c : cases) {
    auto got = answer_line(c.line);
    ASSERT_TRUE(got) << c.line.substr(0, 80);
    if (!c.answer.empty()) {
      EXPECT_EQ(*got, c.answer) << c.line.substr(0, 80);
      continue;
    }
    auto reply = nlohmann::json::parse(*got);
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], -32700);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(std::to_string(kMaxNesting)), std::string::npos)
        << *got;
  }
}

TEST(ServeCore, TurnsAreCappedAndABusyPromptStartsNothing) {
  init(config::LoadedConfig{});
  // TurnSlot can be neither copied nor moved, so the vector holds pointers; destroying it frees
  // the places, even when an ASSERT ends the test early.
  std::vector<std::unique_ptr<TurnSlot>> held;
  for (int i = 0; i < kMaxTurns; ++i) {
    held.push_back(std::make_unique<TurnSlot>());
    ASSERT_TRUE(held.back()->ok()) << i;
  }
  // With 16 places held the 17th is refused. This temporary got no place, so its destructor must
  // not give one back, or the prompt below would be let in.
  EXPECT_FALSE(TurnSlot().ok());
  auto busy = nlohmann::json::parse(*answer_line(R"({"id":1,"method":"session.prompt","params":{"prompt":"x","request_id":"b"}})"));
  EXPECT_EQ(busy["error"]["code"], -32003) << busy;
  auto state = nlohmann::json::parse(*answer_line(R"({"id":2,"method":"session.state"})"));
  EXPECT_EQ(state["result"]["active_turns"], 0) << state;
  held.pop_back();
  EXPECT_TRUE(TurnSlot().ok());
}

TEST(ServeFiles, WritesKeepModesHonourOverwriteAndListEntries) {
  vek::testing::TempDir dir;
  const auto root = dir.path();
  auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((root / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  vek::testing::write_file(root / ".env", "KEY=1\n");
  vek::testing::write_file(root / "run.sh", "#!/bin/sh\n");
  ::chmod((root / ".env").c_str(), 0600);
  ::chmod((root / "run.sh").c_str(), 0755);
  std::filesystem::create_directory(root / "sub");
  std::filesystem::create_directory_symlink(root / "sub", root / "link");

  struct Case {
    const char* path;
    bool overwrite;
    bool ok;
    unsigned mode;  // 0: not checked
  };
  // The rows run in order on one folder: the fourth creates `new.txt`, which is why the fifth is
  // refused.
  const Case cases[] = {
      {".env", false, false, 0600},  // exists: refused without overwrite
      {".env", true, true, 0600},
      {"run.sh", true, true, 0755},
      {"new.txt", false, true, 0},
      {"new.txt", false, false, 0},
      {"sub", true, false, 0},  // a folder is never replaced
  };
  for (const auto& c : cases) {
    auto done = files::write(root, c.path, "changed", c.overwrite);
    EXPECT_EQ(done.has_value(), c.ok) << c.path << " overwrite=" << c.overwrite;
    if (!c.ok && std::string_view(c.path) != "sub") {
      EXPECT_NE(done.error().message().find("File exists"), std::string::npos) << done.error().message();
    }
    if (c.mode) {
      EXPECT_EQ(mode(c.path), c.mode) << c.path;
    }
  }
  EXPECT_EQ(*files::read(root, ".env"), "changed");

  auto entries = files::list(root, ".");
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.is_dir);
  // A link to a folder is listed as not a folder, because entries are not followed. The exact list
  // also shows that no write left its temporary file behind.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {".env", false}, {"link", false}, {"new.txt", false}, {"run.sh", false}, {"sub", true}}));
}

TEST(ServeFiles, ControlFilesAreNeverWritten) {
  vek::testing::TempDir dir;
  const auto root = dir.path();
  for (const char* folder : {".git", ".git/hooks", ".vek", "sub", "docs"})
    std::filesystem::create_directory(root / folder);
  vek::testing::write_file(root / ".git/config", "[core]\n");
  std::filesystem::create_symlink(root / ".git/config", root / "cfg");
  std::filesystem::create_directory_symlink(root / ".git", root / "docs/g");
  struct Case {
    const char* path;
    bool refused;
  };
  // A path is judged by where it leads as well as by its spelling: `.GIT` matches despite its
  // case, and `cfg` and `docs/g` are links into `.git`. The last three rows show that only whole
  // names count, since `.github` and `my.vek` merely contain `.git` and `.vek`.
  const Case cases[] = {
      {".git/config", true},
      {".GIT/config", true},
      {"sub/../.git/hooks/pre-commit", true},
      {".vek/settings.toml", true},
      {".gitignore", true},
      {"sub/.vekignore", true},
      {"cfg", true},  // a link to .git/config
      {"docs/g/config", true},  // through a link to .git
      {"notes.txt", false},
      {".github", false},
      {"sub/.gitattributes", false},
      {"sub/my.vek", false},
  };
  for (const auto& c : cases) {
    auto done = files::write(root, c.path, "[core]\n\tfsmonitor = touch pwned\n", true);
    EXPECT_EQ(!done, c.refused) << c.path;
    if (c.refused && !done) {
      EXPECT_NE(done.error().message().find("control file"), std::string::npos) << c.path;
    }
  }
  EXPECT_EQ(*files::read(root, ".git/config"), "[core]\n");
  EXPECT_FALSE(std::filesystem::exists(root / ".git/hooks/pre-commit"));
}

// The list is exact and in byte order, so registering another method fails this test until its
// name is added in its place.
TEST(ServeCore, MethodNamesSorted) {
  EXPECT_EQ(method_names(), (std::vector<std::string>{"files.list", "files.read", "initialize", "methods.list",
                                                      "models.list", "ping", "session.interrupt", "session.prompt",
                                                      "session.queue", "session.state", "tools.list"}));
}

TEST(ServeCore, QueueIsBounded) {
  init(config::LoadedConfig{});
  std::string last;
  // Runs kQueueLimit + 1 = 65 times from an empty queue: 64 texts fit and the last one is refused.
  for (size_t i = 0; i <= kQueueLimit; ++i)
    last = *answer_line(R"({"id":1,"method":"session.queue","params":{"text":"t"}})");
  EXPECT_NE(last.find("queue full"), std::string::npos) << last;
  // The queue lives in the shared Core, so texts left here would make later queue requests in this
  // process fail.
  core().queue.clear();
}

TEST(ServeBroadcast, LateSubscriberAndSlowReader) {
  Broadcast b(3);
  b.send("before");
  // `before` is record 0, so subscribing gives 1 and the five texts become records 1 to 5. With
  // room for three, only records 3 to 5 remain; asking for 1 skips to 3 and moves the position to
  // 4.
  uint64_t next = b.subscribe();
  for (const char* t : {"1", "2", "3", "4", "5"}) b.send(t);
  // Fell behind by two: the oldest held record comes next.
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "3");
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "4");
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "5");
  // The position is now 6, past the last record, and a zero timeout returns at once with nothing.
  EXPECT_FALSE(b.next(next, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vek::serve
