/*
 * Checks that the client constructors put in place before main are reachable through the provider
 * factory. The tests name no client class: they ask the factory by kind or by provider name, then
 * either inspect the client or stream from it against a scripted local server. They therefore
 * depend on the registration object being linked into the test binary.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/test_util.hpp"
#include "http/test_server.hpp"
#include "provider/client_factory.hpp"
#include "provider/registry.hpp"
#include "testing/test_support.hpp"

namespace vek::clients {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using provider::Event;
using provider::factory::ClientKind;

// Sends one user message and collects the whole answer. A stream that cannot start is recorded as
// a failure and gives an empty list, so callers check for emptiness before indexing.
std::vector<provider::StreamItem> ask(provider::Provider& p) {
  auto rx = p.stream("", {provider::ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(rx) << rx.error().display();
  if (!rx) return {};
  return testing::drain(*rx);
}

TEST(ClientRegistration, TheRegistryBuildsEveryClientKind) {
  testing::Settings settings;
  // provider_name is what the factory is given, name what the client must report. They differ on
  // purpose in two rows: "zai" comes back as "anthropic" and "orbin" as "ollama", while the
  // OpenAI-compatible client keeps "groq".
  struct Case {
    ClientKind kind;
    const char* provider_name;
    const char* name;
    const char* effective;
  } cases[] = {{ClientKind::Anthropic, "zai", "anthropic", "anthropic"},
               {ClientKind::OpenAICompat, "groq", "groq", "groq"},
               {ClientKind::Responses, "responses", "responses", "responses"},
               {ClientKind::OllamaNative, "orbin", "ollama", "ollama"}};
  for (const auto& c : cases) {
    auto p = provider::factory::construct_client(
        {.kind = c.kind, .provider_name = c.provider_name, .model = "m", .base_url = "http://127.0.0.1:9", .api_key = "k"});
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->name(), c.name);
    EXPECT_EQ((*p)->effective_provider_id(), c.effective);
    EXPECT_EQ((*p)->model(), "m");
  }
}

TEST(ClientRegistration, NamedProvidersTalkToTheirHosts) {
  testing::Settings settings;
  vek::testing::TempHome home;
  TestServer server;
  server.on("/v1/messages",
            Script{.chunks = {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"scripted\"}}\n\n",
                              "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"}});
  server.on("/api/chat", Script{.content_type = "application/x-ndjson", .chunks = {"{\"message\":{\"content\":\"a\"}}\n"}});
  settings.env("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  settings.env("ANTHROPIC_API_KEY", "k");
  settings.env("ANTHROPIC_BASE_URL", server.base_url());
  settings.env("OLLAMA_HOST", server.base_url());

  auto anthropic = provider::factory::build_provider("anthropic", "claude-sonnet-4-5");
  ASSERT_TRUE(anthropic && *anthropic);
  auto items = ask(**anthropic);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(*items[0], Event::text("scripted"));
  // The Ollama client has not been asked yet, so the last request is the Anthropic one.
  EXPECT_EQ(server.requests().back().header("x-api-key"), "k");

  auto ollama = provider::factory::build_provider("ollama-cloud", "qwen");
  ASSERT_TRUE(ollama && *ollama);
  // The script has a content line but no final one. This particular error shows that the request
  // reached the test server.
  EXPECT_EQ(testing::final_error(ask(**ollama)), "provider error: ollama stream ended before a completion was received");
}

TEST(ClientRegistration, DroppingTheReceiverStopsTheTransfer) {
  testing::Settings settings;
  TestServer server;
  server.on("/chat/completions",
            Script{.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, .hold = true});
  auto p = provider::factory::construct_client(
      {.kind = ClientKind::OpenAICompat, .provider_name = "openai", .model = "m", .base_url = server.base_url(), .api_key = "k"});
  ASSERT_TRUE(p && *p);
  {
    // The receiver lives only in this block while the provider outlives it, so leaving the block
    // is what ends the transfer.
    auto rx = (*p)->stream("", {provider::ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(rx);
    auto first = rx->recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, Event::text("a"));
  }
  // The server sees its client go away instead of streaming on.
  for (int i = 0; i < 1000 && !server.client_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above polls up to 1000 times at 10 ms, about ten seconds, before this fails.
  EXPECT_TRUE(server.client_left());
}

}  // namespace
}  // namespace vek::clients
