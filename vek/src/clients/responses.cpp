/*
 * Streams answers from a Responses endpoint and continues stored conversations without resending
 * them. Each call renders the messages to JSON strings, compares them with what the last stored
 * response covers, and posts only the remainder when that is a prefix. A spawned task then feeds
 * the event stream line by line to take_line, which emits events and, on completion, records the
 * new response id. The slot is shared between the provider and its tasks and is accessed under its
 * mutex.
 */
#include "clients/responses.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "clients/json_read.hpp"
#include "clients/line_stream.hpp"
#include "clients/model_facts.hpp"
#include "clients/stream_task.hpp"
#include "http/framing.hpp"

namespace vek::clients {

using nlohmann::json;
using provider::Event;

namespace responses {

// Empty until a first completion brings an id. id and covered are replaced together under m,
// because an id paired with another conversation's items would continue the wrong context.
struct ResponseSlot {
  std::mutex m;
  std::optional<std::string> id;
  // The input items the stored response covers: the whole conversation it
  // was asked with, followed by its own answer.
  std::vector<std::string> covered;
};

namespace {

// Both the outgoing messages and the finished answer are built here, so that their dumped strings
// can be compared for equality later.
json input_item(const std::string& role, const std::string& text) {
  return json{{"role", role}, {"content", json::array({json{{"type", "input_text"}, {"text", text}}})}};
}

// Joins the text blocks with line feeds and skips the others: "a", an image, "b" gives "a\nb". A
// message without text still yields an item with empty text, so item positions match message
// positions. The flag, not an empty string, decides on the separator, so an empty first block
// keeps its line feed.
json render_item(const provider::ApiMessage& m) {
  std::string text;
  bool first = true;
  for (const auto& b : m.content) {
    const auto* t = b.as<provider::ContentBlock::Text>();
    if (!t) continue;
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  return input_item(m.role, text);
}

// Follows the keys one object at a time. A missing key, a non-object on the way or a value that is
// not an unsigned integer counts as 0, so a reported -1 becomes 0.
uint64_t count_at(const json& obj, std::initializer_list<std::string_view> path) {
  const json* v = &obj;
  for (auto key : path) {
    if (!v->is_object()) return 0;
    auto it = v->find(key);
    if (it == v->end()) return 0;
    v = &*it;
  }
  return v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

constexpr line_stream::Wording kWording{
    .connect = "responses connect",
    .read = "responses read",
    .refused = [](std::string_view status, std::string_view why) {
      return why.empty() ? fmt::format("responses HTTP {}", status) : fmt::format("responses HTTP {}: {}", status, why);
    },
};

using line_stream::Next;

// One answer being read.
struct Turn {
  // The references point at objects owned by the stream task, which must outlive the turn.
  provider::EventSender& tx;
  ResponseSlot& slot;
  // The conversation's input items, as sent.
  const std::vector<std::string>& items;
  // The text so far.
  std::string answer;
};

// Takes one line of the event stream: sends what its event carries, and
// at the completion stores the response id with what it covers.
Next take_line(std::string_view line, Turn& turn) {
  // Other fields, such as "event:", are passed over: the kind of event is read from the JSON
  // payload's own "type".
  if (!line.starts_with("data:")) return Next::more;
  auto payload = http::trim_unicode(line.substr(5));
  if (payload == "[DONE]") {
    turn.tx.send_error(Error::provider("responses stream ended before a completion was received"));
    return Next::stop;
  }
  // Nesting is checked before the parser sees the payload, and a refused event ends the answer
  // instead of being skipped.
  if (auto deep = util::json_nesting_fault(payload)) {
    turn.tx.send_error(Error::provider(fmt::format("responses stream: an event was refused: {}", *deep)));
    return Next::stop;
  }
  json v = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  // Payloads that are not JSON objects are ignored without ending the stream.
  if (v.is_discarded() || !v.is_object()) return Next::more;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return Next::more;
  const auto& t = type->get_ref<const std::string&>();
  auto delta = v.find("delta");
  bool has_delta = delta != v.end() && delta->is_string();
  if (t == "response.output_text.delta" && has_delta) {
    // The answer is gathered as it is sent, since the completion below needs the full text to
    // record what the response covers. A failed send stops the reading, and the slot then keeps
    // its earlier response.
    turn.answer += delta->get<std::string>();
    if (!turn.tx.send(Event::text(delta->get<std::string>()))) return Next::stop;
  } else if (t == "response.reasoning_summary_text.delta" && has_delta) {
    if (!turn.tx.send(Event::thinking(delta->get<std::string>()))) return Next::stop;
  } else if (t == "error" || t == "response.failed") {
    // The host ended the answer: its message is the error.
    auto r = v.find("response");
    // A message at the top level wins; the one inside "response" is the fallback.
    std::optional<std::string> why = json_read::host_message_of(v);
    if (!why && r != v.end()) why = json_read::host_message_of(*r);
    turn.tx.send_error(Error::provider(fmt::format(
        "responses {}: {}", t == "error" ? "error" : "failed",
        why ? json_read::bounded_text(*why) : std::string("the host gave no reason"))));
    return Next::stop;
  } else if (t == "response.completed" || t == "response.done" || t == "response.incomplete") {
    const json empty = json::object();
    auto r = v.find("response");
    const json& response = (r != v.end() && r->is_object()) ? *r : empty;
    // An answer cut short (by the output-token limit) is a length stop:
    // what came is kept, and it does not look complete.
    std::string reason = "stop";
    if (t == "response.incomplete") {
      reason = "length";
      if (auto d = response.find("incomplete_details"); d != response.end() && d->is_object()) {
        if (auto why = d->find("reason"); why != d->end() && why->is_string() &&
                                           why->get_ref<const std::string&>() == "content_filter") {
          reason = "content_filter";
        }
      }
    }
    if (auto id = response.find("id"); id != response.end() && id->is_string()) {
      // Covers the full conversation, including items left out of a continued request, plus the
      // new answer. The list is built before locking, so the lock spans only the two assignments.
      std::vector<std::string> covered = turn.items;
      covered.push_back(json_read::dump(input_item("assistant", turn.answer)));
      std::lock_guard l(turn.slot.m);
      turn.slot.id = id->get<std::string>();
      turn.slot.covered = std::move(covered);
    }
    // Usage goes out before done, and also when the response has none: the counts are then 0.
    turn.tx.send(Event::usage({.input_tokens = count_at(response, {"usage", "input_tokens"}),
                               .output_tokens = count_at(response, {"usage", "output_tokens"}),
                               .cache_read_tokens = count_at(response, {"usage", "input_tokens_details", "cached_tokens"}),
                               .reasoning_tokens = count_at(response, {"usage", "output_tokens_details", "reasoning_tokens"})}));
    turn.tx.send(Event::done(std::move(reason)));
    return Next::stop;
  }
  return Next::more;
}

}  // namespace
}  // namespace responses

namespace {
// The client the provider's requests go through, with the key as a bearer
// token; without a usable client every request reports the failure as an item.
http::ClientHandle bearer_client(const std::string& api_key) {
  // A key that cannot form a valid header value is left out, so requests then go without
  // Authorization.
  http::ClientOptions options;
  std::string auth = fmt::format("Bearer {}", api_key);
  if (http::is_valid_header_value(auth)) options.default_headers.emplace_back("Authorization", std::move(auth));
  auto client = http::Client::create(options);
  return client ? std::move(*client) : std::make_shared<const http::Client>(http::ClientOptions{});
}
}  // namespace

ResponsesProvider::ResponsesProvider(std::string model, std::string base_url, std::string api_key)
    : EndpointProvider("responses", /*tools=*/false, std::move(model), std::move(base_url), bearer_client(api_key)),
      slot_(std::make_shared<responses::ResponseSlot>()) {}

ResponsesProvider::~ResponsesProvider() = default;

Result<provider::EventReceiver> ResponsesProvider::stream(std::string_view system,
                                                         const std::vector<provider::ApiMessage>& messages,
                                                         const std::vector<provider::ToolDef>&,
                                                         std::optional<std::string>, std::optional<uint32_t>) {
  std::vector<std::string> items;
  for (const auto& m : messages) items.push_back(json_read::dump(responses::render_item(m)));

  std::optional<std::string> previous;
  size_t skip = 0;
  {
    std::lock_guard l(slot_->m);
    // The stored response continues this conversation only when the
    // conversation begins with everything that response already covers;
    // then only what came after it is sent.
    const auto& covered = slot_->covered;
    // The strict size test leaves at least one new item to send and keeps std::equal within items.
    // With 3 covered items and 4 in the conversation, skip becomes 3 and one item goes out. An
    // edited earlier message breaks the match, and everything is sent again without an id.
    if (slot_->id && covered.size() < items.size() && std::equal(covered.begin(), covered.end(), items.begin())) {
      previous = slot_->id;
      skip = covered.size();
    }
  }
  json input = json::array();
  // The items are kept as text for comparing and parsed back here to be embedded as objects.
  for (size_t i = skip; i < items.size(); ++i) input.push_back(json::parse(items[i]));
  json body = json::object();
  body["model"] = model_;
  body["input"] = std::move(input);
  body["stream"] = true;
  body["store"] = true;
  if (!system.empty()) body["instructions"] = std::string(system);
  if (previous) body["previous_response_id"] = *previous;

  std::string base = base_url_;
  while (base.ends_with('/')) base.pop_back();
  std::string url = fmt::format("{}/responses", base);

  // The task owns copies of all it uses, including a share of the slot, so it does not depend on
  // the provider or the caller's arguments staying alive.
  return spawn_stream_task(
      provider::kEventChannelCapacity,
      [client = client_, slot = slot_, url = std::move(url), body = json_read::dump(body),
       items = std::move(items)](provider::EventSender& tx) {
        http::Request request{.method = "POST",
                              .url = url,
                              .headers = {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
                              .body = body};
        responses::Turn turn{.tx = tx, .slot = *slot, .items = items, .answer = {}};
        auto rest = line_stream::read_lines(client, std::move(request), tx, responses::kWording,
                                            [&turn](std::string_view line) { return responses::take_line(line, turn); });
        // No value means that take_line stopped the reading or that read_lines has already
        // reported a failure; a second error must not follow.
        if (!rest) return;
        // The body ended without a completion event: the answer broke off.
        tx.send_error(Error::provider("responses stream ended before a completion was received"));
      });
}

}  // namespace vek::clients
