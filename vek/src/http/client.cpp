/*
 * Sends one HTTP request and hands its answer back as a stream, over libcurl or a built-in plain
 * connection. Client::send chooses between them through plain_route, and either way gets a
 * detail::Exchange that Response wraps and reads from. On the libcurl side, drive turns a multi
 * handle by hand while the callbacks fill status, head_lines and pending, which read_chunk then
 * empties. That transfer moves only while a caller is inside send or a read. A Response is handed
 * out once the head of the final answer is in; an earlier end is an error from send.
 */
#include "http/client.hpp"

#include <climits>

#include <fmt/format.h>

#include "http/curl_api.hpp"
#include "http/exchange.hpp"
#include "http/plain.hpp"
#include "util/idle.hpp"

namespace vek::http {
namespace {

// How often a waiting transfer looks at its cancel check.
constexpr int kPollMillis = 50;

// A transfer run by libcurl.
class CurlExchange final : public detail::Exchange {
 public:
  explicit CurlExchange(const CurlApi& api) : curl(api) {}

  // Kept by reference after send_curl returns, so the function table must outlive the exchange.
  const CurlApi& curl;
  // Null until send_curl fills them; the destructor tests each one, so a half-built exchange can
  // be dropped at any step.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // libcurl keeps the pointer to this list and does not copy it, so it is freed only after the
  // easy handle.
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;
  std::string body;     // the request body; must outlive the transfer
  std::string url;
  std::string pending;  // received body bytes not yet handed out
  bool head_done = false;
  // Once set, drive returns at once, so later reads give the same end or error again.
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The easy handle leaves the multi handle before either is cleaned up, and the lists go last
  // because the easy handle still points at them.
  ~CurlExchange() override {
    if (multi && easy) curl.multi_remove_handle(multi, easy);
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
    if (headers) curl.slist_free_all(headers);
    if (pinned) curl.slist_free_all(pinned);
  }

  // Copies the bytes, which are valid only during the call. Returning any other count would make
  // libcurl fail the transfer. Several calls within one multi_perform add up to a single chunk for
  // the reader.
  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    x->pending.append(data, size * n);
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line starts the head afresh: after a 100 and then a 201, only the lines of
      // the 201 are left.
      x->head_lines.clear();
    } else if (line != "\r\n" && line != "\n" && x->head_lines.size() < detail::kMaxHeaderLines) {
      // Kept with its line end. Lines beyond the limit are dropped while the transfer goes on.
      x->head_lines.emplace_back(line);
    }
    if (line == "\r\n" || line == "\n") {
      // libcurl writes a long through this pointer, so an int here would be overrun.
      long code = 0;
      x->curl.easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim answers (100 Continue and the like) come before the real head.
      if (code >= 200) {
        x->status = static_cast<int>(code);
        x->head_done = true;
      }
    }
    return size * n;
  }

  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same code
  // drive sets when it sees the cancel first.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlExchange*>(self)->is_cancelled() ? 1 : 0;
  }

  // Runs the transfer until `ready` holds or it ends.
  template <class Ready>
  void drive(Ready ready) {
    // Testing ready first lets a call return bytes already buffered without touching the network.
    while (!finished && !ready()) {
      if (is_cancelled()) {
        finished = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      // Does not wait; the write, header and progress callbacks run inside this call.
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finished = true;
        // A failure of the multi handle has no result of its own for the transfer, so it is
        // reported as a receive error.
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Tested again before waiting, or bytes that just arrived could sit for up to 50 ms.
      if (finished || ready()) break;
      util::idle::run();
      // Returns early when a socket has something to do; the limit only makes sure the cancel
      // check is looked at again.
      curl.multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
  }

  // Turns result and errbuf into the caller's error. A connect attempt that runs out of time sets
  // timeout and not connect, because libcurl reports it as CURLE_OPERATION_TIMEDOUT.
  TransportError error(bool during_body) const {
    TransportError e;
    std::string detail = errbuf;
    if (result == CURLE_ABORTED_BY_CALLBACK && cancel_seen()) {
      e.message = "request cancelled";
      e.cancelled = true;
    } else {
      // The specific text from errbuf is preferred, with the general text of the code as source;
      // when errbuf is empty the general text is the message and source stays unset.
      e.message = detail.empty() ? std::string(curl.easy_strerror(result)) : detail;
      if (!detail.empty()) e.source = std::string(curl.easy_strerror(result));
    }
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
        e.connect = true;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        e.timeout = true;
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        e.decode = true;
        break;
      default:
        break;
    }
    e.body = during_body;
    return e;
  }

  Outcome<std::optional<std::string>> read_chunk() override {
    drive([&] { return !pending.empty(); });
    // Looked at before result, so bytes received ahead of a failure come out first and the error
    // follows on the next call.
    if (!pending.empty()) {
      std::string out;
      out.swap(pending);
      return std::optional<std::string>(std::move(out));
    }
    if (result != CURLE_OK) return std::unexpected(error(true));
    return std::optional<std::string>();
  }
};

// Moves the URL, body and cancel check out of the request; method, headers and pins are read in
// place.
Outcome<std::unique_ptr<detail::Exchange>> send_curl(const ClientOptions& options, Request& request) {
  auto api = http::curl();
  if (!api) return std::unexpected(TransportError{.message = api.error()});
  const CurlApi& curl = **api;
  // libcurl is given pointers to this object and its members, so it lives on the heap and only the
  // owning pointer moves.
  auto x = std::make_unique<CurlExchange>(curl);
  CurlExchange& r = *x;
  r.easy = curl.easy_init();
  r.multi = curl.multi_init();
  if (!r.easy || !r.multi) {
    return std::unexpected(TransportError{.message = "the HTTP library could not start a request"});
  }
  r.url = std::move(request.url);
  r.body = std::move(request.body);
  r.cancelled = std::move(request.cancelled);

  // Defaults go first and the request's headers are appended, so a name in both lists is there
  // twice and not replaced.
  for (const auto& [k, v] : options.default_headers) {
    r.headers = curl.slist_append(r.headers, fmt::format("{}: {}", k, v).c_str());
  }
  for (const auto& [k, v] : request.headers) {
    r.headers = curl.slist_append(r.headers, fmt::format("{}: {}", k, v).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  r.headers = curl.slist_append(r.headers, "Expect:");

  CURL* e = r.easy;
  curl.easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for its time limits, which does not go well with several
  // threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, r.errbuf);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, r.headers);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlExchange::on_write);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlExchange::on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &r);
  // The progress callback is called only when this is off.
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlExchange::on_progress);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, &r);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    // The body is not copied, hence its place in the exchange. The explicit size lets it hold zero
    // bytes.
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (request.method != "GET") {
    // Replaces only the method word; without a body a DELETE goes out like a GET, with no
    // Content-Length.
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!r.body.empty()) {
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
  }
  // The library's own connect limit applies unless we set one; "no limit"
  // is the longest value it accepts.
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   options.connect_timeout ? static_cast<long>(options.connect_timeout->count())
                                           : static_cast<long>(INT_MAX));
  if (options.total_timeout) {
    curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  // Proxy settings are read here, through the locked environment facade, so
  // the library never reads the environment itself.
  const detail::ProxyChoice proxy = detail::proxy_for(r.url, options.direct);
  // Both are set even when empty, since an option left unset sends libcurl to the environment.
  curl.easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
  curl.easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (options.web_only) {
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  for (const std::string& pin : request.pinned) r.pinned = curl.slist_append(r.pinned, pin.c_str());
  if (r.pinned) curl.easy_setopt(e, CURLOPT_RESOLVE, r.pinned);

  if (curl.multi_add_handle(r.multi, e) != CURLM_OK) {
    return std::unexpected(TransportError{.message = "the HTTP library could not start a request"});
  }
  // Body bytes that arrive along with the head wait in pending for the first read.
  r.drive([&] { return r.head_done; });
  if (!r.head_done) {
    // A transfer can end without an error and without a final head, for example after an interim
    // answer alone; this gives the error a failing code to describe.
    if (r.result == CURLE_OK) r.result = CURLE_GOT_NOTHING;
    return std::unexpected(r.error(false));
  }
  return std::unique_ptr<detail::Exchange>(std::move(x));
}

}  // namespace

struct Response::Impl {
  std::unique_ptr<detail::Exchange> exchange;
};

Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
// Defined here, where Impl is complete, as unique_ptr needs that to destroy it.
Response::~Response() = default;

// An empty or moved-from response has status 0, so is_success is false.
int Response::status() const { return impl_ ? impl_->exchange->status : 0; }

std::optional<std::string> Response::header(std::string_view name) const {
  if (!impl_) return std::nullopt;
  return detail::header_value(impl_->exchange->head_lines, name);
}

void Response::set_cancelled(std::function<bool()> cancelled) {
  if (impl_) impl_->exchange->cancelled = std::move(cancelled);
}

Outcome<std::optional<std::string>> Response::read_chunk() {
  // An empty response reads as a body that has already ended.
  if (!impl_) return std::optional<std::string>();
  return impl_->exchange->read_chunk();
}

// A failure drops what was collected so far; callers that want the partial body use read_chunk.
Outcome<std::string> Response::read_to_end() {
  std::string all;
  for (;;) {
    auto chunk = read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return all;
    all += **chunk;
  }
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Outcome<std::shared_ptr<const Client>> Client::create(ClientOptions options) {
  return std::make_shared<const Client>(std::move(options));
}

namespace {

// Where the built-in carrier sends `request`: nothing when libcurl takes it
// (another carrier chosen, a form the built-in one leaves alone, a proxy).
std::optional<detail::PlainTarget> plain_route(const ClientOptions& options, const Request& request) {
  if (options.carrier != Carrier::automatic || !detail::plain_request(options, request)) return std::nullopt;
  auto plain = detail::plain_target(request.url);
  if (plain) {
    const detail::ProxyChoice proxy = detail::proxy_for(request.url, options.direct);
    // A proxy rules the built-in carrier out unless no_proxy names the host: with a proxy set and
    // no_proxy "*", the target stays.
    if (!proxy.proxy.empty() && !detail::no_proxy_matches(proxy.no_proxy, plain->host)) plain.reset();
  }
  return plain;
}

}  // namespace

void Client::preconnect(const std::string& url) const {
  // Only the URL is filled in, so the route is judged for a POST without headers or body.
  if (auto plain = plain_route(options_, Request{.url = url})) detail::preconnect_plain(*plain);
}

Outcome<Response> Client::send(Request request) const {
  Outcome<std::unique_ptr<detail::Exchange>> exchange;
  // Decided before the request is handed on, because send_curl moves the URL out of it.
  const std::optional<detail::PlainTarget> plain = plain_route(options_, request);
  exchange = plain ? detail::send_plain(options_, *plain, request) : send_curl(options_, request);
  if (!exchange) return std::unexpected(exchange.error());
  return Response(std::make_unique<Response::Impl>(Response::Impl{std::move(*exchange)}));
}

bool is_valid_header_value(std::string_view value) {
  // The bytes must be unsigned: 0xC3 is 195 and passes, but as a signed char it would be negative
  // and fail. An empty value passes.
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 32 && c != 127)) continue;
    return false;
  }
  return true;
}

// The views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> canonical_reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_display(int code) {
  auto reason = canonical_reason(code);
  // Codes are padded to three digits, so 7 gives "007 <unknown status code>".
  return fmt::format("{:03} {}", code, reason ? *reason : std::string_view("<unknown status code>"));
}

}  // namespace vek::http
