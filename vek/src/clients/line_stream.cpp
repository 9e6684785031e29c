/*
 * Sends one request and hands its answer to a callback line by line, with each transport failure
 * or refusal turned into a single error item on the channel. The result tells the caller which
 * side ended the exchange: nothing means it is settled, a string means the body simply ran out.
 */
#include "clients/line_stream.hpp"

#include <fmt/format.h>

#include "clients/json_read.hpp"
#include "http/framing.hpp"
#include "util/utf8.hpp"

namespace vek::clients::line_stream {

std::optional<std::string> read_lines(const http::ClientHandle& client, http::Request request,
                                      provider::EventSender& tx, const Wording& wording,
                                      const std::function<Next(std::string_view line)>& on_line) {
  // Holds `tx` by reference, so the channel must outlive the request and the reads of its body.
  request.cancelled = [&tx] { return !tx.is_open(); };
  auto res = client->send(std::move(request));
  if (!res) {
    tx.send_error(Error::provider(fmt::format("{}: {}", wording.connect, res.error().message)));
    return std::nullopt;
  }
  if (!res->is_success()) {
    // The host's own account of the refusal, when it gives one.
    std::string why = json_read::host_message_of(*res);
    tx.send_error(Error::provider(wording.refused(http::status_display(res->status()), why))
                      .with_http_status(res->status()));
    return std::nullopt;
  }
  http::LineSplitter lines;
  for (;;) {
    auto chunk = res->read_chunk();
    if (!chunk) {
      tx.send_error(Error::provider(fmt::format("{}: {}", wording.read, chunk.error().message)));
      return std::nullopt;
    }
    // A successful read without a chunk is the end of the body; a broken transfer took the branch
    // above.
    if (!*chunk) break;
    lines.push(**chunk);
    while (auto raw = lines.next_line()) {
      std::string line = util::utf8::lossy(*raw);
      auto trimmed = http::trim_unicode(line);
      if (trimmed.empty()) continue;
      // The view points into this pass's `line`, so `on_line` must copy whatever it keeps.
      if (on_line(trimmed) == Next::stop) return std::nullopt;
    }
  }
  std::string rest = util::utf8::lossy(lines.take_rest());
  return std::string(http::trim_unicode(rest));
}

}  // namespace vek::clients::line_stream
