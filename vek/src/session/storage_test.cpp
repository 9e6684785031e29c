/*
 * Checks how sessions reach the disk and come back: the TOML format, file and folder permissions,
 * links, limits on nesting and size, older JSON and YAML files, and the operations on a whole
 * library. The SessionFile tests name their folder explicitly inside a temporary directory. The
 * SessionLibrary tests call functions that take only an id or a filter, so they run under a
 * temporary home and expect files in its .vek/sessions folder. Most tests build a session in
 * memory, save it, then inspect the raw file or load it again and compare.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "provider/json_value.hpp"
#include "session/library.hpp"
#include "session/session_file.hpp"
#include "testing/test_support.hpp"

namespace vek::session {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;
using testing::read_file;
using testing::write_file;

// The text must be valid JSON, since the parse result is dereferenced without a check.
provider::JsonValue json(std::string_view text) { return *provider::JsonValue::parse(text); }

// Builds a session that fills most of the stored fields: a prompt (which also sets the title),
// text with a tool call, one good and one failed result, and the optional labels. The caller picks
// the id because it becomes the file name.
Session conversation(std::string id) {
  Session s = Session::create("/work/proj");
  s.id = std::move(id);
  s.push_user("read a.txt please");
  // TOML has no null, so the input carries one as an object member and one inside a nested array.
  // Both must survive the round trip.
  s.push_assistant("Reading.", {{"call_1", "read", json(R"({"path":"a.txt","limit":null,"opts":{"n":[1,null]}})")}});
  s.push_tool_results({{"call_1", "     1\ta", false}, {"call_2", "boom", true}});
  s.push_assistant("It holds a.", {});
  s.tag = "work";
  s.branch = "main";
  s.provider = "lmstudio";
  s.model = "m";
  s.compaction_summary_path = fs::path("/tmp/sum.md");
  return s;
}

// Compares the fields that a save is expected to keep. The snapshot and token counts are left out
// because they do not come back from a file; the round-trip test checks them separately. EXPECT is
// used throughout so that one run reports every field that differs.
void expect_same(const Session& a, const Session& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.workdir, b.workdir);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.archived, b.archived);
  EXPECT_EQ(a.forked_from, b.forked_from);
  EXPECT_EQ(a.branch, b.branch);
  EXPECT_EQ(a.provider, b.provider);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.checkpoint_ref, b.checkpoint_ref);
  EXPECT_EQ(a.compaction_summary_path, b.compaction_summary_path);
}

TEST(SessionFile, RoundTripKeepsConversationAndNullsInToolInput) {
  testing::TempDir dir;
  Session s = conversation("s-100");
  // The snapshot and the token count are set only to show below that a load does not bring them
  // back.
  s.take_snapshot();
  s.last_input_tokens = 7;
  // Neither "deep" nor "sessions" exists yet, so the save has to create both levels.
  ASSERT_TRUE(storage::save_to_dir(s, dir.path() / "deep" / "sessions"));
  fs::path file = dir.path() / "deep" / "sessions" / "s-100.toml";
  std::string text = read_file(file);
  // A result of 0 from rfind with start position 0 means the text begins with this line.
  EXPECT_EQ(text.rfind("schema_version = 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("[[messages]]"), std::string::npos);
  EXPECT_NE(text.find("[[messages.content]]"), std::string::npos);
  EXPECT_EQ(text.find("archived"), std::string::npos) << "false is not written";
  EXPECT_EQ(text.find("snapshot"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = storage::load_from_file(file);
  ASSERT_TRUE(back);
  expect_same(s, *back);
  EXPECT_FALSE(back->snapshot);
  EXPECT_EQ(back->last_input_tokens, 0u);

  // Saving again replaces the file whole.
  s.archived = true;
  ASSERT_TRUE(storage::save_to_dir(s, dir.path() / "deep" / "sessions"));
  EXPECT_NE(read_file(file).find("archived = true"), std::string::npos);
}

// Every case must end with the sessions folder at 0700 and the file at 0600, whether the save
// created them or found them more open. Folders above are treated differently: those the save
// creates become private, while one that was already there keeps its mode.
TEST(SessionFile, SavedConversationsArePrivate) {
  struct Case {
    const char* name;
    mode_t existing_dir;   // 0: the folder does not exist yet
    mode_t existing_file;  // 0: no file yet
    mode_t existing_parent = 0;  // the folder holding it (0: made by the save); kept as it is
  };
  const Case cases[] = {
      {"fresh folders", 0, 0},
      {"folder left open by an earlier version", 0755, 0},
      {"file left open by an earlier version", 0755, 0644},
      {"private already", 0700, 0600},
      {"only the sessions folder missing", 0, 0, 0750},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path sessions = dir.path() / "home" / ".vek" / "sessions";
    if (c.existing_parent) {
      fs::create_directories(sessions.parent_path());
      // An explicit chmod gives the exact starting bits, since the mode of a newly created folder
      // depends on the process umask.
      ASSERT_EQ(::chmod(sessions.parent_path().c_str(), c.existing_parent), 0);
    }
    if (c.existing_dir) {
      fs::create_directories(sessions);
      ASSERT_EQ(::chmod(sessions.c_str(), c.existing_dir), 0);
    }
    // A case with an existing file must also set existing_dir, because opening the stream does not
    // create the folder.
    if (c.existing_file) {
      std::ofstream(sessions / "s-1.toml") << "old";
      ASSERT_EQ(::chmod((sessions / "s-1.toml").c_str(), c.existing_file), 0);
    }
    ASSERT_TRUE(storage::save_to_dir(conversation("s-1"), sessions)) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    // Three situations for the folders above. With existing_parent the save must leave .vek at its
    // 0750. With neither folder mode set, the save made home and .vek itself, so both must be
    // 0700. With only existing_dir set, the test created them under its own umask, so there is
    // nothing to check.
    if (c.existing_parent) {
      ASSERT_EQ(::stat(sessions.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.existing_parent) << c.name;
    } else if (!c.existing_dir) {
      for (fs::path p : {dir.path() / "home", dir.path() / "home" / ".vek"}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name << ": " << p;
      }
    }
    ASSERT_EQ(::stat((sessions / "s-1.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
  // A plain file where a folder belongs fails the save.
  testing::TempDir dir;
  // A path cannot continue below a plain file, so the folders cannot be created. The save has to
  // report this as a failed result.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(storage::save_to_dir(conversation("s-1"), dir.path() / "file" / "sessions"));
}

// A sessions folder its owner can search and write but not list still
// takes the file, and loses its group bits. Run as an unprivileged user
// (root reads every folder).
TEST(SessionFile, AFolderThatCannotBeListedStillTakesTheFile) {
  testing::TempDir dir;
  fs::path sessions = dir.path() / "sessions";
  fs::create_directories(sessions);
  // Root ignores the read bit, so a run as root would not exercise the unlistable folder. In that
  // case the save is done by a child process under another user id.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    // The other user needs the search bit on the temporary directory to reach the sessions folder
    // inside it; 0711 grants that without letting it list the directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(sessions.c_str(), kNobody, kNobody), 0);
  }
  // 0330 gives owner and group write and search but no read. Removing the group bits leaves 0300,
  // the value expected below: the save must not add the missing read bit.
  ASSERT_EQ(::chmod(sessions.c_str(), 0330), 0);
  auto save = [&] { return storage::save_to_dir(conversation("s-1"), sessions).has_value(); };
  bool saved = false;
  if (root) {
    // Only the child gives up its privileges, because the change cannot be undone and the parent
    // still has to inspect and clean up. The exit code carries the outcome back: 0 for saved, 1
    // for a failed save, 2 when the user could not be switched.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, since after setuid the process no longer has the right to change it.
      // _exit ends the child without running destructors or exit handlers inherited from the
      // parent, such as the one that would remove the temporary directory.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is tested before the code is read.
    saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    saved = save();
  }
  EXPECT_TRUE(saved);
  struct stat st{};
  ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0300u);
  ::chmod(sessions.c_str(), 0700);
  EXPECT_TRUE(fs::is_regular_file(sessions / "s-1.toml"));
}

// A link where the session file goes is written through: the file it
// points to gets the conversation (and only its owner's bits), the link
// stays. A linked sessions folder is followed to where it leads.
TEST(SessionFile, LinksOnTheWayAreWrittenThrough) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "home" / ".vek");
  fs::path sessions = dir.path() / "home" / ".vek" / "sessions";
  fs::create_directory_symlink(dir.path() / "elsewhere", sessions);
  write_file(dir.path() / "kept.toml", "old");
  ASSERT_EQ(::chmod((dir.path() / "kept.toml").c_str(), 0644), 0);
  // The sessions folder is itself a link by now, so this link is really created inside
  // "elsewhere". The save below therefore passes through two links before it reaches kept.toml.
  fs::create_symlink(dir.path() / "kept.toml", sessions / "s-1.toml");

  ASSERT_TRUE(storage::save_to_dir(conversation("s-1"), sessions));
  EXPECT_TRUE(fs::is_symlink(sessions / "s-1.toml"));
  // The old content held only "old", so finding the id proves that the link's target was
  // rewritten.
  EXPECT_NE(read_file(dir.path() / "kept.toml").find("s-1"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "kept.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing stands at s-2.toml, so this save creates a plain file, and it lands in the folder that
  // the link leads to.
  ASSERT_TRUE(storage::save_to_dir(conversation("s-2"), sessions));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "elsewhere" / "s-2.toml"));
  ASSERT_EQ(::stat((dir.path() / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Joins n copies of piece: "ab" three times gives "ababab", and n of 0 gives an empty string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// How deep a JSON value nests (a scalar is 1), walked without recursion.
int depth_of(const nlohmann::json& v) {
  int deepest = 0;
  // Holds pointers into v with their depth, so no subtree is copied. For [1,[2]] the outer array
  // is 1, its two items are 2 and the inner number is 3, so the result is 3.
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [j, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    // Arrays and objects both iterate over their values here. An empty one pushes nothing and
    // counts as a single level.
    if (j->is_structured())
      for (const auto& item : *j) stack.push_back({&item, d + 1});
  }
  return deepest;
}

// A tool input may nest deeper than a session file keeps (a provider's
// parser already stops at 128 levels; values built in memory are copied
// recursively, so the cases stay within what a stack holds): the save keeps
// the conversation and cuts the input at a fixed depth. Files nested past
// any stack are HostileFilesLoadAsNothing's cases.
TEST(SessionFile, DeepToolInputsAreCutNotFatal) {
  struct Case {
    const char* name;
    std::string input;
    bool cut;
  };
  // A scalar counts as a level of its own. One bracket fewer than the limit around a number
  // therefore lands exactly on the limit and stays whole, while as many brackets as the limit goes
  // one past it and is cut. The mixed case has one outer object, 250 pairs of array and object,
  // and a null: 1 + 500 + 1 = 502 levels.
  const Case cases[] = {
      {"arrays 1000 deep", repeat("[", 1000) + repeat("]", 1000), true},
      {"objects 1000 deep", repeat("{\"a\":", 1000) + "1" + repeat("}", 1000), true},
      {"mixed", "{\"q\":" + repeat("[{\"k\":", 250) + "null" + repeat("}]", 250) + ",\"ok\":true}", true},
      {"at the limit", repeat("[", kMaxToolInputDepth - 1) + "1" + repeat("]", kMaxToolInputDepth - 1), false},
      {"one past it", repeat("[", kMaxToolInputDepth) + "1" + repeat("]", kMaxToolInputDepth), true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Session s = conversation("deep");
    s.push_assistant("Calling.", {{"call_9", "write", json(c.input)}});
    // A message after the deep call shows that the save carries on past the cut input.
    s.push_user("after");
    auto saved = storage::save_to_dir(s, dir.path());
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
    auto loaded = storage::load_from_file(dir.path() / "deep.toml");
    ASSERT_TRUE(loaded) << c.name;
    ASSERT_EQ(loaded->messages.size(), s.messages.size()) << c.name;
    EXPECT_EQ(loaded->messages.back(), s.messages.back()) << c.name;
    EXPECT_EQ(loaded->messages.front(), s.messages.front()) << c.name;
    // conversation() gives four messages and the two pushes make six, so index 4 is the assistant
    // message. Its text block comes first, which puts the call at the back.
    const auto* use = loaded->messages[s.messages.size() - 2].content.back().as<ContentBlock::ToolUse>();
    ASSERT_TRUE(use) << c.name;
    EXPECT_LE(depth_of(use->input.get()), kMaxToolInputDepth) << c.name;
    // The text spells out 100 while the depth check uses the constant, so look at both when the
    // limit changes. The comparison works both ways: an uncut input must not carry the note.
    bool noted = use->input.dump().find("[cut: nested deeper than 100 levels]") != std::string::npos;
    EXPECT_EQ(noted, c.cut) << c.name;
    if (!c.cut) {
      // An input within the limit must come back with the same content, not merely at an allowed
      // depth.
      EXPECT_EQ(use->input.dump(), json(c.input).dump()) << c.name;
    }
  }
}

TEST(SessionFile, HostileFilesLoadAsNothing) {
  testing::TempDir dir;
  // Holds the other required keys, so that a TOML case is refused for its nesting and not for a
  // missing field. The last case adds no "messages = []" because its [[messages]] header already
  // defines that key, and TOML forbids defining it twice.
  const std::string head = "schema_version = 1\nid = \"x\"\nworkdir = \"/w\"\n";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"deep table header", "a.toml", head + "messages = []\n[t" + repeat(".t", 20000) + "]\n", false},
      {"deep dotted key", "b.toml", head + "messages = []\n" + "t" + repeat(".t", 20000) + " = 1\n", false},
      {"deep legacy json", "c.json", "{\"id\":\"x\",\"workdir\":\"/w\",\"messages\":[],\"t\":" +
                                        repeat("[", 20000) + repeat("]", 20000) + "}", false},
      // Input kept as JSON text (what TOML cannot hold) is cut when read back.
      {"deep input kept as text", "d.toml",
       head + "[[messages]]\nrole = \"assistant\"\n[[messages.content]]\ntype = \"tool_use\"\nid = \"c\"\n"
              "name = \"n\"\ninput_json = \"" + repeat("[", 20000) + repeat("]", 20000) + "\"\n",
       true},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.file, c.text);
    auto loaded = storage::load_from_file(dir.path() / c.file);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    // Only the case with input kept as text gets here. The nesting sits inside a string, so the
    // TOML itself is shallow and loads; the limit applies once that string is parsed.
    if (loaded) {
      const auto* use = loaded->messages.at(0).content.at(0).as<ContentBlock::ToolUse>();
      ASSERT_TRUE(use) << c.name;
      EXPECT_LE(depth_of(use->input.get()), kMaxToolInputDepth) << c.name;
    }
  }
  // A file past the size cap is not read.
  std::string big = head + "messages = []\ntitle = \"" + std::string(kMaxSessionFileBytes, 'x') + "\"\n";
  // The title alone is as long as the cap, so the header puts the file over it. The content is
  // otherwise well formed, which leaves the size as the reason for refusal.
  write_file(dir.path() / "big.toml", big);
  EXPECT_FALSE(storage::load_from_file(dir.path() / "big.toml"));
}

TEST(SessionFile, EmptyConversationIsAnEmptyArray) {
  testing::TempDir dir;
  Session s = Session::create("/w");
  s.id = "s-1";
  ASSERT_TRUE(storage::save_to_dir(s, dir.path()));
  // A [[messages]] header always adds an element, so an empty list has to be written as an inline
  // array.
  EXPECT_NE(read_file(dir.path() / "s-1.toml").find("messages = []"), std::string::npos);
  auto back = storage::load_from_file(dir.path() / "s-1.toml");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->messages.empty());
}

TEST(SessionFile, ParsesByExtensionAndFieldRules) {
  // Leaves out schema_version so that each TOML case can put its own line in front, or none at
  // all.
  const std::string toml_base = "id = \"s-1\"\nworkdir = \"/w\"\nmessages = []\n";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool loads;
    bool archived = false;
    std::optional<std::string> title = std::nullopt;
  };
  // The extension, compared with case, picks the rules. A TOML file needs a version and refuses a
  // title of the wrong type. Older JSON is more lenient: a numeric title becomes no title and a
  // textual archived becomes false, though workdir stays required. In the pair cases, D83D
  // contributes 3D and DE00 contributes 200 (hex), so 10000 + 3D * 400 + 200 = 1F600, the expected
  // character.
  const Case cases[] = {
      {"version 2 loads", "a.toml", "schema_version = 2\n" + toml_base, true},
      {"no version", "a.toml", toml_base, false},
      {"no archived key", "a.toml", "schema_version = 1\n" + toml_base, true, false},
      {"wrong type", "a.toml", "schema_version = 1\n" + toml_base + "title = 5\n", false},
      {"unknown key ignored", "a.toml", "schema_version = 1\nextra = 1\n" + toml_base, true},
      {"upper-case extension is legacy", "x.TOML", "schema_version = 1\n" + toml_base, false},
      {"legacy json", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"t","archived":true})", true,
       true, "t"},
      {"legacy numeric title", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":5})", true},
      {"legacy archived text", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"archived":"yes"})", true},
      {"legacy without workdir", "a.json", R"({"id":"s-1","messages":[]})", false},
      {"legacy yaml", "a.yaml",
       "id: s-1\nworkdir: /w\nmessages:\n  - role: user\n    content:\n      - type: text\n        text: hi\n", true},
      {"legacy two documents", "a.yaml", "id: s-1\nworkdir: /w\nmessages: []\n---\nid: s-2\n", false},
      {"legacy bad message", "a.json", R"({"id":"s-1","workdir":"/w","messages":[{"content":[]}]})", false},
      // JSON escapes a character beyond the first 65,536 as two UTF-16
      // halves; only a whole pair stands for a character.
      {"json surrogate pair", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"hi \ud83d\uDE00!"})",
       true, false, "hi \U0001F600!"},
      {"json pair beside other escapes", "a.json",
       R"({"id":"s-1","workdir":"/w","messages":[],"title":"\u00e9\n\ud83d\ude00\"\\"})", true, false,
       "\u00e9\n\U0001F600\"\\"},
      {"json escaped backslash before u is text", "a.json",
       R"({"id":"s-1","workdir":"/w","messages":[],"title":"\\ud83d"})", true, false, "\\ud83d"},
      {"json lone high surrogate", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"\ud83d x"})",
       false},
      {"json lone low surrogate", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"\ude00"})", false},
      {"json high then high", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"\ud83d\ud83d"})",
       false},
      {"json high at the end", "a.json", R"({"id":"s-1","workdir":"/w","messages":[],"title":"\ud83d"})", false},
  };
  for (const auto& c : cases) {
    // The name serves only to choose the format; the text is passed in, so no file needs to exist.
    auto f = storage::parse_session_raw(c.file, c.text);
    EXPECT_EQ(f.has_value(), c.loads) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->archived, c.archived) << c.name;
    EXPECT_EQ(f->title, c.title) << c.name;
  }
}

TEST(SessionFile, PathsAndIds) {
  testing::TempDir dir;
  // With no file for the id, the path is where a new TOML file would go. Once an older JSON file
  // exists that one is returned, and when both exist the TOML file wins.
  EXPECT_EQ(storage::session_path(dir.path(), "s-1"), dir.path() / "s-1.toml");
  write_file(dir.path() / "s-1.json", R"({"id":"s-1","workdir":"/w","messages":[]})");
  EXPECT_EQ(storage::session_path(dir.path(), "s-1"), dir.path() / "s-1.json");
  auto legacy = storage::load_from_file(dir.path() / "s-1.json");
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(storage::save_to_dir(*legacy, dir.path()));
  // Saving does not delete the older file, which is why the order of preference checked next
  // matters: otherwise a later load would read stale content.
  EXPECT_TRUE(fs::exists(dir.path() / "s-1.json"));
  EXPECT_EQ(storage::session_path(dir.path(), "s-1"), dir.path() / "s-1.toml");

  // An id becomes a file name, so separators and the dot names must be refused, or a save could
  // land outside the folder. The save is tried as well as the check, to show that it applies the
  // rule itself.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b"}) {
    EXPECT_FALSE(storage::is_valid_session_id(bad)) << bad;
    Session s = Session::create("/w");
    s.id = bad;
    EXPECT_FALSE(storage::save_to_dir(s, dir.path() / "in")) << bad;
  }
  EXPECT_TRUE(storage::is_valid_session_id("s-1700000000000"));
}

// Gives each test a fresh home with its own active and archive folders. The member order matters:
// members are initialised as declared, so home must exist before the paths built from it. The
// archive lies inside the sessions folder, so listing active sessions must not descend into it.
class SessionLibrary : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path sessions = home.path() / ".vek" / "sessions";
  fs::path archive = sessions / "archived";

  // A failed ASSERT returns only from this helper; the calling test goes on.
  void save(Session s, const fs::path& dir) { ASSERT_TRUE(storage::save_to_dir(s, dir)); }
  Session named(std::string id, std::string workdir = "/w") {
    Session s = Session::create(std::move(workdir));
    s.id = std::move(id);
    return s;
  }
  // Reduces a listing to its ids in the order returned, so a case checks both the selection and
  // the sorting.
  std::vector<std::string> ids(const SessionFilter& f) {
    std::vector<std::string> out;
    for (const auto& r : storage::list_sessions_filtered(f)) out.push_back(r.id);
    return out;
  }
};

TEST_F(SessionLibrary, ListingSortsAndFilters) {
  // Before anything is saved, a listing is empty and not an error.
  EXPECT_TRUE(storage::list_sessions(sessions).empty());
  auto a = named("s-100", "/src/Alpha");
  a.tag = "Work";
  auto b = named("s-200");
  b.title = "Fix the parser";
  auto c = named("s-300");
  c.archived = true;
  save(a, sessions);
  save(b, sessions);
  save(c, archive);
  write_file(sessions / "notes.txt", "x");
  write_file(sessions / "x.TOML", "x");
  write_file(sessions / "s-050.json", "not a session");
  // Same modification time for all, so the id order decides.
  auto t = fs::last_write_time(sessions / "s-100.toml");
  for (auto p : {sessions / "s-200.toml", archive / "s-300.toml"}) fs::last_write_time(p, t);

  auto pairs = storage::list_sessions(sessions);
  // The plain listing goes by file name: it includes s-050.json though its text is no session, and
  // skips notes.txt, the upper-case extension and the archive. The filtered listing below has to
  // load each file, so s-050 disappears there.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "s-200");
  EXPECT_EQ(pairs[2].first, "s-050");

  struct Case {
    const char* name;
    SessionFilter filter;
    std::vector<std::string> want;
  };
  // The filter's values are query, tag and whether to include the archive. A query ignores case
  // and looks at id, title and workdir, while a tag must match exactly. Archived sessions follow
  // the active ones: s-300 comes last despite having the highest id.
  const Case cases[] = {
      {"all active", {}, {"s-200", "s-100"}},
      {"with archive", {std::nullopt, std::nullopt, true}, {"s-200", "s-100", "s-300"}},
      {"tag exact", {std::nullopt, "Work", false}, {"s-100"}},
      {"tag case differs", {std::nullopt, "work", false}, {}},
      {"query in workdir, capitals", {"ALPHA", std::nullopt, false}, {"s-100"}},
      {"query on title", {"parser", std::nullopt, false}, {"s-200"}},
      {"query on id prefix", {"s-", std::nullopt, false}, {"s-200", "s-100"}},
      {"empty query", {"", std::nullopt, false}, {"s-200", "s-100"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.name;
  for (const auto& r : storage::list_sessions_filtered({})) EXPECT_FALSE(r.archived);
}

// One session is carried through the operations in turn, so the steps depend on their order: the
// later ones expect s-100 to be in the archive, and after the delete it is gone from there.
TEST_F(SessionLibrary, TagRenameForkArchiveDelete) {
  auto s = named("s-100");
  s.tag = "old";
  s.push_user("hello");
  save(s, sessions);

  // No value clears the tag, and the key then vanishes from the file. An empty title is different:
  // it is stored and comes back as an empty string, not as absent.
  ASSERT_TRUE(storage::tag_session("s-100", std::nullopt));
  EXPECT_EQ(read_file(sessions / "s-100.toml").find("tag ="), std::string::npos);
  ASSERT_TRUE(storage::rename_session("s-100", ""));
  EXPECT_EQ(storage::load_from_file(sessions / "s-100.toml")->title, "");

  auto fork = storage::fork_session("s-100");
  ASSERT_TRUE(fork);
  EXPECT_NE(fork->id, "s-100");
  EXPECT_EQ(fork->forked_from, "s-100");
  // A fork takes over the whole conversation under a new id, and forked_from records where it came
  // from.
  EXPECT_EQ(fork->messages, s.messages);
  EXPECT_TRUE(fs::exists(sessions / (fork->id + ".toml")));

  ASSERT_TRUE(storage::archive_session("s-100"));
  EXPECT_FALSE(fs::exists(sessions / "s-100.toml"));
  auto archived = storage::load_from_file(archive / "s-100.toml");
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived);
  // Archiving looks only among active sessions, so a second attempt finds nothing although the
  // archived file exists. Renaming, forking and deleting do reach the archive.
  EXPECT_EQ(storage::archive_session("s-100").error().display(), "session not found: s-100");

  // Renaming an archived session keeps it in the archive.
  ASSERT_TRUE(storage::rename_session("s-100", "kept"));
  EXPECT_EQ(storage::load_from_file(archive / "s-100.toml")->title, "kept");
  // A fork of an archived session is active.
  auto fork2 = storage::fork_session("s-100");
  ASSERT_TRUE(fork2);
  EXPECT_FALSE(fork2->archived);

  ASSERT_TRUE(storage::delete_session("s-100"));
  EXPECT_FALSE(fs::exists(archive / "s-100.toml"));
  // Deleting moves the file to the Trash, so it can still be recovered.
  EXPECT_FALSE(fs::is_empty(home.path() / ".Trash"));

  struct Case {
    const char* op;
    Result<void> result;
    const char* want;
  };
  write_file(sessions / "s-bad.toml", "not toml [");
  // The calls run while this array is being built, so s-bad.toml has to be written before it. A
  // file that exists but cannot be parsed gets a different message from a missing one, and an id
  // with a path in it is reported as simply not found.
  const Case errors[] = {
      {"delete missing", storage::delete_session("s-none"), "session not found: s-none"},
      {"tag missing", storage::tag_session("s-none", "x"), "session not found: s-none"},
      {"tag unreadable", storage::tag_session("s-bad", "x"), "cannot load session: s-bad"},
      {"rename traversal", storage::rename_session("../s-100", "x"), "session not found: ../s-100"},
  };
  for (const auto& c : errors) {
    ASSERT_FALSE(c.result) << c.op;
    EXPECT_EQ(c.result.error().display(), c.want) << c.op;
  }
  // An unreadable file still goes to the Trash.
  ASSERT_TRUE(storage::delete_session("s-bad"));
  // Deleting needs only the path, so a file that cannot be parsed can still be removed.
  EXPECT_FALSE(fs::exists(sessions / "s-bad.toml"));
}

TEST_F(SessionLibrary, LegacyFilesAreReplacedByToml) {
  write_file(sessions / "s-7.json", R"({"id":"s-7","workdir":"/w","messages":[]})");
  ASSERT_TRUE(storage::tag_session("s-7", "t"));
  // Changing an older session writes a TOML file next to the JSON one, and lookups then prefer the
  // TOML file.
  EXPECT_TRUE(fs::exists(sessions / "s-7.json"));
  EXPECT_EQ(*storage::resolve_session_path("s-7"), sessions / "s-7.toml");

  write_file(sessions / "s-8.json", R"({"id":"s-8","workdir":"/w","messages":[]})");
  ASSERT_TRUE(storage::archive_session("s-8"));
  // Archiving must remove the JSON file too, or the session would still be found as active.
  EXPECT_FALSE(fs::exists(sessions / "s-8.json"));
  auto moved = storage::load_from_file(archive / "s-8.toml");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->archived);
}

}  // namespace
}  // namespace vek::session
