/*
 * Builds tokenizer components from small JSON configurations, runs short texts through them and
 * compares the resulting pieces, ids or bytes exactly. Larger groups of inputs sit in tables
 * walked by one loop, with SCOPED_TRACE naming the failing entry. Malformed configurations must
 * throw while the component is being constructed, and some tests pin the message too. The sequence
 * components find their steps by "type" name, so those tests also need the named components to be
 * registered. The last test covers the Unicode helpers on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/json/json.h"
#include "server/tokenizer/components.h"
#include "server/tokenizer/unicode.h"

namespace vnxp::tok {
namespace {

// The order of the whitespace alternatives decides the pieces: line breaks first, then spaces not
// followed by a non-space, then any spaces. In "  x" the look-ahead alternative can take only the
// first space, as the second is followed by "x"; that second space then joins the letters as " x".
const char* const kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::vector<std::string> texts(const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.text);
  return out;
}

// A token's id is its position in `vocab`. With ignore_merges on, a piece that is itself a token
// is encoded whole, without consulting the merges, so cases about merge order either turn it off
// or use a piece outside the vocabulary.
json::Value bpe_config(const std::vector<std::string>& vocab, const json::Value& merges, bool ignore_merges = true) {
  json::Value cfg;
  cfg.set("type", "BPE");
  json::Value& v = cfg.set("vocab", json::Value::make_object());
  for (std::size_t i = 0; i < vocab.size(); ++i) v.set(vocab[i], static_cast<int>(i));
  cfg.set("merges", merges);
  cfg.set("ignore_merges", ignore_merges);
  return cfg;
}

// Ranks are positions in the merge list, lowest first. In "ababc" with "b c" ahead of "a b", the
// bc is joined first, which leaves ab, a, bc. When a pair is listed twice the later rank counts:
// "x y" at 5 and 9 loses to "y z" at 7, so "xyz" gives x, yz.
TEST(BpeModel, MergesByRankLeftmostFirst) {
  const std::vector<std::string> vocab = {"a", "b", "c", "ab", "bc", "abab", "x", "y", "z", "xy", "yz", "abc"};
  // A token missing from the vocabulary gets 12, one past the last id, so a mistyped expectation
  // fails instead of matching.
  auto id = [&](const std::string& t) { return static_cast<int>(std::find(vocab.begin(), vocab.end(), t) - vocab.begin()); };
  struct Case {
    const char* merges;
    const char* piece;
    std::vector<std::string> want;
    bool ignore_merges = true;
  } cases[] = {
      {R"([["a","b"],["b","c"]])", "abc", {"abc"}},
      {R"([["a","b"],["b","c"]])", "abc", {"ab", "c"}, false},
      {R"([["b","c"]])", "abc", {"a", "bc"}, false},
      {R"(["a b","b c"])", "abc", {"ab", "c"}, false},
      {R"([["a","b"]])", "abab", {"abab"}},
      {R"([["a","b"]])", "ababc", {"ab", "ab", "c"}},
      {R"([["b","c"],["a","b"]])", "ababc", {"ab", "a", "bc"}},
      {R"([[],[],[],[],[],["x","y"],[],["y","z"],[],["x","y"]])", "xyz", {"x", "yz"}},
      {"[]", "cab", {"c", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.merges) + " " + c.piece);
    // Kept mutable because the loop below swaps the empty entries for a pair of symbols the
    // vocabulary lacks: it takes up a rank but can never apply.
    json::Value merges = json::parse(c.merges);
    // Empty placeholder entries only pad the ranks in one case.
    for (auto& m : merges.array)
      if (m.kind == json::Kind::Array && m.size() == 0) m = json::parse(R"(["q","q"])");
    BpeModel model(bpe_config(vocab, merges, c.ignore_merges));
    std::vector<int> want;
    for (const auto& t : c.want) want.push_back(id(t));
    EXPECT_EQ(model.encode(c.piece), want);
  }
}

// The ids are a = 0, the empty token = 1, b = 2. An empty piece gives no ids even though the empty
// token exists, and an unknown symbol becomes id 0. Decoding skips ids outside the vocabulary,
// here -1, 3 and 99.
TEST(BpeModel, UnknownSymbolsDecodeAndBadEntries) {
  BpeModel model(bpe_config({"a", "", "b"}, json::parse(R"([["a","b"]])")));
  EXPECT_EQ(model.encode(""), std::vector<int>{});
  EXPECT_EQ(model.encode("a?b"), (std::vector<int>{0, 0, 2}));
  EXPECT_EQ(model.decode({0, 2, -1, 3, 1, 99}), "ab");
  EXPECT_EQ(model.rank("a", "b"), 0);
  EXPECT_EQ(model.rank("b", "a"), -1);

  struct Bad {
    const char* cfg;
    const char* what;
  } bad[] = {
      {R"({"vocab":{"a":-1}})", "tok: bad id for token 'a'"},
      {R"({"vocab":{"a":"x"}})", "tok: bad id for token 'a'"},
      {R"({"vocab":{"a":0},"merges":["a"]})", "tok: bad merge entry at index 0"},
      {R"({"vocab":{"a":0},"merges":[["a","a"],"a a a"]})", "tok: bad merge entry at index 1"},
      {R"({"vocab":{"a":0},"merges":[["a"]]})", "tok: bad merge entry at index 0"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.cfg);
    try {
      BpeModel m(json::parse(b.cfg));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.what);
    }
  }
}

// An empty text gives no piece at all. In "    return" three spaces form one piece and the fourth
// goes with the word. The stray byte 0x80 comes out as U+FFFD, which then counts as the one
// optional character before the letters.
TEST(SplitPreTok, RegexPatternPieces) {
  json::Value cfg;
  cfg.set("type", "Split");
  cfg.set("pattern", json::Value()).set("Regex", kLlama3Pattern);
  cfg.set("behavior", "Isolated");
  SplitPreTok split(cfg);
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"don't", {"don", "'t"}},
      {"I'LL", {"I", "'LL"}},
      {"2024", {"202", "4"}},
      {"\nHello", {"\n", "Hello"}},
      {"  x", {" ", " x"}},
      {"x  ", {"x", "  "}},
      {"a  = b", {"a", " ", " =", " b"}},
      {"...!!\n\n", {"...!!\n\n"}},
      {"    return x\r\n", {"   ", " return", " x", "\r\n"}},
      {"a\t\t\nb", {"a", "\t\t\n", "b"}},
      {"x\xc2\xa0\xc2\xa0y", {"x", "\xc2\xa0", "\xc2\xa0y"}},
      {"a\x80" "b", {"a", "\xef\xbf\xbd" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts(split.pre_tokenize(c.text)), c.want);
  }
}

// In "a-b--c" the two adjacent dashes are separate matches. Merging with the previous or next
// piece never joins them to each other, so one stays alone; only Contiguous yields "--". With
// invert, Removed drops the gaps and keeps the matches. The last case needs \s to cover U+2003,
// not just ASCII spaces.
TEST(SplitPreTok, BehaviorsAndErrors) {
  struct Case {
    const char* cfg;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"pattern":{"String":"-"},"behavior":"Isolated"})", "a-b--c", {"a", "-", "b", "-", "-", "c"}},
      {R"({"pattern":{"String":"-"},"behavior":"Removed"})", "a-b--c", {"a", "b", "c"}},
      {R"({"pattern":{"String":"-"},"behavior":"MergedWithPrevious"})", "a-b--c", {"a-", "b-", "-", "c"}},
      {R"({"pattern":{"String":"-"},"behavior":"MergedWithNext"})", "a-b--c", {"a", "-b", "-", "-c"}},
      {R"({"pattern":{"String":"-"},"behavior":"Contiguous"})", "a-b--c", {"a", "-", "b", "--", "c"}},
      {R"({"pattern":{"Regex":"\\d+"},"behavior":"Removed","invert":true})", "ab12cd3", {"12", "3"}},
      {R"({"pattern":{"Regex":"\\s+"},"behavior":"Removed"})", "a \u2003b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    EXPECT_EQ(texts(SplitPreTok(json::parse(c.cfg)).pre_tokenize(c.text)), c.want);
  }
  // In order: no pattern given, an unsupported look-ahead, a negated class inside brackets, an
  // unclosed group and an unknown behavior. The second needs the delimiter j because its text
  // contains the characters that would end a plain raw string.
  const char* bad[] = {
      R"({"pattern":{}})",
      R"j({"pattern":{"Regex":"a(?=b)"}})j",
      R"({"pattern":{"Regex":"[\\S]"}})",
      R"({"pattern":{"Regex":"("}})",
      R"({"pattern":{"String":"-"},"behavior":"Sideways"})",
  };
  for (const char* cfg : bad) {
    SCOPED_TRACE(cfg);
    EXPECT_THROW(SplitPreTok{json::parse(cfg)}, std::runtime_error);
  }
}

// The last case pins the defaults: the pattern is used and no space is put in front. A text that
// already begins with a space gets no second one. Without the pattern, an empty text still gives
// one empty piece.
TEST(ByteLevel, PreTokenizerAndDecoder) {
  struct Case {
    const char* cfg;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"add_prefix_space":true,"use_regex":false})", "hello", {"\xc4\xa0hello"}},
      {R"({"add_prefix_space":true,"use_regex":false})", " hello", {"\xc4\xa0hello"}},
      {R"({"add_prefix_space":false,"use_regex":false})", " a\n", {"\xc4\xa0" "a\xc4\x8a"}},
      {R"({"use_regex":false})", "", {""}},
      {R"({"add_prefix_space":false})", "Hello world!", {"Hello", "\xc4\xa0world", "!"}},
      {R"({})", "it's  1", {"it", "'s", "\xc4\xa0", "\xc4\xa0" "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg + std::string(" ") + c.text);
    EXPECT_EQ(texts(ByteLevelPreTok(json::parse(c.cfg)).pre_tokenize(c.text)), c.want);
  }

  ByteLevelDecoder decoder;
  EXPECT_EQ(decoder.decode("\xc4\xa0hello"), " hello");
  EXPECT_EQ(decoder.decode("\xc4\x8a\xc4\x8d"), "\n\r");
  // Every byte survives the round trip through the alphabet.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Without the pattern there is a single piece, so [0] holds all 256 mapped bytes. The input is
  // not valid UTF-8, so the round trip also shows that bytes are mapped one by one, with no
  // replacement.
  std::string mapped = ByteLevelPreTok(json::parse(R"({"use_regex":false})")).pre_tokenize(all)[0].text;
  EXPECT_EQ(decoder.decode(mapped), all);
  // Characters outside the alphabet are kept as they are, never turned into NUL.
  EXPECT_EQ(decoder.decode("a b\n\xe4\xb8\xad"), "a b\n\xe4\xb8\xad");
  // Bytes without a printable form of their own are numbered upwards from 256. Bytes 0 to 32 take
  // 256 to 288, so a space is 0x120; bytes 127 to 160 take 289 to 322, and 173 is next with 323.
  EXPECT_EQ(BYTE2CHAR[' '], 0x120u);
  EXPECT_EQ(BYTE2CHAR['\n'], 0x10Au);
  EXPECT_EQ(BYTE2CHAR[173], 323u);
}

TEST(Normalizers, NfcAndSequence) {
  NfcNorm nfc;
  EXPECT_EQ(nfc.normalize("cafe\xcc\x81"), "caf\xc3\xa9");
  EXPECT_EQ(nfc.normalize("caf\xc3\xa9"), "caf\xc3\xa9");
  // Invalid UTF-8 passes through unchanged here, whereas SplitPreTok replaces it.
  EXPECT_EQ(nfc.normalize("bad \xff bytes"), "bad \xff bytes");
  SequenceNorm seq(json::parse(R"({"normalizers":[{"type":"NFC"},{"type":"NFC"}]})"));
  EXPECT_EQ(seq.normalize("e\xcc\x81"), "\xc3\xa9");
  EXPECT_EQ(SequenceNorm(json::parse("{}")).normalize("x"), "x");
}

TEST(PreTokenizers, DigitsAndSequence) {
  EXPECT_EQ(texts(DigitsPreTok(json::parse(R"({"individual_digits":true})")).pre_tokenize("abc123def")),
            (std::vector<std::string>{"abc", "1", "2", "3", "def"}));
  EXPECT_EQ(texts(DigitsPreTok(json::parse(R"({"individual_digits":false})")).pre_tokenize("abc123def")),
            (std::vector<std::string>{"abc", "123", "def"}));
  // Unlike SplitPreTok, an empty text gives one empty piece.
  EXPECT_EQ(texts(DigitsPreTok(json::parse("{}")).pre_tokenize("")), (std::vector<std::string>{""}));

  SequencePreTok seq(json::parse(
      R"({"pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"ByteLevel","use_regex":false}]})"));
  // Each step works on the pieces of the one before: Digits gives "a ", "1", "2", then ByteLevel
  // maps the space inside the first.
  EXPECT_EQ(texts(seq.pre_tokenize("a 12")), (std::vector<std::string>{"a\xc4\xa0", "1", "2"}));
  EXPECT_EQ(texts(SequencePreTok(json::parse("{}")).pre_tokenize("x y")), (std::vector<std::string>{"x y"}));
  try {
    SequencePreTok bad(json::parse(R"({"pretokenizers":[{"type":"Metaspace"}]})"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tok: unknown component type 'Metaspace'");
  }
}

TEST(Unicode, ClassesAndConversions) {
  EXPECT_TRUE(is_letter('a'));
  EXPECT_TRUE(is_letter(0x4E2D));
  EXPECT_FALSE(is_letter('1'));
  EXPECT_TRUE(is_mark(0x301));
  EXPECT_TRUE(is_number(0x663));
  EXPECT_TRUE(is_space('\t'));
  EXPECT_TRUE(is_space(0x3000));
  // U+0085 tells the two predicates apart: only is_white_space accepts it.
  EXPECT_FALSE(is_space(0x85));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0xFEFF));

  EXPECT_EQ(utf8_decode("a\x80" "b"), (std::vector<unsigned>{'a', 0xFFFD, 'b'}));
  // A lead byte followed by a non-continuation byte is replaced and the "x" is kept. A sequence
  // cut off by the end of the text keeps the bits it has: 4 << 6 plus 0x38 is 0x138.
  EXPECT_EQ(utf8_decode("\xc3x"), (std::vector<unsigned>{0xFFFD, 'x'}));
  EXPECT_EQ(utf8_decode("\xe4\xb8"), (std::vector<unsigned>{0x138}));
  EXPECT_EQ(utf8_encode({0x41, 0xE9, 0x4E2D, 0x1F600}), "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");

  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"a\x80", "a\xef\xbf\xbd"},
      {"\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // Sanitizing puts one U+FFFD for each bad byte, not one per sequence: the encoded surrogate and
  // the truncated emoji give three each, the overlong form two.
  for (const auto& c : cases) EXPECT_EQ(utf8_sanitize(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vnxp::tok
