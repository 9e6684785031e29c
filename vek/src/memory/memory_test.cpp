#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "memory/backends.hpp"
#include "memory/runtime.hpp"
#include "memory/store.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/process.hpp"

namespace vek::memory {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// ---- folders ----

TEST(MemoryFolders, AreMadePrivateAndExistingOnesAreKept) {
  TempDir tmp;
  fs::path root = tmp.path() / "a" / "memory";
  ASSERT_TRUE(paths::ensure_dirs(root));
  for (auto name : {"notes", "turns", "compactions", "backends"}) {
    EXPECT_TRUE(fs::is_directory(root / name)) << name;
    EXPECT_EQ(mode_of(root / name), 0700u) << name;
  }
  EXPECT_EQ(mode_of(root), 0700u);
  write_file(root / "notes" / "keep.toml", "x");
  ASSERT_TRUE(paths::ensure_dirs(root));
  EXPECT_EQ(read_file(root / "notes" / "keep.toml"), "x");
}

TEST(MemoryFolders, ARootThatIsAFileFailsAndCreatesNothing) {
  TempDir tmp;
  write_file(tmp.path() / "root", "plain");
  auto r = paths::ensure_dirs(tmp.path() / "root");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(tmp.path() / "root"), "plain");
}

// ---- notes ----

TEST(MemoryNote, RoundTripsInFieldOrderPrivately) {
  TempDir tmp;
  Note n{"note-1", "explicit_note", {"a", "b"}, "t-1", "line one\nline \"two\" '''"};
  ASSERT_TRUE(Note::write(n, tmp.path()));
  auto back = Note::read(tmp.path() / "note-1.toml");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  std::string text = read_file(tmp.path() / "note-1.toml");
  size_t id = text.find("id"), scope = text.find("scope"), tags = text.find("tags"), created = text.find("created"),
         body = text.find("body");
  EXPECT_LT(id, scope);
  EXPECT_LT(scope, tags);
  EXPECT_LT(tags, created);
  EXPECT_LT(created, body);
  EXPECT_EQ(mode_of(tmp.path() / "note-1.toml"), 0600u);

  // A rewrite replaces the file whole (a new file renamed over the name), so
  // another name for the old file keeps the old content.
  fs::create_hard_link(tmp.path() / "note-1.toml", tmp.path() / "old");
  n.body = "changed";
  ASSERT_TRUE(Note::write(n, tmp.path()));
  EXPECT_EQ(read_file(tmp.path() / "old"), text);
  EXPECT_EQ(Note::read(tmp.path() / "note-1.toml")->body, "changed");
}

TEST(MemoryNote, ReadsDefaultsAndDegradesBadContentToAnEmptyNote) {
  struct Case {
    const char* text;
    Note want;
  };
  const Case cases[] = {
      {"id = \"a\"\nscope = \"global\"\ncreated = \"c\"\n", Note{"a", "global", {}, "c", ""}},
      {"id = \"a\"\nscope = \"global\"\ncreated = \"c\"\nextra = 5\nbody = \"b\"\n", Note{"a", "global", {}, "c", "b"}},
      {"id = \"a\"\nscope = \"global\"\n", Note{}},                             // created missing
      {"id = \"a\"\nscope = 3\ncreated = \"c\"\n", Note{}},                     // wrong type
      {"id = \"a\"\nscope = \"s\"\ncreated = \"c\"\ntags = [1]\n", Note{}},     // tag not text
      {"not toml at all = = =", Note{}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    write_file(tmp.path() / "n.toml", c.text);
    auto n = Note::read(tmp.path() / "n.toml");
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(*n, c.want) << c.text;
  }
}

TEST(MemoryNote, UnreadableFilesAreErrorsAndIdsStayInTheFolder) {
  TempDir tmp;
  EXPECT_FALSE(Note::read(tmp.path() / "missing.toml"));
  EXPECT_FALSE(Note::read(tmp.path()));
  write_file(tmp.path() / "bad.toml", "id = \"\xff\"");
  EXPECT_FALSE(Note::read(tmp.path() / "bad.toml"));
  for (const char* id : {"../escape", "a/b", ""}) {
    Note n{id, "s", {}, "c", "b"};
    EXPECT_FALSE(Note::write(n, tmp.path() / "notes")) << id;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.toml"));
}

// ---- privacy ----

TEST(MemoryPrivacy, RedactsTheHomeFolderText) {
  struct Case {
    std::optional<fs::path> home;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {fs::path("/Users/ann"), "/Users/ann/src", "~/src"},
      {fs::path("/Users/ann"), "/Users/annex", "~ex"},
      {fs::path("/Users/ann"), "a /Users/ann b /Users/ann", "a ~ b ~"},
      {fs::path("/Users/ann/"), "/Users/ann/src", "~/src"},
      {std::nullopt, "/Users/ann/src", "/Users/ann/src"},
      // A home of "/" or nothing hides nothing; it must not rewrite every slash.
      {fs::path("/"), "/usr/bin and /etc", "/usr/bin and /etc"},
      {fs::path("//"), "/usr/bin", "/usr/bin"},
      {fs::path(""), "abc", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(privacy::redact_home(c.text, c.home), c.want) << c.text << " home=" << c.home.value_or("<none>");
}

TEST(MemoryPrivacy, RedactUsesTheHomeVariable) {
  testing::EnvGuard env;
  env.set("HOME", "/home/tester");
  EXPECT_EQ(privacy::redact("see /home/tester/x"), "see ~/x");
  env.set("HOME", "/");
  EXPECT_EQ(privacy::redact("see /home/tester/x"), "see /home/tester/x");
}

TEST(MemoryPrivacy, RedactsSecretsByFormAndByTheEnvironmentsKeyValues) {
  const std::map<std::string, std::string> env = {{"OPENAI_API_KEY", "plainvalue-9f8e7d"},
                                                  {"MY_SERVICE_TOKEN", "tok-123456789"},
                                                  {"SHORT_KEY", "abc"},
                                                  {"EDITOR", "vim-editor-name"}};
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"key sk-proj-AbCdEf0123456789xyzXYZ here", "key [REDACTED] here"},
      {"sk-ant-api03-abcdefghijklmnop_QRS", "[REDACTED]"},
      {"token=ghp_0123456789abcdefghijABCDEFGHIJ", "token=[REDACTED]"},
      {"github_pat_11ABCDEFG0123456789_abcdefghij", "[REDACTED]"},
      {"AKIAIOSFODNN7EXAMPLE and xoxb-1234567890-abcdef", "[REDACTED] and [REDACTED]"},
      {"Authorization: Bearer abcdefghijklmnop.qrstuv", "Authorization: [REDACTED]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter", "[REDACTED]\nafter"},
      // Values of key-named variables whatever their form; short values and
      // other variables stay.
      {"cat .env: OPENAI_API_KEY=plainvalue-9f8e7d", "cat .env: OPENAI_API_KEY=[REDACTED]"},
      {"x tok-123456789 y", "x [REDACTED] y"},
      {"abc vim-editor-name", "abc vim-editor-name"},
      {"sk-short and skeleton", "sk-short and skeleton"},
  };
  for (const auto& c : cases) EXPECT_EQ(privacy::redact_secrets(c.text, env), c.want) << c.text;
}

TEST(MemoryPrivacy, RedactsTheCommonTokenShapesAndLeavesOrdinaryCode) {
  const std::string aws_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // AWS: key ids of every kind, secret keys alone and assigned.
      {"id ASIAY34FZKBOKMUTVV7A ok", "id [REDACTED] ok"},
      {"my key is " + aws_secret + ".", "my key is [REDACTED]."},
      {"aws_secret_access_key = " + aws_secret, "aws_secret_access_key = [REDACTED]"},
      {"export AWS_SECRET_ACCESS_KEY=" + aws_secret + "\n", "export AWS_SECRET_ACCESS_KEY=[REDACTED]\n"},
      // JSON web tokens, alone and in a header.
      {"token " + jwt + " end", "token [REDACTED] end"},
      {"curl -H 'Authorization: Bearer " + jwt + "'", "curl -H 'Authorization: [REDACTED]'"},
      {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: [REDACTED]"},
      {R"({"authorization": "Token 9f8e7d6c5b4a39281706"})", R"({"authorization": "[REDACTED]"})"},
      {"x-api-key: 0123abcd4567efgh", "x-api-key: [REDACTED]"},
      // Private-key blocks: OpenSSH, PGP, and one cut off.
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
      {"a -----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK----- b", "a [REDACTED] b"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", "[REDACTED]"},
      // GitHub, GitLab and Slack.
      {"gho_16C7e42F292c6912E7710c838347Ae178B4a", "[REDACTED]"},
      {"glpat-xxxxXXXX1111yyyy2222 and gldt-abcdefghij0123456789", "[REDACTED] and [REDACTED]"},
      {"xoxp-123-456-789-abcdef0123 and xapp-1-A0123-456-abcdef0123",
       "[REDACTED] and [REDACTED]"},
      {"post to https://hooks.slack.com/services/T000/B000/XXXXXXXXXXXXXXXXXXXXXXXX now",
       "post to [REDACTED] now"},
      // Assigned values: quoted, key=value, and a config line.
      {R"(password = "hunter22")", R"(password = "[REDACTED]")"},
      {R"({"client_secret": "abc123def456"})", R"({"client_secret": "[REDACTED]"})"},
      {"psql postgres://u@h/db?sslmode=require&password=hunter22&x=1",
       "psql postgres://u@h/db?sslmode=require&password=[REDACTED]&x=1"},
      {"db:\n  password: s3cr3t-Pass\n", "db:\n  password: [REDACTED]\n"},
      {"SECRET=tr0ub4dor3 make", "SECRET=[REDACTED] make"},
      // The password of a URL's user information; a user alone stays.
      {"clone https://alice:Sup3rS3cret@example.com/r.git", "clone https://alice:[REDACTED]@example.com/r.git"},
      {"psql postgres://admin:DbPassw0rd@db.internal:5432/app", "psql postgres://admin:[REDACTED]@db.internal:5432/app"},
      {"ssh://git@example.com/r.git and http://host:8080/x@y", "ssh://git@example.com/r.git and http://host:8080/x@y"},
      // Tokens assigned, and assigned values anywhere on a line.
      {"use token=abc123def456 here", "use token=[REDACTED] here"},
      {"token: 9f8e7d6c5b4a", "token: [REDACTED]"},
      {"Login as root. Password: Hunter2! then run it", "Login as root. Password: [REDACTED] then run it"},
      {"password = 'two words'", "password = '[REDACTED]'"},
      {R"(secret: "correct horse battery")", R"(secret: "[REDACTED]")"},
      // Stripe and npm tokens.
      {"key sk_live_4eC39HqLyjWDarjtT1zdp7dc end", "key [REDACTED] end"},
      {"rk_test_51H8abcdefghijklmnop", "[REDACTED]"},
      {"//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
       "//registry.npmjs.org/:_authToken=[REDACTED]"},
      {"npm_abcdefghijklmnopqrstuvwxyz0123456789", "[REDACTED]"},
      // Ordinary code and data stay as they are.
      {"commit 4b825dc642cb6eb9a060e54bf8d69288fbee4904", "commit 4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174000"},
      {"data = \"SGVsbG8sIFdvcmxkIQ==\"", "data = \"SGVsbG8sIFdvcmxkIQ==\""},
      {"blob dGhpcyBpcyBhIHRlc3Qgc3RyaW5nIGZvciBiYXNlNjQ=", "blob dGhpcyBpcyBhIHRlc3Qgc3RyaW5nIGZvciBiYXNlNjQ="},
      {"see src/components/Button/IconButton2Large.tsx", "see src/components/Button/IconButton2Large.tsx"},
      {"password = get_password()", "password = get_password()"},
      {"connect(password=None)", "connect(password=None)"},
      {"  password: string", "  password: string"},
      {"if password == \"\":", "if password == \"\":"},
      {"max_tokens=4096 and token_count: 12", "max_tokens=4096 and token_count: 12"},
      {"Authorization: [REDACTED]", "Authorization: [REDACTED]"},
      {"Authorization: Bearer [REDACTED]", "Authorization: Bearer [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(privacy::redact_secrets(c.text, {}), c.want) << c.text;
}

// Every spelling of an assigned secret: the key in any case, any of the
// separators with or without blanks, quoted or not, at the start of a line,
// after other words or after `export`. Plain identifiers stay (code).
TEST(MemoryPrivacy, AssignedSecretsInEveryForm) {
  const std::vector<std::string> keys = {"password", "Password", "PASSWORD", "passwd", "pwd", "token", "Token",
                                         "secret", "api_key", "API_KEY", "access_token", "client_secret"};
  const std::vector<std::string> separators = {"=", " = ", ": ", ":", " : ", "\t=\t"};
  const std::vector<std::string> before = {"", "then ", "export ", "  ", "{\"", "cfg."};
  for (const auto& key : keys)
    for (const auto& sep : separators)
      for (const auto& lead : before) {
        const std::string name = lead == "{\"" ? key + "\"" : key;
        struct Form {
          std::string value, shown;
        } forms[] = {
            {"Sup3rS3cret!", "[REDACTED]"},
            {"\"two words here\"", "\"[REDACTED]\""},
            {"'two words'", "'[REDACTED]'"},
            {"\"x9-y\"", "\"[REDACTED]\""},
        };
        for (const auto& f : forms) {
          const std::string text = lead + name + sep + f.value + " tail";
          EXPECT_EQ(privacy::redact_secrets(text, {}), lead + name + sep + f.shown + " tail") << text;
        }
        for (std::string code : {"get_password()", "string", "None"}) {
          const std::string text = lead + name + sep + code;
          EXPECT_EQ(privacy::redact_secrets(text, {}), text) << text;
        }
      }
}

// ---- captured turns ----

TEST(MemoryCapture, WritesTheTemplateRedactedAndPrivate) {
  TempHome home;
  TempDir tmp;
  fs::path turns = tmp.path() / "memory" / "turns";
  ASSERT_TRUE(paths::ensure_dirs(tmp.path() / "memory"));
  std::string text = "User: open " + home.path().string() + "/x\nAssistant: said \"\"\" ok";
  ASSERT_TRUE(capture::capture_turn(turns, "abc", 3, text));
  EXPECT_EQ(read_file(turns / "abc-3.toml"),
            "session = \"abc\"\nn = 3\nbody = \"\"\"\nUser: open ~/x\nAssistant: said \"\"\" ok\n\"\"\"\n");
  EXPECT_EQ(mode_of(turns / "abc-3.toml"), 0600u);
  EXPECT_EQ(mode_of(turns), 0700u);
  // The folder is not created here, and a session id cannot leave it.
  EXPECT_FALSE(capture::capture_turn(tmp.path() / "nowhere", "abc", 1, "x"));
  EXPECT_FALSE(capture::capture_turn(turns, "../x", 1, "x"));
}

// ---- compactions ----

TEST(MemoryCompaction, WritesRecordsAndListsConsumedNames) {
  TempDir tmp;
  auto p = compact::write_compaction(tmp.path(), 42, "S", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, tmp.path() / "42.toml");
  EXPECT_EQ(read_file(*p), "stamp = 42\nsource_turns = 0\nconsumed = []\nsummary = \"\"\"\nS\n\"\"\"\n");
  ASSERT_TRUE(compact::write_compaction(tmp.path(), 43, "T", {"a.toml", "b.toml"}));
  EXPECT_NE(read_file(tmp.path() / "43.toml").find("source_turns = 2\nconsumed = [\"a.toml\", \"b.toml\"]\n"),
            std::string::npos);
  compact::Stamp big = static_cast<compact::Stamp>(UINT64_MAX) * 10 + 7;
  EXPECT_EQ(compact::stamp_text(big), "184467440737095516157");

  // Records of other names and shapes count too; duplicates are listed once.
  write_file(tmp.path() / "noext", "consumed = [\"c.toml\", 5, \"a.toml\"]\n");
  write_file(tmp.path() / "odd.toml", "consumed = \"d.toml\"\n");
  write_file(tmp.path() / "broken.toml", "consumed = [");
  fs::create_directory(tmp.path() / "folder.toml");
  auto names = compact::distilled_filenames(tmp.path());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.toml", "b.toml", "c.toml"}));
  EXPECT_TRUE(compact::distilled_filenames(tmp.path() / "missing").empty());
}

TEST(MemoryCompaction, QuotesNamesSoTheyReadBack) {
  struct Case {
    std::string name;
    const char* want;
  };
  const Case cases[] = {
      {"a.toml", "\"a.toml\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x1b[1m", "\"\\u{1b}[1m\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xe2\x80\xae" "b", "\"a\\u{202e}b\""},     // a bidirectional override
      {"\xee\x80\x80", "\"\\u{e000}\""},          // private use
  };
  for (const auto& c : cases) EXPECT_EQ(compact::quote_name(c.name), c.want);
  // What is written reads back as the same names.
  TempDir tmp;
  std::vector<std::string> names = {"q\"b\\s", "t\tr\rn\n", "caf\xc3\xa9"};
  ASSERT_TRUE(compact::write_compaction(tmp.path(), 1, "s", names));
  auto back = compact::distilled_filenames(tmp.path());
  EXPECT_EQ(std::set<std::string>(back.begin(), back.end()), std::set<std::string>(names.begin(), names.end()));
}

// ---- default manifest ----

TEST(MemoryManifest, DefaultIsWrittenOnceAndNeverOverwritten) {
  TempDir tmp;
  fs::path file = tmp.path() / "backends" / "local.toml";
  ASSERT_TRUE(backends::manifest::ensure_default_manifests(tmp.path()));
  EXPECT_EQ(read_file(file), "id = \"local\"\ntype = \"local\"\nenabled = true\n");
  EXPECT_EQ(read_file(file).size(), 43u);
  write_file(file, "id = \"local\"\ntype = \"local\"\nenabled = false\n");
  ASSERT_TRUE(backends::manifest::ensure_default_manifests(tmp.path()));
  EXPECT_NE(read_file(file).find("enabled = false"), std::string::npos);
  fs::remove(file);
  ASSERT_TRUE(backends::manifest::ensure_default_manifests(tmp.path()));
  EXPECT_NE(read_file(file).find("enabled = true"), std::string::npos);
}

// ---- recall ----

void put_note(const fs::path& root, const std::string& id, const std::string& scope, const std::string& body) {
  ASSERT_TRUE(Note::write(Note{id, scope, {}, "c", body}, root / "notes"));
}

TEST(MemoryRecall, LoadsNotesByScopeWeight) {
  TempDir tmp;
  ASSERT_TRUE(paths::ensure_dirs(tmp.path()));
  put_note(tmp.path(), "g", "global", "g");
  put_note(tmp.path(), "e", "explicit_note", "e");
  put_note(tmp.path(), "o", "Project", "o");
  put_note(tmp.path(), "p", "project", "p");
  put_note(tmp.path(), "m", "manifest_route", "m");
  write_file(tmp.path() / "notes" / "stray.txt", "not a note");
  auto hits = recall::recall(tmp.path());
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& h : hits) got.emplace_back(h.id, h.score);
  // The stray file becomes an empty hit of weight 40, like "Project".
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>(got.begin(), got.begin() + 4)),
            (std::vector<std::pair<std::string, uint32_t>>{{"e", 100}, {"m", 90}, {"p", 80}, {"g", 50}}));
  EXPECT_EQ(got[4].second, 40u);
  EXPECT_EQ(got[5].second, 40u);
  EXPECT_TRUE(recall::recall(tmp.path() / "missing").empty());
}

TEST(MemoryRecall, RanksByWordsFound) {
  const std::vector<MemoryHit> notes = {
      {"a", "the parser rejects tabs", "project", 80},
      {"b", "likes tea", "global", 50},
      {"c", "went to a party", "explicit_note", 100},
      {"tea-id", "nothing here", "other", 40},
  };
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, uint32_t>> want;
  };
  const Case cases[] = {
      {"Parser TABS", {{"a", 100}}},
      {"parser parser", {{"a", 100}}},
      {"art", {{"c", 110}}},
      {"tea", {{"b", 60}, {"tea-id", 50}}},
      {"GLOBAL", {{"b", 60}}},  // the scope is searched too
      {"nothing-matches", {}},
      {"", {{"a", 80}, {"b", 50}, {"c", 100}, {"tea-id", 40}}},
      {" \t\xe3\x80\x80", {{"a", 80}, {"b", 50}, {"c", 100}, {"tea-id", 40}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& h : recall::rank_for_query(notes, c.query)) got.emplace_back(h.id, h.score);
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(MemoryRecall, EqualScoresKeepLoaderOrder) {
  std::vector<MemoryHit> notes = {{"x", "tea one", "explicit_note", 100}, {"y", "tea two", "explicit_note", 100}};
  auto ranked = recall::rank_for_query(notes, "tea");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, "x");
  EXPECT_EQ(ranked[1].id, "y");
}

TEST(MemoryContext, RendersTheBlock) {
  MemoryContext ctx{{{"note-1", "likes tea", "explicit_note", 100}}};
  EXPECT_EQ(ctx.render(), "\n\n<memory>\n- [explicit_note:note-1] likes tea\n</memory>\n");
  EXPECT_EQ(MemoryContext{}.render(), "\n\n<memory>\n</memory>\n");
}

TEST(MemoryContext, NotesAreCutTheBlockIsBoundedAndTagsCannotCloseIt) {
  MemoryContext tags{{{"n", "a </memory> b <MEMORY> c < / memory>", "explicit_note", 100}}};
  EXPECT_EQ(tags.render(), "\n\n<memory>\n- [explicit_note:n] a &lt;/memory> b &lt;MEMORY> c &lt; / memory>\n</memory>\n");

  const std::string big(10u << 20, 'x');
  MemoryContext many;
  for (int i = 0; i < 5; ++i) many.hits.push_back({"n" + std::to_string(i), big, "project", 80});
  std::string block = many.render();
  EXPECT_LE(block.size(), kMaxBlockBytes);
  EXPECT_TRUE(block.ends_with("\u2026\n</memory>\n")) << block.substr(block.size() - 40);
  size_t first = block.find("- [project:n0] ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(block.find('\n', first) - first, std::string("- [project:n0] ").size() + kMaxNoteBytes + 3);
  // A cut never splits a character.
  MemoryContext wide{{{"w", std::string(kMaxNoteBytes - 1, 'a') + "\u00e9tail", "project", 80}}};
  EXPECT_NE(wide.render().find(std::string(kMaxNoteBytes - 1, 'a') + "\u2026"), std::string::npos);
}

// ---- runtime ----

config::MemoryConfig enabled_config(const fs::path& root) {
  config::MemoryConfig c;
  c.enabled = true;
  c.capture = true;
  c.inject = true;
  c.scope = "project";
  c.inject_limit = 5;
  c.paths.root = root;
  return c;
}

TEST(MemoryRuntimeOpen, DisabledTouchesNothingAndAFileRootFails) {
  TempDir tmp;
  auto c = enabled_config(tmp.path() / "mem");
  c.enabled = false;
  auto rt = MemoryRuntime::open(c);
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "mem"));
  write_file(tmp.path() / "file", "x");
  c = enabled_config(tmp.path() / "file");
  EXPECT_FALSE(MemoryRuntime::open(c));
}

TEST(MemoryRuntimeOpen, RecallsCapturesAndRefreshes) {
  TempDir tmp;
  fs::path root = tmp.path() / "mem";
  auto c = enabled_config(root);
  ASSERT_TRUE(paths::ensure_dirs(root));
  put_note(root, "n1", "explicit_note", "the build uses ninja");
  auto rt = MemoryRuntime::open(c);
  ASSERT_TRUE(rt && *rt);
  EXPECT_TRUE(fs::exists(root / "backends" / "local.toml"));
  EXPECT_EQ((*rt)->context_for("which build tool"), "\n\n<memory>\n- [explicit_note:n1] the build uses ninja\n</memory>\n");
  EXPECT_EQ((*rt)->context_for("unrelated"), "");

  // A note added on disk shows only after a refresh.
  put_note(root, "n2", "project", "ninja is fast");
  EXPECT_EQ((*rt)->context_for_hits("ninja").hits.size(), 1u);
  (*rt)->refresh();
  EXPECT_EQ((*rt)->context_for_hits("ninja").hits.size(), 2u);

  (*rt)->capture_turn_now("s1", 2, "User: hi\nAssistant: yo");
  EXPECT_TRUE(fs::exists(root / "turns" / "s1-2.toml"));
  fs::remove_all(root / "turns");
  (*rt)->capture_turn_now("s1", 3, "x");  // fails silently
  EXPECT_FALSE(fs::exists(root / "turns"));
}

TEST(MemoryRuntimeOpen, LimitAndCaptureSwitchAreHonoured) {
  TempDir tmp;
  fs::path root = tmp.path() / "mem";
  auto c = enabled_config(root);
  c.capture = false;
  c.inject_limit = 0;
  ASSERT_TRUE(paths::ensure_dirs(root));
  put_note(root, "n1", "explicit_note", "tea");
  auto rt = MemoryRuntime::open(c);
  ASSERT_TRUE(rt && *rt);
  EXPECT_EQ((*rt)->context_for(""), "");
  (*rt)->capture_turn_now("s", 1, "x");
  EXPECT_TRUE(fs::is_empty(root / "turns"));
}

// ---- back ends ----

TEST(MemoryBackends, LoadsSortsTogglesAndChecksHealth) {
  TempDir tmp;
  fs::path root = tmp.path();
  ASSERT_TRUE(paths::ensure_dirs(root));
  write_file(root / "backends" / "b.toml", "id = \"b\"\ntype = \"vector\"\nenabled = true\n");
  write_file(root / "backends" / "B", "id = \"B\"\ntype = \"command\"\n");
  write_file(root / "backends" / "a.toml", "id = \"a\"\ntype = \"fts\"\nenabled = true\n");
  write_file(root / "backends" / "f.toml", "id = \"f\"\ntype = \"fts\"\n[paths]\ndb = \"/no/such.db\"\n");
  write_file(root / "backends" / "neg.toml", "id = \"neg\"\ntype = \"fts\"\n[scope_weights]\nfts_hit = -1\n");
  write_file(root / "backends" / "junk.toml", "id = 3\n");
  config::MemoryConfig c;
  c.backends["B"].enabled = true;
  c.backends["zzz"].enabled = true;
  auto ms = backends::manifest::load(root, c);
  std::vector<std::string> ids;
  for (const auto& m : ms) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "f", "local"}));
  EXPECT_TRUE(ms[0].enabled);   // switched on by the configuration
  EXPECT_FALSE(ms[3].enabled);  // absent means off

  auto hs = backends::health(root, ms);
  ASSERT_EQ(hs.size(), 5u);
  EXPECT_EQ(hs[0].detail, "missing command");
  EXPECT_EQ(hs[1].detail, "missing paths.db");
  EXPECT_EQ(hs[2].detail, "unsupported backend type");
  EXPECT_EQ(hs[3].detail, "missing /no/such.db");
  EXPECT_EQ(hs[4].detail, "notes: " + (root / "notes").string());
  EXPECT_EQ(std::count_if(hs.begin(), hs.end(), [](auto& h) { return h.up; }), 1);
}

TEST(MemoryBackends, MatchExpressionAndUri) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"foo-bar, baz!", "\"foobar\" \"baz\""},
      {"!!! ...", ""},
      {"Caf\xc3\xa9 x2", "\"Caf\xc3\xa9\" \"x2\""},
      {"it's \"quoted\"", "\"its\" \"quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(backends::fts::match_expr(c.query), c.want) << c.query;
  EXPECT_EQ(backends::fts::immutable_uri("/tmp/a b#1?.db"), "file:/tmp/a%20b%231%3f.db?immutable=1");
  EXPECT_EQ(backends::fts::immutable_uri("/tmp/\xc3\xa9%.db"), "file:/tmp/\xc3\xa9%25.db?immutable=1");
}

TEST(MemoryBackends, RowScoresCountDownToZero) {
  auto hits = backends::fts::hits_of({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}, 2);
  std::vector<uint32_t> scores;
  for (const auto& h : hits) scores.push_back(h.score);
  EXPECT_EQ(scores, (std::vector<uint32_t>{2, 1, 0, 0}));
  EXPECT_EQ(hits[0].source, "fts_hit");
}

// Builds an FTS5 database with Debian's sqlite3 program.
bool make_fts_db(const fs::path& db, const std::string& inserts) {
  util::ProcessSpec spec;
  spec.argv = {"sqlite3", db.string(),
               "CREATE VIRTUAL TABLE nodes_fts USING fts5(id, body);" + inserts};
  spec.timeout = std::chrono::seconds(20);
  auto out = util::run_process(spec);
  return out && out->success();
}

TEST(MemoryBackends, FullTextFindsNotesByWords) {
  TempDir tmp;
  fs::path db = tmp.path() / "a b#1.db";
  if (!make_fts_db(db, "INSERT INTO nodes_fts VALUES ('n1', 'the deploy script lives in tools'),"
                       "('n2', 'tea is served at four'), ('n3', 'deploy on fridays never');"))
    GTEST_SKIP() << "sqlite3 program not available";
  backends::BackendManifest m{"idx", "fts", true, std::nullopt, {}, {{"db", db.string()}}, {}};
  auto hits = backends::fts::recall(m, "deploy!", 10);
  std::set<std::string> ids;
  for (const auto& h : hits) ids.insert(h.id);
  EXPECT_EQ(ids, (std::set<std::string>{"n1", "n3"}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, 40u);
  EXPECT_EQ(hits[1].score, 39u);
  EXPECT_EQ(backends::fts::recall(m, "deploy", 1).size(), 1u);
  EXPECT_TRUE(backends::fts::recall(m, "nothingmatches", 10).empty());
  EXPECT_TRUE(backends::fts::recall(m, "?!", 10).empty());
  EXPECT_TRUE(backends::fts::recall(m, "  ", 10).empty());

  // A number where the id should be gives no rows at all.
  fs::path bad = tmp.path() / "bad.db";
  ASSERT_TRUE(make_fts_db(bad, "INSERT INTO nodes_fts VALUES (5, 'deploy now'), ('x', 'deploy later');"));
  m.paths["db"] = bad.string();
  EXPECT_TRUE(backends::fts::recall(m, "deploy", 10).empty());
  // Not a database, or a database without the table.
  write_file(tmp.path() / "text.db", "hello");
  m.paths["db"] = (tmp.path() / "text.db").string();
  EXPECT_TRUE(backends::fts::recall(m, "deploy", 10).empty());
}

TEST(MemoryBackends, MergedRecallOrdersAcrossBackEnds) {
  TempDir tmp;
  fs::path root = tmp.path() / "mem";
  ASSERT_TRUE(paths::ensure_dirs(root));
  put_note(root, "local-1", "manifest_route", "deploy checklist");  // 90 + 10
  fs::path db = tmp.path() / "idx.db";
  if (!make_fts_db(db, "INSERT INTO nodes_fts VALUES ('f1', 'deploy a'), ('f2', 'deploy b');"))
    GTEST_SKIP() << "sqlite3 program not available";
  write_file(root / "backends" / "idx.toml",
             "id = \"idx\"\ntype = \"fts\"\nenabled = true\n[paths]\ndb = \"" + db.string() + "\"\n");
  auto hits = backends::recall(root, config::MemoryConfig{}, "deploy", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "local-1");
  EXPECT_EQ(hits[0].score, 100u);
  EXPECT_EQ(hits[1].score, 40u);
}

TEST(MemoryBackends, CommandLinesBecomeHits) {
  TempDir tmp;
  fs::path script = tmp.path() / "hits.sh";
  write_file(script, "#!/bin/sh\nprintf 'arg:%s\\r\\nsecond\\n\\nfourth' \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  backends::BackendManifest m{"ext", "command", true, script.string(), {"--q={query}"}, {}, {}};
  auto hits = backends::command::recall(m, "two words", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (MemoryHit{"ext-0", "arg:--q=two words", "external", 40}));
  EXPECT_EQ(hits[1].id, "ext-1");
  auto all = backends::command::recall(m, "", 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].text, "");
  EXPECT_EQ(all[3].text, "fourth");

  m.command = (tmp.path() / "missing").string();
  EXPECT_TRUE(backends::command::recall(m, "q", 5).empty());
  m.command = "false";
  EXPECT_TRUE(backends::command::recall(m, "q", 5).empty());
}

TEST(MemoryBackends, ACommandThatHangsIsEndedWithItsGroup) {
  TempDir tmp;
  fs::path script = tmp.path() / "hang.sh";
  fs::path marker = tmp.path() / "child.pid";
  // The program leaves a child behind that would outlive it; both must go.
  write_file(script, "#!/bin/sh\necho early\nsleep 30 &\necho $! > '" + marker.string() + "'\nwait\n");
  fs::permissions(script, fs::perms::owner_all);
  backends::BackendManifest m{"slow", "command", true, script.string(), {}, {}, {}};
  // Long enough for the shell to start its child and note it even on a
  // loaded machine; the program itself would run for 30 s.
  auto hits = backends::command::recall(m, "q", 5, std::chrono::seconds(2));
  EXPECT_TRUE(hits.empty());
  ASSERT_TRUE(fs::exists(marker));
  pid_t child = std::stoi(read_file(marker));
  // The group was killed: give the reaper a moment, then the child is gone.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vek::memory
