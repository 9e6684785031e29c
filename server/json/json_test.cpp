/*
 * Pins down what the JSON reader, writer and builders and the UTF-8 helpers do, including their
 * lenient corners. Most tests run a table of inputs against exact expected bytes or messages, and
 * many check reading by writing the value back, so a change in either direction shows up. Error
 * tests compare whole messages with their offsets. One test feeds the reader randomly damaged
 * documents, and another writes a real file under the temporary directory.
 */
#include "server/json/json.h"
#include "server/json/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vnxp::json {
namespace {

// Texts that read and are written back as the expected compact text.
TEST(JsonRoundTrip, ReadsAndWritesCompactSortedText) {
  // Several rows fix lenient reading: "007" is 7, text after the first value is ignored, and the
  // first of two equal keys wins. 9223372036854775808 is one above the largest 64-bit integer, yet
  // keeps its digits because it is exactly 2^63 as a double and plain notation is the shorter
  // spelling.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" [ 1 , 2 , 3 ] ", "[1,2,3]"},
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":1})"},
      {R"({"n":10})", R"({"n":10})"},
      {"0.1", "0.1"},
      {"1e20", "1e+20"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-07"},
      {"0.5", "0.5"},
      {"3", "3"},
      {"-3", "-3"},
      {"-0", "-0"},
      {"2.50", "2.5"},
      {"007", "7"},
      {"1-2", "1"},
      {"1.2.3", "1.2"},
      {"12abc", "12"},
      {"nullx", "null"},
      {"{} and more", "{}"},
      {"true", "true"},
      {"false", "false"},
      // Whole numbers keep every digit; fractions print in their shortest exact form.
      {"12345678901234567", "12345678901234567"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.1234567890123456789", "0.12345678901234568"},
      {R"({"arguments":{"id":12345678901234567,"x":1.5}})",
       R"({"arguments":{"id":12345678901234567,"x":1.5}})"},
      {R"(["a\/b","\u00e9"])", "[\"a/b\",\"\xC3\xA9\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_dump(parse(c.in)), c.out);
  }
}

TEST(JsonRead, KindsAndFields) {
  Value v = parse(R"({"s":"x","n":2.5,"b":true,"a":[1,null],"o":{"k":"v"}})");
  EXPECT_EQ(v.kind, Kind::Object);
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v["s"].kind, Kind::String);
  EXPECT_EQ(v["s"].string, "x");
  EXPECT_EQ(v["n"].number, 2.5);
  EXPECT_TRUE(v["b"].boolean);
  EXPECT_EQ(v["a"].size(), 2u);
  EXPECT_EQ(v["a"][0].number, 1.0);
  EXPECT_EQ(v["a"][1].kind, Kind::Null);
  EXPECT_EQ(v["o"]["k"].string, "v");
  EXPECT_TRUE(v.has("o"));
  EXPECT_FALSE(v.has("zz"));
  // Members are visited in key order.
  std::string keys;
  // The text gave the keys as s, n, b, a, o, so "abnos" can only come from the map's sorting.
  for (const auto& [k, m] : v.object) keys += k;
  EXPECT_EQ(keys, "abnos");
}

TEST(JsonRead, LookupsNeverFail) {
  Value arr = parse("[1,2]");
  Value str = parse("\"s\"");
  Value obj = parse(R"({"a":1})");
  // Covers a missing key, a key asked of an array or string, an index past the end, an index asked
  // of an object or string, and a chain of misses.
  const Value* results[] = {&obj["missing"], &arr["a"], &str["a"], &arr[2], &obj[0], &str[0],
                            &obj["missing"]["deeper"][3]};
  for (const Value* r : results) {
    EXPECT_EQ(r->kind, Kind::Null);
    // Comparing addresses proves that the shared null came back, not some fresh empty value.
    EXPECT_EQ(r, &kNull);
  }
  // The missed lookups above must not have inserted members, as std::map's own operator[] would.
  EXPECT_EQ(obj.size(), 1u);
  EXPECT_EQ(json_dump(obj), R"({"a":1})");
  EXPECT_EQ(kNull.kind, Kind::Null);
  EXPECT_TRUE(kNull.object.empty());
}

TEST(JsonRead, StringEscapes) {
  struct Case {
    const char* in;
    std::string bytes;
  } cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xED\xA0\xBDx"},
      {R"("\ude00")", "\xED\xB8\x80"},
      {R"("\u0041\u07ff\u0800")", "A\xDF\xBF\xE0\xA0\x80"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"raw\ttab\x01\xff\"", "raw\ttab\x01\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Value v = parse(c.in);
    EXPECT_EQ(v.kind, Kind::String);
    EXPECT_EQ(v.string, c.bytes);
  }
}

TEST(JsonRead, ErrorsNameMessageAndOffset) {
  // The offset depends on how the check was made. A peeked byte is reported where it stands, as in
  // {1:2} at 1, while a byte already taken is reported one further: in {"a" 1} the digit is at 5
  // and the message says 6. At the end of the text the offset is the length.
  struct Case {
    std::string in;
    const char* what;
  } cases[] = {
      {R"({"a" 1})", "json: expected : at offset 6"},
      {R"({"a":1,})", "json: expected key string at offset 7"},
      {R"({1:2})", "json: expected key string at offset 1"},
      {R"({"a":1)", "json: expected , or } at offset 6"},
      {R"({"a":1 x)", "json: expected , or } at offset 8"},
      {"[1 2]", "json: expected , or ] at offset 4"},
      {"[1", "json: expected , or ] at offset 2"},
      {"tru", "json: bad literal at offset 3"},
      {"nul", "json: bad literal at offset 3"},
      {"fals e", "json: bad literal at offset 4"},
      {"\"abc", "json: unterminated string at offset 4"},
      {"\"\\x\"", "json: bad escape at offset 3"},
      {R"("\u00g0")", "json: bad \\u hex at offset 6"},
      {std::string("{\"a\"") , "json: expected : at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      parse(c.in);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(JsonRead, NumberConversionErrorsComeFromTheConversion) {
  // In each of these the reader reaches number() with nothing strtod can convert, so the
  // conversion's own exception type arrives instead of a "json:" message.
  const char* invalid[] = {"", "   ", "[1,]", "x", "-", "--1", "]"};
  for (const char* in : invalid) {
    SCOPED_TRACE(in);
    EXPECT_THROW(parse(in), std::invalid_argument);
  }
  // Too large for a double, which is a different exception from text that is no number.
  EXPECT_THROW(parse("1e400"), std::out_of_range);
}

TEST(JsonRead, NumbersBelowTheNormalRangeAreRead) {
  // Valid JSON whose value is subnormal or rounds to zero is read as the
  // nearest double, never refused.
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"1e-320", 1e-320},
      {"-4.9e-324", -4.9e-324},
      {"1e-400", 0.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse(c.in).number, c.want);
  }
}

TEST(JsonRead, DeepNestingIsRefusedNotACrash) {
  // The innermost of kMaxDepth arrays sits at depth kMaxDepth - 1, the last one allowed, so this
  // is the exact limit.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(ok));

  for (char open : {'[', '{'}) {
    std::string deep;
    // A million levels, so that a reader without the bound would run out of stack. The objects
    // need a key at each level to nest at all.
    for (int i = 0; i < 1000000; ++i) deep += open == '[' ? "[" : "{\"a\":";
    try {
      parse(deep);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Searching back from position 0 tests for a prefix. The offset is left open because it
      // differs: 512 for the arrays, and 5 * 512 = 2560 for the objects.
      EXPECT_EQ(std::string(e.what()).rfind("json: nesting too deep at offset ", 0), 0u) << e.what();
    }
  }
}

// Random mutations of valid documents only ever end in a value or an exception.
TEST(JsonRead, MutatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"name":"get","arguments":{"a":[1,2.5e3,"x\u00e9"],"b":null,"c":true}})",
      R"([{"k":"\ud83d\ude00"},-0.5,{"n":{}}])",
  };
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Mostly bytes with a meaning in JSON, so that edits reach deep into the reader instead of
  // failing at once. The uses below subtract one from sizeof to leave out the closing NUL.
  const char alphabet[] = "{}[]\":,\\u0123456789abcdefEe+-.tnrx \t\n";
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the string, and the remainder by its size below would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
    }
    try {
      Value v = parse(s);
      (void)json_dump(v);
      // Counted after writing, so the final check shows that some damaged texts went through both
      // the reader and the writer.
      ++parsed;
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(parsed, 0);
}

TEST(JsonRead, PrefixOfAView) {
  // Cut to eight bytes after "xx", the view ends just behind "[1,". The missing 2] still lies in
  // memory there, so a reader that looked beyond its view would wrongly succeed.
  std::string_view text = R"(xx{"a":[1,2]}yy)";
  EXPECT_EQ(json_dump(parse_prefix(text.substr(2))), R"({"a":[1,2]})");
  // The view ends the text: a value cut by it is unterminated.
  EXPECT_ANY_THROW(parse_prefix(text.substr(2, 8)));
}

TEST(JsonWrite, EscapesAndNumbers) {
  EXPECT_EQ(json_escape("\"\\\t\n\r\x01"), "\\\"\\\\\\t\\n\\r\\u0001");
  EXPECT_EQ(json_escape("\x1b/\x7f\xc3\xa9"), "\\u001b/\x7f\xc3\xa9");
  EXPECT_EQ(json_escape(""), "");

  // The same magnitude prints differently by origin: 1e16 built from a double takes the shorter
  // exponent form, while a value built from an integer keeps all its digits.
  struct Case {
    Value v;
    const char* out;
  } cases[] = {
      {Value(3.0), "3"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e16), "1e+16"},
      {Value(12345678901234567LL), "12345678901234567"},
      {Value(42), "42"},
      {Value(std::size_t{7}), "7"},
      {Value(1.0 / 0.0), "null"},
      {Value(std::nan("")), "null"},
      {Value("a\"b"), "\"a\\\"b\""},
      {Value(true), "true"},
      {Value(), "null"},
      {Value::make_array(), "[]"},
      {Value::make_object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dump(c.v), c.out);

  // A caller that changes `number` after reading gets the new value written.
  Value n = parse("12345678901234567");
  // `integral` is still set here, but the stored integer no longer equals `number` and is passed
  // over.
  n.number = 2.5;
  EXPECT_EQ(json_dump(n), "2.5");
}

// The escaper's two options, one table: what each style writes for the same
// text. Python's json.dumps writes the short \b and \f forms, and with
// ensure_ascii every character beyond printable ASCII as \u escapes.
TEST(JsonWrite, EscapeStyles) {
  const EscapeStyle plain{}, short_bf{.short_bf = true}, ascii{.ascii = true}, both{.short_bf = true, .ascii = true};
  struct Case {
    const char* what;
    std::string in;
    EscapeStyle style;
    const char* out;
  } cases[] = {
      {"quote, backslash, slash", "a\"b\\c/d", plain, R"(a\"b\\c/d)"},
      {"newline, return, tab in every style", "\n\r\t", both, R"(\n\r\t)"},
      {"backspace and form feed as \\u by default", "\b\f", plain, R"(\u0008\u000c)"},
      {"backspace and form feed short", "\b\f", short_bf, R"(\b\f)"},
      {"other controls as \\u", std::string("\x01\x1f\0", 3), short_bf, R"(\u0001\u001f\u0000)"},
      {"DEL and UTF-8 copied", "\x7f" "caf\xc3\xa9", short_bf, "\x7f" "caf\xc3\xa9"},
      {"broken UTF-8 copied", "\xc3(\xff\xe2\x82", plain, "\xc3(\xff\xe2\x82"},
      {"DEL escaped in ASCII", "\x7f~", ascii, R"(\u007f~)"},
      {"two and three bytes", "\xc3\xa9\xe2\x82\xac\xef\xbf\xbf", ascii, R"(\u00e9\u20ac\uffff)"},
      {"beyond U+FFFF a surrogate pair", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", ascii, R"(\ud83d\ude00\udbff\udfff)"},
      {"ASCII keeps the short forms", "\b\"\xc3\xa9\f", both, R"(\b\"\u00e9\f)"},
      {"a stray continuation byte", "a\x80z", ascii, R"(a\ufffdz)"},
      {"a sequence cut by the end", "a\xe2\x82", ascii, R"(a\ufffd\ufffd)"},
      {"a sequence cut by ASCII", "\xe2(", ascii, R"(\ufffd()"},
      {"an overlong form", "\xc0\xaf\xe0\x80\xaf", ascii, R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"an encoded surrogate", "\xed\xa0\x80", ascii, R"(\ufffd\ufffd\ufffd)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", ascii, R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"empty", "", both, ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the escaper appends and leaves earlier text
    // alone.
    std::string out = "<";
    json_escape_into(out, c.in, c.style);
    EXPECT_EQ(out, std::string("<") + c.out) << c.what;
  }
  // The default style is json_escape's, and what it writes reads back.
  const std::string all = std::string("\b\f\x01\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80", 14);
  std::string body;
  json_escape_into(body, all);
  EXPECT_EQ(body, json_escape(all));
  EXPECT_EQ(parse("\"" + body + "\"").string, all);
}

// Encoding every length's first and last code point, and measuring what was
// written, agree on the length; measuring stops at a cut or wrong byte.
TEST(Utf8, EncodesAndMeasuresEachLength) {
  // Each pair holds the ends of one length's range, where a wrong comparison would pick the wrong
  // number of bytes.
  struct Case {
    std::uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7f"},
      {0x80, "\xc2\x80"}, {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    // The leading letter makes the measured position non-zero, so a helper that ignored `pos`
    // would be caught.
    std::string out = "a";
    utf8_append(out, c.cp);
    const std::string& want = c.bytes;
    EXPECT_EQ(out.substr(1), want);
    EXPECT_EQ(utf8_valid_length(out, 1), want.size());
    // Without its last byte the sequence is cut; a wrong last byte breaks it.
    if (want.size() > 1) {
      EXPECT_EQ(utf8_valid_length(std::string_view(out).substr(0, out.size() - 1), 1), 0u);
      std::string wrong = out;
      // The letter x lacks the 10 bit pattern that later bytes of a sequence must start with.
      wrong.back() = 'x';
      EXPECT_EQ(utf8_valid_length(wrong, 1), 0u);
    }
  }
}

TEST(JsonWrite, BuildersKeepOrderAndCopyDeeply) {
  Value o;
  o.set("z", 1);
  o.set("a", "x");
  // `list` refers to the member inside `o`, so the two pushes show up in the text written below.
  Value& list = o.set("m", Value::make_array());
  list.push(true);
  list.push(Value());
  o.set("z", 2);
  EXPECT_EQ(json_dump(o), R"({"a":"x","m":[true,null],"z":2})");
  // Containers are held by value, so changing the copy must leave the original as it was.
  Value copy = o;
  copy.set("a", "changed");
  EXPECT_EQ(o["a"].string, "x");
}

TEST(JsonFile, ReadsAFileAndNamesAMissingOne) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vnxp_json_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.json").string();
  // The temporary stream closes at the end of this statement, so the contents are on file before
  // parse_file opens it.
  std::ofstream(path, std::ios::binary) << "{\"model_type\":\"llama\",\"n\":4096}\n";
  Value v = parse_file(path);
  EXPECT_EQ(v["model_type"].string, "llama");
  EXPECT_EQ(v["n"].number, 4096.0);
  std::string missing = (dir / "nope.json").string();
  try {
    parse_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "json: cannot open " + missing);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vnxp::json

namespace vnxp::json {
namespace {

TEST(JsonOrder, ObjectsRememberTheOrderOfTheirKeys) {
  Value v = parse(R"({"z":1,"a":{"y":2,"b":3},"m":4,"z":5})");
  // The repeated "z" is listed once, at its first place; its second value is dropped as well, as
  // the written text below shows.
  EXPECT_EQ(v.order, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(v["a"].order, (std::vector<std::string>{"y", "b"}));
  v.set("c", 1);
  v.set("a", 2);
  // A new key goes to the end, while replacing "a" leaves it where it was.
  EXPECT_EQ(v.order, (std::vector<std::string>{"z", "a", "m", "c"}));
  EXPECT_EQ(json_dump(v), R"({"a":2,"c":1,"m":4,"z":1})");
}

}  // namespace
}  // namespace vnxp::json
