/*
 * Checks how records are read from TOML, YAML and JSON text and how they are written back as TOML
 * and YAML. Reading turns text into a tree of Value nodes, which a codec then turns into a plain
 * struct; writing takes the same route backwards, through the codec's write and then an emitter.
 * The codecs nest like the structs they describe, so a read of the outermost record also exercises
 * the inner ones. Some tests run the whole path, while those on nesting depth and dates stop at
 * the tree. The tests share no mutable state and can run in any order.
 */
#include "record/record.hpp"

#include <gtest/gtest.h>

namespace vek::record {
namespace {

// A small record family that exercises every kind of field.
struct Toggle {
  std::optional<bool> enabled;
};
// The codec gives no default for host, port and rules, so leaving one out is an error. The codec
// defaults for ratio and on (0.5 and true) differ on purpose-visible values from the initializers
// here (0 and false), so a test can tell a default that was filled in from a member nobody
// touched.
struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> rules;
  float ratio = 0;
  bool on = false;
};
// Each member is optional, so a document may leave out or null any of them. On writing, an unset
// member produces no key, as the TOML layout test shows.
struct Overlay {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::vector<std::string>> rules;
  std::optional<std::map<std::string, Toggle>> backends;
};
// The initializer of count is 0 while its codec default is 7: a Root made in code writes 0, but a
// document without the key reads as 7.
struct Root {
  Server server;
  std::uint32_t count = 0;
  std::optional<Overlay> overlay;
};

// The codec is built on the first call and lives until the program ends, so the returned reference
// stays valid. Building on demand also lets one codec use another without depending on the order
// in which globals are initialized.
const Codec<Toggle>& toggle_codec() {
  static const auto c =
      Record<Toggle>("Toggle").field("enabled", &Toggle::enabled, optional(boolean())).codec();
  return c;
}
// The order of the field calls is part of the behaviour under test. It decides which missing field
// is reported first, which position of a TOML array fills which member, and the order of the keys
// in the written output.
const Codec<Server>& server_codec() {
  static const auto c = Record<Server>("Server")
                            .field("host", &Server::host, string())
                            .field("port", &Server::port, u16())
                            .field("rules", &Server::rules, list(string()))
                            .field("ratio", &Server::ratio, f32(), 0.5f)
                            .field("on", &Server::on, boolean(), true)
                            .codec();
  return c;
}
// Calls toggle_codec() while its own static is being initialized. That works because the calls run
// one way, from outer to inner; a codec function that reached itself again here would re-enter its
// own initialization, which C++ leaves undefined.
const Codec<Overlay>& overlay_codec() {
  static const auto c = Record<Overlay>("Overlay")
                            .field("host", &Overlay::host, optional(string()))
                            .field("port", &Overlay::port, optional(u16()))
                            .field("rules", &Overlay::rules, optional(list(string())))
                            .field("backends", &Overlay::backends, optional(map_of(toggle_codec())))
                            .codec();
  return c;
}
// Mixes a required record, a scalar with a default and an optional record, so error paths such as
// server.port and overlay.backends.fts can be checked from one root.
const Codec<Root>& root_codec() {
  static const auto c = Record<Root>("Root")
                            .field("server", &Root::server, server_codec())
                            .field("count", &Root::count, u32(), 7u)
                            .field("overlay", &Root::overlay, optional(overlay_codec()))
                            .codec();
  return c;
}

ReadResult<Root> read_root(Source src, std::string_view text) {
  return read_text(root_codec(), text, src);
}

// The text is a bare pointer, so a string built at run time must outlive the table that holds it.
// The two long documents below are static for that reason.
struct ErrorCase {
  const char* name;
  Source source;
  const char* text;
  const char* message;  // expected inside the error text
};

TEST(RecordRead, MalformedDocumentsGiveTheReadersTexts) {
  // 200 nested empty lists, which are well-formed as both YAML and JSON, so the same text tests
  // the depth limit of both parsers.
  static const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Builds a document that is small as text but huge once its aliases are expanded. The list a
  // holds 10 items, b holds ten aliases of a and so stands for 100, and h, the eighth list, stands
  // for 10^8. The nesting is only a few levels deep, so the depth limit can't catch it and the
  // repetition limit has to.
  static const std::string bomb = [] {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'h'; ++c) {
      text += std::string(1, c) + ": &" + c + " [";
      // Each list points at the one before it: for c = 'b' the line becomes "b: &b [*a, *a, ...]"
      // with ten aliases. The first item has no comma in front.
      for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
      text += "]\n";
    }
    return text;
  }();
  // Some cases fail in the parser and others in the codec. Where several things are wrong, the
  // first in field order is reported: "server: {}" lacks three required fields but names host. A
  // TOML array may fill a record by position, so ['a'] gives host and then fails at length 1,
  // because port has no default; a YAML sequence is refused outright. An empty YAML document is a
  // parse error, while an explicit null gets as far as the codec.
  const ErrorCase cases[] = {
      {"toml syntax", Source::Toml, "server = {", "line 1"},
      {"toml repeated key", Source::Toml, "count = 1\ncount = 2\n", "count"},
      {"yaml syntax", Source::Yaml, "server: [1, 2\n", "line"},
      {"yaml empty", Source::Yaml, "", "EOF while parsing a value"},
      {"yaml only a comment", Source::Yaml, "# nothing\n", "EOF while parsing a value"},
      {"yaml two documents", Source::Yaml, "count: 1\n---\ncount: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"yaml junk after the document", Source::Yaml, "count: 1\n...\n: : [\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"yaml too deep", Source::Yaml, deep.c_str(),
       "recursion limit exceeded"},
      {"yaml alias bomb", Source::Yaml, bomb.c_str(), "repetition limit exceeded"},
      {"json too deep", Source::Json, deep.c_str(), "recursion limit exceeded"},
      {"json syntax", Source::Json, "{\"count\": }", "parse error"},
      {"root not a map", Source::Yaml, "- 1\n", "invalid type: sequence, expected struct Root"},
      {"root null", Source::Yaml, "~\n", "invalid type: unit value, expected struct Root"},
      {"missing required", Source::Yaml, "count: 1\n", "missing field `server`"},
      {"first missing in order", Source::Yaml, "server: {}\n", "server: missing field `host`"},
      {"duplicate yaml", Source::Yaml, "server: {host: a, host: b}\n", "duplicate field `host`"},
      {"duplicate json", Source::Json, R"({"count": 1, "count": 2})", "duplicate field `count`"},
      {"port out of range", Source::Yaml, "server: {host: a, port: 70000, rules: []}\n",
       "server.port: invalid value: integer `70000`, expected u16"},
      {"negative port", Source::Toml, "[server]\nhost = 'a'\nport = -1\nrules = []\n",
       "invalid value: integer `-1`, expected u16"},
      {"float for integer", Source::Toml, "[server]\nhost = 'a'\nport = 1.5\nrules = []\n",
       "invalid type: floating point `1.5`, expected u16"},
      {"quoted number for integer", Source::Yaml, "server: {host: a, port: '8', rules: []}\n",
       "invalid type: string \"8\", expected u16"},
      {"quoted bool for bool", Source::Yaml, "server: {host: a, port: 1, rules: [], on: 'true'}\n",
       "invalid type: string \"true\", expected a boolean"},
      {"toml number for text", Source::Toml, "[server]\nhost = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"text for list", Source::Yaml, "server: {host: a, port: 1, rules: x}\n",
       "invalid type: string \"x\", expected a sequence"},
      {"list item", Source::Toml, "[server]\nhost = 'a'\nport = 1\nrules = ['a', 2]\n",
       "server.rules[1]: invalid type: integer `2`, expected a string"},
      {"yaml sequence for record", Source::Yaml, "server: [a, 1, []]\n",
       "invalid type: sequence, expected struct Server"},
      {"toml short array", Source::Toml, "server = ['a']\n",
       "invalid length 1, expected struct Server with 5 elements"},
      {"toml scalar for record", Source::Toml, "server = true\n",
       "invalid type: boolean `true`, expected struct Server"},
      {"map key not a scalar", Source::Yaml, "server: {[a]: 1}\n",
       "invalid type: sequence, expected field identifier"},
      {"explicit null record", Source::Yaml,
       "server: {host: a, port: 1, rules: []}\noverlay: {backends: {fts: ~}}\n",
       "overlay.backends.fts: invalid type: unit value, expected struct Toggle"},
      {"toml map as array", Source::Toml,
       "overlay = { backends = [1] }\n[server]\nhost = 'a'\nport = 1\nrules = []\n",
       "invalid type: sequence, expected a map"},
      {"u32 too large", Source::Yaml, "server: {host: a, port: 1, rules: []}\ncount: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = read_root(c.source, c.text);
    // The assertion ends the test at the first document that reads by mistake, since there would
    // be no error to inspect after it.
    ASSERT_FALSE(r.has_value()) << c.name;
    // Searches text(), which puts the path in front, as in "server.port: ...". Tests that compare
    // the message member see the same error without its path.
    EXPECT_NE(r.error().text().find(c.message), std::string::npos)
        << c.name << ": " << r.error().text();
  }
}

TEST(RecordRead, FieldRules) {
  // Unknown keys are skipped at every level; defaults fill in; YAML plain
  // scalars are texts where a text is expected.
  auto r = read_root(Source::Yaml,
                     "extra: [1, 2]\nserver:\n  host: 8\n  port: 65535\n  rules: [true, x, '3']\n"
                     "  Port: 1\n");
  // Keys are matched by case: "Port: 1" is an unknown key and is skipped, so it neither changes
  // port nor counts as a duplicate. The value 65535 is the largest a u16 holds.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->server.host, "8");
  EXPECT_EQ(r->server.port, 65535);
  EXPECT_EQ(r->server.rules, (std::vector<std::string>{"true", "x", "3"}));
  EXPECT_FLOAT_EQ(r->server.ratio, 0.5f);
  EXPECT_TRUE(r->server.on);
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->overlay);

  // Empty YAML value: an empty mapping for a record, absent for an option.
  auto empty = read_root(Source::Yaml, "server:\n");
  // The empty value counts as a mapping without keys, so the complaint is about host. An explicit
  // null in a record's place would give an invalid type error instead.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "missing field `host`");
  auto absent = read_root(Source::Yaml,
                          "server: {host: h, port: 0, rules: []}\noverlay:\n");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->overlay);
  // Inside an overlay that is present, "~", "null" and nothing at all each leave an optional
  // member unset. The empty fts is different: its value is a record, so the entry exists and holds
  // a Toggle whose enabled is unset.
  auto nulls = read_root(Source::Yaml,
                         "server: {host: h, port: 0, rules: []}\n"
                         "overlay: {host: ~, port: null, rules: , backends: {fts: , local: {enabled: true}}}\n");
  ASSERT_TRUE(nulls) << nulls.error().text();
  ASSERT_TRUE(nulls->overlay);
  EXPECT_FALSE(nulls->overlay->host);
  EXPECT_FALSE(nulls->overlay->port);
  EXPECT_FALSE(nulls->overlay->rules);
  ASSERT_TRUE(nulls->overlay->backends);
  EXPECT_FALSE(nulls->overlay->backends->at("fts").enabled);
  EXPECT_TRUE(nulls->overlay->backends->at("local").enabled.value());

  // A quoted empty text is a text.
  auto quoted = read_root(Source::Yaml,
                          "server: {host: h, port: 0, rules: []}\noverlay: {host: ''}\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->overlay->host, "");

  // TOML positional form; a date-time in a record's place is an empty table.
  auto pos = read_root(Source::Toml, "server = ['h', 9, ['r'], 1]\n");
  // Four values fill the first four of five fields in codec order. The integer 1 is accepted for
  // the float ratio, and on, which has no value, takes its default of true.
  ASSERT_TRUE(pos) << pos.error().text();
  EXPECT_EQ(pos->server.port, 9);
  EXPECT_FLOAT_EQ(pos->server.ratio, 1.0f);
  EXPECT_TRUE(pos->server.on);
  auto date = read_root(Source::Toml, "server = 1979-05-27\n");
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().message, "missing field `host`");

  // YAML anchors and aliases are followed; a repeated map key keeps the later value.
  auto alias = read_root(Source::Yaml,
                         "base: &b {host: a, port: 2, rules: []}\nserver: *b\n"
                         "overlay: {backends: {x: {enabled: false}, x: {enabled: true}}}\n");
  // The key base is unknown to Root and is skipped as a field, yet its anchor still supplies
  // server. The repeated x is allowed because backends is a map; a repeated field of a record is
  // an error.
  ASSERT_TRUE(alias) << alias.error().text();
  EXPECT_EQ(alias->server.port, 2);
  EXPECT_TRUE(alias->overlay->backends->at("x").enabled.value());

  // JSON is strict: a number is no text.
  auto json = read_root(Source::Json, R"({"server": {"host": 1, "port": 1, "rules": []}})");
  // YAML reads the plain scalar 8 as the text "8" for this same field, so the format of the source
  // decides the outcome, not the codec.
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().message.find("expected a string"), std::string::npos);
}

// Uses a codec of its own, because deny_unknown_fields turns the usual skipping of unknown keys
// into an error that names the fields the record knows.
TEST(RecordRead, VariantsAndUnknownFields) {
  enum class Mode { Ask, Auto };
  struct Doc {
    Mode mode = Mode::Ask;
  };
  auto codec = Record<Doc>("Doc")
                   .field("mode", &Doc::mode, variants<Mode>({{"ask", Mode::Ask}, {"auto", Mode::Auto}}))
                   .deny_unknown_fields()
                   .codec();
  auto ok = read_text(codec, R"({"mode": "auto"})", Source::Json);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, Mode::Auto);
  auto bad = read_text(codec, R"({"mode": "yolo"})", Source::Json);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `yolo`, expected `ask` or `auto`");
  auto unknown = read_text(codec, "mode: ask\nother: 1\n", Source::Yaml);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown field `other`, expected `mode`");
  // Writing maps the enum value back to its name, so the name in the table serves both directions.
  EXPECT_EQ(codec.write(Doc{Mode::Auto}).find("mode")->text, "auto");
}

// Returns piece joined n times with nothing between, so repeat(".a", 2) is ".a.a" and n = 0 gives
// an empty text.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Every front end stops at the same nesting depth, before a deep document
// can exhaust the stack; for TOML the text is measured before toml++ reads
// it, and what only looks deep (dots and brackets in strings, comments,
// floats) still reads.
TEST(RecordRead, NestingIsBoundedInEveryFormat) {
  // Cases built from n follow the limit if it changes. Those with fixed counts don't: they need
  // kMaxDepth to stay below what they build, and n - 2 needs it to be at least 2, or the unsigned
  // value would wrap.
  const auto n = static_cast<size_t>(kMaxDepth);
  struct Case {
    const char* name;
    Source source;
    std::string text;
    bool reads;
  };
  // Depth adds up across constructs. A header of 81 keys followed by a dotted key of 81 makes 162
  // levels, and 60 inline tables with three-part keys make 180. For a dotted key the limit is
  // inclusive: n parts read, while the array of tables header with n + 1 parts is refused.
  // Siblings don't add up, so 500 repeated [[v]] tables still read.
  const Case cases[] = {
      {"dotted key", Source::Toml, "a" + repeat(".a", 20000) + " = 1\n", false},
      {"table header", Source::Toml, "[a" + repeat(".a", 20000) + "]\n", false},
      {"array of tables header", Source::Toml, "[[a" + repeat(".a", n) + "]]\n", false},
      {"header then dotted key", Source::Toml, "[a" + repeat(".a", 80) + "]\nb" + repeat(".b", 80) + " = 1\n", false},
      {"inline tables", Source::Toml, "x = " + repeat("{a = ", 200) + "1" + repeat("}", 200) + "\n", false},
      {"inline tables with dotted keys", Source::Toml,
       "x = " + repeat("{a.a.a = ", 60) + "1" + repeat("}", 60) + "\n", false},
      {"arrays", Source::Toml, "x = " + repeat("[", 200) + repeat("]", 200) + "\n", false},
      {"arrays over lines", Source::Toml, "x = [\n" + repeat("[\n", 200) + repeat("]\n", 200) + "]\n", false},
      {"json arrays", Source::Json, repeat("[", 20000) + repeat("]", 20000), false},
      {"yaml mappings", Source::Yaml, repeat("{a: ", 20000) + "1" + repeat("}", 20000) + "\n", false},
      {"dotted key at the limit", Source::Toml, "a" + repeat(".a", n - 1) + " = 1\n", true},
      {"arrays within the limit", Source::Toml, "x = " + repeat("[", n - 2) + repeat("]", n - 2) + "\n", true},
      {"many siblings", Source::Toml, "[t]\nk = 1\n[t.u]\n" + repeat("[[v]]\nx = [[1], [2]]\n", 500), true},
      {"dots and brackets in strings", Source::Toml,
       "'a.b' = \"" + repeat("[{.", 500) + "\"\nb = '" + repeat("[.", 500) + "'\nc = \"\"\"\n" +
           repeat("[[a.a\n", 300) + "\"\"\"\nd = '''" + repeat("{.", 300) + "'''\n",
       true},
      {"escaped quote in a string", Source::Toml, "a = \"\\\"" + repeat("[", 300) + "\"\nb = 1\n", true},
      {"comments", Source::Toml, "# " + repeat("[a.", 500) + "\na = 1 # " + repeat("{", 500) + "\n", true},
      {"floats and dates", Source::Toml,
       "x = [" + repeat("1.5, ", 500) + "2.5]\nd = 1979-05-27T07:32:00.999Z\n", true},
      {"quoted dotted keys", Source::Toml, "\"" + repeat("a.", 500) + "\" = 1\n", true},
  };
  for (const auto& c : cases) {
    // Calls the parser directly, without a codec, so a refusal comes from the front end itself and
    // not from a type mismatch later on.
    auto tree = c.source == Source::Toml   ? parse_toml(c.text)
                : c.source == Source::Json ? parse_json(c.text)
                                           : parse_yaml(c.text);
    EXPECT_EQ(tree.has_value(), c.reads) << c.name << ": " << (tree ? "" : tree.error().text());
    // Looks at the error only if there is one; a deep document that parsed by mistake has already
    // been reported by the check above.
    if (!c.reads && !tree) {
      EXPECT_EQ(tree.error().message, "recursion limit exceeded") << c.name;
    }
  }
}

// With hide_text, errors name kinds and places but never show a text from
// the document.
TEST(RecordRead, HiddenTextsStayOutOfErrors) {
  struct Case {
    const char* name;
    Source source;
    const char* text;
    const char* message;
  };
  // Each document carries the marker sk-1 where it could leak into an error: as a value, as the
  // whole document, in broken JSON or as a map key. Field names in the path come from the codec
  // and stay, while a map key comes from the document and becomes <key>. The integer 5 is still
  // shown, because only texts are hidden.
  const Case cases[] = {
      {"text for a number", Source::Yaml, "server: {host: a, port: sk-1, rules: []}\n",
       "server.port: invalid type: string, expected u16"},
      {"text root", Source::Yaml, "KEY=sk-1\n", "invalid type: string, expected struct Root"},
      {"text for a list", Source::Toml, "[server]\nhost = 'a'\nport = 1\nrules = 'sk-1'\n",
       "invalid type: string, expected a sequence"},
      {"json syntax", Source::Json, "{\"server\": \"sk-1", "syntax error while parsing value"},
      {"map key with control characters", Source::Yaml,
       "server: {host: a, port: 1, rules: []}\noverlay: {backends: {\"sk-1\\e[2J\": 5}}\n",
       "overlay.backends.<key>: invalid type: integer `5`, expected struct Toggle"},
  };
  for (const auto& c : cases) {
    auto r = read_text(root_codec(), c.text, c.source, /*hide_text=*/true);
    ASSERT_FALSE(r) << c.name;
    // Both checks are needed: the first shows that the error still says what went wrong and where,
    // the second that the marker appears nowhere in it.
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text().find("sk-1"), std::string::npos) << c.name << ": " << r.error().text();
  }
  enum class Mode { Ask, Auto };
  struct Doc {
    Mode mode = Mode::Ask;
  };
  auto codec = Record<Doc>("Doc")
                   .field("mode", &Doc::mode, variants<Mode>({{"ask", Mode::Ask}, {"auto", Mode::Auto}}))
                   .deny_unknown_fields()
                   .codec();
  // The rejected name is dropped, but the accepted ones are still listed, since they come from the
  // codec and not from the document.
  EXPECT_EQ(read_text(codec, "mode: sk-1\n", Source::Yaml, true).error().message,
            "unknown variant, expected `ask` or `auto`");
  EXPECT_EQ(read_text(codec, "sk-1: 1\n", Source::Yaml, true).error().message, "unknown field, expected `mode`");
}

// Pins the exact TOML layout, then reads it back to show that nothing was lost.
TEST(RecordWrite, TomlLayout) {
  Root root;
  root.server = Server{"h\"q", 80, {"a", "b"}, 0.8f, false};
  root.overlay = Overlay{};
  root.overlay->backends = std::map<std::string, Toggle>{{"fts", Toggle{true}}};
  auto text = emit_toml(root_codec().write(root));
  ASSERT_TRUE(text) << text.error();
  // The codec lists server before count, but count is written first: in TOML a key that follows a
  // [server] header would belong to that table. The ratio shows the float 0.8f widened to a
  // double, hence its extra digits. The unset host, port and rules of the overlay leave no trace,
  // while its header is written even though no plain key follows it.
  EXPECT_EQ(*text,
            "count = 0\n"
            "\n[server]\n"
            "host = \"h\\\"q\"\n"
            "port = 80\n"
            "rules = [\n    \"a\",\n    \"b\",\n]\n"
            "ratio = 0.800000011920929\n"
            "on = false\n"
            "\n[overlay]\n"
            "\n[overlay.backends]\n"
            "\n[overlay.backends.fts]\n"
            "enabled = true\n");
  auto back = read_root(Source::Toml, *text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->server.rules, root.server.rules);
  // Exact comparison is intended: the longer decimal text narrows back to the very same float.
  EXPECT_EQ(back->server.ratio, 0.8f);

  // One element stays on one line; unsigned values beyond the signed range
  // and invalid values cannot be written.
  Value m = Value::map();
  m.set("one", Value::seq({Value::of_string("x")}));
  m.set("none", Value::seq());
  // The whole number keeps its ".0", without which TOML would read it back as an integer.
  m.set("whole", Value::of_double(1.0));
  EXPECT_EQ(*emit_toml(m), "one = [\"x\"]\nnone = []\nwhole = 1.0\n");
  Value big = Value::map();
  // UINT64_MAX is above 9223372036854775807, the largest signed 64-bit integer. The type name
  // given here is repeated in the error text.
  big.set("n", Value::of_uint(UINT64_MAX, "usize"));
  EXPECT_EQ(emit_toml(big).error(), "out-of-range value for usize type");
  Value bad = Value::map();
  // The bytes 0xff and 0xfe never occur in UTF-8. Writing the path still returns a Value; the
  // failure shows up when that value is emitted, with the same text for TOML and YAML.
  bad.set("root", path().write(std::string("\xff\xfe")));
  EXPECT_EQ(emit_toml(bad).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(emit_yaml(bad).error(), "path contains invalid UTF-8 characters");
}

// Many of these texts would change meaning if written without quotes: "~" would be null, "x #y"
// would lose its end as a comment, "key:" would become a mapping, and outer spaces would vanish.
TEST(RecordWrite, YamlRoundTripsAwkwardTexts) {
  const char* texts[] = {"", "plain", "8", "true", "yes", "~", "null", "1.5", "- dash", "a: b",
                         "x #y", "it's", "trailing ", " leading", "line\nbreak", "tab\there",
                         "—em dash", "0x1F", ".inf", "quote\"d", "back\\slash", "2024-01-01",
                         "key:", "@at", "{brace", "*star"};
  for (const char* t : texts) {
    // The text is used both as a mapping value and as a sequence item, so quoting is tested in
    // both positions.
    Server s{t, 1, {t, t}, 0.8f, true};
    auto text = emit_yaml(server_codec().write(s));
    ASSERT_TRUE(text);
    auto back = read_text(server_codec(), *text, Source::Yaml);
    ASSERT_TRUE(back) << t << "\n" << *text << back.error().text();
    EXPECT_EQ(back->host, t) << *text;
    EXPECT_EQ(back->rules, s.rules);
    EXPECT_EQ(back->ratio, 0.8f);
  }
  Server s{"h", 1, {}, 0.8f, true};
  // The key on is quoted because YAML 1.1 parsers take a plain on for a boolean. The ratio is the
  // short 0.8 here, unlike in TOML, because it is written with the precision of a float.
  EXPECT_EQ(*emit_yaml(server_codec().write(s)),
            "host: h\nport: 1\nrules: []\nratio: 0.8\n\"on\": true\n");
  Value nested = Value::map();
  Value list = Value::seq();
  Value item = Value::map();
  item.set("a", Value::of_int(1));
  item.set("b", Value::seq({Value::of_int(2)}));
  list.items.push_back(item);
  list.items.push_back(Value::map());
  nested.set("items", list);
  nested.set("empty", Value::map());
  // Dashes stand at the indentation of their parent key, and later keys of an item line up with
  // its first one. An empty map must be written as {}, since a bare "empty:" would read as null.
  EXPECT_EQ(*emit_yaml(nested), "items:\n- a: 1\n  b:\n  - 2\n- {}\nempty: {}\n");
}

TEST(RecordRead, TreesRememberTheirFormat) {
  auto yaml = parse_yaml("server: {host: 8, port: 1, rules: []}\n");
  ASSERT_TRUE(yaml);
  // No format is passed, so the reader uses the one stored in the tree. That is why the number 8
  // can still become the text "8".
  auto r = read(root_codec(), *yaml);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->server.host, "8");
  // Read by JSON's rules the same tree has a number where a text belongs.
  EXPECT_FALSE(read(root_codec(), *yaml, Source::Json));
  EXPECT_EQ(parse_toml("")->source, Source::Toml);
  EXPECT_EQ(parse_json("{}")->source, Source::Json);
}

// TOML dates and times are kept as the text TOML itself writes for them.
TEST(RecordRead, TomlDatesAndTimesKeepTheirTomlText) {
  // The text is normalized, not copied from the input: trailing zeros of a fraction go, so .999900
  // becomes .9999, and a space between date and time becomes T. Offsets keep their sign and
  // minutes, and Z stays Z.
  const struct {
    const char* toml;
    const char* text;
  } cases[] = {
      {"d = 1979-05-27", "1979-05-27"},
      {"d = 07:32:00", "07:32:00"},
      {"d = 07:32:00.999900", "07:32:00.9999"},
      {"d = 1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"d = 1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"d = 1979-05-27 00:32:00.5-07:30", "1979-05-27T00:32:00.5-07:30"},
      {"d = 1979-05-27T00:32:00+00:45", "1979-05-27T00:32:00+00:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto tree = parse_toml(c.toml);
    ASSERT_TRUE(tree) << tree.error().text();
    const Value* d = tree->find("d");
    // Stops here if the key is absent, because the next lines dereference the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, Value::Kind::Datetime);
    EXPECT_EQ(d->text, c.text);
  }
}

TEST(RecordValue, ShortestFloatTexts) {
  EXPECT_EQ(shortest(0.8f), "0.8");
  // The type of the argument decides the result. As a float, 0.8 is enough to identify the value;
  // the same value widened to double lies nearer to 0.800000011920929 and needs those digits to be
  // told apart from the double 0.8.
  EXPECT_EQ(shortest(static_cast<double>(0.8f)), "0.800000011920929");
  EXPECT_EQ(shortest(1.0), "1.0");
  EXPECT_EQ(shortest(1e20), "1.0e+20");
  // This wording is the one that read errors use to name the value they found.
  EXPECT_EQ(describe(Value::of_double(2.0)), "floating point `2.0`");
}

}  // namespace
}  // namespace vek::record
