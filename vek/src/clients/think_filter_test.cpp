/*
 * Checks the stream filter and the lenient reading of tool arguments that goes with it. The filter
 * tests feed lists of pieces through run_pieces, which collects the events in order, so each list
 * fixes where the text is cut. Call ids differ from run to run, so the table test renumbers them
 * before comparing, while a separate test looks at the raw ids. The argument tests call the parse
 * functions directly, without a filter.
 */
#include "clients/think_filter.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/test_util.hpp"
#include "clients/tool_parse.hpp"

namespace vek::clients {
namespace {

using nlohmann::json;
using provider::Event;

// Uses a new filter for each run, so no buffer or state carries over from one case to the next.
// With flush false the result holds only what process sent by itself, which shows whether text was
// released without waiting for the end of the stream.
std::vector<Event> run_pieces(const std::vector<std::string>& pieces, bool flush = true,
                              ThinkFilter::State start = ThinkFilter::State::Normal) {
  ThinkFilter f;
  f.set_state(start);
  std::vector<Event> out;
  for (const auto& p : pieces) {
    for (auto& e : f.process(p)) out.push_back(std::move(e));
  }
  if (flush) {
    for (auto& e : f.flush()) out.push_back(std::move(e));
  }
  return out;
}

// A braced list of pairs with string keys becomes a JSON object, so {{"path", "a"}} as input means
// an object with one member.
Event call(std::string id, std::string name, json input) { return Event::tool_call(std::move(id), std::move(name), std::move(input)); }

TEST(ThinkFilter, SplitsTextReasoningAndCallsAcrossAnyCut) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool flush;
    std::vector<Event> events;
  } cases[] = {
      {"cut inside both tags",
       {"Hi <thi", "nk>deep tho", "ught</th", "ink> done"},
       true,
       {Event::text("Hi "), Event::thinking("deep tho"), Event::thinking("ught"), Event::text(" done")}},
      {"a comparison is held, then sent with the next piece", {"a <", " b"}, false, {Event::text("a < b")}},
      {"an opening tag alone gives empty reasoning", {"<think>"}, false, {Event::thinking("")}},
      {"orphan closing think", {"a</think>b"}, true, {Event::text("a"), Event::text("b")}},
      {"orphan closing tool call drops what came before", {"junk</tool_call>ok"}, true, {Event::text("ok")}},
      {"a whole tool call block",
       {"pre <tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call> post"},
       true,
       {Event::text("pre "), call("text_call_0", "read", {{"path", "a"}}), Event::text(" post")}},
      {"parameters in place of arguments",
       {"<tool_call>{\"name\":\"ls\",\"parameters\":{\"d\":1}}</tool_call>"},
       true,
       {call("text_call_0", "ls", {{"d", 1}})}},
      {"neither gives an empty object", {"<tool_call>{\"name\":\"ls\"}</tool_call>"}, true, {call("text_call_0", "ls", json::object())}},
      {"a numeric name gives nothing", {"<tool_call>{\"name\":5}</tool_call>"}, true, {}},
      {"a call streamed in pieces is kept until it parses",
       {"<tool_call>{\"name\":\"gr", "ep\",\"arguments\":{\"q\":\"x\"", "}}</tool_ca", "ll>"},
       true,
       {call("text_call_0", "grep", {{"q", "x"}})}},
      {"two calls of one answer get distinct ids",
       {"<tool_call>{\"name\":\"a\"}</tool_call><tool_call>{\"name\":\"b\"}</tool_call>"},
       true,
       {call("text_call_0", "a", json::object()), call("text_call_1", "b", json::object())}},
      {"flush in a think block gives reasoning", {"<think>unfinished"}, true, {Event::thinking("unfinished")}},
      {"flush of a held tag start gives text", {"x <th"}, true, {Event::text("x <th")}},
      {"flush of an unclosed call parses it", {"<tool_call>{\"name\":\"a\",", "\"arguments\":{}}"}, true,
       {call("text_call_0", "a", json::object())}},
  };
  // Renumbering starts at 0 for each case, so the expected ids do not depend on how many calls
  // earlier cases made. The case's description is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(testing::numbered_text_calls(run_pieces(c.pieces, c.flush)), c.events) << c.what;
}

TEST(ThinkFilter, TextCallIdsAreUniqueAcrossAnswers) {
  // Each answer gets a filter of its own; the ids of its calls go into the
  // conversation next to those of earlier answers.
  std::set<std::string> ids;
  size_t calls = 0;
  for (int answer = 0; answer < 3; ++answer) {
    // Both pieces go to the same filter, so each answer gives two calls and the three answers give
    // six.
    for (const auto& e : run_pieces({"<tool_call>{\"name\":\"a\"}</tool_call>", "<tool_call>{\"name\":\"b\"}</tool_call>"})) {
      const auto* c = e.as<Event::ToolCall>();
      if (!c) continue;
      ++calls;
      ids.insert(c->id);
      // "text_call_" then a tag drawn once per process (so a resumed
      // conversation does not meet its own ids again) and a count.
      ASSERT_TRUE(c->id.starts_with("text_call_")) << c->id;
      // The prefix is 10 characters long, and the check above makes sure it is there before it is
      // cut off.
      const std::string rest = c->id.substr(10);
      // More than 9 characters means 8 hex digits, the underscore at index 8 and at least one
      // character of count. The test stops here if the id is shorter, so the index below stays in
      // range.
      ASSERT_GT(rest.size(), 9u) << c->id;
      EXPECT_EQ(rest[8], '_') << c->id;
      EXPECT_EQ(rest.substr(0, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << c->id;
    }
  }
  // Without this count the next check would also pass when no call was found at all. A repeated id
  // would leave the set smaller than the count.
  EXPECT_EQ(calls, 6u);
  EXPECT_EQ(ids.size(), calls);
}

TEST(ThinkFilter, PendingCloseSwallowsTheClosingTagOfSeparateReasoning) {
  // Reasoning came in its own field; the answer text then closes it.
  EXPECT_EQ(run_pieces({"  </thi", "nk>answer"}, true, ThinkFilter::State::PendingClose),
            std::vector<Event>{Event::text("answer")});
  // Keeps the filter in hand to look between pieces: the trimmed "</thi" may still grow into the
  // closing tag, so nothing is sent and the state must not change.
  ThinkFilter f;
  f.set_state(ThinkFilter::State::PendingClose);
  EXPECT_TRUE(f.process(" </thi").empty());
  EXPECT_EQ(f.state(), ThinkFilter::State::PendingClose);
  // Anything else leaves the state and is ordinary text.
  EXPECT_EQ(run_pieces({"plain"}, true, ThinkFilter::State::PendingClose), std::vector<Event>{Event::text("plain")});
}

// Covers JSON with a raw line break inside a string, a stray closing tag in place of the ending,
// an object surrounded by prose, and JSON wrapped in a JSON string. Text with no readable JSON,
// such as "} then {", comes back unchanged as a string value.
TEST(ToolArguments, AreReadLeniently) {
  struct Case {
    std::string text;
    json value;
  } cases[] = {
      {R"({"a":1})", {{"a", 1}}},
      {"{\"cmd\":\"line1\nline2\"}", {{"cmd", "line1\nline2"}}},
      {R"({"path":"a.txt</arguments>)", {{"path", "a.txt"}}},
      {R"(Sure: {"x":true} hope that helps)", {{"x", true}}},
      {"} then {", "} then {"},
      {R"("{\"k\":2}")", {{"k", 2}}},
      {R"("just prose")", "just prose"},
      {"", ""},
      {"[1,2]", json::array({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse::parse_tool_arguments(c.text), c.value) << c.text;
}

TEST(ToolArguments, RepairCandidatesComeInOrder) {
  auto c = parse::repair_xml_json_closings("{\"a\":\"b</arguments>");
  // Stops the test on a wrong count, so the indexes below exist. Candidates 1 to 3 put a quote and
  // two braces, two braces, and one brace in place of the closing tag, in that order.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "{\"a\":\"b\"}}");
  EXPECT_EQ(c[2], "{\"a\":\"b}}");
  EXPECT_EQ(c[3], "{\"a\":\"b}");
  EXPECT_EQ(parse::repair_xml_json_closings("plain").size(), 1u);
  // The tab inside the string is escaped although an escaped quote comes before it, which must not
  // be taken for the end of the string. The line break after the last brace is outside any string
  // and stays raw.
  EXPECT_EQ(parse::escape_raw_newlines_in_json_strings("{\"a\":\"x\\\"\ty\"}\n"), "{\"a\":\"x\\\"\\ty\"}\n");
}

}  // namespace
}  // namespace vek::clients
