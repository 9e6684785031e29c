/*
 * Checks the local chat client in two layers: the pure steps (token limit, body members, model
 * choice, URL) by direct calls, and the whole request through a provider built by the client
 * factory and pointed at a loopback server. Many inputs are process-wide settings, so the tests
 * set them before the call that reads them and use guard objects or an explicit reset to keep them
 * apart. In the stream tests the readiness check comes first and the chat request follows only
 * when it succeeds, so they look at both the events received and the requests the server saw.
 */
#include "local/mlx_native.hpp"

#include <gtest/gtest.h>

#include "clients/test_util.hpp"
#include "config/app_config.hpp"
#include "http/test_server.hpp"
#include "local/mlx_native_body.hpp"
#include "local/registry.hpp"
#include "local/test_fakes.hpp"
#include "provider/client_factory.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/message_json.hpp"
#include "provider/weight_stream.hpp"

namespace vek::local {
namespace {

using clients::ModelFacts;
using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using provider::ToolChoice;
using testing::EnvGuard;

// Fills in what most checks don't care about. The automatic tool choice passed here has no effect
// while the tool list is empty, because the body takes on a choice just together with tools.
json body_for(std::uint32_t limit, json tools = json::array(), std::optional<std::string> session = std::nullopt,
              const std::string& model = "org/m") {
  return build_request_body(model, json::array({{{"role", "user"}, {"content", "hi"}}}), limit, std::move(tools),
                            session, ToolChoice::auto_choice());
}

// The numbers in ModelFacts are the context window and then the output limit, with 0 for "no limit
// known". The smallest value wins: in "both catalog values" the default 2048 drops to 1024 and
// then to 300, while an output limit of 8192 cannot raise 2048. "4294967296" is one more than 32
// bits can hold, so it counts as unreadable and gives 2048, whereas "0" is a valid number and
// stays 0.
TEST(MlxNativeBody, OutputTokenLimit) {
  struct Case {
    const char* what;
    std::optional<ModelFacts> facts;
    std::optional<std::uint32_t> passed;
    std::optional<std::string> env;
    std::uint64_t want;
  } cases[] = {
      {"no entry, no variable", std::nullopt, std::nullopt, std::nullopt, 2048},
      {"catalog max_output", ModelFacts{false, 0, 1024}, std::nullopt, std::nullopt, 1024},
      {"catalog context", ModelFacts{false, 512, 0}, std::nullopt, std::nullopt, 512},
      {"large max_output", ModelFacts{false, 0, 8192}, std::nullopt, std::nullopt, 2048},
      {"both catalog values", ModelFacts{false, 300, 1024}, std::nullopt, std::nullopt, 300},
      {"passed limit wins over the variable", std::nullopt, 100, "5000", 100},
      {"passed limit still lowered", ModelFacts{false, 0, 50}, 100, "5000", 50},
      {"variable", std::nullopt, std::nullopt, "+3000", 3000},
      {"variable zero", std::nullopt, std::nullopt, "0", 0},
      {"variable 12k", std::nullopt, std::nullopt, "12k", 2048},
      {"variable too large", std::nullopt, std::nullopt, "4294967296", 2048},
  };
  for (const auto& c : cases) {
    clients::testing::Settings settings;
    settings.env("VEK_MLX_MAX_TOKENS", c.env);
    if (c.facts) clients::testing::Settings::catalog({{"org/m", *c.facts}});
    // Combines the two sources the same way stream() does: a passed limit replaces the variable,
    // and the catalog then lowers whichever was taken.
    json body = body_for(c.passed.value_or(max_tokens()));
    EXPECT_EQ(body["max_tokens"], c.want) << c.what;
  }
}

TEST(MlxNativeBody, Members) {
  clients::testing::Settings settings;
  json plain = body_for(10);
  // The JSON library keeps object members sorted by name, so the text does not depend on the order
  // in which the body is filled. The long temperature is the float 0.7 widened to double, which
  // exposes its rounding.
  EXPECT_EQ(plain.dump(),
            R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"org/m","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071})");

  // Sessions: none, empty, given.
  EXPECT_FALSE(body_for(10, json::array(), std::nullopt).contains("session_id"));
  // An empty session ID is still sent: the member depends on whether the optional holds a value,
  // not on its text.
  EXPECT_EQ(body_for(10, json::array(), "").at("session_id"), "");
  EXPECT_EQ(body_for(10, json::array(), "s-1").at("session_id"), "s-1");

  // Sampling: top_p when set; presence_penalty and top_k never.
  auto sampling = sampling::SamplingConfig::defaults();
  // 0.5 is exact in binary, so widening the float to double leaves it equal to the literal
  // compared below; 0.7 would not be.
  sampling.top_p = 0.5f;
  sampling.top_k = 40;
  sampling.presence_penalty = 1.0f;
  sampling::flags::set(sampling);
  json sampled = body_for(10);
  EXPECT_EQ(sampled.at("top_p"), 0.5);
  EXPECT_FALSE(sampled.contains("presence_penalty"));
  EXPECT_FALSE(sampled.contains("top_k"));
  EXPECT_FALSE(sampled.contains("reasoning_effort"));

  // Tools go out unchanged, a schema with $ref included, with the choice.
  provider::tool_choice::set(ToolChoice::named("read"));
  // The schema holds nothing but a reference, so any attempt to resolve or tidy it on the way into
  // the body would show in the comparison.
  json tools = provider::tool_functions({{"read", "Reads", json{{"$ref", "#/$defs/x"}}}});
  json with_tools = build_request_body("org/m", json::array(), 10, tools, std::nullopt, provider::tool_choice::get());
  EXPECT_EQ(with_tools.at("tools"), tools);
  EXPECT_EQ(with_tools.at("tools")[0]["function"]["parameters"], (json{{"$ref", "#/$defs/x"}}));
  EXPECT_EQ(with_tools.at("tool_choice"), (json{{"type", "function"}, {"function", {{"name", "read"}}}}));
  // `plain` was built before the sampling, tool choice and weight-stream settings were changed, so
  // it still shows the body under the initial settings.
  EXPECT_FALSE(plain.contains("tools"));
  EXPECT_FALSE(plain.contains("tool_choice"));

  // The weight-stream member appears once the settings are seeded, with the
  // per-model state of mlx/<model>.
  EXPECT_FALSE(plain.contains("weight_stream"));
  auto config = config::AppConfig::builtin();
  // The key is the provider name and the model joined by a slash, and the model contains one
  // itself: "mlx" and "org/m" give "mlx/org/m". The model "other" has no entry, so it reports
  // "off" under the same configuration.
  config.toggles_by_model["mlx/org/m"] = {{"weight_streaming", "On"}};
  provider::weight_stream::flags::seed(config);
  EXPECT_EQ(body_for(10).at("weight_stream").at("mode"), "on");
  EXPECT_EQ(body_for(10, json::array(), std::nullopt, "other").at("weight_stream").at("mode"), "off");
}

// The byte 0xff cannot occur in UTF-8. It checks that the path is repaired before it becomes a
// model name: the replacement character U+FFFD appears as the bytes ef bf bd.
std::optional<std::filesystem::path> served_path() { return std::filesystem::path("/crucible/served\xff"); }

// Rows cover the order request, variable, crucible, default. The special names are compared with
// case, so "Auto" and "Claude-local" are taken as real model names, while "auto" and names
// beginning with "claude" fall through to the next source.
TEST(MlxNativeModel, Resolution) {
  struct Case {
    std::optional<std::string> env;
    std::string requested;
    bool crucible;
    std::string want;
  } cases[] = {
      // A model asked for by name wins over the configured one.
      {"configured", "qwen", false, "qwen"},
      {"configured", "claude-sonnet", false, "configured"},
      {"", "qwen", false, "qwen"},
      {std::nullopt, "auto", false, config::kDefaultLocalModel},
      {std::nullopt, "", false, config::kDefaultLocalModel},
      {std::nullopt, "claude-sonnet", false, config::kDefaultLocalModel},
      {std::nullopt, "Claude-local", false, "Claude-local"},
      {std::nullopt, "Auto", false, "Auto"},
      {std::nullopt, "auto", true, "/crucible/served\xef\xbf\xbd"},
      {std::nullopt, "claude", true, "/crucible/served\xef\xbf\xbd"},
      {"configured", "auto", true, "configured"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("VEK_MLX_MODEL", c.env);
    // Set in each round, null included, because the source is a process-wide pointer that would
    // otherwise carry over from the row before.
    set_served_path_source(c.crucible ? &served_path : nullptr);
    EXPECT_EQ(resolve_model(c.requested), c.want) << c.requested;
    // The provider registry resolves through the same rule.
    EXPECT_EQ(provider::factory::resolve_local_model(c.requested), c.want) << c.requested;
  }
  // Clears the process-wide source so later tests in the same process don't resolve to the path
  // above.
  set_served_path_source(nullptr);
}

// The readiness check finds its server through VEK_MLX_PORT, while the chat request goes to the
// client's base URL. A test can therefore point the two at different places, as the one with the
// stopped server does.
class MlxNativeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_local();
    // "vision" is the last part of "org/vision", the model the streaming test switches to, so the
    // check finds the wanted model ready and has no reason to start or switch anything.
    server_.on("/health", Script{200, "application/json", {R"({"status":"ready","model":"vision"})"}});
    env_.set("VEK_MLX_PORT", std::to_string(server_.port()));
  }
  // Going through the factory also tests that it builds this class. The pointer is read and cast
  // first, then released from the base-class owner and handed to the new one, so the object has
  // one owner at the end.
  std::unique_ptr<MlxNativeProvider> client(const std::string& base_url) {
    auto made = provider::factory::construct_client(
        {provider::factory::ClientKind::MlxNative, "mlx", "org/m", base_url, ""});
    EXPECT_TRUE(made);
    auto* raw = dynamic_cast<MlxNativeProvider*>(made->get());
    EXPECT_NE(raw, nullptr);
    made->release();
    return std::unique_ptr<MlxNativeProvider>(raw);
  }

  // GoogleTest builds a new fixture object per test, so the registry read at the end of a test
  // holds what that test's own request saved.
  vek::testing::TempHome home_;
  clients::testing::Settings settings_;
  EnvGuard env_;
  TestServer server_;
};

TEST_F(MlxNativeStream, ChecksTheServerThenStreamsTheAnswer) {
  server_.on("/v1/chat/completions",
             Script{200, "text/event-stream",
                    {R"(data: {"choices":[{"delta":{"content":"Hel"}}]})"
                     "\n\n",
                     R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"
                     "\n\n",
                     "data: [DONE]\n\n"}});
  // The two extra slashes must be gone from the request, which the path check on the recorded POST
  // confirms.
  auto p = client(server_.base_url() + "//");
  EXPECT_EQ(p->name(), "mlx");
  EXPECT_EQ(p->effective_provider_id(), "mlx");
  EXPECT_TRUE(p->supports_tools());
  EXPECT_FALSE(p->supports_images());
  clients::testing::Settings::catalog({{"org/vision", ModelFacts{true, 0, 0}}});
  // Image support is looked up for the current model: "org/m" has no catalog entry and gives
  // false, and after the switch the entry for "org/vision" gives true. The zeros in that entry set
  // no limits, so the 64 passed below reaches the body unchanged.
  p->set_model("org/vision");
  EXPECT_TRUE(p->supports_images());

  auto rx = p->stream("sys", {provider::ApiMessage::user_text("hi")}, {}, std::string("s-9"), 64);
  ASSERT_TRUE(rx) << rx.error().display();
  auto events = clients::testing::events_of(clients::testing::drain(*rx));
  // At least two, since further events may follow the text pieces when the stream ends.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], provider::Event::text("Hel"));
  EXPECT_EQ(events[1], provider::Event::text("lo"));
  // The server was checked for this client's own model.
  EXPECT_EQ(registry::load().model, "org/vision");

  std::vector<http::testing::Seen> posts;
  for (auto& seen : server_.requests()) {
    // The server also records the GET requests of the readiness check, so just the POSTs are kept
    // for counting.
    if (seen.method == "POST") posts.push_back(seen);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/chat/completions");
  json body = json::parse(posts[0].body);
  EXPECT_EQ(body["model"], "org/vision");
  EXPECT_EQ(body["session_id"], "s-9");
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "sys"}}));
  // The request registered this process.
  EXPECT_EQ(registry::load().pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
}

TEST_F(MlxNativeStream, ServerDownWithoutAutostartFailsBeforeAnyRequest) {
  const int port = testing::closed_port();
  // The check now looks at a port where nobody listens, while the client's base URL still leads to
  // the live server. A chat request sent despite the failed check would arrive there and be
  // recorded, which the last line rules out.
  env_.set("VEK_MLX_PORT", std::to_string(port));
  env_.set("VEK_MLX_AUTOSTART", "off");
  auto p = client(server_.base_url());
  auto rx = p->stream("", {provider::ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
  // The server is made ready on the request's task (so the engine can take
  // an interrupt meanwhile): the failure is the stream's one item.
  ASSERT_TRUE(rx);
  auto items = clients::testing::drain(*rx);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0]);
  // message() leaves out the "provider error: " prefix that display() adds, so the text starts
  // directly with the backend name.
  EXPECT_EQ(items[0].error().message(),
            fmt::format("var_nix server is not running at http://127.0.0.1:{} and autostart is disabled. Start it "
                        "with `/server start` or set VEK_MLX_AUTOSTART=1.",
                        port));
  EXPECT_TRUE(server_.requests().empty());
}

// Slashes are removed in a loop, so three are handled like one, and a URL without any is left as
// it is.
TEST(MlxNativeUrl, TrailingSlashes) {
  EXPECT_EQ(chat_url("http://h:1"), "http://h:1/v1/chat/completions");
  EXPECT_EQ(chat_url("http://h:1///"), "http://h:1/v1/chat/completions");
}

}  // namespace
}  // namespace vek::local
