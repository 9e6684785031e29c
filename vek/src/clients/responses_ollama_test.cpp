/*
 * Runs the shared line reader, the Responses client and the Ollama client against scripted local
 * servers. Most tests are tables: a row gives the chunks the server sends, then the events and the
 * error text expected from them. Chunk boundaries are part of the input, as several rows split a
 * line or a character across them. Other tests compare request bodies as exact text, which pins
 * down what each client sends and what it leaves out.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/line_stream.hpp"
#include "clients/ollama.hpp"
#include "clients/responses.hpp"
#include "clients/stream_task.hpp"
#include "clients/test_util.hpp"
#include "http/test_server.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::clients {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using provider::ApiMessage;
using provider::ContentBlock;
using provider::Event;

// Passes a session id and a token limit of 5 on each call. The exact body comparisons below
// contain neither, which shows that these two clients do not send them.
std::vector<provider::StreamItem> ask(provider::Provider& p, std::vector<ApiMessage> messages, std::string system = "",
                                      std::vector<provider::ToolDef> tools = {}) {
  auto rx = p.stream(system, messages, tools, "session", 5);
  EXPECT_TRUE(rx);
  if (!rx) return {};
  return testing::drain(*rx);
}

// Keeps the events and drops error items, so a row can state the events that came before a failure
// and check the error separately.
std::vector<Event> ok_events(const std::vector<provider::StreamItem>& items) {
  std::vector<Event> out;
  for (const auto& i : items) {
    if (i) out.push_back(*i);
  }
  return out;
}

// The cached and reasoning counts default to 0, which is what a client must report when the host
// leaves them out.
Event usage(uint64_t in, uint64_t out, uint64_t read = 0, uint64_t reasoning = 0) {
  return Event::usage({.input_tokens = in, .output_tokens = out, .cache_read_tokens = read, .reasoning_tokens = reasoning});
}

// Builds a completion event with the given response id. Its reasoning count of -1 is deliberate:
// the client must turn it into 0, so the matching expectation is usage(4, 2, 1, 0). The closing
// line feeds stand outside the raw string, where the escapes take effect.
std::string completed(const std::string& id) {
  return R"(data: {"type":"response.completed","response":{"id":")" + id +
         R"(","usage":{"input_tokens":4,"output_tokens":2,"input_tokens_details":{"cached_tokens":1},"output_tokens_details":{"reasoning_tokens":-1}}}})" "\n\n";
}

// The base URL of `server`, started to give `answer` at `path`; without an
// answer, of a port nobody listens on any more.
std::string serve(std::optional<TestServer>& server, const std::string& path, const std::optional<Script>& answer) {
  // The address is read while this server is up, and the server is destroyed on return, so a
  // connection to it should be refused.
  if (!answer) {
    TestServer gone;
    return gone.base_url();
  }
  // The caller holds the server, so it stays up after this function returns. In the case without
  // an answer the optional stays empty, which callers can test.
  server.emplace();
  server->on(path, *answer);
  return server->base_url();
}

// The shared reader of line-framed answers: which lines reach the caller,
// what is left over, and how each failure is worded.
TEST(LineStream, HandsOverLinesUntilStopEndOrFailure) {
  testing::Settings settings;
  // The brackets and the bar make an empty reason visible: a 500 without a body reads "[500
  // Internal Server Error|]".
  const line_stream::Wording wording{
      .connect = "connect",
      .read = "read",
      .refused = [](std::string_view status, std::string_view why) { return fmt::format("[{}|{}]", status, why); },
  };
  struct Case {
    const char* what;
    std::optional<Script> answer;  // nothing: no server
    // The lines handed to the callback, in order. In the first row " b" and "c \r" arrive in
    // separate chunks and come out as "bc", the two blank lines vanish, and the byte FF becomes
    // the replacement character.
    std::vector<std::string> lines;
    // What read_lines returns. An empty string means the body ended with nothing left over; no
    // value means the reading was stopped or failed. The unterminated "  tail  " is returned
    // trimmed instead of going to the callback.
    std::optional<std::string> rest;
    // The default equals the text final_error gives when there was no error, so rows that do not
    // set it assert success.
    std::string error = "<no error>";  // the start of the error item's text
    int status = 0;                    // the HTTP status the error carries
  } cases[] = {
      {"lines across chunks, trimmed, blank ones skipped, bad UTF-8 replaced",
       Script{.chunks = {"a\n", " b", "c \r\n\n  \n", "\xff\n", "  tail  "}},
       {"a", "bc", "\xEF\xBF\xBD"}, "tail"},
      {"a body ending in a line feed leaves nothing over", Script{.chunks = {"a\n"}}, {"a"}, ""},
      {"stop ends the reading", Script{.chunks = {"a\nstop\nb\n", "c"}}, {"a", "stop"}, std::nullopt},
      {"a refusal keeps the host's message and status",
       Script{.status = 404, .content_type = "application/json", .chunks = {R"({"error":"no such model"})"}}, {},
       std::nullopt, "provider error: [404 Not Found|no such model]", 404},
      {"a refusal without a message", Script{.status = 500, .chunks = {}}, {}, std::nullopt,
       "provider error: [500 Internal Server Error|]", 500},
      {"a body that breaks off", Script{.chunks = {"a\n", "b"}, .cut = true}, {"a"}, std::nullopt, "provider error: read: "},
      {"nothing listening", std::nullopt, {}, std::nullopt, "provider error: connect: "},
  };
  for (const auto& c : cases) {
    std::optional<TestServer> server;
    const std::string base = serve(server, "/lines", c.answer);
    auto client = http::Client::create({});
    ASSERT_TRUE(client);
    std::vector<std::string> lines;
    std::optional<std::string> rest;
    // The task writes to lines and rest by reference, so they may be read only after drain has
    // emptied the channel.
    auto rx = spawn_stream_task(4, [&](provider::EventSender& tx) {
      rest = line_stream::read_lines(*client, {.method = "GET", .url = base + "/lines"}, tx, wording,
                                     [&lines](std::string_view line) {
                                       lines.emplace_back(line);
                                       // The line is recorded before the decision, so "stop"
                                       // itself is among the expected lines, while "b" and "c"
                                       // after it are not.
                                       return line == "stop" ? line_stream::Next::stop : line_stream::Next::more;
                                     });
    });
    auto items = testing::drain(rx);
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(rest, c.rest) << c.what;
    // Only the start is compared, because the text after "connect: " or "read: " depends on the
    // system's own error message.
    EXPECT_TRUE(testing::final_error(items).starts_with(c.error)) << c.what << ": " << testing::final_error(items);
    // Rows without a status skip this check. That also keeps back() away from an empty list, since
    // a successful read here sends no items.
    if (c.status) {
      EXPECT_EQ(items.back().error().http_status(), c.status) << c.what;
    }
  }
}

// Both line-framed clients name themselves in every failure of the transfer.
TEST(LineClients, TransferFailuresNameTheHost) {
  testing::Settings settings;
  struct Case {
    const char* what;
    std::string path;
    // A function, not a finished client, because the base URL is known only once the row's server
    // has started.
    std::function<provider::ProviderPtr(const std::string& base)> make;
    std::optional<Script> answer;  // nothing: no server
    std::string error;             // the start of the error item's text
  };
  auto ollama = [](const std::string& base) -> provider::ProviderPtr {
    return std::move(*OllamaNativeProvider::new_with_base("llama3", base));
  };
  auto responses = [](const std::string& base) -> provider::ProviderPtr {
    return std::make_unique<ResponsesProvider>("gpt-4o", base, "k");
  };
  const Case cases[] = {
      {"ollama, nothing listening", "/api/chat", ollama, std::nullopt, "provider error: failed to call local ollama API: "},
      {"ollama, a broken stream", "/api/chat", ollama, Script{.chunks = {"{\"message\":{\"content\":\"a\"}}\n"}, .cut = true},
       "provider error: failed to read ollama stream: "},
      {"ollama, a refusal without a message", "/api/chat", ollama, Script{.status = 500, .chunks = {}},
       "provider error: ollama API 500 Internal Server Error: "},
      {"responses, nothing listening", "/responses", responses, std::nullopt, "provider error: responses connect: "},
  };
  for (const auto& c : cases) {
    std::optional<TestServer> server;
    const std::string base = serve(server, c.path, c.answer);
    // The client is a temporary that lives until the end of this statement; ask drains the stream
    // before returning, so the client outlasts the answer.
    auto items = ask(*c.make(base), {ApiMessage::user_text("hi")});
    EXPECT_TRUE(testing::final_error(items).starts_with(c.error)) << c.what << ": " << testing::final_error(items);
  }
  // This client words a refusal without a message with no colon.
  TestServer server;
  server.on("/responses", Script{.status = 500, .chunks = {}});
  auto items = ask(*responses(server.base_url()), {ApiMessage::user_text("hi")});
  EXPECT_EQ(testing::final_error(items), "provider error: responses HTTP 500 Internal Server Error");
}

// Covers how event lines become events and how each ending is told apart: completed, cut short,
// failed by the host, or broken off. The row with an error event adds a completion after it, which
// must produce nothing.
TEST(ResponsesClient, StreamsTextReasoningUsageAndStop) {
  testing::Settings settings;
  struct Case {
    const char* what;
    // The first row splits the key "delta" and the two bytes of "é" across chunks. Its "event:"
    // line names a text delta while the data names reasoning, and the data decides. A delta of 5
    // and a lower-case "[done]" are both ignored, so the completion still arrives.
    std::vector<std::string> chunks;
    std::vector<Event> events;
    std::string error = "<no error>";
    // Makes the server break the connection instead of ending the body properly, which must be
    // reported as a read failure and not as a missing completion.
    bool cut = false;
  } cases[] = {
      {"deltas, a split line and a completion",
       {"event: response.output_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"why\"}\n\n",
        "data: {\"type\":\"response.output_text.delta\",\"del", "ta\":\"caf\xC3", "\xA9\"}\r\n",
        "data: {\"type\":\"response.output_text.delta\",\"delta\":5}\n", "data: [done]\n", completed("r1")},
       {Event::thinking("why"), Event::text("caf\xC3\xA9"), usage(4, 2, 1, 0), Event::done("stop")}},
      {"a completion without a response", {"data: {\"type\":\"response.done\"}\n"}, {usage(0, 0), Event::done("stop")}},
      {"[DONE] before a completion is an error", {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n", " data: [DONE] \n"},
       {Event::text("a")}, "provider error: responses stream ended before a completion was received"},
      {"an answer that stops without a completion is an error", {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n"},
       {Event::text("a")}, "provider error: responses stream ended before a completion was received"},
      {"a broken connection is an error", {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n"},
       {Event::text("a")}, "provider error: responses read: ", true},
      // The host's own account of a failure is kept.
      {"an error event", {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n",
                          "event: error\ndata: {\"type\":\"error\",\"code\":\"rate_limit\",\"message\":\"too many tokens\"}\n",
                          completed("r1")},
       {Event::text("a")}, "provider error: responses error: too many tokens"},
      {"a failed response", {"data: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\",\"error\":{\"code\":\"server_error\",\"message\":\"the model crashed\"}}}\n"},
       {}, "provider error: responses failed: the model crashed"},
      {"a failed response without a message", {"data: {\"type\":\"response.failed\",\"response\":{}}\n"},
       {}, "provider error: responses failed: the host gave no reason"},
      // An answer cut by the token limit is a length stop, with its usage.
      {"an incomplete response",
       {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"par\"}\n",
        "data: {\"type\":\"response.incomplete\",\"response\":{\"id\":\"r9\",\"status\":\"incomplete\",\"incomplete_details\":{\"reason\":\"max_output_tokens\"},\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n"},
       {Event::text("par"), usage(3, 1), Event::done("length")}},
      {"an incomplete response stopped by the content filter",
       {"data: {\"type\":\"response.incomplete\",\"response\":{\"incomplete_details\":{\"reason\":\"content_filter\"}}}\n"},
       {usage(0, 0), Event::done("content_filter")}},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.on("/v1/responses", Script{.chunks = c.chunks, .cut = c.cut});
    // The base URL ends in a slash while the server answers at "/v1/responses", so each row also
    // checks that the slash is dropped. A new provider per row keeps a response id stored by one
    // row out of the next.
    ResponsesProvider p("gpt-4o", server.base_url() + "/v1/", "k");
    auto items = ask(p, {ApiMessage::user_text("hi")});
    EXPECT_EQ(ok_events(items), c.events) << c.what;
    EXPECT_TRUE(testing::final_error(items).starts_with(c.error)) << c.what << ": " << testing::final_error(items);
  }
}

// Three calls on one provider, in an order that matters: the first stores "r1", the second
// continues from it, and the third shows that an unrelated conversation starts afresh.
TEST(ResponsesClient, SendsTextOnlyAndContinuesOnlyItsOwnConversation) {
  testing::Settings settings;
  TestServer server;
  // The scripts are used one per request, in this order. The second completion carries no text, so
  // its stored answer is empty.
  server.on("/responses", std::vector<Script>{Script{.chunks = {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"A1\"}\n", completed("r1")}},
                                              Script{.chunks = {completed("r2")}},
                                              Script{.status = 429, .chunks = {"slow down"}}});
  ResponsesProvider p("gpt-4o", server.base_url(), "k");
  EXPECT_FALSE(p.supports_tools());
  // The image between the two texts is left out, giving "a\nb". The tool call has no text at all,
  // yet its message must still be sent as an empty item.
  std::vector<ApiMessage> convo{
      {"user", {ContentBlock::text("a"), ContentBlock::image({"base64", "image/png", "QQ=="}), ContentBlock::text("b")}},
      {"assistant", {ContentBlock::tool_use("c", "ls", json::object())}}};
  // A tool is offered here, but the expected body has no tools member.
  ask(p, convo, "", {{"ls", "list", json::object()}});
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // JSON objects are written with their keys in sorted order, which is what allows the body to be
  // compared as text. With an empty system prompt there is no "instructions" member.
  EXPECT_EQ(seen[0].body,
            R"({"input":[{"content":[{"text":"a\nb","type":"input_text"}],"role":"user"},{"content":[{"text":"","type":"input_text"}],"role":"assistant"}],"model":"gpt-4o","store":true,"stream":true})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");

  // The same conversation, continued: only the new message goes out.
  convo.push_back({"assistant", {ContentBlock::text("A1")}});
  // The stored response covers three items: the two messages sent and the answer "A1". The
  // conversation now has four, its first three match, and only "next" remains.
  convo.push_back(ApiMessage::user_text("next"));
  // A system prompt of two spaces is not empty, so it must be sent unchanged.
  ask(p, convo, "  ");
  seen = server.requests();
  EXPECT_EQ(seen[1].body,
            R"({"input":[{"content":[{"text":"next","type":"input_text"}],"role":"user"}],"instructions":"  ","model":"gpt-4o","previous_response_id":"r1","store":true,"stream":true})");

  // Another conversation never carries that id.
  auto refused = ask(p, {ApiMessage::user_text("other")});
  seen = server.requests();
  EXPECT_EQ(seen[2].body,
            R"({"input":[{"content":[{"text":"other","type":"input_text"}],"role":"user"}],"model":"gpt-4o","store":true,"stream":true})");
  // A refusal is the only item: neither usage nor done may accompany it.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(testing::final_error(refused), "provider error: responses HTTP 429 Too Many Requests: slow down");
  // The status travels with the error, so the retry rules judge it.
  EXPECT_EQ(refused.back().error().http_status(), 429);
}

TEST(OllamaClient, RefusalCarriesTheHttpStatus) {
  testing::Settings settings;
  TestServer server;
  server.on("/api/chat", Script{.status = 503, .content_type = "application/json", .chunks = {R"({"error":"busy"})"}});
  auto p = OllamaNativeProvider::new_with_base("llama3", server.base_url());
  ASSERT_TRUE(p);
  auto items = ask(**p, {ApiMessage::user_text("hi")});
  ASSERT_FALSE(items.empty());
  // error() may be read only on an item without a value, so this assertion has to come first.
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().http_status(), 503);
}

// Covers each way a line-framed Ollama answer can go on or end. Text after the final line ("late")
// must not appear, and a final line holding only one of the two counts must give no usage event.
TEST(OllamaClient, StreamsLinesIntoEvents) {
  testing::Settings settings;
  struct Case {
    const char* what;
    // Whether the last line ends in a line feed matters. A terminated line that is not final leads
    // to an error, while the unterminated "b" is still parsed and the answer ends with
    // done("incomplete").
    std::vector<std::string> chunks;
    std::vector<Event> events;
    std::string error = "<no error>";
    int status = 200;
  } cases[] = {
      {"text, usage and stop",
       {"{\"message\":{\"content\":\"Hel\"}}\n", "\n{\"message\":{\"content\":\"lo\"},\"done\":false}\n",
        "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":12,\"eval_count\":3}\n", "{\"message\":{\"content\":\"late\"}}\n"},
       {Event::text("Hel"), Event::text("lo"), usage(12, 3), Event::done("stop")}},
      {"a final line without counts", {"{\"done\":true,\"prompt_eval_count\":1}\n"}, {Event::done("stop")}},
      {"an unterminated last line that is not final", {"{\"message\":{\"content\":\"a\"}}\n", "{\"message\":{\"content\":\"b\"}}"},
       {Event::text("a"), Event::text("b"), Event::done("incomplete")}},
      {"a split character", {"{\"message\":{\"content\":\"\xE2\x82", "\xAC\"},\"done\":true}\n"}, {Event::text("\xE2\x82\xAC"), Event::done("stop")}},
      {"a stream that ends early", {"{\"message\":{\"content\":\"a\"}}\n"}, {Event::text("a")},
       "provider error: ollama stream ended before a completion was received"},
      {"a line that is not JSON", {"{\"message\":{\"content\":\"a\"}}\nnot json\n{\"done\":true}\n"}, {Event::text("a")},
       "provider error: failed to parse ollama stream chunk: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"a line of the wrong shape", {"{\"done\":\"yes\"}\n"}, {},
       "provider error: failed to parse ollama stream chunk: invalid type: string \"yes\", expected a boolean"},
      {"a broken trailing line", {"{\"message\""}, {}, "provider error: failed to parse trailing ollama chunk: parse error at line 1, column 11: syntax error while parsing object separator - unexpected end of input; expected ':'"},
      {"a refusal", {"model not found"}, {}, "provider error: ollama API 404 Not Found: model not found", 404},
      {"a refusal in JSON keeps the host's message", {"{\"error\":\"model \\\"x\\\" not found, try pulling it first\"}"}, {},
       "provider error: ollama API 404 Not Found: model \"x\" not found, try pulling it first", 404},
      {"an error line keeps the host's message",
       {"{\"message\":{\"content\":\"a\"}}\n{\"error\":\"an error was encountered while running the model\"}\n"},
       {Event::text("a")}, "provider error: ollama error: an error was encountered while running the model"},
      {"an error as the unterminated last line", {"{\"error\":\"out of memory\"}"}, {},
       "provider error: ollama error: out of memory"},
      {"an answer cut by the token limit is a length stop",
       {"{\"message\":{\"content\":\"a\"}}\n{\"done\":true,\"done_reason\":\"length\",\"prompt_eval_count\":2,\"eval_count\":1}\n"},
       {Event::text("a"), usage(2, 1), Event::done("length")}},
  };
  for (const auto& c : cases) {
    TestServer server;
    // Refusals are served with the same content type as answers, so the rows with status 404 show
    // that the host's message is found without a JSON content type.
    server.on("/api/chat", Script{.status = c.status, .content_type = "application/x-ndjson", .chunks = c.chunks});
    auto p = OllamaNativeProvider::new_with_base("llama3", server.base_url());
    ASSERT_TRUE(p);
    auto items = ask(**p, {ApiMessage::user_text("hi")});
    EXPECT_EQ(ok_events(items), c.events) << c.what;
    // The whole error text is compared here, not just its start. Some rows include the JSON
    // library's own parse message, so a change in that library's wording would fail them.
    EXPECT_EQ(testing::final_error(items), c.error) << c.what;
  }
}

TEST(OllamaClient, FlattensTheConversationIntoText) {
  testing::Settings settings;
  TestServer server;
  // The double slash is expected: this client joins its base URL as given, so a base ending in "/"
  // gives "//api/chat". The Responses client trims it instead.
  server.on("//api/chat", Script{.chunks = {"{\"done\":true}\n"}});
  auto p = OllamaNativeProvider::new_with_base("llama3", server.base_url() + "/");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name(), "ollama");
  EXPECT_EQ((*p)->effective_provider_id(), "ollama");
  EXPECT_EQ((*p)->base_url(), server.base_url() + "/");
  EXPECT_FALSE((*p)->supports_tools());
  // Four messages go in and three come out after the system line. The tool call and the tool
  // results become bracketed text lines, with the failed result marked tool_error, the image
  // becomes "[image]", and the message with empty text is dropped. The system prompt loses its
  // outer spaces.
  ask(**p,
      {{"assistant", {ContentBlock::text("let me"), ContentBlock::tool_use("c1", "ls", json{{"d", "."}})}},
       {"user", {ContentBlock::tool_result("c1", "bad", true), ContentBlock::tool_result("c2", "fine")}},
       {"user", {ContentBlock::image({"base64", "image/png", "QQ=="})}},
       {"user", {ContentBlock::text("")}}},
      " be brief ", {{"ls", "list", json::object()}});
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "//api/chat");
  // The temperature is 0.7 held in single precision and written out as a double, hence
  // 0.699999988079071.
  EXPECT_EQ(seen[0].body,
            R"({"keep_alive":"30m","messages":[{"content":"be brief","role":"system"},{"content":"let me\n[tool_call ls] {\"d\":\".\"}","role":"assistant"},{"content":"[tool_error c1] bad\n[tool_result c2] fine","role":"user"},{"content":"[image]","role":"user"}],"model":"llama3","options":{"temperature":0.699999988079071},"stream":true})");
}

TEST(OllamaClient, ListsInstalledModelsWithoutOutsidePrograms) {
  // Nothing but an empty folder on PATH: no curl to run.
  vek::testing::TempDir empty;
  vek::testing::EnvGuard env;
  env.set("PATH", empty.path().string());
  struct Case {
    const char* what;
    std::optional<Script> answer;  // nothing: no server
    // An entry whose name is not a string is skipped without failing the list, so the first row
    // gives two names out of three. An answer without "models" is an empty list, not an error.
    std::vector<std::string> names;
    // An empty text means that the call must succeed.
    std::string error;
  } cases[] = {
      {"a list", Script{200, "application/json", {R"({"models":[{"name":"qwen:7b"},{"name":5},{"name":"llama3:8b"}]})"}},
       {"qwen:7b", "llama3:8b"}, ""},
      {"no models member", Script{200, "application/json", {R"({"other":1})"}}, {}, ""},
      {"not JSON", Script{200, "text/html", {"<html>"}}, {}, "bad Ollama response"},
      {"nothing listening", std::nullopt, {}, "Ollama not running"},
  };
  for (const auto& c : cases) {
    std::optional<TestServer> server;
    std::string base = serve(server, "/api/tags", c.answer);
    // The added slash checks that a base ending in "/" still reaches "/api/tags", the only path
    // served.
    if (server) base += "/";
    auto got = ollama_installed_models(base);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, c.names) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace vek::clients
