/*
 * Pins down what a content search returns and how its result is shown. The smaller tests hand
 * fixed text to the parsers and formatters; the larger ones lay out files in a temporary folder,
 * put the same query through rg, grep and the in-process scan and hold the answers against one
 * expectation. An engine whose program is not on PATH gives way to another, so these comparisons
 * also run on a machine without rg, though they then compare fewer engines. PATH and
 * VEK_SEARCH_BACKEND belong to the whole process, so a test that changes one restores or removes
 * it before it ends.
 */
#include "search/search.hpp"

#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "search/fast_context.hpp"
#include "testing/test_support.hpp"
#include "search/grep_tool.hpp"
#include "util/env.hpp"

namespace vek::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets PATH for one scope.
class PathGuard {
 public:
  // The old value is read in the initializer list, before the body changes PATH. An empty optional
  // means PATH is removed altogether, which is a different state from a PATH that names a folder
  // without programs.
  explicit PathGuard(std::optional<std::string> value) : old_(util::env::get("PATH")) {
    if (value) {
      util::env::set("PATH", *value);
    } else {
      util::env::unset("PATH");
    }
  }
  // A PATH that was unset before the guard is unset again, not left behind as an empty string.
  ~PathGuard() {
    if (old_) {
      util::env::set("PATH", *old_);
    } else {
      util::env::unset("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Covers the two steps from a configured name to an engine: reading the name, then falling back by
// what PATH offers.
TEST(SearchEngine, NamesAndResolution) {
  // Names are compared without regard to case.
  EXPECT_EQ(engine_from_str("RipGrep"), Engine::Rg);
  EXPECT_EQ(engine_from_str("RG"), Engine::Rg);
  EXPECT_EQ(engine_from_str("grep"), Engine::Grep);
  EXPECT_EQ(engine_from_str("inproc"), Engine::InProcess);
  // An unknown name such as "fast" is no error; it means the same as asking for no particular
  // engine.
  for (const char* name : {"Auto", "", "fast"}) EXPECT_EQ(engine_from_str(name), Engine::Auto) << name;

  // An empty file named grep is enough here, because resolve only looks the program up and nothing
  // is run.
  testing::TempDir bin;
  testing::write_file(bin.path() / "grep", "");
  {
    PathGuard path(std::nullopt);
    // The braces around each guard matter: PATH must be restored before the next guard saves it.
    EXPECT_EQ(resolve(Engine::Auto), Engine::InProcess);
  }
  {
    PathGuard path(bin.path().string());
    // Rg is wanted but only grep is on this PATH, so the choice moves one step down the chain.
    EXPECT_EQ(resolve(Engine::Rg), Engine::Grep);
    // An explicit InProcess stays as it is, even though grep could be found.
    EXPECT_EQ(resolve(Engine::InProcess), Engine::InProcess);
  }
  {
    PathGuard path("/nonexistent");
    // PATH is set but its folder does not exist, so the last engine, which needs no program, is
    // left.
    EXPECT_EQ(resolve(Engine::Grep), Engine::InProcess);
  }
}

// The parsers take one line of program output at a time and answer nullopt for a line that is not
// a usable hit.
TEST(SearchParse, RgAndGrepLines) {
  const fs::path root = "/r";
  // The relative path is joined to the root, giving /r/a.txt, and the line end that rg includes in
  // the text is dropped.
  EXPECT_EQ(parse_rg_json_line(R"({"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"x\n"},"line_number":3}})",
                               root),
            (Match{"/r/a.txt", "x", 3, true}));
  // A context record has the same shape as a match but clears is_match. Both characters of a CR LF
  // line end go.
  EXPECT_EQ(parse_rg_json_line(R"({"type":"context","data":{"path":{"text":"a"},"lines":{"text":"y\r\n"},"line_number":2}})",
                               root),
            (Match{"/r/a", "y", 2, false}));
  // Four kinds of line are passed over without an error: a record of another type, a match without
  // a line number, a path given as bytes instead of text, and text that is not JSON.
  for (const char* line :
       {R"({"type":"summary","data":{}})", R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":"x"}}})",
        R"({"type":"match","data":{"path":{"bytes":"YQ=="},"lines":{"text":"x"},"line_number":1}})", "not json"})
    EXPECT_EQ(parse_rg_json_line(line, root), std::nullopt) << line;
  // The file name itself contains "-1-", which looks like the mark of a context line. The split
  // has to come at ":3:" or the path would be cut short to notes/a.
  EXPECT_EQ(parse_grep_line("notes/a-1-b.txt:3:x"), (Match{"notes/a-1-b.txt", "x", 3, true}));
  // With grep, colons around the number mark a match and dashes mark a context line.
  EXPECT_EQ(parse_grep_line("notes/a.txt-4-y"), (Match{"notes/a.txt", "y", 4, false}));
  // grep prints this line between groups of context; it names no file.
  EXPECT_EQ(parse_grep_line("--"), std::nullopt);
  // The number does not fit in 64 bits, so the line is dropped instead of being reported with a
  // wrapped line number.
  EXPECT_EQ(parse_grep_line("a:99999999999999999999999:x"), std::nullopt);
}

// Calls the in-process scan directly, so no other engine can step in and hide what it leaves out.
TEST(SearchScan, ContextWindowsAndBadInput) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.txt", "1\n2\n3\n4\n5 hit\n6 hit\n7\n8 hit\n9\n");
  // The byte 0xff cannot occur in valid UTF-8, so this file has a hit that must not be reported.
  testing::write_file(dir.path() / "bad.txt", "hit \xff\n");
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");
  SearchQuery q;
  q.pattern = "hit";
  q.context_lines = 1;
  q.glob = "a.txt";
  const fs::path a = dir.path() / "a.txt";
  EXPECT_EQ(inproc_scan(q, dir.path()).matches, (std::vector<Match>{{a, "4", 4, false},
                                                            {a, "5 hit", 5, true},
                                                            {a, "6 hit", 6, true},
                                                            {a, "7", 7, false},
                                                            {a, "8 hit", 8, true},
                                                            {a, "9", 9, false}}));
  // Without the glob, bad.txt and link.txt become candidates too. The three hits expected below
  // are those of a.txt alone; reading bad.txt would add one and following the link three more.
  q.glob.reset();
  q.context_lines = 0;
  // Neither the file of invalid UTF-8 nor the link is read.
  EXPECT_EQ(inproc_scan(q, dir.path()).matches.size(), 3u);
  // An unclosed group does not compile as a pattern; the scan answers with an empty result and
  // does not throw.
  q.pattern = "(";
  EXPECT_TRUE(inproc_scan(q, dir.path()).matches.empty());
  // A limit of zero is taken literally and does not mean unlimited.
  EXPECT_TRUE(apply_limit({{a, "x", 1, true}}, 0).empty());
}

// Checks that the choice of engine does not change the hits, and that a pattern one engine cannot
// handle still gets an answer.
TEST(SearchRun, EnginesAgreeAndFallBack) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "src" / "a.c", "int retry = 1;\nint other;\n");
  testing::write_file(dir.path() / "b.txt", "Retry later\n");
  SearchQuery q;
  q.pattern = "retry";
  q.case_insensitive = true;
  for (Engine e : {Engine::Rg, Engine::Grep, Engine::InProcess}) {
    q.engine = e;
    std::vector<Match> got = run(q, dir.path());
    // Order is not what this test is about, so the hits are sorted by path to make the indexes
    // below fixed: b.txt first, then src/a.c.
    std::sort(got.begin(), got.end(), [](const Match& x, const Match& y) { return x.path < y.path; });
    // An ASSERT, not an EXPECT: with fewer than two hits the test must stop here, before got[0]
    // and got[1] are read.
    ASSERT_EQ(got.size(), 2u) << static_cast<int>(e);
    EXPECT_EQ(got[0].path, dir.path() / "b.txt");
    EXPECT_EQ(got[1].path, dir.path() / "src" / "a.c");
    EXPECT_EQ(got[1].line, 1u);
  }
  // A pattern grep rejects as a basic expression still finds through the
  // in-process engine.
  q.engine = Engine::Grep;
  // case_insensitive is still set from above, so "Retry" in b.txt counts and both files are found
  // again.
  q.pattern = "re(?:try)";
  EXPECT_EQ(run(q, dir.path()).size(), 2u);
}

// Every engine gives the same output, byte for byte: lines without their
// line ends (CR LF ones too), context lines, files in one order.
TEST(SearchRun, EveryEngineGivesTheSameOutput) {
  // The four files differ in their line ends and in how hits lie: a hit with a line on each side,
  // CR LF ends, a last line without a line end, and hits that are adjacent or split by empty
  // lines.
  testing::TempDir dir;
  testing::write_file(dir.path() / "b.txt", "one\nhit two\nthree\n");
  testing::write_file(dir.path() / "a" / "crlf.txt", "x\r\nhit y\r\nz\r\n");
  testing::write_file(dir.path() / "c.txt", "first\nlast hit");
  testing::write_file(dir.path() / "d.txt", "hit\nhit\n\nmiddle\n\nhit\n");
  struct Case {
    const char* name;
    uint64_t context;
  };
  for (const Case& c : {Case{"hits only", 0}, Case{"with context", 1}}) {
    std::map<Engine, std::vector<std::string>> out;
    for (Engine engine : {Engine::Rg, Engine::Grep, Engine::InProcess}) {
      SearchQuery q;
      q.pattern = "hit";
      q.context_lines = c.context;
      q.engine = engine;
      // Comparing formatted lines checks path, number, marker and text at once, and the order of
      // the files as well. The results are deliberately not sorted.
      out[engine] = format_matches(run(q, dir.path()), c.context > 0);
      for (const auto& l : out[engine]) EXPECT_FALSE(l.ends_with('\n') || l.ends_with('\r')) << c.name << ": " << l;
    }
    // The in-process output serves as the reference for the other two, so equality with it also
    // makes rg and grep equal to each other.
    EXPECT_EQ(out[Engine::Rg], out[Engine::InProcess]) << c.name;
    EXPECT_EQ(out[Engine::Grep], out[Engine::InProcess]) << c.name;
    // Without context there are 6 hits. With it the files give 3 + 3 + 2 + 5 = 13 lines, and a
    // separator before each of the 5 matches after the first makes 18.
    EXPECT_EQ(out[Engine::InProcess].size(), c.context ? 18u : 6u) << c.name;
  }
}

// Every engine searches the same files, so the answer does not depend on
// which one ran (nor on rg finding nothing and grep taking over): nothing
// inside .git, no hidden names unless the file filter names them, no
// ignored files. The project sits both in a plain folder and below a hidden
// one, which must not hide the project itself.
TEST(SearchRun, EveryEngineSearchesTheSameFiles) {
  // Files no search without a hidden-naming filter may find also hold "hook".
  const std::vector<std::string> visible = {"a.txt", "sub/b.txt"};
  // Three separate rules are at work: names that start with a dot ("..dots" is one, and is not the
  // parent folder), anything in .git, and the two paths that the .gitignore written below
  // excludes.
  const std::vector<std::string> left_out = {
      ".hidden.txt", ".hid/c.txt",   "..dots/d.txt",  ".git/hooks/pre-commit.sample",
      ".git/e.txt",  "build/out.txt", "sub/skip.log", ".github/w.txt",
  };
  struct Case {
    const char* name;
    std::optional<std::string> glob;
    const char* pattern;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"whole tree", std::nullopt, "needle", {"a.txt", "sub/b.txt"}},
      {"only in hidden, .git and ignored files", std::nullopt, "hook", {}},
      {"glob over the tree", "**/*.txt", "needle", {"a.txt", "sub/b.txt"}},
      {"glob naming a hidden folder", ".github/**", "needle", {".github/w.txt"}},
      {"glob naming hidden files", "**/.*", "needle", {".hidden.txt"}},
  };
  for (const char* parent : {"plain", ".hidden-parent"}) {
    testing::TempDir dir;
    // Hidden names count only from the project folder downwards, so .hidden-parent above it must
    // make no difference.
    const fs::path project = dir.path() / parent / "project";
    for (const auto& f : visible) testing::write_file(project / f, "needle\n");
    // The word "hook" appears in these files only, so the second case proves that an engine coming
    // up empty does not lead to a later one that searches more widely.
    for (const auto& f : left_out) testing::write_file(project / f, "needle\nhook\n");
    testing::write_file(project / ".gitignore", "build/\n*.log\n");
    for (const Case& c : cases) {
      for (Engine engine : {Engine::Rg, Engine::Grep, Engine::InProcess}) {
        SearchQuery q;
        q.pattern = c.pattern;
        q.glob = c.glob;
        q.engine = engine;
        std::vector<std::string> got;
        for (const Match& m : run(q, project)) {
          EXPECT_TRUE(m.path.is_absolute()) << m.path;
          // Paths are turned back into project-relative names, because the temporary folder
          // differs on each run.
          got.push_back(m.path.lexically_relative(project).string());
        }
        // Sorting comes first because unique removes only neighbouring duplicates. What is
        // compared is the set of files, not the number of hits in them.
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        std::vector<std::string> want = c.found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << parent << " / " << c.name << " / engine " << static_cast<int>(engine);
      }
    }
  }
}

// Links never carry a search out of the searched folder, whatever the
// engine: each case lays out a project beside an outside folder holding
// "needle outside", and no hit may come from there. Hits through a link
// that stays inside are allowed; the real file's hit must be found.
TEST(SearchRun, LinksAndGlobsStayInsideTheFolder) {
  // Each case describes its links through a plain function pointer, which is why the lambdas below
  // capture nothing and get both folders as arguments.
  struct Case {
    const char* name;
    std::optional<std::string> glob;
    void (*lay_out)(const fs::path& project, const fs::path& outside);
    bool expect_inside_hit;  // "needle inside" from real.txt must be found
  };
  const Case cases[] = {
      {"link to a folder outside, glob through it", "etc/*.txt",
       [](const fs::path& p, const fs::path& o) { fs::create_directory_symlink(o, p / "etc"); }, false},
      {"link to a folder outside, exact file", "etc/secret.txt",
       [](const fs::path& p, const fs::path& o) { fs::create_directory_symlink(o, p / "etc"); }, false},
      {"link to a folder outside, whole tree", std::nullopt,
       [](const fs::path& p, const fs::path& o) { fs::create_directory_symlink(o, p / "etc"); }, true},
      {"link to a file outside, named", "leak.txt",
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "secret.txt", p / "leak.txt"); }, false},
      {"link to a file outside, whole tree", std::nullopt,
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "secret.txt", p / "leak.txt"); }, true},
      {"link to a file outside, deeper folder", "sub/*.txt",
       [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "secret.txt", p / "sub" / "leak.txt"); },
       true},
      {"link inside to inside", std::nullopt,
       [](const fs::path& p, const fs::path&) {
         // Both links lead back into the project. The same text may then be reported under more
         // than one path, so the test asks only that a hit is there and sets no count.
         fs::create_directory_symlink(p / "sub", p / "alias");
         fs::create_symlink(p / "sub" / "real.txt", p / "alias.txt");
       },
       true},
      {"'..' in glob", "../outside/*.txt", [](const fs::path&, const fs::path&) {}, false},
      {"'..' inside a glob", "sub/../../outside/secret.txt", [](const fs::path&, const fs::path&) {}, false},
      {"absolute glob", "{outside}/*.txt", [](const fs::path&, const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    for (Engine engine : {Engine::Rg, Engine::Grep, Engine::InProcess}) {
      // A new folder for each engine and case keeps the links of one layout out of the next.
      testing::TempDir dir;
      const fs::path project = dir.path() / "project";
      const fs::path outside = dir.path() / "outside";
      testing::write_file(outside / "secret.txt", "needle outside\n");
      // Written before lay_out runs, because one case places its link in project/sub and needs
      // that folder to exist.
      testing::write_file(project / "sub" / "real.txt", "needle inside\n");
      c.lay_out(project, outside);
      SearchQuery q;
      q.pattern = "needle";
      q.glob = c.glob;
      if (q.glob && q.glob->starts_with("{outside}")) q.glob = outside.string() + q.glob->substr(9);
      q.engine = engine;
      const std::string where = fmt::format("{} / engine {}", c.name, static_cast<int>(engine));
      bool inside_hit = false;
      for (const Match& m : run(q, project)) {
        // The text is checked and not the path, since a leak through a link would carry a path
        // that looks as if it were inside the project.
        EXPECT_EQ(m.text.find("outside"), std::string::npos) << where << ": " << m.path;
        if (m.text.starts_with("needle inside")) inside_hit = true;
      }
      // Only a required hit is checked; where none is required, an inside hit is not treated as a
      // failure.
      if (c.expect_inside_hit) {
        EXPECT_TRUE(inside_hit) << where;
      }
    }
  }
}

// Output past the engine's bound is cut, and the answer says so with the
// number of matches seen instead of claiming there are none.
TEST(SearchRun, OutputCutIsReported) {
  // The 2000 lines come to about 30 KB, well past the 8192 byte bound, so all three engines have
  // to stop early.
  testing::TempDir dir;
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += fmt::format("hit number {}\n", i);
  testing::write_file(dir.path() / "big.txt", lines);
  struct Case {
    size_t max_output;
    bool some_seen;  // whether any whole match fits under the bound
  };
  // The first matching line, "hit number 0", is 12 characters long. A bound of 10 therefore leaves
  // no whole match, which is the case where a cut could be mistaken for an empty result.
  for (const Case c : {Case{8192, true}, Case{10, false}}) {
    for (Engine engine : {Engine::Rg, Engine::Grep, Engine::InProcess}) {
      SearchQuery q;
      q.pattern = "hit";
      q.engine = engine;
      q.max_output = c.max_output;
      const std::string where = fmt::format("cap {} / engine {}", c.max_output, static_cast<int>(engine));
      const SearchResult r = search(q, dir.path());
      EXPECT_TRUE(r.cut) << where;
      EXPECT_LT(r.matches.size(), 2000u) << where;
      EXPECT_EQ(!r.matches.empty(), c.some_seen) << where;
      // The same result goes through the formatter, because a cut that is recorded but not shown
      // would still mislead the reader.
      const std::string content = tool::grep::format_result(r, "content", 0, 250, 0).text;
      EXPECT_NE(content, "(no matches)") << where;
      EXPECT_NE(content.find(fmt::format("cut at its size limit after {} matches", r.matches.size())),
                std::string::npos)
          << where << ": " << content;
      // A count taken from cut output is only a lower bound, and the text has to say so.
      EXPECT_TRUE(tool::grep::format_result(r, "count", 0, 250, 0).text.starts_with(
          fmt::format("at least {} (", r.matches.size())))
          << where;
    }
  }
  // Under the bound nothing is cut.
  SearchQuery q;
  // The default bound of 256 MiB is far above this file, so the same data now has to come back
  // whole.
  q.pattern = "hit";
  q.engine = Engine::InProcess;
  const SearchResult whole = search(q, dir.path());
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.matches.size(), 2000u);
}

// Gives hand-made results to the formatter, so sizes and cuts can be tested without large files or
// a running engine.
TEST(GrepTool, ResultNotes) {
  const fs::path a = "a.txt";
  struct Case {
    const char* name;
    SearchResult result;
    const char* mode;
    std::string expect;
  };
  // The result fields are, in order, the matches, the cut flag and the number of files left out
  // for size. A note follows the hits on a new line, follows a count after a space, and replaces
  // "(no matches)" when there are no hits.
  const Case cases[] = {
      {"plain", {{{a, "x", 1, true}}, false, 0}, "content", "a.txt:>1: x"},
      {"plain count", {{{a, "x", 1, true}}, false, 0}, "count", "1"},
      {"none", {}, "content", "(no matches)"},
      {"cut with hits", {{{a, "x", 1, true}}, true, 0}, "content",
       "a.txt:>1: x\n... (search output cut at its size limit after 1 matches; more may exist: narrow the pattern "
       "or glob)"},
      {"cut before any hit", {{}, true, 0}, "files_with_matches",
       "(search output cut at its size limit after 0 matches; more may exist: narrow the pattern or glob)"},
      {"large file left out", {{}, false, 2}, "content", "(2 files over 64 MiB not searched)"},
      {"large file left out, count", {{{a, "x", 1, true}}, false, 1}, "count", "1 (1 file over 64 MiB not searched)"},
      {"context lines are not counted", {{{a, "c", 1, false}, {a, "x", 2, true}}, false, 0}, "count", "1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tool::grep::format_result(c.result, c.mode, 0, 250, 0).text, c.expect) << c.name;
}

// The marker after the colon is ">" for a match and a space for context.
TEST(SearchFormat, MarkersAndSeparators) {
  const fs::path a = "a.txt";
  const std::vector<Match> m = {{a, "c4", 4, false}, {a, "m5", 5, true}, {a, "c6", 6, false}, {a, "m9", 9, true}};
  EXPECT_EQ(format_matches(m, true),
            (std::vector<std::string>{"a.txt: 4: c4", "a.txt:>5: m5", "a.txt: 6: c6", "--", "a.txt:>9: m9"}));
  EXPECT_EQ(format_matches(m, false).size(), 4u);
}

TEST(SearchBridge, KeepsANonEmptyValue) {
  // An empty value counts as not set, so the configured backend is taken; the second half shows
  // that a real value wins over it.
  util::env::set("VEK_SEARCH_BACKEND", "");
  bridge_from_config("rg");
  EXPECT_EQ(util::env::get("VEK_SEARCH_BACKEND"), "rg");
  util::env::set("VEK_SEARCH_BACKEND", "grep");
  bridge_from_config("rg");
  EXPECT_EQ(util::env::get("VEK_SEARCH_BACKEND"), "grep");
  // Removed so that later tests in this process do not inherit the backend.
  util::env::unset("VEK_SEARCH_BACKEND");
}

// Drives the tool through its JSON input, as a caller would, and checks the exact texts it answers
// with.
TEST(GrepTool, PagingModesAndErrors) {
  testing::TempDir dir;
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "hit " + std::to_string(i) + "\n";
  testing::write_file(dir.path() / "many.txt", many);
  const tool::grep::GrepTool tool;
  const auto call = [&](json input) { return tool.call(std::move(input), dir.path()); };
  EXPECT_EQ(call(json::object()).text, "tool error [input]: missing field 'pattern'");
  // A field of the wrong type is reported in the same words as a missing one.
  EXPECT_EQ(call(json{{"pattern", 5}}).text, "tool error [input]: missing field 'pattern'");
  // The tool reports a bad pattern, whereas inproc_scan given the same "(" just returns nothing.
  EXPECT_TRUE(call(json{{"pattern", "("}}).text.starts_with("invalid regex: "));
  // Globs that leave the folder are an error at this level. The plain search function finds
  // nothing for them and gives no reason.
  EXPECT_TRUE(call(json{{"pattern", "x"}, {"glob", "../*"}}).is_error);
  EXPECT_TRUE(call(json{{"pattern", "x"}, {"glob", "/etc/*"}}).is_error);

  // The engine is named so that the paging checks do not depend on which programs are installed.
  const std::string first = call(json{{"pattern", "hit"}, {"head_limit", 10}, {"engine", "inproc"}}).text;
  EXPECT_TRUE(first.ends_with("\n... (showing 10 of 25 results, offset 0)")) << first;
  EXPECT_TRUE(first.starts_with((dir.path() / "many.txt").string() + ":>1: hit 1\n"));
  // Skipping 20 of 25 leaves results 21 to 25. Five lines have four line breaks between them, and
  // the page reaches the end, so no "showing" note follows.
  const std::string last = call(json{{"pattern", "hit"}, {"head_limit", 10}, {"offset", 20}, {"engine", "inproc"}}).text;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4);
  EXPECT_TRUE(last.ends_with(":>25: hit 25"));
  // A count is a bare number, and zero hits give "0" where the content mode gives a sentence.
  EXPECT_EQ(call(json{{"pattern", "hit"}, {"output_mode", "count"}}).text, "25");
  EXPECT_EQ(call(json{{"pattern", "nothing-here"}}).text, "(no matches)");
  EXPECT_EQ(call(json{{"pattern", "nothing-here"}, {"output_mode", "count"}}).text, "0");
}

// b.txt has two hits but is listed once, a.txt comes first although it was written second, and
// build/out.txt is left out by the ignore file.
TEST(GrepTool, FilesModeAndIgnoredFiles) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "b.txt", "hit\nhit\n");
  testing::write_file(dir.path() / "a.txt", "hit\n");
  testing::write_file(dir.path() / "build" / "out.txt", "hit\n");
  testing::write_file(dir.path() / ".gitignore", "build/\n");
  const tool::grep::GrepTool tool;
  EXPECT_EQ(tool.call(json{{"pattern", "hit"}, {"output_mode", "files_with_matches"}, {"engine", "inproc"}}, dir.path())
                .text,
            (dir.path() / "a.txt").string() + "\n" + (dir.path() / "b.txt").string());
}

// A free-text query is reduced to a pattern of lower-case words joined by "|", which is then
// searched for.
TEST(CodeSearch, ProbeWordsAndOutput) {
  // "is" and "the" are dropped while "where" stays, so not every question word is filtered out.
  EXPECT_EQ(fast_context::probe_pattern("where is the retry handled"), "where|retry|handled");
  EXPECT_EQ(fast_context::probe_pattern("Parse JSON"), "parse|json");
  // No word is left here, and the empty pattern must lead to no results further down, not to a
  // match on every line.
  EXPECT_EQ(fast_context::probe_pattern("a b c"), "");
  // Spaces of more than one byte split words too, and a capital letter outside ASCII is lowered
  // like the others.
  EXPECT_EQ(fast_context::probe_pattern("\xe3\x80\x80\xc3\x89T\xc3\x89S\xc2\xa0word"), "\xc3\xa9t\xc3\xa9s|word");
  testing::TempDir dir;
  testing::write_file(dir.path() / "notes" / "a.txt", "x\nx\nx\nx\nx\nx\nretry loop\n");
  const tool::grep::CodeSearchTool tool;
  EXPECT_EQ(tool.call(json{{"query", "RETRY"}}, dir.path()).text,
            (dir.path() / "notes" / "a.txt").string() + ":7  retry loop");
  EXPECT_EQ(tool.call(json{{"query", "a b c"}}, dir.path()).text, "(no results)");
  // As with the search limit, zero results asked for means zero given.
  EXPECT_EQ(tool.call(json{{"query", "retry"}, {"max_results", 0}}, dir.path()).text, "(no results)");
  EXPECT_EQ(tool.call(json::object(), dir.path()).text, "tool error [input]: missing field 'query'");
}

}  // namespace
}  // namespace vek::search
