/*
 * Pins the exact text that the chunk writers produce, since streaming clients depend on its member
 * names, order and punctuation. Some tests compare whole strings against hand-written literals;
 * others take the text apart with the JSON parser and look at single values. Expected results
 * mostly sit in local tables whose `what` label names the failing row. The checks on broken UTF-8
 * feed the writers' output back through scrub_utf8, so they rest on that function's own rows in
 * the same test.
 */
#include "server/front/chunk_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace vnxp {
namespace {

// The JSON object of one "data: " event, checked to be well-formed.
json::Value event_json(const std::string& event) {
  // The payload is cut out by position: 6 characters of "data: " in front and the 2 newlines
  // behind, hence size() - 8 in the last line. These checks show that the cut removes framing and
  // not JSON; parsing then covers the rest.
  EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
  EXPECT_EQ(event.substr(event.size() - 2), "\n\n") << event;
  return json::parse(event.substr(6, event.size() - 8));
}

// Whole strings are compared, so a moved member or a stray space fails here even though the JSON
// would still parse to the same values. The first two rows also show that an empty logprobs
// argument leaves the "logprobs" member out altogether.
TEST(ChunkWriters, ExactShapes) {
  // The arguments are JSON text themselves, yet they travel as a string value. Their quotes must
  // therefore come out escaped in the expected chunk instead of opening a nested object.
  ToolCall call{"call_0", "get_weather", R"({"city":"Oslo"})"};
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"content without logprobs", sse_content_chunk("Hi", ""),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"},
      {"content with logprobs", sse_content_chunk("Hi", "{\"content\":[]}"),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"logprobs\":{\"content\":[]},\"finish_reason\":null}]}\n\n"},
      {"empty content", sse_content_chunk("", ""),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n"},
      {"reasoning", sse_reasoning_chunk("hm", ""),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"hm\"},\"finish_reason\":null}]}\n\n"},
      {"escaped content", sse_content_chunk("a\"b\\c\n\x01", ""),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\\\"b\\\\c\\n\\u0001\"},\"finish_reason\":null}]}\n\n"},
      {"tool calls", sse_tool_calls_chunk({call}),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_0\",\"type\":\"function\","
       "\"function\":{\"name\":\"get_weather\",\"arguments\":\"{\\\"city\\\":\\\"Oslo\\\"}\"}}]},"
       "\"finish_reason\":null}]}\n\n"},
      {"finish stop", sse_finish_chunk("stop"), "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
      {"terminator", sse_terminator(), "data: [DONE]\n\n"},
      {"role", sse_role_chunk(),
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
       "\"finish_reason\":null}]}\n\n"},
      {"error", api_error_json("bad \"n\"\xff"),
       "{\"error\":{\"message\":\"bad \\\"n\\\"\xEF\xBF\xBD\",\"type\":\"invalid_request_error\",\"param\":null,"
       "\"code\":null}}"},
      {"error with code", api_error_json("gone", "invalid_request_error", "model_not_found"),
       "{\"error\":{\"message\":\"gone\",\"type\":\"invalid_request_error\",\"param\":null,"
       "\"code\":\"model_not_found\"}}"},
      {"done with error", sse_done("error"),
       "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"error\"}]}\n\ndata: [DONE]\n\n"},
      {"usage chunk", sse_usage_chunk(Usage{3, 4, 0, 0, {}}),
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7}}\n\n"},
      {"bytes empty", bytes_json(""), "[]"},
      {"bytes ascii", bytes_json("A "), "[65,32]"},
      {"bytes half a character", bytes_json("\xE2\x82"), "[226,130]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The delta must be present as an object with no members. Checking the kind as well as the size
// tells {} apart from null, which could also count as having no elements.
TEST(ChunkWriters, FinishReasonsGiveEmptyDelta) {
  for (std::string reason : {"tool_calls", "stop", "length", "error"}) {
    json::Value v = event_json(sse_finish_chunk(reason));
    EXPECT_EQ(v["choices"][0]["delta"].kind, json::Kind::Object) << reason;
    EXPECT_EQ(v["choices"][0]["delta"].size(), 0u) << reason;
    EXPECT_EQ(v["choices"][0]["finish_reason"].string, reason);
  }
}

// The detail objects appear only for counts above zero: 0 and the negative counts both leave them
// out, while 3 reasoning and 8 cached tokens bring in one object each. Neither count is added to
// the total, which stays 10 + 5 = 15.
TEST(ChunkWriters, UsageObject) {
  // Only the "cache record last" row uses this record. Its expected text is built with
  // cache_telemetry_json, so the test fixes where the record stands in the usage object and leaves
  // its inner format alone. The other rows pass a default record and expect no "cache" member.
  RequestCacheTelemetry cache;
  cache.valid = true;
  cache.hit_chunks = 2;
  cache.miss_chunks = 1;
  cache.tier = "gpu";
  cache.bytes = 4096;
  cache.prefill_tokens_skipped = 512;
  struct Case {
    const char* what;
    Usage usage;
    std::string want;
  } cases[] = {
      {"plain counts", {10, 5, 0, 0, {}}, R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"},
      {"negative details left out", {10, 5, -1, -2, {}},
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"},
      {"reasoning and cached", {10, 5, 3, 8, {}},
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"completion_tokens_details":{"reasoning_tokens":3},"prompt_tokens_details":{"cached_tokens":8}})"},
      {"cache record last", {10, 5, 1, 0, cache},
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"completion_tokens_details":{"reasoning_tokens":1},"cache":)" +
           cache_telemetry_json(cache) + "}"},
      {"sum wraps at 32 bits", {2147483647, 1, 0, 0, {}},
       R"({"prompt_tokens":2147483647,"completion_tokens":1,"total_tokens":-2147483648})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_json(c.usage), c.want) << c.what;
    // Parsing again guards against a slip copied into both the writer and the expected literal,
    // such as an unbalanced brace.
    EXPECT_NO_THROW(json::parse(usage_json(c.usage))) << c.what;
  }
}

// A token without alternatives still gets an empty "top_logprobs" array, and an empty list still
// gives a "content" array, so readers can loop without testing for the member.
TEST(ChunkWriters, LogprobsObject) {
  EXPECT_EQ(logprobs_content_json({}), R"({"content":[]})");
  // The log-probabilities are values that binary floats hold exactly, so their six printed
  // decimals carry no rounding. The quote character as an alternative checks that "token" is
  // escaped while "bytes" shows its plain value, 34.
  std::vector<TokenLogprobInfo> infos = {
      {"Hi", -0.25f, {{"Hi", -0.25f}, {"\"", -1.5f}}},
      {" x", -2.0f, {}},
  };
  EXPECT_EQ(logprobs_content_json(infos),
            R"({"content":[{"token":"Hi","logprob":-0.250000,"bytes":[72,105],"top_logprobs":[)"
            R"({"token":"Hi","logprob":-0.250000,"bytes":[72,105]},)"
            R"({"token":"\"","logprob":-1.500000,"bytes":[34]}]},)"
            R"({"token":" x","logprob":-2.000000,"bytes":[32,120],"top_logprobs":[]}]})");
  // Tiny values stay in fixed notation; a token given no chance at all is
  // still a JSON number.
  std::string tiny = logprobs_content_json({{"a", -1e-9f, {{"b", -INFINITY}, {"c", NAN}}}});
  // -1e-9 rounds to zero at six decimals but keeps its sign, which gives -0.000000. The next check
  // looks for "e-" to rule out exponent notation anywhere in the text.
  EXPECT_NE(tiny.find("\"logprob\":-0.000000"), std::string::npos) << tiny;
  EXPECT_EQ(tiny.find("e-"), std::string::npos) << tiny;
  json::Value v = json::parse(tiny);
  EXPECT_EQ(v["content"][0]["top_logprobs"][0]["logprob"].number, -9999.0);
  EXPECT_EQ(v["content"][0]["top_logprobs"][1]["logprob"].number, -9999.0);
}

// A cut character never reaches a client as broken UTF-8: text values are
// repaired with U+FFFD while "bytes" keeps the raw bytes.
TEST(ChunkWriters, NoBrokenUtf8InAnyChunk) {
  const std::string half_euro = "\xE2\x82";  // first two bytes of U+20AC
  const std::string repl = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: a surrogate encoded in three bytes gives three U+FFFD, not one.
  // The overlong, surrogate and beyond-range rows have the right count of lead and continuation
  // bytes, so a check of bit patterns alone would let them through.
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"whole character kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"cut character", "a" + half_euro, "a" + repl + repl},
      {"lone continuation", "\x80z", repl + "z"},
      {"overlong form", "\xC0\xAF", repl + repl},
      {"surrogate", "\xED\xA0\x80", repl + repl + repl},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", repl + repl + repl + repl},
      {"emoji kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrub_utf8(c.text), c.want) << c.what;
    for (const std::string& chunk : {sse_content_chunk(c.text, ""), sse_reasoning_chunk(c.text, "")}) {
      // Scrubbing changes text only where a byte is malformed, so a chunk that comes back
      // unchanged was well-formed throughout.
      EXPECT_EQ(scrub_utf8(chunk), chunk) << c.what;
      json::Value v = event_json(chunk);
      const json::Value& delta = v["choices"][0]["delta"];
      // The loop handles both kinds of chunk, which differ in the member that carries the text;
      // whichever is present must hold the repaired value.
      EXPECT_EQ(delta.has("content") ? delta["content"].string : delta["reasoning_content"].string, c.want)
          << c.what;
    }
  }
  // The same cut character is used as the token and as its alternative, because both are written
  // with a "token" text and a "bytes" array. 0xE2 and 0x82 must survive as 226 and 130, so that a
  // client can join the halves of a character split over two tokens.
  std::string lp = logprobs_content_json({{half_euro, -1.0f, {{half_euro, -2.0f}}}});
  EXPECT_EQ(scrub_utf8(lp), lp);
  json::Value v = json::parse(lp);
  EXPECT_EQ(v["content"][0]["token"].string, repl + repl);
  EXPECT_EQ(json_dump(v["content"][0]["bytes"]), "[226,130]");
  EXPECT_EQ(json_dump(v["content"][0]["top_logprobs"][0]["bytes"]), "[226,130]");

  // Both the function name and the arguments hold a cut character, so repairing just one of them
  // would still fail.
  std::string tc = sse_tool_calls_chunk({{"call_0", "f" + half_euro, "{\"a\":\"" + half_euro + "\"}"}});
  EXPECT_EQ(scrub_utf8(tc), tc);
}

// Only a tail that later bytes could still complete is held back. For "ab" plus two of three bytes
// the answer is 2, and it becomes 5 once the third arrives. A stray continuation or 0xFF can never
// become a character, so it counts as complete; holding it back would stall the stream.
TEST(ChunkWriters, CompleteLengthHoldsBackUnfinishedCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"complete two-byte", "a\xC3\xA9", 3},
      {"one of two", "a\xC3", 1},
      {"one of three", "ab\xE2", 2},
      {"two of three", "ab\xE2\x82", 2},
      {"complete three-byte", "ab\xE2\x82\xAC", 5},
      {"three of four", "\xF0\x9F\x98", 0},
      {"complete four-byte", "\xF0\x9F\x98\x80", 4},
      {"stray continuation", "a\x80", 2},
      {"byte that never leads", "a\xFF", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_complete_length(c.text), c.want) << c.what;
}

// Every answer and chunk says what it is: its id, kind, time and model come
// first in each JSON event (however many one write holds), never in the
// terminator; tool calls get ids no other answer shares.
TEST(ChunkWriters, AnswerHeadAndCallIds) {
  // The quote in the model name makes the parse below fail if the head writes the name unescaped.
  const AnswerHead head = new_answer_head("de\"mo");
  EXPECT_TRUE(head.id.starts_with("chatcmpl-")) << head.id;
  // 9 characters of "chatcmpl-" plus 24 hex digits.
  EXPECT_EQ(head.id.size(), 9u + 24u);
  EXPECT_GT(head.created, 1600000000);
  EXPECT_NE(new_answer_head("demo").id, head.id);

  // One string holds four events here, because sse_done adds both the finish chunk and the
  // terminator. A head written only into the first event would fail on the second.
  const std::string events = headed_events(sse_role_chunk() + sse_content_chunk("hi", "") + sse_done("stop"), head);
  int json_events = 0;
  // Each round steps 6 characters past the "data: " it found, so the next search cannot find the
  // same one again. The payload runs from there to the blank line that ends the event.
  for (std::size_t pos = 0; (pos = events.find("data: ", pos)) != std::string::npos; pos += 6) {
    const std::string payload = events.substr(pos + 6, events.find("\n\n", pos) - pos - 6);
    if (payload == "[DONE]") continue;
    ++json_events;
    const json::Value v = json::parse(payload);
    EXPECT_EQ(v["id"].string, head.id);
    EXPECT_EQ(v["object"].string, "chat.completion.chunk");
    EXPECT_EQ(v["created"].number, static_cast<double>(head.created));
    EXPECT_EQ(v["model"].string, "de\"mo");
    EXPECT_EQ(v["choices"].size(), 1u);
  }
  // Role, content and finish make three; the count also shows that the loop did not pass by
  // finding nothing.
  EXPECT_EQ(json_events, 3);
  EXPECT_TRUE(events.ends_with("data: [DONE]\n\n"));

  // A complete answer has the kind "chat.completion", without the ".chunk" of the streamed events,
  // and keeps its own members behind the head.
  const json::Value whole = json::parse(headed_answer(R"({"choices":[],"usage":{}})", head));
  EXPECT_EQ(whole["object"].string, "chat.completion");
  EXPECT_EQ(whole["id"].string, head.id);
  EXPECT_TRUE(whole.has("choices"));

  std::vector<ToolCall> calls{{"call_0", "f", "{}"}, {"call_1", "g", "{}"}};
  // The copy is taken before any ids are assigned, so both lists start from the same "call_0" and
  // stand for two separate answers.
  std::vector<ToolCall> again = calls;
  assign_call_ids(calls);
  assign_call_ids(again);
  EXPECT_TRUE(calls[0].id.starts_with("call_"));
  EXPECT_NE(calls[0].id, calls[1].id);
  EXPECT_NE(calls[0].id, again[0].id);
  EXPECT_NE(calls[0].id, "call_0");
}

// The status picks the type: 400 gives the client's error and 503 the server's. With only a
// message passed, "param" must be a JSON null and not an empty string.
TEST(ChunkWriters, ErrorShapeNamesTheParameter) {
  const json::Value v = json::parse(api_error_json("bad", error_type_for(400), nullptr, "top_p"));
  EXPECT_EQ(v["error"]["param"].string, "top_p");
  EXPECT_EQ(v["error"]["type"].string, "invalid_request_error");
  EXPECT_EQ(json::parse(api_error_json("x", error_type_for(503)))["error"]["type"].string, "server_error");
  EXPECT_EQ(json::parse(api_error_json("x"))["error"]["param"].kind, json::Kind::Null);
}

}  // namespace
}  // namespace vnxp
