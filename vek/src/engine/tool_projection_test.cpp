// Tool projection: the family table, the mode, wording rules, projecting,
// the family line, widening, the first-round choice and the dispatch
// between projection and budget.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/tool_budget.hpp"
#include "engine/tool_projection.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::engine::tool_projection {
namespace {

using nlohmann::json;
using provider::ToolChoice;
using provider::ToolDef;

// Parses the compiled-in text rather than calling table::table(), so a tool_families.toml in the
// real home has no effect; value() throws if the text stops parsing.
FamilyTable builtin() { return table::parse(table::builtin_text()).value(); }

// The description has two sentences so that the apply test can tell a reduced definition, "grep
// tool.", from the full "grep tool. Details.".
std::vector<ToolDef> defs(const std::vector<std::string>& names) {
  std::vector<ToolDef> out;
  for (const auto& n : names) out.push_back(ToolDef{n, n + " tool. Details.", json{{"type", "object"}}});
  return out;
}

std::vector<std::string> names(const std::vector<ToolDef>& d) {
  std::vector<std::string> out;
  for (const auto& t : d) out.push_back(t.name);
  return out;
}

// Registry order of the tools that have a family, plus two that have none.
const std::vector<std::string> kOffered = {"list",  "glob", "bash",       "code_search", "web_search", "web_fetch",
                                           "edit",  "todo_write", "todo_read", "codemap", "write", "image_view",
                                           "grep",  "read", "multi_edit", "apply_patch", "desktop_view"};

// Repeats the production wording by hand, so a change to the sentence in fam_line::build has to be
// made here as well. Callers supply the entries already joined by ", ".
std::string line_of(const std::string& entries) {
  return "\n\nOther capability families exist but their tools are not attached this turn: " + entries +
         ". If the task needs one, reply with exactly FAMILY:<name> and it will be attached.";
}

TEST(ToolProjectionTable, BuiltInUserFileAndInvalidFiles) {
  FamilyTable want = {
      {"files", {"read", "write", "edit", "list", "multi_edit", "apply_patch", "notebook_edit"}},
      {"search", {"grep", "glob", "code_search", "codemap"}},
      {"shell", {"bash"}},
      {"web", {"web_fetch", "web_search"}},
      {"tasks", {"todo_write", "todo_read", "task_create", "task_get", "task_list", "task_update"}},
  };
  EXPECT_EQ(builtin(), want);

  struct Case {
    std::optional<std::string> file;
    std::optional<FamilyTable> want;  // nothing: the built-in table
    const char* what;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "no file"},
      {"[[family]]\nname = \"io\"\ntools = [\"read\"]\nnote = \"x\"\n", FamilyTable{{"io", {"read"}}},
       "the user's table replaces the built-in one; unknown keys ignored"},
      {"[[family]]\nname = \"io\"\n", std::nullopt, "a family without tools"},
      {"[[family]]\ntools = [\"read\"]\n", std::nullopt, "a family without a name"},
      {"family = []\n", std::nullopt, "no family listed"},
      {"", std::nullopt, "empty file"},
      {"[[family]\n", std::nullopt, "not TOML"},
  };
  for (const auto& c : cases) {
    // A new home per case keeps the file written for one case from being read in the next.
    testing::TempHome home;
    if (c.file) testing::write_file(home.path() / ".vek" / "tool_families.toml", *c.file);
    EXPECT_EQ(table::load(), c.want.value_or(want)) << c.what;
  }
}

TEST(ToolProjectionMode, ExactSpellingsOnly) {
  struct Case {
    std::optional<std::string> value;
    ProjectionMode want;
  };
  // Values other than the four accepted spellings must land on Auto: "OFF" and " off" show that
  // neither case folding nor trimming takes place.
  const std::vector<Case> cases = {
      {std::nullopt, ProjectionMode::Auto}, {"off", ProjectionMode::Off},  {"Off", ProjectionMode::Off},
      {"OFF", ProjectionMode::Auto},        {"on", ProjectionMode::On},    {"On", ProjectionMode::On},
      {"ON", ProjectionMode::Auto},         {"", ProjectionMode::Auto},    {"Auto", ProjectionMode::Auto},
      {" off", ProjectionMode::Auto},       {"false", ProjectionMode::Auto},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    env.set("VEK_TOOL_PROJECTION", c.value);
    EXPECT_EQ(mode::read(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(ToolProjectionSelect, FirstMatchingRuleOnLowerCasedText) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // "already saw my profile" selects read because "already" contains "read" and "profile" contains
  // "file"; "already done" has only the first half and selects nothing. These rows pin substring
  // matching, so a change to whole words would break them.
  const std::vector<Case> cases = {
      {"Create NOTES.TXT please", {"write"}},
      {"write the config file", {"write"}},
      {"write a poem", {}},
      {"read the file and replace foo", {"read"}},
      {"replace foo with bar", {"edit"}},
      {"Search for TODO", {"grep", "glob"}},
      {"find the bug", {"grep", "glob"}},
      {"list the folder", {"list"}},
      {"list the DIRECTORY", {"list"}},
      {"list my plans", {}},
      {"hello there", {}},
      {"update my profile", {}},
      {"already done", {}},
      {"already saw my profile", {"read"}},
      // Full lower-casing turns U+0130 into "i" plus a combining dot.
      {"write the F\xC4\xB0LE", {}},
      {"WRITE THE FILE", {"write"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select::rules_select(c.text), c.want) << c.text;
}

TEST(ToolProjectionProject, KeepsUnfamiliedSelectedAndWidened) {
  const auto table = builtin();
  // Entries follow table order: read, edit, list, though the offer begins with list. This one
  // lacks write, for the case whose wording selects it; notebook_edit is absent from both because
  // kOffered does not contain it.
  const std::string files = "files(read,edit,list,multi_edit,apply_patch)";
  const std::string all_files = "files(read,write,edit,list,multi_edit,apply_patch)";
  const std::string search = "search(grep,glob,code_search,codemap)";
  const std::string rest = "shell(bash), web(web_fetch,web_search), tasks(todo_write,todo_read)";
  struct Case {
    std::string text;
    std::set<std::string> widened;
    std::vector<std::string> kept;
    std::string line;
  };
  // Kept names follow the order of kOffered, so the search case lists glob before grep, although
  // the rule returns grep first. Widening "Web" changes nothing, since the lookup is
  // case-sensitive; widening all five families keeps the whole offer and leaves no line.
  const std::vector<Case> cases = {
      {"hello", {}, {"image_view", "desktop_view"}, line_of(all_files + ", " + search + ", " + rest)},
      {"create a.TXT", {}, {"write", "image_view", "desktop_view"}, line_of(files + ", " + search + ", " + rest)},
      {"search for x", {}, {"glob", "image_view", "grep", "desktop_view"},
       line_of(all_files + ", search(code_search,codemap), " + rest)},
      {"hello", {"web"}, {"web_search", "web_fetch", "image_view", "desktop_view"},
       line_of(all_files + ", " + search + ", shell(bash), tasks(todo_write,todo_read)")},
      {"hello", {"Web"}, {"image_view", "desktop_view"}, line_of(all_files + ", " + search + ", " + rest)},
      {"hello", {"files", "search", "shell", "web", "tasks"}, kOffered, ""},
  };
  for (const auto& c : cases) {
    auto p = project::c_project(defs(kOffered), c.text, c.widened, table);
    EXPECT_EQ(names(p.tools), c.kept) << c.text;
    EXPECT_EQ(p.family_line.value_or(""), c.line) << c.text;
    // value_or("") makes an absent line and an empty one look alike above, so this checks that
    // nothing held back means no value at all.
    EXPECT_EQ(p.family_line.has_value(), !c.line.empty());
  }

  // A family none of whose tools is offered is not named.
  auto p = project::c_project(defs({"read", "echo"}), "hi", {}, table);
  EXPECT_EQ(p.family_line, line_of("files(read)"));

  // A tool in two families follows the first one only.
  FamilyTable twice = {{"a", {"x"}}, {"b", {"x", "y"}}};
  // family_of gives a for x, so widening b does not keep it, while y belongs to b and stays. The
  // line still shows x under b as well, because build goes by each family's own list.
  p = project::c_project(defs({"x", "y"}), "hi", {"b"}, twice);
  EXPECT_EQ(names(p.tools), std::vector<std::string>{"y"});
  EXPECT_EQ(p.family_line, line_of("a(x), b(x)")) << "each family names its held-back tools";

  p = project::c_project(defs({"x", "read"}), "hi", {}, FamilyTable{});
  EXPECT_EQ(names(p.tools), (std::vector<std::string>{"x", "read"})) << "an empty table keeps every tool";
  EXPECT_FALSE(p.family_line);
}

TEST(ToolProjectionWiden, MentionsThenCallsOfHeldBackTools) {
  const auto table = builtin();
  const std::vector<std::string> offered = {"read", "echo"};
  struct Case {
    std::string reply;
    std::vector<std::string> calls;
    std::optional<std::string> want;
  };
  // With two mentions the table decides, not the reply: files comes before web. In the row calling
  // mystery, read and grep, the first has no family and the second is offered, so grep gives
  // search. A mention beats a call, so tasks wins over the shell that bash would give.
  const std::vector<Case> cases = {
      {"FAMILY:web", {}, "web"},
      {"I need family:WEB now", {}, "web"},
      {"FAMILY:web then FAMILY:files", {}, "files"},
      {"FAMILY:web_search", {}, "web"},
      {"FAMILY: web", {}, std::nullopt},
      {"", {"bash"}, "shell"},
      {"", {"read"}, std::nullopt},
      {"", {"mystery"}, std::nullopt},
      {"", {"mystery", "read", "grep"}, "search"},
      {"FAMILY:tasks", {"bash"}, "tasks"},
      {"nothing to see", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widen::detect(c.reply, c.calls, offered, table), c.want) << c.reply;
    // The cheap test never rules out a reply that asks for a family.
    if (c.want) {
      EXPECT_TRUE(widen::may_ask(c.reply, c.calls, offered)) << c.reply;
    }
  }
  // Without a table neither the mention nor the call can be resolved to a family, though may_ask
  // would say true for the same reply.
  EXPECT_EQ(widen::detect("FAMILY:web", {"bash"}, offered, FamilyTable{}), std::nullopt);

  // Replies that cannot ask: no "family:" and only offered tools called.
  struct Quiet {
    std::string reply;
    std::vector<std::string> calls;
    bool may;
  };
  // may_ask can be true where detect finds nothing, as for "Family:x" or an unknown tool: it works
  // without the table, so it can only rule requests out.
  const std::vector<Quiet> quiet = {
      {"nothing to see", {}, false},   {"", {"read", "echo"}, false}, {"a family of tools", {}, false},
      {"Family:x", {}, true},          {"", {"mystery"}, true},       {"FAMILY: web", {"read"}, true},
  };
  for (const auto& q : quiet) EXPECT_EQ(widen::may_ask(q.reply, q.calls, offered), q.may) << q.reply;
}

TEST(ToolProjectionChoice, FamiliedToolsDecide) {
  const auto table = builtin();
  struct Case {
    bool required;
    std::vector<std::string> offered;
    ToolChoice want;
  };
  // image_view has no family, so write beside it is the single familied tool and is named; two
  // familied tools leave the choice open. Without any familied tool the same count is applied to
  // the whole offer.
  const std::vector<Case> cases = {
      {false, {"write"}, ToolChoice::auto_choice()},
      {true, {"image_view", "write"}, ToolChoice::named("write")},
      {true, {"read", "write"}, ToolChoice::required()},
      {true, {"image_view"}, ToolChoice::named("image_view")},
      {true, {"image_view", "desktop_view"}, ToolChoice::required()},
      {true, {}, ToolChoice::auto_choice()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choice::compute(c.required, c.offered, table), c.want) << c.offered.size();
}

TEST(ToolProjectionApply, ModeAndProviderChooseTheShaping) {
  // Set up before the first apply: projecting goes through the process-wide table, which is read
  // once at first use and would otherwise come from the real home.
  testing::TempHome home;
  const auto in = defs({"read", "grep", "image_view"});
  struct Case {
    std::optional<std::string> mode;
    std::string provider;
    std::vector<std::string> kept;
    bool line;
    bool grep_reduced;
  };
  // The reduced grep row is the budget at work in Off for a local provider. In Auto, anthropic
  // gets the list back untouched, yet On projects for it all the same.
  const std::vector<Case> cases = {
      {std::nullopt, "mlx", {"image_view"}, true, false},
      {std::nullopt, "anthropic", {"read", "grep", "image_view"}, false, false},
      {"On", "anthropic", {"image_view"}, true, false},
      {"off", "mlx", {"read", "grep", "image_view"}, false, true},
      {"off", "anthropic", {"read", "grep", "image_view"}, false, false},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    env.set("VEK_TOOL_PROJECTION", c.mode);
    auto p = apply(c.provider, in, "hello", {}, {});
    EXPECT_EQ(names(p.tools), c.kept) << c.provider;
    EXPECT_EQ(p.family_line.has_value(), c.line) << c.provider;
    // Index 1 is grep only when all three tools are kept; the projected results hold just
    // image_view.
    if (c.kept.size() == 3) {
      EXPECT_EQ(p.tools[1].description == "grep tool.", c.grep_reduced) << c.provider;
    }
  }

  // Auto follows local_providers of tools.toml, read at every call.
  testing::write_file(home.path() / ".vek" / "tools.toml", "[tools]\nlocal_providers = [\"ollama\"]\n");
  // Both checks need Auto: On would project for mlx too, and Off would keep every tool for ollama.
  // The file names ollama alone, so mlx no longer counts as local.
  testing::EnvGuard env({"VEK_TOOL_PROJECTION"});
  EXPECT_EQ(names(apply("mlx", in, "hello", {}, {}).tools), names(in));
  EXPECT_EQ(names(apply("ollama", in, "hello", {}, {}).tools), std::vector<std::string>{"image_view"});
}

}  // namespace
}  // namespace vek::engine::tool_projection
