/*
 * Checks the desktop tools as the registry hands them out. The first test feeds inputs to call and
 * compares the text and the error flag; the second compares the schema and the other properties a
 * tool reports. Neither needs the desktop app, since the answers are plain acknowledgements.
 */
#include "tool/desktop_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/registry.hpp"

namespace vek::tool {
namespace {

using nlohmann::json;

TEST(DesktopTools, AcknowledgeWhatWasAsked) {
  struct Case {
    const char* tool;
    const char* input;
    const char* text;
    bool error;
  };
  // The table separates two kinds of bad value. A required member of the wrong type counts as
  // missing, as with view 3 in desktop_view, while an optional one falls back to its default, as
  // with view 7 in desktop_goto_address. A string is echoed unchecked, even "spreadsheet".
  const Case cases[] = {
      {"desktop_open_binary", R"({"path":"bin/app"})", "desktop binary open requested: bin/app", false},
      {"desktop_open_binary", R"({"path":"/abs/x"})", "desktop binary open requested: /abs/x", false},
      {"desktop_open_binary", R"({})", "tool error [input]: missing field 'path'", true},
      {"desktop_view", R"({"view":"hex"})", "desktop view requested: hex", false},
      {"desktop_view", R"({"view":"spreadsheet"})", "desktop view requested: spreadsheet", false},
      {"desktop_view", R"({"view":3})", "tool error [input]: missing field 'view'", true},
      {"desktop_goto_address", R"({"address":"0x1000"})",
       "desktop navigation requested: disasm at 0x1000", false},
      {"desktop_goto_address", R"({"address":"0x1000","view":7})",
       "desktop navigation requested: disasm at 0x1000", false},
      {"desktop_goto_address", R"({"address":"0x20","view":"graph"})",
       "desktop navigation requested: graph at 0x20", false},
      {"desktop_goto_address", R"({"view":"hex"})", "tool error [input]: missing field 'address'", true},
      {"desktop_show_xrefs", R"({"address":"112"})", "desktop xrefs requested for 112", false},
      {"desktop_show_xrefs", R"({})", "tool error [input]: missing field 'address'", true},
      {"desktop_decompile_function", R"({"address":"0x100003f40"})",
       "desktop decompile requested: function at 0x100003f40", false},
      {"desktop_decompile_function", R"({"address":"0x10","name":"main"})",
       "desktop decompile requested: main at 0x10", false},
      {"desktop_decompile_function", R"({"address":"0x10","name":null})",
       "desktop decompile requested: function at 0x10", false},
      {"desktop_decompile_function", R"("0x10")", "tool error [input]: missing field 'address'", true},
  };
  Registry reg;
  for (const auto& c : cases) {
    const Tool* t = reg.find(c.tool);
    ASSERT_NE(t, nullptr) << c.tool;
    // A folder that does not exist shows that the answer does not depend on the working folder.
    auto out = t->call(json::parse(c.input), "/nonexistent-workdir");
    EXPECT_EQ(out.text, c.text) << c.tool << " " << c.input;
    EXPECT_EQ(out.is_error, c.error) << c.tool << " " << c.input;
  }
}

TEST(DesktopTools, RegisteredWithTheirSchemas) {
  struct Case {
    const char* tool;
    std::vector<std::string> required;
    std::vector<std::string> properties;
    // Empty for tools whose schema has no enum to compare.
    std::vector<std::string> enum_of_view;
  };
  const Case cases[] = {
      {"desktop_open_binary", {"path"}, {"path"}, {}},
      {"desktop_view",
       {"view"},
       {"view"},
       {"hex", "disasm", "decompiler", "graph", "diff", "strings", "artifacts", "patches"}},
      {"desktop_goto_address", {"address"}, {"address", "view"}, {"hex", "disasm", "decompiler", "graph"}},
      {"desktop_show_xrefs", {"address"}, {"address"}, {}},
      {"desktop_decompile_function", {"address"}, {"address", "name"}, {}},
  };
  Registry reg;
  for (const auto& c : cases) {
    const Tool* t = reg.find(c.tool);
    ASSERT_NE(t, nullptr) << c.tool;
    // The real tool, not the stand-in of an unbuilt subsystem.
    EXPECT_FALSE(t->call(json::object(), ".").text.find("not available yet") != std::string::npos);
    EXPECT_FALSE(t->is_concurrency_safe());
    EXPECT_TRUE(t->aliases().empty());
    EXPECT_EQ(t->search_hint(), std::nullopt);
    // Validation accepts an empty object although each schema has a required member; the missing
    // member is reported by call instead.
    EXPECT_TRUE(t->validate_input(json::object()).result);
    // Kept as a non-const copy because operator[] then inserts null for an absent key, so a
    // missing "type" fails the comparison below; on a const json the same access would be
    // undefined.
    json schema = t->input_schema();
    EXPECT_EQ(schema["type"], "object");
    // Compared as a vector, so the order in the schema text counts too.
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), c.required) << c.tool;
    std::vector<std::string> props;
    // nlohmann's default object type iterates in key order, not in the order of the schema text.
    // The expected property lists must therefore be alphabetical, as in address before view.
    for (auto& [k, v] : schema["properties"].items()) {
      props.push_back(k);
      EXPECT_EQ(v["type"], "string") << c.tool << " " << k;
      EXPECT_TRUE(v["description"].is_string()) << c.tool << " " << k;
    }
    EXPECT_EQ(props, c.properties) << c.tool;
    // Only these two tools restrict view, and with different lists: diff, strings, artifacts and
    // patches are not places to navigate to by address.
    if (!c.enum_of_view.empty()) {
      EXPECT_EQ(schema["properties"]["view"]["enum"].get<std::vector<std::string>>(), c.enum_of_view);
    }
  }
  EXPECT_EQ(reg.find("desktop_show_xrefs")->description(),
            "Show callers and data/code cross-references for an address in Vek Desktop. Use this "
            "for requests like 'show xrefs for 0x...' instead of grep.");
}

}  // namespace
}  // namespace vek::tool
