// Constrained decoding: the JSON scanner, the grammar and tool-choice
// samplers, the gate's decisions, answer splitting and the grammar walker.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/array/ops.hpp"
#include "server/generate/grammar_walker.h"
#include "server/generate/json_grammar.h"
#include "server/generate/tool_gate.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

float kInf() { return std::numeric_limits<float>::infinity(); }

// Pieces of the test tokenizer, by id; the last one is the end of sequence.
const std::vector<std::string> kPieces = {
    "{",   "}",  "[",   "]",   "\"a\"", ":",   ",",  "1",          "tr", "ue",   "x",  " ",
    "\n",  "<",  "<tool_call>", "{\"name\": \"get_weather\"", "{\"name\": \"get_w", "{\"name\": \"other\"",
    "}}</tool_call>", "eather\"", "<eos>"};
// Must stay equal to the index of "<eos>" in kPieces: the list holds 21 pieces counted from 0, so
// a piece inserted before the last one shifts it.
constexpr int32_t kEos = 20;

// The pieces are distinct, so the first match is the id. A misspelt piece in a table marks the
// test as failed instead of passing unnoticed.
int32_t id_of(const std::string& piece) {
  for (size_t i = 0; i < kPieces.size(); ++i)
    if (kPieces[i] == piece) return static_cast<int32_t>(i);
  ADD_FAILURE() << "no piece " << piece;
  return -1;
}

// Builds the tokenizer document in memory. Each piece goes in as an added token under its own
// index, so one sampled id stands for exactly one known text and a case can predict the answer
// byte for byte. The references returned by set are finished with before their parent gains
// another member; keep that order when adding fields.
Tokenizer pieces_tokenizer() {
  json::Value doc;
  json::Value& model = doc.set("model", json::Value());
  model.set("type", "BPE");
  json::Value& vocab = model.set("vocab", json::Value::make_object());
  // Id 100 lies outside the piece ids 0 to 20, so the one vocabulary entry cannot collide with a
  // piece.
  vocab.set("a", 100);
  model.set("merges", json::Value::make_array());
  json::Value added = json::Value::make_array();
  for (size_t i = 0; i < kPieces.size(); ++i) {
    json::Value t;
    t.set("id", static_cast<double>(i));
    t.set("content", kPieces[i]);
    t.set("special", true);
    added.array.push_back(t);
  }
  doc.set("added_tokens", added);
  Tokenizer tok = Tokenizer::from_json(doc);
  // Nothing in the document marks which token ends the sequence, so the id is set by hand.
  tok.eos_id = kEos;
  return tok;
}

// Greedy logits preferring the given pieces in order; every other id is low.
mx::array prefer(const std::vector<std::string>& order) {
  // The order {"x", "<", "{"} scores 10, 9 and 8 while the rest stay at -50. When the sampler
  // refuses "x" the next best is "<", so the expected piece is the first one in the order that the
  // constraint allows.
  std::vector<float> v(kPieces.size(), -50.0f);
  float score = 10.0f;
  for (const std::string& p : order) {
    v[static_cast<size_t>(id_of(p))] = score;
    score -= 1.0f;
  }
  // One row of 21 scores: the samplers get a batch of one, with a column for each piece id.
  return mx::array(v, {1, static_cast<int32_t>(v.size())});
}

// The names of the complete calls in a text, read as JSON bodies between the tags.
std::vector<std::string> names_in(const std::string& text) {
  // Stands in for a model family's call reader, and its rules shape the expectations below: a call
  // counts only once its closing tag is present.
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    const size_t open = text.find("<tool_call>", p);
    if (open == std::string::npos) break;
    const size_t close = text.find("</tool_call>", open);
    if (close == std::string::npos) break;
    // A body that throws while being parsed adds no name, and the scan still moves on past its
    // closing tag.
    try {
      // The opener is 11 bytes long and the closer 12. For a call at offset 0 with the body
      // {"name": "f"}, the closer is found at 24, so the body is the 24 - 0 - 11 = 13 bytes from
      // offset 11, and the next search starts at 36.
      out.push_back(json::parse(text.substr(open + 11, close - open - 11))["name"].string);
    } catch (const std::exception&) {
    }
    p = close + 12;
  }
  return out;
}

// Installs names_in in the shared slot through which the tool-choice code finds complete calls.
// The slot outlives a single test, so it is set back to null afterwards; otherwise the plain TEST
// cases would depend on which test ran before them.
class WithCallReader : public ::testing::Test {
 protected:
  void SetUp() override { tool_call_names_slot() = names_in; }
  void TearDown() override { tool_call_names_slot() = nullptr; }
};

TEST(JsonPrefix, Table) {
  struct Case {
    std::string text;
    bool valid, complete;
  } cases[] = {
      {"", true, false},
      {"  {", true, false},
      {"{}", true, true},
      {"{}\n", true, true},
      {"{}x", false, false},
      {"[1,]", false, false},
      {"[1,", true, false},
      {"{\"a\":1,}", false, false},
      {"[]", true, true},
      {"01", false, false},
      {"0", true, true},
      {"-", true, false},
      {"1.", true, false},
      {"1e", true, false},
      {"-0.5e+3", true, true},
      {"1.5.2", false, false},
      {"12", true, true},
      {"12 ", true, true},
      {"[12]", true, true},
      {"{\"a\":12}", true, true},
      {"tru", true, false},
      {"true", true, true},
      {"trux", false, false},
      {"[null,false]", true, true},
      {"\"caf\xc3\xa9\"", true, true},
      {"\"a\nb\"", false, false},
      {"\"a\\qb\"", true, true},
      {"\"a\\\"", true, false},
      {"{\"a\" 1", false, false},
      {"{1:2}", false, false},
      {"{\"a\":", true, false},
      {"{\"a\":1}}", false, false},
      {"[1}", false, false},
      {"{\"a\":[1,{\"b\":true}]} \r\n\t", true, true},
      {"{\"a\":1 \"b\"", false, false},
      // Blank runs between tokens are bounded; blanks inside strings are text.
      {"{" + std::string(32, ' '), true, false},
      {"{" + std::string(33, ' '), false, false},
      {std::string(33, '\t'), false, false},
      {"{}" + std::string(32, '\n'), true, true},
      {"{}" + std::string(33, '\n'), false, false},
      {"[1," + std::string(20, ' ') + "2," + std::string(20, ' ') + "3]", true, true},
      {"\"" + std::string(100, 'a') + "\"", true, true},
      {"\"a\\u00e9\\u00E9\"", true, true},
      {"\"a\\u00g9\"", false, false},
      {"\"a\\u00", true, false},
  };
  for (const auto& c : cases) {
    // The scanner is given the whole text each time, so a row needs no state from the row before.
    const JsonPrefix r = json_prefix(c.text);
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(r.complete, c.complete) << c.text;
  }
}

// Blank runs inside strings and keys are bounded like those between tokens,
// in every spelling a blank can take: raw spaces and Unicode spaces,
// zero-width characters, and their escapes. Each form is tried in a value,
// in a key and deep in a nested value, at the bound and one past it, alone
// and mixed with the other forms.
TEST(JsonPrefix, BlankRunsInsideStringsAreBounded) {
  const std::vector<std::string> forms = {
      " ",           "\\n",        "\\t",          "\\r",          "\\f",          "\\u0020",
      "\\u00a0",    "\\u00A0",    "\\u3000",      "\\u200b",      "\\uFEFF",      "\\u2028",
      "\xc2\xa0",   "\xe3\x80\x80", "\xe2\x80\x83", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xe1\x9a\x80",
      "\xc2\x85",   "\xe2\x81\xa0"};
  // Each pair is the text before and after the blanks. The closing half must end every level its
  // opening half started, because one check below expects a complete value.
  const std::vector<std::pair<std::string, std::string>> places = {
      {"\"", "\""},                                   // a string value
      {"{\"", "\":1}"},                              // a key
      {"{\"name\":\"f\",\"arguments\":{\"t\":[\"", "\"]}}"},  // deep in a call's arguments
  };
  // Takes n forms in rotation from the given one: run(3, 18) gives forms 18, 19 and 0. At the
  // bound of 32 a run passes through all 20 forms, so a scanner that kept a separate count for
  // each spelling would fail.
  const auto run = [&](size_t n, size_t first) {
    std::string t;
    for (size_t k = 0; k < n; ++k) t += forms[(first + k) % forms.size()];
    return t;
  };
  for (const auto& [open, close] : places) {
    for (size_t f = 0; f < forms.size(); ++f) {
      for (bool mixed : {false, true}) {
        SCOPED_TRACE(::testing::Message() << open << " form " << f << (mixed ? " mixed" : ""));
        // Unmixed, the inner lambda is called on the spot and repeats form f alone; mixed, the
        // rotation starts at f, so every form also gets a turn at the head of a run.
        const auto blanks = [&](size_t n) {
          return mixed ? run(n, f) : [&] {
            std::string t;
            for (size_t k = 0; k < n; ++k) t += forms[f];
            return t;
          }();
        };
        // Read from the header here, while the table test above spells out 32 and 33. Changing the
        // constant therefore needs those rows changed too.
        const size_t bound = static_cast<size_t>(jg::kMaxBlankRun);
        // At the bound the text stays a prefix and completes.
        EXPECT_TRUE(json_prefix(open + "a" + blanks(bound)).valid);
        // Two full runs with "b" between them make 64 blanks in one string and still pass, because
        // a character that is not blank starts the count again.
        EXPECT_TRUE(json_prefix(open + blanks(bound) + "b" + blanks(bound) + close).complete);
        // One more blank is refused, before the string ends or after.
        EXPECT_FALSE(json_prefix(open + "a" + blanks(bound + 1)).valid);
        // The closing text does not rescue a run that is too long, so the string stays refused
        // once it has ended.
        EXPECT_FALSE(json_prefix(open + blanks(bound + 1) + close).valid);
      }
    }
  }
  // A new string starts a new run.
  EXPECT_TRUE(json_prefix("[\"" + std::string(32, ' ') + "\",\"" + std::string(32, ' ') + "\"]").complete);
}

// Each row gives the answer so far and the model's preferences, and expects the best piece that
// keeps the answer a JSON prefix. After "[1," the closer scores 10 but would leave a trailing
// comma, so "1" with 9 is drawn. The end of sequence is held to the same test: it needs a complete
// value, not just a valid prefix.
TEST(GrammarSampler, KeepsTheAnswerAJsonPrefix) {
  const Tokenizer tok = pieces_tokenizer();
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> order;  // the model's preference
    std::string want;
  } cases[] = {
      {"prose before the value is refused", "", {"x", "<", "{"}, "{"},
      {"leading whitespace is a prefix", "", {" ", "{"}, " "},
      {"end refused inside an object with a key and colon", "{\"a\":", {"<eos>", "1"}, "1"},
      {"end taken once the value is complete", "{\"a\":1}", {"<eos>", " "}, "<eos>"},
      {"a piece ending inside a literal", "[", {"tr"}, "tr"},
      {"bytes after the value only if whitespace", "[]", {"x", ",", "\n"}, "\n"},
      {"comma before a closer refused", "[1,", {"]", "1"}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sample_grammar_token(prefer(c.order), c.answer, tok, 0, 0, 0, 0), id_of(c.want));
  }
  // No piece can continue the answer: after 64 refused draws the row ends
  // with an error, never with an end of sequence over incomplete JSON.
  try {
    // The answer is already broken at the x, so no piece appended to it can make a prefix again,
    // and the end of sequence is refused because the value is not complete.
    sample_grammar_token(prefer({"<eos>", "x"}), "{\"a\":x", tok, 0, 0, 0, 0);
    ADD_FAILURE() << "no throw";
  } catch (const ConstraintExhausted& e) {
    // The exact text is pinned; it differs from the tool-choice sampler's message, so the two
    // failures can be told apart.
    EXPECT_STREQ(e.what(), "the model could not continue within the JSON grammar");
  }
}

TEST(RejectMask, SetsOneEntryToMinusInfinity) {
  const mx::array r = reject(mx::array(std::vector<float>{1, 2, 3}, {1, 3}), 1);
  // A fatal check, because the lines below index three entries of the raw data.
  ASSERT_EQ(r.size(), 3u);
  // The cast makes the element type match the data<float>() reads whatever type reject returns.
  const mx::array f = mx::astype(r, mx::float32);
  EXPECT_EQ(f.data<float>()[0], 1);
  EXPECT_EQ(f.data<float>()[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f.data<float>()[2], 3);
}

// The gate judges one candidate against the answer so far. With "none" it refuses only the piece
// that completes the opener: "<tool_" passes, and "call>" after it does not. With "required" the
// answer must start with the opener, and the end waits for a complete call. With "named" that call
// must also carry the forced name, which is compared while it is still being written.
TEST_F(WithCallReader, GateDecisions) {
  const std::string call = "<tool_call>{\"name\": \"get_weather\", \"arguments\": {}}</tool_call>";
  struct Case {
    const char* name;
    std::string choice, forced, answer, piece;
    // The end of sequence is passed as eos with an empty piece. in_region is false while the model
    // is still reasoning: text is then free, but with "required" the end is still refused, since
    // no call has been made.
    bool eos, in_region, want;
  } cases[] = {
      {"none: completing the opener", "none", "", "<tool_", "call>", false, true, false},
      {"none: the opener in one piece", "none", "", "", "<tool_call>", false, true, false},
      {"none: starting the opener", "none", "", "", "<tool_", false, true, true},
      {"none: end of sequence", "none", "", "<tool_", "", true, true, true},
      {"none: an opener already written", "none", "", "<tool_call>x", "y", false, true, true},
      {"none: prose", "none", "", "Hello", " there", false, true, true},
      {"required: a line feed first", "required", "", "", "\n", false, true, false},
      {"required: prose first", "required", "", "", "Sure", false, true, false},
      {"required: the opener's start", "required", "", "", "<tool", false, true, true},
      {"required: the opener and more", "required", "", "", "<tool_call>{", false, true, true},
      {"required: inside the call", "required", "", "<tool_call>", "{\"na", false, true, true},
      {"required: end before a call", "required", "", "<tool_call>{\"name\"", "", true, true, false},
      {"required: end while reasoning", "required", "", "thinking", "", true, false, false},
      {"required: end after a call", "required", "", call, "", true, true, true},
      {"required: anything outside the region", "required", "", "", "hmm", false, false, true},
      {"named: open name prefix", "named", "get_weather", "<tool_call>{\"name\": \"get_", "w", false, true, true},
      {"named: wrong open name", "named", "get_weather", "<tool_call>{\"name\": \"get_", "x", false, true, false},
      {"named: name too long", "named", "get_weather", "<tool_call>{\"name\": \"get_weather", "2", false, true,
       false},
      {"named: closed name", "named", "get_weather", "<tool_call>{\"name\": \"get_weather", "\"", false, true,
       true},
      {"named: another function", "named", "get_weather", "<tool_call>", "{\"name\": \"other\"", false, true,
       false},
      {"named: after a satisfying call", "named", "get_weather", call, "anything", false, true, true},
      {"named: end after another function's call", "named", "get_weather",
       "<tool_call>{\"name\": \"other\"}</tool_call>", "", true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_gate_allows(c.choice, c.forced, c.answer, c.piece, c.eos, c.in_region), c.want) << c.name;
}

// Inside an open call the body must stay a prefix of one JSON object whose
// blank runs are bounded, and a forced name's member comes first, byte for
// byte: a model cannot pad a forced call with blanks until its token limit.
TEST_F(WithCallReader, CallBodies) {
  const std::string call = "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>";
  struct Case {
    const char* what;
    // name is the forced function, or empty when any function will do. A forced name is compared
    // as it grows: get_ can still become get_time, get_date fails at its fifth byte, and get_timer
    // fails because the closing quote was due. An object that starts with "arguments" is good JSON
    // and still fails, because the name has to come first.
    std::string text, name;
    bool want;
  } cases[] = {
      {"no call", "hello", "", true},
      {"opener alone", "<tool_call>", "get_time", true},
      {"a line feed and a few blanks", "<tool_call>\n  ", "get_time", true},
      {"a run of blanks too long", "<tool_call>\n" + std::string(40, ' '), "", false},
      {"blanks padding a forced call", "<tool_call>\n" + std::string(40, ' '), "get_time", false},
      {"prose in the call", "<tool_call>Sure", "", false},
      {"not an object", "<tool_call>[1]", "", false},
      {"the forced name being written", "<tool_call>\n{\"name\": \"get_", "get_time", true},
      {"spaced as the model likes", "<tool_call>{ \"name\" :\"get_time\"", "get_time", true},
      {"another member first", "<tool_call>{\"arguments\": {}", "get_time", false},
      {"another name", "<tool_call>{\"name\": \"get_date", "get_time", false},
      {"a longer name", "<tool_call>{\"name\": \"get_timer", "get_time", false},
      {"any name when none is forced", "<tool_call>{\"name\": \"x\", \"arguments\": {\"a\": [1, 2]", "", true},
      {"the closer after the object", "<tool_call>{\"name\": \"f\"}\n</tool", "", true},
      {"bytes after the object", "<tool_call>{\"name\": \"f\"}}", "", false},
      {"a blank run inside a string", "<tool_call>{\"name\": \"f\", \"arguments\": {\"t\": \"" +
                                          std::string(60, ' '), "", false},
      {"blanks padding the key after a forced name", "<tool_call>{\"name\":\"get_time\",\"" + std::string(40, ' '),
       "get_time", false},
      {"blanks within the bound inside a string", "<tool_call>{\"name\": \"f\", \"arguments\": {\"t\": \"" +
                                                      std::string(32, ' ') + "x",
       "", true},
      {"after a satisfying call", call + "anything at all", "get_time", true},
  };
  for (const Case& c : cases) EXPECT_EQ(call_body_ok(c.text, c.name), c.want) << c.what;
  // The gate applies it to the candidate's text in the answer region.
  EXPECT_FALSE(tool_gate_allows("named", "get_time", "<tool_call>\n" + std::string(32, ' '), " ", false, true));
  // The line feed belongs to the run: 1 + 31 blanks are exactly 32, so the brace may still open
  // the body. In the check above, the line feed and 32 spaces are over the bound before the
  // candidate is added.
  EXPECT_TRUE(tool_gate_allows("named", "get_time", "<tool_call>\n" + std::string(31, ' '), "{", false, true));
  // No name is forced here, yet prose is refused, because the body must start an object.
  EXPECT_FALSE(tool_gate_allows("required", "", "<tool_call>\n", "Hi", false, true));
}

// The bytes a forced call must write next, when they are known.
TEST_F(WithCallReader, ForcedCallText) {
  // An empty result means that nothing is forced, not that something failed: it covers the opener
  // itself, the arguments, a name that already differs, and text outside the answer region. With
  // "required" the forced bytes stop after the quote that opens the name, since the name is the
  // model's choice. Blanks already written are respected, so after { "name" : just the quoted name
  // remains.
  struct Case {
    const char* what;
    std::string choice, forced, answer;
    bool in_region;
    std::string want;
  } cases[] = {
      {"no call opened yet", "named", "get_time", "", true, ""},
      {"part of the opener", "named", "get_time", "<tool", true, ""},
      {"the opener", "named", "get_time", "<tool_call>", true, "{\"name\": \"get_time\""},
      {"required forces up to the name", "required", "", "<tool_call>\n", true, "{\"name\": \""},
      {"inside the key", "named", "get_time", "<tool_call>{\"na", true, "me\": \"get_time\""},
      {"after the colon", "named", "get_time", "<tool_call>{ \"name\" :", true, "\"get_time\""},
      {"inside the name", "named", "get_time", "<tool_call>{\"name\": \"get_", true, "time\""},
      {"arguments are the model's", "named", "get_time", "<tool_call>{\"name\": \"get_time\", ", true, ""},
      {"the closer after the object", "named", "get_time", "<tool_call>{\"name\": \"get_time\"}\n</tool", true,
       "_call>"},
      {"another name", "named", "get_time", "<tool_call>{\"name\": \"x", true, ""},
      {"while reasoning", "named", "get_time", "", false, ""},
      {"no call demanded", "auto", "", "", true, ""},
      {"prose written", "required", "", "Sure", true, ""},
  };
  // The answer comes first here but third in tool_gate_allows. These arguments are all strings, so
  // the compiler will not notice a swap.
  for (const Case& c : cases)
    EXPECT_EQ(forced_call_text(c.answer, c.choice, c.forced, c.in_region), c.want) << c.what;
}

// name_field_ok accepts whatever can still become the forced name, including text without a call
// or with the key half written. A closing quote makes the name final: get_weathe passes as a
// prefix but fails once it is quoted.
TEST_F(WithCallReader, NameFieldAndCalls) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"no call here", true},
      {"<tool_call>{\"na", true},
      {"<tool_call>{\"name\"", true},
      {"<tool_call>{\"name\": ", true},
      {"<tool_call>{\"name\": \"get_w", true},
      {"<tool_call>{\"name\": \"get_x", false},
      {"<tool_call>{\"name\": \"get_weather2", false},
      {"<tool_call>{\"name\": \"get_weather\"", true},
      {"<tool_call>{\"name\": \"get_weathe\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_field_ok(c.text, "get_weather"), c.want) << c.text;
  const std::string call = "<tool_call>{\"name\": \"f\"}</tool_call>";
  // An empty name asks for any complete call, a given one for a call to that function.
  EXPECT_TRUE(has_satisfying_call(call, ""));
  EXPECT_TRUE(has_satisfying_call(call, "f"));
  EXPECT_FALSE(has_satisfying_call(call, "g"));
  // Without the closing tag the reader reports no name, so an open call satisfies nothing even
  // though its name matches.
  EXPECT_FALSE(has_satisfying_call("<tool_call>{\"name\": \"f\"", "f"));
  // Both ends count as prefixes: the empty text and the whole opener. One byte more, as in
  // "<tool_call>x" below, does not.
  for (const std::string t : {"", "<", "<tool_call>"}) EXPECT_TRUE(is_opener_prefix(t)) << t;
  for (const std::string t : {"\n", "<tool_call>x", "tool"}) EXPECT_FALSE(is_opener_prefix(t)) << t;
}

// Runs the gate through the sampler: a refused piece is dropped and the next best one tried. With
// "none" the opener scores 10 and is refused, so "x" with 9 is drawn. In the last row "x" would
// make the name get_wx, so the piece that finishes get_weather wins.
TEST_F(WithCallReader, ToolSamplerResamplesAndGivesUp) {
  const Tokenizer tok = pieces_tokenizer();
  struct Case {
    const char* name;
    std::string choice, forced, answer;
    std::vector<std::string> order;
    bool in_region;
    std::string want;
  } cases[] = {
      {"none keeps the opener out", "none", "", "", {"<tool_call>", "x"}, true, "x"},
      {"required refuses a line feed first", "required", "", "", {"\n", "<tool_call>"}, true, "<tool_call>"},
      {"required refuses an early end", "required", "", "<tool_call>", {"<eos>", "{\"name\": \"get_weather\""},
       true, "{\"name\": \"get_weather\""},
      {"a forced name refuses another function", "named", "get_weather", "<tool_call>",
       {"{\"name\": \"other\"", "{\"name\": \"get_w"}, true, "{\"name\": \"get_w"},
      {"the forced name's rest", "named", "get_weather", "<tool_call>{\"name\": \"get_w", {"x", "eather\""}, true,
       "eather\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sample_tool_token(prefer(c.order), c.answer, tok, c.choice, c.forced, 0, 0, 0, 0, c.in_region),
              id_of(c.want));
  }
  // A model that never opens a call within 64 draws: an error, not a "stop".
  std::vector<float> prose(kPieces.size(), -kInf());
  // Only "x" and the end of sequence have finite scores, and "required" refuses both before a
  // call. The helper prefer would not do here: its floor of -50 leaves the opener drawable, and
  // the sampler would find it once the other two were refused.
  prose[static_cast<size_t>(id_of("x"))] = 1;
  prose[static_cast<size_t>(kEos)] = 2;
  try {
    sample_tool_token(mx::array(prose, {1, static_cast<int32_t>(prose.size())}), "", tok, "required", "", 0, 0, 0, 0,
                      true);
    ADD_FAILURE() << "no throw";
  } catch (const ConstraintExhausted& e) {
    // Names tool_choice rather than the JSON grammar, which shows which constraint ran out.
    EXPECT_STREQ(e.what(), "the model could not continue within tool_choice");
  }
}

// Kind 0 is reasoning, 1 the answer and 2 the body of a call. The tags are not part of any span.
// Line feeds right after the think block are dropped, but one between two calls is kept as answer
// text. An unclosed block still yields what it holds, so a text that was cut off loses none of it.
TEST(SplitStreams, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool starts_in_think;
    std::vector<std::pair<int, std::string>> want;
  } cases[] = {
      {"reasoning, answer and call",
       "<think>a</think>\n\nb<tool_call>X</tool_call>",
       false,
       {{0, "a"}, {1, "b"}, {2, "X"}}},
      {"open block", "abc", true, {{0, "abc"}}},
      {"plain answer", "abc", false, {{1, "abc"}}},
      {"unclosed call", "pre<tool_call>{\"a\"", false, {{1, "pre"}, {2, "{\"a\""}}},
      {"bytes before the think tag dropped", "zz<think>r</think>ok", false, {{0, "r"}, {1, "ok"}}},
      {"unclosed think block", "<think>still", false, {{0, "still"}}},
      {"two calls and the blank between", "<tool_call>A</tool_call>\n<tool_call>B</tool_call>", false,
       {{2, "A"}, {1, "\n"}, {2, "B"}}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, std::string>> got;
    // Flattened into pairs so that one comparison covers the number, order, kind and text of the
    // spans.
    for (const StreamSpan& s : split_streams(c.text, c.starts_in_think)) got.emplace_back(s.kind, s.text);
    EXPECT_EQ(got, c.want);
  }
}

// Bytes are forced only where a single continuation exists: after "t" the rest must be "rue",
// while after a colon many values fit. armed tells whether the fed text is inside a value or call
// worth following, so it can be true with nothing forced, and prose after a finished value clears
// it.
TEST_F(WithCallReader, WalkerForcedBytes) {
  struct Case {
    const char* name;
    std::string name_forced, fed, pending;
    std::string want;
    bool armed;
  } cases[] = {
      {"rest of true", "", "{\"k\": t", "", "rue", true},
      {"rest of null from pending", "", "", "nu", "ll", false},
      {"after a colon many values fit", "", "{\"k\":", "", "", true},
      {"prose only", "", "Hello there", "", "", false},
      {"prose then a value starts", "", "Hello {", "", "", true},
      {"forced name rest and its quote", "get_weather", "<tool_call>{\"name\": \"get_w", "", "eather\"", true},
      {"finished value broken by prose", "", "{}x", "", "", false},
      {"inside a string nothing is forced", "", "\"ab", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarWalker w(c.name_forced);
    w.feed(c.fed);
    // pending is looked at without being fed. With "nu" pending the walker forces "ll", yet
    // armed() stays false because nothing has been fed.
    EXPECT_EQ(w.forced_after(c.pending, 100), c.want);
    EXPECT_EQ(w.armed(), c.armed);
  }
  // The limit cuts the forced run; the walker itself is not moved.
  GrammarWalker w;
  w.feed("[f");
  EXPECT_EQ(w.forced_after("", 2), "al");
  // Returns the whole "alse" again, not the "se" that would remain if the call above had used up
  // its two bytes.
  EXPECT_EQ(w.forced_after("", 100), "alse");

  // 15 of 32 is about 47% and switches the walker off, 16 of 32 is exactly 50% and stays, and 31
  // proposals are too few to judge even with none accepted. These are the numbers of the "grammar"
  // policy in draft_governor.cpp.
  struct Record {
    int64_t proposed, accepted;
    bool enabled;
  } records[] = {{32, 15, false}, {32, 16, true}, {31, 0, true}};
  for (const auto& r : records) {
    GrammarWalker rw;
    // "[t" always has "rue" to force, so an empty result below can only come from the walker being
    // off.
    rw.feed("[t");
    rw.record(r.proposed, r.accepted);
    EXPECT_EQ(rw.enabled(), r.enabled) << r.proposed << "/" << r.accepted;
    EXPECT_EQ(rw.forced_after("", 100).empty(), !r.enabled);
  }
}

}  // namespace
}  // namespace vnxp
