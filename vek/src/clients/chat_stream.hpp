#pragma once

// The reader of a chat-completions answer, shared by every client that
// speaks that API: it posts the request, checks the status, reads the
// "data:" lines, joins tool calls that arrive in pieces, passes the text
// through the think and tool-call tag filter and sends the events. Include
// only from sources: it pulls in the full JSON library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "provider/event.hpp"

namespace vek::clients::chat_stream {

// One tool call being assembled; its position in the list is its index.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What the reader remembers between payloads of one answer.
struct ReaderState {
  std::vector<PendingToolCall> pending;
  // The last finish reason other than "tool_calls", reported by the stop
  // event when it is "length" (a cut answer must not look complete).
  std::string finish_reason;
};

// The events of one data payload; nothing when the payload is neither
// "[DONE]" nor a readable chunk. A stop event, when present, is last.
std::optional<std::vector<provider::Event>> events_from_payload(std::string_view payload, ReaderState& state);

// Every pending call as a tool-use event, in index order; empties the list.
std::vector<provider::Event> drain_pending(std::vector<PendingToolCall>& pending);

// "{message} | connect={} timeout={} body={} decode={} src={}".
std::string format_chunk_error(const http::TransportError& error);

// Runs one request to its end: every outcome (events, or one error item)
// goes to `tx`. Returns after the last send. Error texts begin with `host`,
// the name of the provider the request went to.
void run(const http::ClientHandle& client, const std::string& url, const nlohmann::json& body,
         provider::EventSender& tx, std::string_view host);
// The same with the body as compact JSON text.
void run_text(const http::ClientHandle& client, const std::string& url, std::string body, provider::EventSender& tx,
              std::string_view host);

// Request-body dumps for debugging: only when VEK_DUMP_REQUEST_BODIES is
// set, as ~/.vek/logs/vek_mlx_body_<n>.json (mode 0600, never through a
// symbolic link). Returns the path written, if any.
std::optional<std::string> dump_request_body(const nlohmann::json& body);
// The same for a body given as JSON text (parsed only when dumps are on).
std::optional<std::string> dump_request_body_text(std::string_view body);

// A trace line for each request and answer (source, event, detail). The
// event log installs it; without one nothing is traced.
using TraceFn = void (*)(std::string_view source, std::string_view event, std::string_view detail);
TraceFn set_trace_sink(TraceFn fn);

}  // namespace vek::clients::chat_stream
