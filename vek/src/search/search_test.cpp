#include "search/search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "search/fast_context.hpp"
#include "testing/test_support.hpp"
#include "tool/grep_tool.hpp"
#include "util/env.hpp"

namespace vek::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets PATH for one scope.
class PathGuard {
 public:
  explicit PathGuard(std::optional<std::string> value) : old_(util::env::get("PATH")) {
    if (value) {
      util::env::set("PATH", *value);
    } else {
      util::env::unset("PATH");
    }
  }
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

TEST(SearchEngine, NamesAndResolution) {
  EXPECT_EQ(engine_from_str("RipGrep"), Engine::Rg);
  EXPECT_EQ(engine_from_str("RG"), Engine::Rg);
  EXPECT_EQ(engine_from_str("grep"), Engine::Grep);
  EXPECT_EQ(engine_from_str("inproc"), Engine::InProcess);
  for (const char* name : {"Auto", "", "fast"}) EXPECT_EQ(engine_from_str(name), Engine::Auto) << name;

  testing::TempDir bin;
  testing::write_file(bin.path() / "grep", "");
  {
    PathGuard path(std::nullopt);
    EXPECT_EQ(resolve(Engine::Auto), Engine::InProcess);
  }
  {
    PathGuard path(bin.path().string());
    EXPECT_EQ(resolve(Engine::Rg), Engine::Grep);
    EXPECT_EQ(resolve(Engine::InProcess), Engine::InProcess);
  }
  {
    PathGuard path("/nonexistent");
    EXPECT_EQ(resolve(Engine::Grep), Engine::InProcess);
  }
}

TEST(SearchParse, RgAndGrepLines) {
  const fs::path root = "/r";
  EXPECT_EQ(parse_rg_json_line(R"({"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"x\n"},"line_number":3}})",
                               root),
            (Match{"/r/a.txt", "x\n", 3, true}));
  for (const char* line :
       {R"({"type":"context","data":{"path":{"text":"a"},"lines":{"text":"x"},"line_number":3}})",
        R"({"type":"summary","data":{}})", R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":"x"}}})",
        R"({"type":"match","data":{"path":{"bytes":"YQ=="},"lines":{"text":"x"},"line_number":1}})", "not json"})
    EXPECT_EQ(parse_rg_json_line(line, root), std::nullopt) << line;
  EXPECT_EQ(parse_grep_line("notes/a-1-b.txt:3:x"), (Match{"notes/a-1-b.txt", "x", 3, true}));
  EXPECT_EQ(parse_grep_line("notes/a.txt-4-y"), (Match{"notes/a.txt", "y", 4, false}));
  EXPECT_EQ(parse_grep_line("--"), std::nullopt);
  EXPECT_EQ(parse_grep_line("a:99999999999999999999999:x"), std::nullopt);
}

TEST(SearchScan, ContextWindowsAndBadInput) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.txt", "1\n2\n3\n4\n5 hit\n6 hit\n7\n8 hit\n9\n");
  testing::write_file(dir.path() / "bad.txt", "hit \xff\n");
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");
  SearchQuery q;
  q.pattern = "hit";
  q.context_lines = 1;
  q.glob = "a.txt";
  const fs::path a = dir.path() / "a.txt";
  EXPECT_EQ(inproc_scan(q, dir.path()), (std::vector<Match>{{a, "4", 4, false},
                                                            {a, "5 hit", 5, true},
                                                            {a, "6 hit", 6, false},
                                                            {a, "7", 7, false},
                                                            {a, "8 hit", 8, true},
                                                            {a, "9", 9, false}}));
  q.glob.reset();
  q.context_lines = 0;
  // Neither the file of invalid UTF-8 nor the link is read.
  EXPECT_EQ(inproc_scan(q, dir.path()).size(), 3u);
  q.pattern = "(";
  EXPECT_TRUE(inproc_scan(q, dir.path()).empty());
  EXPECT_TRUE(apply_limit({{a, "x", 1, true}}, 0).empty());
}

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
    std::sort(got.begin(), got.end(), [](const Match& x, const Match& y) { return x.path < y.path; });
    ASSERT_EQ(got.size(), 2u) << static_cast<int>(e);
    EXPECT_EQ(got[0].path, dir.path() / "b.txt");
    EXPECT_EQ(got[1].path, dir.path() / "src" / "a.c");
    EXPECT_EQ(got[1].line, 1u);
  }
  // A pattern grep rejects as a basic expression still finds through the
  // in-process engine.
  q.engine = Engine::Grep;
  q.pattern = "re(?:try)";
  EXPECT_EQ(run(q, dir.path()).size(), 2u);
}

TEST(SearchFormat, MarkersAndSeparators) {
  const fs::path a = "a.txt";
  const std::vector<Match> m = {{a, "c4", 4, false}, {a, "m5", 5, true}, {a, "c6", 6, false}, {a, "m9", 9, true}};
  EXPECT_EQ(format_matches(m, true),
            (std::vector<std::string>{"a.txt: 4: c4", "a.txt:>5: m5", "a.txt: 6: c6", "--", "a.txt:>9: m9"}));
  EXPECT_EQ(format_matches(m, false).size(), 4u);
}

TEST(SearchBridge, KeepsANonEmptyValue) {
  util::env::set("VEK_SEARCH_BACKEND", "");
  bridge_from_config("rg");
  EXPECT_EQ(util::env::get("VEK_SEARCH_BACKEND"), "rg");
  util::env::set("VEK_SEARCH_BACKEND", "grep");
  bridge_from_config("rg");
  EXPECT_EQ(util::env::get("VEK_SEARCH_BACKEND"), "grep");
  util::env::unset("VEK_SEARCH_BACKEND");
}

TEST(GrepTool, PagingModesAndErrors) {
  testing::TempDir dir;
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "hit " + std::to_string(i) + "\n";
  testing::write_file(dir.path() / "many.txt", many);
  const tool::grep::GrepTool tool;
  const auto call = [&](json input) { return tool.call(std::move(input), dir.path()); };
  EXPECT_EQ(call(json::object()).text, "tool error [input]: missing field 'pattern'");
  EXPECT_EQ(call(json{{"pattern", 5}}).text, "tool error [input]: missing field 'pattern'");
  EXPECT_TRUE(call(json{{"pattern", "("}}).text.starts_with("invalid regex: "));
  EXPECT_TRUE(call(json{{"pattern", "x"}, {"glob", "../*"}}).is_error);
  EXPECT_TRUE(call(json{{"pattern", "x"}, {"glob", "/etc/*"}}).is_error);

  const std::string first = call(json{{"pattern", "hit"}, {"head_limit", 10}, {"engine", "inproc"}}).text;
  EXPECT_TRUE(first.ends_with("\n... (showing 10 of 25 results, offset 0)")) << first;
  EXPECT_TRUE(first.starts_with((dir.path() / "many.txt").string() + ":>1: hit 1\n"));
  const std::string last = call(json{{"pattern", "hit"}, {"head_limit", 10}, {"offset", 20}, {"engine", "inproc"}}).text;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4);
  EXPECT_TRUE(last.ends_with(":>25: hit 25"));
  EXPECT_EQ(call(json{{"pattern", "hit"}, {"output_mode", "count"}}).text, "25");
  EXPECT_EQ(call(json{{"pattern", "nothing-here"}}).text, "(no matches)");
  EXPECT_EQ(call(json{{"pattern", "nothing-here"}, {"output_mode", "count"}}).text, "0");
}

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

TEST(CodeSearch, ProbeWordsAndOutput) {
  EXPECT_EQ(fast_context::probe_pattern("where is the retry handled"), "where|retry|handled");
  EXPECT_EQ(fast_context::probe_pattern("Parse JSON"), "parse|json");
  EXPECT_EQ(fast_context::probe_pattern("a b c"), "");
  EXPECT_EQ(fast_context::probe_pattern("\xe3\x80\x80\xc3\x89T\xc3\x89S\xc2\xa0word"), "\xc3\xa9t\xc3\xa9s|word");
  testing::TempDir dir;
  testing::write_file(dir.path() / "notes" / "a.txt", "x\nx\nx\nx\nx\nx\nretry loop\n");
  const tool::grep::CodeSearchTool tool;
  EXPECT_EQ(tool.call(json{{"query", "RETRY"}}, dir.path()).text,
            (dir.path() / "notes" / "a.txt").string() + ":7  retry loop\n");
  EXPECT_EQ(tool.call(json{{"query", "a b c"}}, dir.path()).text, "(no results)");
  EXPECT_EQ(tool.call(json{{"query", "retry"}, {"max_results", 0}}, dir.path()).text, "(no results)");
  EXPECT_EQ(tool.call(json::object(), dir.path()).text, "tool error [input]: missing field 'query'");
}

}  // namespace
}  // namespace vek::search
