// The tool budget: the tools.toml record, the token estimate, brief
// descriptions, depth shaping and trimming.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/tool_budget.hpp"
#include "testing/test_support.hpp"

namespace vek::engine::tool_budget {
namespace {

using nlohmann::json;
using provider::ToolDef;

// The schema that depth shaping leaves on a reduced tool.
const json kStripped = json{{"type", "object"}, {"properties", json::object()}};

ToolDef def(std::string name, std::string description, json schema = json{{"type", "object"}}) {
  return ToolDef{std::move(name), std::move(description), std::move(schema)};
}

// A tool whose estimate is exactly `tokens` (for tokens >= 16).
ToolDef sized(std::string name, std::uint64_t tokens) {
  // name + description bytes B give (100 B + 7400) / 466 with a null schema
  // (4 bytes: "null").
  std::uint64_t bytes = (tokens * 466 - 7400 + 99) / 100;
  // For 100 tokens, bytes is (46600 - 7400 + 99) / 100 = 392, which leaves 384 for the description
  // of a tool named "list". The subtraction is unsigned, so `tokens` must be large enough to cover
  // the 4 schema bytes and the name.
  std::uint64_t desc = bytes - 4 - name.size();
  ToolDef d{std::move(name), std::string(desc, 'd'), json()};
  // Checks the inverse formula on each use, so a changed estimate shows up here before it confuses
  // the trimming tests.
  EXPECT_EQ(estimate::tool_tokens(d), tokens) << d.name;
  return d;
}

// Reduces a block to its names, so that a comparison covers both which tools were kept and their
// order.
std::vector<std::string> names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolBudgetEstimate, BytesOverFourPointSixSixPlusAFixedPart) {
  struct Case {
    ToolDef d;
    std::uint64_t want;
    const char* what;
  };
  // The first row has 200 + 4 + 100 = 304 bytes, and 37800 / 466 gives 81. The extra member
  // `,"b":1` adds 6 bytes, and 38400 / 466 gives 82. The row with invalid UTF-8 counts only its
  // 104 bytes of name and description.
  const std::vector<Case> cases = {
      // {"a":"..."} with 192 payload bytes is 200 bytes of compact JSON.
      {def("abcd", std::string(100, 'x'), json{{"a", std::string(192, 'y')}}), 81, "S=200 N=4 D=100"},
      {def("read", std::string(47, 'x'), kStripped), 33, "stripped schema, 47-byte brief"},
      // "é" is two bytes as UTF-8 (never \u00e9, which would be six).
      {def("abcd", std::string(100, 'x'), json{{"a", std::string(190, 'y') + "é"}}), 81, "UTF-8 bytes as written"},
      {def("abcd", std::string(100, 'x'), json{{"a", std::string(192, 'y')}, {"b", 1}}), 82, "more schema"},
      {def("abcd", std::string(100, 'x'), json{{"a", "\xff"}}), (100 * 104 + 7400) / 466,
       "a schema that cannot be written counts 0"},
      {def("", "", json()), (100 * 4 + 7400) / 466, "null schema"},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate::tool_tokens(c.d), c.want) << c.what;
}

TEST(ToolBudgetBrief, FirstSentenceCutBeforeByte72) {
  struct Case {
    std::string in, want;
  };
  // The rows of 69, 70 and 71 letters surround the limit. 69 letters plus " yy" are exactly 72
  // bytes and stay whole; 70 plus " yy" are 73 and are cut at the space. In "A.B. C" the first
  // full stop has no space after it and so does not end the sentence.
  const std::vector<Case> cases = {
      {"Search for a regex pattern within files. Three output modes: content, files_with_matches, count.",
       "Search for a regex pattern within files."},
      {"Write content to a file, REPLACING the file's entire contents (or creating it if it does not exist).",
       "Write content to a file, REPLACING the file's entire contents (or"},
      {"List a directory", "List a directory"},
      {"Ends with a stop.", "Ends with a stop."},
      {"A.B. C", "A.B."},
      {"", ""},
      {". Leading", "."},
      {std::string(80, 'x'), std::string(72, 'x')},
      {std::string(69, 'x') + " yy", std::string(69, 'x') + " yy"},
      {std::string(70, 'x') + " yy", std::string(70, 'x')},
      {std::string(71, 'x') + " yyy", std::string(71, 'x')},
      {"one " + std::string(100, 'z'), "one"},
      // Byte 72 falls inside "é" (bytes 71-72): the cut steps back to 71.
      {std::string(71, 'x') + "é" + std::string(10, 'x'), std::string(71, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(depth::brief(c.in), c.want) << c.in;

  std::string_view a = depth::brief("Cached once. Really.");
  // The argument is a temporary string that is gone after this statement. Comparing the data
  // pointers shows that the view refers to the cached text and not to the argument.
  std::string_view b = depth::brief(std::string("Cached once. Really."));
  EXPECT_EQ(a.data(), b.data()) << "each distinct text is cut once and kept";
}

// Each tool stands for one case: "read" is core, "bash" was used before and "grep" is neither, so
// only "grep" may change.
TEST(ToolBudgetDepth, OnlyUnusedToolsOutsideCoreAreReduced) {
  ToolBudgetConfig config;
  config.core = {"read"};
  std::vector<ToolDef> in = {def("read", "Read a file. Long.", json{{"type", "object"}, {"x", 1}}),
                             def("grep", "Search. With modes.", json{{"type", "object"}, {"x", 1}}),
                             def("bash", "Run a command. Details.", json{{"type", "object"}, {"x", 1}})};
  auto out = depth::shape(in, config, {"bash"});
  // Stops the test if the block changed its length or order, since the checks below go by index.
  ASSERT_EQ(names(out), names(in));
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[2], in[2]) << "a tool used earlier keeps its detail";
  EXPECT_EQ(out[1].description, "Search.");
  EXPECT_EQ(out[1].input_schema.get(), kStripped);
  EXPECT_EQ(out[1].input_schema.dump().size(), 33u);

  config.core.clear();
  EXPECT_EQ(depth::shape(in, config, {}), in) << "an empty core switches shaping off";
}

TEST(ToolBudgetTrim, PriorityOrderUnderTheCeiling) {
  // The estimates add up to 710, which is why the cases use 710 and 709 as the edge between an
  // untouched block and a trimmed one.
  std::vector<ToolDef> in = {sized("list", 100), sized("bash", 300), sized("read", 200), sized("glob", 50),
                             sized("zeta", 60)};
  struct Case {
    std::uint64_t max;
    std::vector<std::string> priority;
    std::vector<std::string> want;
    const char* what;
  };
  // With a ceiling of 709 the order is read 200, list 300, bash 600, glob 650 as running totals,
  // and zeta would reach 710 and is dropped. With 400, bash takes 300, read would make 500 and is
  // skipped, and list brings the total to exactly 400, which is allowed.
  const std::vector<Case> cases = {
      {0, {"read"}, {"list", "bash", "read", "glob", "zeta"}, "0 switches trimming off"},
      {710, {"read"}, {"list", "bash", "read", "glob", "zeta"}, "a block that fits is unchanged, in order"},
      {709, {"read", "list"}, {"read", "list", "bash", "glob"}, "listed first, then registry order"},
      {400, {"bash", "read", "list"}, {"bash", "list"}, "a tool that no longer fits is skipped"},
      {250, {"bash", "read", "list"}, {"read", "glob"}, "a first-priority tool above the ceiling is dropped"},
      {360, {"zeta", "glob", "list", "zeta"}, {"zeta", "glob", "list"},
       "a name listed twice ranks by its first place"},
      {10, {"read"}, {}, "nothing fits"},
  };
  for (const auto& c : cases) {
    ToolBudgetConfig config;
    config.max_tool_tokens = c.max;
    config.priority = c.priority;
    // `in` is copied into the call, so each case starts from the full block.
    auto out = trim::trim(in, config);
    EXPECT_EQ(names(out), c.want) << c.what;
    // A ceiling of 0 means no limit, so there is nothing to compare the total with.
    if (c.max) {
      EXPECT_LE(estimate::block_tokens(out), c.max) << c.what;
    }
  }
  EXPECT_TRUE(trim::trim({}, ToolBudgetConfig{5, {}, {}, {}}).empty());
}

TEST(ToolBudgetStore, UserFileReplacesTheBuiltInValuesOrIsRejected) {
  auto builtin = store::parse(store::builtin_text());
  // Must hold before going on: the parsed value is read below and serves as the expected result
  // wherever a case names none.
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->max_tool_tokens, 1200u);
  EXPECT_EQ(builtin->local_providers, std::vector<std::string>{"mlx"});
  EXPECT_EQ(builtin->priority,
            (std::vector<std::string>{"write", "read", "edit", "multi_edit", "apply_patch", "list", "glob", "grep",
                                      "bash", "todo_write", "todo_read", "code_search", "codemap", "web_fetch",
                                      "web_search"}));
  EXPECT_EQ(builtin->core, (std::vector<std::string>{"read", "write", "edit", "list"}));

  struct Case {
    std::optional<std::string> file;  // nothing: no file
    std::optional<ToolBudgetConfig> want;  // nothing: the built-in values
    const char* what;
  };
  // An empty document is valid and gives all defaults, with no local provider, while a rejected
  // one gives the built-in values. The rows keep these two outcomes apart.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "no file"},
      {"[tools]\nmax_tool_tokens = 1500\n", ToolBudgetConfig{1500, {}, {}, {}}, "only one key: no local provider"},
      {"", ToolBudgetConfig{}, "no [tools] table: all defaults"},
      {"[tools]\n", ToolBudgetConfig{}, "an empty table: all defaults"},
      {"[tools]\nlocal_providers = [\"ollama\"]\nadvertise = [\"bash\"]\nother = 3\n",
       ToolBudgetConfig{0, {}, {"ollama"}, {"bash"}}, "the older key, unknown keys ignored"},
      {"[tools]\ncore = [\"read\"]\nadvertise = [\"bash\"]\n", std::nullopt, "core and advertise together"},
      {"[tools]\nmax_tool_tokens = -1\n", std::nullopt, "a negative ceiling"},
      {"[tools]\npriority = \"read\"\n", std::nullopt, "a text where a list belongs"},
      {"[tools\n", std::nullopt, "not TOML"},
      {"[tools]\ncore = [\"r\xff\"]\n", std::nullopt, "not UTF-8"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that the row without a file does not find one left by an
    // earlier row.
    testing::TempHome home;
    if (c.file) testing::write_file(home.path() / ".vek" / "tools.toml", *c.file);
    // Rows without an expected value compare `load_config` with the parsed built-in text. This is
    // what keeps the literal in `load_config` and that text in agreement.
    EXPECT_EQ(store::load_config(), c.want.value_or(*builtin)) << c.what;
  }
}

TEST(ToolBudgetApply, OnlyLocalProvidersAreShapedAndTrimmed) {
  testing::TempHome home;
  // Registry order; descriptions with a second sentence to cut.
  std::vector<ToolDef> small = {def("list", "List. More."), def("grep", "Search. More."), def("read", "Read. More."),
                                def("web_fetch", "Fetch. More.")};

  // "MLX" is in the list to show that the case of the letters matters.
  for (const char* id : {"ollama", "lmstudio", "anthropic", "MLX"})
    EXPECT_EQ(apply(id, small, {}), small) << id << " is not local with the built-in values";

  auto out = apply("mlx", small, {});
  ASSERT_EQ(names(out), names(small)) << "a block under 1200 keeps registry order";
  EXPECT_EQ(out[0], small[0]);
  EXPECT_EQ(out[1].description, "Search.");
  EXPECT_EQ(out[3].description, "Fetch.");
  EXPECT_EQ(apply("mlx", small, {"grep"})[1], small[1]) << "called in an earlier turn: full detail";

  // A heavy block: core tools stay whole, so the total runs over 1200.
  std::vector<ToolDef> heavy = {sized("list", 300), sized("bash", 200), sized("read", 400), sized("write", 450),
                                sized("edit", 200), sized("other", 100)};
  // Running totals are write 450, read 850 and edit 1050; list would make 1350 and is skipped
  // although it is core. The descriptions of bash and other shrink to 72 bytes, so each costs
  // (10900 + 7400) / 466 = 39 or (11000 + 7400) / 466 = 39, and the total ends at 1128.
  auto trimmed = apply("mlx", heavy, {});
  EXPECT_LE(estimate::block_tokens(trimmed), 1200u);
  EXPECT_EQ(names(trimmed), (std::vector<std::string>{"write", "read", "edit", "bash", "other"}))
      << "priority order, the shaped sizes counted, unlisted last";

  // Rewriting the file inside the same test works because each `apply` reads it anew.
  testing::write_file(home.path() / ".vek" / "tools.toml",
                      "[tools]\nlocal_providers = [\"mlx\"]\nmax_tool_tokens = 0\ncore = [\"list\"]\n");
  out = apply("mlx", heavy, {});
  EXPECT_EQ(names(out), names(heavy)) << "0: nothing dropped";
  EXPECT_EQ(out[0], heavy[0]);
  // bash is now neither core nor used, so its description and schema are reduced even though
  // trimming is off.
  EXPECT_NE(out[1], heavy[1]) << "depth shaping still applies";

  testing::write_file(home.path() / ".vek" / "tools.toml",
                      "[tools]\nlocal_providers = [\"mlx\"]\nmax_tool_tokens = 700\ncore = []\npriority = [\"read\"]\n");
  out = apply("mlx", heavy, {});
  // read 400 plus list 300 meets the ceiling of 700 exactly. With an empty core the remaining
  // tools keep their full size, and none of them fits any more.
  EXPECT_EQ(names(out), (std::vector<std::string>{"read", "list"}));
  EXPECT_EQ(out[0], heavy[2]) << "an empty core reduces nothing";
}

}  // namespace
}  // namespace vek::engine::tool_budget
