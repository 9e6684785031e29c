/*
 * Talks to an Ollama server: it streams a chat answer as provider events and lists the installed
 * models. A chat request is built in full on the calling side, then a stream task posts it and
 * reads the answer line by line. Text is sent on as each line arrives; an optional usage event and
 * a done event close an answer, while an error item closes a failed one. The task works on its own
 * copies, so it shares no provider fields with later calls.
 */
#include "clients/ollama.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clients/json_read.hpp"
#include "clients/line_stream.hpp"
#include "clients/stream_task.hpp"
#include "http/framing.hpp"
#include "provider/message_json.hpp"
#include "provider/sampling.hpp"

namespace vek::clients {

using nlohmann::json;
using provider::ContentBlock;
using provider::Event;

namespace {

// Flattens a message to one string, because tool calls and results travel as plain text here. A
// call of `read` with input {"path":"a"} becomes `[tool_call read] {"path":"a"}`. Images leave
// only a placeholder, and empty text blocks are skipped so that the join adds no blank lines for
// them.
std::string render_blocks(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> pieces;
  for (const auto& b : blocks) {
    if (const auto* t = b.as<ContentBlock::Text>()) {
      if (!t->text.empty()) pieces.push_back(t->text);
    } else if (const auto* u = b.as<ContentBlock::ToolUse>()) {
      pieces.push_back(fmt::format("[tool_call {}] {}", u->name, json_read::dump(u->input.get())));
    } else if (const auto* r = b.as<ContentBlock::ToolResult>()) {
      pieces.push_back(fmt::format("[{} {}] {}", r->is_error.value_or(false) ? "tool_error" : "tool_result",
                                   r->tool_use_id, r->content));
    } else {
      pieces.push_back("[image]");
    }
  }
  return fmt::format("{}", fmt::join(pieces, "\n"));
}

// The system prompt comes first, unless it is blank after trimming. A message that renders to
// nothing is left out instead of being sent with empty content.
json render_messages(std::string_view system, const std::vector<provider::ApiMessage>& messages) {
  json out = json::array();
  auto sys = http::trim_unicode(system);
  if (!sys.empty()) out.push_back(json{{"role", "system"}, {"content", std::string(sys)}});
  for (const auto& m : messages) {
    std::string text = render_blocks(m.content);
    if (!text.empty()) out.push_back(json{{"role", m.role}, {"content", std::move(text)}});
  }
  return out;
}

// One answer line.
struct ChatResponse {
  std::optional<std::string> content;
  // Stays false when the line has no such member, which keeps `run` reading.
  bool done = false;
  // The host's message when the line reports an error instead.
  std::optional<std::string> error;
  // Why the answer ended, on the final line ("stop", "length", ...).
  std::optional<std::string> done_reason;
  // A usage event needs both counts; one alone is dropped.
  std::optional<uint64_t> prompt_eval_count, eval_count;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return fmt::format("string {}", json_read::quoted(v.get<std::string>()));
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "null";
  }
}

// A `done` of 1, for example, gives "invalid type: integer `1`, expected a boolean".
std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Reads a line into a ChatResponse or returns the complaint as text. Members the line lacks or
// sets to null keep their defaults, and unknown ones are ignored.
std::expected<ChatResponse, std::string> read_response(std::string_view text) {
  std::string err = json_read::parse_error_text(text);
  if (!err.empty()) return std::unexpected(err);
  // This second parse cannot throw a parse error: text the parser refuses has already returned
  // above with its message.
  json v = json::parse(text.begin(), text.end());
  if (!v.is_object()) return std::unexpected(type_error(v, "struct ChatResponse"));
  ChatResponse r;
  if (const json* m = json_read::field(v, "message", 0)) {
    if (!m->is_object()) return std::unexpected(type_error(*m, "struct ChatMessage"));
    if (const json* c = json_read::field(*m, "content", 0)) {
      if (!c->is_string()) return std::unexpected(type_error(*c, "a string"));
      r.content = c->get<std::string>();
    }
  }
  // An error ends the reading early, so a malformed `done` or count after it cannot hide the
  // host's message. Without a usable message the error value itself is shown: {"error":{"code":5}}
  // gives `{"code":5}`.
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    r.error = json_read::host_message_of(v).value_or(json_read::dump(*e));
    return r;
  }
  // A reason of the wrong type is ignored, unlike a wrong `done` or count, which fails the line.
  if (auto why = v.find("done_reason"); why != v.end() && why->is_string()) r.done_reason = why->get<std::string>();
  if (const json* d = json_read::field(v, "done", 1)) {
    if (!d->is_boolean()) return std::unexpected(type_error(*d, "a boolean"));
    r.done = d->get<bool>();
  }
  // Each name is paired with the address of the member it fills. A negative or fractional count is
  // refused: -1 gives "invalid type: integer `-1`, expected u64".
  for (auto [name, slot] : {std::pair{"prompt_eval_count", &r.prompt_eval_count}, std::pair{"eval_count", &r.eval_count}}) {
    if (const json* n = json_read::field(v, name, 2)) {
      if (!n->is_number_unsigned()) return std::unexpected(type_error(*n, "u64"));
      *slot = n->get<uint64_t>();
    }
  }
  return r;
}

// An answer cut by the token limit ends as a length stop, so it never
// looks complete; every other final line is a plain stop.
std::string stop_reason(const ChatResponse& r) { return r.done_reason == "length" ? "length" : "stop"; }

// Usage has to go out before the done event, which must stay the last one of the answer.
void emit_usage_and_done(provider::EventSender& tx, const ChatResponse& r, std::string reason) {
  if (r.prompt_eval_count && r.eval_count) {
    tx.send(Event::usage({.input_tokens = *r.prompt_eval_count, .output_tokens = *r.eval_count}));
  }
  tx.send(Event::done(std::move(reason)));
}

constexpr line_stream::Wording kWording{
    .connect = "failed to call local ollama API",
    .read = "failed to read ollama stream",
    .refused = [](std::string_view status, std::string_view why) { return fmt::format("ollama API {}: {}", status, why); },
};

// Reads one answer line and sends its text. A line that cannot be read
// (`unreadable` begins the error) or that carries the host's error goes to
// `tx` as the error item instead; then nothing is returned.
std::optional<ChatResponse> take_line(std::string_view text, std::string_view unreadable, provider::EventSender& tx) {
  auto r = read_response(text);
  if (!r) {
    tx.send_error(Error::provider(fmt::format("{}: {}", unreadable, r.error())));
    return std::nullopt;
  }
  if (r->error) {
    // The host's text is trimmed and cut to the default of 2000 bytes before it enters the error.
    tx.send_error(Error::provider(fmt::format("ollama error: {}", json_read::bounded_text(*r->error))));
    return std::nullopt;
  }
  // Sent before the caller looks at `done`, so text carried by the final line is not lost.
  if (r->content && !r->content->empty()) tx.send(Event::text(*r->content));
  return std::move(*r);
}

// Drives one answer to its end: a final line, an error, or a body that stops without either.
void run(const http::ClientHandle& client, const std::string& url, const std::string& body, provider::EventSender& tx) {
  auto rest = line_stream::read_lines(
      client, {.method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = body}, tx,
      kWording, [&tx](std::string_view line) {
        auto r = take_line(line, "failed to parse ollama stream chunk", tx);
        // `take_line` has already sent the error item, so stopping is all that is left to do.
        if (!r) return line_stream::Next::stop;
        if (!r->done) return line_stream::Next::more;
        emit_usage_and_done(tx, *r, stop_reason(*r));
        return line_stream::Next::stop;
      });
  // Nothing here means that the callback stopped or an error was sent, so the channel already has
  // its closing item.
  if (!rest) return;
  // The body ended without a final line: an unterminated last line may
  // still finish the answer; without one the answer broke off.
  if (rest->empty()) {
    tx.send_error(Error::provider("ollama stream ended before a completion was received"));
    return;
  }
  auto r = take_line(*rest, "failed to parse trailing ollama chunk", tx);
  // A trailing line without `done` set to true still delivers its text, but the answer is marked
  // "incomplete": {"message":{"content":"hi"}} sends "hi" and then that reason.
  if (r) emit_usage_and_done(tx, *r, r->done ? stop_reason(*r) : "incomplete");
}

}  // namespace

Result<std::unique_ptr<OllamaNativeProvider>> OllamaNativeProvider::new_with_base(std::string model,
                                                                                 std::string base_url) {
  auto client = http::Client::create({.connect_timeout = std::chrono::seconds(3), .total_timeout = std::chrono::seconds(300)});
  if (!client) return Unexpected(Error::provider("failed to build ollama client"));
  return std::unique_ptr<OllamaNativeProvider>(
      new OllamaNativeProvider(std::move(model), std::move(base_url), std::move(*client)));
}

// The tool definitions and the last two arguments are unnamed and have no effect on the request.
// Failures while talking to the server reach the caller through the returned receiver, not through
// this result.
Result<provider::EventReceiver> OllamaNativeProvider::stream(std::string_view system,
                                                            const std::vector<provider::ApiMessage>& messages,
                                                            const std::vector<provider::ToolDef>&,
                                                            std::optional<std::string>, std::optional<uint32_t>) {
  // One snapshot serves all the options, so they belong to the same moment.
  auto s = sampling::flags::snapshot();
  json options = json::object();
  options["temperature"] = static_cast<double>(s.temperature);
  // Unset values are left out of the body, which leaves the choice to the server.
  if (s.top_p) options["top_p"] = static_cast<double>(*s.top_p);
  if (s.top_k) options["top_k"] = *s.top_k;
  json body = json::object();
  body["model"] = model_;
  body["messages"] = render_messages(system, messages);
  body["stream"] = true;
  // Asks the server to keep the model loaded for 30 minutes after the request, sparing the next
  // one the load time.
  body["keep_alive"] = "30m";
  body["options"] = std::move(options);
  std::string url = fmt::format("{}/api/chat", base_url_);
  // The lambda owns copies of the client handle, the URL and the encoded body and does not capture
  // `this`, so `set_model` during a stream cannot affect it.
  return spawn_stream_task(provider::kEventChannelCapacity,
                           [client = client_, url = std::move(url), body = json_read::dump(body)](
                               provider::EventSender& tx) { run(client, url, body, tx); });
}

// Returns the names in the order the server lists them. JSON that holds no `models` array gives an
// empty list, while a failed transfer or unreadable text gives an error.
Result<std::vector<std::string>> ollama_installed_models(std::string_view base_url) {
  constexpr size_t kMaxTagsBody = 16u << 20;
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(3);
  // Trailing slashes are removed so that the path below is joined with exactly one.
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  auto res = http::Client(std::move(options)).send({.method = "GET", .url = base + "/api/tags"});
  if (!res) return Unexpected(Error::provider("Ollama not running"));
  std::string body;
  for (;;) {
    auto chunk = res->read_chunk();
    if (!chunk) return Unexpected(Error::provider("Ollama not running"));
    if (!*chunk) break;
    // Tested before appending, so `body` never grows past 16 MiB; a longer answer is refused, not
    // cut.
    if (body.size() + (*chunk)->size() > kMaxTagsBody) return Unexpected(Error::provider("bad Ollama response"));
    body += **chunk;
  }
  // The nesting is checked on the raw text, before the parser builds a tree from it.
  if (util::json_nesting_fault(body)) return Unexpected(Error::provider("bad Ollama response"));
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Unexpected(Error::provider("bad Ollama response"));
  std::vector<std::string> names;
  if (!j.is_object()) return names;
  auto models = j.find("models");
  if (models == j.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    // An entry that is no object or has no string name is skipped without losing the others.
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n != m.end() && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

}  // namespace vek::clients
