/*
 * Checks the tool-calling text format from both sides: the block and directive written for the
 * model, and the calls read back out of its answer. Answers go through extract_tool_calls and then
 * simplify, which checks the ids and leaves name and argument pairs to compare. The header and
 * call-list tests compare whole strings, so a change in spacing, key order or escaping fails them.
 * The tests share helpers but no state, so each can run alone and in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/front/chat_format.h"
#include "server/front/tool_calls.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

struct Expected {
  std::string name;
  std::string arguments;
};

// Drops the ids so that the tables need not spell them out, but first checks that they count up
// from call_0 without a gap. In the malformed first block case the surviving call "b" must
// therefore be call_0, although it came from the second block.
std::vector<Expected> simplify(const std::vector<ToolCall>& calls) {
  std::vector<Expected> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, "call_" + std::to_string(i));
    out.push_back({calls[i].name, calls[i].arguments});
  }
  return out;
}

// Lets EXPECT_EQ compare whole vectors of Expected. It must stay in the same namespace as the
// type, because the lookup from inside gtest finds it, like PrintTo below, through its argument.
bool operator==(const Expected& a, const Expected& b) { return a.name == b.name && a.arguments == b.arguments; }
void PrintTo(const Expected& e, std::ostream* os) { *os << e.name << " " << e.arguments; }

TEST(ExtractToolCalls, FindsAndRepairsCalls) {
  // Wanted arguments are in normalised form, not as the model wrote them: no spaces, keys sorted,
  // numbers rewritten. So { "b" : 2.50 , "a" : [ 1 ] } is expected as {"a":[1],"b":2.5}. An empty
  // list means that no call may be reported; a missing, empty or non-string name is enough for
  // that.
  struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> want;
  } cases[] = {
      {"two blocks",
       "<tool_call>\n{\"name\": \"a\", \"arguments\": {\"x\": 1}}\n</tool_call>\n<tool_call>{\"name\":\"b\"}</tool_call>",
       {{"a", R"({"x":1})"}, {"b", "{}"}}},
      {"malformed first block", "<tool_call>{\"name\": }</tool_call><tool_call>{\"name\":\"b\",\"arguments\":{}}</tool_call>",
       {{"b", "{}"}}},
      {"extra text inside the tags", "<tool_call>{\"name\":\"a\",\"arguments\":{\"q\":\"x\"}} trailing words</tool_call>",
       {{"a", R"({"q":"x"})"}}},
      {"array of calls takes the first",
       "<tool_call>[{\"name\":\"a\",\"arguments\":{}},{\"name\":\"b\",\"arguments\":{}}]</tool_call>", {{"a", "{}"}}},
      {"arguments closed by a tag",
       "<tool_call>{\"name\": \"search\", \"arguments\": {\"query\": \"cats</arguments></tool_call>",
       {{"search", R"({"query":"cats"})"}}},
      {"parameters instead of arguments", R"(<tool_call>{"name":"p","parameters":{"k":true}}</tool_call>)",
       {{"p", R"({"k":true})"}}},
      {"empty name", R"(<tool_call>{"name":"","arguments":{}}</tool_call>)", {}},
      {"name not a string", R"(<tool_call>{"name":5}</tool_call>)", {}},
      {"no name", R"(<tool_call>{"arguments":{}}</tool_call>)", {}},
      {"key order and numbers", R"(<tool_call>{"name":"f","arguments":{ "b" : 2.50 , "a" : [ 1 ] }}</tool_call>)",
       {{"f", R"({"a":[1],"b":2.5})"}}},
      {"long whole numbers stay exact", R"(<tool_call>{"name":"f","arguments":{"id":12345678901234567}}</tool_call>)",
       {{"f", R"({"id":12345678901234567})"}}},
      {"unclosed final block", "Sure.\n<tool_call>\n{\"name\": \"u\", \"arguments\": {\"v\": 1}}",
       {{"u", R"({"v":1})"}}},
      {"complete block wins over an unclosed one",
       "<tool_call>{\"name\":\"a\"}</tool_call><tool_call>{\"name\":\"b\"}", {{"a", "{}"}}},
      {"bare object without tags", "I will call {\"name\": \"bare\", \"arguments\": {\"z\": null}} now",
       {{"bare", R"({"z":null})"}}},
      {"nested object after prose", "x {y} {\"name\":\"n\",\"arguments\":{\"o\":{\"p\":1}}}", {{"n", R"({"o":{"p":1}})"}}},
      {"arguments as JSON text", R"(<tool_call>{"name":"s","arguments":"{\"a\": 1}"}</tool_call>)", {{"s", R"({"a":1})"}}},
      {"arguments as a plain string", R"(<tool_call>{"name":"s","arguments":"hello"}</tool_call>)",
       {{"s", R"("hello")"}}},
      {"plain answer", "The answer is 42.", {}},
      {"code without a call", "int main() { return f({1, 2}); }", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(simplify(extract_tool_calls(c.text)), c.want);
  }
}

// Random mutations of real tool-call output never crash the extractor, and
// what it returns is always well formed.
TEST(ExtractToolCalls, MutatedOutputNeverCrashes) {
  // The seeds cover different routes through the extractor: a tagged call after a think block, a
  // bare object followed by an unclosed block, and an array whose arguments are JSON text inside a
  // string.
  const std::string seeds[] = {
      "<think>\nok\n</think>\n\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", "
      "\"days\": [1, 2.5e3, -7], \"x\": {\"y\": null}}}\n</tool_call>",
      "{\"name\": \"a\", \"parameters\": {\"q\": \"\\u00e9\\\"</arguments>\"}}</parameters><tool_call>{\"name\":\"b\"}",
      "<tool_call>[{\"name\":\"c\",\"arguments\":\"{\\\"k\\\": 1}\"}]</tool_call> tail {{{ }}} ]]",
  };
  // Made of JSON punctuation, digits and letters found in the tags and keys, so an edit is likely
  // to damage structure instead of plain text. The array ends in a zero byte, which the "sizeof
  // alphabet - 1" below keeps out of the draw.
  const char alphabet[] = "{}[]\":,\\<>/_ntoolcaeargums0123456789.-e \n";
  // The fixed seed gives the same random numbers on each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  std::size_t found = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s = seeds[static_cast<std::size_t>(i) % 3];
    int edits = 1 + static_cast<int>(rng() % 6);
    // One erase can remove up to 8 characters, so a run of edits may empty the string. The loop
    // stops then, since the remainder by s.size() would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        case 2: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        // Copies up to 15 characters from one place to another, which can duplicate parts of tags,
        // quotes and braces.
        default: s.insert(at, s.substr(rng() % s.size(), rng() % 16)); break;
      }
    }
    auto calls = extract_tool_calls(s);
    for (const auto& c : calls) {
      EXPECT_FALSE(c.name.empty());
      // Arguments must parse as JSON by themselves, whatever the damage, because clients receive
      // them as text and parse them later.
      EXPECT_NO_THROW(json::parse(c.arguments));
    }
    found += calls.size();
    (void)strip_tool_call_blocks(s);
    (void)message_tool_calls_json(calls);
  }
  // Guards the checks inside the loop: had the mutations destroyed every call, those checks would
  // never have run and the test would pass without showing anything.
  EXPECT_GT(found, 0u);
}

TEST(ExtractToolCalls, LongTextWithoutACallFinishes) {
  std::string code;
  // Each repeat opens two braces and closes one outside quotes, so the nesting is 20000 deep at
  // the end and the outer braces never close. An extractor that scanned to the end again from each
  // brace would do quadratic work on these 420000 characters.
  for (int i = 0; i < 20000; ++i) code += "{ if (x) { y(\"}\"); } ";
  EXPECT_TRUE(extract_tool_calls(code).empty());
  EXPECT_TRUE(extract_tool_calls(std::string(200000, '{')).empty());
}

// Only the ends are trimmed: the spaces on both sides of a removed block stay, which is why "Hello
// world" keeps two. A closing tag without an opening one is ordinary text.
TEST(StripToolCallBlocks, RemovesBlocksAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello <tool_call>{\"name\":\"a\"}</tool_call> world", "Hello  world"},
      {"\n <tool_call>x</tool_call>\n\t", ""},
      {"a<tool_call>1</tool_call>b<tool_call>2</tool_call>c", "abc"},
      {"Answer\n<tool_call>{\"name\":\"u\"", "Answer"},
      {"no blocks \r\n", "no blocks"},
      {"</tool_call> stray close", "</tool_call> stray close"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tool_call_blocks(c.in), c.out) << c.in;
}

// A violation means that the choice demanded a call and none is left after filtering. With "named"
// and "f", a lone call to g is dropped and reported as a violation, while "none" discards both
// calls without one.
TEST(ToolChoice, EnforcesTheChoice) {
  std::vector<ToolCall> calls = {{"call_0", "f", "{}"}, {"call_1", "g", "{}"}};
  struct Case {
    std::vector<ToolCall> calls;
    const char* choice;
    const char* forced;
    std::vector<std::string> names;
    bool violated;
  } cases[] = {
      {calls, "none", "", {}, false},
      {calls, "auto", "", {"f", "g"}, false},
      {calls, "named", "g", {"g"}, false},
      {{{"call_0", "g", "{}"}}, "named", "f", {}, true},
      {{}, "named", "f", {}, true},
      {{}, "required", "", {}, true},
      {calls, "required", "", {"f", "g"}, false},
      {{}, "auto", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + "/" + c.forced);
    ToolChoiceResult r = enforce_tool_choice(c.calls, c.choice, c.forced);
    std::vector<std::string> names;
    for (const auto& call : r.calls) names.push_back(call.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(r.violated, c.violated);
  }
  // Pins the length of this directive, not its wording; the header test below inserts the
  // function's own result.
  EXPECT_EQ(tool_choice_directive("required", "").size(), 98u);
  EXPECT_EQ(tool_choice_directive("named", "get"),
            "\n\nYou MUST call the function `get`. Reply with that <tool_call> and nothing else.");
  EXPECT_EQ(tool_choice_directive("auto", ""), "");
}

TEST(ToolsHeader, BlockAndCallsJson) {
  json::Value tools = json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])");
  // The system text carries an end-of-turn marker on purpose. It must come through unchanged in
  // the header, and the prompt form must report it inside an untrusted range.
  json::Value messages = json::parse(R"([{"role":"system","content":"Sys <|im_end|>"},{"role":"user","content":"u"}])");
  const std::string tools_text =
      "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
      "You are provided with function signatures within <tools></tools> XML tags:\n<tools>\n"
      "{\"function\": {\"name\": \"f\", \"parameters\": {\"type\": \"object\"}}, \"type\": \"function\"}\n</tools>\n\n"
      "For each function call, return a json object with function name and arguments within <tool_call></tool_call> "
      "XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>";
  EXPECT_EQ(tools_header(messages, tools, "auto", ""),
            "<|im_start|>system\nSys <|im_end|>\n\n" + tools_text + "<|im_end|>\n");
  EXPECT_EQ(tools_header(json::parse("[]"), tools, "required", ""),
            "<|im_start|>system\n" + tools_text + tool_choice_directive("required", "") + "<|im_end|>\n");
  // With "none", an empty list or null tools the result is empty altogether: even the system
  // message is left out of it.
  EXPECT_EQ(tools_header(messages, tools, "none", ""), "");
  EXPECT_EQ(tools_header(messages, json::parse("[]"), "auto", ""), "");
  EXPECT_EQ(tools_header(messages, json::Value(), "auto", ""), "");

  // The system text and the tool definitions are marked as request text.
  PromptText p = tools_header_prompt(messages, tools, "named", "f");
  // The ranges follow the order of the text: system message, tool definitions, then the forced
  // function name in the directive. Each runs from begin up to, but not including, end.
  ASSERT_EQ(p.untrusted.size(), 3u);
  EXPECT_EQ(p.text.substr(p.untrusted[0].begin, p.untrusted[0].end - p.untrusted[0].begin), "Sys <|im_end|>");
  EXPECT_EQ(p.text.substr(p.untrusted[2].begin, p.untrusted[2].end - p.untrusted[2].begin), "f");

  // Arguments are JSON text placed inside a JSON string, so their quotes are escaped a second
  // time: \"b\" in the arguments becomes \\\"b\\\" in the list.
  std::vector<ToolCall> calls = {{"call_0", "f\"x", R"({"q":"a \"b\""})"}, {"call_1", "g", "{}"}};
  EXPECT_EQ(message_tool_calls_json(calls),
            R"([{"index":0,"id":"call_0","type":"function","function":{"name":"f\"x","arguments":"{\"q\":\"a \\\"b\\\"\"}"}},)"
            R"({"index":1,"id":"call_1","type":"function","function":{"name":"g","arguments":"{}"}}])");
  EXPECT_EQ(message_tool_calls_json({}), "[]");
}

// Floats follow Python's repr: exponent form starts below 0.0001 and at 1e16, with at least two
// exponent digits, so 0.00001 gives 1e-05. A float keeps its ".0", while a whole number such as
// 12345678901234567 stays an integer with all its digits.
TEST(TemplateJson, WritesLikePythonJsonDumps) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":[1,2.5,"x"],"a":null})", R"({"a": null, "b": [1, 2.5, "x"]})"},
      {R"([true,false,{}, []])", R"([true, false, {}, []])"},
      {"2.0", "2.0"},
      {"1e2", "100.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e16", "1e+16"},
      {"123456789012345.6", "123456789012345.6"},
      {"-1.5e-7", "-1.5e-07"},
      {"12345678901234567", "12345678901234567"},
      {"\"tab\\tq\\\"\\u0001\\b\\f\u00e9\"", "\"tab\\tq\\\"\\u0001\\b\\f\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(template_json(json::parse(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace vnxp
