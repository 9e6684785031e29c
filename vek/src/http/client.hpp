#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one streaming HTTP client of the model clients: requests go out with
// their whole body, the answer's head is awaited, and the body is then read
// piece by piece as it arrives. Every wait can be cancelled by the caller.
namespace vek::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a transfer failure was, for messages and for retry decisions.
struct TransportError {
  std::string message;      // the display text
  bool connect = false;     // no connection could be made
  bool timeout = false;     // a time limit ran out
  bool body = false;        // the failure happened while the body was read
  bool decode = false;      // the body's content coding could not be undone
  bool cancelled = false;   // the caller stopped the transfer
  std::optional<std::string> source;  // the underlying cause, when known
};

template <class T>
using Outcome = std::expected<T, TransportError>;

// Which code carries a client's requests. Plain http:// requests that no
// proxy applies to go over a built-in HTTP/1.1 connection (libcurl costs
// several times a start of the program to load); everything else, and
// every request of a client that asks for it, goes through libcurl.
enum class Carrier { automatic, libcurl };

// Settings shared by every request of one client.
struct ClientOptions {
  Headers default_headers;
  // None: no limit of our own (the connection may wait as long as the peer
  // keeps it).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Bounds the whole exchange, the streamed body included.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Connect directly, never through a proxy named by the environment (for
  // requests whose peer addresses were vetted and must be the ones used).
  bool direct = false;
  // Only http and https URLs are fetched.
  bool web_only = false;
  Carrier carrier = Carrier::automatic;
};

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;  // added after the client's default headers
  std::string body;
  // Polled while the request waits; returning true stops the transfer
  // (for example when nobody reads the answer any more).
  std::function<bool()> cancelled;
  // Addresses the URL's host name must connect to, as "host:port:address"
  // (IPv6 addresses in brackets); the name is then not looked up again.
  std::vector<std::string> pinned;
};

// A received answer whose body may still be arriving. Movable between
// threads, used by one thread at a time.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // The value of the answer's first header of that name (compared without
  // regard to case), surrounding blanks removed.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrived; nothing at the end of the
  // body; an error when the transfer failed or was cancelled.
  Outcome<std::optional<std::string>> read_chunk();
  // The rest of the body.
  Outcome<std::string> read_to_end();
  // Replaces the cancel check used while the body is read.
  void set_cancelled(std::function<bool()> cancelled);

 private:
  friend class Client;
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // A client. libcurl is loaded by the first request that needs it, and
  // such a request fails when it cannot be.
  static Outcome<std::shared_ptr<const Client>> create(ClientOptions options);

  // Sends the request and waits for the answer's head (status and
  // headers). Statuses outside 200..299 are answers too, not errors.
  Outcome<Response> send(Request request) const;

  // Starts, without waiting for it, the connection that the next request to
  // `url` takes, so that setting it up (on both ends) overlaps whatever the
  // caller prepares meanwhile. Only where the request would go straight to
  // a local address (the built-in carrier, an IP literal or localhost, no
  // proxy); nothing otherwise, and nothing is ever reported: a connection
  // that fails or goes stale is replaced by the request's own.
  void preconnect(const std::string& url) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

using ClientHandle = std::shared_ptr<const Client>;

// Whether a text may be sent as a header value: every byte a tab, 32..126
// or 128..255.
bool is_valid_header_value(std::string_view value);

// The standard reason phrase of a status code, when it has one.
std::optional<std::string_view> canonical_reason(int code);
// "404 Not Found"; a code without a standard phrase: "529 <unknown status code>".
std::string status_display(int code);

}  // namespace vek::http
