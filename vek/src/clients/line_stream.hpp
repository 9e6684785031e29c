#pragma once

// The request-and-read loop of the clients whose answers come as lines
// (newline-delimited JSON, or event-stream "data:" lines read one by one).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "provider/event.hpp"

namespace vek::clients::line_stream {

// The host's words in the errors of one kind of answer.
struct Wording {
  // "{connect}: {transport error}" when no answer came.
  std::string_view connect;
  // "{read}: {transport error}" when the body broke off.
  std::string_view read;
  // The text of a refusal, from its status ("404 Not Found") and the host's
  // own message (empty when it gave none).
  std::string (*refused)(std::string_view status, std::string_view why);
};

enum class Next { more, stop };

// Sends `request`, cancelled as soon as nobody reads `tx`. A transport
// failure or a status outside 200..299 goes to `tx` as its error item (a
// refusal carrying its HTTP status). Each line of a successful answer, made
// valid UTF-8 and trimmed, goes to `on_line` unless it is empty, until
// `on_line` answers `stop`. Returns what followed the last line feed, made
// valid and trimmed (possibly empty), when the body ended without a stop;
// nothing when `on_line` stopped or an error was sent.
std::optional<std::string> read_lines(const http::ClientHandle& client, http::Request request,
                                      provider::EventSender& tx, const Wording& wording,
                                      const std::function<Next(std::string_view line)>& on_line);

}  // namespace vek::clients::line_stream
