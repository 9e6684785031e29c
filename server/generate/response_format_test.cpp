/*
 * Runs tables of request bodies, answer texts and schemas through the format parser, the answer
 * check and the schema check, comparing each result with a fixed expectation. The second test
 * feeds the parser's result into the answer check, as a request and its finished answer would
 * meet, then repeats with a format built by hand. The third calls the schema check alone, which
 * pins down what that shallow check lets through.
 */
#include "server/generate/response_format.h"

#include <gtest/gtest.h>

#include <string>

namespace vnxp {
namespace {

// Malformed members fall back to none instead of failing: a numeric type, a bare string in place
// of the object, even an array as the body. The schema is kept only for json_schema, so the
// json_object row drops the {"a":1} it carries and expects null.
TEST(ResponseFormat, ParseKinds) {
  struct Case {
    const char* body;
    uint32_t kind;
    const char* schema;  // compact JSON of the kept schema
  } cases[] = {
      {R"({"model":"m"})", ResponseFormat::none, "null"},
      {R"({"response_format":{"type":"text"}})", ResponseFormat::none, "null"},
      {R"({"response_format":{"type":7}})", ResponseFormat::none, "null"},
      {R"({"response_format":"json_object"})", ResponseFormat::none, "null"},
      {R"({"response_format":{}})", ResponseFormat::none, "null"},
      {R"({"response_format":{"type":"json_object","json_schema":{"schema":{"a":1}}}})", ResponseFormat::json_object,
       "null"},
      {R"({"response_format":{"type":"json_schema"}})", ResponseFormat::json_schema, "null"},
      {R"({"response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"required":["a"]}}}})",
       ResponseFormat::json_schema, R"({"required":["a"]})"},
      {R"([1,2])", ResponseFormat::none, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ResponseFormat f = parse_response_format(json::parse(c.body));
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(json_dump(f.schema), c.schema);
  }
}

// The whole text has to be one object: whitespace around it passes, prose or a second object after
// it does not, and braces inside strings must not count as structure. With json_schema but no
// schema, an object passes and a bare string still fails.
TEST(ResponseFormat, ValidateOutput) {
  const char* integer_a = R"({"type":"object","properties":{"a":{"type":"integer"}}})";
  struct Case {
    const char* format_body;  // request body
    const char* text;
    bool want;
  } cases[] = {
      {R"({})", "not json at all", true},
      {R"({"response_format":{"type":"json_object"}})", "[1,2]", false},
      {R"({"response_format":{"type":"json_object"}})", "{}", true},
      {R"({"response_format":{"type":"json_object"}})", "  {\"a\": [1, {\"b\": \"}\"}]}\n", true},
      {R"({"response_format":{"type":"json_object"}})", "{\"a\":1", false},
      {R"({"response_format":{"type":"json_object"}})", "{\"a\":1} and then prose", false},
      {R"({"response_format":{"type":"json_object"}})", "{\"a\":\"x\\\"}\"} {}", false},
      {R"({"response_format":{"type":"json_object"}})", "", false},
      {R"({"response_format":{"type":"json_schema"}})", R"({"anything":[1]})", true},
      {R"({"response_format":{"type":"json_schema"}})", "\"str\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_output(c.text, parse_response_format(json::parse(c.format_body))), c.want);
  }
  ResponseFormat f;
  f.kind = ResponseFormat::json_schema;
  f.schema = json::parse(integer_a);
  // For integer the fraction decides, not the spelling: 2.0 passes and 2.5 does not. An object
  // without a passes too, because a is listed under properties but not under required.
  EXPECT_TRUE(validate_output(R"({"a":2.0})", f));
  EXPECT_FALSE(validate_output(R"({"a":2.5})", f));
  EXPECT_TRUE(validate_output(R"({"b":"x"})", f));
}

// Being required means being present, so a null b is enough. A type is compared only when the
// value has that property, and a type that is unknown, missing or given as a list rejects nothing.
// In the nested row b is 1 where the inner schema wants a string, yet the result is true because
// only the outer type of a is compared.
TEST(ResponseFormat, SchemaOk) {
  struct Case {
    const char* value;
    const char* schema;
    bool want;
  } cases[] = {
      {R"({})", R"({"required":["a"]})", false},
      {R"({"a":1})", R"({"required":["a","b"]})", false},
      {R"({"a":1,"b":null})", R"({"required":["a","b"]})", true},
      {R"({"a":2.0})", R"({"properties":{"a":{"type":"integer"}}})", true},
      {R"({"a":2.5})", R"({"properties":{"a":{"type":"integer"}}})", false},
      {R"({"b":2.5})", R"({"properties":{"a":{"type":"integer"}}})", true},
      {R"({"a":"x"})", R"({"properties":{"a":{"type":"string"}}})", true},
      {R"({"a":3})", R"({"properties":{"a":{"type":"string"}}})", false},
      {R"({"a":3})", R"({"properties":{"a":{"type":"number"}}})", true},
      {R"({"a":true})", R"({"properties":{"a":{"type":"boolean"}}})", true},
      {R"({"a":{}})", R"({"properties":{"a":{"type":"object"}}})", true},
      {R"({"a":[]})", R"({"properties":{"a":{"type":"array"}}})", true},
      {R"({"a":[]})", R"({"properties":{"a":{"type":"object"}}})", false},
      {R"({"a":null})", R"({"properties":{"a":{"type":"null"}}})", true},
      {R"({"a":0})", R"({"properties":{"a":{"type":"null"}}})", false},
      {R"({"a":0})", R"({"properties":{"a":{"type":["string","null"]}}})", true},
      {R"({"a":0})", R"({"properties":{"a":{"type":"weird"}}})", true},
      {R"({"a":0})", R"({"properties":{"a":{}}})", true},
      {R"({"a":{"b":1}})", R"({"properties":{"a":{"type":"object","properties":{"b":{"type":"string"}}}}})", true},
      {R"({"a":1,"z":"no"})", R"({"properties":{"a":{"type":"string"},"z":{"type":"number"}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " against " << c.schema);
    EXPECT_EQ(schema_ok(json::parse(c.value), json::parse(c.schema)), c.want);
  }
}

}  // namespace
}  // namespace vnxp
