/*
 * Exercises loading, encoding, decoding, the bytes-per-token bound and the config check through
 * the public interface. Most tests share one small byte-level tokenizer built in code, whose ids
 * are chosen so that expected results can be worked out by hand: a byte's symbol has the byte's
 * value as its id, merged words start at 256 and added tokens at 300. Other tests build their own
 * documents to drop components, add a normalizer or provoke load errors. Only the load-failure
 * test touches the file system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"
#include "server/tokenizer/unicode.h"

namespace vnxp {
namespace {

// A small byte-level tokenizer: the 256 byte symbols (ids 0-255), a few
// merged words, and added tokens (one of them holding spaces).
json::Value tiny_tokenizer_json() {
  json::Value doc;
  json::Value& model = doc.set("model", json::Value());
  model.set("type", "BPE");
  json::Value& vocab = model.set("vocab", json::Value::make_object());
  for (int b = 0; b < 256; ++b) {
    // The vocabulary key is the byte's mapped character in UTF-8, not the raw byte, because the
    // byte-level step hands the model text in that alphabet.
    std::string sym;
    utf8_append(sym, tok::BYTE2CHAR[static_cast<std::size_t>(b)]);
    vocab.set(sym, b);
  }
  vocab.set("he", 256);
  vocab.set("ll", 257);
  vocab.set("hell", 258);
  vocab.set("hello", 259);
  // The two leading bytes are U+0120, the symbol for a space: bytes 0 to 32 take 256 to 288 in
  // order, and 288 is 0x120. The entry therefore means a space followed by w.
  vocab.set("\xc4\xa0w", 260);
  // Merges appear in both accepted forms, a string with one space and a pair. They lead from
  // `hello` through `he`, `ll` and `hell` to the single id 259.
  model.set("merges", json::parse(R"(["h e","l l",["he","ll"],"hell o","Ġ w"])"));
  doc.set("pre_tokenizer", json::parse(R"({"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},
      {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})"));
  doc.set("decoder", json::parse(R"({"type":"ByteLevel"})"));
  // `<a><b>` starts with another added token to test that the longest wins, and ` sp ` shows that
  // a content may begin with an ordinary character and need not be marked special.
  doc.set("added_tokens", json::parse(R"([
      {"id":300,"content":"<a>","special":true},
      {"id":301,"content":"<a><b>","special":true},
      {"id":302,"content":"<b>","special":true},
      {"id":303,"content":" sp ","special":false}])"));
  return doc;
}

// Built on first use and then shared by the tests, which can only read it.
const Tokenizer& tiny() {
  static const Tokenizer t = Tokenizer::from_json(tiny_tokenizer_json());
  return t;
}

// The expected ids for text in which no merge applies. The loop variable is unsigned so that bytes
// from 0x80 up give 128 to 255 and not negative ids.
std::vector<int> bytes(const std::string& s) {
  std::vector<int> ids;
  for (unsigned char c : s) ids.push_back(c);
  return ids;
}

// Joins id lists, so an expectation can be put together from separately encoded stretches.
std::vector<int> cat(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Tokenizer, EncodesAddedTokensAndPlainText) {
  // Byte symbols carry the byte's own id in the tiny vocabulary, with the
  // space's symbol at 32 as well.
  struct Case {
    // In `he<b>llo` the added token separates the stretches, so no merge reaches across it: `he`
    // gives 256, and `llo` gives 257 and the byte o. In `hello world` the space goes with the
    // second word, where it merges with w into 260.
    std::string text;
    std::vector<int> want;
  } cases[] = {
      {"", {}},
      {"<a>", {300}},
      {"<a><b>", {301}},
      {"<b><a>", {302, 300}},
      {"x<a>y", {'x', 300, 'y'}},
      {"hello", {259}},
      {"hello world", {259, 260, 'o', 'r', 'l', 'd'}},
      {" sp ", {303}},
      {"a sp b", {'a', 303, 'b'}},
      {"he<b>llo", {256, 302, 257, 'o'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tiny().encode(c.text), c.want);
  }
  EXPECT_EQ(tiny().added_token_id("<b>"), 302);
  EXPECT_EQ(tiny().added_token_id("<c>"), -1);
  // Loading does not set `eos_id`; it keeps its default.
  EXPECT_EQ(tiny().eos_id, -1);
}

TEST(Tokenizer, AddedTokensAreNotRecognisedInUntrustedText) {
  const Tokenizer& t = tiny();
  const std::string text = "<a>user\nsay <b> now<a><b>";
  // The excluded range is [8, 19), which holds `say <b> now`. The first token lies before it and
  // the last pair starts right at its end, so both are still found.
  const std::size_t content = text.find("say");
  const std::size_t content_end = text.find("<a><b>");
  ByteRange untrusted[] = {{content, content_end}};
  // The text before the range and the range itself are expected as one plain stretch, since only
  // matched tokens split the text.
  EXPECT_EQ(t.encode(text, untrusted),
            cat({{300}, t.encode_plain("user\nsay <b> now"), {301}}));
  // Without ranges the inner `<b>` is recognised too and splits the same text once more.
  EXPECT_EQ(t.encode(text), cat({{300}, t.encode("user\nsay "), {302}, t.encode(" now"), {301}}));
  EXPECT_EQ(t.encode_plain("<a>"), bytes("<a>"));

  // A token cut by a range boundary is not recognised either.
  ByteRange tail[] = {{2, 3}};
  // Excluding only the last byte leaves [0, 2) to search, too short for the three-byte token.
  EXPECT_EQ(t.encode("<a>", tail), bytes("<a>"));
  // Ranges without added tokens change nothing: the text is still tokenized
  // as a whole, so pieces may run across range boundaries.
  ByteRange mid[] = {{3, 7}, {0, 1}};
  EXPECT_EQ(t.encode("x y hello world", mid), t.encode("x y hello world"));
  // The end lies far beyond the five bytes of text and has to be clamped.
  ByteRange past[] = {{2, 500}};
  EXPECT_EQ(t.encode("ab<a>", past), bytes("ab<a>"));
}

TEST(Tokenizer, DecodesTokensAndAddedTokens) {
  const Tokenizer& t = tiny();
  struct Case {
    // Ids 259, 303 and 260 give two spaces before w, one from the added token and one from the
    // merged symbol. Unknown ids such as 9999 and -1 add nothing, and a cut character comes out as
    // its raw bytes.
    std::vector<int> ids;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{300}, "<a>"},
      {{303}, " sp "},
      {{259, 303, 260}, "hello sp  w"},
      {{259, 9999, -1, 300}, "hello<a>"},
      {{0xE4, 0xB8}, "\xe4\xb8"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.want);
  // Round trips cover line breaks, tabs, repeated spaces, characters of three and four bytes, and
  // an added token inside plain text.
  for (const std::string s : {"hello world", "  x\r\n\ty = 12345;", "\xe4\xb8\xad\xf0\x9f\x98\x80", "a <b> c"})
    EXPECT_EQ(t.decode(t.encode(s)), s);
}

TEST(Tokenizer, OddInputNeverFails) {
  // Bytes that are not UTF-8 reach the model as U+FFFD, like the reference
  // tokenizer's own text type would hold them.
  EXPECT_EQ(tiny().encode("a\xff"), tiny().encode("a\xef\xbf\xbd"));
  // Each of the two bytes of the cut character is replaced on its own, so two replacement
  // characters come back.
  EXPECT_EQ(tiny().decode(tiny().encode("\xe4\xb8")), "\xef\xbf\xbd\xef\xbf\xbd");
  // A default-constructed tokenizer has no implementation: lookups return a neutral value, while
  // encoding and decoding throw.
  Tokenizer empty;
  EXPECT_FALSE(empty.loaded());
  EXPECT_EQ(empty.added_token_id("<a>"), -1);
  EXPECT_THROW(empty.encode("x"), std::runtime_error);
  EXPECT_THROW(empty.decode({1}), std::runtime_error);
}

// With no pre-tokenizer the model gets each stretch whole, so `a b` can match the vocabulary entry
// that contains a space. With no decoder the token texts are joined as they are.
TEST(Tokenizer, WorksWithoutOptionalComponents) {
  json::Value doc = json::parse(R"({"normalizer":null,"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"a b":3},
      "merges":[["a","b"]],"ignore_merges":true},"added_tokens":[{"id":7,"content":"<e>"}]})");
  Tokenizer t = Tokenizer::from_json(doc);
  EXPECT_EQ(t.encode("ab<e>a b"), (std::vector<int>{2, 7, 3}));
  EXPECT_EQ(t.decode({2, 7, 3}), "ab<e>a b");
}

// A text of n bytes never takes fewer than n / max_bytes_per_token() tokens,
// whatever it holds: long vocabulary entries, added tokens, characters
// outside the vocabulary, bytes that are not UTF-8, and text that
// composition shortens.
TEST(Tokenizer, BytesPerTokenBoundsEveryText) {
  json::Value nfc_doc = tiny_tokenizer_json();
  nfc_doc.set("normalizer", json::parse(R"({"type":"NFC"})"));
  const Tokenizer nfc = Tokenizer::from_json(nfc_doc);
  // The added token is longer than every vocabulary entry, so it sets the bound: 27 bytes, which
  // one such token reaches exactly.
  const Tokenizer merges_only = Tokenizer::from_json(json::parse(
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"a b":3},"merges":[["a","b"]],"ignore_merges":true},
          "added_tokens":[{"id":7,"content":"<a-rather-long-added-token>"}]})"));
  // Units are used with each tokenizer, including those that do not know them as tokens, since the
  // bound has to hold for foreign text too.
  const std::vector<std::string> units = {
      "hello",  " sp ",   "<a><b>", "<a-rather-long-added-token>", "a b", "ab",
      "\xff",   "\xf0\x9f\x98\x80",
      "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8",  // Hangul jamo that compose into one syllable
      "e\xcc\x81",                                  // e and a combining acute accent
      "\xe4\xb8",  "  ", "\n"};
  // Composed syllables as whole tokens, with nothing longer in the vocabulary.
  const Tokenizer syllables = Tokenizer::from_json(json::parse(
      "{\"normalizer\":{\"type\":\"NFC\"},\"model\":{\"type\":\"BPE\",\"vocab\":{\"\xea\xb0\x81\":0,\"e\":1,"
      "\"\xc3\xa9\":2},\"merges\":[]}}"));
  // In the last tokenizer the longest entry has 3 bytes, so the floor of 4 applies and the
  // normalizer triples it to 12. Nine bytes of jamo become one token there, which a bound of 4
  // would not cover.
  const std::vector<std::pair<const char*, const Tokenizer*>> tokenizers = {
      {"byte-level", &tiny()}, {"byte-level with NFC", &nfc}, {"whole words", &merges_only},
      {"composed syllables", &syllables}};
  for (const auto& [name, tok] : tokenizers) {
    ASSERT_GT(tok->max_bytes_per_token(), 0u) << name;
    for (const std::string& unit : units)
      for (int repeat : {1, 7, 64}) {
        std::string text;
        for (int k = 0; k < repeat; ++k) text += unit;
        const std::size_t tokens = tok->encode(text).size();
        // Multiplying avoids the rounding of an integer division, which would weaken the check.
        EXPECT_GE(tokens * tok->max_bytes_per_token(), text.size())
            << name << ": " << repeat << " x '" << unit << "' took " << tokens << " tokens";
      }
  }
  EXPECT_EQ(Tokenizer().max_bytes_per_token(), 0u);
}

// Compares whole messages, so the index or type name in them is tested as well. An entry's id is
// examined before its content, which decides the error when an entry lacks one of them.
TEST(Tokenizer, LoadFailures) {
  struct Case {
    std::string doc;
    std::string what;
  } cases[] = {
      {R"({})", "tok: unknown component type ''"},
      {R"({"model":{"type":"WordPiece"}})", "tok: unknown component type 'WordPiece'"},
      {R"({"model":{"type":"BPE"},"normalizer":{"type":"Sequence","normalizers":[{"type":"Lowercase"}]}})",
       "tok: unknown component type 'Lowercase'"},
      {R"({"model":{"type":"BPE"},"decoder":{"type":"Metaspace"}})", "tok: unknown component type 'Metaspace'"},
      {R"({"model":{"type":"BPE"},"added_tokens":[{"id":1,"content":""}]})", "tok: added token 0 has empty content"},
      {R"({"model":{"type":"BPE"},"added_tokens":[{"id":1,"content":"x"},{"id":2}]})",
       "tok: added token 1 has empty content"},
      {R"({"model":{"type":"BPE"},"added_tokens":[{"id":-5,"content":"<x>"}]})", "tok: added token 0 has no valid id"},
      {R"({"model":{"type":"BPE"},"added_tokens":[{"content":"<x>"}]})", "tok: added token 0 has no valid id"},
      {R"({"model":{"type":"BPE","vocab":{"a":-1}}})", "tok: bad id for token 'a'"},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a"]}})", "tok: bad merge entry at index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      Tokenizer::from_json(json::parse(c.doc));
      // Reached only if loading did not throw. Without it a document that is wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }

  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("vnxp_tok_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string missing = (dir / "tokenizer.json").string();
  try {
    Tokenizer::from_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "json: cannot open " + missing);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(missing) << json_dump(tiny_tokenizer_json());
  EXPECT_EQ(Tokenizer::from_file(missing).encode("hello"), std::vector<int>{259});
  fs::remove_all(dir);
}

TEST(ValidateTokenizer, BoundAndSpecialTokens) {
  // The largest id, 6, belongs to an added token and not to the vocabulary, so the bound is right
  // only if both lists are scanned.
  const json::Value tok = json::parse(R"({"model":{"vocab":{"a":0,"b":1,"</s>":2}},
      "added_tokens":[{"id":5,"content":"<|eot|>"},{"id":6,"content":"<|pad|>"}]})");
  // With 7 rows id 6 just fits, with 6 it does not, and 0 rows switches the bound off. When eos
  // and bos are both unknown the later one is reported, but an unknown eos is not overwritten by
  // the additional tokens. A failed bound is reported ahead of any unknown token.
  struct Case {
    const char* config;
    int rows;
    bool ok;
    std::string message;
  } cases[] = {
      {"{}", 7, true, ""},
      {"{}", 6, false, "token id 6 >= config vocab_size 6 (embedding OOB)"},
      {"{}", 0, true, ""},
      {R"({"eos_token":"</s>","pad_token":"<|pad|>","bos_token":{"content":"a"}})", 7, true, ""},
      {R"({"eos_token":{"content":"<x>"}})", 7, false, "eos_token '<x>' has no id in the tokenizer"},
      {R"({"eos_token":42,"bos_token":""})", 7, true, ""},
      {R"({"eos_token":"<e1>","bos_token":"<b1>"})", 7, false, "bos_token '<b1>' has no id in the tokenizer"},
      {R"({"additional_special_tokens":["<|eot|>","<u1>","<u2>"]})", 7, false,
       "additional_special_token '<u1>' has no id in the tokenizer"},
      {R"({"eos_token":"<e1>","additional_special_tokens":["<u1>"]})", 7, false,
       "eos_token '<e1>' has no id in the tokenizer"},
      {R"({"eos_token":"<e1>"})", 3, false, "token id 6 >= config vocab_size 3 (embedding OOB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TokenizerCheck check = validate_tokenizer(tok, json::parse(c.config), c.rows);
    EXPECT_EQ(check.ok, c.ok);
    EXPECT_EQ(check.message, c.message);
    // The largest id and the row count are filled in whether or not the check succeeds.
    EXPECT_EQ(check.max_id, 6);
    EXPECT_EQ(check.vocab_rows, c.rows);
  }
  // Null documents hold no ids, so the maximum stays at -1 and passes any row count.
  TokenizerCheck empty = validate_tokenizer(json::Value(), json::Value(), 10);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.max_id, -1);
}

}  // namespace
}  // namespace vnxp
