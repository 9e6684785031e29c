/*
 * Checks the language-server tools through the registry, with a recording fake in place of a real
 * service. Most tests hold an Installed object, which swaps the fake in and restores the previous
 * service at scope end, then run tables of inputs and compare output text, error flag and recorded
 * calls. Two tests leave the default service in place to check its refusals and its URIs, so they
 * depend on the others having restored it. The last test checks what the registry and the schemas
 * say about each tool.
 */
#include "tool/lsp_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records what the tools ask and answers what the test set up.
class FakeLsp : public lsp_tools::LspService {
 public:
  // One recorded request; the working directory is not kept, since the path arrives already
  // expanded.
  struct Sent {
    fs::path path;
    std::string method;
    json params;
  };
  std::vector<Sent> sent;
  std::vector<fs::path> waited;
  std::vector<std::string> taken;
  // A null result counts as success and prints as "null", which tests that never set an answer
  // rely on.
  std::expected<json, std::string> answer = json(nullptr);
  // Default-constructed, so it holds success until a test assigns an error.
  std::expected<void, std::string> wait_answer;
  std::vector<json> diagnostics;
  // Makes both blocking calls throw before they record anything, so a throwing case leaves sent
  // and waited unchanged.
  bool throw_on_call = false;

  // Plain concatenation with no resolving or encoding, so expected URIs can be written by hand for
  // paths that do not exist.
  std::string file_uri(const fs::path&, const fs::path& path) const override {
    return "file://" + path.string();
  }
  std::expected<json, std::string> lsp_request(const fs::path&, const fs::path& path,
                                               std::string_view method,
                                               const json& params) override {
    if (throw_on_call) throw std::runtime_error("server vanished");
    sent.push_back({path, std::string(method), params});
    return answer;
  }
  std::expected<void, std::string> await_diagnostics(const fs::path&,
                                                     const fs::path& path) override {
    if (throw_on_call) throw std::runtime_error("server vanished");
    waited.push_back(path);
    return wait_answer;
  }
  std::vector<json> take_diagnostics(const std::string& uri) override {
    taken.push_back(uri);
    // Empties the store while returning it, matching the interface's rule that taking removes the
    // entry. The URI is recorded but does not select what is returned.
    return std::exchange(diagnostics, {});
  }
};

// Installs a fake for one test and puts the previous service back.
struct Installed {
  // Must be declared before previous: members are initialized in declaration order, and the next
  // initializer passes this pointer to set_service().
  std::shared_ptr<FakeLsp> fake = std::make_shared<FakeLsp>();
  std::shared_ptr<lsp_tools::LspService> previous = lsp_tools::set_service(fake);
  ~Installed() { lsp_tools::set_service(previous); }
};

// The registry is built once and shared by all tests. That works with a different fake each time
// because the tools fetch the service on every call rather than storing it.
ToolOutput run(const char* tool, const json& input, const fs::path& workdir) {
  static Registry reg;
  const Tool* t = reg.find(tool);
  EXPECT_NE(t, nullptr) << tool;
  return t->call(input, workdir);
}

// Compares the whole params object, so an extra member fails as surely as a missing one. The
// symbols case passes a line to show that it is not forwarded.
TEST(LspTools, RequestsInTheProtocolShape) {
  Installed lsp;
  // Nothing is created on disk here; expanding the path and the fake's URI both work without the
  // file.
  const fs::path w = "/work/proj";
  struct Case {
    const char* tool;
    json input;
    const char* method;
    json params;
  };
  const std::string uri = "file:///work/proj/src/a.py";
  const json doc = {{"uri", uri}};
  // Builds signed numbers while the tool sends unsigned ones; json equality compares them by
  // value, so the types need not match.
  auto pos = [](int64_t l, int64_t c) { return json{{"line", l}, {"character", c}}; };
  const Case cases[] = {
      {"lsp_references",
       {{"file_path", "src/a.py"}, {"line", 3}, {"character", 7}},
       "textDocument/references",
       {{"textDocument", doc}, {"position", pos(3, 7)}, {"context", {{"includeDeclaration", true}}}}},
      // Lenient positions: missing, negative, fractional, textual all read 0;
      // only the low 32 bits of a big number count.
      {"lsp_references",
       {{"file_path", "src/a.py"}},
       "textDocument/references",
       {{"textDocument", doc}, {"position", pos(0, 0)}, {"context", {{"includeDeclaration", true}}}}},
      {"lsp_references",
       {{"file_path", "src/a.py"}, {"line", -4}, {"character", 2.5}},
       "textDocument/references",
       {{"textDocument", doc}, {"position", pos(0, 0)}, {"context", {{"includeDeclaration", true}}}}},
      {"lsp_references",
       {{"file_path", "src/a.py"}, {"line", "9"}, {"character", 4294967301ull}},
       "textDocument/references",
       {{"textDocument", doc}, {"position", pos(0, 5)}, {"context", {{"includeDeclaration", true}}}}},
      {"lsp_rename",
       {{"file_path", "/work/proj/src/a.py"}, {"line", 1}, {"character", 2}, {"new_name", "total"}},
       "textDocument/rename",
       {{"textDocument", doc}, {"position", pos(1, 2)}, {"newName", "total"}}},
      {"lsp_symbols",
       {{"file_path", "./src/../src/a.py"}, {"line", 5}},
       "textDocument/documentSymbol",
       {{"textDocument", doc}}},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size check below counts this request alone.
    lsp.fake->sent.clear();
    auto out = run(c.tool, c.input, w);
    EXPECT_FALSE(out.is_error) << c.tool << out.text;
    EXPECT_EQ(out.text, "null");
    ASSERT_EQ(lsp.fake->sent.size(), 1u) << c.tool;
    // Relative, absolute and dotted spellings must all reach the service as the same path.
    EXPECT_EQ(lsp.fake->sent[0].path, w / "src/a.py") << c.tool;
    EXPECT_EQ(lsp.fake->sent[0].method, c.method) << c.tool;
    EXPECT_EQ(lsp.fake->sent[0].params, c.params) << c.tool << " " << c.input;
  }
}

// Covers what a caller sees for a successful answer, an error from the service, a thrown exception
// and bad arguments.
TEST(LspTools, AnswersAndFailures) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  testing::write_file(w / "a.py", "def f():\n    return 1\n");
  Installed lsp;
  // A workspace edit that would turn text in a file into "g"; the tool should print it and change
  // nothing.
  const json edit = {{"changes", {{"file:///x/a.py", json::array({{{"newText", "g"}}})}}}};
  struct Case {
    const char* tool;
    json input;
    std::expected<json, std::string> answer;
    bool throws;
    std::string text;
    bool error;
    // Requests the fake should have recorded: 1 when the service answered, even with an error, and
    // 0 when it threw or the arguments were refused first.
    size_t sent;
  };
  const json locations = json::array({{{"uri", "file:///x/a.py"}, {"range", {{"start", 1}}}}});
  // In the argument rows a file_path of the wrong type, or an input that is not an object, is
  // reported just like a missing field. Their prepared answer is null, so a call that slipped
  // through would print "null" and fail the text check.
  const std::vector<Case> cases = {
      {"lsp_references", {{"file_path", "a.py"}}, locations, false, locations.dump(2), false, 1},
      {"lsp_rename", {{"file_path", "a.py"}, {"new_name", "g"}}, edit, false, edit.dump(2), false, 1},
      {"lsp_symbols", {{"file_path", "a.py"}}, json::array(), false, "[]", false, 1},
      {"lsp_symbols", {{"file_path", "a.py"}}, std::unexpected("server crashed"), false,
       "server crashed", true, 1},
      {"lsp_references", {{"file_path", "a.py"}}, json(nullptr), true,
       "references task failed: server vanished", true, 0},
      {"lsp_rename", {{"file_path", "a.py"}, {"new_name", "g"}}, json(nullptr), true,
       "rename task failed: server vanished", true, 0},
      {"lsp_symbols", {{"file_path", "a.py"}}, json(nullptr), true,
       "symbols task failed: server vanished", true, 0},
      {"lsp_references", {{"line", 1}}, json(nullptr), false,
       "tool error [input]: missing field 'file_path'", true, 0},
      {"lsp_references", {{"file_path", 7}}, json(nullptr), false,
       "tool error [input]: missing field 'file_path'", true, 0},
      {"lsp_rename", {{"file_path", "a.py"}}, json(nullptr), false,
       "tool error [input]: missing field 'new_name'", true, 0},
      {"lsp_symbols", json::array(), json(nullptr), false,
       "tool error [input]: missing field 'file_path'", true, 0},
  };
  for (const auto& c : cases) {
    lsp.fake->sent.clear();
    // The fake is shared by all rows, so both the answer and the throw flag are set anew each
    // time.
    lsp.fake->answer = c.answer;
    lsp.fake->throw_on_call = c.throws;
    auto out = run(c.tool, c.input, w);
    EXPECT_EQ(out.text, c.text) << c.tool << " " << c.input;
    EXPECT_EQ(out.is_error, c.error) << c.tool << " " << c.input;
    EXPECT_EQ(lsp.fake->sent.size(), c.sent) << c.tool << " " << c.input;
  }
  // A rename only reports the plan.
  EXPECT_EQ(testing::read_file(w / "a.py"), "def f():\n    return 1\n");

  // "~" is the home folder.
  lsp.fake->sent.clear();
  lsp.fake->throw_on_call = false;
  run("lsp_symbols", {{"file_path", "~/lib/b.rs"}}, w);
  ASSERT_EQ(lsp.fake->sent.size(), 1u);
  // The expansion uses the temporary home, not the working directory.
  EXPECT_EQ(lsp.fake->sent[0].path, home.path() / "lib/b.rs");
}

// Follows the wait-then-take order: the result depends first on whether the wait succeeds and then
// on what is stored for the URI.
TEST(LspTools, Diagnostics) {
  Installed lsp;
  const fs::path w = "/w";
  const json d1 = {{"message", "unused variable"}, {"severity", 2}};
  const json d2 = {{"message", "syntax error"}, {"severity", 1}};
  struct Case {
    std::vector<json> published;
    std::expected<void, std::string> wait;
    bool throws;
    std::string text;
    bool error;
  };
  // The third row has a diagnostic stored but a failing wait, and the error must win over the
  // stored entry.
  const std::vector<Case> cases = {
      {{}, {}, false, "(no diagnostics)", false},
      {{d1, d2}, {}, false, json::array({d1, d2}).dump(2), false},
      {{d1}, std::unexpected("server x exceeded max restarts"), false,
       "server x exceeded max restarts", true},
      {{}, {}, true, "diagnostics task failed: server vanished", true},
  };
  for (const auto& c : cases) {
    lsp.fake->diagnostics = c.published;
    lsp.fake->wait_answer = c.wait;
    lsp.fake->throw_on_call = c.throws;
    lsp.fake->taken.clear();
    auto out = run("lsp_diagnostics", {{"file_path", "m.c"}}, w);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.is_error, c.error);
    // In the failing rows the tool returns before taking anything, so there is no URI to compare.
    if (!c.error) {
      EXPECT_EQ(lsp.fake->taken, std::vector<std::string>{"file:///w/m.c"});
    }
  }
  // The entry is consumed: asking again before the server publishes finds nothing.
  lsp.fake->diagnostics = {d1};
  // The last row left the throw flag set, so the fake is put back to success before the next
  // calls.
  lsp.fake->wait_answer = {};
  lsp.fake->throw_on_call = false;
  EXPECT_FALSE(run("lsp_diagnostics", {{"file_path", "m.c"}}, w).is_error);
  // Same input as the call before, but that one emptied the store.
  EXPECT_EQ(run("lsp_diagnostics", {{"file_path", "m.c"}}, w).text, "(no diagnostics)");
  EXPECT_EQ(run("lsp_diagnostics", json::object(), w).text,
            "tool error [input]: missing field 'file_path'");
}

// No fake is installed, so the calls reach the default service. One input serves all four tools:
// new_name gets rename past its argument check, and the tools that do not read a field ignore it.
TEST(LspTools, WithoutALanguageServerClient) {
  testing::TempDir work;
  const fs::path w = work.path();
  // The relative argument must show up joined to the working directory.
  const std::string expected = fmt::format("no LSP server for {}", (w / "src/x.py").string());
  for (const char* tool : {"lsp_references", "lsp_rename", "lsp_symbols", "lsp_diagnostics"}) {
    auto out = run(tool, {{"file_path", "src/x.py"}, {"new_name", "y"}, {"line", 1}}, w);
    EXPECT_TRUE(out.is_error) << tool;
    EXPECT_EQ(out.text, expected) << tool;
  }
}

TEST(LspTools, FileUris) {
  testing::TempDir work;
  // Made canonical first because the temporary folder may itself lie behind a link, and the
  // expected URIs are built from the resolved path.
  const fs::path w = fs::canonical(work.path());
  testing::write_file(w / "real dir" / "caf\xc3\xa9+1.py", "x");
  // Gives the same file a second path, which must lead to the same URI.
  fs::create_directory_symlink(w / "real dir", w / "link");
  struct Case {
    fs::path path;
    std::string uri;
  };
  // Added without encoding, so the expected values hold while the temporary path itself needs no
  // escapes.
  const std::string base = "file://" + w.string();
  const Case cases[] = {
      {w / "real dir" / "caf\xc3\xa9+1.py", base + "/real%20dir/caf%C3%A9%2B1.py"},
      // Links are resolved when the file exists.
      {w / "link" / "caf\xc3\xa9+1.py", base + "/real%20dir/caf%C3%A9%2B1.py"},
      // A missing file keeps its spelling; "." and ".." add nothing.
      {"/no/such/./dir/../a~b_c-d.rs", "file:///no/such/dir/a~b_c-d.rs"},
      {"/", "file:///"},
      {fs::path("/tmp/bad\xff"), "file:///tmp/bad%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_tools::path_to_uri(c.path), c.uri) << c.path;
  auto service = lsp_tools::service();
  // A relative path is joined to the working directory before conversion; neither exists, so the
  // joined spelling is kept.
  EXPECT_EQ(service->file_uri("/no/root", "rel/x.go"), "file:///no/root/rel/x.go");
}

TEST(LspTools, Registered) {
  struct Case {
    const char* tool;
    bool concurrency_safe;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"lsp_references", true, {"file_path", "line", "character"}},
      {"lsp_rename", false, {"file_path", "line", "character", "new_name"}},
      {"lsp_symbols", true, {"file_path"}},
      {"lsp_diagnostics", true, {"file_path"}},
  };
  // A fresh registry, separate from the one in run(), must find the same four tools.
  Registry reg;
  for (const auto& c : cases) {
    const Tool* t = reg.find(c.tool);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->is_concurrency_safe(), c.concurrency_safe) << c.tool;
    // Compares vectors, so the order of the required names counts as well.
    EXPECT_EQ(t->input_schema()["required"].get<std::vector<std::string>>(), c.required);
    EXPECT_TRUE(t->aliases().empty());
    EXPECT_EQ(t->search_hint(), std::nullopt);
    // Validation accepts even an empty object; missing fields are reported later, by call().
    EXPECT_TRUE(t->validate_input(json::object()).result);
  }
  // Equality on the whole member shows that rename's file_path carries no description, unlike the
  // one in lsp_symbols.
  EXPECT_EQ(reg.find("lsp_rename")->input_schema()["properties"]["file_path"],
            json({{"type", "string"}}));
  EXPECT_EQ(reg.find("lsp_symbols")->input_schema()["properties"]["file_path"]["description"],
            "Path to the source file.");
}

}  // namespace
}  // namespace vek::tool
