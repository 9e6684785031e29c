// The template interpreter against Jinja2 itself (Debian's python3-jinja2,
// configured as transformers configures it), case by case, plus the bounds
// and refusals that have no counterpart there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/front/jinja.h"
#include "server/front/python_peer.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// The build supplies the directory as a string literal through the macro. It holds
// render_jinja.py, the script that renders the same cases with Jinja2.
const fs::path kFront = VNXP_FRONT_FIXTURES;

// One template and its variables, rendered by both engines. The name goes only into the failure
// trace, so it should be unique enough to find the case by.
struct Case {
  const char* name;
  const char* tmpl;
  // Spliced unescaped into the JSON sent to Python and also parsed here, so it must be a valid
  // JSON object. Each top-level key becomes one template variable.
  const char* vars = "{}";
};

// No expected text is stored: the right answer for each entry is whatever Jinja2 produces at run
// time. Entries are matched to answers by index, so a new one can go anywhere. An entry that
// Jinja2 fails to render is a valid case too, and then the interpreter has to fail as well.
const Case kCases[] = {
    // Whitespace control, trim_blocks and lstrip_blocks.
    {"trim_lstrip", "<{% if true %}\n    a\n    {% if x %}\n  b\n    {% endif %}\n{% endif %}\n>", R"({"x":1})"},
    {"dash_control", "a  {%- if true -%}  \n b \n {%- endif %}\n\n{{- ' c ' -}}  \n d", "{}"},
    {"plus_control", "a\n    {%+ if true +%}\nb\n    {% endif %}\nc", "{}"},
    {"comments", "a\n  {# note #}\nb {#- tight -#}   c\n{# last #}\n", "{}"},
    {"expression_no_trim", "{{ 'x' }}\n{{ 'y' }}\n  {{ 'z' }}", "{}"},
    {"raw_block", "{% raw %}{{ not a tag }}{% endraw %}\n!", "{}"},
    {"crlf_source", "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc\r\n", "{}"},
    {"same_line_tags", "x {% if true %}  {% endif %} y", "{}"},
    // Values printed as Python prints them.
    {"python_repr",
     R"({{ [1, 'a', none, true, 1.5, {'k': "it's", 'q': 'say "hi"'}] }}|{{ (1,) }}|{{ (1, 2) }}|{{ none }}|{{ false }})",
     "{}"},
    {"float_repr", "{{ 1e20 }} {{ 0.0001 }} {{ 0.00001 }} {{ 1/3 }} {{ 2.0 }} {{ 10/4 }} {{ 1e16 }} {{ 123456789012345.6 }} {{ -0.5 }}",
     "{}"},
    {"arithmetic", "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 1 + 2 * 3 }} {{ 7 / 2 }} {{ 'ab' * 3 }} {{ 1 + 2 ~ 3 }}",
     "{}"},
    {"request_numbers", "{{ n }} {{ f }} {{ n + 1 }} {{ big }}", R"({"n":3,"f":2.5,"big":12345678901234567})"},
    {"comparisons", "{{ 1 < 2 < 3 }} {{ 'a' in 'cat' }} {{ 2 not in [1, 3] }} {{ 'k' in d }} {{ 1 == 1.0 }} {{ [1,2] == [1,2] }}",
     R"({"d":{"k":0}})"},
    {"conditional_expr", "{{ 'y' if x else 'n' }}{{ 'y' if not x }}|{{ x and 'both' }}|{{ none or 'other' }}", R"({"x":0})"},
    {"precedence",
     "{{ not x is defined }}{{ -1 | abs }}{{ l | length > 1 }}{{ 'a' if x is defined and x else 'b' }}{{ 10 / 3 }}"
     "{{ d.missing | default('z') }}{{ 'p' 'q' }}{{ 2 ** 3 ** 2 }}{{ (1, 2) | list }}{{ d | string }}",
     R"({"x":0,"l":[1,2],"d":{"k":"v"}})"},
    {"filtered_loop_first",
     "{% for m in ms if m.role != 'system' %}{{ loop.index }}{{ m.role }}{{ loop.first }}{{ loop.last }};{% endfor %}",
     R"({"ms":[{"role":"system"},{"role":"user"},{"role":"assistant"}]})"},
    // tojson as transformers defines it.
    {"tojson_order_spacing", "{{ tools | tojson }}",
     R"({"tools":[{"type":"function","function":{"name":"f","description":"Caf\u00e9 \"q\"\n\ttab \u0001","parameters":{"z":1,"a":[1.0,2.5,null,true]}}}]})"},
    {"tojson_indent", "{{ d | tojson(indent=2) }}|{{ d | tojson(indent=4) }}|{{ [] | tojson(indent=2) }}|{{ {} | tojson }}",
     R"({"d":{"b":[1,{"c":"x"}],"a":{}}})"},
    {"tojson_options", "{{ d | tojson(sort_keys=true) }}|{{ d | tojson(separators=(',', ':')) }}|{{ d | tojson(ensure_ascii=true) }}",
     R"({"d":{"b":"\u00e9\ud83d\ude00","a":1}})"},
    {"tojson_of_strings", "{{ s | tojson }} {{ 'a\\b' | tojson }}", R"({"s":"line\nnext </script>"})"},
    {"tojson_controls", "{{ s | tojson }}|{{ s | tojson(ensure_ascii=true) }}",
     R"({"s":"\b\f\u0001\u001f\u007f~\u00e9\u20ac\ud83d\ude00"})"},
    // Strings and their methods.
    {"str_methods",
     "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ s.strip(' x') }}|{{ s.split() }}|{{ 'a,b,,c'.split(',') }}|"
     "{{ 'a b c'.split(' ', 1) }}|{{ s.startswith('  x') }}|{{ s.endswith(('q', 'y  ')) }}|{{ s.replace('x', 'Z') }}|"
     "{{ s.upper() }}|{{ 'hello wORLD-foo'.title() }}|{{ 'hELLO'.capitalize() }}|{{ 'abcabc'.find('c') }}|"
     "{{ 'abcabc'.count('b') }}|{{ '-'.join(['a', 'b']) }}",
     R"({"s":"  x hello y  "})"},
    {"unicode_slicing", "{{ s[1:] }}|{{ s[:-1] }}|{{ s[::-1] }}|{{ s[1] }}|{{ s | length }}|{{ s[-2:] }}|{{ [1,2,3,4][::2] }}",
     R"({"s":"h\u00e9\u4e16\ud83d\ude00o"})"},
    {"whitespace_unicode", "[{{ s | trim }}]", R"({"s":"\u3000\u00a0 text\u2003\n"})"},
    // Loops and scoping.
    {"loop_variables",
     "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}"
     "{{ loop.revindex }}{{ loop.previtem | default('-') }}{{ loop.nextitem | default('-') }}{{ loop.cycle('o', 'e') }};{% endfor %}",
     R"({"xs":["a","b","c"]})"},
    {"loop_else_filter_controls",
     "{% for x in [] %}no{% else %}empty{% endfor %}|{% for x in xs if x != 2 %}{{ x }}{% endfor %}|"
     "{% for x in xs %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}{{ x }}{% endfor %}",
     R"({"xs":[1,2,3,4,5]})"},
    {"loop_scope_and_namespace",
     "{% set c = 0 %}{% set ns = namespace(c=0, s='') %}{% for x in xs %}{% set c = c + 1 %}{% set ns.c = ns.c + 1 %}"
     "{% set ns.s = ns.s ~ x %}{% endfor %}{{ c }} {{ ns.c }} {{ ns.s }}",
     R"({"xs":["a","b"]})"},
    {"dict_iteration_order",
     "{% for k in d %}{{ k }}{% endfor %}|{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}|{{ d.keys() | list }}|{{ d.values() | list }}|{{ d.get('zz', 'none') }}|{{ d.get('m') }}",
     R"({"d":{"z":1,"a":2,"m":3}})"},
    {"set_forms", "{% set a, b = [1, 2] %}{{ a }}{{ b }}{% set blk %}  in {{ a }}\n{% endset %}[{{ blk }}]", "{}"},
    // Macros and call blocks.
    {"macros",
     "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('Ann') }} {{ greet('Bo', punct='?') }} "
     "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}inside {{ x }}{% endcall %}",
     R"({"x":"X"})"},
    {"macro_sees_globals", "{% set g = 'top' %}{% macro m() %}{{ g }}{{ x }}{% endmacro %}{{ m() }}", R"({"x":1})"},
    // Tests.
    {"tests",
     "{{ x is defined }}{{ y is defined }}{{ y is undefined }}{{ n is none }}{{ s is string }}{{ d is mapping }}"
     "{{ l is iterable }}{{ s is iterable }}{{ 1 is number }}{{ 1.5 is number }}{{ s is number }}{{ l is sequence }}"
     "{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 1 is integer }}{{ 1.0 is float }}{{ true is boolean }}"
     "{{ x is not none }}{{ 'a' is in 'cat' }}{{ 2 is eq 2 }}{{ 'AB' is upper }}{{ d.k is true }}{{ x is sameas none }}",
     R"({"x":1,"n":null,"s":"str","d":{"k":true},"l":[1]})"},
    // Filters.
    {"filters_basic",
     "{{ l | first }}{{ l | last }}{{ l | length }}{{ l | count }}{{ l | reverse | list }}{{ l | sort }}{{ l | sort(reverse=true) }}"
     "{{ l | unique | list }}{{ l | max }}{{ l | min }}{{ l | sum }}{{ l | join(',') }}{{ 'abc' | list }}{{ 'abc' | reverse }}"
     "{{ -3 | abs }}{{ 2.567 | round(2) }}{{ 2.5 | round }}{{ '42' | int }}{{ ' 7 ' | int }}{{ 'x' | int }}{{ 3.9 | int }}"
     "{{ 1 | string }}{{ '  t  ' | trim }}|{{ 'xxtxx' | trim('x') }}|{{ none | trim }}{{ y | default('dflt') }}{{ '' | default('e', true) }}"
     "{{ 'hi' | upper }}{{ 'HI' | lower }}{{ 'ab cd' | title }}{{ 'aB' | capitalize }}{{ 'a-b' | replace('-', '+') }}{{ 'x' | safe }}",
     R"({"l":[3,1,2,3]})"},
    {"filters_structures",
     "{{ users | selectattr('active') | map(attribute='name') | list }}{{ users | rejectattr('active') | list | length }}"
     "{{ users | selectattr('role', 'equalto', 'admin') | map(attribute='name') | join }}"
     "{{ users | map(attribute='missing', default='?') | list }}{{ ['a', 'B'] | map('upper') | list }}"
     "{{ d | items | list }}{{ d | dictsort }}{{ d | dictsort(by='value', reverse=true) }}"
     "{{ users | sort(attribute='name') | map(attribute='name') | list }}{{ ['b', 'A', 'a'] | sort }}{{ ['b', 'A', 'a'] | unique | list }}"
     "{{ [1, 0, 2] | select | list }}{{ [1, 0, 2] | reject | list }}{{ 'a b  c' | wordcount }}",
     R"({"users":[{"name":"zed","active":true,"role":"admin"},{"name":"amy","active":false,"role":"user"}],"d":{"b":1,"a":2}})"},
    {"indent_filter", "[{{ s | indent(2) }}][{{ s | indent(2, true) }}][{{ s | indent('> ', blank=true) }}]",
     R"({"s":"one\n\ntwo\n"})"},
    // Failures Jinja raises, which the server must raise too.
    {"raise_exception", "a{{ raise_exception('stop here') }}", "{}"},
    {"attribute_of_undefined", "{{ missing.attr }}", "{}"},
    {"add_undefined", "{{ 'a' + missing }}", "{}"},
    {"immutable_list", "{% set l = [1] %}{{ l.append(2) }}", "{}"},
    {"str_plus_int", "{{ 'a' + 1 }}", "{}"},
    {"compare_mixed", "{{ 'a' < 1 }}", "{}"},
    {"namespace_only_assign", "{% set d = {} %}{% set d.x = 1 %}", "{}"},
};

class JinjaParity : public ::testing::Test {};

// Sends all cases to Python in one file and one process, then renders each here and compares text
// for text. The script must return one array element per case, in the same order, holding either
// "text" or "error".
TEST(JinjaParity, RendersLikeJinja2) {
  // Without Jinja2 there is nothing to compare against, so the test counts as skipped, not as
  // passed or failed.
  if (!testing::have_jinja2()) GTEST_SKIP() << "python3-jinja2 is not installed";
  // The process id keeps test processes running at the same time on one machine from overwriting
  // each other's files.
  fs::path tmp = fs::temp_directory_path() / ("vnxp_jinja_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::string body = "[";
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    json::Value t(std::string(kCases[i].tmpl));
    // The template is escaped because it holds quotes and newlines, while vars is JSON already and
    // goes in as it stands. The comma precedes every element but the first, which leaves no
    // trailing comma. The std::string in the middle is what makes the plus signs concatenate.
    body += (i ? "," : "") + std::string("{\"template\":\"") + json_escape(kCases[i].tmpl) + "\",\"vars\":" + kCases[i].vars + "}";
  }
  body += "]";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Python opens it; a named stream would need an explicit close here.
  std::ofstream(tmp / "cases.json", std::ios::binary) << body;
  // A fatal assertion, since without the script's output the parse below has nothing to read.
  ASSERT_TRUE(testing::run_python((kFront / "render_jinja.py").string(), {(tmp / "cases.json").string()},
                                  (tmp / "out.json").string()));
  json::Value expected = json::parse_file((tmp / "out.json").string());
  // The loop pairs kCases[i] with expected[i], so a short or long answer must stop the test before
  // the indexing starts.
  ASSERT_EQ(expected.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::vector<jinja::Variable> vars;
    json::Value v = json::parse(c.vars);
    // Walks the keys in document order and hands each value over as request text. Only the
    // rendered text is compared here, so this also requires that tracking request bytes leaves the
    // output unchanged; the ranges themselves are tested in MarksTheBytesTheRequestWrote.
    for (const std::string& k : v.order) vars.push_back({k, v[k], true});
    const json::Value& want = expected[i];
    // Four outcomes are possible. Both render: the texts must be equal. Both fail: the case
    // passes, whatever the two messages say. Only one fails: the case fails, and the message shows
    // what the other side produced. Parsing sits inside the try as well, so a refusal at parse
    // time counts as a failure to render.
    try {
      jinja::Template t(c.tmpl);
      std::string got = t.render(vars).text;
      if (want.has("error")) {
        ADD_FAILURE() << "rendered '" << got << "' where Jinja2 fails with " << want["error"].string;
      } else {
        EXPECT_EQ(got, want["text"].string);
      }
    } catch (const jinja::TemplateError& e) {
      if (!want.has("error")) ADD_FAILURE() << "failed with '" << e.what() << "', Jinja2 renders '" << want["text"].string << "'";
    }
  }
  // EXPECT_EQ and ADD_FAILURE do not leave the function, so the directory is removed even when
  // some cases mismatch.
  fs::remove_all(tmp);
}

// The message must come through whole, with no prefix or position added to what(), hence the exact
// comparison instead of the substring search used for the interpreter's own refusals.
TEST(Jinja, RaiseExceptionCarriesTheTemplatesMessage) {
  jinja::Template t("{{ raise_exception('Conversation roles must alternate') }}");
  try {
    t.render({});
    FAIL() << "no exception";
  } catch (const jinja::TemplateError& e) {
    EXPECT_STREQ(e.what(), "Conversation roles must alternate");
  }
}

// Only the constructor runs, never render, so each refusal has to come from parsing. That is why
// the templates can mention names such as x, f or messages without any variables being given.
TEST(Jinja, RefusesConstructsItCannotRenderByName) {
  // Each pair is a template and a piece of text the refusal must contain, usually the quoted name
  // of the construct. The rest of the wording can change without breaking the test.
  const std::pair<const char*, const char*> cases[] = {
      {"{% include 'other.jinja' %}", "'include'"},
      {"{% extends 'base' %}", "'extends'"},
      {"{% for x in xs recursive %}{% endfor %}", "recursive"},
      {"{{ x | wordwrap(10) }}", "'wordwrap'"},
      {"{{ x is escaped }}", "'escaped'"},
      {"{% filter upper %}x{% endfilter %}", "'filter'"},
      {"{{ f(*args) }}", "unpacking"},
      {"{% if x %}unclosed", "endif"},
      {"{{ 'Hi {}'.format(name) }}", "str.format"},
      {"{{ '%d items' % n }}", "'%'"},
      {"{{ s.zfill(3) }}", "'zfill'"},
      {"{% for m in messages %}{{ cycler('a', 'b') }}{% endfor %}", "'cycler'"},
      {"{{ c.next() }}", "'next'"},
      {"{{ lipsum(2) }}", "'lipsum'"},
  };
  for (const auto& [src, needle] : cases) {
    SCOPED_TRACE(src);
    try {
      jinja::Template t(src);
      ADD_FAILURE() << "accepted";
    } catch (const jinja::TemplateError& e) {
      // The full message is printed on a mismatch, because the substring check alone would not
      // show what was said instead.
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  }
}

// Each template is short but asks for far more work or output than its length suggests. The needle
// tells which bound stopped it, so a template caught by the wrong bound fails the test.
TEST(Jinja, HostileTemplatesHitTheBounds) {
  // The two loops over 3,000 items would take 9,000,000 turns. The filled loop would write 1,000
  // times 100,000 bytes, though each piece is within the output limit, so the total must be
  // counted. Forty doublings would multiply the string by 2 to the 40th. The last case handles
  // 100,000 items, half the step limit, so it is refused for steps only if the chain is charged
  // more than one step per item.
  const std::pair<const char*, const char*> cases[] = {
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "too"},
      {"{% set l = range(3000) %}{% for i in l %}{% for j in l %}{% endfor %}{% endfor %}", "steps"},
      {"{{ 'x' * 1000000000 }}", "too large"},
      {"{% for i in range(1000) %}{{ 'y' * 100000 }}{% endfor %}", "too large"},
      {"{% set ns = namespace(s='" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" "') %}"
       "{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", "too"},
      {"{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}", "nest"},
      {"{{ range(10000000) | length }}", "too"},
      {"{% set s = 'x' * 500000 %}{% for i in range(100000) %}{{ s[i] }}{{ s[i:i+1] }}{% endfor %}", "too much"},
      {"{{ range(100000) | unique | list | length }}", "steps"},
  };
  // Both limits are tighter than the defaults, 1 MiB instead of 32 MiB and 200,000 steps instead
  // of 1,000,000, so the cases stop early. max_depth keeps its default of 32, which is what the
  // self-calling macro runs into.
  jinja::Limits limits;
  limits.max_output = 1 << 20;
  limits.max_steps = 200'000;
  for (const auto& [src, needle] : cases) {
    SCOPED_TRACE(src);
    try {
      jinja::Template(src).render({}, limits);
      ADD_FAILURE() << "rendered";
    } catch (const jinja::TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  }
  // Deep nesting in the template text itself is refused while parsing.
  std::string deep(5000, '(');
  // The parentheses balance, 5,000 on each side around a 1, so depth is the only thing to object
  // to. A recursive parser without a depth bound would use up the call stack here, which no catch
  // could handle.
  EXPECT_THROW(jinja::Template("{{ " + deep + "1" + std::string(5000, ')') + " }}"), jinja::TemplateError);
}

// What filters and operators would build from a request's text is sized
// before it is built: a result beyond the output bound (or a list beyond the
// item bound) is refused, even where the template only asks its length.
TEST(Jinja, BuiltValuesAreBoundedBeforeTheyAreBuilt) {
  // One template over a single request variable m whose content is given per case. It hides the
  // Case at namespace scope, and exactly one of refusal and rendered is meaningful.
  struct Case {
    const char* src;
    std::string content;
    const char* refusal;  // null: renders `rendered`
    std::string rendered;
    // 1 MiB unless the case says otherwise. Cases about list length pass kWide instead, so that
    // the byte bound does not answer before the item bound they are meant to reach.
    std::size_t max_output = 1 << 20;
  };
  // Lists are bounded by their items, not only by what building them costs.
  constexpr std::size_t kWide = 32u << 20;
  // 2,000 lines of three bytes, 6,000 bytes in all. indent(4) leaves the first line alone and adds
  // 4 bytes to each of the other 1,999, and nothing after the final newline: 6,000 + 7,996 =
  // 13,996.
  const std::string lines = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "ab\n";
    return t;
  }();
  // Most templates end in length, so little is printed and only the intermediate value can break a
  // bound. Accepted sizes are exact. Replacing 100 of 3,000 characters by 3,000 bytes gives 2,900
  // + 300,000 = 302,900. Joining 3,000 characters with a dash gives 3,000 + 2,999 = 5,999. With
  // indent=4 each item takes a newline, 4 spaces and 3 bytes, so 24,000, plus 2,999 commas, two
  // brackets and a last newline: 27,002.
  const std::vector<Case> cases = {
      {"{{ m.content.replace('', m.content) | length }}", std::string(3000, 'a'), "too large", ""},
      {"{{ m.content | replace('', m.content) | length }}", std::string(3000, 'a'), "too large", ""},
      {"{{ m.content | replace('a', m.content) | length }}", std::string(3000, 'a'), "too large", ""},
      {"{{ m.content | replace('a', m.content, 100) | length }}", std::string(3000, 'a'), nullptr, "302900"},
      {"{{ m.content | replace('a', 'bc') | length }}", std::string(3000, 'a'), nullptr, "6000"},
      {"{{ m.content | replace('aa', '') | length }}", std::string(3001, 'a'), nullptr, "1"},
      {"{{ m.content | indent(m.content) | length }}", lines, "too large", ""},
      {"{{ m.content | indent(4) | length }}", lines, nullptr, "13996"},
      {"{% set ns = namespace(l=[m.content]) %}{% for i in range(21) %}{% set ns.l = ns.l + ns.l %}{% endfor %}"
       "{{ ns.l | length }}",
       "x", "too long", "", kWide},
      {"{{ ([m.content] * 1000001) | length }}", "x", "too long", "", kWide},
      {"{{ ([m.content] * 1000) | length }}", "x", nullptr, "1000"},
      {"{{ (m.content ~ m.content) | length }}", std::string(600'000, 'a'), "too large", ""},
      {"{{ (m.content + m.content) | length }}", std::string(600'000, 'a'), "too large", ""},
      {"{{ (m.content ~ m.content) | length }}", std::string(400'000, 'a'), nullptr, "800000"},
      {"{{ m.content | join(m.content) | length }}", std::string(2'000, 'a'), "too large", ""},
      {"{{ (m.content | list) | join(m.content) | length }}", std::string(3'000, 'a'), "too large", ""},
      {"{{ m.content.join(m.content | list) | length }}", std::string(3'000, 'a'), "too large", ""},
      {"{{ '-'.join(m.content | list) | length }}", std::string(3'000, 'a'), nullptr, "5999"},
      {"{{ (m.content | list) | join('-') | length }}", std::string(3'000, 'a'), nullptr, "5999"},
      // tojson is measured as it is built, separators and indent included.
      {"{{ (m.content | list) | tojson(separators=(m.content, ':')) | length }}", std::string(3'000, 'a'),
       "too large", ""},
      {"{{ {'k': m.content | list} | tojson(separators=(',', m.content)) | length }}", std::string(3'000, 'a'),
       nullptr, "15006"},
      {"{{ [m.content | list] | tojson(indent=m.content) | length }}", std::string(3'000, 'a'), "too large", ""},
      {"{{ (m.content | list) | tojson(indent=64) | length }}", std::string(20'000, 'a'), "too large", ""},
      {"{{ (m.content | list) | tojson(indent=4) | length }}", std::string(3'000, 'a'), nullptr, "27002"},
      {"{{ [m.content, {'k': 1}] | tojson(indent=2) }}", "ab", nullptr, "[\n  \"ab\",\n  {\n    \"k\": 1\n  }\n]"},
      {"{{ m.content | tojson }}", std::string(1'100'000, 'a'), "too large", ""},
      // Lists are charged what their items really hold.
      {"{{ (m.content | list) | length }}", std::string(300'000, 'a'), "too long", "", kWide},
      {"{{ (m.content | list) | length }}", std::string(100'000, 'a'), nullptr, "100000", kWide},
      {"{{ m.content.split(' ') | length }}", [] {
         // 200,000 copies of "a " split on the space into 200,001 pieces, the last one empty. The
         // text is only 400,000 bytes, far below kWide, so the list bound has to be what refuses
         // it.
         std::string t;
         for (int i = 0; i < 200'000; ++i) t += "a ";
         return t;
       }(), "too long", "", kWide},
      {"{{ m.content.splitlines() | length }}", std::string(200'000, '\n'), "too long", "", kWide},
      {"{% set l = [m.content] * 200000 %}{{ (l + l) | length }}", "x", "too long", "", kWide},
      {"{% set l = [m.content] * 150000 %}{{ (l + l) | length }}", "x", nullptr, "300000", kWide},
      {"{{ range(500000) | length }}", "x", "too long", "", kWide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    jinja::Limits limits;
    limits.max_output = c.max_output;
    // The content sits inside an object, as a chat message does, so the templates reach it as
    // m.content.
    json::Value m = json::Value::make_object();
    m.set("content", json::Value(c.content));
    try {
      // Parsing and rendering share the try because a case does not say which of them should
      // refuse. Passing true marks the content as request text, so the sizes are also checked for
      // strings that carry byte ranges.
      const jinja::Rendered r = jinja::Template(c.src).render({{"m", m, true}}, limits);
      // Compares the pointer itself with null: reaching this line is right only for a case that
      // expects no refusal.
      EXPECT_EQ(c.refusal, nullptr) << "rendered " << r.text;
      EXPECT_EQ(r.text, c.rendered);
    } catch (const jinja::TemplateError& e) {
      // Has to be fatal. With a null refusal the next line would build its search from a null
      // pointer, so the test must stop here.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  // A 100,000-character message through a replacement at every character
  // (ten billion bytes) is refused at the default bounds before anything
  // is built.
  json::Value m = json::Value::make_object();
  m.set("content", json::Value(std::string(100'000, 'a')));
  // Runs under the default Limits, unlike the loop above, to show that the 32 MiB default is
  // enough on its own. There are 100,001 places to insert 100,000 bytes.
  EXPECT_THROW(jinja::Template("{{ m.content | replace('', m.content) }}").render({{"m", m, true}}),
               jinja::TemplateError);
}

// Follows request bytes through trimming, concatenation, slicing, upper-casing and splitting, and
// checks that the literals around them stay unmarked. This matters because special tokens are
// recognised only outside the marked ranges: the template's own markers must keep working while
// the same characters in a message do not.
TEST(Jinja, MarksTheBytesTheRequestWrote) {
  jinja::Template t(
      "{{ '<|s|>' + m.content | trim + '<|e|>' }}{{ m.content[2:4] }}{{ m.tools | tojson }}{{ m.role | upper }}"
      "{% set p = m.content.split('|') %}{{ p[1] }}");
  // The two leading spaces put "ab" at positions 2 and 3, which is what the slice [2:4] takes. The
  // bar inside the content gives split something to cut at, leaving "cd" with its two trailing
  // spaces as p[1].
  json::Value m = json::parse(R"({"content":"  ab|cd  ","role":"user","tools":[1]})");
  jinja::Rendered r = t.render({{"m", m, true}});
  std::vector<std::string> marked;
  // A range is half open, with end one past the last byte, so its length is end - begin. The first
  // one here is 5 to 10: it starts after the five bytes of the opening marker and covers "ab|cd".
  for (const ByteRange& b : r.untrusted) marked.push_back(r.text.substr(b.begin, b.end - b.begin));
  // The text is checked as well as the pieces, because the pieces are cut out of it by offset.
  EXPECT_EQ(r.text, "<|s|>ab|cd<|e|>ab[1]USERcd  ");
  // tojson of a list of numbers holds no request text; "cd  " and "USER" run together.
  EXPECT_EQ(marked, (std::vector<std::string>{"ab|cd", "ab", "USERcd  "}));
}

}  // namespace
}  // namespace vnxp
