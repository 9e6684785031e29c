/*
 * Checks the JSON and TOML forms of conversation records and the sharing rules of JsonValue.
 * Several tests run over a table of cases: a block or document goes through the public writers and
 * readers, and the result is compared with an expected text, error or record. The TOML tests use
 * two local helpers that wrap a conversation in a session document and take it out again. Results
 * are asserted to have succeeded before they are dereferenced, so a failed read ends the test with
 * its message.
 */
#include "provider/message.hpp"

#include <utility>
#include <gtest/gtest.h>

#include "provider/message_json.hpp"
#include "provider/message_record.hpp"

namespace vek::provider {
namespace {

using nlohmann::json;

// Each expected text serves twice: the writer must produce it, and the reader must turn it back
// into an equal block.
TEST(ContentBlockJson, WritesMembersInKeyOrder) {
  struct Case {
    ContentBlock block;
    std::string want;
  };
  // The first two cases differ only in the flag: false is written as is_error, and an unset one
  // leaves the key out.
  const Case cases[] = {
      {ContentBlock::tool_result("t1", "ok", false),
       R"({"content":"ok","is_error":false,"tool_use_id":"t1","type":"tool_result"})"},
      {ContentBlock::tool_result("t1", "ok"), R"({"content":"ok","tool_use_id":"t1","type":"tool_result"})"},
      {ContentBlock::text("hi"), R"({"text":"hi","type":"text"})"},
      {ContentBlock::tool_use("c1", "read", json{{"path", "a"}, {"limit", nullptr}}),
       R"({"id":"c1","input":{"limit":null,"path":"a"},"name":"read","type":"tool_use"})"},
      {ContentBlock::image({"base64", "image/png", "AAAA"}),
       R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_value(c.block).dump(), c.want);
    auto back = content_block_from_json(json::parse(c.want));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.block) << c.want;
  }
}

// Pairs a document with either the exact error message or the block it must give. The texts are
// matched word for word, so rewording a reader message breaks this test.
TEST(ContentBlockJson, ReadsDocumentsOrReportsTheReaderText) {
  struct Case {
    const char* doc;
    const char* error;  // empty: reads
    std::optional<ContentBlock> want = std::nullopt;
  };
  // When several things are wrong, the first one checked is reported: {"type":"tool_result"} lacks
  // two required fields, and the reader names tool_use_id because it stands first in the field
  // table. In the array form the reported length leaves out the tag, so ["tool_result","t","c"]
  // gives 2.
  const Case cases[] = {
      {R"({"type":"thinking","thinking":"x"})",
       "unknown variant `thinking`, expected one of `text`, `tool_use`, `tool_result`, `image`"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`, `image`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ContentBlock"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}]})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"tool_result","content":"x"})", "missing field `tool_use_id`"},
      {R"({"type":"tool_result"})", "missing field `tool_use_id`"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"tool_use","input":{}})", "missing field `id`"},
      {R"({"type":"tool_use","id":"a","input":{}})", "missing field `name`"},
      {R"({"type":"tool_use","id":"a","name":"n"})", "missing field `input`"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png"}})", "missing field `data`"},
      {R"({"type":"image","source":"x"})", "invalid type: string \"x\", expected struct ImageSource"},
      {R"([])", "missing field `type`"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["tool_use","id1"])", "invalid length 1, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["tool_result","t","c"])",
       "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements"},
      {R"(["image"])", "invalid length 0, expected struct variant ContentBlock::Image with 1 element"},
      {R"(["image",["base64","image/png"]])", "invalid length 2, expected struct ImageSource with 3 elements"},
      {R"(["nope"])", "unknown variant `nope`, expected one of `text`, `tool_use`, `tool_result`, `image`"},
      // Readable documents.
      {R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}})", "", ContentBlock::text("x")},
      {R"({"type":"tool_result","tool_use_id":"t","content":"x","is_error":null})", "",
       ContentBlock::tool_result("t", "x")},
      {R"(["text","x"])", "", ContentBlock::text("x")},
      {R"(["tool_use","c","n",[1,2]])", "", ContentBlock::tool_use("c", "n", json::array({1, 2}))},
      {R"(["tool_result","t","c",true])", "", ContentBlock::tool_result("t", "c", true)},
      {R"(["image",["base64","image/png","AA=="]])", "", ContentBlock::image({"base64", "image/png", "AA=="})},
      {R"({"type":"tool_use","id":"c","name":"n","input":{"a":null,"b":[null]}})", "",
       ContentBlock::tool_use("c", "n", json{{"a", nullptr}, {"b", json::array({nullptr})}})},
  };
  for (const auto& c : cases) {
    auto got = content_block_from_json(json::parse(c.doc));
    // An empty error string marks a document that must read, so the first character decides the
    // branch.
    if (*c.error) {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error().message(), c.error) << c.doc;
    } else {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().display();
      // A readable case must set want, since it is dereferenced here without a test. The library
      // compares numbers by value, so [1,2] matches whether its integers are held signed or
      // unsigned.
      EXPECT_EQ(*got, *c.want) << c.doc;
    }
  }
}

// A role is any string, so "system" reads, but content must be a sequence: the plain string "hi"
// is refused. Errors inside a block surface with the same text as when the block is read alone.
TEST(ApiMessageJson, ReadsWritesAndRefuses) {
  // The literal picks the const char* overload; with only the string and string_view ones the call
  // would be ambiguous. An empty prompt still gives one block.
  EXPECT_EQ(to_json_value(ApiMessage::user_text("")).dump(), R"({"content":[{"text":"","type":"text"}],"role":"user"})");
  struct Case {
    const char* doc;
    const char* error;
    std::string role = "";
  };
  const Case cases[] = {
      {R"({"role":"system","content":[]})", "", "system"},
      {R"({"role":"user","name":"x","content":[{"type":"text","text":"a"}]})", "", "user"},
      {R"(["assistant",[]])", "", "assistant"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":[]})", "missing field `role`"},
      {R"(["user"])", "invalid length 1, expected struct ApiMessage with 2 elements"},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence"},
      {R"({"role":1,"content":[]})", "invalid type: integer `1`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct ApiMessage"},
      {R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `tool_use`, `tool_result`, `image`"},
  };
  for (const auto& c : cases) {
    auto got = message_from_json(json::parse(c.doc));
    if (*c.error) {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error().message(), c.error) << c.doc;
    } else {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().display();
      EXPECT_EQ(got->role, c.role);
    }
  }
  // An extra member is dropped when written again.
  auto m = message_from_json(json::parse(R"({"role":"user","name":"x","content":[]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(to_json_value(*m).dump(), R"({"content":[],"role":"user"})");
}

// The order read, write, bash is not alphabetical, so the expected text shows that the list keeps
// its order while the keys inside each object are sorted, with function ahead of type.
TEST(ToolDefJson, FunctionObjectsKeepOrderAndCopySchema) {
  std::vector<ToolDef> defs = {
      {"read", "", JsonValue::object()},
      {"write", "Writes", json{{"type", "object"}}},
      {"bash", "Runs", json{{"required", json::array({"command"})}}},
  };
  EXPECT_EQ(tool_functions(defs).dump(),
            R"([{"function":{"description":"","name":"read","parameters":{}},"type":"function"},)"
            R"({"function":{"description":"Writes","name":"write","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"Runs","name":"bash","parameters":{"required":["command"]}},"type":"function"}])");
}

}  // namespace
}  // namespace vek::provider

namespace vek::provider {
namespace {

// The session file holds its conversation as an array of message tables.
Result<std::string> write_session(const std::vector<ApiMessage>& messages) {
  // Wraps the conversation in a root map, because a TOML document is a table and cannot be a bare
  // array.
  record::Value root = record::Value::map();
  root.set("messages", messages_codec().write(messages));
  auto text = record::emit_toml(root);
  if (!text) return Unexpected(Error::config(text.error()));
  return *text;
}

// Three steps can fail here: parsing the TOML, finding messages, and reading the records. All of
// them come back as a ReadError, so callers need one check.
record::ReadResult<std::vector<ApiMessage>> read_session(std::string_view toml) {
  auto tree = record::parse_toml(toml);
  if (!tree) return std::unexpected(tree.error());
  const record::Value* m = tree->find("messages");
  if (!m) return std::unexpected(record::ReadError{"no messages"});
  return record::read(messages_codec(), *m, record::Source::Toml);
}

TEST(ContentBlockToml, RoundTripsEveryKindOfBlockAndInput) {
  // The cases cover both storage paths. {"path":"a","limit":null} holds a null, so it is written
  // as text under input_json and parsed again on reading. A bare null input becomes the text null,
  // and 18446744073709551615 goes the same way because it is above 9223372036854775807. The
  // string, array and nested inputs are stored directly under input.
  const std::pair<const char*, ContentBlock> cases[] = {
      {"text", ContentBlock::text("hello \"world\"\n")},
      {"result without flag", ContentBlock::tool_result("t1", "ok")},
      {"result with false", ContentBlock::tool_result("t1", "bad", false)},
      {"empty object input", ContentBlock::tool_use("c", "n", JsonValue::object())},
      {"string input", ContentBlock::tool_use("c", "n", json("just text"))},
      {"array input", ContentBlock::tool_use("c", "n", json::array({1, 2}))},
      {"nested input", ContentBlock::tool_use("c", "n", json{{"b", {{"x", 1.5}, {"y", true}}}, {"a", "s"}})},
      // Inputs TOML has no form for: kept as JSON text, read back unchanged.
      {"null member", ContentBlock::tool_use("c", "n", json{{"path", "a"}, {"limit", nullptr}})},
      {"null in array", ContentBlock::tool_use("c", "n", json{{"xs", json::array({1, nullptr})}})},
      {"null input", ContentBlock::tool_use("c", "n", json(nullptr))},
      {"huge integer", ContentBlock::tool_use("c", "n", json{{"n", uint64_t{18446744073709551615u}}})},
      {"image", ContentBlock::image({"base64", "image/png", "iVBORw0KGgo="})},
      {"mixed arrays", ContentBlock::tool_use("c", "n", json{{"xs", json::array({json{{"a", 1}}, 2, json::array({json{{"b", json::array({json{{"c", true}}})}}})})}})},
      {"array of tables as input", ContentBlock::tool_use("c", "n", json::array({json{{"a", 1}}, json{{"a", 2}}}))},
      {"awkward keys and texts",
       ContentBlock::tool_use("c", "n", json{{"a.b", "x"}, {"", 1}, {"with space", "line\nbreak \"q\" \\"},
                                             {"ü", json::array({json::object(), json::array(), -5, 2.5e-8})}})},
  };
  for (const auto& [label, block] : cases) {
    // The user message after the block shows whether the block's nested tables end where they
    // should: if they ran on, the second message would be read wrongly.
    std::vector<ApiMessage> conv = {ApiMessage{"assistant", {block}}, ApiMessage::user_text("next")};
    auto text = write_session(conv);
    ASSERT_TRUE(text) << label << ": " << text.error().display();
    auto back = read_session(*text);
    ASSERT_TRUE(back) << label << ": " << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, conv) << label << "\n" << *text;
  }
}

TEST(ContentBlockToml, WritesTypeFirstAndFieldsInOrder) {
  auto text = write_session({ApiMessage{"user", {ContentBlock::tool_result("t1", "ok", false)}}});
  ASSERT_TRUE(text);
  auto role = text->find("role = \"user\"");
  auto type = text->find("type = \"tool_result\"");
  auto id = text->find("tool_use_id = \"t1\"");
  auto content = text->find("content = \"ok\"");
  auto flag = text->find("is_error = false");
  // npos is the largest size_t. Once flag is known to be found, the chain below also fails if one
  // of the earlier texts is missing, as npos is not less than the next position.
  ASSERT_NE(flag, std::string::npos) << *text;
  EXPECT_TRUE(role < type && type < id && id < content && content < flag) << *text;
}

TEST(ContentBlockToml, ReadsTheTomlFormsOrReportsTheReaderText) {
  // An empty error again marks a document that must read. Inline arrays and tables, nested
  // [[messages.content]] headers and extra keys lead to the same reader, so the error texts match
  // those of the JSON tests. The lone brace in input_json is valid TOML but incomplete JSON, so it
  // fails in the block reader and not in the TOML parser.
  const std::pair<const char*, const char*> cases[] = {
      {"[[messages]]\nrole = \"user\"\ncontent = [[\"text\", \"hi\"]]\n", ""},
      {"[[messages]]\nrole = \"user\"\ncontent = [{type = \"text\", text = \"hi\", extra = 1}]\n", ""},
      {"messages = [[\"user\", [[\"tool_result\", \"t\", \"c\", true]]]]\n", ""},
      {"[[messages]]\nrole = \"user\"\ncontent = [{type = \"tool_use\", id = \"i\", name = \"n\", input = {x = nan}}]\n",
       ""},
      {"[[messages]]\nrole = \"user\"\n[[messages.content]]\ntype = \"image\"\n[messages.content.source]\n"
       "type = \"base64\"\nmedia_type = \"image/png\"\n",
       "missing field `data`"},
      {"[[messages]]\nrole = \"user\"\ncontent = [{type = \"thinking\"}]\n",
       "unknown variant `thinking`, expected one of `text`, `tool_use`, `tool_result`, `image`"},
      {"[[messages]]\nrole = \"user\"\ncontent = [{text = \"x\"}]\n", "missing field `type`"},
      {"[[messages]]\nrole = \"user\"\ncontent = [[\"tool_use\", \"i\"]]\n",
       "invalid length 1, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {"[[messages]]\nrole = \"user\"\ncontent = [\"text\"]\n",
       "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {"[[messages]]\nrole = \"user\"\n", "missing field `content`"},
      {"[[messages]]\nrole = \"user\"\ncontent = [{type = \"tool_use\", id = \"i\", name = \"n\", input_json = \"{\"}]\n",
       "invalid value: string, expected JSON text"},
  };
  for (const auto& [doc, error] : cases) {
    auto got = read_session(doc);
    if (*error) {
      ASSERT_FALSE(got) << doc;
      EXPECT_EQ(got.error().message, error) << doc;
    } else {
      EXPECT_TRUE(got) << doc << ": " << got.error().text();
    }
  }
  // Index 3 is the case with x = nan, so a case added or moved ahead of it must change this number
  // too. JSON has no NaN, and the tree converter gives null in its place.
  auto nan = read_session(cases[3].first);
  ASSERT_TRUE(nan);
  EXPECT_EQ((*nan)[0].content[0].as<ContentBlock::ToolUse>()->input, JsonValue(json{{"x", nullptr}}));
}

TEST(JsonValue, ASharedValueIsCopiedOnlyWhenAHolderChangesIt) {
  auto schema = std::make_shared<const json>(json{{"type", "object"}});
  JsonValue a = JsonValue::shared(schema);
  JsonValue b = a;
  // as_const matters: on a non-const JsonValue, get() picks the mutable overload, which would copy
  // the tree and change the address under test.
  EXPECT_EQ(&std::as_const(a).get(), schema.get()) << "copies of a shared value share it";
  EXPECT_EQ(&std::as_const(b).get(), schema.get());
  b.get()["type"] = "string";  // the mutable get gives b its own value
  EXPECT_EQ(*schema, (json{{"type", "object"}}));
  EXPECT_EQ(std::as_const(a).get(), (json{{"type", "object"}}));
  EXPECT_EQ(std::as_const(b).get(), (json{{"type", "string"}}));
  JsonValue c = b;  // b owns its value now: c is a deep copy
  b.get()["type"] = "array";
  EXPECT_EQ(std::as_const(c).get(), (json{{"type", "string"}}));
  // Assignment drops the tree c owned and takes over a's shared pointer, so the address matches
  // the schema again.
  c = a;
  EXPECT_EQ(&std::as_const(c).get(), schema.get());
  JsonValue moved = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: a moved-from value reads as null
  EXPECT_EQ(&std::as_const(moved).get(), schema.get());
  EXPECT_TRUE(JsonValue(a).is_null());
  // A null pointer is replaced by a default value, which owns a null.
  EXPECT_TRUE(JsonValue::shared(nullptr).is_null());
}

TEST(JsonValue, ATextValueIsReadOnceWhenAskedAndDropsItsTextWhenChanged) {
  // from_text keeps only a view, so the text must outlive a and its copies; static storage takes
  // care of that. The text is already compact with ascending keys, as from_text requires.
  static constexpr std::string_view kText = R"({"properties":{"p":{"type":"string"}},"type":"object"})";
  JsonValue a = JsonValue::from_text(kText);
  JsonValue b = a;
  ASSERT_TRUE(a.text());
  EXPECT_EQ(a.text()->data(), kText.data()) << "the text is held, not copied";
  EXPECT_EQ(b.text(), a.text());
  // The first const read parses the text. The reference points into the state shared by a and b,
  // so it stays valid as long as one value still holds that state.
  const json& read = std::as_const(a).get();
  EXPECT_EQ(read, json::parse(kText));
  EXPECT_EQ(&std::as_const(b).get(), &read) << "copies share what was read";
  EXPECT_EQ(a, JsonValue(json::parse(kText)));
  b.get()["type"] = "string";  // the mutable get gives b its own value, without the text
  EXPECT_FALSE(b.text());
  EXPECT_EQ(std::as_const(b).get()["type"], "string");
  EXPECT_EQ(std::as_const(a).get()["type"], "object");
  // The text moves along with the state, which leaves a with nothing set, and moved still gives it
  // unchanged.
  JsonValue moved = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: a moved-from value reads as null
  EXPECT_FALSE(a.text());
  EXPECT_EQ(moved.text(), kText);
  // Unlike JsonValue::parse, from_text reports no error: bad text shows up as null at the first
  // read.
  EXPECT_TRUE(JsonValue::from_text("{not json").is_null());
  EXPECT_FALSE(JsonValue(json::object()).text());
}

}  // namespace
}  // namespace vek::provider
