/*
 * Checks list parsing, truncation, a full race and the exact text of the report. For the race, two
 * providers are registered at static initialization and pointed at one scripted local server,
 * where the URL path tells them apart. Their builders read the server's address only when called,
 * so the test must store it before it starts the race.
 */
#include "arena/arena.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/openai_compat.hpp"
#include "http/test_server.hpp"
#include "provider/registry.hpp"
#include "testing/test_support.hpp"

namespace vek::arena {
namespace {

using http::testing::Script;
using http::testing::TestServer;

// Scripts a streamed reply in three events: the text, then an empty delta with the stop reason and
// the token counts, then the end marker. The client has to gather text and counts from different
// events.
Script answer(const std::string& text, int in, int out) {
  nlohmann::json d = {{"choices", {{{"delta", {{"content", text}}}}}}};
  nlohmann::json end = {{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                        {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}};
  return Script{200, "text/event-stream", {"data: " + d.dump() + "\n\n", "data: " + end.dump() + "\n\n", "data: [DONE]\n\n"}};
}

// Set by the race test before the worker threads exist and only read by them afterwards, so it
// needs no lock.
std::string g_base;
provider::factory::BuildResult build_at(const char* path, std::string_view model) {
  // An entry listed without a model arrives here with an empty name, and the client is given
  // "default-model" instead.
  auto c = clients::OpenAICompatProvider::create(model.empty() ? "default-model" : std::string(model), g_base + path,
                                                 "k", "lmstudio");
  if (!c) return Unexpected(c.error());
  return provider::ProviderPtr(std::move(*c));
}
const provider::factory::ProviderDef kA{std::nullopt, "arena-a", [](std::string_view m) { return build_at("/a/v1", m); },
                                        std::nullopt};
const provider::factory::ProviderDef kB{std::nullopt, "arena-b", [](std::string_view m) { return build_at("/b/v1", m); },
                                        std::nullopt};
// Objects at namespace scope in one file are initialized in order, so the registrars must stay
// below the two definitions they take.
provider::factory::ProviderRegistrar reg_a(kA), reg_b(kB);

TEST(Arena, ParsesTheList) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Blanks around an item go, and an item without a slash has an empty model.
  EXPECT_EQ(parse_list(" a/m1 , b"), (P{{"a", "m1"}, {"b", ""}}));
  // Empty items keep their place: the double comma and the trailing one each add an empty pair,
  // which makes four.
  EXPECT_EQ(parse_list("a,,b,"), (P{{"a", ""}, {"", ""}, {"b", ""}, {"", ""}}));
  // A second slash loses the model, not the provider.
  EXPECT_EQ(parse_list("a/x/y"), (P{{"a", ""}}));
}

TEST(Arena, TruncatesByCharacters) {
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "ab\u2026");
  // Four two-byte letters are eight bytes but four characters. With a limit of 3, two letters and
  // the ellipsis remain; a cut by bytes would split a letter.
  EXPECT_EQ(truncate("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
}

TEST(Arena, RacesTwoScriptedModelsAndReportsFailures) {
  TestServer server;
  g_base = server.base_url();
  server.on("/a/v1/chat/completions", answer("alpha says hi", 5, 3));
  server.on("/b/v1/chat/completions", answer("beta\nsecond line", 6, 4));
  // One entry with a model, one without, and one name that is not registered here, so success and
  // failure meet in the same run.
  ArenaResult r = run("hello", "arena-a/m1, arena-b, nosuch");
  ASSERT_EQ(r.candidates.size(), 3u);
  // Candidates arrive in the order they finish, which changes from run to run, so they are looked
  // up by provider name.
  std::map<std::string, ArenaCandidate> by;
  for (const auto& c : r.candidates) by[c.provider] = c;
  EXPECT_EQ(by["arena-a"].text, "alpha says hi");
  EXPECT_EQ(by["arena-a"].model, "m1");
  EXPECT_EQ(by["arena-a"].input_tokens, 5u);
  EXPECT_EQ(by["arena-a"].output_tokens, 3u);
  EXPECT_EQ(by["arena-b"].text, "beta\nsecond line");
  EXPECT_EQ(by["nosuch"].text, "ERROR: provider error: Provider 'nosuch' not found in registry.");
  EXPECT_EQ(by["nosuch"].output_tokens, 0u);
  // Each request must end with the bare prompt as its last message and have no "tools" key, since
  // the arena passes an empty tool list.
  for (const auto& seen : server.requests()) {
    auto body = nlohmann::json::parse(seen.body);
    EXPECT_EQ(body["messages"].back()["content"], "hello");
    EXPECT_FALSE(body.contains("tools"));
  }

  // The answer covers three edge cases: 70 characters are cut to 64 and an ellipsis, the carriage
  // return before the line feed goes, and the final line feed adds no row.
  ArenaResult fixed{"why", {{"arena-a", "", std::string(70, 'x') + "\r\nok\n", 5, 12, 1234}}};
  std::string heavy;
  for (int i = 0; i < 71; ++i) heavy += "\u2550";
  std::string light;
  for (int i = 0; i < 71; ++i) light += "\u2500";
  // "why" is padded to 61 with 58 spaces. The 17 characters of the label get 3 more to reach 20,
  // and the numbers are right-aligned in their columns.
  EXPECT_EQ(format_report(fixed),
            "\n\u2554" + heavy + "\u2557\n" +
                "\u2551" + std::string(25, ' ') + "ARENA  RESULTS" + std::string(32, ' ') + "\u2551\n" +
                "\u2560" + heavy + "\u2563\n" +
                "\u2551 Prompt: why" + std::string(58, ' ') + " \u2551\n" +
                "\u2560" + heavy + "\u2563\n" +
                "\u2551 arena-a / default    in:   5 out:  12    1234 ms\n" +
                "\u2551   " + std::string(64, 'x') + "\u2026\n" +
                "\u2551   ok\n" +
                "\u2560" + light + "\u2563\n" +
                "\u255a" + heavy + "\u255d\n\n");
}

// The report shows the prompt, the labels and the answers with their
// controls made visible: a model's answer never retitles the terminal.
TEST(Arena, ReportMakesControlsVisible) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and "31" would become part of it.
  ArenaResult r{"hi\x1b[2J", {{"p\x1b]0;T\x07", "", "ok\x1b]52;c;SGFja2Vk\x07 done\n\x9b" "31m", 1, 1, 1}}};
  std::string report = format_report(r);
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
  // The escape byte turns into the symbol U+241B, and the rest of the sequence stays as plain
  // text.
  EXPECT_NE(report.find("Prompt: hi\u241b[2J"), std::string::npos) << report;
  EXPECT_NE(report.find("p\u241b]0;T\u2407 / default"), std::string::npos) << report;
  EXPECT_NE(report.find("ok\u241b]52;c;SGFja2Vk\u2407 done"), std::string::npos) << report;
}

}  // namespace
}  // namespace vek::arena
