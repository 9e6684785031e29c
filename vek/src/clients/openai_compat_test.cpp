/*
 * Checks the chat-completions client from both ends: the events it makes of scripted answers, and
 * the exact request text it sends for given models, settings and tools. The stream tests run a
 * local server in the process, and their helpers build answer lines, send one question and collect
 * the items until the stream ends. The body tests mostly skip the network and call the body
 * functions directly, with the plain route of validating the tools, building the JSON body and
 * dumping it as the reference for the spliced text. The JSON writer and strict reader beneath are
 * compared with the JSON library in the same way. Sampling, effort and output format are read from
 * shared settings, so a value set early in a test still holds in its later steps.
 */
#include "clients/openai_compat.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "clients/chat_stream.hpp"
#include "clients/json_read.hpp"
#include "clients/openai_compat_body.hpp"
#include "clients/test_util.hpp"
#include "http/test_server.hpp"
#include "provider/message_json.hpp"
#include "testing/test_support.hpp"

namespace vek::clients {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using provider::Event;
using provider::ToolChoice;

// The "/v1" added here and the route added by chat_url give "/v1/chat/completions", the path the
// scripts below are registered under. The model "m" is no reasoning model, so its body has
// max_tokens and a temperature.
std::unique_ptr<OpenAICompatProvider> client_for(const TestServer& server, std::string key = "k") {
  auto p = OpenAICompatProvider::create("m", server.base_url() + "/v1", std::move(key), "lmstudio");
  EXPECT_TRUE(p);
  return std::move(*p);
}

// Sends one user message with an empty system text and reads until the stream closes, so a test
// sees the items in order, a final error included. A stream that is refused outright records a
// test failure and gives an empty list.
std::vector<provider::StreamItem> ask(OpenAICompatProvider& p, std::vector<provider::ToolDef> tools = {}) {
  auto rx = p.stream("", {provider::ApiMessage::user_text("hi")}, tools, std::nullopt, std::nullopt);
  EXPECT_TRUE(rx);
  if (!rx) return {};
  return testing::drain(*rx);
}

// The first newline ends the line and the second ends the event. Cases that need other framing,
// such as CRLF or a missing blank line, write their text out instead.
std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }
// Wraps an object as the delta of a single choice: {"content":"a"} becomes data:
// {"choices":[{"delta":{"content":"a"}}]} and a blank line.
std::string delta(const std::string& inner) { return data(R"({"choices":[{"delta":)" + inner + "}]}"); }
// `fields` is bare member text without braces, because the index is written in front of it inside
// the same object.
std::string tool_piece(int index, const std::string& fields) {
  return delta(R"({"tool_calls":[{"index":)" + std::to_string(index) + "," + fields + "}]}");
}
// Counts left out are expected as 0, so a two-argument call also states that no cached or
// reasoning tokens are reported.
Event usage(uint64_t in, uint64_t out, uint64_t cached = 0, uint64_t reasoning = 0) {
  return Event::usage({.input_tokens = in, .output_tokens = out, .cache_read_tokens = cached, .reasoning_tokens = reasoning});
}
Event call(std::string id, std::string name, json input) { return Event::tool_call(std::move(id), std::move(name), std::move(input)); }

// Each case plays a whole answer and compares the complete event list, so an extra, missing or
// reordered event fails it. Text is expected piece by piece as it arrives, whereas the pieces of a
// tool call are joined and give one event.
TEST(ChatStream, TurnsScriptedAnswersIntoEvents) {
  testing::Settings settings;
  struct Case {
    const char* what;
    // Where one piece ends and the next begins matters: the tag "<think>" is cut after "<thi", and
    // the two bytes of "é" lie in different pieces. Joining the pieces would lose what those cases
    // test.
    std::vector<std::string> chunks;
    // Some lists say something by omission. The three-piece tool call sends usage with and after
    // its finish, yet no usage event is expected. A lone call at index 2 brings two empty calls
    // for positions 0 and 1. With 5 prompt tokens the 3 cached ones are reported, but with 1
    // prompt token and a length finish the 4 cached ones are not.
    std::vector<Event> events;
  } cases[] = {
      {"tagged reasoning, text and usage",
       {delta(R"({"content":"<thi"})"), delta(R"({"content":"nk>x</think>Hel"})"), delta(R"({"content":"lo"})"),
        data(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":1}}})"),
        "data: [DONE]\n\n"},
       {Event::thinking("x"), Event::text("Hel"), Event::text("lo"), usage(5, 2, 3, 1), Event::done("stop")}},
      {"one piece with reasoning tags",
       {delta(R"({"content":"<think>x</think>Hello"})"),
        data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
        "data: [DONE]\n\n"},
       {Event::thinking("x"), Event::text("Hello"), usage(3, 2), Event::done("stop")}},
      {"reasoning field first, then a closing tag in the text",
       {delta(R"({"reasoning_content":"r","content":""})"), delta(R"({"content":" </think>A"})"), "data:[DONE]\n"},
       {Event::thinking("r"), Event::text("A"), Event::done("stop")}},
      {"a length finish is reported as length, usage without cache counts",
       {delta(R"({"content":"cut"})"),
        data(R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":4}}})"),
        "data: [DONE]\n\n"},
       {Event::text("cut"), usage(1, 9), Event::done("length")}},
      {"a tool call in three pieces; nothing after its finish is read",
       {tool_piece(0, R"("id":"c1","function":{"name":"read","arguments":"{\"pa"})"),
        tool_piece(0, R"("function":{"arguments":"th\":"})"), tool_piece(0, R"("function":{"arguments":"\"a\"}"})"),
        data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"),
        data(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})")},
       {call("c1", "read", {{"path", "a"}}), Event::done("tool_calls")}},
      {"interleaved calls come in index order",
       {tool_piece(1, R"("id":"b","function":{"name":"ls","arguments":"{}"})"),
        tool_piece(0, R"("id":"a","function":{"name":"cat","arguments":"{\"f\":1"})"), tool_piece(0, R"("function":{"arguments":"}"})"),
        data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")},
       {call("a", "cat", {{"f", 1}}), call("b", "ls", json::object()), Event::done("tool_calls")}},
      {"calls without an index share position 0",
       {delta(R"({"tool_calls":[{"id":"x","function":{"name":"one","arguments":"{\"a\":"}}]})"),
        delta(R"({"tool_calls":[{"function":{"name":"two","arguments":"1}"}}]})"), "data: [DONE]\n"},
       {call("x", "two", {{"a", 1}}), Event::done("tool_calls")}},
      {"gaps before the first index give empty calls; pending calls end as tool_calls",
       {tool_piece(2, R"("id":"z","function":{"name":"ls","arguments":"{}"})"),
        data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), "data: [DONE]\n"},
       {call("", "", ""), call("", "", ""), call("z", "ls", json::object()), Event::done("tool_calls")}},
      {"a tool call position far out of range is ignored",
       {delta(R"({"tool_calls":[{"index":1000000000000,"id":"x","function":{"name":"ls"}}]})"), "data: [DONE]\n"},
       {Event::done("stop")}},
      {"a body that just ends flushes the filter and the calls",
       {delta(R"({"content":"<think>half"})"), delta(R"({"content":" done <"})")},
       {Event::thinking("half"), Event::thinking(" done <"), Event::done("stop")}},
      {"CRLF lines, no blank after data:, comments and other fields; lower-case done is skipped",
       {": keep-alive\r\nevent: x\r\nid: 1\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", "data: [done]\r\n",
        "  data: [DONE]  \r\n"},
       {Event::text("a"), Event::done("stop")}},
      {"a carriage return alone never ends a line", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r", "data: [DONE]\r"},
       {Event::done("stop")}},
      {"undecodable payloads are skipped",
       {delta(R"({"content":["x"]})"), data(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"),
        delta(R"({"tool_calls":[{"index":-1}]})"), data(R"({"error":{"message":"bad"}})"), delta(R"({"content":"ok"})"), "data: [DONE]\n"},
       {Event::text("ok"), Event::done("stop")}},
      {"a text-form call makes the answer end with tool_calls",
       {delta(R"({"content":"<tool_call>{\"name\":\"ls\","})"), delta(R"({"content":"\"arguments\":{}}</tool_call>"})"),
        "data: [DONE]\n"},
       {call("text_call_0", "ls", json::object()), Event::done("tool_calls")}},
      {"a character split across pieces is decoded whole",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3", "\xA9\"}}]}\n", "data: [DONE]\n"},
       {Event::text("caf\xC3\xA9"), Event::done("stop")}},
  };
  // A new server and client for each case keep one script's leftovers out of the next, and the
  // case's label names it when the comparison fails.
  for (const auto& c : cases) {
    TestServer server;
    server.on("/v1/chat/completions", Script{.chunks = c.chunks});
    auto p = client_for(server);
    EXPECT_EQ(testing::numbered_text_calls(testing::events_of(ask(*p))), c.events) << c.what;
  }
}

// The stream call itself succeeds in each of these cases; the failure is the last item, and no
// done event comes beside it.
TEST(ChatStream, FailuresArriveAsOneErrorItem) {
  testing::Settings settings;
  TestServer server;
  // The three scripts answer the three requests in this order. The first cuts the connection
  // before any body, so its message ends with nothing after "Not Found: "; the second has a body,
  // which is appended.
  server.on("/v1/chat/completions", std::vector<Script>{
                                        Script{.status = 404, .chunks = {}, .cut = true},
                                        Script{.status = 500, .content_type = "text/plain", .chunks = {"boom"}},
                                        Script{.chunks = {delta(R"({"content":"a"})")}, .cut = true},
                                    });
  auto p = client_for(server);
  auto not_found = ask(*p);
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(testing::final_error(not_found), "provider error: lmstudio 404 Not Found: ");
  auto failed = ask(*p);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing::final_error(failed), "provider error: lmstudio 500 Internal Server Error: boom");
  auto cut = ask(*p);
  // Text received before the cut is still delivered, so there are two items: the "a" and then the
  // read error.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(*cut[0], Event::text("a"));
  EXPECT_TRUE(testing::final_error(cut).starts_with("provider error: lmstudio read: ")) << testing::final_error(cut);
  // The flags place the failure in reading the body, after the connection was made and without a
  // timeout.
  EXPECT_NE(testing::final_error(cut).find("| connect=false timeout=false body=true decode=false src="), std::string::npos);

  // The port comes from a server that is destroyed at the end of the inner scope, before the
  // client connects, so that nothing is expected to listen there any more.
  int closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  // Creating the client opens no connection, so this succeeds even with a dead port. The three
  // trailing slashes are stripped when the URL is built, which is why the message below shows a
  // single "/" before "chat/completions".
  auto refused = OpenAICompatProvider::create("m", "http://127.0.0.1:" + std::to_string(closed_port) + "///", "k", "groq");
  ASSERT_TRUE(refused);
  auto items = ask(**refused);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(testing::final_error(items).starts_with("provider error: groq connect http://127.0.0.1:" +
                                                      std::to_string(closed_port) + "/chat/completions: "))
      << testing::final_error(items);
}

TEST(ChatStream, ChunkErrorsNameTheirKind) {
  // The source is written in quotes with its inner quotes escaped, inside Some(...); without a
  // source the text is None. Flags that are not set print as false.
  EXPECT_EQ(chat_stream::format_chunk_error({.message = "reset", .body = true, .source = "Failure \"x\""}),
            R"(reset | connect=false timeout=false body=true decode=false src=Some("Failure \"x\""))");
  EXPECT_EQ(chat_stream::format_chunk_error({.message = "t", .timeout = true}),
            "t | connect=false timeout=true body=false decode=false src=None");
}

TEST(OpenAICompatRequest, SendsTheExactBodyAndHeaders) {
  testing::Settings settings;
  TestServer server;
  server.on("/v1/chat/completions", Script{.chunks = {"data: [DONE]\n"}});
  auto p = client_for(server);
  ask(*p);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole text is compared, so the order of members counts: the JSON library keeps object
  // names sorted. The temperature is the float 0.7 widened to a double, hence the long fraction.
  // An empty system text adds no message, and without tools neither "tools" nor "tool_choice"
  // appears.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // A key that cannot be a header value leaves the header out.
  auto bad = client_for(server, "a\nb");
  ask(*bad);
  // The list is fetched again because `seen` is a copy from before the second request; index 1 is
  // then the request with the refused key.
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].has_header("Authorization"));
  EXPECT_EQ(p->name(), "lmstudio");
  EXPECT_EQ(p->effective_provider_id(), "lmstudio");
}

TEST(OpenAICompatRequest, BodyFollowsTheSettings) {
  testing::Settings settings;
  // These entries exercise each branch of the limit. "big" offers 8192 and is cut to 4096; "ctx"
  // has no output limit, so it starts at 4096 and drops to its window of 2048; "small" starts at
  // 1000 and drops to its window of 500.
  testing::Settings::catalog({{"big", {.max_output = 8192}}, {"ctx", {.ctx_window = 2048}}, {"small", {.ctx_window = 500, .max_output = 1000}}});
  json msgs = json::array({json{{"role", "user"}, {"content", "hi"}}});
  json tools = json::array({json{{"type", "function"}, {"function", {{"name", "ls"}}}}});
  // Calls build_body without a server. The tools are passed on as they are, so a function without
  // parameters is fine here.
  auto body = [&](const std::string& model, json t = json::array(), ToolChoice choice = ToolChoice::auto_choice()) {
    return json_read::dump(openai_compat::build_body(model, msgs, std::move(t), choice));
  };
  const std::string common = R"("messages":[{"content":"hi","role":"user"}])";
  EXPECT_NE(body("big").find(R"("max_tokens":4096)"), std::string::npos);
  EXPECT_NE(body("ctx").find(R"("max_tokens":2048)"), std::string::npos);
  EXPECT_NE(body("small").find(R"("max_tokens":500)"), std::string::npos);

  // top_k is set too, but the expected body has no such member: build_body sends just temperature,
  // top_p and presence_penalty.
  sampling::flags::set({.temperature = 0.2f, .top_p = 0.9f, .top_k = 40, .presence_penalty = 0.5f});
  provider::output_format::set(provider::OutputFormat::json());
  EXPECT_EQ(body("m", tools, ToolChoice::named("ls")),
            R"({"max_tokens":4096,)" + common +
                R"(,"model":"m","presence_penalty":0.5,"response_format":{"type":"json_object"},"stream":true,"stream_options":{"include_usage":true},"temperature":0.20000000298023224,"tool_choice":{"function":{"name":"ls"},"type":"function"},"tools":[{"function":{"name":"ls"},"type":"function"}],"top_p":0.8999999761581421})");

  // Reasoning models get max_completion_tokens and no sampling values.
  provider::output_format::set(provider::OutputFormat::text());
  // The effort "xhigh" is expected to go out as "high".
  reasoning::flags::set_effort("xhigh");
  // The upper-case "O" shows that the prefix check ignores case while the model name is sent
  // unchanged. The sampling values set above are still in force, so their absence here is due to
  // the model.
  EXPECT_EQ(body("O3-mini"), R"({"max_completion_tokens":4096,)" + common +
                                 R"(,"model":"O3-mini","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})");
  // An effort needs both a reasoning model and a level that can be sent. "gpt-4o" and "o" match
  // none of the prefixes; "o1" does, but "minimal" gives no value and the member is left out.
  struct Case {
    const char* model;
    const char* effort;
    bool has_effort;
  } cases[] = {{"gpt-5.1", "low", true}, {"gpt-4o", "high", false}, {"o", "high", false}, {"o1", "minimal", false}};
  for (const auto& c : cases) {
    reasoning::flags::set_effort(c.effort);
    EXPECT_EQ(body(c.model).find("reasoning_effort") != std::string::npos, c.has_effort) << c.model;
  }
}

TEST(OpenAICompatRequest, ToolSchemasAreCheckedAndInlined) {
  // Returns a list with one tool, the shape validate_tools takes; the next statement picks element
  // 0 out to place it after a null.
  auto fn = [](json params) { return json::array({json{{"type", "function"}, {"function", {{"name", "t"}, {"parameters", params}}}}}); };
  auto ok = openai_compat::validate_tools(json::array({nullptr, fn(json{{"type", "object"}})[0]}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"([{"function":{"name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"}])");

  json point = json{{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}}}};
  // The reference has a "description" beside it, which is lost: inline_refs replaces the whole
  // object holding "$ref", so "p" must equal the definition exactly.
  auto inlined = openai_compat::validate_tools(fn(json{{"type", "object"},
                                                      {"properties", {{"p", {{"$ref", "#/$defs/Point"}, {"description", "d"}}}}},
                                                      {"$defs", {{"Point", point}}}}));
  ASSERT_TRUE(inlined);
  EXPECT_EQ((*inlined)[0]["function"]["parameters"]["properties"]["p"], point);

  // The first target lacks the "#/$defs/" prefix and the second names an entry the empty table
  // does not have. The third is reached although nothing outside "$defs" refers to it, because the
  // walk covers "$defs" as well; N keeps expanding into itself until depth 32 ends it with an
  // error.
  struct Case {
    json params;
    const char* error;
  } cases[] = {
      {json{{"properties", {{"p", {{"$ref", "#/definitions/P"}}}}}, {"$defs", json::object()}},
       "provider error: unsupported $ref target: #/definitions/P"},
      {json{{"properties", {{"p", {{"$ref", "#/$defs/Q"}}}}}, {"$defs", json::object()}}, "provider error: unresolved $defs entry: Q"},
      {json{{"$defs", {{"N", {{"next", {{"$ref", "#/$defs/N"}}}}}}}}, "provider error: recursive $defs entry: N"},
  };
  for (const auto& c : cases) {
    auto r = openai_compat::validate_tools(fn(c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(JsonDump, WritesTheLibrarysTextForEveryKindOfValue) {
  // The reference output: compact, non-ASCII characters left as they are, and bytes that are not
  // UTF-8 replaced instead of raising an exception.
  auto library = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "", "plain", every_ascii, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", std::string("nul\0in", 6),
      // Not UTF-8: a lone continuation byte, an overlong form, a surrogate,
      // beyond U+10FFFF, a cut sequence, a bare lead byte at the end.
      "a\x80z", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "end\xc3"};
  for (const auto& t : texts) {
    EXPECT_EQ(json_read::quoted(t), library(json(t))) << ::testing::PrintToString(t);
    // Uses the text as member name and as value, since both have to be escaped alike.
    EXPECT_EQ(json_read::dump(json{{t, t}}), library(json{{t, t}})) << ::testing::PrintToString(t);
  }
  // Covers the ends of both 64-bit integer ranges, negative zero, exponents, empty and nested
  // containers, and a binary value, which JSON has no form of its own for.
  const std::vector<json> values = {
      nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
      0.1, -0.0, 1e300, 2.5e-8, json::array(), json::object(), json::array({json::array(), json::object(), nullptr}),
      json{{"b", {{"y", 1}, {"x", {1.5, "s", false}}}}, {"a", "\"quoted\" \\ back"}, {"", json::object()}},
      json::binary({1, 2, 3})};
  for (const auto& v : values) EXPECT_EQ(json_read::dump(v), library(v)) << library(v);

  // Bytes judged sixteen at a time: each byte that may need escaping, and
  // its neighbours that never do, at every offset of texts that end inside,
  // at and past a block.
  const std::string specials = std::string("\"\\\x1f\x20\x7f\x80\xc3", 7) + std::string(1, '\0');
  // With blocks of 16, sizes 15 and 47 end one byte short of a block, 16 and 32 fill whole blocks,
  // and 17 and 33 leave a single byte over.
  for (size_t size : {1, 15, 16, 17, 31, 32, 33, 47}) {
    for (size_t at = 0; at < size; ++at) {
      for (char special : specials) {
        std::string t(size, 'x');
        // One special byte among plain ones, so a wrong result points to its offset. 0xC3 gets
        // 0xA9 after it to form a valid "é", except at the last offset, where it stays alone and
        // must be replaced.
        t[at] = special;
        if (special == '\xc3') {  // a two-byte character, cut when it ends the text
          if (at + 1 < size) t[at + 1] = '\xa9';
        }
        ASSERT_EQ(json_read::quoted(t), library(json(t))) << ::testing::PrintToString(t);
      }
    }
  }
}

TEST(JsonParseStrict, RefusesARepeatedMemberNameAtAnyDepthAndSize) {
  // An object of `n` distinct names, with `extra` appended as one more member.
  auto object = [](size_t n, const std::string& extra) {
    std::string text = "{";
    // Each name is followed by a comma, so one more member has to come after the loop; that is why
    // an empty `extra` still adds "last".
    for (size_t i = 0; i < n; ++i) text += fmt::format("\"k{}\":{},", i, i);
    text += extra.empty() ? "\"last\":0" : extra;
    return text + "}";
  };
  struct Case {
    std::string text;
    bool parses;
  };
  // The generated objects put the repeat just after n distinct names: with n = 15 it is the 16th
  // member, with 16 the 17th and with 17 the 18th. The 16 names with a nested "k0" must parse,
  // because names count per object.
  const std::vector<Case> cases = {
      {R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"([{"a":1},{"a":2}])", true},             // the same name in two objects
      {R"({"a":{"a":{"a":1}}})", true},           // and in nested ones
      {R"({"a":{"x":1},"b":{"x":2},"a":3})", false},  // a repeat after a nested object closed
      // Around the size where the names move from a list to a tree: the
      // repeat is found on either side of it.
      {object(15, R"("k0":1)"), false},
      {object(16, R"("k3":1)"), false},
      {object(17, R"("k16":1)"), false},
      {object(40, R"("k39":1)"), false},
      {object(40, ""), true},
      {object(16, R"("z":{"k0":1})"), true},
      {R"({"a":1,"a":2)", false},  // not a whole document either
  };
  // Checks acceptance alone; the values read are compared with the library's further down.
  for (const auto& c : cases) EXPECT_EQ(json_read::parse_strict(c.text).has_value(), c.parses) << c.text;

  // A document that reads is the one the library reads, whatever its shape.
  const std::vector<std::string> documents = {
      "1", "-0.5", "18446744073709551615", "-9223372036854775808", "true", "null", R"("s\u00e9\n")", "[]", "{}",
      R"([[1,[2,[]]],{"a":[{"b":null},{}]},"x"])", R"({"a":{"b":{"c":[1,2,{"d":"e"}]}},"f":[[],[{}]]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":1}"}}]}}]})"};
  for (const auto& d : documents) {
    auto read = json_read::parse_strict(d);
    ASSERT_TRUE(read) << d;
    EXPECT_EQ(*read, json::parse(d)) << d;
  }
  // Not one whole document.
  for (const std::string bad : {"", " ", "[1,]", "{} x", R"({"a"})", "[1 2]", "nul", R"({"a":1,})"})
    EXPECT_FALSE(json_read::parse_strict(bad).has_value()) << bad;

  auto read = json_read::parse_strict(object(40, ""));
  ASSERT_TRUE(read);
  // 40 numbered names and "last" make 41, so no member is lost in an object this large.
  EXPECT_EQ(read->size(), 41u);
  EXPECT_EQ((*read)["k39"], 39);
}

TEST(OpenAICompatRequest, BodyTextSplicesTheToolsAsTheJsonBodyDumpsThem) {
  testing::Settings settings;
  using provider::ToolDef;
  json point = json{{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}}}};
  // The object without properties and the one with definitions take the route through
  // validate_tools; the other schemas are written directly. Both routes have to give the same text
  // as the reference.
  const std::vector<std::pair<const char*, std::vector<ToolDef>>> cases = {
      {"no tools", {}},
      {"plain schemas in offer order",
       {{"read", "Reads a file.", json{{"type", "object"}, {"required", {"path"}}, {"properties", {{"path", {{"type", "string"}}}}}}},
        {"bash", "Runs", json{{"type", "object"}, {"properties", json::object()}}}}},
      {"an object without properties", {{"t", "d", json{{"type", "object"}}}}},
      {"definitions inlined", {{"t", "d", json{{"type", "object"}, {"properties", {{"p", {{"$ref", "#/$defs/P"}}}}}, {"$defs", {{"P", point}}}}}}},
      {"a null and a non-object schema", {{"a", "", json()}, {"b", "", json::array({1, 2})}}},
      {"names and descriptions to escape",
       {{"q\"uote", "line\nbreak\ttab \\ \x01 \xc3\xa9 \xff\xfe bad", json::object()}, {"m.x/y", "\"tools\":\"\\u0001tools\"", json::object()}}},
  };
  // Messages that hold the marker's text and character.
  json msgs = json::array({json{{"role", "user"}, {"content", "\"tools\":\"\x01tools\" \x01tools"}}});
  const auto choice = ToolChoice::auto_choice();
  for (const auto& [what, tools] : cases) {
    auto text = openai_compat::body_text("m", msgs, tools, choice);
    ASSERT_TRUE(text) << what;
    // The reference validates the complete list at once, while body_text validates tool by tool
    // and just where a schema needs it.
    auto validated = openai_compat::validate_tools(provider::tool_functions(tools));
    ASSERT_TRUE(validated) << what;
    for (auto chosen : {ToolChoice::auto_choice(), ToolChoice::named("read")}) {
      auto body = openai_compat::body_text("m", msgs, tools, chosen);
      ASSERT_TRUE(body) << what;
      // A named choice changes "tool_choice", which sorts before "tools", so the place of the
      // splice moves and has to be found again.
      EXPECT_EQ(*body, json_read::dump(openai_compat::build_body("m", msgs, *validated, chosen))) << what;
    }
    // The same schemas shared between copies (as the engine hands them out)
    // give the same text, the first time and from the cache.
    std::vector<ToolDef> shared;
    for (const auto& t : tools)
      shared.push_back({t.name, t.description, provider::JsonValue::shared(std::make_shared<const json>(t.input_schema.get()))});
    // Round 0 dumps a directly written schema and stores its text under the schema's address;
    // round 1 finds it there. Schemas that need validation bypass the cache in both rounds.
    for (int round = 0; round < 2; ++round) {
      auto again = openai_compat::body_text("m", msgs, shared, choice);
      ASSERT_TRUE(again) << what;
      EXPECT_EQ(*again, *text) << what << ", round " << round;
    }
    // The schemas that need no validation given as their compact text (as
    // the engine hands out a tool's fixed schema) give the same text.
    std::deque<std::string> texts;
    std::vector<ToolDef> as_text;
    for (const auto& t : tools) {
      const json& s = t.input_schema.get();
      // A schema given as text is never validated, so just those that validation would leave alone
      // may be turned into text. The test is stricter than needed: an empty object needs no change
      // either, but stays a JSON value.
      bool fixed = s.is_object() && s.contains("properties") && !s.contains("$defs");
      // Adding to the end of a deque does not move its earlier elements, so a value that refers to
      // one of these strings stays valid. A vector could move them as it grows.
      if (fixed) texts.push_back(json_read::dump(s));
      as_text.push_back({t.name, t.description, fixed ? provider::JsonValue::from_text(texts.back()) : t.input_schema});
    }
    auto from_text = openai_compat::body_text("m", msgs, as_text, choice);
    ASSERT_TRUE(from_text) << what;
    EXPECT_EQ(*from_text, *text) << what;
  }
  // top_p sorts after "tools", so the body now has text behind the array. The cases above end with
  // the tools and would not notice if that tail were lost.
  sampling::flags::set({.temperature = 0.2f, .top_p = 0.9f});
  std::vector<ToolDef> one = {{"read", "Reads", json::object()}};
  EXPECT_EQ(openai_compat::body_text("m", msgs, one, ToolChoice::auto_choice()),
            json_read::dump(openai_compat::build_body("m", msgs, *openai_compat::validate_tools(provider::tool_functions(one)),
                                                      ToolChoice::auto_choice())));
  // A bad schema is the validation's error, alone and after a good tool.
  const std::vector<ToolDef> with_bad = {
      one[0], {"t", "d", json{{"properties", {{"p", {{"$ref", "#/x"}}}}}, {"$defs", json::object()}}}};
  auto bad = openai_compat::body_text("m", msgs, {with_bad[1]}, ToolChoice::auto_choice());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "provider error: unsupported $ref target: #/x");
  // The good tool is already written when the second one fails; the caller must get the error and
  // not the half-filled text.
  auto bad_body = openai_compat::body_text("m", msgs, with_bad, ToolChoice::auto_choice());
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().display(), "provider error: unsupported $ref target: #/x");
}

TEST(OpenAICompatRequest, ABadSchemaFailsBeforeAnyRequest) {
  testing::Settings settings;
  TestServer server;
  auto p = client_for(server);
  provider::ToolDef bad{"t", "d", json{{"properties", {{"p", {{"$ref", "#/x"}}}}}, {"$defs", json::object()}}};
  // The body is built before the stream's task is started, so a bad schema is returned by the call
  // itself, unlike the HTTP failures, which arrive as items.
  auto rx = p->stream("", {}, {bad}, std::nullopt, std::nullopt);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().display(), "provider error: unsupported $ref target: #/x");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(openai_compat::is_reasoning_model("o4-mini"));
  EXPECT_FALSE(openai_compat::is_reasoning_model(""));
}

TEST(RequestBodyDump, OnlyWhenSwitchedOnAndPrivate) {
  testing::Settings settings;
  vek::testing::TempHome home;
  json body{{"model", "m"}};
  settings.env("VEK_DUMP_REQUEST_BODIES", std::nullopt);
  EXPECT_FALSE(chat_stream::dump_request_body(body));
  // Switched off, the dump must not even create the log directory.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vek" / "logs"));

  settings.env("VEK_DUMP_REQUEST_BODIES", "1");
  auto path = chat_stream::dump_request_body(body);
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), home.path() / ".vek" / "logs");
  EXPECT_EQ(vek::testing::read_file(*path), "{\n  \"model\": \"m\"\n}");
  // The mask drops the set-id and sticky bits, leaving the plain permissions, which must be read
  // and write for the owner and nothing for others.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link planted at the next dump's name is not followed.
  auto next = std::filesystem::path(*path).parent_path();
  auto target = home.path() / "victim";
  vek::testing::write_file(target, "keep");
  // Links are placed at the next four numbers, so the test does not depend on the counter moving
  // by exactly one.
  for (int i = 0; i < 4; ++i) {
    std::error_code ec;
    // "vek_mlx_body_" has 13 characters, so the rest of the stem is the number: after
    // vek_mlx_body_7.json the links are named 8 to 11. The error code keeps a name that already
    // exists from raising an exception.
    auto name = next / ("vek_mlx_body_" + std::to_string(std::stoi(std::filesystem::path(*path).stem().string().substr(13)) + 1 + i) + ".json");
    std::filesystem::create_symlink(target, name, ec);
  }
  // The result is ignored, because either refusing or choosing another name would do; what counts
  // is that the link's target keeps its content.
  chat_stream::dump_request_body(body);
  EXPECT_EQ(vek::testing::read_file(target), "keep");
}

}  // namespace
}  // namespace vek::clients
