/*
 * Checks the arithmetic shortcut through its public functions, mostly with tables of texts and
 * expected results, where each failure prints the text that caused it. The same texts recur across
 * the tables on purpose: 2020-12 must be a date, must not look like arithmetic and must get no
 * answer, while 2020 - 12 must be the opposite in all three. The last test pins the reply bodies
 * byte for byte.
 */
#include "server/front/arithmetic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/json/json.h"

namespace vnxp {
namespace {

// Covers each operator, white space around and inside the expression, and the edges of the number
// range. 3037000499 squared is 9223372030926249001, just under the signed 64-bit limit of
// 9223372036854775807, so it must still be answered. 2/3000000 shows that small quotients come out
// in exponent form.
TEST(Arithmetic, AnswersWholeExpressions) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"12+30", "42"},
      {"12 * 3", "36"},
      {"12*3", "36"},
      {"12 x 3", "36"},
      {"12 X 3", "36"},
      {"7-10", "-3"},
      {"3-10", "-7"},
      {"10/4", "2.5"},
      {"10/3", "3.33333"},
      {"12/4", "3"},
      {"2/3000000", "6.66667e-07"},
      {"  12 +\t30 \n", "42"},
      {"0+0", "0"},
      {"007+1", "8"},
      {"9223372036854775806+1", "9223372036854775807"},
      {"3037000499*3037000499", "9223372030926249001"},
      // Numbers that happen to be years are still arithmetic once spaced,
      // with another operator, or next to a number that is no month.
      {"2020 - 12", "2008"},
      {"2020+12", "2032"},
      {"2020-13", "2007"},
      {"2020-0", "2020"},
      {"100-12", "88"},
      {"1/1000", "0.001"},
      {"12/2200", "0.00545455"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arithmetic_answer(c.text), std::optional<std::string>(c.want)) << c.text;
  }
}

// Only a text that is the expression and nothing else is answered here;
// everything else, and every result that would not be exact, goes to the
// model. None of these may throw.
TEST(Arithmetic, EverythingElseGoesToTheModel) {
  // The texts fail at different stages: "+3" and "-5+3" have no leading digits, "12 x3" lacks
  // white space on one side of the letter, "1+2+3" leaves text after the second number, and
  // 4000000000 squared is 16000000000000000000, too large for the result.
  const char* texts[] = {
      "",
      "   ",
      "12",
      "12+",
      "+3",
      "Summarise lines 10-20",
      "lines 10-20",
      "2020-12-01",
      "2020-12",  // a month, not a difference
      "2020-01",
      "2020/6",
      "12/2020",
      "1999-2005",  // a span of years
      "Meeting on 12/05/2024",
      "800x600",
      "800X600",
      "Resize the image to 800x600",
      "12x3",
      "12 x3",
      "what is 6 x 7",
      "What is 6 x 7?",
      "12+30=",
      "12+30?",
      "-5+3",
      "1.5+2",
      "3 apples + 4 pears",
      "1+2+3",
      "12/0",
      "0/0",
      "12 % 5",
      "12+3\xEF\xBC\x91",
      "99999999999999999999+1",                        // twenty digits
      "1+9223372036854775808",                         // one past the largest operand
      "9223372036854775807+1",                         // sum overflows
      "0-9223372036854775807-1",                       // not a single operation
      "4000000000*4000000000",                         // product overflows
      "123456789012345678901234567890/3",
  };
  for (const char* t : texts) {
    std::optional<std::string> got;
    EXPECT_NO_THROW(got = arithmetic_answer(t)) << t;
    EXPECT_EQ(got, std::nullopt) << t;
  }
}

// The long rows pin the length limit: 78 digits and a plus make 79 bytes and pass, one digit more
// makes 80 and fails. The row of 79 digits alone fails for want of an operator. "somewhat" passes
// because the word is searched for as a substring.
TEST(Arithmetic, LooksLikeArithmetic) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"12+3", true},
      {"2020-12-01", false},  // a date
      {"2020-12", false},
      {"2020 - 12", true},
      {"what is 6 x 7", true},
      {"somewhat 6 x 7", true},
      {"What is 6 x 7", false},
      {"Summarise lines 10-20", false},
      {"12", false},
      {"plus minus", false},
      {"x", false},
      {"1x", false},  // "x" is a letter as well
      {"6 * 7 =", true},
      {std::string(79, '1') + "", false},
      {std::string(78, '1') + "+", true},
      {std::string(79, '1') + "+", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_arithmetic(c.text), c.want) << c.text;
}

// The refused rows each break one rule: 2020-13 has no such month, 12/2200 has a year outside 1900
// to 2099, 2020-12-01-02 has a fourth number, and 1999/2005 is no span because only "-" joins two
// years.
TEST(Arithmetic, Dates) {
  struct Case {
    std::string text;
    bool date;
  } cases[] = {
      {"2020-12", true},     {"2020-01", true},    {"2020/6", true},      {" 2020-12-01\n", true},
      {"12/2020", true},     {"12/05/2024", true}, {"05-12-2024", true},  {"1999-2005", true},
      {"2020-13", false},    {"2020-0", false},    {"2020-12-32", false}, {"2020-12/01", false},
      {"2020 - 12", false},  {"2020+12", false},   {"1/1000", false},     {"12/2200", false},
      {"13/14/2020", false}, {"2020", false},      {"2020-12-01-02", false}, {"1999/2005", false},
      {"", false},           {"-", false},         {"12-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_date(c.text), c.date) << c.text;
}

TEST(Arithmetic, AnswerBodies) {
  const std::string stream = arithmetic_stream_body("42");
  // Each event ends with a blank line, and the role comes first with empty content, so the text
  // arrives in a chunk of its own.
  EXPECT_EQ(stream,
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
            "\"finish_reason\":null}]}\n\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"42\"},\"finish_reason\":null}]}\n\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
            "data: [DONE]\n\n");

  const std::string complete = arithmetic_complete_json("-7", 12);
  EXPECT_EQ(complete,
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"-7"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":1,"total_tokens":13}})");
  // Parsing the body again shows that it is well-formed JSON, beyond matching the expected text.
  json::Value v = json::parse(complete);
  EXPECT_EQ(v["choices"][0]["message"]["content"].string, "-7");
  // The object carries neither an id nor a model field.
  EXPECT_FALSE(v.has("id"));
  EXPECT_FALSE(v.has("model"));
}

}  // namespace
}  // namespace vnxp
