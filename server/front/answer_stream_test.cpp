/*
 * Checks streamed and complete answers against scripted token pieces instead of a model. A
 * scripted generator feeds the pieces through the real sinks, run_stream collects and parses the
 * written events, and small helpers join the deltas back into text. Several tests run the same
 * pieces through stream_generate and complete_answer, so that the two ways of splitting reasoning,
 * cutting at stops and demanding calls are held to the same result. Others look at chunk borders,
 * lost clients and failures.
 */
#include "server/front/answer_stream.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/front/answer_complete.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

// A generator that plays back fixed pieces, honouring the stop answer of
// the text sink as the real engine does.
Generator scripted(std::vector<std::string> pieces, bool throw_after = false) {
  return [pieces, throw_after](const GenerateRequest& req, const TextSink& on_text, GenerateStats* stats,
                               const LogprobSink& on_lp) {
    // A fixed count that the tests look for in the usage, which shows that the generator's stats
    // reach the answer.
    if (stats) stats->prompt_tokens = 7;
    int n = 0;
    for (const std::string& p : pieces) {
      if (n >= req.max_tokens) break;
      ++n;
      // A refused piece ends the run at once: it gets no logprob, and the scripted failure below
      // is not reached either. Running into max_tokens leaves the loop by `break` instead and can
      // still throw.
      if (!on_text(p)) return;
      if (on_lp) on_lp(p, LogprobResult{-0.5f, {}});
    }
    if (throw_after) throw std::runtime_error("forward failed");
  };
}

struct Collected {
  std::vector<json::Value> events;  // parsed "data:" objects
  bool done_marker = false;
  bool sink_done = false;
  std::string raw;
};

Collected run_stream(const GenerateRequest& req, const std::vector<std::string>& pieces, int fail_after_writes = -1) {
  Collected out;
  int writes = 0;
  ChunkSink sink;
  sink.write = [&](const std::string& chunk) {
    if (fail_after_writes >= 0 && writes >= fail_after_writes) return false;
    ++writes;
    out.raw += chunk;
    return true;
  };
  sink.done = [&] { out.sink_done = true; };
  stream_generate(req, Tokenizer{}, scripted(pieces), sink);
  size_t pos = 0;
  // Each payload runs from behind the six bytes of "data: " to the blank line. Moving `pos` to
  // that end means a "data: " inside a payload is not taken for another event.
  while ((pos = out.raw.find("data: ", pos)) != std::string::npos) {
    const size_t end = out.raw.find("\n\n", pos);
    const std::string payload = out.raw.substr(pos + 6, end - pos - 6);
    if (payload == "[DONE]") {
      out.done_marker = true;
    } else {
      out.events.push_back(json::parse(payload));
    }
    pos = end;
  }
  return out;
}

// There is no presence check, so the helper counts on an event without the member, or without
// choices, reading as an empty string.
std::string joined(const Collected& c, const std::string& member) {
  std::string s;
  for (const json::Value& e : c.events) s += e["choices"][0]["delta"][member].string;
  return s;
}

// The kind is tested because an event may carry no string here. An empty result means that no
// event named a reason.
std::string finish_reason(const Collected& c) {
  for (const json::Value& e : c.events)
    if (e["choices"][0]["finish_reason"].kind == json::Kind::String) return e["choices"][0]["finish_reason"].string;
  return {};
}

// Scrubbing leaves valid text as it is, so a changed result means that there were broken bytes.
bool valid_utf8(const std::string& s) { return scrub_utf8(s) == s; }

// Runs each script through the streaming path alone and compares the joined deltas, so the
// expected text doesn't depend on where chunks are cut. The scripts cover text held to the very
// end, reasoning that closes or doesn't, stops, and calls.
TEST(StreamedAnswer, PhasesStopsAndToolCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool starts_in_think;
    std::vector<std::string> stops;
    int max_tokens;
    std::string content;
    std::string reasoning;
    std::string finish;
    size_t tool_calls;
  };
  // In "short", 8 bytes never reach the 13 that settle the phase, so flush_end sends them all. In
  // "plain", 20 bytes after two pieces less the hold of 11 let "The answe" out first. In "tool
  // call" the content keeps its last blank, because check_tool_start sends the text before the tag
  // untrimmed. In "space before a stop" the blank left in front of the cut is trimmed at the end.
  const Case cases[] = {
      {"short", {"Hi", " there"}, false, {}, 10, "Hi there", "", "stop", 0},
      {"plain", {"The answer ", "is forty ", "two, plainly."}, false, {}, 10, "The answer is forty two, plainly.", "",
       "stop", 0},
      {"length", {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}, false, {}, 3, "aaaaaaaaaabbbbbbbbbbcccccccccc", "",
       "length", 0},
      {"think", {"<think>", "pondering deeply", "</think>\n\n", "Answer is here"}, false, {}, 10,
       "Answer is here", "pondering deeply", "stop", 0},
      {"open think", {"reasoning on and on", "</think>", "\nDone now."}, true, {}, 10, "Done now.",
       "reasoning on and on", "stop", 0},
      {"stop string", {"Hello wonderful ", "world", "END", "more"}, false, {"END"}, 10, "Hello wonderful world", "",
       "stop", 0},
      // An empty stop asks for nothing: it never ends the answer.
      {"empty stop", {"first", "second"}, false, {""}, 10, "firstsecond", "", "stop", 0},
      {"tool call",
       {"Let me check. ", "<tool_call>", "{\"name\":\"f\",\"arguments\":{\"x\":1}}", "</tool_call>"}, false, {}, 10,
       "Let me check. ", "", "tool_calls", 1},
      {"zero tokens", {"never"}, false, {}, 0, "", "", "stop", 0},
      // Line breaks after "</think>" that arrive in later tokens are not
      // content either.
      {"think, breaks later", {"<think>", "pondering deeply", "</think>", "\n\n", "Answer is here"}, false, {}, 10,
       "Answer is here", "pondering deeply", "stop", 0},
      {"open think, breaks later", {"reasoning on and on", "</think>", "\n", "\r\n", "Done now."}, true, {}, 10,
       "Done now.", "reasoning on and on", "stop", 0},
      // A think block cut off by the token limit is reasoning only; none of
      // it comes again as content.
      {"unclosed think", {"still pondering this", " at length", " and more"}, true, {}, 2, "",
       "still pondering this at length", "length", 0},
      {"unclosed think tag", {"<think>", "abc def ", "ghi jkl"}, false, {}, 3, "", "abc def ghi jkl", "length", 0},
      {"unclosed think, stop", {"abc def ghi ", "jkl", "HALT"}, true, {"HALT"}, 10, "", "abc def ghi jkl", "stop", 0},
      // White space in the last part continues what was sent before it.
      {"space before the end", {"Hello wonderful world", " and", " more"}, false, {}, 10,
       "Hello wonderful world and more", "", "stop", 0},
      {"space before a stop", {"Hello wonderful world", " and", " STOP"}, false, {"STOP"}, 10,
       "Hello wonderful world and", "", "stop", 0},
      // A call inside an open think block: what precedes it is reasoning.
      {"tool call in think",
       {"<think>", "hmm let me see ", "<tool_call>", "{\"name\":\"f\",\"arguments\":{}}", "</tool_call>"}, false,
       {}, 10, "", "hmm let me see ", "tool_calls", 1},
  };
  for (const Case& c : cases) {
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    req.starts_in_think = c.starts_in_think;
    req.stops = c.stops;
    req.include_usage = true;
    const Collected out = run_stream(req, c.pieces);
    EXPECT_EQ(joined(out, "content"), c.content) << c.name;
    EXPECT_EQ(joined(out, "reasoning_content"), c.reasoning) << c.name;
    EXPECT_EQ(finish_reason(out), c.finish) << c.name;
    // Summed over the events, so a call written twice would show up as a wrong count.
    size_t calls = 0;
    for (const json::Value& e : out.events) calls += e["choices"][0]["delta"]["tool_calls"].size();
    EXPECT_EQ(calls, c.tool_calls) << c.name;
    EXPECT_TRUE(out.done_marker) << c.name;
    EXPECT_TRUE(out.sink_done) << c.name;
    // Must be an ASSERT: the lines below read the first and last event, which an empty list
    // doesn't have.
    ASSERT_FALSE(out.events.empty()) << c.name;
    // flush_end writes the usage after the finish chunk, and "[DONE]" is not kept as an event, so
    // usage is the last one.
    EXPECT_EQ(out.events.back()["usage"]["prompt_tokens"].number, 7) << c.name;
    // Clients assemble the message from the deltas: the first names the
    // role, and every choice carries its index.
    EXPECT_EQ(out.events[0]["choices"][0]["delta"]["role"].string, "assistant") << c.name;
    for (const json::Value& e : out.events) {
      // An event without choices, such as one that carries usage alone, has no index to check.
      if (e["choices"].size() == 0) continue;
      EXPECT_TRUE(e["choices"][0].has("index")) << c.name;
      EXPECT_EQ(e["choices"][0]["index"].number, 0) << c.name;
    }
  }
}

// Stop texts end the answer wherever they begin: inside a token, across
// several, or at a token's end; the streamed and the whole answer agree and
// neither carries a byte from the stop on.
TEST(AnswerStops, MatchedInsideAndAcrossPieces) {
  // The pieces join to "Café au lait! STOP and then more text". They end after 3, 8, 13, 17, 23
  // and 38 bytes, with the two-byte "é" in the second, so the stops below can fall inside a piece
  // or across its borders.
  const std::vector<std::string> cafe = {"Caf", "\xC3\xA9 au", " lait", "! ST", "OP and", " then more text"};
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> stops;
    std::string content;
  };
  // For "STO" the fifth piece arrives with 17 bytes present; the search starts at 17 - 2 = 15 and
  // matches right there. The 15 bytes kept end in a blank, which is trimmed, leaving "lait!" last.
  // In "longer than the hold" the 14-byte stop widens the hold to 14, so after 20 bytes just 6
  // have gone out, well before the match at byte 10.
  const Case cases[] = {
      {"inside one piece", cafe, {"ai"}, "Caf\xC3\xA9 au l"},
      {"across two pieces", cafe, {"STO"}, "Caf\xC3\xA9 au lait!"},
      {"across three pieces", cafe, {"lait! ST"}, "Caf\xC3\xA9 au"},
      {"at a piece end", cafe, {" lait"}, "Caf\xC3\xA9 au"},
      {"earliest of several", cafe, {"then", "OP", "au"}, "Caf\xC3\xA9"},
      {"empty stops ignored", cafe, {"", "lait"}, "Caf\xC3\xA9 au"},
      {"never seen", cafe, {"STOPPED"}, "Caf\xC3\xA9 au lait! STOP and then more text"},
      {"inside a long piece", {"Hello worldEND and a long tail of text after it"}, {"END"}, "Hello world"},
      {"longer than the hold", {"aaaa ", "bbbb ", "cccc ", "dddd ", "eeee ", "ffff"}, {"cccc dddd eeee"},
       "aaaa bbbb"},
  };
  for (const Case& c : cases) {
    GenerateRequest req;
    // Above the number of pieces in each script, so "stop" is the right reason even where no stop
    // text matches.
    req.max_tokens = 20;
    req.stops = c.stops;
    const Collected out = run_stream(req, c.pieces);
    EXPECT_EQ(joined(out, "content"), c.content) << c.name << " (streamed)";
    // The script is built anew for the second run, and the same request serves both paths.
    const json::Value whole = json::parse(complete_answer(req, Tokenizer{}, scripted(c.pieces)));
    EXPECT_EQ(whole["choices"][0]["message"]["content"].string, c.content) << c.name << " (whole)";
    EXPECT_EQ(finish_reason(out), "stop") << c.name;
    EXPECT_EQ(whole["choices"][0]["finish_reason"].string, "stop") << c.name;
  }
}

// What is reasoning and what is content is the same in a streamed and in
// a whole answer, also when the reasoning block never closes.
TEST(AnswerReasoning, StreamedAndWholeAgree) {
  // No expected text is given: the two paths are compared with each other. Wrong splits that agree
  // would pass here, and the fixed texts of the other tests catch those.
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    bool starts_in_think;
    int max_tokens;
  } cases[] = {
      {"closed", {"<think>", "pondering deeply", "</think>\n\n", "Answer is here"}, false, 10},
      {"open prompt, closed", {"reasoning on and on", "</think>", "\nDone now."}, true, 10},
      {"open prompt, never closed", {"still pondering this", " at length", " and more"}, true, 3},
      {"tag, never closed", {"<think>", "abc def ", "ghi jkl"}, false, 3},
      {"no block", {"Just the ", "answer, nothing else"}, false, 10},
  };
  for (const auto& c : cases) {
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    req.starts_in_think = c.starts_in_think;
    const Collected streamed = run_stream(req, c.pieces);
    const json::Value whole = json::parse(complete_answer(req, Tokenizer{}, scripted(c.pieces)));
    const json::Value& message = whole["choices"][0]["message"];
    // In "no block" neither side has reasoning, and the missing member has to read as an empty
    // string.
    EXPECT_EQ(message["reasoning_content"].string, joined(streamed, "reasoning_content")) << c.name;
    EXPECT_EQ(message["content"].string, joined(streamed, "content")) << c.name;
  }
}

// With one byte per token, the held-back end passes over every byte position, also those inside a
// character. At 15 bytes the end is 15 - 11 = 4, between the two bytes of "é"; utf8_cut moves it
// back to 3, which is already sent, so nothing goes out. At 16 bytes the end is 5 and both bytes
// leave together.
TEST(StreamedAnswer, ChunksNeverSplitACharacter) {
  // "é" (C3 A9), "€" (E2 82 AC) and an emoji (F0 9F 98 80) arrive byte by byte.
  const std::string text = "caf\xC3\xA9 costs 5\xE2\x82\xAC today \xF0\x9F\x98\x80 and more words to flush";
  std::vector<std::string> pieces;
  for (char ch : text) pieces.emplace_back(1, ch);
  // The same text is run as content and as reasoning, because emit_safe and emit_reasoning cut
  // their chunks separately.
  for (bool think : {false, true}) {
    GenerateRequest req;
    req.max_tokens = 1000;
    req.starts_in_think = think;
    ChunkSink sink;
    std::vector<std::string> deltas;
    sink.write = [&](const std::string& chunk) {
      if (chunk.starts_with("data: [DONE]")) return true;
      // Unlike run_stream, this parses each write by itself, so it needs one event per write. The
      // terminator is not JSON and was let through above.
      const json::Value v = json::parse(chunk.substr(6));
      const json::Value& d = v["choices"][0]["delta"];
      for (const char* m : {"content", "reasoning_content"})
        if (d[m].kind == json::Kind::String) deltas.push_back(d[m].string);
      return true;
    };
    sink.done = [] {};
    stream_generate(req, Tokenizer{}, scripted(pieces), sink);
    std::string all;
    for (const std::string& d : deltas) {
      EXPECT_TRUE(valid_utf8(d)) << d;
      // EF BF BD is the replacement character. Valid UTF-8 alone would not be enough: a writer
      // that replaced half a character would still pass that check.
      EXPECT_EQ(d.find("\xEF\xBF\xBD"), std::string::npos) << d;
      all += d;
    }
    // An unclosed think block goes out once, as reasoning.
    EXPECT_EQ(all, text);
    // Shows that the text was sent along the way rather than in one piece by flush_end.
    EXPECT_GT(deltas.size(), 10u);
  }
}

TEST(StreamedAnswer, ClientGoneStopsWithinOneToken) {
  GenerateRequest req;
  req.max_tokens = 100;
  std::vector<std::string> pieces(100, "word ");
  int tokens_seen = 0;
  // Counts each token handed to the sink, before the sink answers, so a refused token is counted
  // too.
  Generator counting = [&](const GenerateRequest& r, const TextSink& on_text, GenerateStats* s,
                           const LogprobSink& lp) {
    scripted(pieces)(r, [&](const std::string& p) {
      ++tokens_seen;
      return on_text(p);
    }, s, lp);
  };
  int writes = 0;
  bool done = false;
  ChunkSink sink;
  sink.write = [&](const std::string& chunk) {
    if (chunk.find("[DONE]") != std::string::npos) ADD_FAILURE() << "terminator after disconnect";
    // Three writes succeed and the fourth is refused.
    return ++writes <= 3;
  };
  sink.done = [&] { done = true; };
  stream_generate(req, Tokenizer{}, counting, sink);
  // The role goes out first; content starts at the third token (13 bytes);
  // the fourth write fails.
  EXPECT_EQ(writes, 4);
  // Each token adds 5 bytes. At 15, 20 and 25 bytes the content may go up to 4, 9 and 14, which
  // makes writes two, three and four. The failing write falls in the fifth token, whose answer of
  // false ends the run; flush_end then writes nothing more but still calls `done`.
  EXPECT_EQ(tokens_seen, 5);
  EXPECT_TRUE(done);

  // is_writable going false is noticed before the next token is taken.
  tokens_seen = 0;
  int checks = 0;
  sink.write = [](const std::string&) { return true; };
  // Asked once per token. The first three checks pass; the fourth token is handed over and
  // counted, but refused before its text is appended.
  sink.is_writable = [&] { return ++checks < 4; };
  stream_generate(req, Tokenizer{}, counting, sink);
  EXPECT_EQ(tokens_seen, 4);
}

TEST(StreamedAnswer, FailedGenerationLeavesNoNormalEnd) {
  GenerateRequest req;
  req.max_tokens = 10;
  std::string raw;
  ChunkSink sink;
  sink.write = [&](const std::string& chunk) {
    raw += chunk;
    return true;
  };
  sink.done = [] {};
  // The 19 bytes are accepted before the throw, so with a hold of 11 the client already has
  // "partial ". The exception skips flush_end, and it is there that the finish reason and
  // terminator are written.
  EXPECT_THROW(stream_generate(req, Tokenizer{}, scripted({"partial answer text"}, true), sink), std::runtime_error);
  EXPECT_EQ(raw.find("finish_reason\":\"stop"), std::string::npos);
  EXPECT_EQ(raw.find("[DONE]"), std::string::npos);
  // The complete path throws before it builds a body, so there is no partial answer to return.
  EXPECT_THROW(complete_answer(req, Tokenizer{}, scripted({"x"}, true)), std::runtime_error);
}

// An answer that tool_choice obliges to call a function ends as that call
// or as an error, streamed or whole: never a finished answer without it,
// whether max_tokens cut the call short or the answer stopped before it.
TEST(AnswerToolChoice, ADemandedCallEndsAsTheCallOrAnError) {
  const std::string call = "<tool_call>{\"name\":\"get_time\",\"arguments\":{}}</tool_call>";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string tool_choice, forced;
    int max_tokens;
    const char* error;  // a part of the message; null: answered with a call
  };
  // The same piece "Sure" gives both messages. With max_tokens 10, one token is below the limit
  // and the answer "ended without the tool call"; with max_tokens 1, 1 >= 1 holds and it "reached
  // max_tokens". A complete call to another function than the forced one fails like a call never
  // made.
  const std::vector<Case> cases = {
      {"forced call made", {call}, "named", "get_time", 10, nullptr},
      {"required call made", {call}, "required", "", 10, nullptr},
      {"forced call cut by max_tokens", {"<tool_call>", "{\"name\":\"get_time\",\"", "    "}, "named", "get_time", 3,
       "reached max_tokens"},
      {"required call cut by max_tokens", {"<tool_call>", "{\"name\":"}, "required", "", 2, "reached max_tokens"},
      {"forced call never opened", {"Sure"}, "named", "get_time", 10, "ended without the tool call"},
      {"another function than the forced one", {"<tool_call>{\"name\":\"other\",\"arguments\":{}}</tool_call>"},
       "named", "get_time", 10, "ended without the tool call"},
      {"required, prose only", {"Sure"}, "required", "", 1, "reached max_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    req.tool_choice = c.tool_choice;
    req.forced_tool = c.forced;
    try {
      const json::Value whole = json::parse(complete_answer(req, Tokenizer{}, scripted(c.pieces)));
      // Reaching this line means an answer came back, so a case that expects an error fails here,
      // not in the handler.
      EXPECT_EQ(c.error, nullptr) << "answered " << json_dump(whole);
      EXPECT_EQ(whole["choices"][0]["finish_reason"].string, "tool_calls");
    } catch (const std::runtime_error& e) {
      // Has to stop the test when no error was expected, because `find` below must not be given a
      // null pointer.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Streaming is tried separately, so an error from the complete answer doesn't keep this path
    // from being checked.
    try {
      const Collected out = run_stream(req, c.pieces);
      EXPECT_EQ(c.error, nullptr) << "streamed " << out.raw;
      EXPECT_EQ(finish_reason(out), "tool_calls");
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(CompleteAnswer, BodyShapes) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> stops;
    int max_tokens;
    std::string tool_choice;
    std::string content;
    std::string finish;
    size_t calls;
  };
  // In "tool" the text "pre " is dropped, since a body with calls keeps its content empty. In
  // "tool none" the call is not returned, its block is stripped and "pre" is left trimmed. In
  // "zero" the reason is "length", where the streamed answer says "stop". In "cut char" the lone
  // C3 is written as the replacement character EF BF BD.
  const Case cases[] = {
      {"plain", {"Hello", " world"}, {}, 10, "auto", "Hello world", "stop", 0},
      {"length", {"a", "b"}, {}, 2, "auto", "ab", "length", 0},
      {"zero", {"a"}, {}, 0, "auto", "", "length", 0},
      {"think", {"<think>", "hmm", "</think>", "\n\nYes"}, {}, 10, "auto", "Yes", "stop", 0},
      {"stop", {"one ", "two", "STOP", "x"}, {"STOP"}, 10, "auto", "one two", "stop", 0},
      {"tool", {"pre ", "<tool_call>{\"name\":\"f\",\"arguments\":{\"n\":12345678901234567}}</tool_call>"}, {}, 10,
       "auto", "", "tool_calls", 1},
      {"tool none", {"pre ", "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>"}, {}, 10, "none", "pre",
       "stop", 0},
      {"cut char", {"caf", "\xC3"}, {}, 2, "auto", "caf\xEF\xBF\xBD", "length", 0},
      {"tool, broken text", {"<tool_call>{\"name\":\"f\xC3\",\"arguments\":{\"c\":\"Par\xC3\",\"d\":\"\xFF\"}}</tool_call>"},
       {}, 10, "auto", "", "tool_calls", 1},
  };
  for (const Case& c : cases) {
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    req.stops = c.stops;
    req.tool_choice = c.tool_choice;
    const std::string body = complete_answer(req, Tokenizer{}, scripted(c.pieces));
    const json::Value v = json::parse(body);
    const json::Value& choice = v["choices"][0];
    EXPECT_EQ(choice["message"]["role"].string, "assistant") << c.name;
    EXPECT_EQ(choice["message"]["content"].string, c.content) << c.name;
    EXPECT_EQ(choice["finish_reason"].string, c.finish) << c.name;
    // An answer without calls has no such member, so a missing one has to read as size 0.
    EXPECT_EQ(choice["message"]["tool_calls"].size(), c.calls) << c.name;
    EXPECT_EQ(v["usage"]["prompt_tokens"].number, 7) << c.name;
    EXPECT_TRUE(choice.has("index")) << c.name;
    // Model output may be broken UTF-8; the reply never is.
    EXPECT_TRUE(valid_utf8(body)) << c.name;
    if (c.name == "tool") {
      // The number is above 2^53, and a double would turn it into 12345678901234568. The raw body
      // is searched because reading the parsed number could hide that the digits had changed.
      EXPECT_NE(body.find("12345678901234567"), std::string::npos) << body;
    }
  }
}

}  // namespace
}  // namespace vnxp
